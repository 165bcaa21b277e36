/*
 * Builds INSERT statements from JSON documents for a schema. insert_columns picks the columns, and
 * insert_text_and_rows writes the column list and placeholders while checking each value against
 * its declared type (holds, fits, value_fits) and collecting pointers to the bound values in
 * BoundRows; object and array values are bound as JSON text. When the schema keeps presence, every
 * row also binds a comma-delimited __present list of the keys it carries. insert_statement copies
 * the bound values into params, translate_insert_runs splits an insertMany into runs sized to a
 * parameter limit, and translate_insert_many can turn the insert into a replacement by key.
 */
#include <algorithm>
#include <limits>

#include "dialect/translate.h"
#include "dialect/write/write.h"
#include "value/json_text.h"

namespace tamarind::dialect {

namespace {

constexpr std::string_view kPresent = "__present";

// Only ASCII A-Z are lowered; every other byte is kept as is.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// What a column of a declared type holds; kAny for types the core does not interpret.
enum class Holds { kAny, kString, kNumber, kInteger, kBool, kObject, kArray };

// "object" and "array" match only in lower case, before lowering, so "Object" lowers to "object",
// matches no later branch and gives kAny.
Holds holds(std::string_view type) {
  if (type == "object") return Holds::kObject;
  if (type == "array") return Holds::kArray;
  std::string t = lower(type);
  if (t == "string" || t == "text") return Holds::kString;
  if (t == "number" || t == "date") return Holds::kNumber;
  if (t == "int" || t == "integer") return Holds::kInteger;
  if (t == "boolean" || t == "bool") return Holds::kBool;
  return Holds::kAny;
}

// kAny takes every scalar, null included, and refuses only arrays and objects; kInteger takes a
// number only when is_integer() holds. The final return is reached only for a value outside the
// enum.
bool fits(Holds h, const JsonValue& v) {
  switch (h) {
    case Holds::kAny:
      return !v.is_array() && !v.is_object();
    case Holds::kString:
      return v.is_string();
    case Holds::kNumber:
    case Holds::kInteger:
      return v.is_number() && (h == Holds::kNumber || v.as_number().is_integer());
    case Holds::kBool:
      return v.is_bool();
    case Holds::kObject:
      return v.is_object();
    case Holds::kArray:
      return v.is_array();
  }
  return false;
}

// The present list of an inserted document: `_id` and its declared keys, null values included.
// Both key lists are in ascending byte order, so one walk over each finds the declared ones.
std::string present_text(const SchemaDef& schema, const JsonObject& doc) {
  // Example: declared fields a and b, document {_id, a: null, z} gives ",_id,a,": z is undeclared,
  // a is kept though null. A document with none of these keys gives ",,", which the update path's
  // presence expression reads back as the empty list ",".
  std::string out = ",";
  auto field = schema.fields.begin();
  for (const auto& [key, v] : doc) {
    std::string_view name(key);
    while (field != schema.fields.end() && std::string_view(field->first) < name) ++field;
    bool declared = field != schema.fields.end() && field->first == name;
    if (key != "_id" && !declared) continue;
    out += key;
    out += ',';
  }
  return out == "," ? ",," : out;
}

// Absent and null count alike: neither makes a column written.
bool has_value(const JsonValue& doc, std::string_view key) {
  const JsonValue* v = doc.get(key);
  return v && !v->is_null();
}

// The columns an insert of `docs` writes, `_id` first and `__present` not among them.
std::vector<std::string> insert_columns(const SchemaDef& schema,
                                        const std::vector<const JsonValue*>& docs,
                                        bool every_column) {
  // An undeclared `_id` is added only when some document has it non-null; declared fields follow
  // in schema.fields order, all of them with every_column, else only those some document holds
  // non-null.
  std::vector<std::string> cols;
  auto any_has = [&](std::string_view key) {
    return std::any_of(docs.begin(), docs.end(),
                       [&](const JsonValue* d) { return has_value(*d, key); });
  };
  if (!schema.field("_id") && any_has("_id")) cols.emplace_back("_id");
  for (const auto& [name, field] : schema.fields) {
    if (every_column || any_has(name)) cols.push_back(name);
  }
  return cols;
}

Result<void> id_fits(const SchemaDef& schema, const JsonValue& v) {
  // The key column is text on every backend: a number would come back as a string.
  if (v.is_string()) return {};
  return fail("写入 " + schema.name + " 的字段 _id：值类型不符（需为字符串，实际 " +
              std::string(value::kind_name(v)) + "）");
}

// Whether `value` can be held by the column of a declared field of kind `h`.
Result<void> value_fits(const SchemaDef& schema, std::string_view field, const schema::FieldDef& f,
                        Holds h, const JsonValue& value) {
  // Type first, then range for integers: an unsigned value above INT64_MAX, such as 2^63, fails;
  // every other integer passes.
  if (!fits(h, value)) {
    return fail("写入 " + schema.name + " 的字段 " + std::string(field) + "：值类型不符（声明 " +
                f.type + "，实际 " + std::string(value::kind_name(value)) + "）");
  }
  if (h == Holds::kInteger) {
    const value::JsonNumber& n = value.as_number();
    if (n.kind() == value::JsonNumber::Kind::kUnsigned &&
        n.unsigned_value() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return fail("写入 " + schema.name + " 的字段 " + std::string(field) +
                  "：整数超出 64 位有符号范围");
    }
  }
  return {};
}

// Object and array columns are stored as JSON text.
bool as_json_text(Holds h) {
  return h == Holds::kObject || h == Holds::kArray;
}

// A column of an INSERT, with what its values are checked against, looked up once.
struct Column {
  std::string_view name;
  const schema::FieldDef* field;  // nullptr for an undeclared `_id`
  // kAny for an undeclared `_id`.
  Holds holds;
};

// The INSERT's text and its rows' bound values; see insert_rows in the header.
Result<std::string> insert_text_and_rows(const Dialect& d, const SchemaDef& schema,
                                         const std::vector<const JsonValue*>& docs,
                                         std::string_view alias, bool every_column,
                                         bool one_row_text, BoundRows& out,
                                         std::vector<std::pair<std::string, bool>>* columns) {
  // Static, so the address bound for absent and null values stays valid after return; the other
  // bound pointers point into docs, which must outlive out.
  static const JsonValue kNull;
  // A declared name with a comma is refused before anything is built, since __present lists names
  // separated by commas.
  if (keeps_presence(schema)) {
    for (const JsonValue* doc : docs) {
      for (const auto& [key, v] : doc->as_object()) {
        // Only a name with a comma can fail; the lookup is then the rare case.
        if (key.find(',') != std::string::npos && schema.field(key)) {
          if (auto ok = check_present_name(schema, key); !ok) return std::unexpected(ok.error());
        }
      }
    }
  }
  std::vector<std::string> names = insert_columns(schema, docs, every_column);
  std::vector<Column> cols;
  cols.reserve(names.size());
  for (const std::string& c : names) {
    const schema::FieldDef* f = schema.field(c);
    cols.push_back(Column{c, f, f ? holds(f->type) : Holds::kAny});
    // The flag is false only for a declared object or array column, whose values are bound as JSON
    // text.
    if (columns) columns->emplace_back(c, !(f && as_json_text(cols.back().holds)));
  }
  uint32_t counter = 0;
  std::string text = "INSERT INTO " + table_ref(d, schema);
  if (!alias.empty()) text += " AS " + std::string(alias);
  text += " (";
  for (const Column& c : cols) {
    d.append_ident(text, field_column(schema, c.name));
    text += ", ";
  }
  // Each column adds ", "; __present takes the place of the trailing separator, otherwise it is
  // cut, e.g. (_id, a, __present) or (_id, a). With no columns and no presence the list is ().
  bool present = keeps_presence(schema);
  if (present) {
    d.append_ident(text, kPresent);
  } else if (!cols.empty()) {
    text.resize(text.size() - 2);
  }
  text += ") VALUES ";
  // One slot per column plus one for __present, per row.
  out.values.reserve(out.values.size() + docs.size() * (cols.size() + 1));
  for (size_t r = 0; r < docs.size(); ++r) {
    const JsonValue& doc = *docs[r];
    // With one_row_text only the first row's placeholders enter the text while every row's values
    // are still bound, so out.values holds rows × columns values, plus one per row for __present.
    bool write = r == 0 || !one_row_text;
    if (write) text += r ? ", (" : "(";
    for (const Column& c : cols) {
      const JsonValue* v = doc.get(c.name);
      if (!v || v->is_null()) {
        out.values.push_back(&kNull);
      } else {
        // An undeclared `_id` must be a string; declared fields are checked against their declared
        // type.
        auto ok = c.field ? value_fits(schema, c.name, *c.field, c.holds, *v) : id_fits(schema, *v);
        if (!ok) return std::unexpected(ok.error());
        if (c.field && as_json_text(c.holds)) {
          // The JSON text is owned by out.made and its address bound, so values and made stay
          // together in BoundRows.
          out.values.push_back(&out.made.emplace_back(value::to_json_text(*v)));
        } else {
          out.values.push_back(v);
        }
      }
      if (!write) continue;
      text += d.bare_placeholder(counter);
      text += ", ";
    }
    if (present) {
      // Bound for every row, even when its placeholder is not written.
      out.values.push_back(&out.made.emplace_back(present_text(schema, doc.as_object())));
      if (write) text += d.bare_placeholder(counter);
    } else if (write && !cols.empty()) {
      text.resize(text.size() - 2);
    }
    if (write) text += ')';
  }
  return text;
}

}  // namespace

// The values are copied because BoundRows points into docs and into its own strings, and bound
// ends with this function.
Result<SqlStatement> insert_statement(const Dialect& d, const SchemaDef& schema,
                                      const std::vector<const JsonValue*>& docs,
                                      std::string_view alias, bool every_column) {
  BoundRows bound;
  auto text = insert_text_and_rows(d, schema, docs, alias, every_column, false, bound, nullptr);
  if (!text) return std::unexpected(text.error());
  SqlStatement stmt;
  stmt.text = std::move(*text);
  stmt.params.reserve(bound.values.size());
  for (const JsonValue* v : bound.values) stmt.params.push_back(*v);
  stmt.is_write = true;
  return stmt;
}

// Passes when presence is not kept or the name has no comma.
Result<void> check_present_name(const SchemaDef& schema, std::string_view field) {
  // The list is comma-separated: a comma inside a name would read as two names.
  if (!keeps_presence(schema) || field.find(',') == std::string_view::npos) return {};
  return fail("写入 " + schema.name + " 的字段 " + std::string(field) +
              "：字段名含逗号，无法记入 __present");
}

// Undeclared fields and nulls pass through unchanged; a declared value is type-checked, and an
// object or array becomes JSON text.
Result<JsonValue> column_value(const SchemaDef& schema, std::string_view field,
                               const JsonValue& value) {
  const schema::FieldDef* f = schema.field(field);
  if (!f || value.is_null()) return value;
  Holds h = holds(f->type);
  if (auto ok = value_fits(schema, field, *f, h, value); !ok) return std::unexpected(ok.error());
  if (as_json_text(h)) return JsonValue(value::to_json_text(value));
  return value;
}

// A non-object doc inserts as an empty object; no alias, and only the columns it holds.
Result<SqlStatement> translate_insert_one(const Dialect& d, const SchemaDef& schema,
                                          const JsonValue& doc) {
  JsonValue empty = JsonValue(JsonObject());
  const JsonValue& use = doc.is_object() ? doc : empty;
  return insert_statement(d, schema, {&use}, {}, false);
}

Result<std::vector<InsertRun>> translate_insert_runs(const Dialect& d, const SchemaDef& schema,
                                                     const JsonArray& docs, size_t max_params) {
  static const JsonValue kEmpty = JsonValue(JsonObject());
  // Example: max_params 1000 and a widest document of 8 keys give 1000 / 10 = 100 rows per run; a
  // limit below width + 2 still gives one row per run.
  size_t width = 0;
  for (const JsonValue& doc : docs) {
    width = std::max(width, doc.is_object() ? doc.as_object().size() : size_t{0});
  }
  // Two more than the widest document: its `_id` and `__present` may not be among its keys.
  size_t step = std::max<size_t>(1, max_params / (width + 2));
  std::vector<InsertRun> out;
  std::vector<const JsonValue*> rows;
  for (size_t start = 0; start < docs.size(); start += step) {
    rows.clear();
    size_t end = std::min(docs.size(), start + step);
    for (size_t i = start; i < end; ++i) {
      // A non-object entry becomes an empty object and binds only nulls, plus ",," when presence
      // is kept.
      rows.push_back(docs[i].is_object() ? &docs[i] : &kEmpty);
    }
    // Each run is checked on its own rows: a run whose documents hold no non-null declared field,
    // nor an undeclared `_id`, fails the whole call.
    if (insert_columns(schema, rows, false).empty()) return fail("insertMany 无标量可写字段");
    InsertRun run;
    auto text = insert_text_and_rows(d, schema, rows, {}, false, true, run.bound, &run.columns);
    if (!text) return std::unexpected(text.error());
    run.text = std::move(*text);
    run.first = start;
    run.rows = rows.size();
    out.push_back(std::move(run));
  }
  return out;
}

Result<SqlStatement> translate_insert_many(const Dialect& d, const SchemaDef& schema,
                                           const JsonValue* docs, bool replace_by_id) {
  // An absent, non-array or empty docs value is refused.
  if (!docs || !docs->is_array() || docs->as_array().empty()) return fail("insertMany 无文档");
  static const JsonValue kEmpty = JsonValue(JsonObject());
  std::vector<const JsonValue*> rows;
  rows.reserve(docs->as_array().size());
  for (const JsonValue& doc : docs->as_array()) rows.push_back(doc.is_object() ? &doc : &kEmpty);
  // Refused when no document holds a non-null declared field or an undeclared `_id`.
  if (insert_columns(schema, rows, false).empty()) return fail("insertMany 无标量可写字段");
  // A replacement writes every column, so a field the new document lacks does not outlive it.
  auto stmt = insert_statement(d, schema, rows, {}, replace_by_id);
  // Returned as is on error or when no replacement is asked for.
  if (!stmt || !replace_by_id) return stmt;
  // Recomputed with every_column true to match the list insert_statement wrote; `_id` is left out
  // as the key being matched, and __present is added so the replacement rewrites it too.
  std::vector<std::string> cols = insert_columns(schema, rows, true);
  std::vector<std::string> others;
  for (const std::string& c : cols) {
    if (c != "_id") others.push_back(d.quote_ident(field_column(schema, c)));
  }
  if (keeps_presence(schema)) others.push_back(d.quote_ident(kPresent));
  stmt->text = d.insert_replacing(stmt->text, d.quote_ident(key_column(schema)), others);
  return stmt;
}

}  // namespace tamarind::dialect
