#pragma once

#include <string_view>

#include "dialect/dialect.h"
#include "dialect/statement.h"
#include "error.h"
#include "schema/registry.h"
#include "value/json_value.h"

namespace tamarind::dialect {

// One command's translation: its single statement and what the translation noted.
struct Translation {
  std::string_view backend;  // the dialect's name
  SqlStatement stmt;
  std::vector<SqlStatement> then;  // statements that run after `stmt`, in order (writes)
  ReadNotes notes;

  // {backend, stmts, unsupported, warnings}; consumes the translation.
  value::JsonValue to_json() &&;
};

enum class WriteKind;
Result<Translation> translate_write_command(const schema::Registry& registry,
                                            const Dialect& dialect, WriteKind kind,
                                            const value::JsonValue& cmd);
Result<Translation> translate_command(const schema::Registry& registry, const Dialect& dialect,
                                      const value::JsonValue& cmd);
// translate_command() as {backend, stmts, unsupported, warnings}.
Result<value::JsonValue> translate(const schema::Registry& registry, const Dialect& dialect,
                                   const value::JsonValue& cmd);

// The command's schema; a command naming another namespace (a tenant override) gets a copy with
// that namespace.
struct LocatedSchema {
  const SchemaDef* schema = nullptr;
  std::optional<SchemaDef> overridden;
  const SchemaDef& get() const { return overridden ? *overridden : *schema; }
};
Result<LocatedSchema> locate_command(const schema::Registry& registry, const value::JsonValue& cmd);

// The quoted, possibly namespace-qualified table name.
std::string table_ref(const Dialect& d, const SchemaDef& schema);

}  // namespace tamarind::dialect
