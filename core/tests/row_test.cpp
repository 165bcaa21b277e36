/*
 * Writes a RowShape with row_shape_to_json and compares the text with expected JSON. It then reads
 * that text back with parse_row_shape and requires the result to write the same text again.
 */
#include "dialect/row.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "harness.h"
#include "value/json_reader.h"
#include "value/json_text.h"

namespace {

using tamarind::testing::check;
using tamarind::testing::check_eq;

using tamarind::dialect::ColumnShape;
using tamarind::dialect::parse_row_shape;
using tamarind::dialect::row_shape_to_json;
using tamarind::dialect::RowShape;
using tamarind::value::parse_json;
using tamarind::value::to_json_text;

// The writer has no Python caller yet; its text is what the host receives from a translation.
void test_writer() {
  RowShape inner;
  // Designated initializers must follow ColumnShape's member order. Members left unnamed keep
  // their defaults, which the writer still emits.
  inner.columns.push_back(ColumnShape{.alias = "x", .path = {"x"}, .json = true});
  RowShape shape;
  shape.present = "__present";
  shape.columns.push_back(ColumnShape{.alias = "_id", .path = {"_id"}});
  // Sets every non-default attribute, including a nested sub-shape, so the written form of each
  // key is checked.
  shape.columns.push_back(ColumnShape{.alias = "p_ok",
                                      .path = {"posts", "ok"},
                                      .ones = {false, true},
                                      .sub_shape = inner,
                                      .is_array = true,
                                      .always = true,
                                      .is_bool = true});
  std::string text = to_json_text(row_shape_to_json(shape));
  // Every attribute appears even at its default, with keys sorted and a missing sub-shape written
  // as null. The nested shape writes present as an empty string.
  check_eq("written shape", text,
           R"({"columns":[{"alias":"_id","always":false,"bool":false,"isArray":false,)"
           R"("json":false,"one":false,"ones":[],"path":["_id"],"subShape":null},)"
           R"({"alias":"p_ok","always":true,"bool":true,"isArray":true,"json":false,)"
           R"("one":false,"ones":[false,true],"path":["posts","ok"],"subShape":)"
           R"({"columns":[{"alias":"x","always":false,"bool":false,"isArray":false,)"
           R"("json":true,"one":false,"ones":[],"path":["x"],"subShape":null}],)"
           R"("present":""}}],"present":"__present"})");
  // A shape must survive a write, a read and a second write without change.
  auto reparsed = parse_row_shape(*parse_json(text));
  check_eq("written shape reads back",
           reparsed ? to_json_text(row_shape_to_json(*reparsed)) : reparsed.error().message, text);
  // Even an empty shape writes both of its keys.
  check_eq("no columns", to_json_text(row_shape_to_json(RowShape{})),
           R"({"columns":[],"present":""})");
}

}  // namespace

int main() {
  test_writer();
  return tamarind::testing::finish();
}
