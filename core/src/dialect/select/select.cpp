#include "dialect/select/select.h"

#include <set>

#include "dialect/filter.h"
#include "dialect/translate.h"

namespace tamarind::dialect {

namespace {

bool projected(const JsonValue& v) {
  if (v.is_bool()) return v.as_bool();
  if (!v.is_number() || !v.as_number().is_integer()) return false;
  return v.as_number().to_double() != 0;
}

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

void settle_aliases(const Dialect& d, std::vector<std::string>& items, RowShape& shape) {
  constexpr size_t kMaxAlias = 63;
  std::set<std::string, std::less<>> used{"__present"};
  for (size_t i = 0; i < shape.columns.size() && i < items.size(); ++i) {
    std::string& alias = shape.columns[i].alias;
    if (alias.size() <= kMaxAlias && used.insert(alias).second) continue;
    std::string renamed = "__c" + std::to_string(i);
    std::string suffix = " AS " + d.quote_ident(alias);
    std::string& item = items[i];
    if (item.size() >= suffix.size() && item.ends_with(suffix))
      item.resize(item.size() - suffix.size());
    item += " AS " + d.quote_ident(renamed);
    used.insert(renamed);
    alias = std::move(renamed);
  }
}

std::vector<std::string> projected_fields(const SchemaDef& schema, const JsonValue& projection) {
  std::vector<std::string> fields;
  if (projection.is_object()) {
    for (const auto& [key, v] : projection.as_object()) {
      if (projected(v)) fields.push_back(key);
    }
  }
  if (fields.empty()) {
    for (const auto& [name, f] : schema.fields) fields.push_back(name);
  }
  return fields;
}

Result<std::pair<std::string, ColumnShape>> select_item(const Dialect& d, const SchemaDef& schema,
                                                        const std::string& field, uint32_t& counter,
                                                        JsonArray& params) {
  ColumnRef ref = column_ref(schema, field);
  std::string column = qualified(d, "t", ref.column);
  switch (ref.kind) {
    case ColumnRef::Kind::kScalar: {
      ColumnShape c = plain_shape(ref.column, {field});
      c.is_bool = is_bool_field(schema, field);
      return std::pair{column, std::move(c)};
    }
    case ColumnRef::Kind::kJsonColumn: {
      ColumnShape c = plain_shape(ref.column, {field});
      c.json = true;
      return std::pair{column, std::move(c)};
    }
    case ColumnRef::Kind::kJsonPath: {
      auto extract = d.json_extract(column, ref.segments, counter);
      if (!extract) return std::unexpected(extract.error());
      for (JsonValue& p : extract->params) params.push_back(std::move(p));
      std::string alias = field;
      for (char& ch : alias) {
        if (ch == '.') ch = '_';
      }
      std::vector<std::string> path{ref.column};
      path.insert(path.end(), ref.segments.begin(), ref.segments.end());
      ColumnShape c = plain_shape(alias, std::move(path));
      // Extracted as JSON text, so numbers and booleans keep their type.
      c.json = true;
      return std::pair{extract->sql + " AS " + d.quote_ident(alias), std::move(c)};
    }
  }
  return fail("unreachable column kind");
}

Result<SqlStatement> translate_find(const Dialect& d, const SchemaDef& schema,
                                    const JsonValue& filter, const JsonValue& projection,
                                    ReadNotes& notes) {
  std::vector<std::string> fields = projected_fields(schema, projection);
  if (!excludes_id(projection) && std::find(fields.begin(), fields.end(), "_id") == fields.end()) {
    fields.insert(fields.begin(), "_id");
  }
  SqlStatement stmt;
  uint32_t counter = 0;
  std::vector<std::string> items;
  RowShape shape;
  for (const std::string& f : fields) {
    if (schema.compute(f)) continue;
    auto item = select_item(d, schema, f, counter, stmt.params);
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(item->first));
    shape.columns.push_back(std::move(item->second));
  }
  settle_aliases(d, items, shape);
  items.push_back("t.__present AS __present");
  auto cond = root_filter(d, schema, filter, counter, notes);
  if (!cond) return std::unexpected(cond.error());
  stmt.text = "SELECT ";
  for (size_t i = 0; i < items.size(); ++i) stmt.text += (i ? ", " : "") + items[i];
  stmt.text += " FROM " + table_ref(d, schema) + " t";
  if (!cond->empty()) stmt.text += " WHERE " + cond->sql;
  for (JsonValue& p : cond->params) stmt.params.push_back(std::move(p));
  shape.present = "__present";
  stmt.row_shape = std::move(shape);
  return stmt;
}

Result<SqlStatement> translate_count(const Dialect& d, const SchemaDef& schema,
                                     const JsonValue& filter, ReadNotes& notes) {
  uint32_t counter = 0;
  auto cond = root_filter(d, schema, filter, counter, notes);
  if (!cond) return std::unexpected(cond.error());
  SqlStatement stmt;
  stmt.text = "SELECT COUNT(*) FROM " + table_ref(d, schema) + " t";
  if (!cond->empty()) stmt.text += " WHERE " + cond->sql;
  stmt.params = std::move(cond->params);
  stmt.row_shape = RowShape{};
  return stmt;
}

}  // namespace tamarind::dialect
