/*
 * Checks the pipeline validators against a fixed Post schema and against hand-built JSON values:
 * head field types, operator safety, filter and sort field rules under the standard and text2query
 * profiles, write stages, relation predicates and the profile gate. Each result is folded into
 * "ok" or "error: " plus the message and compared with an exact expected text, so both the wording
 * and the key reported matter. Many cases pin which violation wins when several exist, following
 * sorted key order, and where the 2000-level depth limit falls.
 */
#include "pipeline/validate.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness.h"
#include "schema/registry.h"

namespace {

using tamarind::testing::check;
using tamarind::testing::check_eq;

using tamarind::Result;
using tamarind::pipeline::check_condition_safety;
using tamarind::pipeline::check_filter_fields;
using tamarind::pipeline::check_pipeline_stages;
using tamarind::pipeline::check_sort_fields;
using tamarind::pipeline::contains_relation_predicate;
using tamarind::pipeline::head_field_type;
using tamarind::pipeline::text2query_gate;
using tamarind::schema::QueryProfile;
using tamarind::schema::Registry;
using tamarind::schema::SchemaDef;
using tamarind::value::JsonArray;
using tamarind::value::JsonObject;
using tamarind::value::JsonValue;

// The message is kept whole, so every expected error text must match exactly, not just by prefix.
std::string outcome(const Result<void>& r) {
  return r ? "ok" : "error: " + r.error().message;
}

// Keys are set in the order given; the cases on key order show the validators visit keys sorted,
// not in this order.
JsonValue obj(std::initializer_list<std::pair<const char*, JsonValue>> entries) {
  JsonObject o;
  for (const auto& [k, v] : entries) o.set(k, v);
  return o;
}
JsonValue arr(std::initializer_list<JsonValue> items) {
  return JsonArray(items);
}
JsonValue num(int64_t n) {
  return JsonValue::from_int(n);
}

// `inner` wrapped `times` times, each wrapping one more container level. Moves only: a braced
// list would copy the whole inner value at every level.
JsonValue wrap_in_array(JsonValue inner) {
  JsonArray a;
  a.push_back(std::move(inner));
  return a;
}
JsonValue wrap_in_object(const char* key, JsonValue inner) {
  JsonObject o;
  o.set(key, std::move(inner));
  return o;
}
// A null key wraps each round in a one-element array, otherwise in a one-key object, so the result
// has `times` more container levels than `inner`. For example, nest(JsonArray{}, 1999, nullptr)
// gives 2000 nested arrays.
JsonValue nest(JsonValue inner, size_t times, const char* key) {
  for (size_t i = 0; i < times; ++i)
    inner = key ? wrap_in_object(key, std::move(inner)) : wrap_in_array(std::move(inner));
  return inner;
}

// n levels of {"$and": [ ... ]}: the innermost object sits at container level 2n + 1.
JsonValue nest_and(JsonValue inner, size_t n) {
  // For example, n = 999 puts the innermost object at level 1999, inside the limit, and n = 1000
  // puts it at 2001, past it.
  for (size_t i = 0; i < n; ++i) inner = wrap_in_object("$and", wrap_in_array(std::move(inner)));
  return inner;
}

// Every depth case, whichever validator it runs, expects this same text.
const std::string kTooDeep = "error: 条件嵌套层级过深（上限 2000）";

// Each builder splices the offending key into fixed wording, so a case fails if the validator
// names a different key from the one listed.
std::string empty_group(std::string_view key) {
  return "error: " + std::string(key) +
         " 逻辑组为空：拒绝生成无条件的全表查询（请在组内提供至少一个条件）";
}
std::string denied(std::string_view key) {
  return "error: 条件包含被拒绝的操作符 " + std::string(key) +
         "（服务端执行类，命中拒绝名单）：请改用结构化条件";
}
std::string u1(std::string_view key) {
  return "error: 数组字段 \"" + std::string(key) +
         "\" 不支持过滤条件（U1/D2：text2query 档功能收缩）";
}
std::string u2(std::string_view key) {
  return "error: 对象字段 \"" + std::string(key) +
         "\" 不支持过滤条件（U2/D2：text2query 档功能收缩）";
}
std::string u3(std::string_view key) {
  return "error: 对象点号路径 \"" + std::string(key) +
         "\" 不支持过滤条件（U3/D2：text2query 档功能收缩）";
}
std::string array_index(std::string_view key) {
  return "error: 数组字段索引路径 \"" + std::string(key) +
         "\" 不支持过滤条件（各后端数组索引语义不一致；请改用整值过滤或对象点号路径）";
}
std::string u4(std::string_view key) {
  return "error: 对象点号路径 \"" + std::string(key) +
         "\" 不支持排序（U4/D2：text2query 档功能收缩）";
}
std::string write_stage(std::string_view key) {
  return "error: 聚合阶段 " + std::string(key) + "（写副作用）被拒绝：不允许在查询/聚合中写落盘";
}

// meta: object with sub-fields, tags: array, note: string, flag: no type; two relations, one
// of them named like a dotted path into the object field.
SchemaDef make_schema() {
  // The fields cover four different kinds, plus two relations. "meta.owner" lets cases check that
  // a relation name wins over a dotted path into "meta".
  JsonValue defn = obj({
      {"name", "Post"},
      {"fields", obj({{"meta", obj({{"type", "object"},
                                    {"fields", obj({{"color", "string"}, {"size", "number"}})}})},
                      {"tags", "array"},
                      {"note", "string"},
                      {"flag", obj({{"required", true}})}})},
      {"relations", obj({{"author", obj({{"model", "User"}, {"localField", "authorId"}})},
                         {"meta.owner", obj({{"model", "User"}, {"localField", "ownerId"}})}})},
  });
  auto schema = tamarind::schema::normalise(defn, "Post", "posts");
  // Without the fixture no check can run, so a refused schema ends the program with status 2
  // before any case.
  if (!schema) {
    std::printf("schema fixture refused: %s\n", schema.error().message.c_str());
    std::exit(2);
  }
  return *schema;
}

void test_head_field_type(const SchemaDef& s) {
  const std::pair<const char*, const char*> cases[] = {
      {"meta", "object"},     {"meta.color", "object"},
      {"meta.a.b", "object"}, {"tags.0", "array"},
      {"note", "string"},     {"flag", ""},
      {"author", nullptr},    {"author.name", nullptr},
      {"Meta", nullptr},      {".meta", nullptr},
      {"", nullptr},
  };
  for (const auto& [key, want] : cases) {
    // Only the part before the first dot is looked up. "meta.a.b" is "object" though "a" is no
    // sub-field, and "flag" has no type, so it gives an empty string rather than none. Relation
    // names, wrong case and an empty head (".meta" and "") give none.
    const auto got = head_field_type(s, key);
    check_eq(std::string("head type ") + key, got ? "\"" + std::string(*got) + "\"" : "none",
             want ? "\"" + std::string(want) + "\"" : "none");
  }
}

void test_condition_safety() {
  struct Case {
    const char* label;
    JsonValue value;
    std::string want;
  };
  // A group key holding an empty array is refused, but a group that is not an array is not
  // refused; it is still walked, so a denied operator inside it is found. Operator names match
  // only as keys and case-sensitively, so "$where" as a string value passes.
  const Case cases[] = {
      {"or empty", obj({{"$or", JsonArray{}}}), empty_group("$or")},
      {"and empty", obj({{"$and", JsonArray{}}}), empty_group("$and")},
      {"nor empty", obj({{"$nor", JsonArray{}}}), empty_group("$nor")},
      {"group of one empty object", obj({{"$and", arr({JsonObject{}})}}), "ok"},
      {"group not an array", obj({{"$and", JsonObject{}}}), "ok"},
      {"group not an array is still walked", obj({{"$or", obj({{"$where", "1"}})}}),
       denied("$where")},
      {"where beside a field", obj({{"age", obj({{"$gt", num(1)}})}, {"$where", "1"}}),
       denied("$where")},
      {"function in expr",
       obj({{"$expr", obj({{"$gt", arr({obj({{"$function", JsonObject{}}}), num(1)})}})}}),
       denied("$function")},
      {"accumulator deep in elemMatch",
       obj({{"items",
             obj({{"$elemMatch",
                   obj({{"x", obj({{"$elemMatch", obj({{"$accumulator", nullptr}})}})}})}})}}),
       denied("$accumulator")},
      {"empty group deep in a field",
       obj({{"a", obj({{"$elemMatch", obj({{"$nor", JsonArray{}}})}})}}), empty_group("$nor")},
      {"empty group inside a group",
       obj({{"$or", arr({obj({{"a", num(1)}}), obj({{"$and", JsonArray{}}})})}}),
       empty_group("$and")},
      {"string value $where", obj({{"note", "$where"}}), "ok"},
      {"string values in arrays", obj({{"note", obj({{"$in", arr({"$where", "$function"})}})}}),
       "ok"},
      {"keys are case-sensitive", obj({{"$WHERE", "1"}, {"$Or", JsonArray{}}}), "ok"},
      {"empty non-group key", obj({{"$in", JsonArray{}}, {"tags", JsonArray{}}}), "ok"},
      // "$and" sorts before "$where", "$accumulator" before "$or".
      {"empty group before where", obj({{"$where", "1"}, {"$and", JsonArray{}}}),
       empty_group("$and")},
      {"accumulator before empty or", obj({{"$or", JsonArray{}}, {"$accumulator", num(1)}}),
       denied("$accumulator")},
      {"array of conditions",
       arr({obj({{"a", num(1)}}), obj({{"$function", num(1)}}), obj({{"$where", num(1)}})}),
       denied("$function")},
      {"array holding a bare empty array", arr({JsonArray{}}), "ok"},
      {"scalar", JsonValue("$where"), "ok"},
      {"null", JsonValue(), "ok"},
      {"nested arrays at the limit", nest(JsonArray{}, 1999, nullptr), "ok"},
      {"nested arrays past the limit", nest(JsonArray{}, 2000, nullptr), kTooDeep},
      {"nested objects at the limit", nest(num(1), 2000, "a"), "ok"},
      {"nested objects past the limit", nest(num(1), 2001, "a"), kTooDeep},
      {"far too deep", nest(obj({{"$where", "1"}}), 5000, "a"), kTooDeep},
      // A violation met before the deep branch is reported, not the depth.
      {"violation before the deep branch",
       obj({{"$function", num(1)}, {"z", nest(num(1), 3000, "a")}}), denied("$function")},
  };
  // Depth counts container levels, objects and arrays alike. 2000 levels pass and 2001 fail. A
  // 5000-level value reports the depth error rather than the "$where" at its bottom.
  for (const Case& c : cases)
    check_eq(std::string("safety ") + c.label, outcome(check_condition_safety(c.value)), c.want);
}

void test_filter_fields(const SchemaDef& s) {
  struct Case {
    const char* label;
    JsonValue condition;
    std::string standard;
    std::string text2query;
  };
  // Standard refuses only index paths into an array field, however long the path. Text2query also
  // refuses a whole array or object field and a dotted path into an object. Under both profiles,
  // keys whose head is no field, relation keys and paths, and anything under $not, other operators
  // or an operator object are not examined.
  const Case cases[] = {
      {"array plain", obj({{"tags", "red"}}), "ok", u1("tags")},
      {"array index path", obj({{"tags.0", "red"}}), array_index("tags.0"), array_index("tags.0")},
      {"array deep path", obj({{"tags.1.x", "red"}}), array_index("tags.1.x"),
       array_index("tags.1.x")},
      {"object dotted", obj({{"meta.color", "red"}}), "ok", u3("meta.color")},
      {"object plain", obj({{"meta", obj({{"color", "red"}})}}), "ok", u2("meta")},
      {"string and untyped fields", obj({{"note", "x"}, {"flag", true}}), "ok", "ok"},
      {"head not a field", obj({{"unknown.x", num(1)}, {"Tags", num(1)}}), "ok", "ok"},
      {"relation key", obj({{"author", obj({{"$exists", true}})}}), "ok", "ok"},
      {"relation path", obj({{"author.name", "x"}}), "ok", "ok"},
      // The relation rule comes before the field lookup.
      {"relation named like an object path", obj({{"meta.owner", num(1)}}), "ok", "ok"},
      {"inside or", obj({{"$or", arr({obj({{"note", "x"}}), obj({{"meta.size", num(2)}})})}}), "ok",
       u3("meta.size")},
      {"inside nested groups",
       obj({{"$and", arr({obj({{"$nor", arr({obj({{"tags.2", num(1)}})})}})})}}),
       array_index("tags.2"), array_index("tags.2")},
      {"group elements not objects",
       obj({{"$and", arr({num(1), "tags", arr({obj({{"tags", num(1)}})})})}}), "ok", "ok"},
      {"group not an array", obj({{"$or", obj({{"tags", num(1)}})}}), "ok", "ok"},
      {"not is skipped", obj({{"$not", obj({{"tags", num(1)}, {"meta.color", num(1)}})}}), "ok",
       "ok"},
      {"other operators skipped", obj({{"$expr", obj({{"tags.0", num(1)}})}}), "ok", "ok"},
      {"operator object not examined",
       obj({{"note", obj({{"$elemMatch", obj({{"tags.0", num(1)}})}})}}), "ok", "ok"},
      // "meta" sorts before "tags.0": the profile decides which one is met first as a failure.
      {"first violation in key order", obj({{"tags.0", num(1)}, {"meta", num(1)}}),
       array_index("tags.0"), u2("meta")},
      {"group before a later field",
       obj({{"meta.color", num(1)}, {"$or", arr({obj({{"tags", num(1)}})})}}), "ok", u1("tags")},
      {"not an object", arr({obj({{"tags.0", num(1)}})}), "ok", "ok"},
      {"null", JsonValue(), "ok", "ok"},
      {"empty group", obj({{"$or", JsonArray{}}}), "ok", "ok"},
      // The innermost object sits at level 1999 and 2001.
      {"deep groups within the limit", nest_and(obj({{"tags", num(1)}}), 999), "ok", u1("tags")},
      {"deep groups past the limit", nest_and(obj({{"tags", num(1)}}), 1000), kTooDeep, kTooDeep},
  };
  // Every condition runs under both profiles, so one table pins where they differ. The deep-groups
  // case gives the depth error even in standard, where the innermost condition alone passes.
  for (const Case& c : cases) {
    check_eq(std::string("filter standard ") + c.label,
             outcome(check_filter_fields(s, c.condition, false)), c.standard);
    check_eq(std::string("filter text2query ") + c.label,
             outcome(check_filter_fields(s, c.condition, true)), c.text2query);
  }
}

void test_sort_fields(const SchemaDef& s) {
  struct Case {
    const char* label;
    JsonValue sort;
    std::string text2query;  // standard always passes
  };
  // Text2query refuses only a dotted path whose head is an object field, even when the rest names
  // no sub-field ("meta.a.b"). A whole object, an array index path, relation names and unknown
  // heads pass, and a value that is not an object is not examined.
  const Case cases[] = {
      {"object dotted", obj({{"meta.color", num(1)}}), u4("meta.color")},
      {"object plain", obj({{"meta", num(1)}}), "ok"},
      {"array index path", obj({{"tags.0", num(1)}}), "ok"},
      {"head not a field", obj({{"author.name", num(-1)}, {"x.y", num(1)}}), "ok"},
      {"relation named like an object path", obj({{"meta.owner", num(1)}}), "ok"},
      {"first in key order", obj({{"meta.size", num(1)}, {"meta.color", num(-1)}}),
       u4("meta.color")},
      {"after passing keys", obj({{"author.name", num(1)}, {"note", num(1)}, {"meta.a.b", num(1)}}),
       u4("meta.a.b")},
      {"not an object", arr({obj({{"meta.color", num(1)}})}), "ok"},
      {"string", JsonValue("meta.color"), "ok"},
  };
  for (const Case& c : cases) {
    // Standard is expected to be "ok" for every row, including the ones text2query refuses.
    check_eq(std::string("sort standard ") + c.label, outcome(check_sort_fields(s, c.sort, false)),
             "ok");
    check_eq(std::string("sort text2query ") + c.label, outcome(check_sort_fields(s, c.sort, true)),
             c.text2query);
  }
}

void test_pipeline_stages() {
  struct Case {
    const char* label;
    JsonArray stages;
    std::string want;
  };
  // $out and $merge are refused only as top-level keys of a stage object; nested in $facet or in
  // an array stage they pass the write check, though operator safety is still walked inside. Stage
  // keys themselves are not safety-checked, and scalar stages are skipped. The stages array is
  // level 1, a stage is level 2 and its body is level 3, so 1997 wrappers put the innermost array
  // at level 2000 and 1998 wrappers put it at 2001.
  const Case cases[] = {
      {"out",
       {obj({{"$match", obj({{"a", num(1)}})}}), obj({{"$out", "copy"}})},
       write_stage("$out")},
      {"merge", {obj({{"$merge", obj({{"into", "t"}})}})}, write_stage("$merge")},
      {"merge nested in facet",
       {obj({{"$facet", obj({{"x", arr({obj({{"$merge", "t"}})})}})}})},
       "ok"},
      {"refused operator in facet",
       {obj({{"$facet", obj({{"x", arr({obj({{"$match", obj({{"$where", "1"}})}})})}})}})},
       denied("$where")},
      {"empty group in match",
       {obj({{"$match", obj({{"$or", JsonArray{}}})}})},
       empty_group("$or")},
      {"function in a later stage",
       {obj({{"$match", obj({{"a", num(1)}})}}),
        obj({{"$project", obj({{"x", obj({{"$function", JsonObject{}}})}})}}),
        obj({{"$out", "t"}})},
       denied("$function")},
      // "$match" sorts before "$merge" within one stage; "$lookup" before "$out".
      {"keys of one stage in order",
       {obj({{"$merge", "t"}, {"$match", obj({{"$accumulator", num(1)}})}})},
       denied("$accumulator")},
      {"write key after a clean key",
       {obj({{"$out", "t"}, {"$lookup", obj({{"from", "u"}})}})},
       write_stage("$out")},
      {"array stage", {arr({obj({{"$and", JsonArray{}}})})}, empty_group("$and")},
      {"array stage write key not compared", {arr({obj({{"$out", "t"}})})}, "ok"},
      {"scalar stages ignored", {num(1), JsonValue("$out"), JsonValue()}, "ok"},
      {"case-sensitive", {obj({{"$OUT", "t"}, {"$Merge", "t"}})}, "ok"},
      // A stage key is compared with the write stages only; safety starts below it. No backend
      // runs a "$where" stage, so nothing executes.
      {"refused operator as a stage key", {obj({{"$where", obj({{"a", num(1)}})}})}, "ok"},
      {"empty list", {}, "ok"},
      // The body of a stage starts at level 3.
      {"deep body within the limit", {obj({{"$match", nest(JsonArray{}, 1997, nullptr)}})}, "ok"},
      {"deep body past the limit", {obj({{"$match", nest(JsonArray{}, 1998, nullptr)}})}, kTooDeep},
      {"deep array stage", {nest(JsonArray{}, 1999, nullptr)}, kTooDeep},
  };
  for (const Case& c : cases)
    check_eq(std::string("stages ") + c.label, outcome(check_pipeline_stages(c.stages)), c.want);
}

void test_contains_relation_predicate(const SchemaDef& s) {
  struct Case {
    const char* label;
    JsonValue condition;
    bool want;
  };
  // A condition naming the relation "author" as a key, reused by most cases below.
  const JsonValue rel = obj({{"author", obj({{"name", "x"}})}});
  // The relation name counts only as a whole key at the top level, or reached through $and, $or
  // and $nor arrays of objects and through $not objects. Under a field, $elemMatch or $expr, or as
  // a dotted path, it is not found. No depth error applies here: 5000 nested $not levels still
  // find the relation.
  const Case cases[] = {
      {"top level", obj({{"note", "x"}, {"author", num(1)}}), true},
      {"dotted relation name", obj({{"meta.owner", num(1)}}), true},
      {"in and", obj({{"$and", arr({obj({{"note", "x"}}), rel})}}), true},
      {"in or", obj({{"$or", arr({rel})}}), true},
      {"in nor in or", obj({{"$nor", arr({obj({{"$or", arr({rel})}})})}}), true},
      {"in not", obj({{"$not", rel}}), true},
      {"in group in not", obj({{"$not", obj({{"$and", arr({rel})}})}}), true},
      {"relation path is not the name", obj({{"author.name", "x"}}), false},
      {"under a field", obj({{"note", rel}}), false},
      {"in elemMatch", obj({{"tags", obj({{"$elemMatch", rel}})}}), false},
      {"in expr", obj({{"$expr", rel}}), false},
      {"group not an array", obj({{"$or", rel}}), false},
      {"group elements not objects", obj({{"$and", arr({"author", arr({rel})})}}), false},
      {"not of a scalar", obj({{"$not", "author"}}), false},
      {"case-sensitive", obj({{"Author", num(1)}}), false},
      {"array", arr({rel}), false},
      {"string", JsonValue("author"), false},
      {"plain fields", obj({{"meta", num(1)}, {"tags", num(1)}}), false},
      {"very deep", nest(rel, 5000, "$not"), true},
      {"very deep without a relation", nest(obj({{"note", "x"}}), 5000, "$not"), false},
  };
  for (const Case& c : cases)
    check_eq(std::string("relation predicate ") + c.label,
             contains_relation_predicate(s, c.condition) ? "true" : "false",
             c.want ? "true" : "false");
}

void test_gate() {
  Registry registry;
  // The profile is set on the registry before each call, and the gate reads it from there.
  // Standard passes any label; text2query refuses it with the label placed inside the message.
  for (const char* label : {"$pipeline 直通", "$group.by object 点号路径"}) {
    registry.set_profile(QueryProfile::kStandard);
    check_eq(std::string("gate standard ") + label, outcome(text2query_gate(registry, label)),
             "ok");
    registry.set_profile(QueryProfile::kText2Query);
    check_eq(std::string("gate text2query ") + label, outcome(text2query_gate(registry, label)),
             "error: ERR_TEXT2QUERY:text2query 档禁用 [" + std::string(label) + "]（功能收缩）");
  }
}

}  // namespace

int main() {
  // The fixture is built first because a refused schema exits. The value finish returns becomes
  // the program's exit status.
  const SchemaDef schema = make_schema();
  test_head_field_type(schema);
  test_condition_safety();
  test_filter_fields(schema);
  test_sort_fields(schema);
  test_pipeline_stages();
  test_contains_relation_predicate(schema);
  test_gate();
  return tamarind::testing::finish();
}
