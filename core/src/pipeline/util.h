#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gql/ast.h"
#include "schema/schema_def.h"
#include "value/json_value.h"
#include "value/text.h"

namespace tamarind::pipeline {

using value::JsonArray;
using value::JsonObject;
using value::JsonValue;

// The parameter named by an argument's token text without its first character, cloned; absent
// when the argument, its text or the parameter is missing.
std::optional<JsonValue> resolve_param_ref(const gql::ArgMap& args, std::string_view name,
                                           const JsonObject& params);

// Appends {"$sort"}, {"$skip"}, {"$limit"} for each argument present and not null.
void append_paging_stages(JsonArray& pipeline, std::optional<JsonValue> sort,
                          std::optional<JsonValue> skip, std::optional<JsonValue> limit);

// Replaces the first object stage holding `key`, or appends {key: value}.
void upsert_stage(JsonArray& pipeline, std::string_view key, JsonValue value);

// Nested selections on object fields with sub-field declarations become dotted field paths.
void flatten_object_selections(std::vector<std::string>& fields,
                               std::vector<gql::RelAst>& relations,
                               const schema::SchemaDef& schema);

// A one-key stage object.
JsonValue make_stage(std::string_view key, JsonValue value);
// The value of an object stage's `key`, or nullptr.
const JsonValue* stage_value(const JsonValue& stage, std::string_view key);

using value::head_of;

}  // namespace tamarind::pipeline
