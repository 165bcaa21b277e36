#pragma once

#include "error.h"
#include "gql/ast.h"
#include "permission/permission.h"
#include "schema/registry.h"
#include "value/json_value.h"

namespace tamarind::pipeline {

using value::JsonArray;
using value::JsonObject;
using value::JsonValue;

// What a caller writes must not read what its rules hide: a condition or sort key on a field it
// may not read works as an oracle (who earns more, in which order), so it is refused, never
// dropped (dropping would return wrong rows). Only a restricted context (present, not internal)
// is checked; conditions the core adds itself (the owner condition) are not the caller's and
// are not passed here.

Result<void> check_condition_reads(const schema::SchemaDef& schema,
                                   const schema::Registry& registry, permission::Ctx ctx,
                                   const JsonValue& condition);
// A dotted key may run through relations (`author.score`): each hop is checked.
Result<void> check_sort_reads(const schema::SchemaDef& schema, const schema::Registry& registry,
                              permission::Ctx ctx, const JsonValue& sort);
// Passthrough stages: only those whose reads can be checked pass; a $lookup only in the form
// of a relation selection (from the relation's collection, as its name, joined on its fields).
Result<void> check_passthrough_reads(const schema::SchemaDef& schema,
                                     const schema::Registry& registry, permission::Ctx ctx,
                                     const JsonArray& stages);
// The caller's root condition, sort and passthrough stages, before the planner adds its own.
Result<void> check_root_reads(const gql::Ast& ast, const JsonObject& params,
                              const schema::Registry& registry, permission::Ctx ctx);

// The relation a passthrough $lookup stands for, or nullptr when it is not a relation join.
const schema::RelationDef* relation_of_lookup(const schema::SchemaDef& schema,
                                              const schema::Registry& registry,
                                              const JsonValue& lookup);

}  // namespace tamarind::pipeline
