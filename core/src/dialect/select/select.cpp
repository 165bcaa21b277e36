/*
 * Turns find and count requests into SQL over the root table, aliased `t`. For a find,
 * projected_fields() picks the fields, add_select_item() appends one select item and one
 * ColumnShape per field to SelectList and RowShape in step, and settle_aliases() then renames
 * aliases that clash or are too long. The filter is translated after the select list with the same
 * counter, so its parameters follow the select list's parameters in both the SQL text and
 * stmt.params. SelectList keeps one text buffer and each item's end offset, so items can be read
 * or rewritten in place.
 */
#include "dialect/select/select.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "dialect/filter.h"
#include "dialect/translate.h"

namespace tamarind::dialect {

using namespace std::string_view_literals;

namespace {

// A field is projected by `true` or by a nonzero integer; `false`, zero, non-integers and any
// other value leave it out.
bool projected(const JsonValue& v) {
  if (v.is_bool()) return v.as_bool();
  if (!v.is_number() || !v.as_number().is_integer()) return false;
  return v.as_number().to_double() != 0;
}

// Only `_id: false` or `_id: 0` excludes it; a missing `_id` keeps it.
bool excludes_id(const JsonValue& projection) {
  const JsonValue* id = projection.get("_id");
  if (!id) return false;
  if (id->is_bool()) return !id->as_bool();
  return id->is_number() && id->as_number().is_integer() && id->as_number().to_double() == 0;
}

ColumnShape plain_shape(std::string alias, std::vector<std::string> path) {
  ColumnShape c;
  c.alias = std::move(alias);
  c.path = std::move(path);
  return c;
}

Result<SqlCond> root_filter(const Dialect& d, const SchemaDef& schema, const JsonValue& filter,
                            uint32_t& counter, ReadNotes& notes) {
  FilterContext ctx{d, "t", schema_resolver(schema), counter, {}, &notes.warnings};
  return translate_filter(ctx, filter);
}

}  // namespace

namespace {

// Longer aliases are replaced by "__c<i>" in settle_aliases().
constexpr size_t kMaxAlias = 63;

// Whether every alias that settle_aliases() looks at already stands as it is.
bool aliases_settled(size_t count, const RowShape& shape) {
  // Up to this many columns a pairwise check without allocation is used; above it the aliases are
  // sorted and adjacent duplicates are looked for.
  constexpr size_t kFewColumns = 32;
  if (count <= kFewColumns) {
    for (size_t i = 0; i < count; ++i) {
      std::string_view alias = shape.columns[i].alias;
      if (alias.size() > kMaxAlias || alias == "__present") return false;
      for (size_t k = 0; k < i; ++k) {
        if (shape.columns[k].alias == alias) return false;
      }
    }
    return true;
  }
  std::vector<std::string_view> aliases;
  aliases.reserve(count + 1);
  // "__present" is added to the list so that any column alias equal to it counts as a duplicate.
  aliases.emplace_back("__present");
  for (size_t i = 0; i < count; ++i) {
    const std::string& alias = shape.columns[i].alias;
    if (alias.size() > kMaxAlias) return false;
    aliases.emplace_back(alias);
  }
  std::sort(aliases.begin(), aliases.end());
  return std::adjacent_find(aliases.begin(), aliases.end()) == aliases.end();
}

}  // namespace

std::string_view SelectList::item(size_t i) const {
  return std::string_view(text_).substr(start(i), ends_[i] - start(i));
}

std::string& SelectList::begin() {
  // Items are separated by ", ", so the first item starts at offset 0; items.end() is then
  // expected to record where the new item ends.
  if (!ends_.empty()) text_ += ", "sv;
  return text_;
}

void SelectList::replace(size_t i, std::string_view item) {
  size_t from = start(i), old_size = ends_[i] - from;
  text_.replace(from, old_size, item);
  // Every later end offset moves by the size change, e.g. replacing a 5-character item with an
  // 8-character one shifts items i onward by +3.
  for (size_t k = i; k < ends_.size(); ++k) ends_[k] = ends_[k] - old_size + item.size();
}

void settle_aliases(const Dialect& d, SelectList& items, RowShape& shape) {
  // Both loops stop at the shorter of the column and item lists, so only columns with a select
  // item are checked.
  if (aliases_settled(std::min(shape.columns.size(), items.size()), shape)) return;
  std::set<std::string, std::less<>> used{"__present"};
  for (size_t i = 0; i < shape.columns.size() && i < items.size(); ++i) {
    std::string& alias = shape.columns[i].alias;
    // The first column to claim an alias keeps it; a later duplicate, an over-long alias or
    // "__present" is renamed to "__c<i>", where i is its position.
    if (alias.size() <= kMaxAlias && used.insert(alias).second) continue;
    std::string renamed = "__c" + std::to_string(i);
    std::string suffix = " AS " + d.quote_ident(alias);
    std::string item(items.item(i));
    // JSON-path items end in " AS <alias>", which is removed before the new alias is appended;
    // plain column items have no suffix and simply gain one.
    if (item.size() >= suffix.size() && item.ends_with(suffix))
      item.resize(item.size() - suffix.size());
    item += " AS " + d.quote_ident(renamed);
    items.replace(i, item);
    used.insert(renamed);
    alias = std::move(renamed);
  }
}

std::vector<std::string> projected_fields(const SchemaDef& schema, const JsonValue& projection) {
  std::vector<std::string> fields;
  if (projection.is_object()) {
    fields.reserve(projection.as_object().size());
    for (const auto& [key, v] : projection.as_object()) {
      if (projected(v)) fields.push_back(key);
    }
  }
  // An empty or non-object projection, or one that projects nothing (such as only exclusions),
  // yields every schema field.
  if (fields.empty()) {
    fields.reserve(schema.fields.size());
    for (const auto& [name, f] : schema.fields) fields.push_back(name);
  }
  return fields;
}

Result<std::pair<std::string, ColumnShape>> select_item(const Dialect& d, const SchemaDef& schema,
                                                        const std::string& field, uint32_t& counter,
                                                        JsonArray& params) {
  SelectList items;
  std::vector<ColumnShape> columns;
  if (auto ok = add_select_item(d, schema, field, counter, params, items, columns); !ok) {
    return std::unexpected(ok.error());
  }
  // A fresh SelectList holds exactly one item after the call, so item 0 and columns[0] are the
  // field's SQL and shape.
  return std::pair{std::string(items.item(0)), std::move(columns[0])};
}

Result<void> add_select_item(const Dialect& d, const SchemaDef& schema, const std::string& field,
                             uint32_t& counter, JsonArray& params, SelectList& items,
                             std::vector<ColumnShape>& columns) {
  ColumnRef ref = column_ref(schema, field);
  switch (ref.kind) {
    case ColumnRef::Kind::kScalar:
    case ColumnRef::Kind::kJsonColumn: {
      append_qualified(d, items.begin(), "t", ref.column);
      items.end();
      ColumnShape& c = columns.emplace_back();
      c.json = ref.kind == ColumnRef::Kind::kJsonColumn;
      // Without a dot the reference already classified the field's own type.
      c.is_bool =
          !c.json && (field.find('.') == std::string::npos ? ref.values == ColumnRef::Values::kBool
                                                           : is_bool_field(schema, field));
      // The alias is the bare column name, because the item is written without an AS clause.
      c.alias = std::move(ref.column);
      c.path.emplace_back(field);
      return {};
    }
    case ColumnRef::Kind::kJsonPath: {
      std::string column = qualified(d, "t", ref.column);
      auto extract = d.json_extract(column, ref.segments, counter);
      if (!extract) return std::unexpected(extract.error());
      // The extract's parameters go into params in order, ahead of any parameters added later with
      // the same counter.
      for (JsonValue& p : extract->params) params.push_back(std::move(p));
      // Dots become underscores, e.g. field "addr.city" gets the alias "addr_city", while its path
      // is the column followed by the extract segments.
      std::string alias = field;
      for (char& ch : alias) {
        if (ch == '.') ch = '_';
      }
      std::vector<std::string> path{ref.column};
      path.insert(path.end(), ref.segments.begin(), ref.segments.end());
      items.begin().append(extract->sql).append(" AS "sv).append(d.quote_ident(alias));
      items.end();
      ColumnShape& c = columns.emplace_back(plain_shape(std::move(alias), std::move(path)));
      // Extracted as JSON text, so numbers and booleans keep their type.
      c.json = true;
      return {};
    }
  }
  return fail("unreachable column kind");
}

void mark_unlisted(const SchemaDef& schema, RowShape& shape) {
  if (keeps_presence(schema)) return;
  for (ColumnShape& c : shape.columns) {
    // Without a presence column, each non-array top-level column is marked as always present.
    if (!c.is_array && c.path.size() == 1) c.always = true;
  }
}

Result<SqlStatement> translate_find(const Dialect& d, const SchemaDef& schema,
                                    const JsonValue& filter, const JsonValue& projection,
                                    ReadNotes& notes) {
  std::vector<std::string> fields = projected_fields(schema, projection);
  if (!excludes_id(projection) && std::find(fields.begin(), fields.end(), "_id") == fields.end()) {
    // `_id` goes first unless the projection excludes it or already lists it.
    fields.insert(fields.begin(), "_id");
  }
  SqlStatement stmt;
  uint32_t counter = 0;
  SelectList items;
  RowShape shape;
  // One extra item is reserved for the "__present" column added below.
  items.reserve(fields.size() + 1, 16 * fields.size() + 32);
  shape.columns.reserve(fields.size());
  for (const std::string& f : fields) {
    // Computed fields get no column here.
    if (schema.compute(f)) continue;
    if (auto ok = add_select_item(d, schema, f, counter, stmt.params, items, shape.columns); !ok) {
      return std::unexpected(ok.error());
    }
  }
  // Aliases are settled before "__present" is added, so that column is never renamed and user
  // columns can't take its name.
  settle_aliases(d, items, shape);
  mark_unlisted(schema, shape);
  if (keeps_presence(schema)) items.add("t.__present AS __present");
  // The filter shares the counter with the select list, so its parameter numbers continue from the
  // ones already used.
  auto cond = root_filter(d, schema, filter, counter, notes);
  if (!cond) return std::unexpected(cond.error());
  stmt.text = "SELECT " + items.text();
  stmt.text += " FROM " + table_ref(d, schema) + " t";
  if (!cond->empty()) stmt.text += " WHERE " + cond->sql;
  for (JsonValue& p : cond->params) stmt.params.push_back(std::move(p));
  if (keeps_presence(schema)) shape.present = "__present";
  stmt.row_shape = std::move(shape);
  return stmt;
}

Result<SqlStatement> translate_count(const Dialect& d, const SchemaDef& schema,
                                     const JsonValue& filter, ReadNotes& notes) {
  uint32_t counter = 0;
  auto cond = root_filter(d, schema, filter, counter, notes);
  if (!cond) return std::unexpected(cond.error());
  SqlStatement stmt;
  // Counting needs no columns, so the row shape is left empty and only the filter's parameters are
  // bound.
  stmt.text = "SELECT COUNT(*) FROM " + table_ref(d, schema) + " t";
  if (!cond->empty()) stmt.text += " WHERE " + cond->sql;
  stmt.params = std::move(cond->params);
  stmt.row_shape = RowShape{};
  return stmt;
}

}  // namespace tamarind::dialect
