/*
 * Plans a GQL read into database commands for the host to run. plan_core gates the context, checks
 * read permission and the caller's root reads, merges the owner condition into the root condition,
 * collects asynchronous column injections and builds a flattened post-processing AST before
 * handing off to plan_build. plan_build builds the pipeline stages and picks one of three modes: a
 * find when only a $match remains, a two-phase aggregate that pages ids before running joins, or a
 * single aggregate. Phase 2 of the two-phase mode matches on a phase1.ids placeholder.
 * restore_sort_order reorders phase-2 items to follow a given id list.
 */
#include "command/query.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "command/cmd.h"
#include "gql/lexer.h"
#include "gql/parser.h"
#include "pipeline/build.h"
#include "pipeline/read_guard.h"
#include "pipeline/util.h"
#include "pipeline/validate.h"
#include "value/json_text.h"

namespace tamarind::command {

namespace {

using value::JsonArray;

// Reserved parameter that holds the owner condition when the query had no condition argument of
// its own.
constexpr std::string_view kOwnerParam = "__core_owner__";

JsonValue one() {
  return JsonValue::from_unsigned(1);
}

// Applies the owner condition of a non-admin caller to the root condition.
void merge_owner(gql::Ast& ast, JsonObject& params, const schema::SchemaDef& schema,
                 permission::Ctx ctx) {
  // With a condition argument, the referenced parameter is replaced by the merged condition, or
  // erased when the merge yields nothing. Without one, a new argument pointing at kOwnerParam is
  // added only if the merge produced something.
  auto arg = ast.args.find("condition");
  if (arg != ast.args.end()) {
    std::string key = arg->second.empty() ? std::string() : arg->second.substr(1);
    // Taken out: the parameter is set again (or erased) right below.
    std::optional<JsonValue> current;
    if (JsonValue* v = params.find(key)) current = std::move(*v);
    auto merged = permission::merge_owner_condition(schema, ctx, std::move(current));
    if (merged) {
      params.set(std::move(key), std::move(*merged));
    } else {
      params.erase(key);
    }
    return;
  }
  auto merged = permission::merge_owner_condition(schema, ctx, std::nullopt);
  if (!merged) return;
  // Stored with a leading "@" so the reference reads back like the others, which drop their first
  // character to get the key.
  ast.args["condition"] = "@" + std::string(kOwnerParam);
  params.set(std::string(kOwnerParam), std::move(*merged));
}

Result<void> check_relations_readable(const std::vector<gql::RelAst>& relations,
                                      const schema::SchemaDef& schema,
                                      const schema::Registry& registry, permission::Ctx ctx) {
  // Walks the selected relation tree depth first, checking each nested selection against its
  // target schema. Relation names the schema does not declare are skipped. The first relation
  // whose link or target model is unreadable fails the whole query.
  for (const gql::RelAst& rel : relations) {
    const schema::RelationDef* def = schema.relation(rel.name);
    if (!def) continue;
    auto target = registry.lookup(def->model);
    if (!target) return std::unexpected(target.error());
    if (!permission::can_read_relation(schema, ctx, rel.name) ||
        !permission::can_read(**target, ctx)) {
      return fail("ERR_PERMISSION:无访问权限");
    }
    if (auto ok = check_relations_readable(rel.relations, **target, registry, ctx); !ok) {
      return ok;
    }
  }
  return {};
}

bool has_stage(const JsonValue& stage, std::string_view key) {
  return stage.is_object() && stage.as_object().contains(key);
}

// Sort, skip and limit are treated together as paging, which two-phase plans move into phase 1.
bool is_paging_stage(const JsonValue& stage) {
  return has_stage(stage, "$sort") || has_stage(stage, "$skip") || has_stage(stage, "$limit");
}

// Returns the first stage holding the key, or null; later stages with the same key are ignored.
const JsonValue* first_stage(const JsonArray& stages, std::string_view key) {
  for (const JsonValue& s : stages)
    if (has_stage(s, key)) return &s;
  return nullptr;
}

// Relation-predicate lookups ("__rp...") only filter the root; they do not join.
bool is_relation_lookup(const JsonValue& stage) {
  // Any stage that is not a $lookup is not a join, and neither is a $lookup whose "as" is a string
  // starting with "__rp".
  const JsonValue* lookup = stage.get("$lookup");
  if (!lookup) return false;
  const JsonValue* as = lookup->get("as");
  return !as || !as->is_string() || !as->as_string().starts_with("__rp");
}

// A sort by a computed aggregate column follows the stages that compute it; phase one of a
// two-phase plan would sort without them.
bool sorts_computed(const JsonArray& stages) {
  // Only $sort stages at or after the first $addFields count; with no $addFields the result is
  // false.
  auto added = std::find_if(stages.begin(), stages.end(),
                            [](const JsonValue& s) { return has_stage(s, "$addFields"); });
  return std::any_of(added, stages.end(), [](const JsonValue& s) { return has_stage(s, "$sort"); });
}

JsonValue aggregate_command(const schema::SchemaDef& schema, JsonArray stages) {
  JsonObject cmd = make_command("aggregate", schema);
  cmd.set("pipeline", JsonValue(std::move(stages)));
  return JsonValue(std::move(cmd));
}

// Only reached when a join stage exists, as plan_build checks joins before choosing this mode, so
// the scan for r stops at the index of the first join.
JsonArray two_phase_commands(const schema::SchemaDef& schema, JsonArray stages,
                             std::optional<JsonObject> projection) {
  size_t r = 0;
  while (!is_relation_lookup(stages[r])) ++r;
  // Paging that precedes the first join (computed aggregates come after $limit) must not be
  // applied twice: it is re-added once below. Stages are moved out, so the paging ones are
  // located first and taken last, after phase 2 has skipped them.
  std::array<JsonValue*, 3> paging{};
  constexpr std::array<std::string_view, 3> kPagingKeys{"$sort", "$skip", "$limit"};
  // Finds the first stage for each paging key anywhere in the list, not only before r. The
  // pointers stay valid because stages is never resized, only moved from.
  for (size_t k = 0; k < paging.size(); ++k) {
    auto it = std::find_if(stages.begin(), stages.end(),
                           [&](const JsonValue& s) { return has_stage(s, kPagingKeys[k]); });
    if (it != stages.end()) paging[k] = &*it;
  }
  JsonArray phase1;
  phase1.reserve(r + paging.size() + 1);
  // Pre-join stages go to phase 1 without paging; paging is appended after phase 2 is built.
  for (size_t i = 0; i < r; ++i) {
    if (!is_paging_stage(stages[i])) phase1.push_back(std::move(stages[i]));
  }

  JsonObject in;
  // Phase 2 is restricted to phase 1's ids through a placeholder string, not through real ids.
  in.set("$in", JsonValue("{{phase1.ids}}"));
  JsonObject match;
  match.set("_id", JsonValue(std::move(in)));
  JsonArray phase2;
  phase2.reserve(stages.size() - r + 2);
  phase2.push_back(pipeline::make_stage("$match", JsonValue(std::move(match))));
  // Every post-join stage except paging moves into phase 2, so the joins run only over the page's
  // documents.
  for (size_t i = r; i < stages.size(); ++i) {
    if (is_paging_stage(stages[i])) continue;
    phase2.push_back(std::move(stages[i]));
  }
  if (projection) {
    phase2.push_back(pipeline::make_stage("$project", JsonValue(std::move(*projection))));
  }

  // Paging is appended in the fixed order sort, skip, limit, whatever its order in the built
  // pipeline.
  for (size_t k = 0; k < paging.size(); ++k) {
    if (!paging[k]) continue;
    // A stage holding two paging keys is found twice: only its last use may take it.
    bool later = std::find(paging.begin() + static_cast<std::ptrdiff_t>(k) + 1, paging.end(),
                           paging[k]) != paging.end();
    // If one stage holds both $sort and $limit, paging[0] and paging[2] point at it: k=0 copies it
    // and k=2 moves it, so phase 1 receives it twice.
    if (later) {
      phase1.push_back(*paging[k]);
    } else {
      phase1.push_back(std::move(*paging[k]));
    }
  }
  JsonObject id_only;
  id_only.set("_id", one());
  // Phase 1 returns only ids, which phase 2 matches on.
  phase1.push_back(pipeline::make_stage("$project", JsonValue(std::move(id_only))));

  JsonArray commands;
  commands.push_back(aggregate_command(schema, std::move(phase1)));
  commands.push_back(aggregate_command(schema, std::move(phase2)));
  return commands;
}

// The projection of a passthrough query: declared root fields the caller may read.
std::optional<JsonObject> passthrough_projection(const gql::Ast& ast,
                                                 const schema::SchemaDef& schema,
                                                 permission::Ctx ctx) {
  // A readable set that is absent means no field restriction applies, so every declared field is
  // kept.
  auto readable = permission::readable_fields(schema, ctx);
  JsonObject p;
  bool declared = false;
  for (const std::string& f : ast.fields) {
    // _id and undeclared names are neither projected nor counted as declared.
    if (f == "_id" || !schema.field(f)) continue;
    declared = true;
    // Trimmed to {_id} rather than dropped: no projection would return every field.
    if (readable && !readable->contains(f)) continue;
    p.set(f, one());
  }
  // When no declared field is selected, a restricted caller whose readable set is smaller than the
  // schema's field list gets exactly its readable fields; otherwise no projection is returned.
  if (!declared && permission::is_restricted(ctx) && readable->size() < schema.fields.size()) {
    for (const std::string& f : *readable) p.set(f, one());
    declared = true;
  }
  if (!declared) return std::nullopt;
  // _id is added to every projection this returns.
  p.set("_id", one());
  return p;
}

JsonValue postprocess_object(const gql::Ast& post_ast, const computes::InjectInfo& inject) {
  JsonObject pp;
  pp.set("ast", gql::ast_to_json(post_ast));
  // An empty InjectInfo is written as JSON null.
  pp.set("inject", inject.empty() ? JsonValue() : inject.to_json());
  return JsonValue(std::move(pp));
}

}  // namespace

void apply_owner_condition(gql::Ast& ast, JsonObject& params, const schema::SchemaDef& schema,
                           permission::Ctx ctx) {
  // Exposes merge_owner outside this file; plan_core calls merge_owner directly.
  merge_owner(ast, params, schema, ctx);
}

Result<void> check_selected_relations(const std::vector<gql::RelAst>& relations,
                                      const schema::SchemaDef& schema,
                                      const schema::Registry& registry, permission::Ctx ctx) {
  return check_relations_readable(relations, schema, registry, ctx);
}

bool is_passthrough(const gql::Ast& ast, const JsonObject& params) {
  // A query is passthrough only when its pipeline argument resolves to an array; any other value,
  // or none, plans normally.
  auto p = pipeline::resolve_param_ref(ast.args, "pipeline", params);
  return p && p->is_array();
}

Result<JsonValue> plan_query(const schema::Registry& registry, std::string_view gql,
                             JsonObject params, permission::Ctx ctx) {
  auto ast = gql::parse(gql);
  if (!ast) return std::unexpected(ast.error());
  return plan_core(std::move(*ast), std::move(params), registry, ctx);
}

Result<JsonValue> plan_core(gql::Ast ast, JsonObject params, const schema::Registry& registry,
                            permission::Ctx ctx, pipeline::QueryScope rule) {
  if (auto ok = context_gate(registry, ctx); !ok) return std::unexpected(ok.error());
  auto schema = registry.lookup(ast.model);
  if (!schema) return std::unexpected(schema.error());
  // A ctx that tests false skips can_read, the root-read check and the owner merge alike.
  if (ctx) {
    if (!permission::can_read(**schema, ctx)) return fail("ERR_PERMISSION:无访问权限");
    // The caller's own keys, before the owner condition (which is the core's) joins them.
    if (auto ok = pipeline::check_root_reads(ast, params, registry, ctx); !ok) {
      return std::unexpected(ok.error());
    }
    merge_owner(ast, params, **schema, ctx);
  }
  computes::InjectInfo inject;
  bool passthrough = is_passthrough(ast, params);
  // Only the root's asynchronous columns run on the host: a relation fetched as a query of its
  // own needs nothing injected, and an injection would narrow "every field" to it.
  if (!passthrough && rule != pipeline::QueryScope::kRelation) {
    auto rel = computes::inject_rel_deps(ast, **schema);
    if (!rel) return std::unexpected(rel.error());
    inject = std::move(*rel);
    // Overwrites fields after the relation dependencies are taken, so field dependencies come from
    // ast.fields alone.
    inject.fields = computes::inject_field_deps(ast.fields, **schema);
  }
  // Copied after the owner merge; flattening the copy leaves ast, which builds the pipeline,
  // unchanged.
  gql::Ast post_ast = ast;
  if (!passthrough) {
    pipeline::flatten_object_selections(post_ast.fields, post_ast.relations, **schema);
  }
  return plan_build(std::move(ast), post_ast, inject, std::move(params), registry, ctx, rule);
}

Result<JsonValue> plan_build(gql::Ast ast, const gql::Ast& post_ast,
                             const computes::InjectInfo& inject, JsonObject params,
                             const schema::Registry& registry, permission::Ctx ctx,
                             pipeline::QueryScope rule) {
  // The gate and schema lookup run again here, independent of any earlier run in plan_core.
  if (auto ok = context_gate(registry, ctx); !ok) return std::unexpected(ok.error());
  auto found = registry.lookup(ast.model);
  if (!found) return std::unexpected(found.error());
  const schema::SchemaDef& schema = **found;
  if (ctx) {
    if (auto ok = check_relations_readable(ast.relations, schema, registry, ctx); !ok) {
      return std::unexpected(ok.error());
    }
  }
  bool passthrough = is_passthrough(ast, params);
  auto built = pipeline::build_query_pipeline(ast, params, registry, ctx, rule);
  if (!built) return std::unexpected(built.error());
  JsonArray& stages = *built;

  // A $group anywhere in the stages counts as grouped: no projection is built and postprocess is
  // null.
  bool grouped = std::any_of(stages.begin(), stages.end(),
                             [](const JsonValue& s) { return has_stage(s, "$group"); });
  std::optional<JsonObject> projection;
  if (passthrough) {
    projection = passthrough_projection(ast, schema, ctx);
  } else if (!grouped) {
    projection = pipeline::build_projection(ast, schema, ctx);
  }

  JsonObject plan;
  plan.set("collection", JsonValue(schema.collection));
  plan.set("sort", JsonValue());
  JsonArray commands;
  const JsonValue* sort = first_stage(stages, "$sort");
  bool paged = first_stage(stages, "$skip") || first_stage(stages, "$limit");
  bool joins = std::any_of(stages.begin(), stages.end(), is_relation_lookup);
  // A non-passthrough pipeline reduced to a single $match becomes a find, with the filter moved
  // out of that stage.
  if (!passthrough && stages.size() == 1 && has_stage(stages[0], "$match")) {
    plan.set("mode", JsonValue("find"));
    JsonObject cmd = make_command("find", schema);
    cmd.set("filter", std::move(*stages[0].as_object().find("$match")));
    cmd.set("projection", projection ? JsonValue(std::move(*projection)) : JsonValue());
    commands.push_back(JsonValue(std::move(cmd)));
  } else if (!passthrough && !grouped && joins && paged && !sorts_by_relation(sort) &&
             !sorts_computed(stages)) {
    plan.set("mode", JsonValue("two_phase"));
    // The first $sort stage is reported so results can be reordered; restore_sort_order only tests
    // whether a sort is present.
    plan.set("sort", sort ? *sort : JsonValue());
    commands = two_phase_commands(schema, std::move(stages), std::move(projection));
  } else {
    plan.set("mode", JsonValue("aggregate"));
    if (projection) {
      stages.push_back(pipeline::make_stage("$project", JsonValue(std::move(*projection))));
    }
    // Only this single-aggregate path runs check_pipeline_stages, after the projection stage has
    // been appended.
    if (auto ok = pipeline::check_pipeline_stages(stages); !ok) {
      return std::unexpected(ok.error());
    }
    commands.push_back(aggregate_command(schema, std::move(stages)));
  }
  plan.set("commands", JsonValue(std::move(commands)));
  plan.set("postprocess",
           passthrough || grouped ? JsonValue() : postprocess_object(post_ast, inject));
  return JsonValue(std::move(plan));
}

Result<JsonValue> build_pipeline(const schema::Registry& registry, std::string_view gql,
                                 const JsonObject& params, permission::Ctx ctx) {
  // Returns the tokens, AST, raw stages and projection without building commands; unlike
  // plan_core, it neither calls context_gate nor merges the owner condition.
  std::vector<gql::Token> tokens = gql::lex(gql);
  auto ast = gql::parse_tokens(tokens);
  if (!ast) return std::unexpected(ast.error());
  JsonObject result;
  result.set("tokens", gql::tokens_to_json(tokens));
  result.set("ast", gql::ast_to_json(*ast));
  auto schema = registry.lookup(ast->model);
  if (!schema) return std::unexpected(schema.error());
  if (auto ok = pipeline::check_root_reads(*ast, params, registry, ctx); !ok) {
    return std::unexpected(ok.error());
  }
  auto stages = pipeline::build_query_pipeline(*ast, params, registry, ctx);
  if (!stages) return std::unexpected(stages.error());
  auto projection = pipeline::build_projection(*ast, **schema, ctx);
  result.set("pipeline", JsonValue(std::move(*stages)));
  result.set("projection", projection ? JsonValue(std::move(*projection)) : JsonValue());
  return JsonValue(std::move(result));
}

bool sorts_by_relation(const JsonValue* sort) {
  // Any dotted key in the $sort spec counts as a relation sort, for example {"author.name": 1}; a
  // non-object spec never does.
  if (!sort) return false;
  const JsonValue* spec = sort->get("$sort");
  if (!spec || !spec->is_object()) return false;
  for (const auto& [key, v] : spec->as_object()) {
    if (key.find('.') != std::string::npos) return true;
  }
  return false;
}

namespace {

// Normalizes ids for matching: strings as they are, {$oid: x} objects as x, null or absent as
// "null", anything else as JSON text. An $oid object and its plain string therefore match.
std::string sort_key(const JsonValue* v) {
  if (!v || v->is_null()) return "null";
  if (v->is_string()) return v->as_string();
  if (const std::string* oid = v->get_string("$oid")) return *oid;
  return value::to_json_text(*v);
}

}  // namespace

JsonValue restore_sort_order(JsonValue items, const JsonValue& ids, const JsonValue* sort) {
  // A non-array items value is treated as an empty list, and a non-array ids value as an empty id
  // list.
  JsonArray list = items.is_array() ? std::move(items.as_array()) : JsonArray();
  const JsonArray empty;
  const JsonArray& id_list = ids.is_array() ? ids.as_array() : empty;
  // Reordering happens only with a sort and at least two ids; otherwise items keep their input
  // order.
  if (sort && id_list.size() >= 2) {
    std::unordered_map<std::string, size_t> position;
    // try_emplace keeps the first position of a duplicated id.
    for (size_t i = 0; i < id_list.size(); ++i) position.try_emplace(sort_key(&id_list[i]), i);
    std::vector<std::pair<size_t, size_t>> order;  // (position, input index)
    order.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      auto it = position.find(sort_key(list[i].get("_id")));
      // Items whose _id is not in the list get position id_list.size() and sort after all known
      // ones, in input order. Example: ids [b,a] and items [a,x,b] give positions 1,2,0 and output
      // b,a,x.
      order.emplace_back(it == position.end() ? id_list.size() : it->second, i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    JsonArray sorted;
    sorted.reserve(list.size());
    for (const auto& [pos, i] : order) sorted.push_back(std::move(list[i]));
    list = std::move(sorted);
  }
  JsonObject result;
  result.set("items", JsonValue(std::move(list)));
  return JsonValue(std::move(result));
}

}  // namespace tamarind::command
