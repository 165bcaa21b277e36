/*
 * Turns a raw JSON model definition into a SchemaDef, and derives the definition of its archive
 * twin. normalise reads timestamps, fields, relations and computes in that order, failing on the
 * first bad field, timestamps value or aggregate declaration; the remaining keys fall back to
 * defaults when missing or of the wrong type. Relations must be read before computes because
 * check_agg validates each agg path against the relation map already built.
 */
#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <string_view>

#include "schema/registry.h"
#include "value/json_text.h"

namespace tamarind::schema {

using value::is_truthy;
using value::JsonArray;

namespace {

const std::string* non_empty_string(const JsonValue* v) {
  // Empty strings count as missing, so callers fall back to their defaults for "" as well.
  return v && v->is_string() && !v->as_string().empty() ? &v->as_string() : nullptr;
}

std::optional<std::string> optional_text(const JsonValue* v) {
  if (const std::string* s = non_empty_string(v)) return *s;
  return std::nullopt;
}

std::string text_or(const JsonValue* v, std::string_view fallback) {
  if (const std::string* s = non_empty_string(v)) return *s;
  return std::string(fallback);
}

// Non-string elements are skipped; anything but an array means "no list".
std::optional<std::vector<std::string>> string_list(const JsonValue* v) {
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const JsonValue& e : v->as_array())
    if (e.is_string()) out.push_back(e.as_string());
  return out;
}

// Absent or null means timestamps on; "ms" and "s" also turn them on without the unit being kept
// here; any other value is an error quoting it as JSON text.
Result<bool> read_timestamps(const JsonValue* v) {
  if (!v || v->is_null()) return true;
  if (v->is_bool()) return v->as_bool();
  if (v->is_string() && (v->as_string() == "ms" || v->as_string() == "s")) return true;
  return fail("timestamps 仅支持 true/false/'ms'/'s'，实际 " + value::to_json_text(*v));
}

Result<FieldDef> read_field(const std::string& name, const JsonValue& def) {
  FieldDef f;
  // A bare string is shorthand for a definition with only a type, leaving every other field
  // attribute at its default.
  if (def.is_string()) {
    f.type = def.as_string();
    return f;
  }
  if (!def.is_object()) return fail("字段 " + name + " 定义类型非法（须为类型字符串或对象）");
  if (const std::string* t = def.get_string("type")) f.type = *t;
  const JsonValue* required = def.get("required");
  // Anything but a literal boolean true, including the string "true", leaves the field not
  // required.
  f.required = required && required->is_bool() && required->as_bool();
  // A null default is treated as no default.
  if (const JsonValue* d = def.get("default"); d && !d->is_null()) f.default_value = *d;
  f.read = string_list(def.get("read"));
  f.write = string_list(def.get("write"));
  // Sub-field declarations are stored as given, without checks; flatten_object_selections acts on
  // them only when they are truthy.
  if (const JsonValue* sub = def.get("fields")) f.fields = *sub;
  return f;
}

RelationDef read_relation(const std::string& name, const JsonValue& def) {
  RelationDef r;
  // Defaults: no model, a "many" relation, joining the local _id to a foreign field named after
  // the relation itself.
  r.model = text_or(def.get("model"), "");
  r.type = text_or(def.get("type"), "many");
  r.local_field = text_or(def.get("localField"), "_id");
  r.foreign_field = text_or(def.get("foreignField"), name);
  r.read = string_list(def.get("read"));
  return r;
}

std::string column_prefix(const std::string& column) {
  return "计算列 \"" + column + "\" ";
}

Result<JsonObject> check_agg(const std::string& column, const ComputeDef& c, const JsonValue& agg,
                             const std::map<std::string, RelationDef, std::less<>>& relations) {
  const std::string pre = column_prefix(column);
  // This relies on read_compute having read fn and asyncFn before calling, so a column declaring
  // both is caught.
  if (c.fn || c.async_fn) return fail(pre + "不能同时声明 agg 与 fn/asyncFn（二选一）");
  if (!agg.is_object()) return fail(pre + "的 agg 必须是对象，如 {\"$count\": \"lessons\"}");
  const JsonObject& obj = agg.as_object();
  if (obj.size() != 1) return fail(pre + "的 agg 必须且只能声明一个算子键");
  const auto& [op, path_value] = *obj.begin();
  static constexpr std::array<std::string_view, 5> kOperators = {"$count", "$sum", "$avg", "$min",
                                                                 "$max"};
  if (std::find(kOperators.begin(), kOperators.end(), op) == kOperators.end())
    return fail(pre + "的 agg 算子 " + op + " 不在白名单（$count/$sum/$avg/$min/$max）");
  if (!path_value.is_string() || path_value.as_string().empty() || path_value.as_string() == "*")
    return fail(pre + "的 agg 取值必须是关系路径字符串（如 \"lessons\" / \"lessons.duration\"）");
  const std::string& path = path_value.as_string();
  // For "lessons.duration" the dot is at 7, the relation is "lessons" and has_field is true; for
  // "lessons" find gives npos and substr takes the whole string.
  const size_t dot = path.find('.');
  const std::string relation = path.substr(0, dot);
  if (!relations.contains(relation))
    return fail(pre + "的 agg 引用的关系 \"" + relation + "\" 未在 schema 中定义");
  const bool has_field = dot != std::string::npos;
  // A second dot, as in "lessons.teacher.name", is refused.
  if (has_field && path.find('.', dot + 1) != std::string::npos)
    return fail(pre + "的 agg 关系路径 \"" + path +
                "\" 非法：仅支持单级「关系.字段」（二级路径首批不支持）");
  // $count takes only a whole relation and the other operators only a relation field: {"$count":
  // "lessons"} and {"$sum": "lessons.duration"} pass, {"$sum": "lessons"} fails.
  if (op == "$count" && has_field)
    return fail(pre + "的 $count 仅支持关系整行计数（如 \"lessons\"），按字段计数待 P5");
  if (op != "$count" && !has_field)
    return fail(pre + "的 agg 算子 " + op + " 必须引用关系字段（如 \"lessons.duration\"）");
  return obj;
}

Result<ComputeDef> read_compute(const std::string& column, const JsonValue& def,
                                const std::map<std::string, RelationDef, std::less<>>& relations) {
  ComputeDef c;
  // A non-object compute definition yields a default ComputeDef rather than an error.
  if (!def.is_object()) return c;
  if (const JsonValue* v = def.get("fn")) c.fn = is_truthy(*v);
  if (const JsonValue* v = def.get("asyncFn")) c.async_fn = is_truthy(*v);
  if (const std::string* t = def.get_string("type")) c.type = *t;
  c.fn_ref = optional_text(def.get("fnRef"));
  c.read = string_list(def.get("read"));
  c.depends = string_list(def.get("depends"));
  // A falsy agg value counts as no aggregate and skips its checks.
  if (const JsonValue* agg = def.get("agg"); agg && is_truthy(*agg)) {
    auto checked = check_agg(column, c, *agg, relations);
    if (!checked) return std::unexpected(std::move(checked.error()));
    c.agg = std::move(*checked);
  }
  return c;
}

FieldDef timestamp_field() {
  FieldDef f;
  f.type = "number";
  return f;
}

}  // namespace

Result<SchemaDef> normalise(const JsonValue& defn, const std::string& name,
                            const std::string& collection) {
  SchemaDef s;
  s.name = name;
  s.collection = collection;

  auto timestamps = read_timestamps(defn.get("timestamps"));
  if (!timestamps) return std::unexpected(std::move(timestamps.error()));
  s.timestamps = *timestamps;

  if (const JsonValue* fields = defn.get("fields"); fields && fields->is_object()) {
    for (const auto& [field_name, def] : fields->as_object()) {
      auto f = read_field(field_name, def);
      if (!f) return std::unexpected(std::move(f.error()));
      s.fields.emplace(field_name, std::move(*f));
    }
  }
  if (s.timestamps) {
    // A declared field of the same name wins: emplace leaves it untouched.
    s.fields.emplace("createdAt", timestamp_field());
    s.fields.emplace("updatedAt", timestamp_field());
  }

  if (const JsonValue* relations = defn.get("relations"); relations && relations->is_object()) {
    for (const auto& [rel_name, def] : relations->as_object())
      s.relations.emplace(rel_name, read_relation(rel_name, def));
  }

  if (const JsonValue* computes = defn.get("computes"); computes && computes->is_object()) {
    // Computes are kept as a list in declaration order.
    s.computes.reserve(computes->as_object().size());
    for (const auto& [column, def] : computes->as_object()) {
      auto c = read_compute(column, def, s.relations);
      if (!c) return std::unexpected(std::move(c.error()));
      s.computes.emplace_back(column, std::move(*c));
    }
  }

  if (const std::string* prefix = defn.get_string("idPrefix")) s.id_prefix = *prefix;
  s.read = string_list(defn.get("read"));
  s.write = string_list(defn.get("write"));
  if (const JsonValue* indexes = defn.get("indexes"); indexes && indexes->is_array())
    s.indexes = indexes->as_array();
  s.datasource = optional_text(defn.get("datasource"));
  s.namespace_ = optional_text(defn.get("namespace"));
  // idColumn replaces the default only when it is a non-empty string, and presence only when it is
  // a boolean.
  if (auto column = optional_text(defn.get("idColumn"))) s.id_column = *column;
  if (const JsonValue* p = defn.get("presence"); p && p->is_bool()) s.presence = p->as_bool();
  return s;
}

// The twin holds only the keys set here, so relations, computes, timestamps, read and write lists
// of the source are not carried over; with timestamps absent, normalise would turn them on for it.
JsonValue archive_twin_definition(const JsonValue& defn, const std::string& name,
                                  const std::string& collection) {
  JsonObject twin;
  twin.set("name", name + "Deleted");
  twin.set("collection", collection + "_deleted");
  twin.set("idPrefix", "");
  twin.set("_isArchive", true);

  const JsonValue* fields = defn.get("fields");
  // The source fields are copied, and deletedAt is set as a number field on the copy.
  JsonObject twin_fields = fields && fields->is_object() ? fields->as_object() : JsonObject();
  JsonObject deleted_at;
  deleted_at.set("type", "number");
  twin_fields.set("deletedAt", std::move(deleted_at));
  twin.set("fields", std::move(twin_fields));

  const JsonValue* indexes = defn.get("indexes");
  // Indexes are copied whatever their type; normalise keeps them only when they are an array.
  twin.set("indexes", indexes ? *indexes : JsonValue(JsonArray{}));
  for (std::string_view key : {"datasource", "namespace"})
    if (const JsonValue* v = defn.get(key)) twin.set(std::string(key), *v);
  return JsonValue(std::move(twin));
}

}  // namespace tamarind::schema
