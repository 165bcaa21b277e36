/*
 * Turns a token list into a query tree by recursive descent. The root is a model name, then an
 * optional parenthesised argument list, then an optional brace selection whose members become
 * plain fields or nested relations. One Parser walks the tokens with a single cursor, pos_, that
 * every rule advances. Each rule stops at the first mismatch and passes the error straight up.
 * parse() puts a process-wide, mutex-guarded cache keyed by the raw text in front of lexing and
 * parsing, and stores only successful trees.
 */
#include "gql/parser.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tamarind::gql {

namespace {

using Args = ArgMap;

// Shown in a failure message in place of the expected text when any text of the kind would have
// matched.
constexpr std::string_view kNoText = "undefined";

class Parser {
 public:
  explicit Parser(const std::vector<Token>& tokens) : tokens_(tokens) {}

  // Arguments and selection are both optional, because each rule succeeds without consuming
  // anything when its opening bracket is absent. A bare `users` therefore yields a tree with no
  // args, fields or relations.
  Result<Ast> query() {
    Ast ast;
    auto model = expect(Token::Kind::kId);
    if (!model) return std::unexpected(std::move(model.error()));
    ast.model = **model;
    if (auto r = arguments(ast.args); !r) return std::unexpected(std::move(r.error()));
    if (auto r = selection(1, ast.fields, ast.relations); !r) {
      return std::unexpected(std::move(r.error()));
    }
    return ast;
  }

 private:
  bool has_token() const { return pos_ < tokens_.size(); }

  // Only punctuation tokens carry a one-character text, so the kind needs no check.
  bool next_is(char c) const {
    if (!has_token()) return false;
    const std::string& t = tokens_[pos_].text;
    return t.size() == 1 && t[0] == c;
  }

  std::unexpected<CoreError> expect_failure(Token::Kind kind, std::string_view text) const {
    std::string msg = "期望 ";
    msg += kind_name(kind);
    msg += '(';
    msg += text;
    if (!has_token()) {
      msg += ") 但已到达末尾";
      return fail(std::move(msg));
    }
    const Token& actual = tokens_[pos_];
    msg += ") 实际 ";
    msg += kind_name(actual.kind);
    msg += '(';
    msg += actual.text;
    msg += ") 位置 ";
    msg += std::to_string(pos_);
    return fail(std::move(msg));
  }

  // An empty `text` accepts any text of the kind (no rule expects an empty token).
  Result<const std::string*> expect(Token::Kind kind, std::string_view text = {}) {
    if (has_token()) {
      const Token& t = tokens_[pos_];
      if (t.kind == kind && (text.empty() || t.text == text)) {
        ++pos_;
        return &t.text;
      }
    }
    return expect_failure(kind, text.empty() ? kNoText : text);
  }

  // Commas between pairs are optional, and a repeated name keeps its last value.
  Result<void> arguments(Args& args) {
    if (!next_is('(')) return {};
    ++pos_;
    for (;;) {
      if (next_is(')')) {
        ++pos_;
        return {};
      }
      auto name = expect(Token::Kind::kId);
      if (!name) return std::unexpected(std::move(name.error()));
      std::string_view key = **name;
      // Leading dollar signs are dropped, so `$limit` and `limit` store under the same key. A name
      // made only of dollar signs hits npos, is clamped to its size, and becomes empty.
      key.remove_prefix(std::min(key.find_first_not_of('$'), key.size()));
      if (auto colon = expect(Token::Kind::kPunct, ":"); !colon) {
        return std::unexpected(std::move(colon.error()));
      }
      // The value position is consumed whatever stands there; only names and references count.
      if (has_token()) {
        const Token& value = tokens_[pos_];
        if (value.kind == Token::Kind::kId || value.kind == Token::Kind::kRef) {
          args.insert_or_assign(std::string(key), value.text);
        }
      }
      // This steps past the value even at the end of input. has_token() compares with <, so a
      // cursor past the end still reads as no token.
      ++pos_;
      if (next_is(',')) ++pos_;
    }
  }

  // `depth` is the level of this selection, the root's being 1.
  Result<void> selection(int depth, std::vector<std::string>& fields,
                         std::vector<RelAst>& relations) {
    if (!next_is('{')) return {};
    ++pos_;
    for (;;) {
      if (!has_token()) return expect_failure(Token::Kind::kPunct, "}");
      if (next_is(',')) {
        ++pos_;
        continue;
      }
      if (next_is('}')) {
        ++pos_;
        return {};
      }
      if (auto r = member(depth, fields, relations); !r) return r;
      if (next_is(',')) ++pos_;
    }
  }

  // A relation is any name with arguments or braces. `posts(limit: 5)` without braces is still a
  // relation, with empty field and relation lists.
  Result<void> member(int depth, std::vector<std::string>& fields, std::vector<RelAst>& relations) {
    auto name = expect(Token::Kind::kId);
    if (!name) return std::unexpected(std::move(name.error()));
    const bool has_args = next_is('(');
    Args args;
    if (has_args) {
      if (auto r = arguments(args); !r) return r;
      // The key was stored without its `$`, so this catches `$pipeline` written on a relation.
      if (args.contains("pipeline")) {
        return fail("关系 \"" + **name + "\" 的参数不支持 $pipeline（$pipeline 直通仅限根级 GQL）");
      }
    }
    const bool has_selection = next_is('{');
    if (!has_selection && !has_args) {
      fields.push_back(**name);
      return {};
    }
    // A relation at level `depth` opens a selection at depth + 1. Refusing it once depth reaches
    // kMaxDepth keeps every selection at or below that level.
    if (depth >= kMaxDepth) {
      return fail("GQL 嵌套层级过深（上限 " + std::to_string(kMaxDepth) + "）");
    }
    RelAst& rel = relations.emplace_back();
    rel.name = **name;
    rel.args = std::move(args);
    if (has_selection) return selection(depth + 1, rel.fields, rel.relations);
    return {};
  }

  const std::vector<Token>& tokens_;
  size_t pos_ = 0;
};

}  // namespace

Result<Ast> parse_tokens(const std::vector<Token>& tokens) {
  return Parser(tokens).query();
}

namespace {

// Hosts send the same few query texts over and over, so a successful parse is kept by its text.
// Bounded: a full cache starts over rather than tracking use.
class ParseCache {
 public:
  // Texts longer than kMaxText are parsed on every call. Once kMaxEntries are stored, the next add
  // clears them all before inserting.
  static constexpr size_t kMaxEntries = 256;
  static constexpr size_t kMaxText = 4096;

  // Returns a copy made under the lock, so the caller may alter it freely.
  std::optional<Ast> find(std::string_view text) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(text);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  void add(std::string_view text, const Ast& ast) {
    if (text.size() > kMaxText) return;
    std::lock_guard lock(mu_);
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_.try_emplace(std::string(text), ast);
  }

 private:
  // is_transparent together with std::equal_to<> lets find() hash and compare a string_view
  // without building a std::string key.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::mutex mu_;
  std::unordered_map<std::string, Ast, Hash, std::equal_to<>> entries_;
};

// Lives as long as the process.
ParseCache& parse_cache() {
  static auto* cache = new ParseCache();
  return *cache;
}

}  // namespace

// Failed parses are never stored, so a malformed text is lexed and parsed again on each call.
Result<Ast> parse(std::string_view text) {
  if (auto hit = parse_cache().find(text)) return std::move(*hit);
  auto ast = parse_tokens(lex(text));
  if (ast) parse_cache().add(text, *ast);
  return ast;
}

}  // namespace tamarind::gql
