#pragma once

#include <string_view>

#include "dialect/dialect.h"
#include "dialect/statement.h"
#include "error.h"
#include "schema/registry.h"
#include "value/json_value.h"

namespace tamarind::dialect {

// {backend, stmts, unsupported, warnings} for one command.
Result<value::JsonValue> translate(const schema::Registry& registry, const Dialect& dialect,
                                   const value::JsonValue& cmd);

// The command's schema, with the command's namespace (a tenant override) applied to a copy.
Result<SchemaDef> locate_command(const schema::Registry& registry, const value::JsonValue& cmd);

// The quoted, possibly namespace-qualified table name.
std::string table_ref(const Dialect& d, const SchemaDef& schema);

}  // namespace tamarind::dialect
