#pragma once

#include "dialect/dialect.h"
#include "dialect/statement.h"
#include "error.h"
#include "schema/registry.h"

namespace tamarind::dialect {

Result<SqlStatement> translate_find(const Dialect& d, const SchemaDef& schema,
                                    const JsonValue& filter, const JsonValue& projection,
                                    ReadNotes& notes);
Result<SqlStatement> translate_count(const Dialect& d, const SchemaDef& schema,
                                     const JsonValue& filter, ReadNotes& notes);
Result<SqlStatement> translate_aggregate(const Dialect& d, const SchemaDef& schema,
                                         const JsonArray& pipeline,
                                         const schema::Registry& registry, ReadNotes& notes);

// Renames select items whose alias repeats an earlier one or is too long for every backend to
// keep (PostgreSQL cuts names at 63 bytes), so each row key finds its own column. `items` and
// `shape.columns` run in step; items beyond the shape's columns are left alone.
void settle_aliases(const Dialect& d, std::vector<std::string>& items, RowShape& shape);

// The projected field list: truthy keys of an object projection, else every declared field.
std::vector<std::string> projected_fields(const SchemaDef& schema, const JsonValue& projection);
// The select item of a root field and the shape of its column.
Result<std::pair<std::string, ColumnShape>> select_item(const Dialect& d, const SchemaDef& schema,
                                                        const std::string& field, uint32_t& counter,
                                                        JsonArray& params);

}  // namespace tamarind::dialect
