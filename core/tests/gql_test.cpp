/*
 * Tests the GQL lexer, the parser and the conversion between the parsed Ast and its JSON form.
 * Most checks are tables of input text with the exact expected output. Lexer cases compare tokens
 * rendered as JSON text, and parse cases compare either the Ast's JSON text or an exact error
 * message. Each successful parse is also converted to JSON and back, and the rebuilt Ast must
 * render identically. Separate tests cover what JSON cannot show (relation order and duplicates),
 * the 256-level nesting limit for both text and JSON input, a query larger than 1 MB, and
 * malformed Ast JSON.
 */
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "gql/ast.h"
#include "gql/lexer.h"
#include "gql/parser.h"
#include "harness.h"
#include "value/json_text.h"

namespace {

using tamarind::testing::check;
using tamarind::testing::check_eq;

using tamarind::gql::Ast;
using tamarind::value::JsonArray;
using tamarind::value::JsonObject;
using tamarind::value::JsonValue;
using tamarind::value::to_json_text;

// Success and failure render differently, so a wrong outcome never compares equal.
std::string outcome(const tamarind::Result<Ast>& r) {
  // The Result's truth value picks the branch. Tables store error messages without the "error: "
  // prefix, so each caller prepends it to the expected text.
  return r ? to_json_text(tamarind::gql::ast_to_json(*r)) : "error: " + r.error().message;
}

// Reserving s.size() * n up front lets the loop append without reallocating; n = 0 gives an empty
// string, and repeat("a{", 3) gives "a{a{a{".
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Builds a JSON object by calling set for each pair in the order given, then returns it as a
// JsonValue so it can nest inside other obj calls.
JsonValue obj(std::initializer_list<std::pair<const char*, JsonValue>> entries) {
  JsonObject o;
  for (const auto& [k, v] : entries) o.set(k, v);
  return o;
}

// One lexer expectation: tokens is the JSON text of the token list, where each token has a type t
// (id, p or ref) and its text v.
struct LexCase {
  std::string_view text;
  std::string_view tokens;
};

// "a-b" lexing to two names shows that unlisted signs separate tokens as well as being dropped.
constexpr LexCase kLexCases[] = {
    {"users(limit: @n)",
     R"([{"t":"id","v":"users"},{"t":"p","v":"("},{"t":"id","v":"limit"},{"t":"p","v":":"},)"
     R"j({"t":"ref","v":"@n"},{"t":"p","v":")"}])j"},
    {"", "[]"},
    {" \t\r\n\v\f", "[]"},
    {"{},:()", R"([{"t":"p","v":"{"},{"t":"p","v":"}"},{"t":"p","v":","},{"t":"p","v":":"},)"
               R"j({"t":"p","v":"("},{"t":"p","v":")"}])j"},
    {"a-b", R"([{"t":"id","v":"a"},{"t":"id","v":"b"}])"},
    // Digits start nothing, quotes and other signs vanish.
    {"10 3x x3 'q' \"s\" # / -1.5",
     R"([{"t":"id","v":"x"},{"t":"id","v":"x3"},{"t":"id","v":"q"},{"t":"id","v":"s"}])"},
    {"author.name $a.b_c$ _9", R"([{"t":"id","v":"author.name"},{"t":"id","v":"$a.b_c$"},)"
                               R"({"t":"id","v":"_9"}])"},
    // A reference stops at "." and "$"; a lone "@" is a reference.
    {"@ @a_1.b @x$y@z",
     R"([{"t":"ref","v":"@"},{"t":"ref","v":"@a_1"},{"t":"id","v":"b"},{"t":"ref","v":"@x"},)"
     R"({"t":"id","v":"$y"},{"t":"ref","v":"@z"}])"},
    {"@.a", R"([{"t":"ref","v":"@"},{"t":"id","v":"a"}])"},
    // Non-ASCII characters, letters and white space alike, split tokens and disappear.
    {"名字 caf\u00e9s a\u00a0b\u3000c\u2028d",
     R"([{"t":"id","v":"caf"},{"t":"id","v":"s"},{"t":"id","v":"a"},{"t":"id","v":"b"},)"
     R"({"t":"id","v":"c"},{"t":"id","v":"d"}])"},
    {"@n\u00e9", R"([{"t":"ref","v":"@n"}])"},
};

// One accepted query: ast is the expected JSON text, whose keys appear in sorted order and whose
// relations form an object keyed by name.
struct ParseCase {
  std::string_view text;
  std::string_view ast;
};

// Parameter names lose their leading "$" signs ("$$limit" becomes "limit" and "$" becomes ""), a
// repeated parameter keeps its last value, and anything after the first selection or parameter
// list is ignored.
constexpr ParseCase kParseCases[] = {
    {"users", R"({"fields":[],"model":"users","params":{},"relations":{}})"},
    {"users {}", R"({"fields":[],"model":"users","params":{},"relations":{}})"},
    {"users { , , }", R"({"fields":[],"model":"users","params":{},"relations":{}})"},
    {"users()", R"({"fields":[],"model":"users","params":{},"relations":{}})"},
    {"users { name email , , profile.city }",
     R"({"fields":["name","email","profile.city"],"model":"users","params":{},"relations":{}})"},
    {"users { name name $x }",
     R"({"fields":["name","name","$x"],"model":"users","params":{},"relations":{}})"},
    {"users { 名字, name }", R"({"fields":["name"],"model":"users","params":{},"relations":{}})"},
    {"users(limit: @n, $skip: @s) { name }",
     R"({"fields":["name"],"model":"users","params":{"limit":"@n","skip":"@s"},"relations":{}})"},
    {"users($$limit: $n, sort: name)",
     R"({"fields":[],"model":"users","params":{"limit":"$n","sort":"name"},"relations":{}})"},
    {"users(a: @1, a: @2)", R"({"fields":[],"model":"users","params":{"a":"@2"},"relations":{}})"},
    {"users(a: @a b: @b)",
     R"({"fields":[],"model":"users","params":{"a":"@a","b":"@b"},"relations":{}})"},
    // A value that is neither name nor reference is dropped together with its token.
    {"users(a: , b: @b)", R"({"fields":[],"model":"users","params":{"b":"@b"},"relations":{}})"},
    {"users(a: { b: @b)", R"({"fields":[],"model":"users","params":{"b":"@b"},"relations":{}})"},
    {"users($: @x)", R"({"fields":[],"model":"users","params":{"":"@x"},"relations":{}})"},
    {"users(pipeline: @p) { name }",
     R"({"fields":["name"],"model":"users","params":{"pipeline":"@p"},"relations":{}})"},
    {"users { posts(limit: @n) }",
     R"({"fields":[],"model":"users","params":{},)"
     R"("relations":{"posts":{"fields":[],"params":{"limit":"@n"},"relations":{}}}})"},
    {"users { posts() }", R"({"fields":[],"model":"users","params":{},)"
                          R"("relations":{"posts":{"fields":[],"params":{},"relations":{}}}})"},
    {"users { posts(pipeline: , ) }",
     R"({"fields":[],"model":"users","params":{},)"
     R"("relations":{"posts":{"fields":[],"params":{},"relations":{}}}})"},
    {"users { posts { title } }",
     R"({"fields":[],"model":"users","params":{},)"
     R"("relations":{"posts":{"fields":["title"],"params":{},"relations":{}}}})"},
    {"users(condition: @c) { name, posts(sort: @s) { title comments { body } }, age }",
     R"({"fields":["name","age"],"model":"users","params":{"condition":"@c"},"relations":{)"
     R"("posts":{"fields":["title"],"params":{"sort":"@s"},"relations":{)"
     R"("comments":{"fields":["body"],"params":{},"relations":{}}}}}})"},
    {"users { posts { a } posts { b } }",
     R"({"fields":[],"model":"users","params":{},)"
     R"("relations":{"posts":{"fields":["b"],"params":{},"relations":{}}}})"},
    {"users { name } trailing words",
     R"({"fields":["name"],"model":"users","params":{},"relations":{}})"},
    {"users { name } }", R"({"fields":["name"],"model":"users","params":{},"relations":{}})"},
    {"users foo { name }", R"({"fields":[],"model":"users","params":{},"relations":{}})"},
    {"users(a: @a) (b: @b) { name }",
     R"({"fields":[],"model":"users","params":{"a":"@a"},"relations":{}})"},
};

// One rejected query and the exact message the parser must report.
struct ErrorCase {
  std::string_view text;
  std::string_view message;
};

// Positions count tokens, not characters. "users(limit @n)" lexes to users, (, limit and @n, so @n
// is at 3. In "users(limit: 10)" the number vanishes, so the "{" is token 5.
constexpr ErrorCase kErrorCases[] = {
    {"", "期望 id(undefined) 但已到达末尾"},
    {" \n\t\u3000", "期望 id(undefined) 但已到达末尾"},
    {"123", "期望 id(undefined) 但已到达末尾"},
    {"{ name }", "期望 id(undefined) 实际 p({) 位置 0"},
    {"@c", "期望 id(undefined) 实际 ref(@c) 位置 0"},
    {"users {", "期望 p(}) 但已到达末尾"},
    {"users { name", "期望 p(}) 但已到达末尾"},
    {"users { name,", "期望 p(}) 但已到达末尾"},
    {"users { posts { title }", "期望 p(}) 但已到达末尾"},
    {"users(limit @n)", "期望 p(:) 实际 ref(@n) 位置 3"},
    {"users(limit: 10) { name }", "期望 id(undefined) 实际 p({) 位置 5"},
    {"users(", "期望 id(undefined) 但已到达末尾"},
    {"users(limit", "期望 p(:) 但已到达末尾"},
    {"users(limit:", "期望 id(undefined) 但已到达末尾"},
    {"users(limit: @n", "期望 id(undefined) 但已到达末尾"},
    {"users(@a: @b)", "期望 id(undefined) 实际 ref(@a) 位置 2"},
    {"users(, a: @a)", "期望 id(undefined) 实际 p(,) 位置 2"},
    {"users { @r }", "期望 id(undefined) 实际 ref(@r) 位置 2"},
    {"users { (a: @a) }", "期望 id(undefined) 实际 p(() 位置 2"},
    {"users { posts(x: @x }", "期望 id(undefined) 实际 p(}) 位置 7"},
    {"users { a { b { c(d @e) } } }", "期望 p(:) 实际 ref(@e) 位置 9"},
    {"users { posts(pipeline: @p) { title } }",
     "关系 \"posts\" 的参数不支持 $pipeline（$pipeline 直通仅限根级 GQL）"},
    {"users { posts($pipeline: @p) { title } }",
     "关系 \"posts\" 的参数不支持 $pipeline（$pipeline 直通仅限根级 GQL）"},
    {"users { a { posts(limit: @l, $$pipeline: $p) } }",
     "关系 \"posts\" 的参数不支持 $pipeline（$pipeline 直通仅限根级 GQL）"},
};

// The label carries the input text so a failure names the case that broke.
void test_lexer() {
  for (const LexCase& c : kLexCases) {
    check_eq("lex " + std::string(c.text),
             to_json_text(tamarind::gql::tokens_to_json(tamarind::gql::lex(c.text))), c.tokens);
  }
}

// Every accepted query also survives the trip through its JSON form.
void test_parse() {
  for (const ParseCase& c : kParseCases) {
    auto parsed = tamarind::gql::parse(c.text);
    std::string label = "parse " + std::string(c.text);
    check_eq(label, outcome(parsed), c.ast);
    // Failed parses have already been compared against their expected text and have no Ast to
    // round-trip.
    if (!parsed) continue;
    JsonValue json = tamarind::gql::ast_to_json(*parsed);
    // The rebuilt Ast is compared with the text of the first conversion rather than with c.ast, so
    // this check isolates ast_from_json.
    check_eq("round trip " + std::string(c.text), outcome(tamarind::gql::ast_from_json(json)),
             to_json_text(json));
  }
  // Error cases expect the same "error: " prefix that outcome adds on failure.
  for (const ErrorCase& c : kErrorCases) {
    check_eq("parse " + std::string(c.text), outcome(tamarind::gql::parse(c.text)),
             "error: " + std::string(c.message));
  }
}

// What the JSON form cannot show: both duplicates kept, in source order.
void test_relation_order() {
  // Both relations named posts are kept as separate entries, in source order, with b between them.
  auto parsed = tamarind::gql::parse("users { posts { a } b(x: @x) posts { c } }");
  std::string got;
  if (parsed) {
    for (const auto& r : parsed->relations) {
      // The empty check is needed because b has parameters but no selection, so its fields are
      // empty.
      got += r.name + "[" + (r.fields.empty() ? "" : r.fields[0]) + "] ";
    }
  }
  check_eq("relation order", got, "posts[a] b[] posts[c] ");
}

void test_nesting_limit() {
  constexpr std::string_view kTooDeep = "error: GQL 嵌套层级过深（上限 256）";
  // 256 nested "a{" with the field "b" innermost is the deepest text that must still parse.
  auto deepest = tamarind::gql::parse(repeat("a{", 256) + "b" + repeat("}", 256));
  // On failure the label shows the parser's message instead of a bare mismatch.
  check_eq("256 levels", deepest ? "ok" : deepest.error().message, "ok");
  if (deepest) {
    JsonValue json = tamarind::gql::ast_to_json(*deepest);
    check_eq("256 levels round trip", outcome(tamarind::gql::ast_from_json(json)),
             to_json_text(json));
  }
  // One more brace than the limit must give the depth error rather than a success or another
  // error.
  check_eq("257 levels", outcome(tamarind::gql::parse(repeat("a{", 257) + "b" + repeat("}", 257))),
           kTooDeep);
  // Inside 256 braces a bare "b" is a field, but "b(x: @x)" is a relation and adds a 257th level,
  // so it fails like the 257-brace case.
  check_eq("relation without selection below 256 levels",
           outcome(tamarind::gql::parse(repeat("a{", 256) + "b(x: @x)" + repeat("}", 256))),
           kTooDeep);
  // 512 Ki repetitions of "a{" give 1 MiB of text with no closing braces. The expected depth
  // error, not an end-of-input error, shows the limit is hit before the parser reaches the end.
  check_eq("1 MB of a{", outcome(tamarind::gql::parse(repeat("a{", 512 * 1024))), kTooDeep);

  // Builds 256 nested relations, each wrapping the last under the name r, with fields ["x"]
  // innermost.
  JsonValue rel = obj({{"fields", JsonArray{"x"}}});
  for (int i = 0; i < 256; ++i) rel = obj({{"relations", obj({{"r", rel}})}});
  // The root takes the outer relations object, so root plus 256 relations gives 257 levels, one
  // past the limit ast_from_json must enforce.
  JsonValue root = obj({{"model", "m"}, {"relations", rel.get("relations")->as_object()}});
  check_eq("Ast JSON 257 levels", outcome(tamarind::gql::ast_from_json(root)),
           "error: Ast 嵌套层级过深（上限 256）");
}

void test_large_text() {
  constexpr std::string_view kUnit = "field_x, posts(sort: @s) { title author { name } } ";
  // kUnit is 51 bytes, so units = 1048576 / 51 + 1 = 20561, which pushes the text just past 1 MiB.
  const size_t units = (1 << 20) / kUnit.size() + 1;
  // Each unit adds one field and one posts relation, and "last" adds one more field, so the
  // expected counts are units + 1 fields and units relations.
  std::string text = "users(limit: @n) { " + repeat(kUnit, units) + "last }";
  auto start = std::chrono::steady_clock::now();
  auto parsed = tamarind::gql::parse(text);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start);
  // The time is only printed and never checked, so a slow parse does not fail the test.
  std::printf("parsed %zu bytes in %lld ms\n", text.size(), static_cast<long long>(ms.count()));
  std::string got = "error";
  if (parsed) {
    got = std::to_string(parsed->fields.size()) + " fields, " +
          std::to_string(parsed->relations.size()) + " relations, last " + parsed->fields.back() +
          ", " + parsed->relations.back().relations.at(0).fields.at(0);
  }
  check_eq("1 MB query", got,
           std::to_string(units + 1) + " fields, " + std::to_string(units) +
               " relations, last last, name");
}

// One malformed Ast JSON value and the message ast_from_json must report for it.
struct JsonErrorCase {
  const char* label;
  JsonValue json;
  std::string_view message;
};

void test_ast_from_json() {
  // A number is used wherever a string, array or object is required, to trigger the type errors.
  JsonValue n1 = JsonValue::from_int(1);
  const JsonErrorCase cases[] = {
      {"string", JsonValue("users"), "Ast 必须是对象"},
      {"array", JsonArray{}, "Ast 必须是对象"},
      {"no model", obj({}), "Ast 的 model 必须是字符串"},
      {"numeric model", obj({{"model", n1}}), "Ast 的 model 必须是字符串"},
      {"fields text", obj({{"model", "u"}, {"fields", "name"}}), "Ast 的 fields 必须是字符串数组"},
      {"fields number", obj({{"model", "u"}, {"fields", JsonArray{"a", n1}}}),
       "Ast 的 fields 必须是字符串数组"},
      {"params array", obj({{"model", "u"}, {"params", JsonArray{"a"}}}),
       "Ast 的 params 必须是值为字符串的对象"},
      {"params number", obj({{"model", "u"}, {"params", obj({{"a", "@a"}, {"b", n1}})}}),
       "Ast 的 params 必须是值为字符串的对象"},
      {"relations array", obj({{"model", "u"}, {"relations", JsonArray{}}}),
       "Ast 的 relations 必须是对象"},
      {"relation number", obj({{"model", "u"}, {"relations", obj({{"posts", n1}})}}),
       "关系 \"posts\" 必须是对象"},
      {"relation fields",
       obj({{"model", "u"},
            {"relations", obj({{"posts", obj({{"fields", JsonArray{nullptr}}})}})}}),
       "关系 \"posts\" 的 fields 必须是字符串数组"},
      {"nested relation params",
       obj({{"model", "u"},
            {"relations",
             obj({{"posts", obj({{"relations",
                                  obj({{"c", obj({{"params", obj({{"x", nullptr}})}})}})}})}})}}),
       "关系 \"c\" 的 params 必须是值为字符串的对象"},
  };
  // Each case must fail with exactly its message; the label comes from the case because the JSON
  // has no short text form.
  for (const JsonErrorCase& c : cases) {
    check_eq(std::string("from json ") + c.label, outcome(tamarind::gql::ast_from_json(c.json)),
             "error: " + std::string(c.message));
  }
  // Missing or null parts read as empty, unknown keys are ignored.
  check_eq("from json sparse",
           outcome(tamarind::gql::ast_from_json(
               obj({{"model", "u"},
                    {"fields", nullptr},
                    {"extra", n1},
                    {"relations", obj({{"posts", obj({{"params", obj({{"l", "@l"}})}})}})}}))),
           R"({"fields":[],"model":"u","params":{},)"
           R"("relations":{"posts":{"fields":[],"params":{"l":"@l"},"relations":{}}}})");
}

}  // namespace

// Runs every test in turn, and the harness's finish decides the exit status.
int main() {
  test_lexer();
  test_parse();
  test_relation_order();
  test_nesting_limit();
  test_large_text();
  test_ast_from_json();
  return tamarind::testing::finish();
}
