#pragma once

#include <optional>
#include <string_view>

#include "error.h"
#include "schema/registry.h"
#include "value/json_value.h"

namespace tamarind::pipeline {

using schema::SchemaDef;
using value::JsonArray;
using value::JsonValue;

// The `type` of the schema field named by the key's head (text before the first dot).
std::optional<std::string_view> head_field_type(const SchemaDef& schema, std::string_view key);
// Deny list and empty logical groups, at any depth; every profile.
Result<void> check_condition_safety(const JsonValue& value);
Result<void> check_filter_fields(const SchemaDef& schema, const JsonValue& condition,
                                 bool is_text2query);
Result<void> check_sort_fields(const SchemaDef& schema, const JsonValue& sort, bool is_text2query);
// Write stages at the top level, condition safety inside every stage.
Result<void> check_pipeline_stages(const JsonArray& stages);
bool contains_relation_predicate(const SchemaDef& schema, const JsonValue& condition);
Result<void> text2query_gate(const schema::Registry& registry, std::string_view label);

}  // namespace tamarind::pipeline
