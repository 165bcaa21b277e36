/*
 * Turns a parsed query and its parameters into the stages of an aggregation pipeline for one
 * model, and separately works out the field set to project. build_query_pipeline looks the model
 * up, resolves the root arguments against params, and settles the limit by profile and scope. It
 * then takes one of two paths. The first is the caller's own $pipeline array with the root
 * arguments placed into it. The second is a built pipeline that validates the condition, may turn
 * into a grouping query, and otherwise adds relation lookups, paging and computed aggregates.
 * Under text2query, limits are capped and negative ones refused.
 */
#include "pipeline/build.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "pipeline/group.h"
#include "pipeline/lookup.h"
#include "pipeline/read_guard.h"
#include "pipeline/relation_filter.h"
#include "pipeline/util.h"
#include "pipeline/validate.h"
#include "value/text.h"

namespace tamarind::pipeline {

namespace {

using schema::QueryProfile;
using schema::SchemaDef;

constexpr double kText2QueryMaxLimit = 1000;

// An argument counts as given only when it resolved and is not JSON null; null is treated as
// absent throughout this file.
bool present(const std::optional<JsonValue>& v) {
  return v && !v->is_null();
}

struct RootArgs {
  std::optional<JsonValue> condition, group, having, sort, skip, limit, pipeline;
};

// A root sort on a field of a joined relation needs that field until the sort, though the
// relation's $project may not keep it: it is kept there and removed again after the paging
// stages. Returns the removals, `<relation>.<path>`: 0 each.
JsonObject keep_relation_sort_fields(JsonArray& pipeline, const std::optional<JsonValue>& sort) {
  // Example: sort {"author.name": 1}, where the "author" lookup ends in $project {"email": 1},
  // adds "name": 1 there and returns {"author.name": 0}. Had that $project held "profile.bio", a
  // sort on "author.profile.age" would add only "profile.age".
  JsonObject removed;
  if (!sort || !sort->is_object()) return removed;
  for (const auto& [key, dir] : sort->as_object()) {
    size_t dot = key.find('.');
    // Sort keys without a dot are root fields and need nothing kept.
    if (dot == std::string::npos) continue;
    std::string_view rel = std::string_view(key).substr(0, dot);
    std::string_view rest = std::string_view(key).substr(dot + 1);
    JsonObject* project = nullptr;
    for (JsonValue& stage : pipeline) {
      JsonValue* lookup = stage.is_object() ? stage.as_object().find("$lookup") : nullptr;
      const JsonValue* as = lookup ? lookup->get("as") : nullptr;
      if (!as || !as->is_string() || as->as_string() != rel) continue;
      JsonValue* sub = lookup->as_object().find("pipeline");
      // Only the first $lookup whose `as` matches is examined. Only a $project that is the last
      // stage of its sub-pipeline is widened.
      if (!sub || !sub->is_array() || sub->as_array().empty()) break;
      JsonValue* last = sub->as_array().back().is_object()
                            ? sub->as_array().back().as_object().find("$project")
                            : nullptr;
      if (last && last->is_object()) project = &last->as_object();
      break;
    }
    if (!project) continue;
    std::string head(rest.substr(0, rest.find('.')));
    // The field is already kept, whole or as the exact path, so there is nothing to add or remove
    // later.
    if (project->contains(head) || project->contains(rest)) continue;
    // Beside a path below the same field, only the sorted path is added.
    bool below = std::any_of(project->begin(), project->end(), [&](const auto& entry) {
      return entry.first.size() > head.size() && entry.first.starts_with(head) &&
             entry.first[head.size()] == '.';
    });
    std::string need = below ? std::string(rest) : head;
    project->set(need, JsonValue::from_unsigned(1));
    removed.set(std::string(rel) + "." + need, JsonValue::from_unsigned(0));
  }
  return removed;
}

RootArgs resolve_root_args(const gql::Ast& ast, const JsonObject& params) {
  // Keys are the argument names as the parser stored them, without their leading `$`.
  RootArgs a;
  a.condition = resolve_param_ref(ast.args, "condition", params);
  a.group = resolve_param_ref(ast.args, "group", params);
  a.having = resolve_param_ref(ast.args, "having", params);
  a.sort = resolve_param_ref(ast.args, "sort", params);
  a.skip = resolve_param_ref(ast.args, "skip", params);
  a.limit = resolve_param_ref(ast.args, "limit", params);
  a.pipeline = resolve_param_ref(ast.args, "pipeline", params);
  return a;
}

// For a restricted context a relation-form $lookup becomes the lookup of that relation
// selection (owner condition and field trimming of the target included), and the owner
// condition comes first, before any stage could page or sort over rows the caller may not see.
Result<void> guard_passthrough(JsonArray& pipeline, const SchemaDef& schema,
                               const JsonObject& params, const schema::Registry& registry,
                               permission::Ctx ctx) {
  // An unrestricted context runs the caller's stages as written.
  if (!permission::is_restricted(ctx)) return {};
  for (JsonValue& stage : pipeline) {
    const JsonValue* lookup = stage.get("$lookup");
    if (!lookup || !relation_of_lookup(schema, registry, *lookup)) continue;
    gql::RelAst sel;
    sel.name = *lookup->get_string("as");
    // The rebuilt stage replaces the caller's $lookup entirely, so any sub-pipeline the caller
    // gave it is dropped.
    auto built = build_selection_lookup(sel, params, schema, registry, ctx);
    if (!built) return std::unexpected(built.error());
    stage = std::move(*built);
  }
  auto first_match = std::find_if(pipeline.begin(), pipeline.end(), [](const JsonValue& s) {
    return s.is_object() && s.as_object().contains("$match");
  });
  if (first_match == pipeline.begin()) return {};
  if (auto owner = permission::merge_owner_condition(schema, ctx, std::nullopt)) {
    pipeline.insert(pipeline.begin(), make_stage("$match", std::move(*owner)));
  }
  return {};
}

Result<JsonArray> build_passthrough(gql::Ast& ast, const SchemaDef& schema,
                                    const JsonObject& params, const schema::Registry& registry,
                                    permission::Ctx ctx, RootArgs& a,
                                    std::optional<JsonValue> limit) {
  if (auto gate = text2query_gate(registry, "$pipeline 直通"); !gate) {
    return std::unexpected(gate.error());
  }
  // Flattening runs first, so only entries still in ast.relations afterwards are checked; any that
  // name a declared relation are refused.
  flatten_object_selections(ast.fields, ast.relations, schema);
  for (const gql::RelAst& rel : ast.relations) {
    if (schema.relation(rel.name)) {
      return fail("`$pipeline` 直通模式不支持关系字段 [" + rel.name +
                  "]（自定义 pipeline 与关系下推不能并用）");
    }
  }
  // Precondition: build_query_pipeline takes this path only when the pipeline argument is an
  // array.
  JsonArray pipeline = std::move(a.pipeline->as_array());
  // Root arguments go in through upsert_stage before the guard runs, so the guard sees the final
  // stage list.
  if (present(a.condition)) {
    if (auto ok = check_condition_safety(*a.condition); !ok) return std::unexpected(ok.error());
    upsert_stage(pipeline, "$match", std::move(*a.condition));
  }
  if (present(a.sort)) upsert_stage(pipeline, "$sort", std::move(*a.sort));
  if (present(a.skip)) upsert_stage(pipeline, "$skip", std::move(*a.skip));
  if (present(limit)) upsert_stage(pipeline, "$limit", std::move(*limit));
  if (auto ok = guard_passthrough(pipeline, schema, params, registry, ctx); !ok) {
    return std::unexpected(ok.error());
  }
  return pipeline;
}

Result<JsonArray> build_grouping(const gql::Ast& ast, const SchemaDef& schema,
                                 const schema::Registry& registry, permission::Ctx ctx, RootArgs& a,
                                 std::optional<JsonValue> limit) {
  auto spec = parse_group_spec(*a.group, schema, registry);
  if (!spec) return std::unexpected(spec.error());
  if (auto ok = check_group_permissions(schema, ctx, *spec); !ok) {
    return std::unexpected(ok.error());
  }
  // Takes a value only when present() holds, moving it out of `a`. A JSON null argument therefore
  // reaches the grouping builder as absent.
  auto given = [](std::optional<JsonValue>& v) { return present(v) ? std::move(v) : std::nullopt; };
  GroupQuery q{given(a.condition), given(a.having), given(a.sort), given(a.skip), given(limit)};
  return build_group_pipeline(*spec, ast.fields, ast.relations.empty(), std::move(q));
}

Result<JsonArray> build_normal(gql::Ast& ast, const SchemaDef& schema, const JsonObject& params,
                               const schema::Registry& registry, permission::Ctx ctx, RootArgs& a,
                               std::optional<JsonValue> limit, QueryScope scope) {
  bool t2q = registry.profile() == QueryProfile::kText2Query;
  std::optional<ExpandedPredicates> predicates;
  // Checks run in a fixed order: field names, then condition safety, then expansion of relation
  // predicates into extra stages plus a rewritten condition.
  if (present(a.condition)) {
    if (auto ok = check_filter_fields(schema, *a.condition, t2q); !ok) {
      return std::unexpected(ok.error());
    }
    if (auto ok = check_condition_safety(*a.condition); !ok) return std::unexpected(ok.error());
    auto expanded = expand_relation_predicates(schema, registry, ctx, *a.condition);
    if (!expanded) return std::unexpected(expanded.error());
    predicates = std::move(*expanded);
  }
  if (present(a.group)) {
    // Relation predicates and grouping are not combined, so a grouping query needs a condition
    // without them.
    if (predicates) {
      return fail(
          "$group 查询暂不支持关系聚合谓词（§9.6 属 $condition 段，与分组终结路径暂未互通）");
    }
    return build_grouping(ast, schema, registry, ctx, a, std::move(limit));
  }
  if (present(a.having)) {
    return fail("$having 需要与 $group 同时使用（无 $group 时没有分组结果可过滤）");
  }
  if (present(a.sort)) {
    if (auto ok = check_sort_fields(schema, *a.sort, t2q); !ok) return std::unexpected(ok.error());
  }
  flatten_object_selections(ast.fields, ast.relations, schema);
  JsonArray pipeline;
  if (predicates) {
    // The stages the relation predicates need come first, followed by the $match on the rewritten
    // condition.
    pipeline = std::move(predicates->stages);
    pipeline.push_back(make_stage("$match", std::move(predicates->condition)));
  } else if (present(a.condition)) {
    pipeline.push_back(make_stage("$match", std::move(*a.condition)));
  }
  if (auto ok = append_relation_lookups(pipeline, ast, schema, params, registry, ctx); !ok) {
    return std::unexpected(ok.error());
  }
  // Runs after the lookups are appended, because it widens the $project inside their
  // sub-pipelines.
  JsonObject removed = keep_relation_sort_fields(pipeline, a.sort);
  // Aggregate columns are selected only for root queries; a relation query passes an empty list,
  // so none are built.
  auto selected = scope == QueryScope::kRoot ? selected_aggregate_columns(schema, ast.fields)
                                             : std::vector<std::string>();
  auto aggregates = build_computed_aggregates(schema, registry, ctx, selected);
  if (!aggregates) return std::unexpected(aggregates.error());
  // A sort by a computed aggregate column needs its value: the column is computed first.
  bool sorts_by_aggregate =
      present(a.sort) && a.sort->is_object() &&
      std::any_of(a.sort->as_object().begin(), a.sort->as_object().end(), [&](const auto& e) {
        return std::find(selected.begin(), selected.end(), e.first) != selected.end();
      });
  // Paging normally comes before the aggregates, so they are computed for one page only. When the
  // sort names a selected aggregate column, paging waits for that column. For example, sort
  // {"orderCount": -1} moves $sort, $skip and $limit after the aggregate stages.
  if (!sorts_by_aggregate) {
    append_paging_stages(pipeline, std::move(a.sort), std::move(a.skip), std::move(limit));
  }
  for (JsonValue& stage : *aggregates) pipeline.push_back(std::move(stage));
  if (sorts_by_aggregate) {
    append_paging_stages(pipeline, std::move(a.sort), std::move(a.skip), std::move(limit));
  }
  // Drops the fields kept only for sorting, after every paging stage has used them.
  if (!removed.empty()) pipeline.push_back(make_stage("$project", JsonValue(std::move(removed))));
  return pipeline;
}

// True when any declared field is hidden from this context; with no context rule_admits passes
// every field.
bool hides_fields(const SchemaDef& schema, permission::Ctx ctx) {
  return std::any_of(schema.fields.begin(), schema.fields.end(),
                     [&](const auto& f) { return !permission::rule_admits(f.second.read, ctx); });
}

bool selects_aggregate(const SchemaDef& schema, const std::vector<std::string>& fields) {
  for (const std::string& name : selected_aggregate_columns(schema, fields)) {
    if (const schema::ComputeDef* c = schema.compute(name); c && c->agg) return true;
  }
  return false;
}

}  // namespace

// A limit that is not a number passes here; only a negative number under text2query is refused.
Result<void> check_text2query_limit(const schema::Registry& registry, const JsonValue& limit) {
  if (registry.profile() != QueryProfile::kText2Query || !limit.is_number()) return {};
  if (limit.as_number().to_double() < 0) {
    return fail("ERR_TEXT2QUERY:text2query 档禁用 [负数 limit]（功能收缩）");
  }
  return {};
}

Result<std::optional<JsonValue>> resolve_root_limit(const schema::Registry& registry,
                                                    std::optional<JsonValue> limit) {
  if (registry.profile() != QueryProfile::kText2Query) return limit;
  // An absent or non-numeric root limit becomes 1000.
  if (!limit || !limit->is_number()) return JsonValue::from_unsigned(1000);
  if (auto ok = check_text2query_limit(registry, *limit); !ok) return std::unexpected(ok.error());
  // Example: 2500.7 becomes 1000 and 12.9 becomes 12. Negatives were refused above, so the
  // unsigned cast never sees one.
  double capped = std::trunc(std::min(limit->as_number().to_double(), kText2QueryMaxLimit));
  return JsonValue::from_unsigned(static_cast<uint64_t>(capped));
}

Result<std::optional<JsonValue>> resolve_relation_limit(const schema::Registry& registry,
                                                        std::optional<JsonValue> limit) {
  // Unlike the root, an absent or non-numeric relation limit is left as it is, with no default.
  if (registry.profile() != QueryProfile::kText2Query || !limit || !limit->is_number()) {
    return limit;
  }
  if (auto ok = check_text2query_limit(registry, *limit); !ok) return std::unexpected(ok.error());
  double capped = std::trunc(std::min(limit->as_number().to_double(), kText2QueryMaxLimit));
  return JsonValue::from_unsigned(static_cast<uint64_t>(capped));
}

Result<JsonArray> build_query_pipeline(gql::Ast& ast, const JsonObject& params,
                                       const schema::Registry& registry, permission::Ctx ctx,
                                       QueryScope rule) {
  auto schema = registry.lookup(ast.model);
  if (!schema) return std::unexpected(schema.error());
  RootArgs a = resolve_root_args(ast, params);
  auto limit = rule == QueryScope::kRoot ? resolve_root_limit(registry, std::move(a.limit))
                                         : resolve_relation_limit(registry, std::move(a.limit));
  if (!limit) return std::unexpected(limit.error());
  // A pipeline argument that is not an array falls through to the built path. The scope is used
  // only on that path.
  if (a.pipeline && a.pipeline->is_array()) {
    return build_passthrough(ast, **schema, params, registry, ctx, a, std::move(*limit));
  }
  return build_normal(ast, **schema, params, registry, ctx, a, std::move(*limit), rule);
}

std::optional<JsonObject> build_projection(const gql::Ast& ast, const SchemaDef& schema,
                                           permission::Ctx ctx) {
  bool restricted = permission::is_restricted(ctx);
  // With nothing selected and nothing to guard, all fields are returned.
  if (ast.fields.empty() && !restricted) return std::nullopt;
  // Keys are gathered, then sorted once: a wide selection never inserts into the middle.
  std::unordered_set<std::string_view> plain, heads;
  std::vector<std::string_view> dotted;
  std::vector<std::string_view> keys;
  keys.reserve(ast.fields.size() + ast.relations.size() + 1);
  bool taken = false;
  // Computed names are skipped here, and names the schema does not declare as fields are dropped.
  // A dotted path counts when its head is a declared field.
  for (const std::string& f : ast.fields) {
    if (schema.compute(f)) continue;
    if (f.find('.') != std::string::npos) {
      std::string_view h = head_of(f);
      if (!schema.field(h)) continue;
      heads.insert(h);
      if (plain.contains(h)) continue;
      dotted.push_back(f);
      taken = true;
    } else if (schema.field(f)) {
      keys.push_back(f);
      plain.insert(f);
      taken = true;
    }
  }
  // A restricted context never gets "all fields": hidden ones, and the related documents that
  // computed aggregates fetch into "_<column>", would come with them.
  if (!taken && restricted &&
      (hides_fields(schema, ctx) || selects_aggregate(schema, ast.fields))) {
    for (const auto& [name, f] : schema.fields) {
      keys.push_back(name);
      plain.insert(name);
    }
    taken = true;
  }
  // Example: fields ["name", "address.city", "address"] give keys name and address, because the
  // sub-path is dropped below once its whole field was selected; then _id is added.
  if (!taken) return std::nullopt;
  // A whole field wins over its sub-paths, whatever their order in the query.
  for (std::string_view f : dotted) {
    if (!plain.contains(head_of(f))) keys.push_back(f);
  }
  keys.push_back("_id");
  std::vector<std::string> dependencies;
  for (const auto& [name, c] : schema.computes) {
    // Only computes that run a function and declare dependencies pull their inputs into the
    // projection.
    if ((!c.fn && !c.async_fn) || !c.depends) continue;
    for (const std::string& d : *c.depends) {
      // A dependency equal to the head of a selected dotted path is left out, so it is not
      // projected beside that path.
      if (heads.contains(d)) continue;
      std::string_view key = d;
      // A dependency written as "profile { name }" adds only the trimmed text before the brace,
      // here "profile". One that is only a brace block adds nothing.
      if (size_t brace = d.find('{'); brace != std::string::npos) {
        key = value::trim_space(key.substr(0, brace));
        if (key.empty()) continue;
      }
      dependencies.emplace_back(key);
    }
  }
  keys.insert(keys.end(), dependencies.begin(), dependencies.end());
  for (const std::string& f : ast.fields) {
    const schema::ComputeDef* c = schema.compute(f);
    // Aggregate columns without a function are projected under their own name.
    if (c && c->agg && !c->fn && !c->async_fn) keys.push_back(f);
  }
  for (const gql::RelAst& rel : ast.relations) keys.push_back(rel.name);
  JsonObject projection;
  projection.reserve(keys.size());
  for (std::string_view key : keys) {
    // Dotted paths too: the head's rule governs every path below it.
    if (ctx && key != "_id" && !permission::can_read_path(schema, ctx, key)) continue;
    projection.append_unsorted(std::string(key), JsonValue::from_unsigned(1));
  }
  projection.normalise();
  return projection;
}

}  // namespace tamarind::pipeline
