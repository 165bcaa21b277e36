#include "dialect/raw.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace tamarind::dialect {

using value::JsonArray;
using value::JsonObject;
using value::JsonValue;

namespace {

bool ascii_alpha(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool word_char(char c) {
  return ascii_alpha(c) || (c >= '0' && c <= '9') || c == '_';
}
// A character that may continue an identifier before a quote ("E'" is an escape string only
// when the E stands alone).
bool continues_ident(char c) {
  return word_char(c) || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}
bool ascii_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Unicode white space beyond ASCII, as UTF-8.
constexpr std::string_view kWideSpaces[] = {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001",
                                            "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                            "\u2007", "\u2008", "\u2009", "\u200A", "\u2028",
                                            "\u2029", "\u202F", "\u205F", "\u3000"};

// The length of the white space character that `s` starts (or, with `back`, ends) with; 0
// when there is none.
size_t space_len(std::string_view s, bool back) {
  if (s.empty()) return 0;
  char edge = back ? s.back() : s.front();
  if (static_cast<unsigned char>(edge) < 0x80) return ascii_space(edge) ? 1 : 0;
  for (std::string_view w : kWideSpaces) {
    if (back ? s.ends_with(w) : s.starts_with(w)) return w.size();
  }
  return 0;
}

std::string_view trim_front(std::string_view s) {
  while (size_t n = space_len(s, false)) s.remove_prefix(n);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trim_front(s);
  while (size_t n = space_len(s, true)) s.remove_suffix(n);
  return s;
}

// The end of a section quoted by `q` that opens at s[i]; a doubled quote stays inside.
size_t quoted_end(std::string_view s, size_t i, char q, bool backslash) {
  size_t j = i + 1;
  while (j < s.size()) {
    if (backslash && s[j] == '\\') {
      j += 2;
      continue;
    }
    if (s[j] == q) {
      if (j + 1 < s.size() && s[j + 1] == q) {
        j += 2;
        continue;
      }
      return j + 1;
    }
    ++j;
  }
  return s.size();
}

size_t line_end(std::string_view s, size_t i) {
  size_t j = s.find('\n', i);
  return j == std::string_view::npos ? s.size() : j;
}

size_t block_end(std::string_view s, size_t i, bool nested) {
  size_t depth = 0;
  for (size_t j = i; j + 1 < s.size(); ++j) {
    if (s[j] == '/' && s[j + 1] == '*') {
      ++depth;
      ++j;
    } else if (s[j] == '*' && s[j + 1] == '/') {
      if (--depth == 0 || !nested) return j + 2;
      ++j;
    }
  }
  return s.size();
}

// $tag$ ... $tag$, opening at s[i] (a '$' that does not continue an identifier).
size_t dollar_end(std::string_view s, size_t i) {
  size_t j = i + 1;
  if (j < s.size() && s[j] >= '0' && s[j] <= '9') return i;  // $1: a placeholder
  while (j < s.size() && (word_char(s[j]) || static_cast<unsigned char>(s[j]) >= 0x80)) ++j;
  if (j >= s.size() || s[j] != '$') return i;
  std::string_view tag = s.substr(i, j - i + 1);
  size_t close = s.find(tag, j + 1);
  return close == std::string_view::npos ? s.size() : close + tag.size();
}

// The end of the literal, quoted identifier or comment opening at s[i]; i when none opens
// there. `executable` is set for a comment the server runs.
size_t skip_special(const Dialect::RawSyntax& r, std::string_view s, size_t i, bool& executable) {
  char c = s[i];
  char next = i + 1 < s.size() ? s[i + 1] : '\0';
  switch (c) {
    case '\'': {
      bool e_string = r.e_strings && i > 0 && (s[i - 1] == 'E' || s[i - 1] == 'e') &&
                      (i < 2 || !continues_ident(s[i - 2]));
      return quoted_end(s, i, c, r.backslash_escapes || e_string);
    }
    case '"':
      return quoted_end(s, i, c, r.backslash_escapes);
    case '`':
      return r.backticks ? quoted_end(s, i, c, false) : i;
    case '[':
      if (!r.brackets) return i;
      return std::min(s.find(']', i + 1), s.size() - 1) + 1;
    case '-':
      if (next != '-') return i;
      if (r.dash_needs_space && i + 2 < s.size() && !ascii_space(s[i + 2])) return i;
      return line_end(s, i);
    case '#':
      return r.hash_comments ? line_end(s, i) : i;
    case '/':
      if (next != '*') return i;
      if (r.executable_comments && i + 2 < s.size() && s[i + 2] == '!') executable = true;
      return block_end(s, i, r.nested_comments);
    case '$':
      if (!r.dollar_quotes || (i > 0 && continues_ident(s[i - 1]))) return i;
      return dollar_end(s, i);
    default:
      return i;
  }
}

std::string upper_word(std::string_view s, size_t& i) {
  std::string w;
  while (i < s.size() && word_char(s[i])) {
    char c = s[i++];
    w += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return w;
}

// `w` equals the upper-case `upper` without regard to ASCII case.
bool same_word(std::string_view w, std::string_view upper) {
  if (w.size() != upper.size()) return false;
  for (size_t i = 0; i < w.size(); ++i) {
    char c = w[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

bool one_of(std::string_view w, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view u) { return same_word(w, u); });
}

// The words and punctuation of the text outside literals, quoted names and comments, as
// slices of it.
struct Tokens {
  std::vector<std::string_view> items;
  bool executable = false;
};

// Only these characters can open a literal, a comment or a parameter.
constexpr std::string_view kOpeners = "'\"`[-#/$:";

// Of the punctuation, only what the decisions below look at is kept.
Tokens tokens(const Dialect& d, std::string_view s) {
  Tokens t;
  Dialect::RawSyntax r = d.raw_syntax();
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (word_char(c)) {
      size_t end = i + 1;
      while (end < s.size() && word_char(s[end])) ++end;
      t.items.push_back(s.substr(i, end - i));
      i = end;
      continue;
    }
    if (kOpeners.find(c) != std::string_view::npos) {
      size_t j = skip_special(r, s, i, t.executable);
      if (j > i) {
        i = j;
        continue;
      }
    }
    if (c == ';' || c == '(' || c == '=' || c == '.') t.items.push_back(s.substr(i, 1));
    ++i;
  }
  return t;
}

// Words that change data, take locks or write files, wherever they stand in a read.
bool writes_word(const std::vector<std::string_view>& items, size_t k) {
  std::string_view w = items[k];
  if (w.size() < 4 || w.size() > 20) return false;
  if (same_word(w, "REPLACE")) return k + 1 >= items.size() || items[k + 1] != "(";  // text
  // Functions with effects beyond the read are named too; others are the server's to refuse
  // in a read-only transaction.
  return one_of(w, {"INSERT",
                    "UPDATE",
                    "DELETE",
                    "MERGE",
                    "UPSERT",
                    "TRUNCATE",
                    "DROP",
                    "ALTER",
                    "CREATE",
                    "GRANT",
                    "REVOKE",
                    "INTO",
                    "LOCK",
                    "SHARE",
                    "CALL",
                    "COPY",
                    "NEXTVAL",
                    "SETVAL",
                    "SET_CONFIG",
                    "LOAD_EXTENSION",
                    "DBLINK_EXEC",
                    "LO_IMPORT",
                    "LO_EXPORT",
                    "LO_UNLINK",
                    "PG_TERMINATE_BACKEND",
                    "PG_CANCEL_BACKEND"});
}

// PRAGMA [schema.]name [(argument)]: reads only the listings and checks known to change
// nothing; any "=" sets.
bool pragma_reads(const std::vector<std::string_view>& items) {
  size_t k = 1;
  if (k + 2 < items.size() && items[k + 1] == ".") k += 2;
  if (k >= items.size()) return false;
  std::string_view name = items[k];
  if (std::find(items.begin(), items.end(), "=") != items.end()) return false;
  bool argument = k + 1 < items.size() && items[k + 1] == "(";
  bool listing = one_of(
      name, {"TABLE_INFO", "TABLE_XINFO", "TABLE_LIST", "INDEX_LIST", "INDEX_INFO", "INDEX_XINFO",
             "FOREIGN_KEY_LIST", "FOREIGN_KEY_CHECK", "INTEGRITY_CHECK", "QUICK_CHECK"});
  if (argument) return listing;
  return listing ||
         one_of(name, {"DATABASE_LIST", "COLLATION_LIST", "FUNCTION_LIST", "MODULE_LIST",
                       "PRAGMA_LIST", "COMPILE_OPTIONS", "USER_VERSION", "SCHEMA_VERSION",
                       "DATA_VERSION", "APPLICATION_ID", "FOREIGN_KEYS", "JOURNAL_MODE",
                       "PAGE_SIZE", "PAGE_COUNT", "FREELIST_COUNT", "ENCODING", "QUERY_ONLY"});
}

const char* scalar_kind(const JsonValue& v) {
  if (v.is_bool()) return "bool";
  if (v.is_number()) return "number";
  return "string";
}

}  // namespace

bool raw_is_write(const Dialect& d, std::string_view text) {
  std::string_view t = trim(text);
  if (!t.empty() && t.front() == '(') t = trim_front(t.substr(1));
  size_t i = 0;
  std::string first = upper_word(t, i);
  if (!one_of(first, {"SELECT", "WITH", "SHOW", "PRAGMA", "EXPLAIN", "TABLE"})) return true;
  Tokens tok = tokens(d, text);
  if (tok.executable) return true;
  // A second statement after a semicolon may be anything.
  auto semi = std::find(tok.items.begin(), tok.items.end(), ";");
  if (semi != tok.items.end() &&
      std::any_of(semi, tok.items.end(), [](std::string_view w) { return w != ";"; }))
    return true;
  if (first == "SHOW") return false;
  for (size_t k = 0; k < tok.items.size(); ++k) {
    if (writes_word(tok.items, k)) return true;
  }
  if (first == "PRAGMA") return !pragma_reads(tok.items);
  return false;
}

Result<JsonValue> raw_stmt_compile(const Dialect& d, std::string_view text, const JsonValue* params,
                                   std::optional<bool> is_write) {
  if (trim(text).empty()) return fail("原生 SQL 文本为空");
  if (params && (params->is_bool() || params->is_number() || params->is_string()))
    return fail(std::string("原生 SQL params 仅支持数组（位置档）或对象（命名档），收到 ") +
                scalar_kind(*params));
  bool write = is_write ? *is_write : raw_is_write(d, text);
  JsonObject out;
  out.set("isWrite", write);
  if (!params || params->is_null() || params->is_array()) {
    out.set("params", params && params->is_array() ? *params : JsonValue(JsonArray{}));
    out.set("sql", text);
    return JsonValue(std::move(out));
  }
  const JsonObject& named = params->as_object();
  Dialect::RawSyntax r = d.raw_syntax();
  std::string sql;
  sql.reserve(text.size() + text.size() / 8);
  JsonArray values;
  std::set<std::string, std::less<>> used;
  uint32_t counter = 0;
  bool executable = false;
  for (size_t i = 0; i < text.size();) {
    size_t plain = std::min(text.find_first_of(kOpeners, i), text.size());
    if (plain > i) {
      sql.append(text.substr(i, plain - i));
      i = plain;
      continue;
    }
    size_t j = skip_special(r, text, i, executable);
    if (j > i) {
      sql.append(text.substr(i, j - i));
      i = j;
      continue;
    }
    char c = text[i];
    char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (c == ':' && next == ':') {
      sql += "::";
      i += 2;
      continue;
    }
    if (c == ':' && (ascii_alpha(next) || next == '_')) {
      size_t end = i + 1;
      while (end < text.size() && word_char(text[end])) ++end;
      std::string_view name = text.substr(i + 1, end - i - 1);
      const JsonValue* v = named.find(name);
      if (!v) return fail("原生 SQL 命名参数 :" + std::string(name) + " 未在 params 中提供");
      sql += d.bare_placeholder(counter);
      values.push_back(*v);
      used.emplace(name);
      i = end;
      continue;
    }
    sql += c;
    ++i;
  }
  std::string unused;
  for (const auto& [key, v] : named) {
    if (!used.contains(key)) unused += (unused.empty() ? "" : ", ") + key;
  }
  if (!unused.empty()) return fail("原生 SQL params 中存在未使用的命名参数: " + unused);
  out.set("params", JsonValue(std::move(values)));
  out.set("sql", std::move(sql));
  return JsonValue(std::move(out));
}

}  // namespace tamarind::dialect
