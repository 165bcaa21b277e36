#pragma once

#include <string_view>

#include "error.h"
#include "permission/permission.h"
#include "schema/registry.h"
#include "value/json_value.h"

namespace tamarind::command {

using value::JsonObject;
using value::JsonValue;

// {kind, collection, source, namespace} of the schema; kind-specific keys are added by callers.
JsonObject make_command(std::string_view kind, const schema::SchemaDef& schema);

// Refuses a missing context when the registry requires one or the profile is text2query.
Result<void> context_gate(const schema::Registry& registry, permission::Ctx ctx);

// Every command envelope at any depth is re-routed.
void apply_route_override(JsonValue& result, const JsonValue& route_override);

// Binding post-step of every planner taking route_override; runs on a successful plan only.
Result<void> finish_route(const schema::Registry& registry, JsonValue& result,
                          const JsonValue* route_override);

}  // namespace tamarind::command
