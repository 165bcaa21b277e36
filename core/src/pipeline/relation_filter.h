#pragma once

#include <optional>

#include "error.h"
#include "permission/permission.h"
#include "schema/registry.h"
#include "value/json_value.h"

namespace tamarind::pipeline {

using value::JsonArray;
using value::JsonValue;

// A root condition whose relation keys were conditions on aggregates of related documents:
// one $lookup per predicate, to run before the $match of the rewritten condition.
struct ExpandedPredicates {
  JsonArray stages;
  JsonValue condition;
};

// Nothing when the condition names no relation; the condition is then used unchanged.
Result<std::optional<ExpandedPredicates>> expand_relation_predicates(
    const schema::SchemaDef& schema, const schema::Registry& registry, permission::Ctx ctx,
    const JsonValue& condition);

}  // namespace tamarind::pipeline
