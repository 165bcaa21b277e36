#pragma once

#include <map>
#include <string>
#include <vector>

#include "error.h"
#include "gql/lexer.h"
#include "value/json_value.h"

namespace tamarind::gql {

// Selections nest at most this many levels (the root selection counts as one), so that the
// recursive walks over an Ast stay far from the end of the stack.
inline constexpr int kMaxDepth = 256;

// Argument name -> the token text of its value; looked up by string_view without allocating.
using ArgMap = std::map<std::string, std::string, std::less<>>;

struct RelAst {
  std::string name;
  ArgMap args;
  std::vector<std::string> fields;
  std::vector<RelAst> relations;
};

struct Ast {
  std::string model;
  ArgMap args;
  std::vector<std::string> fields;
  std::vector<RelAst> relations;
};

value::JsonValue tokens_to_json(const std::vector<Token>& tokens);
// Relations become an object keyed by name, so of two selections with one name the last is kept.
value::JsonValue ast_to_json(const Ast& ast);
value::JsonValue rel_ast_to_json(const RelAst& rel);
// Missing or null parts read as empty; parts of the wrong type fail.
Result<Ast> ast_from_json(const value::JsonValue& json);

}  // namespace tamarind::gql
