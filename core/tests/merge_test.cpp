/*
 * Checks merge_federated by parsing each case's plan and results text, merging them, and comparing
 * the rendered output or the error message with the expected string. Results hold one array of
 * rows per source.
 */
#include "federation/merge.h"

#include <string>
#include <string_view>

#include "harness.h"
#include "value/json_reader.h"
#include "value/json_text.h"

namespace {

using tamarind::testing::check_eq;
using tamarind::value::parse_json;
using tamarind::value::to_json_text;

// The join on the core's documents, for C++ hosts; the binding joins the host's rows with the
// same checks and keys.
struct Case {
  // want is either the rendered merged rows or the exact error text, and both are compared the
  // same way.
  std::string_view label, plan, results, want;
};

// One edge that matches rows of source "0" on "l" against rows of source "1" on "f", attaching
// every match under "r" with an empty path.
constexpr std::string_view kEdge =
    R"({"sources":[{"key":"0"},{"key":"1"}],"join":{"edges":[{"rel":"r","local":"l",)"
    R"("foreign":"f","cardinality":"many","key":"1","path":[]}]}})";

// Numbers match across integer and float kinds, but not their string or boolean forms. An array
// local field matches any of its elements, listing each foreign row once in foreign order. A
// missing local field meets null, and {"$oid":"x"} meets "x". Cardinality one takes the first
// match, or null if there is none. In the nested case, edge i attaches inside each "o" row. The
// fields flagged as added ("u" on the first edge, "c" on the second) are removed from the output.
const Case kCases[] = {
    {"equal numbers join, kinds apart", kEdge,
     R"([[{"l":1}],[{"f":1.0},{"f":"1"},{"f":true},{"f":1}]])",
     R"([{"l":1,"r":[{"f":1.0},{"f":1}]}])"},
    {"array local: union in row order", kEdge,
     R"([[{"l":["b","a","b"]}],[{"f":"a"},{"f":"c"},{"f":"b"}]])",
     R"([{"l":["b","a","b"],"r":[{"f":"a"},{"f":"b"}]}])"},
    {"missing meets null, oid meets its text", kEdge,
     R"([[{},{"l":{"$oid":"x"}}],[{"f":null},{"f":"x"}]])",
     R"([{"r":[{"f":null}]},{"l":{"$oid":"x"},"r":[{"f":"x"}]}])"},
    {"one",
     R"({"sources":[{"key":"0"},{"key":"1"}],"join":{"edges":[{"rel":"r","local":"l",)"
     R"("foreign":"f","cardinality":"one","key":"1"}]}})",
     R"([[{"l":2},{"l":3}],[{"f":2,"n":1},{"f":2,"n":2}]])",
     R"([{"l":2,"r":{"f":2,"n":1}},{"l":3,"r":null}])"},
    {"nested path and added fields removed",
     R"({"sources":[{"key":"0"},{"key":"1"},{"key":"2"}],"join":{"edges":[)"
     R"({"rel":"o","local":"_id","foreign":"u","cardinality":"many","key":"1","foreignAdded":true},)"
     R"({"rel":"i","local":"c","foreign":"oc","cardinality":"many","key":"2","path":["o"],)"
     R"("localAdded":true}]}})",
     R"([[{"_id":"a"}],[{"u":"a","c":"k"}],[{"oc":"k","s":1}]])",
     R"([{"_id":"a","o":[{"i":[{"oc":"k","s":1}]}]}])"},
    {"row limit", R"({"sources":[{"key":"0"}],"maxRowsPerSource":1})", R"([[{},{}]])",
     "第 0 个取数单元返回 2 行，超过联邦内存 join 上限 1（拒绝静默全表拉取）"},
    {"unknown unit",
     R"({"sources":[{"key":"0"}],"join":{"edges":[{"rel":"r",)"
     R"("cardinality":"one","key":"9"}]}})",
     R"([[]])", "join 边引用了不存在的取数单元 key: 9"},
};

void test_merge() {
  for (const Case& c : kCases) {
    auto plan = parse_json(c.plan);
    auto results = parse_json(c.results);
    // A fixture that fails to parse is recorded as a failure whose text cannot equal want, and it
    // is not merged.
    if (!plan || !results) {
      check_eq(c.label, "fixture does not parse", "");
      continue;
    }
    // The row arrays are moved into the merge, since results is not used again.
    auto out = tamarind::federation::merge_federated(*plan, std::move(results->as_array()));
    check_eq(c.label, out ? to_json_text(*out) : out.error().message, c.want);
  }
}

}  // namespace

int main() {
  test_merge();
  return tamarind::testing::finish();
}
