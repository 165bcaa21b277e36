// Root conditions on aggregates of related documents ("users with more than five posts"): each
// becomes a $lookup whose sub-pipeline counts or sums one parent's related documents and keeps
// the row when the predicate holds; the condition then tests that the row is there.
#include "pipeline/relation_filter.h"

#include <algorithm>
#include <string>
#include <vector>

#include "pipeline/lookup.h"
#include "pipeline/util.h"
#include "pipeline/validate.h"

namespace tamarind::pipeline {

namespace {

using schema::QueryProfile;
using schema::RelationDef;
using schema::SchemaDef;
using value::JsonObject;

// Caller values are bounded at conversion; the walk still ends in an error, not a crash.
constexpr size_t kMaxDepth = 2000;
// Returned as the whole error text when the permission check of a predicate fails, so the caller
// is not told which relation, model or field was the unreadable one.
constexpr std::string_view kDenied = "ERR_PERMISSION:无访问权限";

bool is_logical_group(std::string_view key) {
  return key == "$and" || key == "$or" || key == "$nor";
}

// The comparison operators that the short form accepts beside `$of`, one of which becomes the
// `having` test on the single aggregate alias.
bool is_comparison(std::string_view key) {
  return key == "$gt" || key == "$gte" || key == "$lt" || key == "$lte" || key == "$eq" ||
         key == "$ne";
}

// The keys that pick the aggregate in the short form; `$exists` becomes a count of documents, and
// each of the others goes through `comparison`.
bool is_aggregate_key(std::string_view key) {
  return key == "$exists" || key == "$count" || key == "$sum" || key == "$avg" || key == "$min" ||
         key == "$max";
}

// Builds a one-member object; used throughout to assemble stages and conditions such as {"$gt":
// 0}.
JsonValue object_of(std::string key, JsonValue v) {
  JsonObject o;
  o.set(std::move(key), std::move(v));
  return JsonValue(std::move(o));
}

// A single item is returned unwrapped, so a `$match` that has only the join condition stays flat
// instead of becoming {"$and": [x]}.
JsonValue and_of(JsonArray items) {
  if (items.size() == 1) return std::move(items.front());
  return object_of("$and", JsonValue(std::move(items)));
}

std::string quoted(std::string_view s) {
  return "\"" + std::string(s) + "\"";
}

// Callers that return `Result<JsonValue>` take `.error()` from this and rewrap it.
Result<void> too_deep() {
  return fail("条件嵌套层级过深（上限 " + std::to_string(kMaxDepth) + "）");
}

// One relation reached from the predicate's target (for example `posts.comments`); each condition
// keeps only the part after the relation name, and `prefix_keys` later turns it into a path into
// that relation's lookup output.
struct Nested {
  std::string relation;
  const RelationDef* def = nullptr;
  const SchemaDef* target = nullptr;
  JsonArray conditions;  // one per key met, keys shortened to the nested field
};

// `alias` is the name the `having` reads; `op` is one of $count/$sum/$avg/$min/$max, and
// `accumulator` turns the pair into a `$group` field.
struct Aggregate {
  std::string alias, op;
  std::optional<std::string> field;  // none for a count of documents
};

// One compiled relation key of the root condition. `residual` holds the filter's conditions on the
// target's own fields, `nested` holds its conditions through one more relation, and `having` tests
// the aggregate aliases. When `negated` is set, the rewritten condition requires that the lookup
// has no row.
struct Predicate {
  std::string relation;
  const RelationDef* def = nullptr;
  const SchemaDef* target = nullptr;
  std::optional<JsonValue> residual;
  std::vector<Nested> nested;
  std::vector<Aggregate> aggregates;  // only those the having reads
  JsonValue having;
  bool negated = false;
};

// Rewrites a root condition in one pass and collects its predicates in the order they are met.
// `walk` must finish before `predicates()` is read; the index of each predicate names its lookup
// alias.
class Expander {
 public:
  Expander(const SchemaDef& schema, const schema::Registry& registry, permission::Ctx ctx)
      : schema_(schema), registry_(registry), ctx_(ctx) {}

  Result<JsonValue> walk(const JsonValue& v, size_t level);
  std::vector<Predicate>& predicates() { return predicates_; }

 private:
  Result<JsonValue> walk_object(const JsonObject& o, size_t level);
  Result<void> compile(const std::string& rel, const JsonValue& v, bool negated, JsonObject& out);
  Result<void> short_form(Predicate& p, const JsonObject& v);
  Result<void> main_form(Predicate& p, const JsonObject& v);
  Result<void> comparison(Predicate& p, const std::string& op, const JsonValue& v);
  Result<void> filter(Predicate& p, const JsonValue& v);
  Result<JsonValue> split(Predicate& p, const JsonObject& o, bool in_or, size_t level);
  Result<void> nested_key(Predicate& p, const std::string& key, const JsonValue& v, bool in_or);
  Result<void> field_key(const std::string& pred, const SchemaDef& s, std::string_view key);
  Result<void> aggregate_field(const Predicate& p, const std::string& field);
  Result<void> permissions(const Predicate& p);

  const SchemaDef& schema_;
  const schema::Registry& registry_;
  permission::Ctx ctx_;
  std::vector<Predicate> predicates_;
};

// The depth grows by one per array item and by two through a logical group, so deep nesting stops
// with an error before the stack overflows.
Result<JsonValue> Expander::walk(const JsonValue& v, size_t level) {
  if (level > kMaxDepth) return std::unexpected(too_deep().error());
  if (v.is_array()) {
    JsonArray out;
    out.reserve(v.as_array().size());
    for (const JsonValue& item : v.as_array()) {
      auto w = walk(item, level + 1);
      if (!w) return w;
      out.push_back(std::move(*w));
    }
    return JsonValue(std::move(out));
  }
  if (v.is_object()) return walk_object(v.as_object(), level);
  return v;
}

// Recursion happens only through $and/$or/$nor. Any other non-relation key is copied unchanged,
// with its value not inspected.
Result<JsonValue> Expander::walk_object(const JsonObject& o, size_t level) {
  JsonObject out;
  for (const auto& [key, child] : o) {
    if (is_logical_group(key)) {
      if (!child.is_array()) return fail(key + " 需要数组");
      auto w = walk(child, level + 1);
      if (!w) return w;
      out.set(key, std::move(*w));
    } else if (key == "$not") {
      if (!child.is_object()) return fail("$not 需要对象（仅支持包裹单个关系聚合谓词）");
      const JsonObject& inner = child.as_object();
      if (inner.size() != 1) return fail("$not 仅支持包裹单个关系聚合谓词（否定 = anti-join）");
      // Exactly one member is guaranteed by the size check above; only a relation key may sit
      // under `$not`, and it becomes an anti-join.
      const auto& [rel, body] = *inner.begin();
      if (!schema_.relation(rel)) {
        return fail("$not 仅支持包裹关系聚合谓词（否定 = anti-join），收到键 " + quoted(rel));
      }
      if (auto ok = compile(rel, body, true, out); !ok) return std::unexpected(ok.error());
    } else if (schema_.relation(key)) {
      if (auto ok = compile(key, child, false, out); !ok) return std::unexpected(ok.error());
    } else {
      // A key such as `author.score` whose head is a relation is refused here, not passed on as a
      // plain field path.
      size_t dot = key.find('.');
      if (dot != std::string::npos && schema_.relation(std::string_view(key).substr(0, dot))) {
        return fail("二级关系路径 " + quoted(key) + " 首批不支持（关系聚合谓词仅支持一级关系）");
      }
      out.set(key, child);
    }
  }
  return JsonValue(std::move(out));
}

// `rel` is known to be a relation of `schema_` (both callers check), so `p.def` is non-null. A
// relation predicate is kept only after its shape and its permissions pass.
Result<void> Expander::compile(const std::string& rel, const JsonValue& v, bool negated,
                               JsonObject& out) {
  if (!v.is_object()) {
    return fail("关系聚合谓词 " + quoted(rel) +
                " 必须是对象（主形式 filter/agg/having 或简写形式）");
  }
  Predicate p;
  p.relation = rel;
  p.negated = negated;
  p.def = schema_.relation(rel);
  const JsonObject& o = v.as_object();
  // Any one of filter/agg/having selects the main form; `main_form` then refuses every other key.
  // With none of them, the object is read as the short form.
  bool main_shape = o.contains("filter") || o.contains("agg") || o.contains("having");
  auto target = registry_.lookup(p.def->model);
  if (!target) return std::unexpected(target.error());
  p.target = *target;
  auto ok = main_shape ? main_form(p, o) : short_form(p, o);
  if (!ok) return ok;
  if (auto allowed = permissions(p); !allowed) return allowed;
  // The alias uses the index the predicate is about to take, which is the same `i` that
  // `expand_relation_predicates` gives `predicate_lookup`. Example: the first predicate on `posts`
  // is tested as {"__rp0__posts.0": {"$exists": true}}, which holds only when the lookup kept its
  // single row.
  std::string as = "__rp" + std::to_string(predicates_.size()) + "__" + rel;
  out.set(as + ".0", object_of("$exists", JsonValue(!p.negated)));
  predicates_.push_back(std::move(p));
  return {};
}

Result<void> Expander::short_form(Predicate& p, const JsonObject& v) {
  const std::string* op = nullptr;
  const JsonValue* arg = nullptr;
  size_t aggregates = 0;
  // `$filter` may appear alongside the aggregate key; counting the aggregate keys lets two of them
  // (such as `$count` and `$sum`) be refused below rather than the last one winning.
  for (const auto& [key, child] : v) {
    if (key == "$filter") {
      if (auto ok = filter(p, child); !ok) return ok;
    } else if (is_aggregate_key(key)) {
      ++aggregates;
      op = &key;
      arg = &child;
    } else {
      return fail("关系聚合谓词 " + quoted(p.relation) + " 简写形式不支持的键 " + quoted(key) +
                  "（仅 $filter ＋ 恰好一个聚合谓词）");
    }
  }
  if (aggregates != 1) {
    return fail(
        "关系聚合谓词 " + quoted(p.relation) +
        " 简写形式必须恰有一个聚合谓词（$exists/$count/$sum/$avg/$min/$max；多谓词请用主形式 "
        "having）");
  }
  if (*op != "$exists") return comparison(p, *op, *arg);
  if (!arg->is_bool()) return fail("关系聚合谓词 " + quoted(p.relation) + " 的 $exists 必须是布尔");
  // `$exists` is a count of documents with the test n > 0; a parent with no related documents gets
  // the default n = 0 and fails it.
  p.aggregates.push_back(Aggregate{"n", "$count", std::nullopt});
  p.having = object_of("n", object_of("$gt", JsonValue::from_unsigned(0)));
  // {"$exists": false} is the negation of {"$exists": true}; inside $not it is negated twice.
  if (!arg->as_bool()) p.negated = !p.negated;
  return {};
}

// Example: {"$sum": {"$of": "score", "$gt": 10}} gives the aggregate {v, $sum, score} and the
// having {"v": {"$gt": 10}}; {"$count": {"$gte": 3}} with no `$of` counts documents under alias
// `n`.
Result<void> Expander::comparison(Predicate& p, const std::string& op, const JsonValue& v) {
  std::string head = "关系聚合谓词 " + quoted(p.relation) + " 的 ";
  if (!v.is_object()) return fail(head + op + " 值必须是对象");
  const JsonValue* of = nullptr;
  const std::string* cmp = nullptr;
  size_t comparisons = 0;
  for (const auto& [key, child] : v.as_object()) {
    if (key == "$of") {
      of = &child;
    } else if (is_comparison(key)) {
      ++comparisons;
      cmp = &key;
    } else {
      return fail(head + op + " 不支持的键 " + quoted(key) + "（仅 $of ＋ 一个比较算子）");
    }
  }
  if (comparisons > 1) return fail(head + op + " 仅允许一个比较算子（多谓词请用主形式 having）");
  if (comparisons == 0) return fail(head + op + " 缺少比较算子（$gt/$gte/$lt/$lte/$eq/$ne）");
  // Only `$count` may omit `$of`. With `$of` it counts the documents whose field is not null, as
  // `accumulator` builds it.
  if (!of && op != "$count") return fail(head + op + " 必须带 $of 字段");
  if (of && !of->is_string()) return fail(head + "$of 必须是字段名");
  std::optional<std::string> field;
  if (of) {
    if (auto ok = aggregate_field(p, of->as_string()); !ok) return ok;
    field = of->as_string();
  }
  std::string alias = op == "$count" ? "n" : "v";
  p.aggregates.push_back(Aggregate{alias, op, field});
  p.having = object_of(alias, object_of(*cmp, *v.get(*cmp)));
  return {};
}

// The aggregate validation of a grouping query, against the target, without group keys.
Result<std::vector<Aggregate>> parse_agg(const SchemaDef& target, const JsonValue& agg) {
  // Each alias maps to a one-key object, {op: field}; "*" is accepted only for `$count` and means
  // a count of documents.
  if (!agg.is_object()) return fail("$group.agg 必须是对象 { 别名: { 算子: 字段 } }");
  std::vector<Aggregate> out;
  for (const auto& [alias, def] : agg.as_object()) {
    std::string name = quoted(alias);
    if (alias.empty()) return fail("$group.agg 的别名不能为空");
    if (!def.is_object()) return fail("$group.agg " + name + " 的定义必须是对象");
    if (def.as_object().size() != 1) return fail("$group.agg " + name + " 必须恰有一个算子键");
    const auto& [op, arg] = *def.as_object().begin();
    if (op != "$count" && op != "$sum" && op != "$avg" && op != "$min" && op != "$max") {
      return fail("$group.agg " + name + " 的算子 " + op +
                  " 不在白名单（$count/$sum/$avg/$min/$max）");
    }
    if (!arg.is_string()) {
      return fail("$group.agg " + name + "（" + op + "）必须带标量字段名（$count 可用 \"*\"）");
    }
    const std::string& field = arg.as_string();
    // No field is checked here, because a count of documents reads no field.
    if (op == "$count" && field == "*") {
      out.push_back(Aggregate{alias, op, std::nullopt});
      continue;
    }
    std::string where = "$group 的 agg " + name + "（" + op + "）";
    if (target.relation(field))
      return fail(where + "引用了关系 " + quoted(field) + "（仅支持标量字段）");
    if (field.find('.') != std::string::npos) {
      return fail(where + "字段 " + quoted(field) + " 不可为点号路径（仅支持标量字段）");
    }
    const schema::FieldDef* f = target.field(field);
    if (!f) return fail(where + "引用了 schema 外字段 " + quoted(field));
    if (f->type == "array" || f->type == "object") {
      return fail(where + "字段 " + quoted(field) + " 必须是标量字段");
    }
    out.push_back(Aggregate{alias, op, field});
  }
  // The message names `by` keys because it matches the grouping query's wording, but this form has
  // no group keys, so at least one alias is required.
  if (out.empty()) return fail("$group 至少需要 by 键或 agg 别名之一");
  return out;
}

// The having validation of a grouping query; collects the aliases it reads.
Result<void> check_having(const JsonObject& having, const std::vector<Aggregate>& aggs,
                          std::vector<std::string>& used, size_t level) {
  // Only aliases and $and/$or/$nor are allowed; each alias read is appended to `used`, duplicates
  // included, so that `main_form` can drop the aggregates that `having` never reads.
  if (level > kMaxDepth) return too_deep();
  for (const auto& [key, child] : having) {
    if (is_logical_group(key)) {
      if (!child.is_array()) return fail("$having 的 " + key + " 需要数组");
      for (const JsonValue& item : child.as_array()) {
        if (!item.is_object()) continue;
        if (auto ok = check_having(item.as_object(), aggs, used, level + 2); !ok) return ok;
      }
    } else if (key.starts_with('$')) {
      return fail("$having 不支持操作符 " + key +
                  "（仅可引用 by 键 / agg 别名，支持 $and/$or/$nor）");
    } else if (std::none_of(aggs.begin(), aggs.end(),
                            [&](const Aggregate& a) { return a.alias == key; })) {
      return fail("$having 引用了未声明的字段 " + quoted(key) + "（仅可引用 by 键 / agg 别名）");
    } else {
      used.push_back(key);
    }
  }
  return {};
}

// Checks run in order: allowed keys, a `having` object, the filter, an explicit `agg`, then the
// `having`. `check_condition_safety` runs first, and the alias walk runs only if it passes.
Result<void> Expander::main_form(Predicate& p, const JsonObject& v) {
  std::string head = "关系聚合谓词 " + quoted(p.relation);
  for (const auto& [key, child] : v) {
    if (key != "filter" && key != "agg" && key != "having") {
      return fail(head + " 主形式仅支持 filter/agg/having，收到 " + quoted(key));
    }
  }
  const JsonValue* having = v.find("having");
  if (!having || having->is_null()) return fail(head + " 主形式必须提供 having");
  if (!having->is_object()) return fail(head + " 的 having 必须是条件对象");
  if (const JsonValue* f = v.find("filter")) {
    if (auto ok = filter(p, *f); !ok) return ok;
  }
  const JsonValue* agg = v.find("agg");
  if (!agg || agg->is_null()) {
    return fail(head + " 省略 agg 时无法推导 having 引用的聚合（请显式声明 agg）");
  }
  auto aggs = parse_agg(*p.target, *agg);
  if (!aggs) return fail(head + " 的 agg 非法: " + aggs.error().message);
  std::vector<std::string> used;
  auto checked = check_condition_safety(*having);
  if (checked) checked = check_having(having->as_object(), *aggs, used, 1);
  if (!checked) return fail(head + " 的 having 非法: " + checked.error().message);
  if (used.empty()) return fail(head + " 的 having 未引用任何 agg 别名");
  // Keeping only the aggregates the `having` reads means that an unused alias on an unreadable
  // field neither fails the permission check nor costs an accumulator.
  for (Aggregate& a : *aggs) {
    if (std::find(used.begin(), used.end(), a.alias) != used.end()) {
      p.aggregates.push_back(std::move(a));
    }
  }
  p.having = *having;
  return {};
}

// A null filter is the same as no filter. A filter that leaves nothing after its nested keys are
// split off sets no `residual`.
Result<void> Expander::filter(Predicate& p, const JsonValue& v) {
  if (v.is_null()) return {};
  if (!v.is_object()) return fail("关系聚合谓词 " + quoted(p.relation) + " 的 filter 必须是对象");
  auto residual = split(p, v.as_object(), false, 1);
  if (!residual) return std::unexpected(residual.error());
  if (!residual->as_object().empty()) p.residual = std::move(*residual);
  return {};
}

// Plain field keys stay in the returned residual. Nested-relation keys are taken out into
// `p.nested`, and a logical group keeps its array of residual parts.
Result<JsonValue> Expander::split(Predicate& p, const JsonObject& o, bool in_or, size_t level) {
  if (level > kMaxDepth) return std::unexpected(too_deep().error());
  std::string head = "关系聚合谓词 " + quoted(p.relation) + " 的 filter ";
  JsonObject residual;
  for (const auto& [key, child] : o) {
    if (is_logical_group(key)) {
      if (!child.is_array()) return fail(head + "中 " + key + " 需要数组");
      // Once inside `$or` or `$nor`, every deeper level counts as inside one, so a nested key
      // anywhere below is refused; under `$and` alone it is still allowed.
      bool inner_or = in_or || key != "$and";
      JsonArray parts;
      for (const JsonValue& item : child.as_array()) {
        if (!item.is_object())
          return fail("关系聚合谓词 " + quoted(p.relation) + " 的 filter 必须是对象");
        auto part = split(p, item.as_object(), inner_or, level + 2);
        if (!part) return part;
        parts.push_back(std::move(*part));
      }
      residual.set(key, JsonValue(std::move(parts)));
    } else if (key.starts_with('$')) {
      return fail(head + "不支持操作符 " + quoted(key) + "（仅字段条件）");
    } else if (p.target->relation(head_of(key))) {
      if (auto ok = nested_key(p, key, child, in_or); !ok) return std::unexpected(ok.error());
    } else {
      if (auto ok = field_key(p.relation, *p.target, key); !ok) return std::unexpected(ok.error());
      residual.set(key, child);
    }
  }
  return JsonValue(std::move(residual));
}

Result<void> Expander::nested_key(Predicate& p, const std::string& key, const JsonValue& v,
                                  bool in_or) {
  std::string head = "关系聚合谓词 " + quoted(p.relation) + " 字段 " + quoted(key);
  std::string_view rel = head_of(key);
  if (registry_.profile() == QueryProfile::kText2Query) {
    return fail(head + " 是嵌套关系路径（8c-2：text2query 档功能收缩）");
  }
  if (in_or) {
    return fail(head + " 是嵌套关系路径（不支持出现在 $or/$nor 内：两端下推语义无法逐字节对齐）");
  }
  // A key equal to the relation name (or the name plus a dot) has no field after the head, so it
  // is refused as a whole-relation reference.
  if (rel.size() + 1 >= key.size()) {
    return fail(head + " 是关系引用（须写成 关系名.字段 形式，如 \"" + key + ".<字段>\"）");
  }
  const RelationDef* def = p.target->relation(rel);
  auto nested_target = registry_.lookup(def->model);
  if (!nested_target) return std::unexpected(nested_target.error());
  std::string field = key.substr(rel.size() + 1);
  if ((*nested_target)->relation(head_of(field))) {
    return fail(head + " 是三级关系路径（本轮仅支持一层嵌套关系下钻）");
  }
  if (auto ok = field_key(p.relation, **nested_target, field); !ok) return ok;
  // Keys through the same nested relation share one `Nested` entry, and therefore one lookup, in
  // the order each relation is first met.
  auto it = std::find_if(p.nested.begin(), p.nested.end(),
                         [&](const Nested& n) { return n.relation == rel; });
  if (it == p.nested.end()) {
    it = p.nested.insert(p.nested.end(), Nested{std::string(rel), def, *nested_target, {}});
  }
  it->conditions.push_back(object_of(field, v));
  return {};
}

// Every profile checks as the standard one beyond the text2query gates.
Result<void> Expander::field_key(const std::string& pred, const SchemaDef& s,
                                 std::string_view key) {
  // Only the head of `key` must be a declared field; the part after a dot is not checked against
  // the schema.
  std::string head = "关系聚合谓词 " + quoted(pred);
  std::string_view name = head_of(key);
  const schema::FieldDef* f = s.field(name);
  if (!f) return fail(head + " 引用了 schema 外字段 " + quoted(name));
  bool t2q = registry_.profile() == QueryProfile::kText2Query;
  // In every profile, a dotted path into an array field is refused. Whole array fields and every
  // object field, dotted or not, are refused only under the text2query profile.
  bool dotted = name.size() < key.size();
  std::string at = head + " 字段 " + quoted(key);
  if (f->type == "array") {
    if (dotted) {
      return fail(at +
                  " 是数组字段索引路径（各后端数组索引语义不一致；请改用整值过滤或对象点号路径）");
    }
    if (t2q) return fail(at + " 是数组字段（U1/D2：text2query 档功能收缩）");
  }
  if (f->type == "object" && t2q) {
    if (dotted) return fail(at + " 是对象点号路径（U3/D2：text2query 档功能收缩）");
    return fail(at + " 是对象字段（U2/D2：text2query 档功能收缩）");
  }
  return {};
}

// Reachable in this order: a relation and a dotted path are no fields of the target either.
Result<void> Expander::aggregate_field(const Predicate& p, const std::string& field) {
  // A relation name is checked before the dot and field lookups, so it gets its own message rather
  // than the out-of-schema one.
  std::string head = "关系聚合谓词 " + quoted(p.relation);
  if (p.target->relation(field)) {
    return fail(head + " 引用了关系字段 " + quoted(field) +
                "（仅支持一级关系的标量字段；二级路径首批不支持）");
  }
  if (field.find('.') != std::string::npos) {
    return fail(head + " 字段 " + quoted(field) + " 不可为点号路径（仅支持标量字段）");
  }
  const schema::FieldDef* f = p.target->field(field);
  if (!f) return fail(head + " 引用了 schema 外字段 " + quoted(field));
  if (f->type == "object")
    return fail(head + " 字段 " + quoted(field) + " 是对象字段（U2/D2：仅支持标量域）");
  if (f->type == "array")
    return fail(head + " 字段 " + quoted(field) + " 是数组字段（U1/D2：仅支持标量域）");
  return {};
}

// A non-object reads nothing, so it counts as readable; past the depth limit the answer is false,
// which refuses the predicate. Operator keys other than the logical groups are not inspected; only
// field keys go through `can_read_path`.
bool condition_readable(const SchemaDef& s, permission::Ctx ctx, const JsonValue& c, size_t level) {
  if (!c.is_object()) return true;
  if (level > kMaxDepth) return false;
  for (const auto& [key, child] : c.as_object()) {
    if (is_logical_group(key)) {
      if (!child.is_array()) continue;
      for (const JsonValue& item : child.as_array()) {
        if (!condition_readable(s, ctx, item, level + 2)) return false;
      }
    } else if (!key.starts_with('$') && !permission::can_read_path(s, ctx, key)) {
      return false;
    }
  }
  return true;
}

// A caller learns how many related documents there are, and what their fields add up to: the
// relation, its target model and every field the predicate reads must be readable, at both
// levels. The owner conditions decide which documents count.
Result<void> Expander::permissions(const Predicate& p) {
  // No context means nothing is restricted. When `readable_relations` yields no set, the relation
  // membership tests pass, and the target and field checks still apply.
  if (!ctx_) return {};
  auto relations = permission::readable_relations(schema_, ctx_);
  bool ok = (!relations || relations->contains(p.relation)) &&
            permission::can_read(*p.target, ctx_) &&
            (!p.residual || condition_readable(*p.target, ctx_, *p.residual, 1));
  for (const Aggregate& a : p.aggregates) {
    ok = ok && (!a.field || permission::can_read_path(*p.target, ctx_, *a.field));
  }
  auto nested_relations = permission::readable_relations(*p.target, ctx_);
  for (const Nested& n : p.nested) {
    ok = ok && (!nested_relations || nested_relations->contains(n.relation)) &&
         permission::can_read(*n.target, ctx_);
    for (const JsonValue& c : n.conditions) {
      ok = ok && condition_readable(*n.target, ctx_, c, 1);
    }
  }
  if (!ok) return fail(std::string(kDenied));
  return {};
}

// The grouping accumulator of one aggregate.
JsonValue accumulator(const Aggregate& a) {
  // Every other operator reads the field directly, as in {"$avg": "$score"}.
  if (a.op != "$count") return object_of(a.op, JsonValue("$" + *a.field));
  if (!a.field) return object_of("$sum", JsonValue::from_unsigned(1));
  // A `$count` with a field adds 1 for each document whose field is neither missing nor null:
  // `$ifNull` turns a missing field into null, and `$eq` with null then chooses 0.
  JsonArray if_null{JsonValue("$" + *a.field), JsonValue()};
  JsonArray eq{object_of("$ifNull", JsonValue(std::move(if_null))), JsonValue()};
  JsonArray branches{object_of("$eq", JsonValue(std::move(eq))), JsonValue::from_unsigned(0),
                     JsonValue::from_unsigned(1)};
  return object_of("$sum", object_of("$cond", JsonValue(std::move(branches))));
}

// What a parent without related documents reads: counts and sums 0, the rest nothing.
JsonValue empty_value(const Aggregate& a) {
  // With no related documents, `$group` emits no row, so these defaults take its place: a count or
  // sum of 0, and null for avg/min/max, which fails a numeric comparison.
  if (a.op == "$count" || a.op == "$sum") return JsonValue::from_unsigned(0);
  return JsonValue();
}

// Runs inside the predicate's sub-pipeline, so `let` binds the local field of the related
// (`p.target`) document, not of the root row. The nested target's owner condition is ANDed into
// the join, so only documents the caller may see can satisfy nested conditions.
JsonValue nested_lookup(const Predicate& p, const Nested& n, size_t j, permission::Ctx ctx) {
  std::string var = "nrel_" + n.def->local_field;
  JsonValue join = build_join_match(*p.target, n.def->local_field, n.def->foreign_field, var);
  if (auto owner = permission::merge_owner_condition(*n.target, ctx, std::nullopt)) {
    JsonArray both;
    both.push_back(std::move(join));
    both.push_back(std::move(*owner));
    join = object_of("$and", JsonValue(std::move(both)));
  }
  JsonArray sub;
  sub.push_back(make_stage("$match", std::move(join)));
  JsonObject lookup;
  lookup.set("as", JsonValue("__rn" + std::to_string(j) + "__" + n.relation));
  lookup.set("from", JsonValue(n.target->collection));
  lookup.set("let", object_of(var, build_let_value(*p.target, n.def->local_field)));
  lookup.set("pipeline", JsonValue(std::move(sub)));
  return make_stage("$lookup", JsonValue(std::move(lookup)));
}

// Keys of a nested condition, through $and/$or/$nor, become paths into the nested lookup.
JsonValue prefix_keys(const JsonValue& c, const std::string& prefix) {
  // Example: under the prefix "__rn0__comments.", {"$or": [{"score": 1}]} becomes {"$or":
  // [{"__rn0__comments.score": 1}]}. Operator keys other than the logical groups keep their value
  // unchanged.
  if (!c.is_object()) return c;
  JsonObject out;
  for (const auto& [key, child] : c.as_object()) {
    if (is_logical_group(key) && child.is_array()) {
      JsonArray items;
      for (const JsonValue& item : child.as_array()) items.push_back(prefix_keys(item, prefix));
      out.set(key, JsonValue(std::move(items)));
    } else if (key.starts_with('$')) {
      out.set(key, child);
    } else {
      out.set(prefix + key, child);
    }
  }
  return JsonValue(std::move(out));
}

JsonValue predicate_lookup(const SchemaDef& schema, const Predicate& p, size_t i,
                           permission::Ctx ctx) {
  // The join, residual, nested conditions and owner condition go into one `$match`. The nested
  // lookups are pushed into `sub` first, so that `$match` can read their output arrays.
  std::string var = "rel_" + p.def->local_field;
  JsonArray sub;
  JsonArray filters;
  filters.push_back(build_join_match(schema, p.def->local_field, p.def->foreign_field, var));
  if (p.residual) filters.push_back(*p.residual);
  for (size_t j = 0; j < p.nested.size(); ++j) {
    const Nested& n = p.nested[j];
    sub.push_back(nested_lookup(p, n, j, ctx));
    std::string prefix = "__rn" + std::to_string(j) + "__" + n.relation + ".";
    JsonArray conditions;
    // Several conditions on the same nested relation are ANDed, but each path is into an array of
    // lookup results, so each may be met by a different nested document.
    for (const JsonValue& c : n.conditions) conditions.push_back(prefix_keys(c, prefix));
    filters.push_back(and_of(std::move(conditions)));
  }
  if (auto owner = permission::merge_owner_condition(*p.target, ctx, std::nullopt)) {
    filters.push_back(std::move(*owner));
  }
  sub.push_back(make_stage("$match", and_of(std::move(filters))));
  // One group over the parent's related documents, whatever their key (a parent holding a list
  // of keys counts all its documents together), and one row even when it has none: a count of
  // 0 takes part in the comparison.
  JsonObject group;
  JsonObject defaults;
  // Grouping on a null `_id` folds every matched document into one row, whatever its join key.
  group.set("_id", JsonValue());
  defaults.set("_id", JsonValue());
  for (const Aggregate& a : p.aggregates) {
    group.set(a.alias, accumulator(a));
    defaults.set(a.alias, empty_value(a));
  }
  sub.push_back(make_stage("$group", JsonValue(std::move(group))));
  // The `$facet` always emits exactly one document, with `__rows` holding zero or one group row;
  // element 0, or the defaults when it is missing, then becomes the root. Example: a user with no
  // posts under {"$count": {"$gt": 5}} gets n = 0, fails the having, and the lookup array stays
  // empty.
  sub.push_back(make_stage(
      "$facet",
      object_of("__rows", JsonValue(JsonArray{make_stage("$match", JsonValue(JsonObject()))}))));
  JsonArray first{JsonValue("$__rows"), JsonValue::from_unsigned(0)};
  JsonArray if_null{object_of("$arrayElemAt", JsonValue(std::move(first))),
                    JsonValue(std::move(defaults))};
  sub.push_back(make_stage(
      "$replaceRoot", object_of("newRoot", object_of("$ifNull", JsonValue(std::move(if_null))))));
  // The having runs last, on the single row, so the lookup output holds at most one element; the
  // rewritten root condition tests element `.0` of that array.
  sub.push_back(make_stage("$match", p.having));
  JsonObject lookup;
  lookup.set("as", JsonValue("__rp" + std::to_string(i) + "__" + p.relation));
  lookup.set("from", JsonValue(p.target->collection));
  lookup.set("let", object_of(var, build_let_value(schema, p.def->local_field)));
  lookup.set("pipeline", JsonValue(std::move(sub)));
  return make_stage("$lookup", JsonValue(std::move(lookup)));
}

}  // namespace

// Returns nullopt when the condition has no relation key, so the caller keeps its condition as it
// was. Otherwise it returns the rewritten condition together with one `$lookup` per predicate, in
// predicate order.
Result<std::optional<ExpandedPredicates>> expand_relation_predicates(
    const SchemaDef& schema, const schema::Registry& registry, permission::Ctx ctx,
    const JsonValue& condition) {
  // The safety check covers the whole condition before any rewriting, including the relation
  // predicates' own bodies.
  if (auto ok = check_condition_safety(condition); !ok) return std::unexpected(ok.error());
  Expander expander(schema, registry, ctx);
  auto rewritten = expander.walk(condition, 1);
  if (!rewritten) return std::unexpected(rewritten.error());
  if (expander.predicates().empty()) return std::nullopt;
  ExpandedPredicates out;
  out.stages.reserve(expander.predicates().size());
  // Index `i` here must equal the index used for the alias in `compile`, which holds because
  // predicates are only appended and never reordered.
  for (size_t i = 0; i < expander.predicates().size(); ++i) {
    out.stages.push_back(predicate_lookup(schema, expander.predicates()[i], i, ctx));
  }
  out.condition = std::move(*rewritten);
  return out;
}

}  // namespace tamarind::pipeline
