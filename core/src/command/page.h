#pragma once

#include <optional>
#include <string_view>

#include "error.h"
#include "gql/ast.h"
#include "permission/permission.h"
#include "schema/registry.h"
#include "value/json_value.h"

namespace tamarind::command {

using value::JsonObject;
using value::JsonValue;

struct Page {
  double page = 0;
  double page_size = 50;
};

// A parameter value read as a number the way paging parameters are written by hosts.
double num(const JsonValue* v);
// Not finite -> 0; whole and within 2^53 -> an integer; else a float.
JsonValue page_number(double d);

Page resolve_page(const gql::Ast& ast, const JsonObject& params);
Result<JsonValue> resolve_page(std::string_view gql, const JsonObject& params);

Result<JsonValue> plan_query_one(const schema::Registry& registry, std::string_view gql,
                                 JsonObject params, permission::Ctx ctx);
Result<JsonValue> plan_query_with_count(const schema::Registry& registry, std::string_view gql,
                                        JsonObject params, permission::Ctx ctx,
                                        std::optional<double> total);
Result<JsonValue> plan_count(const schema::Registry& registry, std::string_view model,
                             const JsonValue* filter, permission::Ctx ctx);
Result<JsonValue> plan_exists(const schema::Registry& registry, std::string_view model,
                              const JsonValue* condition, permission::Ctx ctx);

}  // namespace tamarind::command
