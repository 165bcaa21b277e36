#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// A SELECT list kept as its text, items separated by ", ", so that it is built without a string
// per item.
class SelectList {
 public:
  size_t size() const { return ends_.size(); }
  const std::string& text() const { return text_; }
  std::string_view item(size_t i) const;
  // The text to append the next item to; end() closes it.
  std::string& begin();
  void end() { ends_.push_back(text_.size()); }
  void add(std::string_view item) {
    begin().append(item);
    end();
  }
  void replace(size_t i, std::string_view item);
  void reserve(size_t items, size_t bytes) {
    ends_.reserve(items);
    text_.reserve(bytes);
  }

 private:
  size_t start(size_t i) const { return i == 0 ? 0 : ends_[i - 1] + 2; }
  std::string text_;
  std::vector<size_t> ends_;
};

// Renames select items whose alias repeats an earlier one or is too long for every backend to
// keep (PostgreSQL cuts names at 63 bytes), so each row key finds its own column. `items` and
// `shape.columns` run in step; items beyond the shape's columns are left alone.
void settle_aliases(const Dialect& d, SelectList& items, RowShape& shape);
// Without a presence list a root column that is NULL reads as null: it is always kept.
void mark_unlisted(const SchemaDef& schema, RowShape& shape);

// The projected field list: truthy keys of an object projection, else every declared field.
std::vector<std::string> projected_fields(const SchemaDef& schema, const JsonValue& projection);
// The select item of a root field and the shape of its column.
Result<std::pair<std::string, ColumnShape>> select_item(const Dialect& d, const SchemaDef& schema,
                                                        const std::string& field, uint32_t& counter,
                                                        JsonArray& params);
// As select_item(), appending the item to `items` and its shape to `columns`.
Result<void> add_select_item(const Dialect& d, const SchemaDef& schema, const std::string& field,
                             uint32_t& counter, JsonArray& params, SelectList& items,
                             std::vector<ColumnShape>& columns);

}  // namespace tamarind::dialect
