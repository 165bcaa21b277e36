// Grouping pipelines as one SELECT ... GROUP BY ... HAVING over the root table.
#include "dialect/select/group_agg.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "dialect/filter.h"
#include "dialect/translate.h"
#include "value/json_text.h"

namespace tamarind::dialect {

using namespace std::string_view_literals;

namespace {

// True only for a number that converts to an int64 equal to `want`; a string such as "1" or any
// non-number never matches, so accumulator shapes like {"$sum": 1} are recognised by value.
bool is_integer(const JsonValue& v, int64_t want) {
  int64_t n = 0;
  return v.is_number() && v.as_number().to_int64(n) && n == want;
}

// The int64 value of a number, or none for non-numbers and numbers `to_int64` refuses. Callers
// treat none as "not given": a $sort direction then sorts ascending, and a $skip or $limit is
// ignored.
std::optional<int64_t> integer_of(const JsonValue& v) {
  int64_t out = 0;
  if (v.is_number() && v.as_number().to_int64(out)) return out;
  return std::nullopt;
}

// Flattens an `_id` spec into keys, depth first in object order. A bare "$city" becomes {name
// "city", field "city"}. {"y": "$year", "loc": {"c": "$city"}} becomes {"y", "year"} and {"loc.c",
// "city"}: the name comes from the object path, the field from the reference. Null is handled by
// the caller; numbers, booleans, arrays and strings without '$' fail.
Result<void> parse_keys(const JsonValue& v, const std::string& prefix, std::vector<GroupKey>& out) {
  if (v.is_string()) {
    const std::string& s = v.as_string();
    if (!s.starts_with('$')) return fail("$group._id 仅支持字段引用，收到 " + s);
    std::string field = s.substr(1);
    out.push_back(GroupKey{prefix.empty() ? field : prefix, field});
    return {};
  }
  if (v.is_object()) {
    for (const auto& [key, sub] : v.as_object()) {
      // The first failing sub-key stops the walk; the caller then discards the whole group.
      if (auto ok = parse_keys(sub, prefix.empty() ? key : prefix + "." + key, out); !ok) return ok;
    }
    return {};
  }
  return fail("$group._id 仅支持字段引用 / 字段嵌套对象 / null，收到 " + value::to_json_text(v));
}

// {"$cond": [{"$eq": [{"$ifNull": ["$<f>", ...]}, null]}, 0, 1]}: the field, when it is that.
std::optional<std::string> counted_field(const JsonValue& v) {
  // Each check returns none at the first mismatch, so any other $cond shape reaches the caller's
  // "cannot translate" error. The second element of $ifNull is not inspected here.
  const JsonValue* cond = v.is_object() ? v.get("$cond") : nullptr;
  if (!cond || !cond->is_array() || cond->as_array().size() != 3) return std::nullopt;
  const JsonArray& c = cond->as_array();
  const JsonValue* eq = c[0].is_object() ? c[0].get("$eq") : nullptr;
  if (!eq || !eq->is_array() || eq->as_array().size() < 2) return std::nullopt;
  const JsonValue& first = eq->as_array()[0];
  const JsonValue* if_null = first.is_object() ? first.get("$ifNull") : nullptr;
  if (!if_null || !if_null->is_array() || if_null->as_array().empty()) return std::nullopt;
  const JsonValue& ref = if_null->as_array()[0];
  if (!ref.is_string() || !ref.as_string().starts_with('$')) return std::nullopt;
  // The test must be against null, with branches 0 then 1. Each document then adds 1 exactly when
  // the field is present and not null, which is what COUNT(column) counts.
  if (!eq->as_array()[1].is_null() || !is_integer(c[1], 0) || !is_integer(c[2], 1)) {
    return std::nullopt;
  }
  return ref.as_string().substr(1);
}

// Maps one `name: {op: arg}` entry to an accumulator. $sum takes three forms: a field reference
// (kSum), the constant 1 (kCountAll) or the counted-field $cond (kCountField). $avg, $min and $max
// accept only a field reference.
Result<GroupAccumulator> parse_accumulator(const std::string& name, const JsonValue& v) {
  if (!v.is_object() || v.as_object().size() != 1) return fail("$group 累积器必须恰有一个算子键");
  const auto& [op, arg] = *v.as_object().begin();
  AccumulatorKind kind;
  if (op == "$sum") {
    kind = AccumulatorKind::kSum;
  } else if (op == "$avg") {
    kind = AccumulatorKind::kAvg;
  } else if (op == "$min") {
    kind = AccumulatorKind::kMin;
  } else if (op == "$max") {
    kind = AccumulatorKind::kMax;
  } else {
    return fail("SQL 后端不支持的 $group 累积器 " + op + "（白名单 $count/$sum/$avg/$min/$max）");
  }
  if (kind == AccumulatorKind::kSum && !arg.is_string()) {
    // {"$sum": 1} adds one per document, i.e. COUNT(*); its field stays empty.
    if (is_integer(arg, 1)) return GroupAccumulator{name, AccumulatorKind::kCountAll, ""};
    if (auto field = counted_field(arg)) {
      return GroupAccumulator{name, AccumulatorKind::kCountField, std::move(*field)};
    }
    return fail("SQL 后端无法翻译 $group 的 $sum 累积器 " + value::to_json_text(arg));
  }
  if (!arg.is_string()) return fail("$group 的 " + op + " 累积器必须带字段引用");
  const std::string& s = arg.as_string();
  if (!s.starts_with('$')) return fail("$group 累积器仅支持字段引用，收到 " + s);
  // The stored field drops the leading '$': "$price" becomes "price".
  return GroupAccumulator{name, kind, s.substr(1)};
}

// The column of a declared scalar field (or `_id`): an undeclared name or a dotted path that is
// not itself declared has no column, and the database would refuse the statement.
std::optional<std::string> group_column(const SchemaDef& schema, const std::string& field) {
  // `_id` skips the declaration check and goes straight to `scalar_column`.
  if (field != "_id" && !schema.field(field)) return std::nullopt;
  return scalar_column(schema, field);
}

ColumnRef::Values values_of_field(const SchemaDef& schema, const std::string& field) {
  return column_ref(schema, field).values;
}

// Per-group SQL pieces, index-aligned with the SqlGroup: key_exprs[i] and key_values[i] belong to
// keys[i], and acc_exprs[i] and acc_values[i] to accumulators[i]. translate_group indexes them by
// the same i. The map keys view the group's names, so a Resolved must not outlive its SqlGroup.
struct Resolved {
  std::vector<std::string> key_exprs, acc_exprs;
  std::vector<ColumnRef::Values> key_values, acc_values;
  // Output name -> position, the first of a repeated name; looked up once per name.
  std::unordered_map<std::string_view, size_t> keys, accumulators;
};

// Name lookup for HAVING and ORDER BY. A name resolves to the SQL expression of a key or
// accumulator, flagged as an expression so it is used verbatim. The lambda captures `g` and `r` by
// reference, so both must outlive the returned resolver.
Resolver group_resolver(const SqlGroup& g, const Resolved& r) {
  return [&g, &r](std::string_view n) -> std::optional<ColumnRef> {
    auto ref = [](const std::string& expr, ColumnRef::Values values) {
      ColumnRef c;
      c.column = expr;
      c.values = values;
      c.expression = true;
      return c;
    };
    auto key = [&](std::string_view name) -> std::optional<ColumnRef> {
      auto it = r.keys.find(name);
      if (it == r.keys.end()) return std::nullopt;
      return ref(r.key_exprs[it->second], r.key_values[it->second]);
    };
    // A bare "_id" names the key only when `_id` was one field reference. For {"_id": {"y":
    // "$year"}}, "_id" falls through to the ordinary name lookups.
    if (n == "_id"sv && g.keys.size() == 1 && g.single_reference) {
      return ref(r.key_exprs[0], r.key_values[0]);
    }
    // "_id.y" loses its prefix and finds key "y". If no such key exists, the full name is tried
    // next.
    if (n.starts_with("_id."sv) && !g.keys.empty()) {
      if (auto found = key(n.substr(4))) return found;
    }
    // Keys are tried before accumulators, so an accumulator with the same output name as a key
    // cannot be reached by that name.
    if (auto found = key(n)) return found;
    auto it = r.accumulators.find(n);
    if (it == r.accumulators.end()) return std::nullopt;
    return ref(r.acc_exprs[it->second], r.acc_values[it->second]);
  };
}

Result<Resolved> resolve(const Dialect& d, const SchemaDef& schema, const SqlGroup& g) {
  Resolved r;
  // try_emplace keeps the first position of a repeated name, so lookups pick the earliest key or
  // accumulator with that name.
  for (size_t i = 0; i < g.keys.size(); ++i) r.keys.try_emplace(g.keys[i].name, i);
  for (size_t i = 0; i < g.accumulators.size(); ++i) {
    r.accumulators.try_emplace(g.accumulators[i].name, i);
  }
  for (const GroupKey& k : g.keys) {
    auto col = group_column(schema, k.field);
    if (!col) {
      return fail("SQL 后端无法把 $group 的 by 键 \"" + k.field +
                  "\" 映射到本表标量列（object/array 点号路径未映射为列）");
    }
    // Qualified with "t", the alias translate_group gives the root table in FROM.
    r.key_exprs.push_back(qualified(d, "t", *col));
    r.key_values.push_back(values_of_field(schema, k.field));
  }
  for (const GroupAccumulator& a : g.accumulators) {
    // COUNT(*) needs no column, so count-all skips the column lookup that other kinds must pass.
    if (a.kind == AccumulatorKind::kCountAll) {
      r.acc_exprs.emplace_back("COUNT(*)");
      r.acc_values.push_back(ColumnRef::Values::kNumber);
      continue;
    }
    auto col = group_column(schema, a.field);
    if (!col) {
      return fail("$group 聚合字段 \"" + a.field + "\" 无法映射到本表标量列（\"" + a.name + "\"）");
    }
    std::string c = qualified(d, "t", *col);
    // Counts, sums and averages are numbers. Only MIN/MAX keep the field's own value kind, since
    // they return one of its values.
    ColumnRef::Values values = ColumnRef::Values::kNumber;
    switch (a.kind) {
      case AccumulatorKind::kCountAll:
      case AccumulatorKind::kCountField:
        r.acc_exprs.push_back("COUNT(" + c + ")");
        break;
      case AccumulatorKind::kSum:
        // MongoDB sums a group without the field to 0; SQL gives NULL.
        r.acc_exprs.push_back("COALESCE(SUM(" + c + "), 0)");
        break;
      case AccumulatorKind::kAvg:
        // The cast makes AVG work over the dialect's double type instead of the column's own type.
        r.acc_exprs.push_back("AVG(CAST(" + c + " AS " + std::string(d.double_type()) + "))");
        break;
      case AccumulatorKind::kMin:
      case AccumulatorKind::kMax:
        r.acc_exprs.push_back(
            d.min_max(c, a.kind == AccumulatorKind::kMax, is_bool_field(schema, a.field)));
        values = values_of_field(schema, a.field);
        break;
    }
    r.acc_values.push_back(values);
  }
  return r;
}

bool is_false(const JsonValue& v) {
  return (v.is_bool() && !v.as_bool()) || is_integer(v, 0);
}

// A projection that keeps some of the names before it (the host's own after a passthrough).
bool keeps_names(const JsonValue& v) {
  // True when every entry includes (true or 1), or excludes only `_id`. {"city": 1, "_id": 0}
  // passes; {"city": 0} and {"x": "$y"} do not. An empty object also passes, since all_of over
  // nothing holds.
  if (!v.is_object()) return false;
  return std::all_of(v.as_object().begin(), v.as_object().end(), [](const auto& e) {
    return (e.second.is_bool() && e.second.as_bool()) || is_integer(e.second, 1) ||
           (e.first == "_id" && is_false(e.second));
  });
}

// The names the $project stages after the $group keep; none means all.
std::optional<std::vector<std::string>> selected_names(const std::vector<const JsonValue*>& all) {
  // None means no projection narrows the output, so every key and accumulator is selected.
  if (all.empty() || !all.front()->is_object()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& [key, v] : all.front()->as_object()) {
    if (key == "_id" && is_false(v)) continue;
    names.push_back(key);
  }
  // Later entries are always objects: take accepts a later $project only when keeps_names holds,
  // and keeps_names requires an object. Each one drops the names it does not keep. {"_id": 0,
  // "city": 1, "n": 1} followed by {"city": 1} leaves ["city"].
  for (size_t i = 1; i < all.size(); ++i) {
    const JsonObject& later = all[i]->as_object();
    std::erase_if(names, [&](const std::string& n) {
      const JsonValue* keep = later.find(n);
      return !keep || is_false(*keep);
    });
  }
  return names;
}

// Builds the refusal for any stage take does not accept; an unrecognised stage (empty kind) prints
// as "?".
CoreError stage_after_group(std::string_view kind) {
  return CoreError{"SQL 后端无法翻译 $group 之后的 " + std::string(kind.empty() ? "?" : kind) +
                   " 阶段（仅支持依次的 $match、$sort、$skip/$limit、$project），拒绝静默改变结果"};
}

// The builder's keyless branch: one $facet output "__rows" that keeps every row.
bool is_rows_facet(const JsonValue& v) {
  // Requires exactly one output, "__rows", whose stages are all {"$match": {}}; an empty stage
  // list also passes. Such a branch passes every grouped row through, so it adds nothing to the
  // SQL.
  if (!v.is_object() || v.as_object().size() != 1) return false;
  const JsonValue* rows = v.get("__rows");
  if (!rows || !rows->is_array()) return false;
  return std::all_of(rows->as_array().begin(), rows->as_array().end(), [](const JsonValue& s) {
    const JsonValue* m = s.is_object() && s.as_object().size() == 1 ? s.get("$match") : nullptr;
    return m && m->is_object() && m->as_object().empty();
  });
}

}  // namespace

// The first loop reads `_id`. Null leaves no keys, giving one group over all rows and no GROUP BY
// later; a string sets single_reference. The second loop turns every other entry into an
// accumulator, in object order. A stage without `_id` also has no keys.
Result<SqlGroup> parse_group_stage(const JsonValue& stage) {
  if (!stage.is_object()) return fail("$group 阶段必须是对象");
  SqlGroup g;
  for (const auto& [key, v] : stage.as_object()) {
    if (key != "_id") continue;
    if (v.is_null()) break;
    g.single_reference = v.is_string();
    if (auto ok = parse_keys(v, "", g.keys); !ok) return std::unexpected(ok.error());
  }
  for (const auto& [key, v] : stage.as_object()) {
    if (key == "_id") continue;
    auto acc = parse_accumulator(key, v);
    if (!acc) return std::unexpected(acc.error());
    g.accumulators.push_back(std::move(*acc));
  }
  return g;
}

// Accepts the stages after $group in one forward order tracked by phase_. Each branch checks that
// the phase has not passed its own, then moves phase_ to it. Phases compare in declaration order,
// so a kind may repeat, but a $match after a $sort, for example, falls to the refusal at the end.
Result<void> GroupTail::take(std::string_view kind, const JsonValue* v, const JsonValue& stage) {
  (void)stage;
  if (kind == "$facet"sv && phase_ == Phase::kStart && is_rows_facet(*v)) {
    phase_ = Phase::kFacet;
    return {};
  }
  // Reads the first row of the branch, or the defaults: the statement's one row either way.
  if (kind == "$replaceRoot"sv && phase_ == Phase::kFacet) {
    phase_ = Phase::kRoot;
    return {};
  }
  // Several $match stages collect in order and are later translated as one AND-ed HAVING.
  if (kind == "$match"sv && phase_ <= Phase::kMatch) {
    phase_ = Phase::kMatch;
    having.push_back(v);
    return {};
  }
  if (kind == "$sort"sv && phase_ <= Phase::kSort) {
    phase_ = Phase::kSort;
    // A non-object $sort still advances the phase but adds no keys.
    if (!v->is_object()) return {};
    // A later $sort orders the rows again: its keys lead, the earlier ones break its ties.
    std::vector<Sort> keys;
    for (const auto& [key, dir] : v->as_object()) {
      auto n = integer_of(dir);
      // Only a negative integer sorts descending: -1 does; 1 and any non-integer sort ascending.
      keys.push_back(Sort{key, n && *n < 0});
    }
    // An earlier key that the new $sort repeats takes the new direction and position. [a asc]
    // followed by {"b": -1, "a": -1} gives [b desc, a desc].
    for (Sort& s : sort) {
      if (!v->as_object().contains(s.key)) keys.push_back(std::move(s));
    }
    sort = std::move(keys);
    return {};
  }
  if ((kind == "$skip"sv || kind == "$limit"sv) && phase_ <= Phase::kPaging) {
    phase_ = Phase::kPaging;
    auto n = integer_of(*v);
    if (n && *n < 0) {
      return fail(std::string(kind) + " 不能为负数（收到 " + std::to_string(*n) + "）：拒绝翻译");
    }
    if (kind == "$limit"sv) {
      if (!n) return {};
      // Successive limits keep the smallest: $limit 10 then $limit 5 gives 5.
      limit = limit ? std::min(*limit, *n) : *n;
      return {};
    }
    if (!n) return {};
    // Rows skipped after a $limit come out of that limit.
    if (limit) limit = std::max<int64_t>(0, *limit - *n);
    // Skips add up, saturating at INT64_MAX instead of overflowing.
    skip = *n > INT64_MAX - skip ? INT64_MAX : skip + *n;
    return {};
  }
  // The first $project is taken whatever its shape. A later one is taken only when it narrows
  // names, which selected_names then intersects.
  if (kind == "$project"sv && (phase_ < Phase::kProject || keeps_names(*v))) {
    phase_ = Phase::kProject;
    projects.push_back(v);
    return {};
  }
  return std::unexpected(stage_after_group(kind));
}

Result<SqlStatement> translate_group(const Dialect& d, const SchemaDef& schema,
                                     const SqlGroup& group,
                                     std::span<const JsonValue* const> pre_matches,
                                     const GroupTail& tail, ReadNotes& notes) {
  auto resolved = resolve(d, schema, group);
  if (!resolved) return std::unexpected(resolved.error());
  const Resolved& r = *resolved;
  // `chosen` views strings inside *names, which lives until this function returns.
  auto names = selected_names(tail.projects);
  std::unordered_set<std::string_view> chosen;
  if (names) chosen.insert(names->begin(), names->end());
  auto selected = [&](const std::string& name) { return !names || chosen.contains(name); };
  SqlStatement stmt;
  RowShape shape;
  std::string items;
  // Appends `expr AS alias` to the select list and a matching column to the row shape, in the same
  // order. The shape's i-th column therefore describes the i-th result column. `always` holds
  // because a grouped row has a value or NULL for every selected item.
  auto add_item = [&](const std::string& expr, std::string alias, std::vector<std::string> path,
                      bool is_bool) {
    if (!items.empty()) items += ", ";
    items += expr;
    d.append_ident(items, " AS "sv, alias);
    ColumnShape& c = shape.columns.emplace_back();
    c.alias = std::move(alias);
    c.path = std::move(path);
    c.always = true;
    c.is_bool = is_bool;
  };
  for (size_t i = 0; i < group.keys.size(); ++i) {
    const GroupKey& k = group.keys[i];
    if (!selected(k.name)) continue;
    std::vector<std::string> path;
    // Splits the dotted output name into path parts: "loc.c" gives ["loc", "c"], following the
    // compound key's nesting. The final substr with npos takes the remainder.
    for (size_t start = 0;;) {
      size_t dot = k.name.find('.', start);
      path.push_back(k.name.substr(start, dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    // Aliases carry the key's position, not its rank among selected keys. If the first key is
    // projected away, the output has b1 but no b0.
    add_item(r.key_exprs[i], "b" + std::to_string(i), std::move(path),
             is_bool_field(schema, k.field));
  }
  for (size_t i = 0; i < group.accumulators.size(); ++i) {
    const GroupAccumulator& a = group.accumulators[i];
    if (!selected(a.name)) continue;
    // The smallest or largest of booleans is a boolean.
    bool is_bool = (a.kind == AccumulatorKind::kMin || a.kind == AccumulatorKind::kMax) &&
                   is_bool_field(schema, a.field);
    // An accumulator's path is its single name, even if that name contains a dot.
    add_item(r.acc_exprs[i], "a" + std::to_string(i), {a.name}, is_bool);
  }
  // When everything is projected away there is no select list, which SQL cannot express.
  if (shape.columns.empty()) return fail("$group 查询没有可输出的分组键 / 聚合列");

  // One counter numbers placeholders across WHERE, HAVING and LIMIT/OFFSET. Params are pushed in
  // that same order, which is the clause order of the final text.
  uint32_t counter = 0;
  std::string where;
  // Pre-group $match stages filter source rows by schema columns under alias "t". Conditions that
  // translate to nothing are skipped; the rest are AND-ed.
  for (const JsonValue* match : pre_matches) {
    FilterContext ctx{d, "t", schema_resolver(schema), counter, {}, &notes.warnings};
    auto cond = translate_filter(ctx, *match);
    if (!cond) return std::unexpected(cond.error());
    if (cond->empty()) continue;
    where += where.empty() ? " WHERE " : " AND ";
    where += cond->sql;
    for (JsonValue& p : cond->params) stmt.params.push_back(std::move(p));
  }
  std::string group_by;
  // GROUP BY lists every key, selected or not, so projecting a key away does not merge groups.
  // With no keys there is no GROUP BY, and the aggregates yield one row over all filtered rows.
  for (const std::string& e : r.key_exprs) {
    group_by += group_by.empty() ? " GROUP BY " : ", ";
    group_by += e;
  }
  std::string having;
  if (!tail.having.empty()) {
    // HAVING uses the group resolver, not the schema, so names reach key and aggregate
    // expressions, and no alias prefix applies.
    FilterContext ctx{d, "", group_resolver(group, r), counter, {}, &notes.warnings};
    auto cond = translate_filters(ctx, tail.having);
    if (!cond) return std::unexpected(cond.error());
    if (!cond->empty()) {
      having = " HAVING " + cond->sql;
      for (JsonValue& p : cond->params) stmt.params.push_back(std::move(p));
    }
  }
  std::string order;
  Resolver resolver = group_resolver(group, r);
  // Sort keys go through the same resolver; a key outside the key and accumulator names is
  // refused, not ignored.
  for (const GroupTail::Sort& s : tail.sort) {
    auto ref = resolver(s.key);
    if (!ref) return fail("$sort 键 \"" + s.key + "\" 不在 $group 的 by 键 / agg 别名域内");
    order += order.empty() ? " ORDER BY " : ", ";
    order += d.order_item(ref->column, s.descending);
  }
  SqlCond lo = d.limit_offset(tail.limit, tail.skip, counter);
  for (JsonValue& p : lo.params) stmt.params.push_back(std::move(p));
  std::string& text = stmt.text;
  // Assembled as SELECT items FROM table t, then WHERE, GROUP BY, HAVING, ORDER BY and paging,
  // matching the order in which params were collected.
  text.append("SELECT "sv).append(items).append(" FROM "sv).append(table_ref(d, schema));
  text.append(" t"sv).append(where).append(group_by).append(having).append(order).append(lo.sql);
  stmt.row_shape = std::move(shape);
  return stmt;
}

}  // namespace tamarind::dialect
