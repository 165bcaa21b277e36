/*
 * Checks schema registration. A Registry takes JSON definitions, normalises each into a SchemaDef
 * and usually also registers a twin named <name>Deleted on collection <collection>_deleted.
 * render() turns a SchemaDef back into JSON text with defaults left out, so expected strings show
 * only what normalisation set. snapshot() compares the whole registry before and after a refused
 * registration. Further tests cover lookup, locating by (source, namespace, collection) and the
 * query profile settings, each case using its own Registry.
 */
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "schema/registry.h"
#include "value/json_text.h"

using tamarind::schema::archive_twin_definition;
using tamarind::schema::ComputeDef;
using tamarind::schema::FieldDef;
using tamarind::schema::namespace_display;
using tamarind::schema::parse_profile;
using tamarind::schema::profile_text;
using tamarind::schema::QueryProfile;
using tamarind::schema::Registry;
using tamarind::schema::RelationDef;
using tamarind::schema::SchemaDef;
using tamarind::value::JsonArray;
using tamarind::value::JsonObject;
using tamarind::value::JsonValue;
using tamarind::value::to_json_text;

namespace {

using tamarind::testing::check;
using tamarind::testing::check_eq;

// Builds a JsonObject entry by entry through set(), so definitions can be written inline. The
// writer sorts keys, whatever order the list gives.
JsonValue obj(std::initializer_list<std::pair<std::string, JsonValue>> entries) {
  JsonObject o;
  for (const auto& [k, v] : entries) o.set(k, v);
  return o;
}
JsonValue arr(std::initializer_list<JsonValue> items) {
  return JsonArray(items);
}
// A signed integer value, used wherever a case needs a non-string value of the wrong type.
JsonValue num(int64_t n) {
  return JsonValue::from_int(n);
}

// Renders a SchemaDef as JSON text, leaving out every attribute at its default, so that an
// expected text names exactly what normalisation must have set.
JsonValue roles(const std::vector<std::string>& r) {
  // Role names become a JSON array of strings. An empty vector gives [], which stays distinct from
  // an absent role list.
  JsonArray a;
  for (const auto& s : r) a.emplace_back(s);
  return a;
}

// A field with nothing set beyond its type renders as the bare type string, e.g. "x":"string", the
// same shorthand a definition may use. Otherwise it renders as an object that includes type.
JsonValue render_field(const FieldDef& f) {
  JsonObject o;
  if (f.required) o.set("required", true);
  if (f.default_value) o.set("default", *f.default_value);
  if (f.read) o.set("read", roles(*f.read));
  if (f.write) o.set("write", roles(*f.write));
  if (f.fields) o.set("fields", *f.fields);
  if (o.empty()) return f.type;
  o.set("type", f.type);
  return o;
}

// model, type and both key fields are always shown, because normalisation fills them in; only read
// is optional.
JsonValue render_relation(const RelationDef& r) {
  JsonObject o;
  o.set("model", r.model);
  o.set("type", r.type);
  o.set("localField", r.local_field);
  o.set("foreignField", r.foreign_field);
  if (r.read) o.set("read", roles(*r.read));
  return o;
}

// The flags show only when true, and type only when it differs from "any", so an all-default
// compute renders as {}.
JsonValue render_compute(const ComputeDef& c) {
  JsonObject o;
  if (c.fn) o.set("fn", true);
  if (c.async_fn) o.set("asyncFn", true);
  if (c.agg) o.set("agg", *c.agg);
  if (c.type != "any") o.set("type", c.type);
  if (c.fn_ref) o.set("fnRef", *c.fn_ref);
  if (c.read) o.set("read", roles(*c.read));
  if (c.depends) o.set("depends", roles(*c.depends));
  return o;
}

// A null pointer renders as a marker, so a missing twin still compares as text. timestamps shows
// only when false, since it is on by default.
std::string render(const SchemaDef* s) {
  if (!s) return "<not registered>";
  JsonObject o;
  o.set("name", s->name);
  o.set("collection", s->collection);
  if (!s->id_prefix.empty()) o.set("idPrefix", s->id_prefix);
  if (s->read) o.set("read", roles(*s->read));
  if (s->write) o.set("write", roles(*s->write));
  if (!s->indexes.empty()) o.set("indexes", JsonArray(s->indexes));
  if (s->datasource) o.set("datasource", *s->datasource);
  if (s->namespace_) o.set("namespace", *s->namespace_);
  if (!s->timestamps) o.set("timestamps", false);
  JsonObject fields, relations;
  for (const auto& [n, f] : s->fields) fields.set(n, render_field(f));
  for (const auto& [n, r] : s->relations) relations.set(n, render_relation(r));
  JsonArray computes;
  // Computes render as [name, definition] pairs in an array. This keeps the SchemaDef's iteration
  // order, where an object would re-sort the keys.
  for (const auto& [n, c] : s->computes) computes.push_back(arr({n, render_compute(c)}));
  if (!fields.empty()) o.set("fields", std::move(fields));
  if (!relations.empty()) o.set("relations", std::move(relations));
  if (!computes.empty()) o.set("computes", std::move(computes));
  return to_json_text(o);
}

std::string names_text(const Registry& r) {
  std::string out;
  // Names follow names() order. test_registration_list shows that a re-registered name appears in
  // it again.
  for (const auto& n : r.names()) out += (out.empty() ? "" : ",") + n;
  return out;
}

// Every registered schema, to show that a refused registration changed nothing.
std::string snapshot(const Registry& r) {
  std::string out = names_text(r);
  // Each listed name renders whatever schema find() currently holds under it.
  for (const auto& n : r.names()) out += "\n" + render(r.find(n));
  return out;
}

// Stops at the first refusal and returns its message. An empty string means every definition
// registered.
std::string register_all(Registry& r, const std::vector<JsonValue>& defs) {
  for (const auto& d : defs)
    if (auto res = r.register_schema(d); !res) return res.error().message;
  return "";
}

// The fields that default timestamps add. The twin also gets deletedAt, in all three cases as
// number.
const std::string kStamps = R"("createdAt":"number","updatedAt":"number")";
const std::string kTwinStamps = R"("createdAt":"number","deletedAt":"number","updatedAt":"number")";

// An empty collection falls back to the name, while an empty name stays empty and gives the twin
// "Deleted" on "_deleted". In every case here the twin carries all three stamp fields, even when
// the source has timestamps off. Declared stamp fields keep their types in the source, but the
// twin forces deletedAt to number. The timestamp strings "s" and "ms", null and true all normalise
// like the default.
void test_normalisation() {
  struct Case {
    std::string label;
    JsonValue defn;
    std::string schema;
    std::optional<std::string> twin;  // nullopt: the twin is not looked at
  };
  // One declared relation shared by the compute cases, since an agg path must name a declared
  // relation.
  const JsonValue lessons = obj({{"lessons", obj({{"model", "Lesson"}})}});
  // Values of the wrong JSON type are dropped rather than refused. A non-string field type becomes
  // "". A non-boolean required, a null default, a role given as a string and non-string role
  // entries all vanish, while a role list left empty stays as []. Relations default to type many,
  // localField _id and foreignField set to the relation's own name, even over empty strings, but
  // an empty model stays.
  const std::vector<Case> cases = {
      {"name only", obj({{"name", "Course"}}),
       R"({"collection":"Course","fields":{)" + kStamps + R"(},"name":"Course"})",
       R"({"collection":"Course_deleted","fields":{)" + kTwinStamps +
           R"(},"name":"CourseDeleted"})"},
      {"empty name", obj({{"name", ""}}),
       R"({"collection":"","fields":{)" + kStamps + R"(},"name":""})",
       R"({"collection":"_deleted","fields":{)" + kTwinStamps + R"(},"name":"Deleted"})"},
      {"timestamps false",
       obj({{"name", "A"}, {"timestamps", false}, {"fields", obj({{"x", "string"}})}}),
       R"({"collection":"A","fields":{"x":"string"},"name":"A","timestamps":false})",
       R"({"collection":"A_deleted","fields":{)" + kTwinStamps +
           R"(,"x":"string"},"name":"ADeleted"})"},
      {"timestamps s", obj({{"name", "A"}, {"timestamps", "s"}}),
       R"({"collection":"A","fields":{)" + kStamps + R"(},"name":"A"})", std::nullopt},
      {"timestamps ms", obj({{"name", "A"}, {"timestamps", "ms"}}),
       R"({"collection":"A","fields":{)" + kStamps + R"(},"name":"A"})", std::nullopt},
      {"timestamps null", obj({{"name", "A"}, {"timestamps", nullptr}}),
       R"({"collection":"A","fields":{)" + kStamps + R"(},"name":"A"})", std::nullopt},
      {"timestamps true", obj({{"name", "A"}, {"timestamps", true}}),
       R"({"collection":"A","fields":{)" + kStamps + R"(},"name":"A"})", std::nullopt},
      {"declared deletedAt and createdAt",
       obj({{"name", "D"}, {"fields", obj({{"deletedAt", "string"}, {"createdAt", "string"}})}}),
       R"({"collection":"D","fields":{"createdAt":"string","deletedAt":"string","updatedAt":"number"},"name":"D"})",
       R"({"collection":"D_deleted","fields":{"createdAt":"string","deletedAt":"number","updatedAt":"number"},"name":"DDeleted"})"},
      {"field definitions",
       obj({{"name", "F"},
            {"collection", ""},
            {"timestamps", false},
            {"fields",
             obj({{"active", obj({{"type", "boolean"}, {"default", false}})},
                  {"price", obj({{"type", "number"},
                                 {"required", true},
                                 {"default", num(0)},
                                 {"read", arr({"admin", num(5), "staff"})},
                                 {"write", arr({})}})},
                  {"flag", obj({{"required", num(1)}, {"default", nullptr}, {"read", "admin"}})},
                  {"meta", obj({{"type", "object"}, {"fields", obj({{"city", "string"}})}})},
                  {"empty", obj({})},
                  {"e2", obj({{"type", num(3)}})},
                  {"blank", obj({{"type", ""}, {"write", arr({num(1)})}})}})}}),
       R"({"collection":"F","fields":{"active":{"default":false,"type":"boolean"},)"
       R"("blank":{"type":"","write":[]},"e2":"","empty":"","flag":"",)"
       R"("meta":{"fields":{"city":"string"},"type":"object"},)"
       R"("price":{"default":0,"read":["admin","staff"],"required":true,"type":"number","write":[]}},)"
       R"("name":"F","timestamps":false})",
       std::nullopt},
      {"relation definitions",
       obj({{"name", "R"},
            {"timestamps", false},
            {"relations",
             obj({{"lessons", obj({{"model", "Lesson"}})},
                  {"teacher", obj({{"model", "User"},
                                   {"type", "one"},
                                   {"localField", "teacherId"},
                                   {"foreignField", "_id"},
                                   {"read", arr({"admin"})}})},
                  {"odd", num(5)},
                  {"blank", obj({{"model", ""},
                                 {"type", ""},
                                 {"localField", ""},
                                 {"foreignField", ""},
                                 {"read", arr({})}})},
                  {"typed", obj({{"model", num(1)}, {"type", num(2)}, {"localField", true}})}})}}),
       R"({"collection":"R","name":"R","relations":{)"
       R"("blank":{"foreignField":"blank","localField":"_id","model":"","read":[],"type":"many"},)"
       R"("lessons":{"foreignField":"lessons","localField":"_id","model":"Lesson","type":"many"},)"
       R"("odd":{"foreignField":"odd","localField":"_id","model":"","type":"many"},)"
       R"("teacher":{"foreignField":"_id","localField":"teacherId","model":"User","read":["admin"],"type":"one"},)"
       R"("typed":{"foreignField":"typed","localField":"_id","model":"","type":"many"}},)"
       R"("timestamps":false})",
       R"({"collection":"R_deleted","fields":{)" + kTwinStamps + R"(},"name":"RDeleted"})"},
      {"compute definitions",
       obj({{"name", "C"},
            {"timestamps", false},
            {"relations", lessons},
            {"computes",
             obj({{"z", obj({{"fn", num(1)},
                             {"type", "number"},
                             {"fnRef", "zz"},
                             {"read", arr({})},
                             {"depends", arr({"a", num(3), "b"})}})},
                  {"a", obj({{"agg", obj({{"$count", "lessons"}})}})},
                  {"b", obj({{"agg", obj({{"$sum", "lessons.duration"}})}, {"type", "number"}})},
                  {"m", "junk"},
                  {"n", obj({{"asyncFn", "yes"},
                             {"fnRef", ""},
                             {"depends", "x"},
                             {"agg", false},
                             {"type", num(5)},
                             {"read", "r"}})},
                  {"o", obj({{"agg", num(0)}, {"fn", num(0)}, {"asyncFn", ""}})},
                  {"p", obj({{"agg", ""}, {"fn", obj({})}})},
                  {"q", obj({{"asyncFn", arr({})}, {"depends", arr({})}})}})}}),
       R"({"collection":"C","computes":[["a",{"agg":{"$count":"lessons"}}],)"
       R"(["b",{"agg":{"$sum":"lessons.duration"},"type":"number"}],["m",{}],["n",{"asyncFn":true}],)"
       R"(["o",{}],["p",{"fn":true}],["q",{"asyncFn":true,"depends":[]}],)"
       R"(["z",{"depends":["a","b"],"fn":true,"fnRef":"zz","read":[],"type":"number"}]],)"
       R"("name":"C","relations":{"lessons":{"foreignField":"lessons","localField":"_id","model":"Lesson","type":"many"}},)"
       R"("timestamps":false})",
       R"({"collection":"C_deleted","fields":{)" + kTwinStamps + R"(},"name":"CDeleted"})"},
      {"top-level keys",
       obj({{"name", "T"},
            {"collection", "tc"},
            {"idPrefix", "T_"},
            {"read", arr({"admin", num(1)})},
            {"write", "admin"},
            {"indexes", arr({obj({{"fields", arr({"a"})}}), "x"})},
            {"datasource", "pg1"},
            {"namespace", "n1"},
            {"timestamps", "ms"},
            {"relations", lessons},
            {"computes", obj({{"c", obj({{"fn", true}})}})}}),
       R"({"collection":"tc","computes":[["c",{"fn":true}]],"datasource":"pg1","fields":{)" +
           kStamps +
           R"(},"idPrefix":"T_","indexes":[{"fields":["a"]},"x"],"name":"T","namespace":"n1","read":["admin"],)"
           R"("relations":{"lessons":{"foreignField":"lessons","localField":"_id","model":"Lesson","type":"many"}}})",
       R"({"collection":"tc_deleted","datasource":"pg1","fields":{)" + kTwinStamps +
           R"(},"indexes":[{"fields":["a"]},"x"],"name":"TDeleted","namespace":"n1"})"},
      {"empty role lists and ignored values",
       obj({{"name", "E"},
            {"read", arr({})},
            {"write", arr({num(1)})},
            {"idPrefix", num(5)},
            {"datasource", ""},
            {"namespace", num(3)},
            {"indexes", obj({{"a", num(1)}})}}),
       R"({"collection":"E","fields":{)" + kStamps + R"(},"name":"E","read":[],"write":[]})",
       R"({"collection":"E_deleted","fields":{)" + kTwinStamps + R"(},"name":"EDeleted"})"},
  };
  // In computes, fn and asyncFn count as set for a non-zero number, a non-empty string, or any
  // array or object, even an empty one. They count as unset for 0, "" and false. A falsy agg is
  // dropped, so it does not clash with asyncFn. The twin copies datasource, namespace, indexes and
  // fields, but not idPrefix, read, write, relations or computes.
  for (const auto& c : cases) {
    Registry r;
    // Every case must give a string name, because get_string's result is dereferenced without a
    // check.
    std::string name = *c.defn.get_string("name");
    check_eq(c.label + ": register", register_all(r, {c.defn}), "");
    // The schema is rendered through find(), so a failed registration shows as <not registered>.
    check_eq(c.label + ": schema", render(r.find(name)), c.schema);
    if (c.twin) check_eq(c.label + ": twin", render(r.find(name + "Deleted")), *c.twin);
  }
}

// archive_twin_definition builds the raw twin definition before normalisation. Its name and
// collection come from the arguments plus Deleted and _deleted; it sets _isArchive true, idPrefix
// "" and deletedAt as {"type":"number"}. It copies indexes, datasource and namespace as given, a
// non-array indexes or a null datasource included, and drops the rest. A non-object fields yields
// only deletedAt, and absent indexes become [].
void test_archive_twin_definition() {
  struct Case {
    std::string label;
    JsonValue defn;
    std::string name, collection, want;
  };
  const std::vector<Case> cases = {
      {"copies fields, indexes, datasource, namespace only",
       obj({{"name", "A"},
            {"fields", obj({{"deletedAt", "string"}, {"x", "number"}})},
            {"indexes", num(5)},
            {"datasource", nullptr},
            {"namespace", "t1"},
            {"idPrefix", "A_"},
            {"timestamps", false},
            {"read", arr({"admin"})},
            {"relations", obj({{"r", obj({{"model", "B"}})}})},
            {"computes", obj({{"c", obj({{"fn", true}})}})}}),
       "A", "a",
       R"({"_isArchive":true,"collection":"a_deleted","datasource":null,)"
       R"("fields":{"deletedAt":{"type":"number"},"x":"number"},"idPrefix":"","indexes":5,)"
       R"("name":"ADeleted","namespace":"t1"})"},
      {"absent fields and indexes", obj({{"name", "B"}, {"fields", "bad"}}), "B", "B",
       R"({"_isArchive":true,"collection":"B_deleted","fields":{"deletedAt":{"type":"number"}},)"
       R"("idPrefix":"","indexes":[],"name":"BDeleted"})"},
  };
  for (const auto& c : cases)
    check_eq("twin definition: " + c.label,
             to_json_text(archive_twin_definition(c.defn, c.name, c.collection)), c.want);
}

// Each refused definition must leave the registry exactly as its setup left it, compared through
// snapshot(). Checks run in a fixed order: the definition's shape and name, then timestamps, then
// fields in byte key order (uppercase "B" before "a"), then computes in key order. Within an agg,
// a clash with fn or a truthy asyncFn is reported before the agg's own shape.
void test_failures() {
  struct Case {
    std::string label;
    std::vector<JsonValue> setup;
    JsonValue defn;
    std::string message;
  };
  const JsonValue lessons = obj({{"lessons", obj({{"model", "Lesson"}})}});
  // with_agg wraps one compute named total in a schema that declares lessons, and agg wraps a bare
  // agg value in it.
  auto with_agg = [&](JsonValue compute) {
    return obj({{"name", "C"}, {"relations", lessons}, {"computes", obj({{"total", compute}})}});
  };
  auto agg = [&](JsonValue a) { return with_agg(obj({{"agg", std::move(a)}})); };
  // The rejected timestamps value follows this prefix as JSON text, e.g. "seconds" with quotes and
  // 1.5 as written.
  const std::string kTs = "timestamps 仅支持 true/false/'ms'/'s'，实际 ";
  const std::string kCol = "计算列 \"total\" ";
  // The relation before the first dot must be declared, and that is checked before path depth, so
  // "chapters.x.y" fails on the relation. Only relation.field is accepted; $count takes a bare
  // relation, and the other operators need a field. A location conflict names its triple: an
  // absent or empty datasource shows as default, and an absent namespace as None. A present
  // namespace shows as Some with quotes and backslashes escaped. A name re-registered onto another
  // schema's collection still conflicts.
  const std::vector<Case> cases = {
      {"list", {}, arr({obj({{"name", "A"}})}), "schema 定义必须是对象"},
      {"string", {}, "A", "schema 定义必须是对象"},
      {"no name", {}, obj({{"collection", "a"}}), "schema 缺少 name"},
      {"numeric name", {}, obj({{"name", num(1)}}), "schema 缺少 name"},
      {"timestamps other string",
       {},
       obj({{"name", "A"}, {"timestamps", "seconds"}}),
       kTs + "\"seconds\""},
      {"timestamps number", {}, obj({{"name", "A"}, {"timestamps", num(1)}}), kTs + "1"},
      {"timestamps float",
       {},
       obj({{"name", "A"}, {"timestamps", JsonValue::from_double(1.5)}}),
       kTs + "1.5"},
      {"timestamps array", {}, obj({{"name", "A"}, {"timestamps", arr({"ms"})}}), kTs + "[\"ms\"]"},
      {"timestamps object",
       {},
       obj({{"name", "A"}, {"timestamps", obj({{"s", true}})}}),
       kTs + "{\"s\":true}"},
      {"timestamps before fields",
       {},
       obj({{"name", "A"}, {"timestamps", "MS"}, {"fields", obj({{"x", num(1)}})}}),
       kTs + "\"MS\""},
      {"field number",
       {},
       obj({{"name", "A"}, {"fields", obj({{"price", num(42)}})}}),
       "字段 price 定义类型非法（须为类型字符串或对象）"},
      {"first bad field in key order",
       {},
       obj({{"name", "A"},
            {"fields", obj({{"c", true}, {"a", "string"}, {"b", arr({})}, {"B", nullptr}})}}),
       "字段 B 定义类型非法（须为类型字符串或对象）"},
      {"field error before agg error",
       {},
       obj({{"name", "A"},
            {"fields", obj({{"x", num(1)}})},
            {"computes", obj({{"c", obj({{"agg", "x"}})}})}}),
       "字段 x 定义类型非法（须为类型字符串或对象）"},
      {"agg with fn",
       {},
       with_agg(obj({{"fn", true}, {"agg", num(7)}})),
       kCol + "不能同时声明 agg 与 fn/asyncFn（二选一）"},
      {"agg with truthy asyncFn",
       {},
       with_agg(obj({{"asyncFn", "y"}, {"agg", obj({{"$count", "lessons"}})}})),
       kCol + "不能同时声明 agg 与 fn/asyncFn（二选一）"},
      {"agg string", {}, agg("lessons"), kCol + "的 agg 必须是对象，如 {\"$count\": \"lessons\"}"},
      {"agg array", {}, agg(arr({})), kCol + "的 agg 必须是对象，如 {\"$count\": \"lessons\"}"},
      {"agg empty object", {}, agg(obj({})), kCol + "的 agg 必须且只能声明一个算子键"},
      {"agg two keys",
       {},
       agg(obj({{"$count", "lessons"}, {"$sum", "lessons.x"}})),
       kCol + "的 agg 必须且只能声明一个算子键"},
      {"agg $median",
       {},
       agg(obj({{"$median", "lessons.x"}})),
       kCol + "的 agg 算子 $median 不在白名单（$count/$sum/$avg/$min/$max）"},
      {"agg $COUNT",
       {},
       agg(obj({{"$COUNT", "lessons"}})),
       kCol + "的 agg 算子 $COUNT 不在白名单（$count/$sum/$avg/$min/$max）"},
      {"agg star",
       {},
       agg(obj({{"$sum", "*"}})),
       kCol + "的 agg 取值必须是关系路径字符串（如 \"lessons\" / \"lessons.duration\"）"},
      {"agg number path",
       {},
       agg(obj({{"$sum", num(5)}})),
       kCol + "的 agg 取值必须是关系路径字符串（如 \"lessons\" / \"lessons.duration\"）"},
      {"agg empty path",
       {},
       agg(obj({{"$count", ""}})),
       kCol + "的 agg 取值必须是关系路径字符串（如 \"lessons\" / \"lessons.duration\"）"},
      {"agg unknown relation",
       {},
       agg(obj({{"$sum", "chapters.x.y"}})),
       kCol + "的 agg 引用的关系 \"chapters\" 未在 schema 中定义"},
      {"agg two-level path",
       {},
       agg(obj({{"$sum", "lessons.a.b"}})),
       kCol +
           "的 agg 关系路径 \"lessons.a.b\" 非法：仅支持单级「关系.字段」（二级路径首批不支持）"},
      {"agg $count on a field",
       {},
       agg(obj({{"$count", "lessons.duration"}})),
       kCol + "的 $count 仅支持关系整行计数（如 \"lessons\"），按字段计数待 P5"},
      {"agg $sum without field",
       {},
       agg(obj({{"$sum", "lessons"}})),
       kCol + "的 agg 算子 $sum 必须引用关系字段（如 \"lessons.duration\"）"},
      {"first bad column in key order",
       {},
       obj({{"name", "C"},
            {"relations", lessons},
            {"computes", obj({{"b", obj({{"agg", "x"}})}, {"a", obj({{"agg", obj({})}})}})}}),
       "计算列 \"a\" 的 agg 必须且只能声明一个算子键"},
      {"location taken",
       {obj({{"name", "A"}, {"collection", "shared"}})},
       obj({{"name", "B"}, {"collection", "shared"}}),
       "定位三元组冲突: (default, None, shared) 已被 schema `A`（collection = shared）占用"},
      {"location taken by collection defaulting to name",
       {obj({{"name", "A"}})},
       obj({{"name", "B"}, {"collection", "A"}, {"datasource", ""}}),
       "定位三元组冲突: (default, None, A) 已被 schema `A`（collection = A）占用"},
      {"location taken with namespace",
       {obj({{"name", "A"}, {"collection", "c"}, {"datasource", "pg"}, {"namespace", "t\"1\\"}})},
       obj({{"name", "B"}, {"collection", "c"}, {"datasource", "pg"}, {"namespace", "t\"1\\"}}),
       "定位三元组冲突: (pg, Some(\"t\\\"1\\\\\"), c) 已被 schema `A`（collection = c）占用"},
      {"re-registration into a taken location",
       {obj({{"name", "A"}, {"collection", "a"}}), obj({{"name", "B"}, {"collection", "b"}})},
       obj({{"name", "A"}, {"collection", "b"}}),
       "定位三元组冲突: (default, None, b) 已被 schema `B`（collection = b）占用"},
      {"re-registration with a bad field keeps the old one",
       {obj({{"name", "A"}})},
       obj({{"name", "A"}, {"fields", obj({{"x", num(1)}})}}),
       "字段 x 定义类型非法（须为类型字符串或对象）"},
  };
  for (const auto& c : cases) {
    Registry r;
    // The setup must succeed, so the snapshot reflects exactly the schemas it registered.
    check_eq(c.label + ": setup", register_all(r, c.setup), "");
    const std::string before = snapshot(r);
    auto res = r.register_schema(c.defn);
    check_eq(c.label + ": message", res ? "<succeeded>" : res.error().message, c.message);
    // A refusal must keep every schema and twin and the name list, even when it would have
    // replaced an existing name.
    check_eq(c.label + ": registry unchanged", snapshot(r), before);
  }
}

// Each of the five whitelisted operators must register and keep its agg exactly as given: a bare
// relation for $count and relation.field for the rest.
void test_valid_agg() {
  const JsonValue lessons = obj({{"lessons", obj({{"model", "Lesson"}})}});
  for (const JsonValue& a :
       {obj({{"$count", "lessons"}}), obj({{"$sum", "lessons.duration"}}),
        obj({{"$avg", "lessons.d"}}), obj({{"$min", "lessons.d"}}), obj({{"$max", "lessons.d"}})}) {
    Registry r;
    auto res = r.register_schema(obj(
        {{"name", "C"}, {"relations", lessons}, {"computes", obj({{"t", obj({{"agg", a}})}})}}));
    const std::string label = "valid agg " + to_json_text(a);
    check_eq(label, res ? "" : res.error().message, "");
    const ComputeDef* c = r.find("C") ? r.find("C")->compute("t") : nullptr;
    check_eq(label + " kept", c && c->agg ? to_json_text(*c->agg) : "<none>", to_json_text(a));
  }
}

// names() lists the source followed by its twin, and registering the same name again appends both
// once more. No twin is made for a name ending in the exact, case-sensitive "Deleted", or when
// _isArchive is true, 1, {} or "no". With false, 0, "" or null a twin is still made. Reusing a
// collection under another namespace or datasource is no conflict.
void test_registration_list() {
  struct Case {
    std::string label;
    std::vector<JsonValue> defs;
    std::string names;
  };
  auto bar = [](JsonValue archive) { return obj({{"name", "Bar"}, {"_isArchive", archive}}); };
  const std::vector<Case> cases = {
      {"source then twin", {obj({{"name", "Course"}})}, "Course,CourseDeleted"},
      {"twice",
       {obj({{"name", "Course"}}), obj({{"name", "Course"}, {"collection", "c2"}})},
       "Course,CourseDeleted,Course,CourseDeleted"},
      {"Deleted suffix", {obj({{"name", "FooDeleted"}})}, "FooDeleted"},
      {"lower-case suffix", {obj({{"name", "Foodeleted"}})}, "Foodeleted,FoodeletedDeleted"},
      {"_isArchive true", {bar(true)}, "Bar"},
      {"_isArchive 1", {bar(num(1))}, "Bar"},
      {"_isArchive empty object", {bar(obj({}))}, "Bar"},
      {"_isArchive text", {bar("no")}, "Bar"},
      {"_isArchive false", {bar(false)}, "Bar,BarDeleted"},
      {"_isArchive 0", {bar(num(0))}, "Bar,BarDeleted"},
      {"_isArchive empty text", {bar("")}, "Bar,BarDeleted"},
      {"_isArchive null", {bar(nullptr)}, "Bar,BarDeleted"},
      {"same collection in another namespace",
       {obj({{"name", "A"}, {"collection", "c"}}),
        obj({{"name", "B"}, {"collection", "c"}, {"namespace", "n"}})},
       "A,ADeleted,B,BDeleted"},
      {"same collection in another source",
       {obj({{"name", "A"}, {"collection", "c"}}),
        obj({{"name", "B"}, {"collection", "c"}, {"datasource", "pg"}})},
       "A,ADeleted,B,BDeleted"},
  };
  for (const auto& c : cases) {
    Registry r;
    check_eq(c.label + ": register", register_all(r, c.defs), "");
    check_eq(c.label + ": names", names_text(r), c.names);
  }
}

// The second registration replaces the whole schema: field x is gone, and with timestamps false no
// stamp fields remain. The twin is rebuilt from the new definition and still carries its stamps.
void test_reregistration_replaces() {
  Registry r;
  const std::vector<JsonValue> defs = {
      obj({{"name", "A"}, {"fields", obj({{"x", "string"}})}}),
      obj({{"name", "A"}, {"timestamps", false}, {"fields", obj({{"y", "number"}})}})};
  check_eq("re-register", register_all(r, defs), "");
  check_eq("re-register: schema replaced", render(r.find("A")),
           R"({"collection":"A","fields":{"y":"number"},"name":"A","timestamps":false})");
  check_eq("re-register: twin replaced", render(r.find("ADeleted")),
           R"({"collection":"A_deleted","fields":{)" + kTwinStamps +
               R"(,"y":"number"},"name":"ADeleted"})");
}

// The archive schema in the setup holds collection A_deleted, which A's twin needs.
void test_twin_collision() {
  Registry r;
  check_eq("twin collision: setup",
           register_all(
               r, {obj({{"name", "Other"}, {"collection", "A_deleted"}, {"_isArchive", true}})}),
           "");
  // The registration is refused with the conflict message for the twin's triple.
  auto res = r.register_schema(obj({{"name", "A"}}));
  check_eq("twin collision: message", res ? "<succeeded>" : res.error().message,
           "定位三元组冲突: (default, None, A_deleted) 已被 schema `Other`（collection = "
           "A_deleted）占用");
  // Unlike the refusals in test_failures, this one leaves the source A registered, though without
  // its twin.
  check_eq("twin collision: source stays", names_text(r), "Other,A");
  check("twin collision: source found", r.has("A"));
  check("twin collision: no twin", !r.has("ADeleted"));
}

// lookup, has and find all take exact, case-sensitive names. For an unknown name, lookup reports
// an error and find returns null.
void test_lookup() {
  Registry r;
  check_eq(
      "lookup setup",
      register_all(r, {obj({{"name", "Course"}}), obj({{"name", "S"}, {"datasource", "pg1"}})}),
      "");
  auto missing = r.lookup("course");
  check_eq("lookup is case-sensitive", missing ? "<found>" : missing.error().message,
           "Schema 未注册: course");
  auto found = r.lookup("CourseDeleted");
  check_eq("lookup twin", found ? (*found)->name : found.error().message, "CourseDeleted");
  check("has twin", r.has("CourseDeleted"));
  check("find unknown", r.find("Nope") == nullptr);

  auto ds = [&](std::string_view name) {
    auto res = r.schema_datasource(name);
    if (!res) return "error: " + res.error().message;
    return res->value_or("<none>");
  };
  check_eq("datasource absent", ds("Course"), "<none>");
  check_eq("datasource declared", ds("S"), "pg1");
  check_eq("datasource copied to twin", ds("SDeleted"), "pg1");
  check_eq("datasource unknown", ds("Nope"), "error: Schema 未注册: Nope");
}

// locate needs the exact triple. A missing namespace matches only schemas declared without one,
// and a twin is found under collection_deleted.
void test_locate() {
  Registry r;
  check_eq("locate setup",
           register_all(r, {obj({{"name", "T"}, {"collection", "t"}}),
                            obj({{"name", "T2"}, {"collection", "t"}, {"namespace", "t2"}}),
                            obj({{"name", "M1"}, {"collection", "m"}, {"namespace", "t1"}}),
                            obj({{"name", "M2"}, {"collection", "m"}, {"namespace", "t2"}}),
                            obj({{"name", "U"}, {"collection", "u"}, {"namespace", "only"}}),
                            obj({{"name", "S"}, {"collection", "s"}, {"datasource", "pg1"}})}),
           "");
  struct Case {
    bool for_command;
    std::string source;
    std::optional<std::string> ns;
    std::string collection;
    std::string want;  // schema name or error message
  };
  const std::string kMany =
      "存在多个结构 schema（多租户 override 需唯一的 (source, collection) 结构声明）";
  // locate_for_command falls back when no namespace matches exactly: first to the schema on that
  // source and collection with no namespace (t9 gives T), then to a single namespaced one (x gives
  // U). For m, two namespaced schemas and no exact match are refused as ambiguous, even when no
  // namespace is given. The source must always match.
  const std::vector<Case> cases = {
      {false, "default", std::nullopt, "t", "T"},
      {false, "default", "t2", "t", "T2"},
      {false, "default", "t9", "t",
       "Schema 未定位（source = default, namespace = Some(\"t9\"), collection = t）"},
      {false, "pg1", std::nullopt, "s", "S"},
      {false, "default", std::nullopt, "s",
       "Schema 未定位（source = default, namespace = None, collection = s）"},
      {false, "default", "t2", "t_deleted", "T2Deleted"},
      {true, "default", "t2", "t", "T2"},
      {true, "default", "t9", "t", "T"},
      {true, "default", std::nullopt, "t", "T"},
      {true, "default", "t1", "m", "M1"},
      {true, "default", "t3", "m", "命令定位 (default, Some(\"t3\"), m) " + kMany},
      {true, "default", std::nullopt, "m", "命令定位 (default, None, m) " + kMany},
      {true, "default", "x", "u", "U"},
      {true, "default", std::nullopt, "u", "U"},
      {true, "pg1", "x", "s", "S"},
      {true, "default", "x", "s",
       "Schema 未定位（source = default, namespace = Some(\"x\"), collection = s）"},
      {true, "default", "a\"b\\", "nothing",
       "Schema 未定位（source = default, namespace = Some(\"a\\\"b\\\\\"), collection = nothing）"},
  };
  for (const auto& c : cases) {
    // The label names the method and the triple, showing the namespace through namespace_display.
    auto res = c.for_command ? r.locate_for_command(c.source, c.ns, c.collection)
                             : r.locate(c.source, c.ns, c.collection);
    check_eq(std::string(c.for_command ? "locate_for_command" : "locate") + " (" + c.source + ", " +
                 namespace_display(c.ns) + ", " + c.collection + ")",
             res ? (*res)->name : res.error().message, c.want);
  }
}

// parse_profile accepts only the exact lowercase names, with no surrounding space and not an empty
// string. Results compare through profile_text, so a wrong profile shows by name.
void test_settings() {
  struct Case {
    std::string text;
    std::optional<QueryProfile> want;
  };
  const std::vector<Case> cases = {{"standard", QueryProfile::kStandard},
                                   {"text2query", QueryProfile::kText2Query},
                                   {" text2query", std::nullopt},
                                   {"Standard", std::nullopt},
                                   {"", std::nullopt}};
  for (const auto& c : cases) {
    auto p = parse_profile(c.text);
    check_eq("parse_profile '" + c.text + "'", p ? std::string(profile_text(*p)) : "<none>",
             c.want ? std::string(profile_text(*c.want)) : "<none>");
  }
  Registry r;
  // A new Registry starts with the standard profile and require_context off, and the setters below
  // change both.
  check_eq("initial profile", std::string(profile_text(r.profile())), "standard");
  check("initial require_context", !r.require_context());
  r.set_profile(QueryProfile::kText2Query);
  r.set_require_context(true);
  check_eq("profile set", std::string(profile_text(r.profile())), "text2query");
  check("require_context set", r.require_context());
}

}  // namespace

// Each test builds its own registries, so the order only affects the output; finish() gives the
// exit status.
int main() {
  test_normalisation();
  test_archive_twin_definition();
  test_failures();
  test_valid_agg();
  test_registration_list();
  test_reregistration_replaces();
  test_twin_collision();
  test_lookup();
  test_locate();
  test_settings();
  return tamarind::testing::finish();
}
