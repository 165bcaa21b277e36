/*
 * Small helpers that build and edit aggregation pipelines held as JSON arrays of one-key stage
 * objects: make_stage builds each stage, append_paging_stages and upsert_stage add or replace
 * stages, and flatten_object_selections rewrites a selection before any stage is built from it.
 */
#include "pipeline/util.h"

#include <algorithm>

namespace tamarind::pipeline {

std::optional<JsonValue> resolve_param_ref(const gql::ArgMap& args, std::string_view name,
                                           const JsonObject& params) {
  auto it = args.find(name);
  if (it == args.end() || it->second.empty()) return std::nullopt;
  // The argument's text is a reference whose first character is a sigil, so "$limit" looks up the
  // parameter "limit"; the empty check above keeps substr(1) in range.
  const JsonValue* v = params.find(std::string_view(it->second).substr(1));
  if (!v) return std::nullopt;
  return *v;
}

JsonValue make_stage(std::string_view key, JsonValue value) {
  JsonObject stage;
  stage.reserve(1);
  stage.set(std::string(key), std::move(value));
  return JsonValue(std::move(stage));
}

const JsonValue* stage_value(const JsonValue& stage, std::string_view key) {
  return stage.get(key);
}

void append_paging_stages(JsonArray& pipeline, std::optional<JsonValue> sort,
                          std::optional<JsonValue> skip, std::optional<JsonValue> limit) {
  if (sort && !sort->is_null()) pipeline.push_back(make_stage("$sort", std::move(*sort)));
  if (skip && !skip->is_null()) pipeline.push_back(make_stage("$skip", std::move(*skip)));
  if (limit && !limit->is_null()) pipeline.push_back(make_stage("$limit", std::move(*limit)));
}

void upsert_stage(JsonArray& pipeline, std::string_view key, JsonValue value) {
  // The first object stage containing the key is replaced whole by a fresh one-key stage, so any
  // other keys it held are dropped; later stages with the same key stay as they are.
  for (JsonValue& stage : pipeline) {
    if (stage.is_object() && stage.as_object().contains(key)) {
      stage = make_stage(key, std::move(value));
      return;
    }
  }
  pipeline.push_back(make_stage(key, std::move(value)));
}

void flatten_object_selections(std::vector<std::string>& fields,
                               std::vector<gql::RelAst>& relations,
                               const schema::SchemaDef& schema) {
  std::vector<std::string> flattened;
  for (const gql::RelAst& rel : relations) {
    const schema::FieldDef* f = schema.field(rel.name);
    // Non-object fields, objects without truthy sub-field declarations, and names that are not
    // schema fields all stay as nested selections.
    if (!f || f->type != "object" || !f->fields || !value::is_truthy(*f->fields)) continue;
    for (const std::string& sub : rel.fields) fields.push_back(rel.name + "." + sub);
    flattened.push_back(rel.name);
  }
  if (flattened.empty()) return;
  // Removal waits until after the loop so the range-for over relations is never invalidated.
  std::erase_if(relations, [&](const gql::RelAst& rel) {
    return std::find(flattened.begin(), flattened.end(), rel.name) != flattened.end();
  });
}

}  // namespace tamarind::pipeline
