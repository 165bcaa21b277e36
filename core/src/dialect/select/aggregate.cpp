// Aggregate pipelines as one SELECT: LEFT JOINs for relation lookups (window-paged when the
// relation pages), grouped sub-selects for computed aggregates, pushed-down sort and paging.
#include <algorithm>
#include <iterator>
#include <memory>

#include "dialect/filter.h"
#include "dialect/select/group_agg.h"
#include "dialect/select/relation_agg.h"
#include "dialect/select/select.h"
#include "dialect/translate.h"

namespace tamarind::dialect {

using namespace std::string_view_literals;

namespace {

using value::JsonObject;

// A lookup's filter: the conditions of its sub-pipeline, all of which must hold. They point into
// the command, except the ones rebuilt here (kept alive by `owned`).
struct SubFilter {
  std::vector<const JsonValue*> parts;
  std::vector<std::unique_ptr<JsonValue>> owned;
};

struct JoinSpec {
  size_t index = 0;
  std::optional<size_t> parent;
  std::string relation;
  std::string target_model, local_field, foreign_field;
  bool is_one = false;
  std::vector<std::string> path;
  std::vector<bool> ones;
  std::optional<SubFilter> filter;
  const JsonObject* sort = nullptr;
  std::optional<int64_t> skip, limit;
  // The fields the sub-pipeline's $project keeps; none keeps every field.
  std::optional<std::vector<std::string>> projected;
};

struct AggLookup {
  std::string column, relation, op;
  std::optional<std::string> field;
  std::string target_model, local_field, foreign_field;
  std::optional<SubFilter> filter;
};

struct SortKey {
  std::string key;
  bool descending;
};

struct Walk {
  const Dialect* dialect = nullptr;
  std::vector<const JsonValue*> matches;
  std::vector<SortKey> sort;
  int64_t skip = 0;
  std::optional<int64_t> limit;
  std::optional<std::vector<std::string>> fields;
  std::vector<JoinSpec> joins;
  std::vector<AggLookup> aggs;
  // A grouping pipeline: its $group, what follows it, and the first stage before it that the
  // grouped statement could not honour.
  std::optional<SqlGroup> group;
  GroupTail tail;
  std::string_view before_group;
  std::vector<SqlRelationPredicate> predicates;
};

// A $project that only removes `<relation>.<path>` of joined relations, applied to their
// joins; false (and nothing changed) for any other $project.
bool removed_join_fields(const JsonValue& v, Walk& walk);

std::optional<int64_t> integer_of(const JsonValue& v) {
  int64_t out = 0;
  if (v.is_number() && v.as_number().to_int64(out)) return out;
  return std::nullopt;
}

bool is_descending(const JsonValue& v) {
  auto n = integer_of(v);
  return n && *n < 0;
}

// The stage kinds translated or refused by name, in the order a stage holding several is taken.
enum class Stage {
  kGroup,
  kMatch,
  kLookup,
  kSort,
  kSkip,
  kLimit,
  kProject,
  kFacet,
  kReplaceRoot,
  kUnwind,
  kAddFields,
  kUnknown
};
constexpr std::string_view kStageNames[] = {"$group",       "$match",  "$lookup",   "$sort",
                                            "$skip",        "$limit",  "$project",  "$facet",
                                            "$replaceRoot", "$unwind", "$addFields"};

// The stage's kind (the first of kStageNames it holds) and that member's value.
std::pair<Stage, const JsonValue*> stage_kind(const JsonValue& stage) {
  if (!stage.is_object()) return {Stage::kUnknown, nullptr};
  size_t best = std::size(kStageNames);
  const JsonValue* value = nullptr;
  for (const auto& [key, v] : stage.as_object()) {
    for (size_t i = 0; i < best; ++i) {
      std::string_view name = kStageNames[i];
      if (key.size() == name.size() && std::equal(name.begin(), name.end(), key.begin())) {
        best = i;
        value = &v;
        break;
      }
    }
  }
  if (!value) return {Stage::kUnknown, nullptr};
  return {static_cast<Stage>(best), value};
}

CoreError unsupported_stage(const JsonValue& stage) {
  std::string key = "?";
  if (stage.is_object() && !stage.as_object().empty()) key = stage.as_object().begin()->first;
  return CoreError{"SQL 后端暂不支持的聚合阶段 " + key};
}

// The filter of a lookup's sub-pipeline, without the correlation the join rebuilds itself.
std::optional<SubFilter> sub_pipeline_filter(const JsonValue& lookup) {
  const JsonValue* pipeline = lookup.get("pipeline");
  if (!pipeline || !pipeline->is_array()) return std::nullopt;
  SubFilter kept;
  auto keep = [&](const JsonValue& element) {
    // Only the generated join condition ($expr over a $$ variable) is dropped; a caller's
    // condition that merely mentions "$$" stays and is translated or refused.
    const JsonValue* expr = element.get("$expr");
    if (expr && mentions_variable(*expr)) {
      // The join beside other keys in one object: those keys still hold.
      JsonObject rest;
      for (const auto& [key, v] : element.as_object()) {
        if (key != "$expr") rest.append_unsorted(key, v);
      }
      if (rest.empty()) return;
      kept.owned.push_back(std::make_unique<JsonValue>(std::move(rest)));
      kept.parts.push_back(kept.owned.back().get());
      return;
    }
    // Most lookups keep nothing (the join condition alone) or a few conditions.
    if (kept.parts.empty()) kept.parts.reserve(4);
    kept.parts.push_back(&element);
  };
  for (const JsonValue& stage : pipeline->as_array()) {
    const JsonValue* match = stage.get("$match");
    if (!match) continue;
    const JsonValue* all = match->get("$and");
    if (!all || !all->is_array()) {
      keep(*match);
      continue;
    }
    for (const JsonValue& element : all->as_array()) keep(element);
    JsonObject rest;
    for (const auto& [key, v] : match->as_object()) {
      if (key != "$and") rest.append_unsorted(key, v);
    }
    rest.normalise();
    if (rest.empty()) continue;
    kept.owned.push_back(std::make_unique<JsonValue>(std::move(rest)));
    keep(*kept.owned.back());
  }
  if (kept.parts.empty()) return std::nullopt;
  return kept;
}

// The filter as translate_filter() gives {"$and": parts}, or the single part itself.
Result<SqlCond> translate_sub_filter(FilterContext& ctx, const SubFilter& filter) {
  return translate_filters(ctx, filter.parts);
}

Result<void> collect_join(const JsonValue& lookup, const SchemaDef& current,
                          const schema::Registry& registry, std::optional<size_t> parent,
                          Walk& walk, ReadNotes& notes);

Result<void> collect_lookup(const JsonValue& lookup, const SchemaDef& schema,
                            const schema::Registry& registry, Walk& walk, ReadNotes& notes) {
  const std::string* as = lookup.get_string("as");
  std::string_view name = as ? std::string_view(*as) : "";
  if (name.starts_with("__rp")) {
    auto p = parse_relation_predicate(lookup, schema, registry, *walk.dialect);
    if (!p) return std::unexpected(p.error());
    walk.predicates.push_back(std::move(*p));
    return {};
  }
  if (name.starts_with("_")) {
    const schema::ComputeDef* c = schema.compute(name.substr(1));
    if (c && c->agg && !c->agg->empty()) {
      const auto& [op, path_value] = *c->agg->begin();
      std::string path = path_value.is_string() ? path_value.as_string() : "";
      size_t dot = path.find('.');
      std::string rel_name = path.substr(0, dot);
      if (const schema::RelationDef* rel = schema.relation(rel_name)) {
        AggLookup agg{std::string(name.substr(1)),
                      rel_name,
                      op,
                      std::nullopt,
                      rel->model,
                      std::string(field_column(schema, rel->local_field)),
                      [&] {
                        const SchemaDef* t = registry.find(rel->model);
                        return std::string(t ? field_column(*t, rel->foreign_field)
                                             : std::string_view(rel->foreign_field));
                      }(),
                      sub_pipeline_filter(lookup)};
        if (dot != std::string::npos) agg.field = path.substr(dot + 1);
        walk.aggs.push_back(std::move(agg));
        return {};
      }
    }
  }
  return collect_join(lookup, schema, registry, std::nullopt, walk, notes);
}

const schema::RelationDef* find_relation(const SchemaDef& current, const schema::Registry& registry,
                                         std::string_view as, std::string_view from,
                                         std::string& name) {
  if (const schema::RelationDef* r = current.relation(as)) {
    name = std::string(as);
    return r;
  }
  for (const auto& [rel_name, rel] : current.relations) {
    const SchemaDef* target = registry.find(rel.model);
    if (rel.model == from || (target && target->collection == from)) {
      name = rel_name;
      return &rel;
    }
  }
  return nullptr;
}

Result<void> collect_join(const JsonValue& lookup, const SchemaDef& current,
                          const schema::Registry& registry, std::optional<size_t> parent,
                          Walk& walk, ReadNotes& notes) {
  const std::string* as_text = lookup.get_string("as");
  const std::string* from_text = lookup.get_string("from");
  std::string as = as_text ? *as_text : "";
  std::string relation_name;
  const schema::RelationDef* rel = find_relation(
      current, registry, as, from_text ? std::string_view(*from_text) : "", relation_name);
  if (!rel) {
    notes.warnings.push_back("$lookup 关系 " + as + " 无法匹配 schema，跳过 JOIN");
    return {};
  }
  // Built in place: nothing below refers to `join` once nested lookups add theirs.
  size_t index = walk.joins.size();
  JoinSpec& join = walk.joins.emplace_back();
  join.index = index;
  join.parent = parent;
  join.relation = as;
  join.target_model = rel->model;
  join.local_field = field_column(current, rel->local_field);
  const SchemaDef* joined = registry.find(rel->model);
  join.foreign_field = joined ? field_column(*joined, rel->foreign_field) : rel->foreign_field;
  join.is_one = rel->type == "one"sv;
  if (parent) {
    join.path = walk.joins[*parent].path;
    join.ones = walk.joins[*parent].ones;
  }
  join.path.push_back(as);
  join.ones.push_back(join.is_one);
  join.filter = sub_pipeline_filter(lookup);
  const JsonValue* pipeline = lookup.get("pipeline");
  bool nested = false;
  if (pipeline && pipeline->is_array()) {
    for (const JsonValue& stage : pipeline->as_array()) {
      if (!stage.is_object()) continue;
      // Each stage's members, whichever kind it is: the first stage holding one counts.
      for (const auto& [key, s] : stage.as_object()) {
        if (key == "$sort"sv) {
          if (!join.sort && s.is_object()) join.sort = &s.as_object();
        } else if (key == "$skip"sv) {
          if (!join.skip) join.skip = integer_of(s);
        } else if (key == "$limit"sv) {
          if (!join.limit) join.limit = integer_of(s);
        } else if (key == "$project"sv) {
          if (s.is_object() && !join.projected) {
            join.projected.emplace();
            join.projected->reserve(s.as_object().size());
            for (const auto& [field, v] : s.as_object()) {
              if (value::is_truthy(v)) join.projected->push_back(field);
            }
          }
        } else if (key == "$lookup"sv) {
          nested = true;
        }
      }
      if (join.limit && *join.limit < 0) {
        return fail("$limit 不能为负数（收到 " + std::to_string(*join.limit) + "）：拒绝翻译");
      }
    }
  }
  if (!nested) return {};
  const SchemaDef* target = registry.find(rel->model);
  if (!target) return {};
  for (const JsonValue& stage : pipeline->as_array()) {
    const JsonValue* lookup_stage = stage.get("$lookup");
    if (!lookup_stage) continue;
    if (auto ok = collect_join(*lookup_stage, *target, registry, index, walk, notes); !ok) {
      return ok;
    }
  }
  return {};
}

bool removed_join_fields(const JsonValue& v, Walk& walk) {
  if (!v.is_object() || v.as_object().empty()) return false;
  std::vector<std::pair<JoinSpec*, std::string_view>> removals;
  for (const auto& [key, keep] : v.as_object()) {
    if (value::is_truthy(keep)) return false;
    size_t dot = key.find('.');
    if (dot == std::string::npos) return false;
    std::string_view rel = std::string_view(key).substr(0, dot);
    auto join = std::find_if(walk.joins.begin(), walk.joins.end(), [&](const JoinSpec& j) {
      return !j.parent && j.relation == rel && j.projected;
    });
    if (join == walk.joins.end()) return false;
    removals.emplace_back(&*join, std::string_view(key).substr(dot + 1));
  }
  for (auto& [join, field] : removals) {
    std::erase_if(*join->projected, [&](const std::string& p) { return p == field; });
  }
  return true;
}

Result<void> walk_stage(const JsonValue& stage, const SchemaDef& schema,
                        const schema::Registry& registry, Walk& walk, ReadNotes& notes) {
  auto [kind, v] = stage_kind(stage);
  std::string_view name = kind == Stage::kUnknown ? "" : kStageNames[static_cast<size_t>(kind)];
  if (walk.group) return walk.tail.take(name, v, stage);
  // The grouped statement reads the filtered root table: ordering does not change a group,
  // anything else before it would.
  if (kind != Stage::kGroup && kind != Stage::kMatch && kind != Stage::kSort &&
      walk.before_group.empty()) {
    walk.before_group = name.empty() ? "?" : name;
  }
  switch (kind) {
    case Stage::kGroup: {
      if (!walk.before_group.empty()) {
        return fail("SQL 后端无法翻译 $group 之前的 " + std::string(walk.before_group) +
                    " 阶段（分组只读取根表经 $match 过滤的行），拒绝静默忽略");
      }
      auto group = parse_group_stage(*v);
      if (!group) return std::unexpected(group.error());
      walk.group = std::move(*group);
      return {};
    }
    case Stage::kMatch:
      walk.matches.push_back(v);
      return {};
    case Stage::kLookup:
      return collect_lookup(*v, schema, registry, walk, notes);
    case Stage::kSort:
      if (v->is_object()) {
        for (const auto& [key, dir] : v->as_object()) {
          walk.sort.push_back(SortKey{key, is_descending(dir)});
        }
      }
      return {};
    case Stage::kSkip:
      walk.skip = integer_of(*v).value_or(0);
      return {};
    case Stage::kLimit:
      walk.limit = integer_of(*v);
      // MongoDB refuses a negative $limit too; PostgreSQL and MySQL reject the SQL.
      if (walk.limit && *walk.limit < 0) {
        return fail("$limit 不能为负数（收到 " + std::to_string(*walk.limit) + "）：拒绝翻译");
      }
      return {};
    case Stage::kProject:
      // Removals of fields a root sort kept in a joined relation: that join leaves them out.
      if (auto ok = removed_join_fields(*v, walk); ok) return {};
      walk.fields = projected_fields(schema, *v);
      return {};
    case Stage::kFacet:
    case Stage::kReplaceRoot:
      return fail("SQL 后端暂不支持的聚合阶段 " +
                  std::string(kStageNames[static_cast<size_t>(kind)]));
    case Stage::kUnwind: {
      const std::string* path = v->get_string("path");
      std::string written = path ? *path : "";
      std::string_view rel = written;
      if (rel.starts_with("$")) rel.remove_prefix(1);
      bool ok = std::any_of(walk.joins.begin(), walk.joins.end(), [&](const JoinSpec& j) {
        return j.path.size() == 1 && j.relation == rel && j.is_one;
      });
      if (!ok)
        return fail("SQL 后端不支持的 $unwind 路径 " + written + "（非 one 关系 $lookup 产物）");
      return {};
    }
    case Stage::kAddFields: {
      bool ok = v->is_object() && !v->as_object().empty();
      if (ok) {
        for (const auto& [key, expr] : v->as_object()) {
          ok = ok && std::any_of(walk.aggs.begin(), walk.aggs.end(),
                                 [&](const AggLookup& a) { return a.column == key; });
        }
      }
      if (!ok) {
        return fail("SQL 后端暂不支持的聚合阶段 $addFields：拒绝静默忽略后返回未聚合的原始行");
      }
      return {};
    }
    case Stage::kUnknown:
      return std::unexpected(unsupported_stage(stage));
  }
  return {};
}

void append_joined(std::string& out, const std::vector<std::string>& items) {
  size_t size = out.size();
  for (const std::string& item : items) size += item.size() + 2;
  out.reserve(size);
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", "sv;
    out += items[i];
  }
}

// Builds the text in the order it is read, so that placeholders number left to right.
class Builder {
 public:
  Builder(const Dialect& d, const SchemaDef& schema, const schema::Registry& registry, Walk& walk,
          ReadNotes& notes)
      : d_(d), schema_(schema), registry_(registry), walk_(walk), notes_(notes) {}

  Result<SqlStatement> build();

 private:
  Result<void> root_columns();
  // `report`: add caveats to the warnings (once per statement).
  Result<std::string> root_where(bool report = true);
  // "<fk> IN (...)" restricting a related table (alias `alias`) to the rows whose parents the
  // statement can read, or nothing when every row of it may have one.
  Result<std::string> parent_restriction(std::optional<size_t> parent, std::string_view local,
                                         std::string_view alias, std::string_view fk);
  // A query listing the values of `column` over the rows the statement reads from `parent`
  // (the root when none), or none when it reads the whole table.
  Result<std::optional<std::string>> parent_keys(std::optional<size_t> parent,
                                                 std::string_view column);
  // `report`: add warnings and unsupported entries (once per statement).
  Result<std::vector<std::string>> root_order(bool report);
  // Appends the JOIN to `out` and its columns to the select list.
  Result<void> join_clause(const JoinSpec& join, std::string& out);
  // The derived table of a paged relation: each parent's children read through the key and
  // stopped at the page (LATERAL), or the rows numbered per parent key and bounded to the page.
  void paged_lateral(const JoinSpec& join, const SchemaDef& target,
                     const std::vector<std::string>& order, uint64_t skip, std::string_view parent,
                     std::optional<SqlCond>& filter, std::string& out);
  void paged_window(const JoinSpec& join, const SchemaDef& target,
                    const std::vector<std::string>& order, uint64_t skip,
                    const std::string& restriction, std::optional<SqlCond>& filter,
                    std::string& out);
  // The selected paths inside a child's JSON fields, one column each; their paths are bound, so
  // they come right after the root's columns, ahead of every other placeholder.
  Result<void> join_path_columns();
  // `prefix`: the column aliases' "<relation>_<index>_".
  void join_column(const JoinSpec& join, std::string_view alias, std::string_view prefix,
                   std::string_view field, const schema::FieldDef* def);
  Result<std::string> agg_clause(const AggLookup& agg, size_t position);
  std::vector<std::string> child_order();
  std::optional<std::string> child_sort_item(const SchemaDef& target, const std::string& key,
                                             bool descending, std::string_view alias);
  Result<std::vector<std::string>> json_path_order(const ColumnRef& ref, bool descending);
  void add_params(JsonArray& params) {
    for (JsonValue& p : params) stmt_.params.push_back(std::move(p));
  }

  const Dialect& d_;
  const SchemaDef& schema_;
  const schema::Registry& registry_;
  Walk& walk_;
  ReadNotes& notes_;
  SqlStatement stmt_;
  uint32_t counter_ = 0;
  SelectList items_;
  RowShape shape_;
  std::vector<const SchemaDef*> join_targets_;
};

Result<void> Builder::root_columns() {
  items_.add(key_column(schema_) == "_id"
                 ? qualified(d_, "t", "_id")
                 : qualified(d_, "t", key_column(schema_)) + " AS " + d_.quote_ident("_id"));
  ColumnShape& id = shape_.columns.emplace_back();
  id.alias = "_id";
  id.path.emplace_back("_id");
  std::vector<std::string> declared;
  if (!walk_.fields) declared = projected_fields(schema_, JsonValue());
  const std::vector<std::string>& fields = walk_.fields ? *walk_.fields : declared;
  for (const std::string& f : fields) {
    // _id is already the first column; computed columns are no columns of the table.
    if (f == "_id" || schema_.relation(f) || schema_.compute(f)) continue;
    bool agg = std::any_of(walk_.aggs.begin(), walk_.aggs.end(),
                           [&](const AggLookup& a) { return a.column == f; });
    if (agg) continue;
    if (auto ok = add_select_item(d_, schema_, f, counter_, stmt_.params, items_, shape_.columns);
        !ok) {
      return std::unexpected(ok.error());
    }
  }
  return {};
}

Result<std::string> Builder::root_where(bool report) {
  std::string out;
  // A repeated translation gives the same caveats again: they are reported once.
  std::vector<std::string> repeated;
  for (const JsonValue* match : walk_.matches) {
    std::vector<std::string>* warnings = report ? &notes_.warnings : &repeated;
    FilterContext ctx{
        d_,
        "t",
        schema_resolver(schema_),
        counter_,
        relation_predicate_hook(d_, schema_, registry_, walk_.predicates, counter_, warnings),
        warnings};
    auto cond = translate_filter(ctx, *match);
    if (!cond) return std::unexpected(cond.error());
    if (cond->empty()) continue;
    out += out.empty() ? " WHERE " : " AND ";
    out += cond->sql;
    add_params(cond->params);
  }
  return out;
}

Result<std::optional<std::string>> Builder::parent_keys(std::optional<size_t> parent,
                                                        std::string_view column) {
  if (!parent) {
    // A paged root is restricted by its filter alone: a page taken again need not be the same
    // rows where the order leaves ties.
    if (walk_.matches.empty()) return std::nullopt;
    std::string out = "SELECT ";
    append_qualified(d_, out, "t", column);
    out.append(" FROM "sv).append(table_ref(d_, schema_)).append(" t"sv);
    auto w = root_where(false);
    if (!w) return std::unexpected(w.error());
    if (w->empty()) return std::nullopt;
    out += *w;
    return out;
  }
  const JoinSpec& join = walk_.joins[*parent];
  const SchemaDef* target = join_targets_[join.index];
  const SchemaDef* above = join.parent ? join_targets_[*join.parent] : &schema_;
  const schema::FieldDef* local = above ? above->field(join.local_field) : nullptr;
  if (!target || !above || (local && local->type == "array"sv)) return std::nullopt;
  // The parent's rows are among those whose key its own parents hold; its filter and paging
  // are left out, which keeps a superset.
  std::string inner = "SELECT ";
  append_qualified(d_, inner, "k", column);
  inner.append(" FROM "sv).append(table_ref(d_, *target)).append(" k WHERE "sv);
  append_qualified(d_, inner, "k", join.foreign_field);
  inner += " IN ("sv;
  auto keys = parent_keys(join.parent, join.local_field);
  if (!keys || !*keys) return keys;
  inner.append(**keys).append(")"sv);
  return inner;
}

Result<std::string> Builder::parent_restriction(std::optional<size_t> parent,
                                                std::string_view local, std::string_view alias,
                                                std::string_view fk) {
  auto keys = parent_keys(parent, local);
  if (!keys) return std::unexpected(keys.error());
  if (!*keys) return std::string();
  std::string out;
  append_qualified(d_, out, alias, fk);
  out.append(" IN ("sv).append(**keys).append(")"sv);
  return out;
}

Result<std::vector<std::string>> Builder::root_order(bool report) {
  std::vector<std::string> items;
  for (const SortKey& s : walk_.sort) {
    std::string item;
    size_t dot = s.key.find('.');
    if (dot != std::string::npos) {
      std::string head = s.key.substr(0, dot);
      auto join = std::find_if(walk_.joins.begin(), walk_.joins.end(),
                               [&](const JoinSpec& j) { return j.relation == head; });
      if (join != walk_.joins.end()) {
        const SchemaDef* target = join_targets_[join->index];
        auto col = target ? scalar_column(*target, s.key.substr(dot + 1)) : std::nullopt;
        if (col) item = qualified(d_, "r" + std::to_string(join->index), *col);
      } else if (schema_.relation(head) && !schema_.field(head)) {
        // A relation not looked up is missing in every document when the sort runs: the key
        // orders nothing, and no column may stand for it.
        continue;
      } else if (ColumnRef ref = column_ref(schema_, s.key);
                 ref.kind == ColumnRef::Kind::kJsonPath) {
        auto typed = json_path_order(ref, s.descending);
        if (!typed) return std::unexpected(typed.error());
        items.insert(items.end(), typed->begin(), typed->end());
        continue;
      }
    } else if (!schema_.relation(s.key) && !schema_.compute(s.key)) {
      // A computed column is not a column of the table: the host sorts by it.
      if (auto col = scalar_column(schema_, s.key)) item = qualified(d_, "t", *col);
    }
    if (item.empty()) {
      if (!report) continue;
      notes_.warnings.push_back("$sort 字段 " + s.key +
                                " 无法映射到有效列（未知字段 / object·array 字段 / 无对应 "
                                "$lookup），未下推排序");
      JsonObject entry;
      entry.set("code", JsonValue("sortField"));
      entry.set("field", JsonValue(s.key));
      entry.set("reason", JsonValue("$sort 字段无法映射到有效列，需 Host 侧兜底排序"));
      notes_.unsupported.emplace_back(std::move(entry));
      continue;
    }
    items.push_back(d_.order_item(item, s.descending));
  }
  return items;
}

// MongoDB orders values by type first (missing and null, numbers, strings, objects and arrays,
// booleans), then within the type; a JSON path sorts by that rank, then by its typed value.
Result<std::vector<std::string>> Builder::json_path_order(const ColumnRef& ref, bool descending) {
  std::string column = qualified(d_, "t", ref.column);
  std::string rank = "CASE";
  for (auto [type, value] : {std::pair{JsonType::kNumber, 1}, std::pair{JsonType::kString, 2},
                             std::pair{JsonType::kBool, 4}}) {
    auto is = d_.json_path_is(column, ref.segments, type, counter_);
    if (!is) return std::unexpected(is.error());
    rank += " WHEN " + is->sql + " THEN " + std::to_string(value);
    add_params(is->params);
  }
  auto null = d_.json_path_is(column, ref.segments, JsonType::kNull, counter_);
  if (!null) return std::unexpected(null.error());
  add_params(null->params);
  auto any = d_.json_extract(column, ref.segments, counter_);
  if (!any) return std::unexpected(any.error());
  add_params(any->params);
  rank += " WHEN " + null->sql + " THEN 0 WHEN " + any->sql + " IS NOT NULL THEN 3 ELSE 0 END";
  std::vector<std::string> items{d_.order_item(rank, descending)};
  for (JsonType type : {JsonType::kNumber, JsonType::kString, JsonType::kBool}) {
    auto v = d_.json_path_value(column, ref.segments, type, counter_);
    if (!v) return std::unexpected(v.error());
    add_params(v->params);
    items.push_back(d_.order_item(v->sql, descending));
  }
  return items;
}

void Builder::paged_lateral(const JoinSpec& join, const SchemaDef& target,
                            const std::vector<std::string>& order, uint64_t skip,
                            std::string_view parent, std::optional<SqlCond>& filter,
                            std::string& out) {
  out += "LATERAL (SELECT c.*, ROW_NUMBER() OVER (ORDER BY "sv;
  append_joined(out, order);
  out += ") AS "sv;
  d_.append_ident(out, "__rn");
  out.append(" FROM "sv).append(table_ref(d_, target)).append(" c WHERE "sv);
  append_qualified(d_, out, "c", join.foreign_field);
  out += " = "sv;
  append_qualified(d_, out, parent, join.local_field);
  if (filter) {
    out.append(" AND "sv).append(filter->sql);
    add_params(filter->params);
  }
  out += " ORDER BY "sv;
  append_joined(out, order);
  if (join.limit) out.append(" LIMIT "sv).append(std::to_string(*join.limit));
  if (skip >= 1) out.append(" OFFSET "sv).append(std::to_string(skip));
  out += ")"sv;
}

void Builder::paged_window(const JoinSpec& join, const SchemaDef& target,
                           const std::vector<std::string>& order, uint64_t skip,
                           const std::string& restriction, std::optional<SqlCond>& filter,
                           std::string& out) {
  bool bounded = skip >= 1 || join.limit;
  out += bounded ? "(SELECT * FROM (" : "(";
  out += "SELECT c.*, ROW_NUMBER() OVER (PARTITION BY "sv;
  append_qualified(d_, out, "c", join.foreign_field);
  out += " ORDER BY "sv;
  append_joined(out, order);
  out += ") AS "sv;
  d_.append_ident(out, "__rn");
  out += " FROM "sv;
  out += table_ref(d_, target);
  out += " c"sv;
  if (!restriction.empty()) out.append(" WHERE "sv).append(restriction);
  if (filter) {
    out.append(restriction.empty() ? " WHERE "sv : " AND "sv).append(filter->sql);
    add_params(filter->params);
  }
  if (bounded) {
    out += ") w WHERE "sv;
    if (skip >= 1) {
      append_qualified(d_, out, "w", "__rn");
      out.append(" > "sv).append(std::to_string(skip));
    }
    if (join.limit) {
      uint64_t last = static_cast<uint64_t>(*join.limit) + skip;
      if (skip >= 1) out += " AND "sv;
      append_qualified(d_, out, "w", "__rn");
      out.append(" <= "sv).append(std::to_string(last));
    }
  }
  out += ")"sv;
}

Result<void> Builder::join_clause(const JoinSpec& join, std::string& out) {
  const SchemaDef* target = join_targets_[join.index];
  std::string alias = "r" + std::to_string(join.index);
  std::string parent = join.parent ? "r" + std::to_string(*join.parent) : "t";
  bool paged = join.skip || join.limit;
  const SchemaDef* parent_schema = join.parent ? join_targets_[*join.parent] : &schema_;
  const schema::FieldDef* local = parent_schema ? parent_schema->field(join.local_field) : nullptr;
  bool array_keyed = local && local->type == "array"sv;
  if (array_keyed && paged) {
    // The window numbers children per key, not per parent holding a list of keys.
    return fail("$lookup 关系 " + join.relation +
                " 以数组字段关联，SQL 后端无法对其分页（窗口函数按子表键分区），拒绝翻译");
  }
  // Numbering the partitions of the parents read, not every partition of the table, keeps the
  // cost with the rows read; partitions are kept or left out whole, so the numbers stay.
  std::string restriction;
  if (paged && !d_.lateral_joins()) {
    auto r = parent_restriction(join.parent, join.local_field, "c", join.foreign_field);
    if (!r) return std::unexpected(r.error());
    restriction = std::move(*r);
  }
  std::optional<SqlCond> filter;
  if (join.filter) {
    FilterContext ctx{d_, paged ? "c" : alias, schema_resolver(*target), counter_,
                      {}, &notes_.warnings};
    auto cond = translate_sub_filter(ctx, *join.filter);
    if (!cond) return std::unexpected(cond.error());
    if (!cond->empty()) filter = std::move(*cond);
  }
  out += " LEFT JOIN "sv;
  if (paged) {
    std::vector<std::string> order;
    if (join.sort) {
      for (const auto& [key, dir] : *join.sort) {
        auto item = child_sort_item(*target, key, is_descending(dir), "c");
        if (!item) {
          return fail("$lookup 关系 " + join.relation + " 的子 $sort 字段 " + key +
                      " 无法映射到本层标量列，窗口函数下推不支持");
        }
        order.push_back(std::move(*item));
      }
    }
    if (order.empty())
      order.push_back(d_.order_item(qualified(d_, "c", key_column(*target)), false));
    // Both are 0 .. 2^63-1 here, so their sum fits the unsigned range.
    uint64_t skip = static_cast<uint64_t>(std::max<int64_t>(join.skip.value_or(0), 0));
    if (d_.lateral_joins()) {
      paged_lateral(join, *target, order, skip, parent, filter, out);
    } else {
      paged_window(join, *target, order, skip, restriction, filter, out);
    }
  } else {
    out += table_ref(d_, *target);
  }
  out.append(" "sv).append(alias).append(" ON "sv);
  // A local field holding an array of keys joins every child whose key it holds.
  if (array_keyed) {
    out += d_.json_array_holds(qualified(d_, parent, join.local_field),
                               qualified(d_, alias, join.foreign_field));
  } else {
    append_qualified(d_, out, alias, join.foreign_field);
    out += " = "sv;
    append_qualified(d_, out, parent, join.local_field);
  }
  if (filter && !paged) {
    out.append(" AND "sv).append(filter->sql);
    add_params(filter->params);
  }
  // The child's _id comes first, so that children are told apart even when the target does
  // not declare it; JSON fields are joined too (they come back as JSON text).
  std::string prefix = join.relation + "_" + std::to_string(join.index) + "_";
  join_column(join, alias, prefix, "_id", target->field("_id"));
  for (const auto& [name, f] : target->fields) {
    if (name == "_id") continue;
    // A child keeps what its selection asked for: a dotted selection inside a JSON field is a
    // path column of its own, one inside any other field selects nothing (as in MongoDB).
    if (join.projected &&
        std::find(join.projected->begin(), join.projected->end(), name) == join.projected->end()) {
      continue;
    }
    join_column(join, alias, prefix, name, &f);
  }
  // The child's presence list keeps its explicit nulls apart from its missing fields.
  if (keeps_presence(*target))
    join_column(join, alias, prefix, "__present", target->field("__present"));
  return {};
}

Result<void> Builder::join_path_columns() {
  for (const JoinSpec& join : walk_.joins) {
    const SchemaDef* target = join_targets_[join.index];
    if (!target || !join.projected) continue;
    std::string alias = "r" + std::to_string(join.index);
    for (const std::string& p : *join.projected) {
      size_t dot = p.find('.');
      if (dot == std::string::npos || target->field(p)) continue;
      // A whole field selected beside its path already holds it.
      std::string_view head = std::string_view(p).substr(0, dot);
      if (std::find(join.projected->begin(), join.projected->end(), head) !=
          join.projected->end()) {
        continue;
      }
      ColumnRef ref = column_ref(*target, p);
      if (ref.kind != ColumnRef::Kind::kJsonPath) continue;
      auto x = d_.json_extract(qualified(d_, alias, ref.column), ref.segments, counter_);
      if (!x) return std::unexpected(x.error());
      add_params(x->params);
      ColumnShape& c = shape_.columns.emplace_back();
      c.alias = join.relation + "_" + std::to_string(join.index) + "_" + p;
      items_.add(x->sql + " AS " + d_.quote_ident(c.alias));
      c.path = join.path;
      c.path.push_back(ref.column);
      c.path.insert(c.path.end(), ref.segments.begin(), ref.segments.end());
      c.ones = join.ones;
      c.is_array = true;
      c.one = join.ones.front();
      // Extracted as JSON text, so numbers and booleans keep their type.
      c.json = true;
    }
  }
  return {};
}

void Builder::join_column(const JoinSpec& join, std::string_view alias, std::string_view prefix,
                          std::string_view field, const schema::FieldDef* def) {
  ColumnShape& c = shape_.columns.emplace_back();
  c.alias.reserve(prefix.size() + field.size());
  c.alias.append(prefix).append(field);
  std::string& item = items_.begin();
  const SchemaDef* target = join_targets_[join.index];
  append_qualified(d_, item, alias, target ? field_column(*target, field) : field);
  d_.append_ident(item, " AS "sv, c.alias);
  items_.end();
  c.path.reserve(join.path.size() + 1);
  c.path = join.path;
  c.path.emplace_back(field);
  c.ones = join.ones;
  c.is_array = true;
  c.one = join.ones.front();
  c.is_bool = def && is_bool_type(def->type);
  c.json = def && (def->type == "array"sv || def->type == "object"sv);
  c.always = target && !keeps_presence(*target);
}

Result<std::string> Builder::agg_clause(const AggLookup& agg, size_t position) {
  auto target = registry_.lookup(agg.target_model);
  if (!target) {
    return fail("计算列 \"" + agg.column + "\" 的聚合关系 \"" + agg.relation +
                "\" 目标不可定位: " + target.error().message);
  }
  // Grouping only the children of the parents read keeps the cost with the rows read.
  auto restriction = parent_restriction(std::nullopt, agg.local_field, "c", agg.foreign_field);
  if (!restriction) return std::unexpected(restriction.error());
  std::optional<SqlCond> filter;
  if (agg.filter) {
    FilterContext ctx{d_, "c", schema_resolver(**target), counter_, {}, &notes_.warnings};
    auto cond = translate_sub_filter(ctx, *agg.filter);
    if (!cond) return std::unexpected(cond.error());
    if (!cond->empty()) filter = std::move(*cond);
  }
  std::string expr;
  if (agg.op == "$count") {
    expr = "COUNT(*)";
  } else if (agg.op == "$sum" || agg.op == "$avg" || agg.op == "$min" || agg.op == "$max") {
    if (!agg.field) return fail("计算列 \"" + agg.column + "\" 的 " + agg.op + " 必须引用关系字段");
    auto col = scalar_column(**target, *agg.field);
    if (!col) {
      return fail("计算列 \"" + agg.column + "\" 的聚合字段 " + *agg.field + " 无法映射到关系 " +
                  agg.relation + " 的标量列");
    }
    std::string c = qualified(d_, "c", *col);
    if (agg.op == "$avg") {
      expr = "AVG(CAST(" + c + " AS " + std::string(d_.double_type()) + "))";
    } else {
      std::string fn = agg.op == "$sum" ? "SUM" : agg.op == "$min" ? "MIN" : "MAX";
      expr = fn + "(" + c + ")";
      // Related rows without the field still sum to 0; only no related row at all (the outer
      // join finding no group) reads null.
      if (agg.op == "$sum") expr = "COALESCE(" + expr + ", 0)";
    }
  } else {
    return fail("计算列 \"" + agg.column + "\" 的 agg 算子 " + agg.op +
                " 不在白名单（$count/$sum/$avg/$min/$max）");
  }
  std::string alias = "a" + std::to_string(position);
  std::string sub = "SELECT " + qualified(d_, "c", agg.foreign_field) + " AS " +
                    d_.quote_ident("fk") + ", " + expr + " AS " + d_.quote_ident("v") + " FROM " +
                    table_ref(d_, **target) + " c";
  if (!restriction->empty()) sub += " WHERE " + *restriction;
  if (filter) {
    sub += (restriction->empty() ? " WHERE " : " AND ") + filter->sql;
    add_params(filter->params);
  }
  sub += " GROUP BY " + qualified(d_, "c", agg.foreign_field);
  std::string value = qualified(d_, alias, "v");
  if (agg.op == "$count") value = "COALESCE(" + value + ", 0)";
  items_.add(value + " AS " + d_.quote_ident(agg.column));
  ColumnShape c;
  c.alias = agg.column;
  c.path = {agg.column};
  c.always = true;
  shape_.columns.push_back(std::move(c));
  return " LEFT JOIN (" + sub + ") " + alias + " ON " + qualified(d_, alias, "fk") + " = " +
         qualified(d_, "t", agg.local_field);
}

// Rows ordered by parent, then by each relation's own order, so that restored children keep
// the order their sub-pipeline asked for.
// A child's own column, or, for a key naming a field of the child's own relation, that field's
// smallest related value ascending and largest descending (as MongoDB sorts by an array).
std::optional<std::string> Builder::child_sort_item(const SchemaDef& target, const std::string& key,
                                                    bool descending, std::string_view alias) {
  size_t dot = key.find('.');
  const schema::RelationDef* rel =
      dot == std::string::npos ? nullptr : target.relation(std::string_view(key).substr(0, dot));
  if (!rel) {
    auto col = scalar_column(target, key);
    if (!col) return std::nullopt;
    return d_.order_item(qualified(d_, alias, *col), descending);
  }
  const SchemaDef* nested = registry_.find(rel->model);
  const schema::FieldDef* local = target.field(rel->local_field);
  auto col = nested ? scalar_column(*nested, key.substr(dot + 1)) : std::nullopt;
  if (!col || (local && local->type == "array"sv) || nested->relation(key.substr(dot + 1))) {
    return std::nullopt;
  }
  std::string value =
      std::string(descending ? "MAX" : "MIN") + "(" + qualified(d_, "x", *col) + ")";
  return d_.order_item("(SELECT " + value + " FROM " + table_ref(d_, *nested) + " x WHERE " +
                           qualified(d_, "x", field_column(*nested, rel->foreign_field)) + " = " +
                           qualified(d_, alias, field_column(target, rel->local_field)) + ")",
                       descending);
}

std::vector<std::string> Builder::child_order() {
  std::vector<std::string> items;
  for (const JoinSpec& join : walk_.joins) {
    const SchemaDef* target = join_targets_[join.index];
    if (!target) continue;
    std::string alias = "r" + std::to_string(join.index);
    if (join.skip || join.limit) {
      items.push_back(d_.order_item(qualified(d_, alias, "__rn"), false));
    } else if (join.sort) {
      for (const auto& [key, dir] : *join.sort) {
        if (auto item = child_sort_item(*target, key, is_descending(dir), alias)) {
          items.push_back(std::move(*item));
        } else {
          notes_.warnings.push_back("$lookup 关系 " + join.relation + " 的子 $sort 字段 " + key +
                                    " 无法映射到有效列，子文档未按其排序");
        }
      }
    }
  }
  if (!items.empty())
    items.insert(items.begin(), d_.order_item(qualified(d_, "t", key_column(schema_)), false));
  return items;
}

Result<SqlStatement> Builder::build() {
  for (const JoinSpec& join : walk_.joins) {
    auto target = registry_.lookup(join.target_model);
    if (!target) {
      notes_.warnings.push_back("$lookup 关系 " + join.relation +
                                " 目标不可定位，跳过 JOIN: " + target.error().message);
    }
    join_targets_.push_back(target ? *target : nullptr);
  }
  size_t columns = (walk_.fields ? walk_.fields->size() : schema_.fields.size()) + 2;
  for (const SchemaDef* target : join_targets_) columns += target ? target->fields.size() + 2 : 0;
  items_.reserve(columns + walk_.aggs.size(), 48 * columns);
  shape_.columns.reserve(columns + walk_.aggs.size());
  if (auto ok = root_columns(); !ok) return std::unexpected(ok.error());
  if (auto ok = join_path_columns(); !ok) return std::unexpected(ok.error());
  bool joins = std::any_of(join_targets_.begin(), join_targets_.end(),
                           [](const SchemaDef* t) { return t != nullptr; });
  bool paged = walk_.limit || walk_.skip >= 1;
  std::string from = table_ref(d_, schema_);
  from += " t"sv;
  std::string where, order_text, paging;
  std::vector<std::string> order;
  bool inner_order_reusable = false;
  if (joins && paged) {
    // Paging counts documents, not joined rows: the root is paged before it is joined.
    for (const SortKey& s : walk_.sort) {
      if (s.key.find('.') != std::string::npos &&
          std::any_of(walk_.joins.begin(), walk_.joins.end(), [&](const JoinSpec& j) {
            return j.relation == s.key.substr(0, s.key.find('.'));
          })) {
        return fail("SQL 后端无法在按关系字段 " + s.key +
                    " 排序的同时对根文档分页（JOIN 行数不等于文档数），拒绝翻译");
      }
    }
    auto w = root_where();
    if (!w) return std::unexpected(w.error());
    size_t bound = stmt_.params.size();
    auto o = root_order(true);
    if (!o) return std::unexpected(o.error());
    // Without JSON-path items (which bind) the outer order is this same list.
    inner_order_reusable = stmt_.params.size() == bound;
    SqlCond lo = d_.limit_offset(walk_.limit, walk_.skip, counter_);
    add_params(lo.params);
    std::string inner;
    inner.reserve(from.size() + w->size() + lo.sql.size() + 64);
    inner.append("(SELECT t.* FROM "sv).append(from).append(*w);
    if (!o->empty()) {
      inner += " ORDER BY "sv;
      append_joined(inner, *o);
    }
    inner.append(lo.sql).append(") t"sv);
    from = std::move(inner);
    order = std::move(*o);
  }
  std::string joins_text;
  joins_text.reserve(512);
  stmt_.params.reserve(16);
  for (const JoinSpec& join : walk_.joins) {
    if (!join_targets_[join.index]) continue;
    if (auto ok = join_clause(join, joins_text); !ok) return std::unexpected(ok.error());
  }
  for (size_t i = 0; i < walk_.aggs.size(); ++i) {
    auto clause = agg_clause(walk_.aggs[i], i);
    if (!clause) return std::unexpected(clause.error());
    joins_text += *clause;
  }
  if (!(joins && paged)) {
    auto w = root_where();
    if (!w) return std::unexpected(w.error());
    where = std::move(*w);
  }
  // After a paged root the outer query repeats the root order; JSON-path items bind their paths
  // again.
  if (!inner_order_reusable) {
    auto o = root_order(!(joins && paged));
    if (!o) return std::unexpected(o.error());
    order = std::move(*o);
  }
  std::vector<std::string> children = child_order();
  order.insert(order.end(), std::make_move_iterator(children.begin()),
               std::make_move_iterator(children.end()));
  if (!order.empty()) {
    order_text = " ORDER BY ";
    append_joined(order_text, order);
  }
  if (!(joins && paged)) {
    SqlCond lo = d_.limit_offset(walk_.limit, walk_.skip, counter_);
    paging = lo.sql;
    add_params(lo.params);
  }
  bool has_present =
      std::any_of(shape_.columns.begin(), shape_.columns.end(),
                  [](const ColumnShape& c) { return !c.is_array && c.alias == "__present"; });
  settle_aliases(d_, items_, shape_);
  mark_unlisted(schema_, shape_);
  if (!has_present && keeps_presence(schema_)) items_.add("t.__present AS __present");
  std::string& text = stmt_.text;
  text.reserve(13 + items_.text().size() + from.size() + joins_text.size() + where.size() +
               order_text.size() + paging.size());
  text.append("SELECT "sv).append(items_.text()).append(" FROM "sv).append(from);
  text.append(joins_text).append(where).append(order_text).append(paging);
  if (keeps_presence(schema_)) shape_.present = "__present";
  stmt_.row_shape = std::move(shape_);
  return std::move(stmt_);
}

}  // namespace

Result<SqlStatement> translate_aggregate(const Dialect& d, const SchemaDef& schema,
                                         const JsonArray& pipeline,
                                         const schema::Registry& registry, ReadNotes& notes) {
  Walk walk;
  walk.dialect = &d;
  walk.joins.reserve(2);
  for (const JsonValue& stage : pipeline) {
    if (auto ok = walk_stage(stage, schema, registry, walk, notes); !ok) {
      return std::unexpected(ok.error());
    }
  }
  if (walk.group) return translate_group(d, schema, *walk.group, walk.matches, walk.tail, notes);
  return Builder(d, schema, registry, walk, notes).build();
}

}  // namespace tamarind::dialect
