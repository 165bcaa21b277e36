/*
 * Builds the $lookup stages that join related documents into a MongoDB aggregation pipeline. For
 * each relation selection it resolves the relation on the parent schema and the target schema
 * through the registry. It then fills a sub-pipeline with the join match, the checked condition,
 * the owner condition, paging, nested lookups built recursively one level deeper, and a projection
 * that respects permissions; "one" relations are followed by an $unwind. Computed aggregate
 * columns take a separate path: one $lookup per column into a field prefixed with "_", then a
 * single $addFields that reduces each array. build_let_value and build_join_match serve both
 * paths.
 */
#include "pipeline/lookup.h"

#include <algorithm>
#include <cmath>

#include "pipeline/build.h"
#include "pipeline/read_guard.h"
#include "pipeline/util.h"
#include "pipeline/validate.h"

namespace tamarind::pipeline {

namespace {

using schema::QueryProfile;
using schema::RelationDef;
using schema::SchemaDef;

// A relation at depth 10, or at depth 3 under the text2query profile, is refused;
// kPagingDepthLimit bounds how many enclosing levels may page before a level that pages is
// refused.
constexpr int kStandardDepthLimit = 10;
constexpr int kText2QueryDepthLimit = 3;
constexpr int kPagingDepthLimit = 4;

// Takes its items (an initializer list could only copy them).
template <class... Items>
JsonValue array_of(Items&&... items) {
  JsonArray out;
  out.reserve(sizeof...(items));
  (out.emplace_back(std::forward<Items>(items)), ...);
  return JsonValue(std::move(out));
}

JsonValue object_of(std::string key, JsonValue v) {
  JsonObject o;
  o.set(std::move(key), std::move(v));
  return JsonValue(std::move(o));
}

// A field unknown to the schema counts as non-array.
bool is_array_field(const SchemaDef& schema, std::string_view name) {
  const schema::FieldDef* f = schema.field(name);
  return f && f->type == "array";
}

bool present(const std::optional<JsonValue>& v) {
  return v && !v->is_null();
}

// preserveNullAndEmptyArrays keeps the parent document when its "one" relation matched nothing,
// instead of dropping it.
JsonValue unwind_stage(const std::string& name) {
  JsonObject u;
  u.set("path", JsonValue("$" + name));
  u.set("preserveNullAndEmptyArrays", JsonValue(true));
  return make_stage("$unwind", JsonValue(std::move(u)));
}

// Example: under text2query, depth 2 passes and depth 3 fails; in the standard profile, a level at
// paging depth 4 fails only if it pages itself.
Result<void> check_nesting(const schema::Registry& registry, int depth, int paging_depth,
                           bool pages) {
  bool t2q = registry.profile() == QueryProfile::kText2Query;
  int depth_limit = t2q ? kText2QueryDepthLimit : kStandardDepthLimit;
  if (depth < depth_limit && !(pages && paging_depth >= kPagingDepthLimit)) return {};
  std::string values = "（深度 " + std::to_string(depth) + " ≥ " + std::to_string(depth_limit) +
                       " / 分页深度 " + std::to_string(paging_depth) + " ≥ " +
                       std::to_string(kPagingDepthLimit) + "）";
  if (t2q) return fail("ERR_TEXT2QUERY:text2query 档关系嵌套超限" + values);
  return fail("关系嵌套超限" + values + "——拒绝静默降级");
}

// A restricted context sees only the fields it may read, at every depth: without plain fields
// it gets every readable field rather than the whole document.
std::optional<JsonObject> relation_projection(const gql::RelAst& sel, const SchemaDef& target,
                                              permission::Ctx ctx) {
  // hides is true only for a restricted context that cannot read some field of the target.
  // Example: with no fields selected and salary unreadable, the result is {_id, every readable
  // field}; with no fields selected and nothing hidden, no projection is returned, so whole
  // documents pass.
  bool hides = permission::is_restricted(ctx) &&
               std::any_of(target.fields.begin(), target.fields.end(), [&](const auto& f) {
                 return !permission::rule_admits(f.second.read, ctx);
               });
  if (sel.fields.empty() && !hides) return std::nullopt;
  JsonObject project;
  auto take = [&](const std::string& path) {
    if (permission::can_read_path(target, ctx, path)) {
      project.set(path, JsonValue::from_unsigned(1));
    }
  };
  project.set("_id", JsonValue::from_unsigned(1));
  if (sel.fields.empty()) {
    for (const auto& [name, f] : target.fields) take(name);
  }
  for (const std::string& f : sel.fields) take(f);
  // Nested relation results are kept so that the lookups added before this projection survive it.
  for (const gql::RelAst& nested : sel.relations) {
    project.set(nested.name, JsonValue::from_unsigned(1));
  }
  // A computed field with a function and dependencies needs those fields in the document, but only
  // the readable ones are added.
  for (const std::string& f : sel.fields) {
    const schema::ComputeDef* c = target.compute(f);
    if (!c || !c->fn || !c->depends) continue;
    for (const std::string& d : *c->depends) take(d);
  }
  return project;
}

// Where a lookup sits: the schema it joins from, and how deeply it is nested overall and among
// paging levels.
struct Level {
  const SchemaDef& parent;
  int depth;
  int paging_depth;
};

// Declared ahead because it and append_lookup call each other for nested selections.
Result<JsonValue> build_relation_lookup(const gql::RelAst& sel, const JsonObject& params,
                                        const RelationDef& rel, const SchemaDef& target,
                                        Level level, const schema::Registry& registry,
                                        permission::Ctx ctx);

// Appends the lookup of one selection (and its unwind) after resolving it against `parent`.
Result<void> append_lookup(JsonArray& out, const gql::RelAst& sel, const JsonObject& params,
                           Level level, const schema::Registry& registry, permission::Ctx ctx) {
  // Resolves the relation, then appends the $lookup and, for a "one" relation, the unwind that
  // turns its array into a single value.
  const RelationDef* rel = level.parent.relation(sel.name);
  if (!rel) {
    return fail("关系 \"" + sel.name + "\" 未在 schema \"" + level.parent.name + "\" 中定义");
  }
  auto target = registry.lookup(rel->model);
  if (!target) return std::unexpected(target.error());
  auto stage = build_relation_lookup(sel, params, *rel, **target, level, registry, ctx);
  if (!stage) return std::unexpected(stage.error());
  out.push_back(std::move(*stage));
  if (rel->type == "one") out.push_back(unwind_stage(sel.name));
  return {};
}

Result<JsonValue> build_relation_lookup(const gql::RelAst& sel, const JsonObject& params,
                                        const RelationDef& rel, const SchemaDef& target,
                                        Level level, const schema::Registry& registry,
                                        permission::Ctx ctx) {
  bool t2q = registry.profile() == QueryProfile::kText2Query;
  // The let variable is named after the local field: user_id gives $$rel_user_id inside the
  // sub-pipeline.
  std::string var = "rel_" + rel.local_field;
  auto condition = resolve_param_ref(sel.args, "condition", params);
  auto sort = resolve_param_ref(sel.args, "sort", params);
  auto skip = resolve_param_ref(sel.args, "skip", params);
  // The requested limit passes through resolve_relation_limit, and its error ends the build.
  auto limit = resolve_relation_limit(registry, resolve_param_ref(sel.args, "limit", params));
  if (!limit) return std::unexpected(limit.error());
  bool pages = present(skip) || present(*limit);
  if (auto ok = check_nesting(registry, level.depth, level.paging_depth, pages); !ok) {
    return std::unexpected(ok.error());
  }
  // Children count this level's paging, so the paging depth grows only along levels that page.
  int nested_paging = level.paging_depth + (pages ? 1 : 0);

  // The filters are the join match, then the checked condition, then the owner condition; a single
  // filter is used alone, and more are wrapped in $and.
  JsonArray filters{build_join_match(level.parent, rel.local_field, rel.foreign_field, var)};
  if (present(condition)) {
    if (auto ok = check_condition_safety(*condition); !ok) return std::unexpected(ok.error());
    if (auto ok = check_filter_fields(target, *condition, t2q); !ok) {
      return std::unexpected(ok.error());
    }
    if (auto ok = check_condition_reads(target, registry, ctx, *condition); !ok) {
      return std::unexpected(ok.error());
    }
    filters.push_back(std::move(*condition));
  }
  if (auto owner = permission::merge_owner_condition(target, ctx, std::nullopt)) {
    filters.push_back(std::move(*owner));
  }
  JsonArray sub;
  sub.push_back(make_stage("$match", filters.size() == 1
                                         ? std::move(filters[0])
                                         : object_of("$and", JsonValue(std::move(filters)))));

  // A dotted sort key may name a field of a nested relation, which exists only after its lookup.
  bool deferred = false;
  if (present(sort)) {
    if (auto ok = check_sort_fields(target, *sort, t2q); !ok) return std::unexpected(ok.error());
    if (auto ok = check_sort_reads(target, registry, ctx, *sort); !ok) {
      return std::unexpected(ok.error());
    }
    if (sort->is_object()) {
      for (const auto& [key, v] : sort->as_object()) {
        // One dotted key defers the whole of sort, skip and limit until after the nested lookups.
        if (key.find('.') != std::string::npos) deferred = true;
      }
    }
  }
  // Exactly one of this line and the one after the nested lookups runs, so sort, skip and limit
  // are moved only once.
  if (!deferred) append_paging_stages(sub, std::move(sort), std::move(skip), std::move(*limit));
  for (const gql::RelAst& nested : sel.relations) {
    Level next{target, level.depth + 1, nested_paging};
    if (auto ok = append_lookup(sub, nested, params, next, registry, ctx); !ok) {
      return std::unexpected(ok.error());
    }
  }
  if (deferred) append_paging_stages(sub, std::move(sort), std::move(skip), std::move(*limit));

  // The projection is the sub-pipeline's last stage, after filtering, paging and nested lookups.
  if (auto project = relation_projection(sel, target, ctx)) {
    sub.push_back(make_stage("$project", JsonValue(std::move(*project))));
  }

  JsonObject lookup;
  lookup.set("as", JsonValue(sel.name));
  lookup.set("from", JsonValue(target.collection));
  // The sub-pipeline sees the parent's local value only through this variable.
  lookup.set("let", object_of(var, build_let_value(level.parent, rel.local_field)));
  lookup.set("pipeline", JsonValue(std::move(sub)));
  return make_stage("$lookup", JsonValue(std::move(lookup)));
}

}  // namespace

// Example: an array field tags gives {$cond: [{$isArray: "$tags"}, "$tags", []]}, so $in always
// gets an array; a scalar field gives {$ifNull: ["$user_id", null]}.
JsonValue build_let_value(const SchemaDef& parent, std::string_view local_field) {
  std::string path = "$" + std::string(local_field);
  if (is_array_field(parent, local_field)) {
    return object_of("$cond", array_of(object_of("$isArray", JsonValue(path)), JsonValue(path),
                                       JsonValue(JsonArray())));
  }
  return object_of("$ifNull", array_of(JsonValue(path), JsonValue()));
}

// An array local field matches a foreign value that it contains ($in); a scalar one matches by
// $eq.
JsonValue build_join_match(const SchemaDef& parent, std::string_view local_field,
                           std::string_view foreign_field, std::string_view var) {
  std::string op = is_array_field(parent, local_field) ? "$in" : "$eq";
  JsonValue pair =
      array_of(JsonValue("$" + std::string(foreign_field)), JsonValue("$$" + std::string(var)));
  return object_of("$expr", object_of(op, std::move(pair)));
}

// Resolves a top-level selection into its lone $lookup stage at depth 0; unlike append_lookup, it
// adds no $unwind.
Result<JsonValue> build_selection_lookup(const gql::RelAst& sel, const JsonObject& params,
                                         const SchemaDef& parent, const schema::Registry& registry,
                                         permission::Ctx ctx) {
  const RelationDef* rel = parent.relation(sel.name);
  if (!rel) {
    return fail("关系 \"" + sel.name + "\" 未在 schema \"" + parent.name + "\" 中定义");
  }
  auto target = registry.lookup(rel->model);
  if (!target) return std::unexpected(target.error());
  return build_relation_lookup(sel, params, *rel, **target, Level{parent, 0, 0}, registry, ctx);
}

// Top-level relations are appended in order at depth 0; on failure the error is returned, and
// stages already appended stay in `pipeline`.
Result<void> append_relation_lookups(JsonArray& pipeline, const gql::Ast& ast,
                                     const SchemaDef& schema, const JsonObject& params,
                                     const schema::Registry& registry, permission::Ctx ctx) {
  for (const gql::RelAst& sel : ast.relations) {
    if (auto ok = append_lookup(pipeline, sel, params, Level{schema, 0, 0}, registry, ctx); !ok) {
      return ok;
    }
  }
  return {};
}

// Example: fields ["stats.total"] select the compute stats, while "statsx" does not; the result
// follows the order of schema.computes.
std::vector<std::string> selected_aggregate_columns(const SchemaDef& schema,
                                                    const std::vector<std::string>& fields) {
  std::vector<std::string> selected;
  for (const auto& [name, c] : schema.computes) {
    bool hit = std::any_of(fields.begin(), fields.end(), [&](const std::string& f) {
      return f == name || (f.size() > name.size() && f.starts_with(name) && f[name.size()] == '.');
    });
    if (hit) selected.push_back(name);
  }
  return selected;
}

namespace {

// Reads the lookup array stored as "_" plus the column. Example for column spent with rest amount:
// $count gives the array's size and ignores rest; $sum gives null for an empty array and otherwise
// {$sum: "$_spent.amount"}; $avg, $min and $max apply directly to that path.
Result<JsonValue> aggregate_expression(const std::string& column, std::string_view op,
                                       std::string_view rest) {
  JsonValue related =
      object_of("$ifNull", array_of(JsonValue("$_" + column), JsonValue(JsonArray())));
  JsonValue path("$_" + column + "." + std::string(rest));
  if (op == "$count") return object_of("$size", std::move(related));
  if (op == "$sum") {
    JsonValue empty = object_of(
        "$eq", array_of(object_of("$size", std::move(related)), JsonValue::from_unsigned(0)));
    return object_of("$cond",
                     array_of(std::move(empty), JsonValue(), object_of("$sum", std::move(path))));
  }
  if (op == "$avg" || op == "$min" || op == "$max") return object_of(std::string(op), path);
  return fail("计算列 \"" + column + "\" 的 agg 算子 " + std::string(op) +
              " 不在白名单（$count/$sum/$avg/$min/$max）");
}

}  // namespace

// Only computes that are selected, readable (no readable set means all of them) and have an agg
// get a lookup. All lookups come first, and the single $addFields comes last.
Result<JsonArray> build_computed_aggregates(const SchemaDef& schema,
                                            const schema::Registry& registry, permission::Ctx ctx,
                                            const std::vector<std::string>& selected) {
  auto readable = permission::readable_computes(schema, ctx);
  JsonArray stages;
  JsonObject fields;
  for (const auto& [name, c] : schema.computes) {
    if (std::find(selected.begin(), selected.end(), name) == selected.end()) continue;
    if (readable && !readable->contains(name)) continue;
    if (!c.agg) continue;
    if (c.agg->empty()) {
      return fail("计算列 \"" + name + "\" 的 agg 定义非法（须为 {\"$op\": \"<关系路径>\"}）");
    }
    // Only the first entry of agg is used.
    const auto& [op, path_value] = *c.agg->begin();
    // A path that is not a string is treated as empty.
    std::string_view path = path_value.is_string() ? std::string_view(path_value.as_string()) : "";
    std::string_view rel_name = head_of(path);
    // Example: "orders.amount" gives relation orders and rest amount; "orders" alone gives an
    // empty rest.
    std::string_view rest = rel_name.size() < path.size() ? path.substr(rel_name.size() + 1) : "";
    const RelationDef* rel = schema.relation(rel_name);
    if (!rel) {
      return fail("计算列 \"" + name + "\" 的 agg 引用的关系 \"" + std::string(rel_name) +
                  "\" 未在 schema 中定义");
    }
    auto target = registry.lookup(rel->model);
    if (!target) return std::unexpected(target.error());
    // With a context, the relation, the target model and, when a rest is named, that field must
    // each be readable.
    if (ctx && (!permission::can_read_relation(schema, ctx, rel_name) ||
                !permission::can_read(**target, ctx) ||
                (!rest.empty() && !permission::can_read_field(**target, ctx, rest)))) {
      return fail("ERR_PERMISSION:无访问权限");
    }
    JsonValue filter = build_join_match(schema, rel->local_field, rel->foreign_field, "aggv");
    // The owner condition is ANDed onto the join match.
    if (auto owner = permission::merge_owner_condition(**target, ctx, std::nullopt)) {
      filter = object_of("$and", array_of(std::move(filter), std::move(*owner)));
    }
    JsonObject lookup;
    lookup.set("as", JsonValue("_" + name));
    lookup.set("from", JsonValue((*target)->collection));
    lookup.set("let", object_of("aggv", build_let_value(schema, rel->local_field)));
    lookup.set("pipeline", array_of(make_stage("$match", std::move(filter))));
    stages.push_back(make_stage("$lookup", JsonValue(std::move(lookup))));
    auto expr = aggregate_expression(name, op, rest);
    if (!expr) return std::unexpected(expr.error());
    fields.set(name, std::move(*expr));
  }
  if (!fields.empty()) stages.push_back(make_stage("$addFields", JsonValue(std::move(fields))));
  return stages;
}

}  // namespace tamarind::pipeline
