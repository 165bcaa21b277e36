#pragma once

#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "permission/permission.h"
#include "schema/registry.h"
#include "value/json_value.h"

namespace tamarind::pipeline {

using value::JsonArray;
using value::JsonValue;

struct GroupAggregate {
  std::string alias;
  std::string op;                    // $count, $sum, $avg, $min or $max
  std::optional<std::string> field;  // none for $count over all documents
};

struct GroupSpec {
  std::vector<std::string> by;
  std::vector<GroupAggregate> aggregates;  // in key order of `agg`
};

// The `agg` entries alone: relation predicates validate their aggregates the same way.
Result<std::vector<GroupAggregate>> parse_group_aggregates(const JsonValue& agg,
                                                           const schema::SchemaDef& schema,
                                                           const std::vector<std::string>& by);
Result<GroupSpec> parse_group_spec(const JsonValue& group, const schema::SchemaDef& schema,
                                   const schema::Registry& registry);
Result<void> check_group_permissions(const schema::SchemaDef& schema, permission::Ctx ctx,
                                     const GroupSpec& spec);

// Each value only when present and not null; `limit` is the effective one.
struct GroupQuery {
  std::optional<JsonValue> condition, having, sort, skip, limit;
};

Result<JsonArray> build_group_pipeline(const GroupSpec& spec,
                                       const std::vector<std::string>& selected, bool no_relations,
                                       GroupQuery query);

// The `having` checks against by keys and aliases; also used by relation predicates.
Result<void> validate_having(const JsonValue& having, const std::vector<std::string>& by,
                             const std::vector<GroupAggregate>& aggregates);

}  // namespace tamarind::pipeline
