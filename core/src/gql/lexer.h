#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tamarind::gql {

struct Token {
  enum class Kind { kPunct, kId, kRef };
  Kind kind;
  std::string text;
};

// "p", "id" or "ref": the kind as it appears in token JSON and in parse errors.
std::string_view kind_name(Token::Kind kind);

// Never fails: characters that start no token are dropped.
std::vector<Token> lex(std::string_view text);

}  // namespace tamarind::gql
