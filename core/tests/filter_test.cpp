/*
 * Checks translate_filter end to end. Each check parses a filter from JSON text and builds a
 * FilterContext from a backend dialect, a table alias, a resolver, a placeholder counter, a hook
 * and an optional warnings list. It then compares the result, flattened by outcome() into one
 * line, against the expected text. A table runs every filter against mysql, postgres and sqlite.
 * Focused tests then cover an empty alias, strict mode without a warnings list, a counter carried
 * over from earlier placeholders, and a custom resolver and hook. Failures are collected by the
 * harness and reported from main.
 */
#include "dialect/filter.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"
#include "value/json_reader.h"
#include "value/json_text.h"

namespace {

using tamarind::testing::check;
using tamarind::testing::check_eq;

using tamarind::Result;
using tamarind::dialect::ColumnRef;
using tamarind::dialect::Dialect;
using tamarind::dialect::FilterContext;
using tamarind::dialect::FilterHook;
using tamarind::dialect::Resolver;
using tamarind::dialect::SqlCond;
using tamarind::schema::FieldDef;
using tamarind::schema::SchemaDef;
using tamarind::value::JsonValue;
using tamarind::value::parse_json;
using tamarind::value::to_json_text;

// Both dereferences go unchecked: the first unwraps the Result and the second the pointer it
// holds. Callers therefore pass only names the parser accepts, and every name used in this file is
// mysql, postgres or sqlite.
const Dialect& backend(std::string_view name) {
  return **tamarind::dialect::parse_backend(name);
}

// This is the default schema behind translate's resolver. Fields outside these five, such as a, b,
// c, x or status in the table, still translate to plain columns of their own name but take no
// declared type. Dotted names under a declared scalar, like "age.v", are also whole column names,
// while paths under "meta" become JSON paths.
SchemaDef docs_schema() {
  SchemaDef s;
  s.name = s.collection = "docs";
  // The first element spells out std::pair, so the braced list deduces pairs of const char* and
  // the rest convert to that type.
  for (auto [name, type] : {std::pair{"name", "string"},
                            {"age", "number"},
                            {"tags", "array"},
                            {"meta", "object"},
                            {"active", "bool"}}) {
    // Only the type is set; every other FieldDef member keeps its default.
    FieldDef f;
    f.type = type;
    s.fields.emplace(name, f);
  }
  return s;
}

// "sql | params | warnings" (warnings only when there are some), or "error: message".
std::string outcome(const Result<SqlCond>& r, const std::vector<std::string>& warnings) {
  // On failure any warnings gathered so far are dropped, and only the error message is compared.
  if (!r) return "error: " + r.error().message;
  // Params are shown as JSON text, so a string parameter appears quoted. A parameter that is
  // itself JSON text appears escaped twice: "red" bound for JSON_CONTAINS shows as "\"red\"".
  std::string out = r->sql + " | " + to_json_text(r->params);
  if (!warnings.empty()) {
    // Each warning becomes a JSON string, and non-ASCII text is printed unescaped, so the expected
    // lines can hold the messages literally.
    tamarind::value::JsonArray w(warnings.begin(), warnings.end());
    out += " | " + to_json_text(w);
  }
  return out;
}

// The tests fill this with designated initializers, which C++20 requires in declaration order:
// alias, warnings, counter, resolver, hook.
struct Options {
  std::string alias = "t";
  bool warnings = true;  // false: caveats refuse, as inside a DELETE
  // Placeholders the statement has already used. With 2, the filter's first postgres placeholder
  // is $3.
  uint32_t counter = 0;
  // Empty means translate falls back to schema_resolver over docs_schema().
  Resolver resolver = {};
  // Left empty by every check except those in test_resolver_and_hook.
  FilterHook hook = {};
};

// A malformed filter returns text starting with "bad test JSON", which matches no expected line,
// so the check fails instead of passing silently.
std::string translate(std::string_view backend_name, std::string_view filter_json,
                      Options opts = {}) {
  auto filter = parse_json(filter_json);
  if (!filter) return "bad test JSON: " + filter.error().message;
  // The list lives here for the whole call. Only its address goes into the context, and only when
  // warnings are allowed; otherwise the context gets nullptr.
  std::vector<std::string> warnings;
  // A std::function converts to false when empty, which selects the schema resolver.
  Resolver resolver =
      opts.resolver ? opts.resolver : tamarind::dialect::schema_resolver(docs_schema());
  FilterContext ctx{backend(backend_name), opts.alias, resolver,
                    opts.counter,          opts.hook,  opts.warnings ? &warnings : nullptr};
  // The result is read only after translate_filter returns, so warnings pushed during the call are
  // all included.
  return outcome(tamarind::dialect::translate_filter(ctx, *filter), warnings);
}

// One row per filter, with the exact outcome() line expected from each backend. Columns read
// backticks and ? on mysql, double quotes and numbered $n on postgres, and double quotes and ? on
// sqlite. Parameters follow placeholder order, and groups come before plain fields:
// {"$or":[{"a":1},{"b":2}],"c":3} binds [1,2,3].
struct Case {
  // Combined with the backend name, this forms the check's name, for example "in empty / sqlite".
  const char* label;
  // Filter text as given to translate. null, {} and a field whose condition is {} all expect empty
  // SQL and no params. An empty $in list expects (1 = 0) and an empty $nin list (1 = 1). $ne,
  // $nin, $not and $nor expect NOT COALESCE(..., FALSE), so rows where the comparison yields NULL
  // still match.
  std::string_view filter;
  // Presence is tested by searching t.__present for the field name wrapped in commas, bound as one
  // parameter such as ",age,". Here that goes through INSTR with BINARY casts. Array membership
  // binds the element as JSON text for JSON_CONTAINS.
  std::string_view mysql;
  // Floats are bound through CAST($n AS double precision) while integers are not: $nin [1,2.5]
  // gives $1 and a cast $2. Array membership uses @> with a one-element JSON array, and JSON paths
  // bind their keys as an array parameter such as ["a","b"].
  std::string_view postgres;
  // Case-insensitive regex expects a warning here, not a flag. Path keys holding a quote and
  // compared strings holding U+0000 expect errors only on this backend.
  std::string_view sqlite;
};

// Root alias t, with a warnings list. Paths under "meta" (declared object) are JSON paths.
// A table of long literal rows, laid out by hand.
// clang-format off
const Case kCases[] =
    {
        {"operators in key order", R"x({"age":{"$gt":18,"$lt":65}})x",
         R"x((t.`age` > ? AND t.`age` < ?) | [18,65])x",
         R"x((t."age" > $1 AND t."age" < $2) | [18,65])x",
         R"x((t."age" > ? AND t."age" < ?) | [18,65])x"},
        {"groups first, placeholders left to right", R"x({"$or":[{"a":1},{"b":2}],"c":3})x",
         R"x(((t.`a` = ? OR t.`b` = ?) AND t.`c` = ?) | [1,2,3])x",
         R"x(((t."a" = $1 OR t."b" = $2) AND t."c" = $3) | [1,2,3])x",
         R"x(((t."a" = ? OR t."b" = ?) AND t."c" = ?) | [1,2,3])x"},
        {"float placeholder", R"x({"x":1.5})x", R"x(t.`x` = ? | [1.5])x",
         R"x(t."x" = CAST($1 AS double precision) | [1.5])x", R"x(t."x" = ? | [1.5])x"},
        {"null filter", R"x(null)x", R"x( | [])x", R"x( | [])x", R"x( | [])x"},
        {"empty filter", R"x({})x", R"x( | [])x", R"x( | [])x", R"x( | [])x"},
        {"empty field condition", R"x({"age":{}})x", R"x( | [])x", R"x( | [])x", R"x( | [])x"},
        {"nor of an empty element", R"x({"$nor":[{}]})x", R"x((1 = 0) | [])x", R"x((1 = 0) | [])x",
         R"x((1 = 0) | [])x"},
        {"in empty", R"x({"status":{"$in":[]}})x", R"x((1 = 0) | [])x", R"x((1 = 0) | [])x",
         R"x((1 = 0) | [])x"},
        {"nin empty", R"x({"status":{"$nin":[]}})x", R"x((1 = 1) | [])x", R"x((1 = 1) | [])x",
         R"x((1 = 1) | [])x"},
        {"null matches a present null", R"x({"name":null})x",
         R"x((t.`name` IS NULL AND INSTR(CAST(COALESCE(t.__present, ',') AS BINARY), CAST(? AS BINARY)) > 0) | [",name,"])x",
         R"x((t."name" IS NULL AND strpos(COALESCE(t.__present, ','), $1) > 0) | [",name,"])x",
         R"x((t."name" IS NULL AND instr(COALESCE(t.__present, ','), ?) > 0) | [",name,"])x"},
        {"not keeps missing fields", R"x({"name":{"$not":{"$eq":"a"}}})x",
         R"x(NOT COALESCE(t.`name` = ?, FALSE) | ["a"])x",
         R"x(NOT COALESCE(t."name" = $1, FALSE) | ["a"])x",
         R"x(NOT COALESCE(t."name" = ?, FALSE) | ["a"])x"},
        {"ne keeps missing fields", R"x({"age":{"$ne":5}})x",
         R"x(NOT COALESCE(t.`age` = ?, FALSE) | [5])x",
         R"x(NOT COALESCE(t."age" = $1, FALSE) | [5])x",
         R"x(NOT COALESCE(t."age" = ?, FALSE) | [5])x"},
        {"ne null", R"x({"age":{"$ne":null}})x", R"x(t.`age` IS NOT NULL | [])x",
         R"x(t."age" IS NOT NULL | [])x", R"x(t."age" IS NOT NULL | [])x"},
        {"nin keeps missing fields", R"x({"age":{"$nin":[1,2.5]}})x",
         R"x(NOT COALESCE(t.`age` IN (?, ?), FALSE) | [1,2.5])x",
         R"x(NOT COALESCE(t."age" IN ($1, CAST($2 AS double precision)), FALSE) | [1,2.5])x",
         R"x(NOT COALESCE(t."age" IN (?, ?), FALSE) | [1,2.5])x"},
        {"in with null", R"x({"age":{"$in":[1,null]}})x",
         R"x((t.`age` IN (?) OR (t.`age` IS NULL AND INSTR(CAST(COALESCE(t.__present, ',') AS BINARY), CAST(? AS BINARY)) > 0)) | [1,",age,"])x",
         R"x((t."age" IN ($1) OR (t."age" IS NULL AND strpos(COALESCE(t.__present, ','), $2) > 0)) | [1,",age,"])x",
         R"x((t."age" IN (?) OR (t."age" IS NULL AND instr(COALESCE(t.__present, ','), ?) > 0)) | [1,",age,"])x"},
        {"exists false", R"x({"age":{"$exists":false}})x",
         R"x(NOT (INSTR(CAST(COALESCE(t.__present, ',') AS BINARY), CAST(? AS BINARY)) > 0) | [",age,"])x",
         R"x(NOT (strpos(COALESCE(t.__present, ','), $1) > 0) | [",age,"])x",
         R"x(NOT (instr(COALESCE(t.__present, ','), ?) > 0) | [",age,"])x"},
        {"exists other than false", R"x({"age":{"$exists":0}})x",
         R"x(INSTR(CAST(COALESCE(t.__present, ',') AS BINARY), CAST(? AS BINARY)) > 0 | [",age,"])x",
         R"x(strpos(COALESCE(t.__present, ','), $1) > 0 | [",age,"])x",
         R"x(instr(COALESCE(t.__present, ','), ?) > 0 | [",age,"])x"},
        {"presence binds the name", R"x({"it's%_":{"$exists":true}})x",
         R"x(INSTR(CAST(COALESCE(t.__present, ',') AS BINARY), CAST(? AS BINARY)) > 0 | [",it's%_,"])x",
         R"x(strpos(COALESCE(t.__present, ','), $1) > 0 | [",it's%_,"])x",
         R"x(instr(COALESCE(t.__present, ','), ?) > 0 | [",it's%_,"])x"},
        {"nor keeps missing fields", R"x({"$nor":[{"a":1},{"b":2}]})x",
         R"x(NOT COALESCE((t.`a` = ? OR t.`b` = ?), FALSE) | [1,2])x",
         R"x(NOT COALESCE((t."a" = $1 OR t."b" = $2), FALSE) | [1,2])x",
         R"x(NOT COALESCE((t."a" = ? OR t."b" = ?), FALSE) | [1,2])x"},
        {"nor with an empty element", R"x({"$nor":[{"a":1},{}],"b":2})x",
         R"x(((1 = 0) AND t.`b` = ?) | [2])x", R"x(((1 = 0) AND t."b" = $1) | [2])x",
         R"x(((1 = 0) AND t."b" = ?) | [2])x"},
        {"or with an empty element gives back its placeholders",
         R"x({"$or":[{"a":1},null],"b":2})x", R"x(t.`b` = ? | [2])x", R"x(t."b" = $1 | [2])x",
         R"x(t."b" = ? | [2])x"},
        {"and drops empty elements", R"x({"$and":[{},{"a":1}],"b":{"$not":{}}})x",
         R"x(t.`a` = ? | [1])x", R"x(t."a" = $1 | [1])x", R"x(t."a" = ? | [1])x"},
        {"regex case-sensitive", R"x({"name":{"$regex":"^a"}})x",
         R"x(t.`name` REGEXP CONCAT('(?-i)', ?) | ["^a"])x", R"x(t."name" ~ $1 | ["^a"])x",
         R"x(t."name" REGEXP ? | ["^a"])x"},
        {"regex i", R"x({"name":{"$regex":"^a","$options":"i"}})x",
         R"x(t.`name` REGEXP CONCAT('(?i)', ?) | ["^a"])x", R"x(t."name" ~* $1 | ["^a"])x",
         R"x(t."name" REGEXP ? | ["^a"] | ["$regex 的 $options 含后端 sqlite 无法表达的 flags（i），相应语义无法生效（字段 name）"])x"},
        {"regex flags the backend lacks", R"x({"name":{"$regex":"^a","$options":"mi"}})x",
         R"x(t.`name` REGEXP CONCAT('(?i)', ?) | ["^a"] | ["$regex 的 $options 含后端 mysql 无法表达的 flags（m），相应语义无法生效（字段 name）"])x",
         R"x(t."name" ~* $1 | ["^a"] | ["$regex 的 $options 含后端 postgres 无法表达的 flags（m），相应语义无法生效（字段 name）"])x",
         R"x(t."name" REGEXP ? | ["^a"] | ["$regex 的 $options 含后端 sqlite 无法表达的 flags（mi），相应语义无法生效（字段 name）"])x"},
        {"lone options", R"x({"name":{"$options":"i"}})x",
         R"x( | [] | ["$options 出现在没有 $regex 的条件中（字段 name），该修饰符无法生效"])x",
         R"x( | [] | ["$options 出现在没有 $regex 的条件中（字段 name），该修饰符无法生效"])x",
         R"x( | [] | ["$options 出现在没有 $regex 的条件中（字段 name），该修饰符无法生效"])x"},
        {"array member string", R"x({"tags":"red"})x",
         R"x(JSON_CONTAINS(t.`tags`, ?) | ["\"red\""])x",
         R"x(t."tags" @> $1::jsonb | ["[\"red\"]"])x",
         R"x(EXISTS (SELECT 1 FROM json_each(t."tags") WHERE (json_each.type = 'text') AND json_each.value = ?) | ["red"])x"},
        {"array member bool", R"x({"tags":true})x", R"x(JSON_CONTAINS(t.`tags`, ?) | ["true"])x",
         R"x(t."tags" @> $1::jsonb | ["[true]"])x",
         R"x(EXISTS (SELECT 1 FROM json_each(t."tags") WHERE (json_each.type IN ('true', 'false')) AND json_each.value = ?) | [true])x"},
        {"array whole value", R"x({"tags":["a",1]})x",
         R"x(JSON_EXTRACT(t.`tags`, '$') = JSON_EXTRACT(?, '$') | ["[\"a\",1]"])x",
         R"x(t."tags" = $1::jsonb | ["[\"a\",1]"])x",
         R"x(json(t."tags") = json(?) | ["[\"a\",1]"])x"},
        {"array ne and exists", R"x({"tags":{"$ne":"red","$exists":true}})x",
         R"x((NOT COALESCE(JSON_CONTAINS(t.`tags`, ?), FALSE) AND INSTR(CAST(COALESCE(t.__present, ',') AS BINARY), CAST(? AS BINARY)) > 0) | ["\"red\"",",tags,"])x",
         R"x((NOT COALESCE(t."tags" @> $1::jsonb, FALSE) AND strpos(COALESCE(t.__present, ','), $2) > 0) | ["[\"red\"]",",tags,"])x",
         R"x((NOT COALESCE(EXISTS (SELECT 1 FROM json_each(t."tags") WHERE (json_each.type = 'text') AND json_each.value = ?), FALSE) AND instr(COALESCE(t.__present, ','), ?) > 0) | ["red",",tags,"])x"},
        {"ne wins over eq", R"x({"tags":{"$eq":"a","$ne":"b"}})x",
         R"x(NOT COALESCE(JSON_CONTAINS(t.`tags`, ?), FALSE) | ["\"b\""])x",
         R"x(NOT COALESCE(t."tags" @> $1::jsonb, FALSE) | ["[\"b\"]"])x",
         R"x(NOT COALESCE(EXISTS (SELECT 1 FROM json_each(t."tags") WHERE (json_each.type = 'text') AND json_each.value = ?), FALSE) | ["b"])x"},
        {"object whole value", R"x({"meta":{"a":1}})x",
         R"x(JSON_EXTRACT(t.`meta`, '$') = JSON_EXTRACT(?, '$') | ["{\"a\":1}"] | ["对象字段 \"meta\" 的整值等值（U2）存在跨后端语义差异：mysql 的对象比较键序无关，而 MongoDB 字段顺序敏感 / SQLite 保留键序 —— 可能命中更多行；不建议用于业务查询，建议改用对象点号路径（U3）"])x",
         R"x(t."meta" = $1::jsonb | ["{\"a\":1}"] | ["对象字段 \"meta\" 的整值等值（U2）存在跨后端语义差异：postgres 的对象比较键序无关，而 MongoDB 字段顺序敏感 / SQLite 保留键序 —— 可能命中更多行；不建议用于业务查询，建议改用对象点号路径（U3）"])x",
         R"x(json(t."meta") = json(?) | ["{\"a\":1}"] | ["对象字段 \"meta\" 的整值等值（U2）存在跨后端语义差异：sqlite 的对象比较键序无关，而 MongoDB 字段顺序敏感 / SQLite 保留键序 —— 可能命中更多行；不建议用于业务查询，建议改用对象点号路径（U3）"])x"},
        {"object empty value", R"x({"meta":{}})x",
         R"x(JSON_EXTRACT(t.`meta`, '$') = JSON_EXTRACT(?, '$') | ["{}"] | ["对象字段 \"meta\" 的整值等值（U2）存在跨后端语义差异：mysql 的对象比较键序无关，而 MongoDB 字段顺序敏感 / SQLite 保留键序 —— 可能命中更多行；不建议用于业务查询，建议改用对象点号路径（U3）"])x",
         R"x(t."meta" = $1::jsonb | ["{}"] | ["对象字段 \"meta\" 的整值等值（U2）存在跨后端语义差异：postgres 的对象比较键序无关，而 MongoDB 字段顺序敏感 / SQLite 保留键序 —— 可能命中更多行；不建议用于业务查询，建议改用对象点号路径（U3）"])x",
         R"x(json(t."meta") = json(?) | ["{}"] | ["对象字段 \"meta\" 的整值等值（U2）存在跨后端语义差异：sqlite 的对象比较键序无关，而 MongoDB 字段顺序敏感 / SQLite 保留键序 —— 可能命中更多行；不建议用于业务查询，建议改用对象点号路径（U3）"])x"},
        {"path null", R"x({"meta.a":null})x",
         R"x((JSON_TYPE(JSON_EXTRACT(t.`meta`, ?)) = 'NULL') | ["$.\"a\""])x",
         R"x((jsonb_typeof(CAST(((t."meta" #> $1::text[])::text) AS jsonb)) = 'null') | [["a"]])x",
         R"x((json_type((t."meta" -> ?)) = 'null') | ["$.\"a\""])x"},
        {"path ne null", R"x({"meta.a":{"$ne":null}})x",
         R"x(NOT (JSON_TYPE(JSON_EXTRACT(t.`meta`, ?)) = 'NULL') | ["$.\"a\""])x",
         R"x(NOT (jsonb_typeof(CAST(((t."meta" #> $1::text[])::text) AS jsonb)) = 'null') | [["a"]])x",
         R"x(NOT (json_type((t."meta" -> ?)) = 'null') | ["$.\"a\""])x"},
        {"path exists", R"x({"meta.a":{"$exists":true}})x",
         R"x(JSON_EXTRACT(t.`meta`, ?) IS NOT NULL | ["$.\"a\""])x",
         R"x(((t."meta" #> $1::text[])::text) IS NOT NULL | [["a"]])x",
         R"x((t."meta" -> ?) IS NOT NULL | ["$.\"a\""])x"},
        {"path number",
         R"x({"meta.a.b":{"$gt":5}})x", R"x(CASE WHEN (JSON_TYPE(JSON_EXTRACT(t.`meta`, ?)) IN ('INTEGER', 'UNSIGNED INTEGER', 'DOUBLE', 'DECIMAL')) THEN CAST(JSON_UNQUOTE(JSON_EXTRACT(t.`meta`, ?)) AS DOUBLE) END > ? | ["$.\"a\".\"b\"","$.\"a\".\"b\"",5])x", R"x(CASE WHEN (jsonb_typeof(CAST(((t."meta" #> $1::text[])::text) AS jsonb)) = 'number') THEN CAST(((t."meta" #> $2::text[])::text) AS numeric) END > $3 | [["a","b"],["a","b"],5])x",
         R"x(CASE WHEN (json_type((t."meta" -> ?)) IN ('integer', 'real')) THEN json_extract((t."meta" -> ?), '$') END > ? | ["$.\"a\".\"b\"","$.\"a\".\"b\"",5])x"},
        {"path bool", R"x({"meta.a":true})x",
         R"x(CASE WHEN (JSON_TYPE(JSON_EXTRACT(t.`meta`, ?)) = 'BOOLEAN') THEN (JSON_UNQUOTE(JSON_EXTRACT(t.`meta`, ?)) = 'true') END = ? | ["$.\"a\"","$.\"a\"",true])x",
         R"x(CASE WHEN (jsonb_typeof(CAST(((t."meta" #> $1::text[])::text) AS jsonb)) = 'boolean') THEN CAST(((t."meta" #> $2::text[])::text) AS boolean) END = $3 | [["a"],["a"],true])x",
         R"x(CASE WHEN (json_type((t."meta" -> ?)) IN ('true', 'false')) THEN json_extract((t."meta" -> ?), '$') END = ? | ["$.\"a\"","$.\"a\"",true])x"},
        {"path string", R"x({"meta.a":"x"})x",
         R"x(CASE WHEN (JSON_TYPE(JSON_EXTRACT(t.`meta`, ?)) = 'STRING') THEN CAST(JSON_UNQUOTE(JSON_EXTRACT(t.`meta`, ?)) AS BINARY) END = ? | ["$.\"a\"","$.\"a\"","x"])x",
         R"x(CASE WHEN (jsonb_typeof(CAST(((t."meta" #> $1::text[])::text) AS jsonb)) = 'string') THEN ((CAST(((t."meta" #> $2::text[])::text) AS jsonb) #>> '{}') COLLATE "C") END = $3 | [["a"],["a"],"x"])x",
         R"x(CASE WHEN (json_type((t."meta" -> ?)) = 'text') THEN json_extract((t."meta" -> ?), '$') END = ? | ["$.\"a\"","$.\"a\"","x"])x"},
        {"path regex", R"x({"meta.a":{"$regex":"^x"}})x",
         R"x(CONVERT(CASE WHEN (JSON_TYPE(JSON_EXTRACT(t.`meta`, ?)) = 'STRING') THEN CAST(JSON_UNQUOTE(JSON_EXTRACT(t.`meta`, ?)) AS BINARY) END USING utf8mb4) REGEXP CONCAT('(?-i)', ?) | ["$.\"a\"","$.\"a\"","^x"])x",
         R"x(CASE WHEN (jsonb_typeof(CAST(((t."meta" #> $1::text[])::text) AS jsonb)) = 'string') THEN ((CAST(((t."meta" #> $2::text[])::text) AS jsonb) #>> '{}') COLLATE "C") END ~ $3 | [["a"],["a"],"^x"])x",
         R"x(CASE WHEN (json_type((t."meta" -> ?)) = 'text') THEN json_extract((t."meta" -> ?), '$') END REGEXP ? | ["$.\"a\"","$.\"a\"","^x"])x"},
        {"path array", R"x({"meta.a":[1,2]})x",
         R"x(JSON_EXTRACT(JSON_EXTRACT(t.`meta`, ?), '$') = JSON_EXTRACT(?, '$') | ["$.\"a\"","[1,2]"])x",
         R"x(CAST(((t."meta" #> $1::text[])::text) AS jsonb) = $2::jsonb | [["a"],"[1,2]"])x",
         R"x(json((t."meta" -> ?)) = json(?) | ["$.\"a\"","[1,2]"])x"},
        {"path object", R"x({"meta.a":{"$eq":{"k":1}}})x",
         R"x(JSON_EXTRACT(JSON_EXTRACT(t.`meta`, ?), '$') = JSON_EXTRACT(?, '$') | ["$.\"a\"","{\"k\":1}"] | ["对象字段 \"meta.a\" 的整值等值（U2）存在跨后端语义差异：mysql 的对象比较键序无关，而 MongoDB 字段顺序敏感 / SQLite 保留键序 —— 可能命中更多行；不建议用于业务查询，建议改用对象点号路径（U3）"])x",
         R"x(CAST(((t."meta" #> $1::text[])::text) AS jsonb) = $2::jsonb | [["a"],"{\"k\":1}"] | ["对象字段 \"meta.a\" 的整值等值（U2）存在跨后端语义差异：postgres 的对象比较键序无关，而 MongoDB 字段顺序敏感 / SQLite 保留键序 —— 可能命中更多行；不建议用于业务查询，建议改用对象点号路径（U3）"])x",
         R"x(json((t."meta" -> ?)) = json(?) | ["$.\"a\"","{\"k\":1}"] | ["对象字段 \"meta.a\" 的整值等值（U2）存在跨后端语义差异：sqlite 的对象比较键序无关，而 MongoDB 字段顺序敏感 / SQLite 保留键序 —— 可能命中更多行；不建议用于业务查询，建议改用对象点号路径（U3）"])x"},
        // Only null equals null: $gt null matches nothing, $gte null tests for a null.
        {"path compared with null", R"x({"meta.a":{"$gt":null}})x", "(1 = 0) | []", "(1 = 0) | []",
         "(1 = 0) | []"},
        {"column at least null", R"x({"age":{"$lte":null,"$gt":null}})x",
         R"x(((1 = 0) AND (t.`age` IS NULL AND INSTR(CAST(COALESCE(t.__present, ',') AS BINARY), CAST(? AS BINARY)) > 0)) | [",age,"])x",
         R"x(((1 = 0) AND (t."age" IS NULL AND strpos(COALESCE(t.__present, ','), $1) > 0)) | [",age,"])x",
         R"x(((1 = 0) AND (t."age" IS NULL AND instr(COALESCE(t.__present, ','), ?) > 0)) | [",age,"])x"},
        // A declared column never matches a value of another type.
        {"string column against a number", R"x({"name":{"$gt":5},"age":{"$in":["x",3]}})x",
         "(t.`age` IN (?) AND (1 = 0)) | [3]", R"x((t."age" IN ($1) AND (1 = 0)) | [3])x",
         R"x((t."age" IN (?) AND (1 = 0)) | [3])x"},
        {"path in of two types", R"x({"meta.a.b":{"$in":[1,"1"]}})x",
         R"x((CASE WHEN (JSON_TYPE(JSON_EXTRACT(t.`meta`, ?)) IN ('INTEGER', 'UNSIGNED INTEGER', 'DOUBLE', 'DECIMAL')) THEN CAST(JSON_UNQUOTE(JSON_EXTRACT(t.`meta`, ?)) AS DOUBLE) END = ? OR CASE WHEN (JSON_TYPE(JSON_EXTRACT(t.`meta`, ?)) = 'STRING') THEN CAST(JSON_UNQUOTE(JSON_EXTRACT(t.`meta`, ?)) AS BINARY) END = ?) | ["$.\"a\".\"b\"","$.\"a\".\"b\"",1,"$.\"a\".\"b\"","$.\"a\".\"b\"","1"])x", R"x((CASE WHEN (jsonb_typeof(CAST(((t."meta" #> $1::text[])::text) AS jsonb)) = 'number') THEN CAST(((t."meta" #> $2::text[])::text) AS numeric) END = $3 OR CASE WHEN (jsonb_typeof(CAST(((t."meta" #> $4::text[])::text) AS jsonb)) = 'string') THEN ((CAST(((t."meta" #> $5::text[])::text) AS jsonb) #>> '{}') COLLATE "C") END = $6) | [["a","b"],["a","b"],1,["a","b"],["a","b"],"1"])x",
         R"x((CASE WHEN (json_type((t."meta" -> ?)) IN ('integer', 'real')) THEN json_extract((t."meta" -> ?), '$') END = ? OR CASE WHEN (json_type((t."meta" -> ?)) = 'text') THEN json_extract((t."meta" -> ?), '$') END = ?) | ["$.\"a\".\"b\"","$.\"a\".\"b\"",1,"$.\"a\".\"b\"","$.\"a\".\"b\"","1"])x"},
        {"path key with a quote", R"x({"meta.a\"b":1})x",
         R"x(CASE WHEN (JSON_TYPE(JSON_EXTRACT(t.`meta`, ?)) IN ('INTEGER', 'UNSIGNED INTEGER', 'DOUBLE', 'DECIMAL')) THEN CAST(JSON_UNQUOTE(JSON_EXTRACT(t.`meta`, ?)) AS DOUBLE) END = ? | ["$.\"a\\\"b\"","$.\"a\\\"b\"",1])x",
         R"x(CASE WHEN (jsonb_typeof(CAST(((t."meta" #> $1::text[])::text) AS jsonb)) = 'number') THEN CAST(((t."meta" #> $2::text[])::text) AS numeric) END = $3 | [["a\"b"],["a\"b"],1])x",
         R"x(error: SQLite 的 JSON 路径无法表达含双引号、反斜杠或控制字符的键 "a"b"，拒绝翻译)x"},
        {"not an object: array", R"x([])x",
         R"x(error: filter 必须是对象或 null，收到 array（拒绝静默按「无过滤」处理）)x",
         R"x(error: filter 必须是对象或 null，收到 array（拒绝静默按「无过滤」处理）)x",
         R"x(error: filter 必须是对象或 null，收到 array（拒绝静默按「无过滤」处理）)x"},
        {"not an object: bool", R"x(true)x",
         R"x(error: filter 必须是对象或 null，收到 bool（拒绝静默按「无过滤」处理）)x",
         R"x(error: filter 必须是对象或 null，收到 bool（拒绝静默按「无过滤」处理）)x",
         R"x(error: filter 必须是对象或 null，收到 bool（拒绝静默按「无过滤」处理）)x"},
        {"not an object: number", R"x(5)x",
         R"x(error: filter 必须是对象或 null，收到 number（拒绝静默按「无过滤」处理）)x",
         R"x(error: filter 必须是对象或 null，收到 number（拒绝静默按「无过滤」处理）)x",
         R"x(error: filter 必须是对象或 null，收到 number（拒绝静默按「无过滤」处理）)x"},
        {"not an object: string", R"x("x")x",
         R"x(error: filter 必须是对象或 null，收到 string（拒绝静默按「无过滤」处理）)x",
         R"x(error: filter 必须是对象或 null，收到 string（拒绝静默按「无过滤」处理）)x",
         R"x(error: filter 必须是对象或 null，收到 string（拒绝静默按「无过滤」处理）)x"},
        {"group not an array", R"x({"$and":{}})x", R"x(error: $and 需要数组)x",
         R"x(error: $and 需要数组)x", R"x(error: $and 需要数组)x"},
        {"nor empty", R"x({"$nor":[]})x", R"x(error: $nor 需要非空数组)x",
         R"x(error: $nor 需要非空数组)x", R"x(error: $nor 需要非空数组)x"},
        {"group element not an object", R"x({"$or":[5]})x",
         R"x(error: filter 必须是对象或 null，收到 number（拒绝静默按「无过滤」处理）)x",
         R"x(error: filter 必须是对象或 null，收到 number（拒绝静默按「无过滤」处理）)x",
         R"x(error: filter 必须是对象或 null，收到 number（拒绝静默按「无过滤」处理）)x"},
        {"unknown top-level operator", R"x({"$where":"x","a":1})x",
         R"x(error: 不支持的过滤条件操作符: $where（SQL 侧无法安全翻译，拒绝静默丢弃）)x",
         R"x(error: 不支持的过滤条件操作符: $where（SQL 侧无法安全翻译，拒绝静默丢弃）)x",
         R"x(error: 不支持的过滤条件操作符: $where（SQL 侧无法安全翻译，拒绝静默丢弃）)x"},
        {"dotted column takes no declared type", R"x({"age.v":"v","name.x":{"$gt":1}})x",
         R"x((t.`age.v` = ? AND t.`name.x` > ?) | ["v",1])x",
         R"x((t."age.v" = $1 AND t."name.x" > $2) | ["v",1])x",
         R"x((t."age.v" = ? AND t."name.x" > ?) | ["v",1])x"},
        {"_id of another type", R"x({"_id":{"$gt":1}})x",
         R"x((1 = 0) | [])x",
         R"x((1 = 0) | [])x",
         R"x((1 = 0) | [])x"},
        {"number-like segment below the first", R"x({"meta.k.1":20})x",
         R"x(error: JSON 路径 "meta.k.1" 的数字段 "1" 可能是数组下标，各后端数组索引语义不一致，拒绝翻译)x",
         R"x(error: JSON 路径 "meta.k.1" 的数字段 "1" 可能是数组下标，各后端数组索引语义不一致，拒绝翻译)x",
         R"x(error: JSON 路径 "meta.k.1" 的数字段 "1" 可能是数组下标，各后端数组索引语义不一致，拒绝翻译)x"},
        {"number-like first segment", R"x({"meta.1":20})x",
         R"x(CASE WHEN (JSON_TYPE(JSON_EXTRACT(t.`meta`, ?)) IN ('INTEGER', 'UNSIGNED INTEGER', 'DOUBLE', 'DECIMAL')) THEN CAST(JSON_UNQUOTE(JSON_EXTRACT(t.`meta`, ?)) AS DOUBLE) END = ? | ["$.\"1\"","$.\"1\"",20])x",
         R"x(CASE WHEN (jsonb_typeof(CAST(((t."meta" #> $1::text[])::text) AS jsonb)) = 'number') THEN CAST(((t."meta" #> $2::text[])::text) AS numeric) END = $3 | [["1"],["1"],20])x",
         R"x(CASE WHEN (json_type((t."meta" -> ?)) IN ('integer', 'real')) THEN json_extract((t."meta" -> ?), '$') END = ? | ["$.\"1\"","$.\"1\"",20])x"},
        {"U+0000 at a path", R"x({"meta.z":"a\u0000b"})x",
         R"x(CASE WHEN (JSON_TYPE(JSON_EXTRACT(t.`meta`, ?)) = 'STRING') THEN CAST(JSON_UNQUOTE(JSON_EXTRACT(t.`meta`, ?)) AS BINARY) END = ? | ["$.\"z\"","$.\"z\"","a\u0000b"])x",
         R"x(CASE WHEN (jsonb_typeof(CAST(((t."meta" #> $1::text[])::text) AS jsonb)) = 'string') THEN ((CAST(((t."meta" #> $2::text[])::text) AS jsonb) #>> '{}') COLLATE "C") END = $3 | [["z"],["z"],"a\u0000b"])x",
         R"x(error: SQLite 的 JSON 函数在 U+0000 处截断字符串，无法比较 JSON 路径 "meta.z" 与含 U+0000 的值，拒绝翻译)x"},
        {"unknown operator", R"x({"age":{"$foo":1}})x",
         R"x(error: 不支持的过滤条件操作符: $foo（字段 age；SQL 侧无法安全翻译，拒绝静默丢弃）)x",
         R"x(error: 不支持的过滤条件操作符: $foo（字段 age；SQL 侧无法安全翻译，拒绝静默丢弃）)x",
         R"x(error: 不支持的过滤条件操作符: $foo（字段 age；SQL 侧无法安全翻译，拒绝静默丢弃）)x"},
        {"in without array", R"x({"age":{"$in":5}})x",
         R"x(error: $in/$nin 需要数组（字段 age），拒绝静默丢弃该条件)x",
         R"x(error: $in/$nin 需要数组（字段 age），拒绝静默丢弃该条件)x",
         R"x(error: $in/$nin 需要数组（字段 age），拒绝静默丢弃该条件)x"},
        {"regex without string", R"x({"name":{"$regex":5}})x",
         R"x(error: $regex 需要字符串模式（字段 name），拒绝静默丢弃该条件)x",
         R"x(error: $regex 需要字符串模式（字段 name），拒绝静默丢弃该条件)x",
         R"x(error: $regex 需要字符串模式（字段 name），拒绝静默丢弃该条件)x"},
        {"json column operator", R"x({"meta":{"$gt":1}})x",
         R"x(error: JSON 字段 "meta" 不支持条件操作符 $gt（U1/U2：仅 $eq/$ne/$exists；拒绝静默丢弃）)x",
         R"x(error: JSON 字段 "meta" 不支持条件操作符 $gt（U1/U2：仅 $eq/$ne/$exists；拒绝静默丢弃）)x",
         R"x(error: JSON 字段 "meta" 不支持条件操作符 $gt（U1/U2：仅 $eq/$ne/$exists；拒绝静默丢弃）)x"},
        {"json column mixed keys", R"x({"meta":{"$eq":1,"x":2}})x",
         R"x(error: JSON 字段 "meta" 的条件混用了操作符与普通键（语义歧义，拒绝翻译）)x",
         R"x(error: JSON 字段 "meta" 的条件混用了操作符与普通键（语义歧义，拒绝翻译）)x",
         R"x(error: JSON 字段 "meta" 的条件混用了操作符与普通键（语义歧义，拒绝翻译）)x"},
        {"array column null", R"x({"tags":null})x",
         R"x(error: JSON 字段 "tags" 不支持该条件取值（U1/U2）：数组字段仅支持标量 / 数组值、对象字段仅支持对象值；拒绝静默丢弃)x",
         R"x(error: JSON 字段 "tags" 不支持该条件取值（U1/U2）：数组字段仅支持标量 / 数组值、对象字段仅支持对象值；拒绝静默丢弃)x",
         R"x(error: JSON 字段 "tags" 不支持该条件取值（U1/U2）：数组字段仅支持标量 / 数组值、对象字段仅支持对象值；拒绝静默丢弃)x"},
        {"array column object", R"x({"tags":{"a":1}})x",
         R"x(error: JSON 字段 "tags" 不支持该条件取值（U1/U2）：数组字段仅支持标量 / 数组值、对象字段仅支持对象值；拒绝静默丢弃)x",
         R"x(error: JSON 字段 "tags" 不支持该条件取值（U1/U2）：数组字段仅支持标量 / 数组值、对象字段仅支持对象值；拒绝静默丢弃)x",
         R"x(error: JSON 字段 "tags" 不支持该条件取值（U1/U2）：数组字段仅支持标量 / 数组值、对象字段仅支持对象值；拒绝静默丢弃)x"},
        {"object column string", R"x({"meta":"x"})x",
         R"x(error: JSON 字段 "meta" 不支持该条件取值（U1/U2）：数组字段仅支持标量 / 数组值、对象字段仅支持对象值；拒绝静默丢弃)x",
         R"x(error: JSON 字段 "meta" 不支持该条件取值（U1/U2）：数组字段仅支持标量 / 数组值、对象字段仅支持对象值；拒绝静默丢弃)x",
         R"x(error: JSON 字段 "meta" 不支持该条件取值（U1/U2）：数组字段仅支持标量 / 数组值、对象字段仅支持对象值；拒绝静默丢弃)x"},
        {"path compared with an array", R"x({"meta.a":{"$gt":[1]}})x",
         R"x(error: JSON 路径 "meta.a" 的比较值不能是数组或对象（>；无法按类型比较，拒绝静默丢弃）)x",
         R"x(error: JSON 路径 "meta.a" 的比较值不能是数组或对象（>；无法按类型比较，拒绝静默丢弃）)x",
         R"x(error: JSON 路径 "meta.a" 的比较值不能是数组或对象（>；无法按类型比较，拒绝静默丢弃）)x"},
        {"path with a plain object", R"x({"meta.a":{"k":1}})x",
         R"x(error: 不支持的过滤条件操作符: k（字段 meta.a；SQL 侧无法安全翻译，拒绝静默丢弃）)x",
         R"x(error: 不支持的过滤条件操作符: k（字段 meta.a；SQL 侧无法安全翻译，拒绝静默丢弃）)x",
         R"x(error: 不支持的过滤条件操作符: k（字段 meta.a；SQL 侧无法安全翻译，拒绝静默丢弃）)x"},
};
// clang-format on

void test_table() {
  // Each row is checked three times, so every row must give an expected line for each backend,
  // even when all three are the same error.
  for (const Case& c : kCases) {
    for (auto [name, want] :
         {std::pair{"mysql", c.mysql}, {"postgres", c.postgres}, {"sqlite", c.sqlite}}) {
      // The expected text covers SQL, params and warnings together, so an extra warning or a
      // reordered parameter fails the check as surely as different SQL would.
      check_eq(std::string(c.label) + " / " + name, translate(name, c.filter), want);
    }
  }
}

void test_empty_alias() {
  // No alias: no __present to read, so presence is the column's own nullness.
  const Options no_alias{.alias = ""};
  // The null match keeps its AND, but the presence side is just TRUE, so no ",name," parameter is
  // bound, unlike the table's row for the same filter.
  check_eq("no alias null", translate("postgres", R"({"name":null})", no_alias),
           R"x(("name" IS NULL AND TRUE) | [])x");
  // With alias t this same condition would search __present and bind ",tags,"; here it binds
  // nothing.
  check_eq("no alias exists", translate("mysql", R"({"tags":{"$exists":true}})", no_alias),
           "`tags` IS NOT NULL | []");
  // Absence reduces to IS NULL, the mirror of the $exists true case above.
  check_eq("no alias exists false", translate("sqlite", R"({"age":{"$exists":false}})", no_alias),
           R"x("age" IS NULL | [])x");
}

// With the warnings list withheld, each caveat the table reports as a warning must come back as an
// error carrying the same text.
void test_caveats_refuse_without_warnings() {
  const Options strict{.warnings = false};
  // The table reports this as a warning on sqlite; in strict mode it is the whole error.
  check_eq(
      "strict regex flag",
      translate("sqlite", R"({"name":{"$regex":"^a","$options":"i"}})", strict),
      R"x(error: $regex 的 $options 含后端 sqlite 无法表达的 flags（i），相应语义无法生效（字段 name）)x");
  // Postgres expresses "i" through ~*, so there is no caveat and strict mode still yields SQL.
  check_eq("strict regex i where supported",
           translate("postgres", R"({"name":{"$regex":"^a","$options":"i"}})", strict),
           R"x(t."name" ~* $1 | ["^a"])x");
  // A lone $options has no regex to modify, so strict mode refuses it on every backend; mysql is
  // one example.
  check_eq("strict lone options", translate("mysql", R"({"name":{"$options":"i"}})", strict),
           "error: $options 出现在没有 $regex 的条件中（字段 name），该修饰符无法生效");
  // Whole-object equality always carries its cross-backend caveat, so strict mode refuses it.
  check_eq("strict object equality", translate("postgres", R"({"meta":{"a":1}})", strict),
           "error: 对象字段 \"meta\" 的整值等值（U2）存在跨后端语义差异：postgres "
           "的对象比较键序无关，而 MongoDB 字段顺序敏感 / SQLite 保留键序 —— "
           "可能命中更多行；不建议用于业务查询，建议改用对象点号路径（U3）");
  // An array value against "meta" becomes whole-value equality with no caveat, so even strict mode
  // translates it.
  check_eq("strict array equality", translate("postgres", R"({"meta":[1]})", strict),
           R"x(t."meta" = $1::jsonb | ["[1]"])x");
}

// Traced: the $or holds an empty element, so the whole group is dropped along with the placeholder
// its {"a":1} took. $in [1,2] therefore gets $3 and $4, and the presence test for name gets $5,
// leaving no gap after the two earlier placeholders.
void test_shared_counter() {
  // The statement's earlier placeholders are $1 and $2.
  check_eq(
      "counter continues",
      translate("postgres", R"({"$or":[{"a":1},{}],"b":{"$in":[1,2]},"name":null})",
                {.counter = 2}),
      R"x((t."b" IN ($3, $4) AND (t."name" IS NULL AND strpos(COALESCE(t.__present, ','), $5) > 0)) | [1,2,",name,"])x");
}

void test_resolver_and_hook() {
  // A resolver that knows only the path "x", mapped to column col_x. Every other path yields
  // nullopt, which translate_filter turns into an error and not into a dropped condition.
  Resolver only_x = [](std::string_view path) -> std::optional<ColumnRef> {
    if (path != "x") return std::nullopt;
    ColumnRef ref;
    ref.column = "col_x";
    return ref;
  };
  // The column comes from the resolver, not from the path, and the table alias is still applied.
  check_eq("resolver maps", translate("postgres", R"({"x":{"$lt":3}})", {.resolver = only_x}),
           R"x(t."col_x" < $1 | [3])x");
  // Even a plain equality on an unresolved field is refused, so the filter can never quietly widen
  // to the whole table.
  check_eq("resolver has no column", translate("postgres", R"({"y":1})", {.resolver = only_x}),
           "error: SQL 后端无法翻译字段 \"y\" 的过滤条件（复杂 JSON 或未声明字段）："
           "拒绝静默丢弃后返回全表");
  // A hook has three outcomes: an error, which aborts the translation; nullopt, which passes the
  // field on to the resolver; or a ready SqlCond with its own SQL and parameters. Here the raw
  // condition itself becomes the parameter.
  FilterHook hook = [](std::string_view field,
                       const JsonValue& cond) -> Result<std::optional<SqlCond>> {
    if (field == "__bad") return tamarind::fail("hook refused " + to_json_text(cond));
    if (field != "__rp") return std::nullopt;
    return SqlCond{"EXISTS (hook)", {cond}};
  };
  // The hook claims __rp, and age, which it declines, goes to the default schema resolver. The
  // hook's parameter is the whole condition object, so params read [{"$gt":1},2] even though the
  // hook's SQL has no placeholder.
  check_eq("hook first, then the resolver",
           translate("sqlite", R"({"__rp":{"$gt":1},"age":2})", {.hook = hook}),
           R"x((EXISTS (hook) AND t."age" = ?) | [{"$gt":1},2])x");
  // The hook's message arrives unchanged, and outcome() adds only its "error: " prefix.
  check_eq("hook error passes through", translate("sqlite", R"({"__bad":[1]})", {.hook = hook}),
           "error: hook refused [1]");
}

}  // namespace

// The tests run in this order, and the return value is whatever the harness's finish() reports for
// all the checks above.
int main() {
  test_table();
  test_empty_alias();
  test_caveats_refuse_without_warnings();
  test_shared_counter();
  test_resolver_and_hook();
  return tamarind::testing::finish();
}
