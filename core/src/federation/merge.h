#pragma once

#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "value/json_value.h"

namespace tamarind::federation {

// One edge of a plan, checked and resolved to the position of its unit.
struct MergeEdge {
  std::string rel, local, foreign;
  bool one = false;
  std::vector<std::string> path;
  size_t unit = 0;
  bool local_added = false, foreign_added = false;
};

// What the checks need to know of one unit's result.
struct ResultShape {
  bool is_array = false;
  size_t rows = 0;
};

// Every check of the plan against the results, in order, and its edges in join order.
Result<std::vector<MergeEdge>> read_merge_plan(const value::JsonValue& plan,
                                               std::span<const ResultShape> results);

// The root unit's rows with every edge's child rows attached: an in-memory hash join per edge.
// `results` holds one array of rows per unit of `plan`, in the plan's order.
Result<value::JsonValue> merge_federated(const value::JsonValue& plan, value::JsonArray results);

// The join key of a value: equal numbers (1, 1.0) share one, values of different kinds (7, "7")
// never do; {"$oid": s} is keyed as the string s.
void append_join_key(std::string& out, const value::JsonValue* v);

}  // namespace tamarind::federation
