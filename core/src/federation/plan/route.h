#pragma once

#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "federation/plan/plan.h"
#include "gql/ast.h"
#include "schema/registry.h"
#include "value/json_value.h"

namespace tamarind::federation {

using value::JsonArray;

// One query that one database runs on its own.
struct FetchUnit {
  std::string key;
  std::string source;
  std::optional<std::string> ns;
  std::string model;
  gql::Ast query;
  size_t depth = 0;
};

// Attaches the rows of unit `key` to the parents at `path` in memory.
struct JoinEdge {
  std::string parent, rel, local, foreign, cardinality;
  std::vector<std::string> path;
  std::string key;
  // The join fields the caller did not select, which the merge removes again.
  bool local_added = false, foreign_added = false;
};

// What routing collects over the whole query; the inputs it reads stay the caller's.
struct Routing {
  const schema::Registry& registry;
  const DataSourceConfig& config;
  const JsonObject& params;
  std::vector<FetchUnit> units;
  std::vector<JoinEdge> edges;
  JsonArray degraded;
};

// Cuts out of `relations` (and, first, out of their own selections) every relation whose two
// ends are not in one database, adding the join fields to the remaining field lists.
Result<void> route_relations(Routing& r, const schema::SchemaDef& schema,
                             std::vector<std::string>& fields, std::vector<gql::RelAst>& relations,
                             const std::vector<std::string>& path);

// Both models live in one database, so a join between them runs there.
bool same_database(const Routing& r, const schema::SchemaDef& parent,
                   const schema::SchemaDef& target);

// A root sort on a relation cut at the root cannot be applied by the root's database.
void check_cross_source_sort(Routing& r, const gql::Ast& root);

JsonValue degraded_entry(std::string code, std::string message, std::string hint);

}  // namespace tamarind::federation
