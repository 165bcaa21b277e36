/*
 * Splits a query along database boundaries. route_relations walks relation selections depth first.
 * Each relation whose target is not in its parent's database is removed and turned by cut into a
 * FetchUnit holding the relation's own query, plus a JoinEdge describing how to attach its rows in
 * memory. Join fields are added to both field lists when the caller's selection would leave them
 * out. Parts that cannot be pushed down any more are recorded in Routing::degraded or refused.
 */
#include "federation/plan/route.h"

#include <algorithm>
#include <array>

#include "pipeline/lookup.h"
#include "pipeline/util.h"

namespace tamarind::federation {

namespace {

// A larger limit is reported under text2query, not refused.
constexpr double kText2QueryRelationLimit = 1000;

// An empty list means every field: a join field added to it would narrow it to that field.
bool add_selected_field(std::vector<std::string>& fields, const std::string& name) {
  // The result becomes local_added or foreign_added in cut; empty names, _id and names already
  // listed are never added.
  if (fields.empty() || name.empty() || name == "_id") return false;
  if (std::find(fields.begin(), fields.end(), name) != fields.end()) return false;
  fields.push_back(name);
  return true;
}

// Like resolve_param_ref, but a parameter resolved to null counts as absent.
std::optional<JsonValue> present_param(const gql::ArgMap& args, std::string_view name,
                                       const JsonObject& params) {
  auto v = pipeline::resolve_param_ref(args, name, params);
  if (v && v->is_null()) return std::nullopt;
  return v;
}

// Each of sort, skip and limit that is given is reported once, since the cut unit runs the
// relation's arguments as a single query rather than per parent.
void note_child_paging(Routing& r, const schema::SchemaDef& parent, const gql::RelAst& sel) {
  constexpr std::array<std::string_view, 3> kArgs{"sort", "skip", "limit"};
  for (std::string_view arg : kArgs) {
    if (!present_param(sel.args, arg, r.params)) continue;
    r.degraded.push_back(degraded_entry(
        "crossSourceChildPaging",
        "跨源关系 " + parent.name + "." + sel.name + " 的 $" + std::string(arg) + " 无法按父下推",
        "把该关系的 $sort/$skip/$limit 上移到根查询，或由 Host 在内存 join 后自行分页"));
  }
  // The unit keeps the relation's own limit, which text2query caps: the cap is said, not silent.
  if (r.registry.profile() != schema::QueryProfile::kText2Query) return;
  auto limit = present_param(sel.args, "limit", r.params);
  // Example: limit 5000 under text2query yields both a crossSourceChildPaging and a
  // crossSourceChildLimitCapped entry; exactly 1000, or a non-number limit, gives only the first.
  if (limit && limit->is_number() && limit->as_number().to_double() > kText2QueryRelationLimit) {
    r.degraded.push_back(degraded_entry("crossSourceChildLimitCapped",
                                        "跨源关系 " + parent.name + "." + sel.name +
                                            " 的 $limit 超过 text2query 上限 1000，按 1000 取数",
                                        "缩小该关系的 $limit，或把分页上移到根查询"));
  }
}

// A computed aggregate column is computed by the database that holds the node, which cannot
// read a relation living in another one.
Result<void> check_aggregates(const Routing& r, const schema::SchemaDef& schema,
                              const std::vector<std::string>& fields) {
  // Only the head of the first agg entry's string path is read as a relation; other shapes and
  // relations without a model are skipped, and a model that fails to resolve fails routing.
  for (const std::string& name : pipeline::selected_aggregate_columns(schema, fields)) {
    const schema::ComputeDef* c = schema.compute(name);
    if (!c || !c->agg || c->agg->empty()) continue;
    const JsonValue& path = c->agg->begin()->second;
    if (!path.is_string()) continue;
    std::string rel_name(pipeline::head_of(path.as_string()));
    const schema::RelationDef* rel = schema.relation(rel_name);
    if (!rel || rel->model.empty()) continue;
    auto target = r.registry.lookup(rel->model);
    if (!target) return std::unexpected(target.error());
    if (same_database(r, schema, **target)) continue;
    return fail("计算列 " + schema.name + "." + name + " 聚合跨源关系 " + rel_name +
                "，联邦查询无法在源内计算（拒绝静默降级）");
  }
  return {};
}

// `path` is the parent's path, so a relation cut at the root has depth 0. The key is the unit's
// position plus one because "0" is the root.
Result<void> cut(Routing& r, const schema::SchemaDef& parent, const schema::SchemaDef& target,
                 const schema::RelationDef& rel, std::vector<std::string>& fields, gql::RelAst sel,
                 const std::vector<std::string>& path) {
  // Checked before anything changes, so a bad cardinality leaves `fields` and `r` untouched.
  if (rel.type != "one" && rel.type != "many") {
    return fail("跨源关系 " + parent.name + "." + sel.name +
                " 的 cardinality 非法（须为 one/many，实际 " + rel.type + "）");
  }
  JoinEdge edge;
  edge.local_added = add_selected_field(fields, rel.local_field);
  edge.foreign_added = add_selected_field(sel.fields, rel.foreign_field);
  note_child_paging(r, parent, sel);

  FetchUnit unit;
  unit.key = std::to_string(r.units.size() + 1);
  unit.source = std::string(target.source());
  unit.ns = target.namespace_;
  unit.model = target.name;
  unit.query.model = target.name;
  unit.query.args = std::move(sel.args);
  unit.query.fields = std::move(sel.fields);
  unit.query.relations = std::move(sel.relations);
  unit.depth = path.size();

  edge.parent = parent.name;
  edge.rel = std::move(sel.name);
  edge.local = rel.local_field;
  edge.foreign = rel.foreign_field;
  edge.cardinality = rel.type;
  edge.path = path;
  edge.key = unit.key;
  r.units.push_back(std::move(unit));
  r.edges.push_back(std::move(edge));
  return {};
}

}  // namespace

bool same_database(const Routing& r, const schema::SchemaDef& parent,
                   const schema::SchemaDef& target) {
  // On one source, two SQL backends count as one database whatever their namespaces. Otherwise,
  // including when either datasource fails to resolve, the namespaces must be equal, and two unset
  // ones are.
  if (parent.source() != target.source()) return false;
  auto p = resolve_backend(r.config, parent.datasource);
  auto t = resolve_backend(r.config, target.datasource);
  if (p && t && !p->is_mongo() && !t->is_mongo()) return true;
  return parent.namespace_ == target.namespace_;
}

JsonValue degraded_entry(std::string code, std::string message, std::string hint) {
  JsonObject e;
  e.set("code", JsonValue(std::move(code)));
  e.set("hint", JsonValue(std::move(hint)));
  e.set("layer", JsonValue("federation"));
  e.set("message", JsonValue(std::move(message)));
  return JsonValue(std::move(e));
}

// Children are routed before their parent is cut, because cut moves the selection into the unit;
// nested cuts and join fields thus land in the unit's query. After an erase, i stays put so the
// next selection is read from the same index.
Result<void> route_relations(Routing& r, const schema::SchemaDef& schema,
                             std::vector<std::string>& fields, std::vector<gql::RelAst>& relations,
                             const std::vector<std::string>& path) {
  // Only the root evaluates computed aggregate columns.
  if (path.empty()) {
    if (auto ok = check_aggregates(r, schema, fields); !ok) return ok;
  }
  for (size_t i = 0; i < relations.size();) {
    gql::RelAst& sel = relations[i];
    const schema::RelationDef* rel = schema.relation(sel.name);
    if (!rel || rel->model.empty()) {
      ++i;
      continue;
    }
    auto target = r.registry.lookup(rel->model);
    if (!target) return std::unexpected(target.error());
    std::vector<std::string> below = path;
    below.push_back(sel.name);
    if (auto ok = route_relations(r, **target, sel.fields, sel.relations, below); !ok) return ok;
    if (same_database(r, schema, **target)) {
      ++i;
      continue;
    }
    gql::RelAst taken = std::move(sel);
    relations.erase(relations.begin() + static_cast<std::ptrdiff_t>(i));
    if (auto ok = cut(r, schema, **target, *rel, fields, std::move(taken), path); !ok) return ok;
  }
  return {};
}

void check_cross_source_sort(Routing& r, const gql::Ast& root) {
  auto sort = pipeline::resolve_param_ref(root.args, "sort", r.params);
  if (!sort || !sort->is_object()) return;
  for (const auto& [key, dir] : sort->as_object()) {
    // The head is the text before the first dot, or the whole key: {"author.name": 1} is reported
    // only when author was cut at the root.
    std::string_view head = std::string_view(key).substr(0, key.find('.'));
    bool cut_here = std::any_of(r.edges.begin(), r.edges.end(),
                                [&](const JoinEdge& e) { return e.path.empty() && e.rel == head; });
    if (!cut_here) continue;
    r.degraded.push_back(degraded_entry("crossSourceSort", "跨源排序无法下推: " + key,
                                        "排序改用本源字段，或由 Host 在内存 join 后自行排序"));
  }
}

}  // namespace tamarind::federation
