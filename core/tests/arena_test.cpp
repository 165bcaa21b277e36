#include "value/arena.h"

#include <string>
#include <vector>

#include "harness.h"
#include "value/json_reader.h"
#include "value/json_text.h"

namespace {

using tamarind::testing::check;
using tamarind::testing::check_eq;
using tamarind::value::ArenaScope;
using tamarind::value::JsonValue;
using tamarind::value::parse_json;
using tamarind::value::to_json_text;

constexpr const char* kDoc = R"({"a":[1,2,{"b":[true,null]}],"c":{"d":[]}})";
constexpr const char* kOther = R"({"x":[9,9,9,9,9,9,9,9],"y":{"z":[8,8,8,8,8,8,8,8]}})";

// Builds and drops values in a new call, reusing whatever the arena holds.
void another_call() {
  ArenaScope call;
  for (int i = 0; i < 64; ++i) {
    auto v = parse_json(kOther);
    check("other value built", v.has_value());
  }
}

void test_values_outside_a_scope_survive_later_calls() {
  auto kept = parse_json(kDoc);
  another_call();
  check_eq("built with no arena open", to_json_text(*kept), kDoc);
}

void test_a_closed_scope_inside_a_call_builds_on_the_heap() {
  JsonValue kept;
  {
    ArenaScope call;
    auto scratch = parse_json(kOther);
    {
      // What a call that keeps its values (a re-entrant registration) does.
      ArenaScope keep(false);
      kept = *parse_json(kDoc);
    }
    auto more = parse_json(kOther);
    check("values after the closed scope", more.has_value());
  }
  another_call();
  check_eq("kept past the call", to_json_text(kept), kDoc);
}

void test_nested_scopes_keep_the_outer_values() {
  ArenaScope call;
  auto outer = parse_json(kDoc);
  {
    ArenaScope inner;
    auto v = parse_json(kOther);
    check("inner value", v.has_value());
  }
  // The inner scope ending must not release what the outer call still uses.
  auto reuse = parse_json(kOther);
  check_eq("outer value intact", to_json_text(*outer), kDoc);
  check_eq("value after the inner scope", to_json_text(*reuse), kOther);
}

// A reading call runs host code that makes a keeping call, whose host code makes another reading
// call: the innermost call must not take over and reset the arena the outermost is building in.
void test_a_call_inside_a_closed_scope_keeps_the_outer_values() {
  ArenaScope call;
  auto outer = parse_json(kDoc);
  {
    ArenaScope keep(false);
    for (int depth = 0; depth < 3; ++depth) {
      ArenaScope inner;
      auto v = parse_json(kOther);
      check("innermost value", v.has_value());
    }
  }
  auto reuse = parse_json(kOther);
  check_eq("outer value intact", to_json_text(*outer), kDoc);
  check_eq("value after the nested calls", to_json_text(*reuse), kOther);
}

void test_values_larger_than_a_block() {
  std::string big = "[";
  for (int i = 0; i < 20000; ++i) big += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  big += "]";
  {
    ArenaScope call;
    auto v = parse_json(big);
    check_eq("large array round trip", v ? to_json_text(*v) : "error", big);
  }
  another_call();
}

// Calls of different sizes after one another: kept blocks are handed out again, small ones
// passed over for a request they cannot hold, and every value of each call stays whole.
void test_kept_blocks_serve_later_calls() {
  std::string big = "[";
  for (int i = 0; i < 50000; ++i) big += (i ? "," : "") + std::to_string(i);
  big += "]";
  for (int round = 0; round < 3; ++round) {
    ArenaScope call;
    std::vector<JsonValue> many;
    for (int i = 0; i < 4000; ++i) many.push_back(*parse_json(kDoc));
    auto v = parse_json(big);
    check_eq("large value after many small ones", v ? to_json_text(*v) : "error", big);
    check_eq("first small value intact", to_json_text(many.front()), kDoc);
    check_eq("last small value intact", to_json_text(many.back()), kDoc);
  }
  another_call();
}

}  // namespace

int main() {
  test_values_outside_a_scope_survive_later_calls();
  test_a_closed_scope_inside_a_call_builds_on_the_heap();
  test_nested_scopes_keep_the_outer_values();
  test_a_call_inside_a_closed_scope_keeps_the_outer_values();
  test_values_larger_than_a_block();
  test_kept_blocks_serve_later_calls();
  return tamarind::testing::finish();
}
