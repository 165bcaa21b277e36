#pragma once

#include <string_view>

#include "computes/inject.h"
#include "error.h"
#include "gql/ast.h"
#include "permission/permission.h"
#include "pipeline/build.h"
#include "schema/registry.h"
#include "value/json_value.h"

namespace tamarind::command {

using value::JsonObject;
using value::JsonValue;

// Parses, gates, checks and plans one GQL query: {collection, mode, commands, postprocess, sort}.
Result<JsonValue> plan_query(const schema::Registry& registry, std::string_view gql,
                             JsonObject params, permission::Ctx ctx);
Result<JsonValue> plan_core(gql::Ast ast, JsonObject params, const schema::Registry& registry,
                            permission::Ctx ctx,
                            pipeline::QueryScope rule = pipeline::QueryScope::kRoot);
// `ast` is already extended for asynchronous columns; `post_ast` is what finishing reads.
Result<JsonValue> plan_build(gql::Ast ast, const gql::Ast& post_ast,
                             const computes::InjectInfo& inject, JsonObject params,
                             const schema::Registry& registry, permission::Ctx ctx,
                             pipeline::QueryScope rule = pipeline::QueryScope::kRoot);

// The owner condition of a non-admin caller, merged into the root condition or added as one.
void apply_owner_condition(gql::Ast& ast, JsonObject& params, const schema::SchemaDef& schema,
                           permission::Ctx ctx);
// Every selected relation at any depth, and its target model, must be readable.
Result<void> check_selected_relations(const std::vector<gql::RelAst>& relations,
                                      const schema::SchemaDef& schema,
                                      const schema::Registry& registry, permission::Ctx ctx);

// {tokens, ast, pipeline, projection}: the builder's view, without gate, checks or modes.
Result<JsonValue> build_pipeline(const schema::Registry& registry, std::string_view gql,
                                 const JsonObject& params, permission::Ctx ctx);

bool sorts_by_relation(const JsonValue* sort);
// {items}, reordered by the position of each item's _id among `ids`.
JsonValue restore_sort_order(JsonValue items, const JsonValue& ids, const JsonValue* sort);

// The passthrough rule shared by the builder and the planner: the parameter is an array.
bool is_passthrough(const gql::Ast& ast, const JsonObject& params);

}  // namespace tamarind::command
