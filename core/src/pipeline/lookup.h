#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "gql/ast.h"
#include "permission/permission.h"
#include "schema/registry.h"
#include "value/json_value.h"

namespace tamarind::pipeline {

using value::JsonArray;
using value::JsonObject;
using value::JsonValue;

// The let value binding a parent's local field (arrays pass through as arrays).
JsonValue build_let_value(const schema::SchemaDef& parent, std::string_view local_field);
// {"$expr": {"$eq"|"$in": ["$<ff>", "$$<var>"]}}
JsonValue build_join_match(const schema::SchemaDef& parent, std::string_view local_field,
                           std::string_view foreign_field, std::string_view var);

// The $lookup (and $unwind for "one" relations) of every root relation selection.
Result<void> append_relation_lookups(JsonArray& pipeline, const gql::Ast& ast,
                                     const schema::SchemaDef& schema, const JsonObject& params,
                                     const schema::Registry& registry, permission::Ctx ctx);

// The $lookup alone of one relation selection of `parent`, as a root relation.
Result<JsonValue> build_selection_lookup(const gql::RelAst& sel, const JsonObject& params,
                                         const schema::SchemaDef& parent,
                                         const schema::Registry& registry, permission::Ctx ctx);

// The columns selected by an entry of the root fields equal to the name or starting "name.".
std::vector<std::string> selected_aggregate_columns(const schema::SchemaDef& schema,
                                                    const std::vector<std::string>& fields);
// One $lookup per readable selected `agg` column, then one $addFields.
Result<JsonArray> build_computed_aggregates(const schema::SchemaDef& schema,
                                            const schema::Registry& registry, permission::Ctx ctx,
                                            const std::vector<std::string>& selected);

}  // namespace tamarind::pipeline
