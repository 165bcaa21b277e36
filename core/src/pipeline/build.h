#pragma once

#include <optional>

#include "error.h"
#include "gql/ast.h"
#include "permission/permission.h"
#include "schema/registry.h"
#include "value/json_value.h"

namespace tamarind::pipeline {

using value::JsonArray;
using value::JsonObject;
using value::JsonValue;

// The rows of a relation fetched as a query of their own follow the relation's rules: its limit
// (no default, capped under text2query), and no computed aggregate columns.
enum class QueryScope { kRoot, kRelation };

// Flattens object sub-selections of `ast` in place (the projection must see them).
Result<JsonArray> build_query_pipeline(gql::Ast& ast, const JsonObject& params,
                                       const schema::Registry& registry, permission::Ctx ctx,
                                       QueryScope rule = QueryScope::kRoot);

// Nothing means all fields.
std::optional<JsonObject> build_projection(const gql::Ast& ast, const schema::SchemaDef& schema,
                                           permission::Ctx ctx);

// Under text2query always a number: capped at 1000 and truncated; 1000 when absent.
Result<std::optional<JsonValue>> resolve_root_limit(const schema::Registry& registry,
                                                    std::optional<JsonValue> limit);

// Under text2query a number is capped at 1000 and truncated; anything else stays as it is.
Result<std::optional<JsonValue>> resolve_relation_limit(const schema::Registry& registry,
                                                        std::optional<JsonValue> limit);

// Refuses a negative limit under text2query: SQLite reads it as no limit at all.
Result<void> check_text2query_limit(const schema::Registry& registry, const JsonValue& limit);

}  // namespace tamarind::pipeline
