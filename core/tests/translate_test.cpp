/*
 * Translates query commands through a registry holding one User schema for the sqlite backend.
 * Each outcome is compared with one exact expected string: the translation as JSON text, or its
 * error message behind "error: ". The expected texts pin the statement text, the order of bound
 * parameters, the row shape and the empty warning lists, so any change in generated SQL shows up
 * here.
 */
#include "dialect/translate.h"

#include <string>
#include <string_view>

#include "harness.h"
#include "value/json_reader.h"
#include "value/json_text.h"

namespace {

using tamarind::testing::check_eq;
using tamarind::value::parse_json;
using tamarind::value::to_json_text;

// The document form of a translation, for C++ callers; the binding builds its result without it.
void test_document_form() {
  tamarind::schema::Registry registry;
  auto defn = parse_json(
      R"({"name":"User","collection":"users","fields":{"name":"string","age":"number"}})");
  // Registration is checked like any other case; every translation below depends on the "users"
  // collection it adds.
  check_eq("registered", registry.register_schema(*defn) ? "ok" : "refused", "ok");
  const auto* sqlite = *tamarind::dialect::parse_backend("sqlite");

  struct Case {
    std::string_view label;
    std::string_view cmd;
    std::string_view want;
  };
  // In the aggregate case the filter value and the limit become ? placeholders, bound in the order
  // they appear in the text: first $gte 18 in WHERE, then $limit 5, giving params [18,5]. A write
  // such as deleteMany has isWrite true and no row shape.
  const Case cases[] = {
      {"aggregate with filter, sort, limit and projection",
       R"({"collection":"users","kind":"aggregate","namespace":null,"pipeline":[)"
       R"({"$match":{"age":{"$gte":18}}},{"$sort":{"age":-1}},{"$limit":5},)"
       R"({"$project":{"_id":1,"name":1}}],"source":"default"})",
       R"({"backend":"sqlite","stmts":[{"isWrite":false,"params":[18,5],"returning":[],)"
       R"("rowShape":{"columns":[{"alias":"_id","always":false,"bool":false,"isArray":false,)"
       R"("json":false,"one":false,"ones":[],"path":["_id"],"subShape":null},)"
       R"({"alias":"name","always":false,"bool":false,"isArray":false,"json":false,)"
       R"("one":false,"ones":[],"path":["name"],"subShape":null}],"present":"__present"},)"
       R"("text":"SELECT t.\"_id\", t.\"name\", t.__present AS __present FROM \"users\" t )"
       R"(WHERE t.\"age\" >= ? ORDER BY t.\"age\" DESC LIMIT ?"}],"unsupported":[],)"
       R"("warnings":[]})"},
      {"delete without a row shape",
       R"({"collection":"users","kind":"deleteMany","namespace":null,"source":"default",)"
       R"("filter":{"name":"x"}})",
       R"({"backend":"sqlite","stmts":[{"isWrite":true,"params":["x"],"returning":[],)"
       R"("rowShape":null,"text":"DELETE FROM \"users\" AS t WHERE t.\"name\" = ?"}],)"
       R"("unsupported":[],"warnings":[]})"},
      {"unknown collection",
       R"({"collection":"nope","kind":"find","namespace":null,"source":"default"})",
       "error: Schema 未定位（source = default, namespace = None, collection = nope）"},
  };
  for (const Case& c : cases) {
    auto out = tamarind::dialect::translate(registry, *sqlite, *parse_json(c.cmd));
    // Turning an error into text lets success and failure cases share one expected-string column;
    // the unknown collection case expects the lookup failure message word for word.
    check_eq(c.label, out ? to_json_text(*out) : "error: " + out.error().message, c.want);
  }
}

}  // namespace

int main() {
  test_document_form();
  return tamarind::testing::finish();
}
