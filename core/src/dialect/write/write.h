#pragma once

#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "dialect/dialect.h"
#include "dialect/statement.h"
#include "error.h"

namespace tamarind::dialect {

// Where a backend without RETURNING keeps the `_id` of the row a single-row update changed, for
// the read-back.
inline constexpr std::string_view kRowVariable = "@__tam_row";

enum class WriteKind { kInsertOne, kInsertMany, kUpdateMany, kFindOneAndUpdate };

// The statements of one write command, run in order.
Result<std::vector<SqlStatement>> translate_write(const Dialect& d, const SchemaDef& schema,
                                                  WriteKind kind, const JsonValue& cmd);

Result<SqlStatement> translate_insert_one(const Dialect& d, const SchemaDef& schema,
                                          const JsonValue& doc);
Result<SqlStatement> translate_insert_many(const Dialect& d, const SchemaDef& schema,
                                           const JsonValue* docs, bool replace_by_id);
// The rows translate_insert_many would write, for a driver that runs one text over many rows:
// the documents in runs as long as one multi-row INSERT of at most `max_params` bound values
// holds (each run with the columns its own documents fill, as that INSERT would have), each run
// a statement whose text is one row's and whose params are every row's values in order.
// The bound values of rows, row after row: the documents' own values where they are bound as
// they are (they must outlive this), values made for a column (JSON text, the present list) in
// `made`.
// Never copied: a copy's values would still point into the original.
struct BoundRows {
  BoundRows() = default;
  BoundRows(const BoundRows&) = delete;
  BoundRows& operator=(const BoundRows&) = delete;
  BoundRows(BoundRows&&) noexcept = default;
  BoundRows& operator=(BoundRows&&) noexcept = default;

  std::vector<const JsonValue*> values;
  std::list<JsonValue> made;  // its elements stay where they are when it moves
};
struct InsertRun {
  std::string text;
  size_t first = 0;  // the index of its first document
  size_t rows = 0;
  // The columns before `__present` (which is last when the table keeps it), each with whether
  // its values are the documents' own (not JSON text made for it).
  std::vector<std::pair<std::string, bool>> columns;
  BoundRows bound;
};
Result<std::vector<InsertRun>> translate_insert_runs(const Dialect& d, const SchemaDef& schema,
                                                     const JsonArray& docs, size_t max_params);
Result<SqlStatement> translate_update_many(const Dialect& d, const SchemaDef& schema,
                                           const JsonValue& filter, const JsonValue& update);
Result<std::vector<SqlStatement>> translate_find_one_and_update(const Dialect& d,
                                                                const SchemaDef& schema,
                                                                const JsonValue& filter,
                                                                const JsonValue& update,
                                                                const JsonValue* options);

Result<std::vector<SqlStatement>> translate_upsert(const Dialect& d, const SchemaDef& schema,
                                                   const JsonValue& filter, const JsonValue& update,
                                                   const JsonValue* options);

// The assignments of an UPDATE's SET list, each as (quoted column, expression), and their
// bound values; `text` joins them.
struct SetClause {
  std::vector<std::pair<std::string, std::string>> assignments;
  std::string text;
  JsonArray params;
};
// `row_alias` qualifies the row's own `__present` where the statement reads two rows.
Result<SetClause> build_set_clause(const Dialect& d, const SchemaDef& schema,
                                   const JsonValue& update, uint32_t& counter,
                                   std::string_view row_alias);

// An INSERT of `docs` ("INSERT INTO <table> [AS <alias>] (...) VALUES ..."); with `every_column`
// each declared field is a column, null where a document lacks it.
Result<SqlStatement> insert_statement(const Dialect& d, const SchemaDef& schema,
                                      const std::vector<const JsonValue*>& docs,
                                      std::string_view alias, bool every_column);

// The SELECT of every stored field of a table (alias t), and its row shape.
Result<SqlStatement> read_back(const Dialect& d, const SchemaDef& schema);
// `back`'s columns as the RETURNING list of `stmt`, with its row shape.
void add_returning(const Dialect& d, const SchemaDef& schema, SqlStatement& stmt,
                   SqlStatement&& back);

// The bound value of a declared field's column: JSON text for object and array fields. Fails,
// naming the model and the field, when the value cannot be held by the field's column.
Result<JsonValue> column_value(const SchemaDef& schema, std::string_view field,
                               const JsonValue& value);

// A field name the `__present` list can hold: one without a comma.
Result<void> check_present_name(const SchemaDef& schema, std::string_view field);

}  // namespace tamarind::dialect
