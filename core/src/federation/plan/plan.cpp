/*
 * Turns a query into a federated plan: one fetch plan per database, plus hash-join edges that
 * attach rows in memory. plan_federated reads the data-source configuration and prepares the root
 * query, which covers parsing, permission and owner checks and computed-field dependencies.
 * route_relations then cuts each relation whose target lives in another database into its own unit
 * and edge. The root is planned as source "0", each cut unit is planned separately and appended,
 * and the edges follow in matching order. The data-source helpers map a schema's datasource name
 * to a SQL dialect or to Mongo through the parsed configuration.
 */
#include "federation/plan/plan.h"

#include <algorithm>

#include "command/cmd.h"
#include "command/query.h"
#include "computes/inject.h"
#include "federation/plan/route.h"
#include "gql/parser.h"
#include "pipeline/read_guard.h"
#include "pipeline/util.h"

namespace tamarind::federation {

namespace {

using value::JsonArray;

// These caps are written into the plan as maxRowsPerSource, and the text2query profile gets the
// smaller one.
constexpr uint64_t kStandardMaxRows = 100000;
constexpr uint64_t kText2QueryMaxRows = 10000;

// Only ASCII A to Z are lowered; every other byte passes through unchanged, including the bytes of
// multibyte characters.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

JsonValue optional_text(const std::optional<std::string>& s) {
  return s ? JsonValue(*s) : JsonValue();
}

JsonValue string_array(const std::vector<std::string>& items) {
  JsonArray out;
  out.reserve(items.size());
  for (const std::string& s : items) out.emplace_back(s);
  return JsonValue(std::move(out));
}

// Moves the strings out of `e`, so the edge is left emptied and must not be read afterwards.
JsonValue edge_object(JoinEdge& e) {
  JsonObject o;
  o.set("cardinality", JsonValue(std::move(e.cardinality)));
  o.set("foreign", JsonValue(std::move(e.foreign)));
  o.set("foreignAdded", JsonValue(e.foreign_added));
  o.set("key", JsonValue(std::move(e.key)));
  o.set("local", JsonValue(std::move(e.local)));
  o.set("localAdded", JsonValue(e.local_added));
  o.set("parent", JsonValue(std::move(e.parent)));
  o.set("path", string_array(e.path));
  o.set("rel", JsonValue(std::move(e.rel)));
  return JsonValue(std::move(o));
}

// Takes commands, mode and sort from the plan built for this unit and adds where it runs: the
// model, the namespace (null when the schema has none) and the source.
JsonValue unit_object(std::string key, const schema::SchemaDef& schema, JsonValue plan) {
  JsonObject o;
  JsonObject& p = plan.as_object();
  o.set("commands", std::move(*p.find("commands")));
  o.set("key", JsonValue(std::move(key)));
  o.set("mode", std::move(*p.find("mode")));
  o.set("model", JsonValue(schema.name));
  o.set("namespace", optional_text(schema.namespace_));
  o.set("sort", std::move(*p.find("sort")));
  o.set("source", JsonValue(schema.source()));
  return JsonValue(std::move(o));
}

// A parameter resolved to null counts as not given.
bool present(const std::optional<JsonValue>& v) {
  return v && !v->is_null();
}

// Everything before the routing: what plan_core does for a root query, the relation read check
// covering the relations that will be cut.
struct Prepared {
  gql::Ast ast;
  // Copied from ast after the injection steps but before plan_federated routes ast, so it still
  // holds the relations that routing cuts out; flattening applies only to non-passthrough queries.
  gql::Ast post_ast;
  computes::InjectInfo inject;
  JsonObject params;
  bool passthrough = false;
};

// Sets `schema` as a side output once the model is found, so on a later failure it is already set.
// The permission steps run only when ctx is set: root read, the relation read check, then the
// owner condition on the params. Dependency injection is skipped for passthrough queries.
Result<Prepared> prepare_root(const schema::Registry& registry, std::string_view gql,
                              const JsonObject& caller_params, permission::Ctx ctx,
                              const schema::SchemaDef*& schema) {
  Prepared p;
  p.params = caller_params;
  auto ast = gql::parse(gql);
  if (!ast) return std::unexpected(ast.error());
  p.ast = std::move(*ast);
  if (auto ok = command::context_gate(registry, ctx); !ok) return std::unexpected(ok.error());
  auto found = registry.lookup(p.ast.model);
  if (!found) return std::unexpected(found.error());
  schema = *found;
  if (ctx) {
    if (!permission::can_read(*schema, ctx)) return fail("ERR_PERMISSION:无访问权限");
    if (auto ok = pipeline::check_root_reads(p.ast, p.params, registry, ctx); !ok) {
      return std::unexpected(ok.error());
    }
    command::apply_owner_condition(p.ast, p.params, *schema, ctx);
  }
  p.passthrough = command::is_passthrough(p.ast, p.params);
  if (!p.passthrough) {
    auto rel = computes::inject_rel_deps(p.ast, *schema);
    if (!rel) return std::unexpected(rel.error());
    p.inject = std::move(*rel);
    p.inject.fields = computes::inject_field_deps(p.ast.fields, *schema);
  }
  if (ctx) {
    if (auto ok = command::check_selected_relations(p.ast.relations, *schema, registry, ctx); !ok) {
      return std::unexpected(ok.error());
    }
  }
  p.post_ast = p.ast;
  if (!p.passthrough) {
    pipeline::flatten_object_selections(p.post_ast.fields, p.post_ast.relations, *schema);
  }
  return p;
}

// A passthrough $lookup in the form of a relation whose model lives in another database: the
// root's database has no such table.
bool joins_elsewhere(const Routing& r, const schema::SchemaDef& schema, const gql::Ast& ast,
                     const JsonObject& params) {
  // A missing or non-array pipeline parameter means no stages. Stages without $lookup, lookups
  // matching no relation, and models that fail to resolve are skipped, so only a resolved relation
  // in another database returns true.
  auto stages = pipeline::resolve_param_ref(ast.args, "pipeline", params);
  if (!stages || !stages->is_array()) return false;
  for (const JsonValue& stage : stages->as_array()) {
    const JsonValue* lookup = stage.get("$lookup");
    const schema::RelationDef* rel =
        lookup ? pipeline::relation_of_lookup(schema, r.registry, *lookup) : nullptr;
    if (!rel) continue;
    auto target = r.registry.lookup(rel->model);
    if (target && !same_database(r, schema, **target)) return true;
  }
  return false;
}

}  // namespace

// Each kind is lowered first: mongo or mongodb give Mongo, any other kind must name a SQL dialect,
// and the first unknown kind fails the whole configuration.
Result<DataSourceConfig> parse_ds_config(const JsonValue* config) {
  DataSourceConfig out;
  const JsonValue* sources = config ? config->get("sources") : nullptr;
  if (!sources || !sources->is_object()) return out;
  for (const auto& [name, kind] : sources->as_object()) {
    if (!kind.is_string()) return fail("数据源 " + name + " 的 kind 必须是字符串");
    std::string lowered = lower_ascii(kind.as_string());
    if (lowered == "mongo" || lowered == "mongodb") {
      out.emplace_back(name, Backend{});
      continue;
    }
    auto sql = dialect::parse_backend(lowered);
    if (!sql) return std::unexpected(sql.error());
    out.emplace_back(name, Backend{*sql});
  }
  return out;
}

Result<Backend> resolve_backend(const DataSourceConfig& config,
                                const std::optional<std::string>& name) {
  // Example: with config [("a", Mongo)], an unset name finds no "default" and returns Mongo, while
  // the name "b" fails.
  std::string_view wanted = name ? std::string_view(*name) : std::string_view("default");
  for (const auto& [n, backend] : config) {
    if (n == wanted) return backend;
  }
  if (name) return fail("schema 绑定的数据源未在配置中声明: " + *name);
  return Backend{};
}

Result<std::string_view> resolve_datasource(const schema::Registry& registry,
                                            std::string_view schema_name, const JsonValue* config) {
  auto schema = registry.lookup(schema_name);
  if (!schema) return std::unexpected(schema.error());
  auto parsed = parse_ds_config(config);
  if (!parsed) return std::unexpected(parsed.error());
  auto backend = resolve_backend(*parsed, (*schema)->datasource);
  if (!backend) return std::unexpected(backend.error());
  return backend->name();
}

Result<JsonValue> plan_federated(const schema::Registry& registry, std::string_view gql,
                                 const JsonObject& params, permission::Ctx ctx,
                                 const JsonValue* ds_config) {
  auto config = parse_ds_config(ds_config);
  if (!config) return std::unexpected(config.error());
  const schema::SchemaDef* schema = nullptr;
  auto prepared = prepare_root(registry, gql, params, ctx, schema);
  if (!prepared) return std::unexpected(prepared.error());
  Prepared& p = *prepared;

  Routing r{registry, *config, p.params, {}, {}, {}};
  // Cuts cross-database relations out of p.ast in place and adds their join fields to the
  // remaining selections; the empty path marks the root.
  if (auto ok = route_relations(r, *schema, p.ast.fields, p.ast.relations, {}); !ok) {
    return std::unexpected(ok.error());
  }
  // Must follow routing, since it looks for edges already cut at the root.
  check_cross_source_sort(r, p.ast);
  // A user pipeline cannot be split across sources, whether the cut comes from a relation
  // selection or from one of its own $lookup stages.
  if (p.passthrough && (!r.edges.empty() || joins_elsewhere(r, *schema, p.ast, p.params))) {
    return fail("联邦查询不支持用户 $pipeline（无法跨源下推）");
  }
  // Group rows carry only their keys and aggregates: nothing to join a cut relation by.
  if (!r.edges.empty() && present(pipeline::resolve_param_ref(p.ast.args, "group", p.params))) {
    return fail("$group 查询不支持关系字段（选择集仅可为 by 键 / agg 别名，无关系下钻）");
  }
  // Shallower edges come first, so a parent is joined before its children. Units are stable-sorted
  // below by depth, which equals their edge's path length, and both lists were filled together, so
  // edge i stays paired with source i+1. Example: with root→a→b both cut, routing records b (key
  // "1") before a (key "2"), so sources become 0, 2, 1.
  std::stable_sort(r.edges.begin(), r.edges.end(), [](const JoinEdge& a, const JoinEdge& b) {
    return a.path.size() < b.path.size();
  });

  auto root = command::plan_build(std::move(p.ast), p.post_ast, p.inject, std::move(p.params),
                                  registry, ctx);
  if (!root) return std::unexpected(root.error());
  // Taken out of the root plan so that it appears once, at the top level of the output.
  JsonValue postprocess = std::move(*root->as_object().find("postprocess"));
  JsonArray sources;
  sources.reserve(r.units.size() + 1);
  sources.push_back(unit_object("0", *schema, std::move(*root)));

  std::stable_sort(r.units.begin(), r.units.end(),
                   [](const FetchUnit& a, const FetchUnit& b) { return a.depth < b.depth; });
  for (FetchUnit& unit : r.units) {
    auto target = registry.lookup(unit.model);
    if (!target) return std::unexpected(target.error());
    // Each unit takes the caller's parameters as given, and its own owner condition.
    auto plan = command::plan_core(std::move(unit.query), params, registry, ctx,
                                   pipeline::QueryScope::kRelation);
    if (!plan) return std::unexpected(plan.error());
    sources.push_back(unit_object(std::move(unit.key), **target, std::move(*plan)));
  }

  JsonArray edges;
  edges.reserve(r.edges.size());
  for (JoinEdge& e : r.edges) edges.push_back(edge_object(e));
  JsonObject join;
  join.set("edges", JsonValue(std::move(edges)));
  join.set("type", JsonValue("hash"));

  JsonObject out;
  out.set("degraded", JsonValue(std::move(r.degraded)));
  out.set("join", JsonValue(std::move(join)));
  out.set("kind", JsonValue("federated"));
  bool t2q = registry.profile() == schema::QueryProfile::kText2Query;
  out.set("maxRowsPerSource",
          JsonValue::from_unsigned(t2q ? kText2QueryMaxRows : kStandardMaxRows));
  out.set("postprocess", std::move(postprocess));
  out.set("root", JsonValue(schema->name));
  out.set("sources", JsonValue(std::move(sources)));
  out.set("v", JsonValue::from_unsigned(2));
  return JsonValue(std::move(out));
}

}  // namespace tamarind::federation
