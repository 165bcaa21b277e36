/*
 * Checks conditions, sort specs and pipeline stages before they are used. safety_walk enforces a
 * deny list, non-empty logical groups and a depth limit over every container. filter_walk and
 * check_sort_fields restrict which schema fields may be filtered or sorted, more tightly under the
 * text2query profile. contains_relation_predicate reports whether a condition names a relation.
 * Each check returns the first failure it meets and otherwise an empty success.
 */
#include "pipeline/validate.h"

#include <string>
#include <vector>

#include "pipeline/util.h"

namespace tamarind::pipeline {

namespace {

using value::JsonObject;

// Host values are bounded at conversion; values built inside the core are not, and the walks
// recurse, so a runaway nesting must end in an error rather than a stack overflow.
constexpr size_t kMaxDepth = 2000;

Result<void> too_deep() {
  return fail("条件嵌套层级过深（上限 " + std::to_string(kMaxDepth) + "）");
}

bool is_logical_group(std::string_view key) {
  return key == "$and" || key == "$or" || key == "$nor";
}

bool is_denied_operator(std::string_view key) {
  return key == "$where" || key == "$function" || key == "$accumulator";
}

bool is_write_stage(std::string_view key) {
  return key == "$merge" || key == "$out";
}

bool is_container(const JsonValue& v) {
  return v.is_array() || v.is_object();
}

// `level` counts the containers from the outermost down to and including `value`.
Result<void> safety_walk(const JsonValue& value, size_t level) {
  // Scalars end the walk before the depth test, so only containers count toward the limit.
  if (!is_container(value)) return {};
  if (level > kMaxDepth) return too_deep();
  if (value.is_array()) {
    for (const JsonValue& item : value.as_array())
      if (auto r = safety_walk(item, level + 1); !r) return r;
    return {};
  }
  for (const auto& [key, child] : value.as_object()) {
    // Only an empty array under $and, $or or $nor is refused; a group whose value is not an array
    // passes this test.
    if (is_logical_group(key) && child.is_array() && child.as_array().empty())
      return fail(key + " 逻辑组为空：拒绝生成无条件的全表查询（请在组内提供至少一个条件）");
    if (is_denied_operator(key))
      return fail("条件包含被拒绝的操作符 " + key +
                  "（服务端执行类，命中拒绝名单）：请改用结构化条件");
    if (auto r = safety_walk(child, level + 1); !r) return r;
  }
  return {};
}

Result<void> check_filter_key(const SchemaDef& schema, const std::string& key, bool is_text2query) {
  // Relation keys pass, as does any key whose head names no schema field.
  if (schema.relation(key)) return {};
  const auto type = head_field_type(schema, key);
  if (!type) return {};
  const bool dotted = key.find('.') != std::string::npos;
  // Object fields are refused only under text2query, dotted or not; array index paths such as
  // "tags.0" are refused in every profile, whole-array keys only under text2query.
  if (*type == "object" && is_text2query) {
    if (dotted)
      return fail("对象点号路径 \"" + key + "\" 不支持过滤条件（U3/D2：text2query 档功能收缩）");
    return fail("对象字段 \"" + key + "\" 不支持过滤条件（U2/D2：text2query 档功能收缩）");
  }
  if (*type == "array") {
    if (dotted)
      return fail("数组字段索引路径 \"" + key +
                  "\" 不支持过滤条件（各后端数组索引语义不一致；请改用整值过滤或对象点号路径）");
    if (is_text2query)
      return fail("数组字段 \"" + key + "\" 不支持过滤条件（U1/D2：text2query 档功能收缩）");
  }
  return {};
}

// Only the top level and the elements of logical groups are examined.
Result<void> filter_walk(const SchemaDef& schema, const JsonObject& condition, bool is_text2query,
                         size_t level) {
  // Each group adds two levels, its array and its element object: the top condition is level 1,
  // and an element of a top-level $and is level 3.
  if (level > kMaxDepth) return too_deep();
  for (const auto& [key, child] : condition) {
    if (is_logical_group(key)) {
      if (!child.is_array()) continue;
      for (const JsonValue& item : child.as_array()) {
        if (!item.is_object()) continue;
        if (auto r = filter_walk(schema, item.as_object(), is_text2query, level + 2); !r) return r;
      }
      continue;
    }
    // Other operators at this level, such as $not or $expr, are skipped without being descended
    // into.
    if (key.starts_with('$')) continue;
    if (auto r = check_filter_key(schema, key, is_text2query); !r) return r;
  }
  return {};
}

}  // namespace

std::optional<std::string_view> head_field_type(const SchemaDef& schema, std::string_view key) {
  const schema::FieldDef* field = schema.field(head_of(key));
  if (!field) return std::nullopt;
  return std::string_view(field->type);
}

Result<void> check_condition_safety(const JsonValue& value) {
  return safety_walk(value, 1);
}

Result<void> check_filter_fields(const SchemaDef& schema, const JsonValue& condition,
                                 bool is_text2query) {
  if (!condition.is_object()) return {};
  return filter_walk(schema, condition.as_object(), is_text2query, 1);
}

Result<void> check_sort_fields(const SchemaDef& schema, const JsonValue& sort, bool is_text2query) {
  if (!sort.is_object()) return {};
  for (const auto& [key, direction] : sort.as_object()) {
    // Only dotted paths that are not relations are checked; under text2query "address.city" fails
    // when address is an object field, while "address" alone passes.
    if (key.find('.') == std::string::npos || schema.relation(key)) continue;
    if (is_text2query && head_field_type(schema, key) == "object")
      return fail("对象点号路径 \"" + key + "\" 不支持排序（U4/D2：text2query 档功能收缩）");
  }
  return {};
}

Result<void> check_pipeline_stages(const JsonArray& stages) {
  // The stage list is level 1, a stage level 2, anything inside a stage level 3 or deeper.
  for (const JsonValue& stage : stages) {
    // Stages that are neither arrays nor objects are skipped; write stages are looked for only as
    // keys of object stages, not inside stage bodies.
    if (stage.is_array()) {
      for (const JsonValue& item : stage.as_array())
        if (auto r = safety_walk(item, 3); !r) return r;
    } else if (stage.is_object()) {
      for (const auto& [key, body] : stage.as_object()) {
        if (is_write_stage(key))
          return fail("聚合阶段 " + key + "（写副作用）被拒绝：不允许在查询/聚合中写落盘");
        if (auto r = safety_walk(body, 3); !r) return r;
      }
    }
  }
  return {};
}

// An explicit stack instead of recursion: the answer is a plain bool with no room for an error,
// and the order of the visit does not matter.
bool contains_relation_predicate(const SchemaDef& schema, const JsonValue& condition) {
  // The walk follows logical groups and $not only, so a relation key nested under any other
  // operator or field is not found.
  std::vector<const JsonValue*> pending{&condition};
  while (!pending.empty()) {
    const JsonValue* current = pending.back();
    pending.pop_back();
    if (!current->is_object()) continue;
    for (const auto& [key, child] : current->as_object()) {
      if (is_logical_group(key)) {
        if (child.is_array())
          for (const JsonValue& item : child.as_array()) pending.push_back(&item);
      } else if (key == "$not") {
        pending.push_back(&child);
      } else if (schema.relation(key)) {
        return true;
      }
    }
  }
  return false;
}

Result<void> text2query_gate(const schema::Registry& registry, std::string_view label) {
  switch (registry.profile()) {
    case schema::QueryProfile::kStandard:
      return {};
    case schema::QueryProfile::kText2Query:
      return fail("ERR_TEXT2QUERY:text2query 档禁用 [" + std::string(label) + "]（功能收缩）");
  }
  // Reached only for a profile value outside the two cases, which passes.
  return {};
}

}  // namespace tamarind::pipeline
