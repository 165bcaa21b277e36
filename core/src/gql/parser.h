#pragma once

#include <string_view>
#include <vector>

#include "error.h"
#include "gql/ast.h"
#include "gql/lexer.h"

namespace tamarind::gql {

// Stops at the first error; tokens after the root selection are ignored.
Result<Ast> parse_tokens(const std::vector<Token>& tokens);
Result<Ast> parse(std::string_view text);

}  // namespace tamarind::gql
