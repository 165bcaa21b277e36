#pragma once

#include <string>

#include "error.h"
#include "value/json_value.h"

namespace tamarind::federation {

// The root unit's rows with every edge's child rows attached: an in-memory hash join per edge.
// `results` holds one array of rows per unit of `plan`, in the plan's order.
Result<value::JsonValue> merge_federated(const value::JsonValue& plan, value::JsonArray results);

// The join key of a value: equal numbers (1, 1.0) share one, values of different kinds (7, "7")
// never do; {"$oid": s} is keyed as the string s.
void append_join_key(std::string& out, const value::JsonValue* v);

}  // namespace tamarind::federation
