/*
 * Turns a $group request into validated parts and then into a MongoDB aggregation pipeline.
 * parse_group_spec reads the by keys and agg aliases against the schema, and
 * check_group_permissions and validate_having check them further. build_group_pipeline emits an
 * optional $match, the $group, a default-row step when there are no by keys, the rewritten having
 * and sort, paging and a final $project. By keys end up under _id, so every later stage that names
 * them goes through rewritten_key, while aliases keep their names. Aggregates are computed only
 * when they are selected, filtered on or sorted by.
 */
#include "pipeline/group.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <unordered_set>

#include "pipeline/util.h"
#include "pipeline/validate.h"

namespace tamarind::pipeline {

namespace {

using schema::SchemaDef;
using value::JsonObject;

// A key is rejected once it has 100 dots, so at most 100 segments pass: "a.b.c" has 2 dots and 3
// segments.
constexpr long kMaxSegments = 100;
// The whitelist that parse_aggregate checks each operator against, by exact string match.
constexpr std::string_view kOperators[] = {"$count", "$sum", "$avg", "$min", "$max"};

// Used only to frame names in error messages; the text is not escaped.
std::string quoted(std::string_view s) {
  return "\"" + std::string(s) + "\"";
}

// Looked up once per name, so that checks stay linear in the number of names. The views point
// into strings that outlive the set.
using Names = std::unordered_set<std::string_view>;

// The views point into the strings of `names`, so the set must not outlive that vector.
Names names_of(const std::vector<std::string>& names) {
  return Names(names.begin(), names.end());
}

// The by keys and the aliases: what having, sort and the selection may name.
Names declared_names(const std::vector<std::string>& by,
                     const std::vector<GroupAggregate>& aggregates) {
  Names out = names_of(by);
  for (const GroupAggregate& a : aggregates) out.insert(a.alias);
  return out;
}

// The logical operators whose arrays the having checks and the having rewrite descend into;
// validate_having_object rejects any other $ key.
bool is_logical(std::string_view key) {
  return key == "$and" || key == "$or" || key == "$nor";
}

// Checks run in this order: element type, depth, relation name, schema field of the head, array or
// object type, then duplicates. Only a key that passes all of them is appended to `by`. `seen`
// holds views into the JSON strings, which outlive this parse.
Result<void> parse_by_key(const JsonValue& element, const SchemaDef& schema,
                          const schema::Registry& registry, std::vector<std::string>& by,
                          Names& seen) {
  if (!element.is_string()) return fail("$group.by 的元素必须是字段名字符串");
  const std::string& key = element.as_string();
  // Each segment nests the group id one level deeper: MongoDB takes no deeper documents.
  if (std::count(key.begin(), key.end(), '.') >= kMaxSegments) {
    return fail("$group 的 by 键路径层级过深（上限 " + std::to_string(kMaxSegments) + " 段）");
  }
  if (schema.relation(key)) {
    return fail("$group 的 by 键 " + quoted(key) +
                " 是关系名（分组键仅支持标量域，不支持关系字段）");
  }
  // The schema is consulted for the head alone, so a dotted key passes or fails on the type of its
  // first field.
  std::string_view head = head_of(key);
  const schema::FieldDef* field = schema.field(head);
  if (!field)
    return fail("$group 的 by 键 " + quoted(key) + " 引用了 schema 外字段 " + quoted(head));
  // Arrays are rejected whatever the rest of the path is, since only the head's type is checked.
  if (field->type == "array") {
    return fail("$group 的 by 键 " + quoted(key) + " 是数组字段（分组键仅支持标量域）");
  }
  if (field->type == "object") {
    // Equal sizes mean the key is the head itself, with no sub-field named.
    if (head.size() == key.size()) {
      return fail("$group 的 by 键 " + quoted(key) + " 是对象字段（须用点号路径指明子字段，如 " +
                  quoted(key + ".<子字段>") + ")");
    }
    // A dotted path into an object must also pass text2query_gate; its failing result is returned
    // unchanged.
    if (auto gate = text2query_gate(registry, "$group.by object 点号路径"); !gate) return gate;
  }
  // Duplicates fail here, so group_id never sees the same key twice.
  if (!seen.insert(key).second) return fail("$group.by 存在重复键 " + quoted(key));
  by.push_back(key);
  return {};
}

Result<GroupAggregate> parse_aggregate(const std::string& alias, const JsonValue& def,
                                       const SchemaDef& schema, const Names& by) {
  if (alias.empty()) return fail("$group.agg 的别名不能为空");
  // Aliases share one name space with by keys in having, sort and the selection, so a clash would
  // make those names ambiguous.
  if (by.contains(alias)) return fail("$group.agg 别名 " + quoted(alias) + " 与 by 键冲突");
  // The group's own key is output as _id: an aggregate of that name would overwrite it or be
  // overwritten, silently.
  if (alias == "_id") {
    return fail("$group.agg 别名 \"_id\" 与分组键输出名 _id 冲突（_id 保留给分组键）");
  }
  // MongoDB refuses such output names; they would also read as paths or operators afterwards.
  if (alias.starts_with('$') || alias.find('.') != std::string::npos) {
    return fail("$group.agg 别名 " + quoted(alias) + " 不可含点号或以 $ 开头");
  }
  if (!def.is_object()) return fail("$group.agg " + quoted(alias) + " 的定义必须是对象");
  if (def.as_object().size() != 1)
    return fail("$group.agg " + quoted(alias) + " 必须恰有一个算子键");
  // The size check above guarantees exactly one entry here.
  const auto& [op, target] = *def.as_object().begin();
  if (std::find(std::begin(kOperators), std::end(kOperators), op) == std::end(kOperators)) {
    return fail("$group.agg " + quoted(alias) + " 的算子 " + op +
                " 不在白名单（$count/$sum/$avg/$min/$max）");
  }
  std::string where = quoted(alias) + "（" + op + "）";
  if (!target.is_string())
    return fail("$group.agg " + where + "必须带标量字段名（$count 可用 \"*\"）");
  const std::string& field = target.as_string();
  // "*" with $count leaves the field empty, which accumulator turns into a plain document count;
  // "*" with another operator falls through and is looked up as a field name.
  if (op == "$count" && field == "*") return GroupAggregate{alias, op, std::nullopt};
  if (schema.relation(field)) {
    return fail("$group 的 agg " + where + "引用了关系 " + quoted(field) + "（仅支持标量字段）");
  }
  // Unlike by keys, aggregate fields must be top-level: "price.net" is rejected here before any
  // schema lookup.
  if (field.find('.') != std::string::npos) {
    return fail("$group 的 agg " + where + "字段 " + quoted(field) +
                " 不可为点号路径（仅支持标量字段）");
  }
  const schema::FieldDef* f = schema.field(field);
  if (!f) return fail("$group 的 agg " + where + "引用了 schema 外字段 " + quoted(field));
  if (f->type == "array" || f->type == "object") {
    return fail("$group 的 agg " + where + "字段 " + quoted(field) + " 必须是标量字段");
  }
  return GroupAggregate{alias, op, field};
}

// Only keys are checked, recursively through logical arrays; the value under a field key, such as
// {total: {$gt: 5}}, may hold any operator. Array items that are not objects are passed over.
Result<void> validate_having_object(const JsonObject& having, const Names& declared) {
  for (const auto& [key, v] : having) {
    if (is_logical(key)) {
      if (!v.is_array()) return fail("$having 的 " + key + " 需要数组");
      for (const JsonValue& item : v.as_array()) {
        if (!item.is_object()) continue;
        if (auto ok = validate_having_object(item.as_object(), declared); !ok) return ok;
      }
      continue;
    }
    if (key.starts_with('$')) {
      return fail("$having 不支持操作符 " + key +
                  "（仅可引用 by 键 / agg 别名，支持 $and/$or/$nor）");
    }
    if (!declared.contains(key)) {
      return fail("$having 引用了未声明的字段 " + quoted(key) + "（仅可引用 by 键 / agg 别名）");
    }
  }
  return {};
}

// Field keys of `having` (through $and/$or/$nor), the way validate_having_object reads them.
void having_keys(const JsonObject& having, Names& out) {
  // Must walk the condition exactly as validate_having_object does, so every alias that having
  // names ends up in `used` and gets its accumulator computed.
  for (const auto& [key, v] : having) {
    if (!is_logical(key)) {
      out.insert(key);
      continue;
    }
    if (!v.is_array()) continue;
    for (const JsonValue& item : v.as_array()) {
      if (item.is_object()) having_keys(item.as_object(), out);
    }
  }
}

// A by key's name once the $group has put it under _id.
std::string rewritten_key(const Names& by, const std::string& key) {
  // Example: by ["city"] renames city to "_id", and by ["city", "year"] renames it to "_id.city";
  // an alias such as "total", or a logical key, is returned unchanged.
  if (!by.contains(key)) return key;
  return by.size() == 1 ? "_id" : "_id." + key;
}

// Rebuilds the condition with each field key renamed by rewritten_key, descending only into
// logical keys that hold arrays; values are copied as they are.
JsonObject rewrite_having(const JsonObject& having, const Names& by) {
  JsonObject out;
  out.reserve(having.size());
  for (const auto& [key, v] : having) {
    if (is_logical(key) && v.is_array()) {
      JsonArray items;
      items.reserve(v.as_array().size());
      for (const JsonValue& item : v.as_array()) {
        items.push_back(item.is_object() ? JsonValue(rewrite_having(item.as_object(), by)) : item);
      }
      out.append_unsorted(key, JsonValue(std::move(items)));
      continue;
    }
    out.append_unsorted(rewritten_key(by, key), v);
  }
  out.normalise();
  return out;
}

// The nested form of several keys, built in ordered maps and converted once.
struct IdNode {
  // A set key makes this node a leaf that emits a field reference; id_value then ignores its
  // children.
  const std::string* key = nullptr;  // a field reference ends here
  std::map<std::string_view, IdNode, std::less<>> parts;
};

// A leaf becomes "$" plus the whole key, and an inner node becomes an object of its children,
// built in the maps' sorted order.
JsonValue id_value(const IdNode& node) {
  if (node.key) return JsonValue("$" + *node.key);
  JsonObject out;
  out.reserve(node.parts.size());
  for (const auto& [part, child] : node.parts)
    out.append_unsorted(std::string(part), id_value(child));
  out.normalise();
  return JsonValue(std::move(out));
}

// Example: by ["a.x", "a.y", "b"] gives {a: {x: "$a.x", y: "$a.y"}, b: "$b"}, so rewritten_key's
// "_id.a.x" finds its value in the group id. No keys give a null id, meaning one group over
// everything; one key gives its reference directly, which matches rewritten_key's plain "_id".
JsonValue group_id(const std::vector<std::string>& by) {
  if (by.empty()) return JsonValue();
  if (by.size() == 1) return JsonValue("$" + by.front());
  IdNode root;
  for (const std::string& key : by) {
    IdNode* at = &root;
    std::string_view rest = key;
    while (true) {
      size_t dot = rest.find('.');
      // operator[] creates the node on first use, so keys that share a head share a subtree.
      IdNode& next = at->parts[rest.substr(0, dot)];
      if (dot == std::string_view::npos) {
        // A shorter key replaces what longer ones put below it.
        next = IdNode{&key, {}};
        break;
      }
      // A value already there ends the path: the key is not added.
      if (next.key) break;
      at = &next;
      rest.remove_prefix(dot + 1);
    }
  }
  return id_value(root);
}

// $sum, $avg, $min and $max apply to the field reference; these always carry a field, since only
// $count with "*" leaves it empty. $count "*" sums 1 per document. $count on a field sums 0 when
// the value is null or missing and 1 otherwise, so the values 3, null and missing count as 1.
JsonValue accumulator(const GroupAggregate& a) {
  if (a.op != "$count") {
    JsonObject acc;
    acc.set(a.op, JsonValue("$" + *a.field));
    return JsonValue(std::move(acc));
  }
  if (!a.field) {
    JsonObject acc;
    acc.set("$sum", JsonValue::from_unsigned(1));
    return JsonValue(std::move(acc));
  }
  JsonValue if_null =
      make_stage("$ifNull", JsonValue(JsonArray{JsonValue("$" + *a.field), JsonValue()}));
  JsonValue eq = make_stage("$eq", JsonValue(JsonArray{std::move(if_null), JsonValue()}));
  JsonValue cond =
      make_stage("$cond", JsonValue(JsonArray{std::move(eq), JsonValue::from_unsigned(0),
                                              JsonValue::from_unsigned(1)}));
  return make_stage("$sum", std::move(cond));
}

// Rejects any relation selection, an empty selection, and any name that is neither a by key nor an
// alias.
Result<void> check_selection(const Names& declared, const std::vector<std::string>& selected,
                             bool no_relations) {
  if (!no_relations) {
    return fail("$group 查询不支持关系字段（选择集仅可为 by 键 / agg 别名，无关系下钻）");
  }
  if (selected.empty()) return fail("$group 查询必须显式选择输出字段（by 键 / agg 别名）");
  for (const std::string& f : selected) {
    if (!declared.contains(f)) {
      return fail("选择集字段 " + quoted(f) + " 未在 $group 的 by 键 / agg 别名中声明");
    }
  }
  return {};
}

// Example: by ["city"] projects city from "$_id", and by ["city", "year"] projects it from
// "$_id.city". A by key literally named _id keeps the group id when it is the only key, or reads
// "$_id._id" when there are several; otherwise _id is excluded. Aliases needed only for having or
// sort are left out, so they drop from the output.
JsonValue output_projection(const GroupSpec& spec, const Names& selected,
                            const std::vector<const GroupAggregate*>& needed) {
  JsonObject project;
  project.reserve(selected.size() + 1);
  bool one = spec.by.size() == 1;
  bool id_key = false;
  for (const std::string& key : spec.by) {
    if (!selected.contains(key)) continue;
    if (key == "_id") {
      id_key = true;
      project.append_unsorted(key, one ? JsonValue::from_unsigned(1) : JsonValue("$_id._id"));
    } else {
      project.append_unsorted(key, JsonValue(one ? std::string("$_id") : "$_id." + key));
    }
  }
  if (!id_key) project.append_unsorted("_id", JsonValue::from_unsigned(0));
  for (const GroupAggregate* a : needed) {
    if (selected.contains(a->alias)) project.append_unsorted(a->alias, JsonValue::from_unsigned(1));
  }
  project.normalise();
  return JsonValue(std::move(project));
}

}  // namespace

// A null agg yields no aggregates; otherwise each alias is parsed in key order and the first
// failure is returned.
Result<std::vector<GroupAggregate>> parse_group_aggregates(const JsonValue& agg,
                                                           const SchemaDef& schema,
                                                           const std::vector<std::string>& by) {
  std::vector<GroupAggregate> out;
  if (agg.is_null()) return out;
  if (!agg.is_object()) return fail("$group.agg 必须是对象 { 别名: { 算子: 字段 } }");
  out.reserve(agg.as_object().size());
  Names by_names = names_of(by);
  for (const auto& [alias, def] : agg.as_object()) {
    auto a = parse_aggregate(alias, def, schema, by_names);
    if (!a) return std::unexpected(a.error());
    out.push_back(std::move(*a));
  }
  return out;
}

// by is parsed before agg because alias clashes are checked against the by keys. A missing or null
// by means one group over all rows, and a missing agg means no aggregates, but at least one of the
// two must be present.
Result<GroupSpec> parse_group_spec(const JsonValue& group, const SchemaDef& schema,
                                   const schema::Registry& registry) {
  if (!group.is_object()) return fail("$group 参数必须是对象 { by, agg }");
  GroupSpec spec;
  if (const JsonValue* by = group.get("by"); by && !by->is_null()) {
    if (!by->is_array()) return fail("$group.by 必须是字段名数组（省略 / [] = 全表单组）");
    Names seen;
    for (const JsonValue& element : by->as_array()) {
      if (auto ok = parse_by_key(element, schema, registry, spec.by, seen); !ok) {
        return std::unexpected(ok.error());
      }
    }
  }
  if (const JsonValue* agg = group.get("agg")) {
    auto aggregates = parse_group_aggregates(*agg, schema, spec.by);
    if (!aggregates) return std::unexpected(aggregates.error());
    spec.aggregates = std::move(*aggregates);
  }
  if (spec.by.empty() && spec.aggregates.empty())
    return fail("$group 至少需要 by 键或 agg 别名之一");
  return spec;
}

// Without a context nothing is checked. An aggregate with no field ($count "*") reads nothing and
// is skipped.
Result<void> check_group_permissions(const SchemaDef& schema, permission::Ctx ctx,
                                     const GroupSpec& spec) {
  if (!ctx) return {};
  // A dotted key reads below its head: every declared field on the way must be readable.
  for (const std::string& key : spec.by) {
    if (!permission::can_read_path(schema, ctx, key)) return fail("ERR_PERMISSION:无访问权限");
  }
  for (const GroupAggregate& a : spec.aggregates) {
    if (a.field && !permission::can_read_path(schema, ctx, *a.field)) {
      return fail("ERR_PERMISSION:无访问权限");
    }
  }
  return {};
}

// The safety check runs on the raw value before its shape is checked.
Result<void> validate_having(const JsonValue& having, const std::vector<std::string>& by,
                             const std::vector<GroupAggregate>& aggregates) {
  if (auto ok = check_condition_safety(having); !ok) return ok;
  if (!having.is_object()) return fail("$having 必须是条件对象");
  return validate_having_object(having.as_object(), declared_names(by, aggregates));
}

// Validation finishes before anything is emitted: the selection, the having condition and the sort
// keys must all name by keys or aliases.
Result<JsonArray> build_group_pipeline(const GroupSpec& spec,
                                       const std::vector<std::string>& selected, bool no_relations,
                                       GroupQuery q) {
  Names declared = declared_names(spec.by, spec.aggregates);
  if (auto ok = check_selection(declared, selected, no_relations); !ok) {
    return std::unexpected(ok.error());
  }
  if (q.having) {
    if (auto ok = validate_having(*q.having, spec.by, spec.aggregates); !ok) {
      return std::unexpected(ok.error());
    }
  }
  if (q.sort) {
    if (!q.sort->is_object()) return fail("$sort 必须是对象");
    for (const auto& [key, dir] : q.sort->as_object()) {
      if (!declared.contains(key)) {
        return fail("$sort 键 " + quoted(key) + " 不在 $group 的 by 键 / agg 别名域内");
      }
    }
  }
  // An alias the rows are filtered or ordered by must exist in them, selected or not.
  Names chosen = names_of(selected);
  Names used = chosen;
  // validate_having above has already proved that this is an object.
  if (q.having) having_keys(q.having->as_object(), used);
  if (q.sort) {
    for (const auto& [key, dir] : q.sort->as_object()) used.insert(key);
  }
  // Pointers into spec.aggregates, kept in agg order; spec must stay unchanged until the pipeline
  // is built.
  std::vector<const GroupAggregate*> needed;
  for (const GroupAggregate& a : spec.aggregates) {
    if (used.contains(a.alias)) needed.push_back(&a);
  }
  Names by = names_of(spec.by);

  JsonArray pipeline;
  pipeline.reserve(8);
  // This $match filters source documents before grouping.
  if (q.condition) {
    if (auto ok = check_condition_safety(*q.condition); !ok) return std::unexpected(ok.error());
    pipeline.push_back(make_stage("$match", std::move(*q.condition)));
  }
  JsonObject group;
  group.set("_id", group_id(spec.by));
  for (const GroupAggregate* a : needed) group.set(a->alias, accumulator(*a));
  pipeline.push_back(make_stage("$group", JsonValue(std::move(group))));
  // Without by keys, $group emits no document when no input matches. $facet collects its output
  // into __rows, and $ifNull falls back to the defaults when __rows has no first element. Example:
  // no matches give {_id: null, n: 0, mean: null} for a $count n and an $avg mean.
  if (spec.by.empty()) {
    // A sum over no document is 0, as the SQL backends give it.
    JsonObject defaults;
    defaults.set("_id", JsonValue());
    for (const GroupAggregate* a : needed) {
      bool zero = a->op == "$count" || a->op == "$sum";
      defaults.set(a->alias, zero ? JsonValue::from_unsigned(0) : JsonValue());
    }
    // MongoDB refuses an empty $facet sub-pipeline: the branch gets a stage that keeps all.
    JsonObject facet;
    facet.set("__rows", JsonValue(JsonArray{make_stage("$match", JsonValue(JsonObject()))}));
    pipeline.push_back(make_stage("$facet", JsonValue(std::move(facet))));
    JsonValue first = make_stage(
        "$arrayElemAt", JsonValue(JsonArray{JsonValue("$__rows"), JsonValue::from_unsigned(0)}));
    JsonValue root = make_stage(
        "$ifNull", JsonValue(JsonArray{std::move(first), JsonValue(std::move(defaults))}));
    pipeline.push_back(make_stage("$replaceRoot", make_stage("newRoot", std::move(root))));
  }
  if (q.having) {
    // Having runs after grouping, so by keys are renamed to their place under _id.
    pipeline.push_back(make_stage("$match", JsonValue(rewrite_having(q.having->as_object(), by))));
  }
  std::optional<JsonValue> sort;
  // Example of the check below: by ["x"] with sort {total: 1, x: 1} rewrites to total, then _id;
  // "_id" is not greater than "total", so the query is rejected. Every pair of neighbours is
  // compared, so names that are not rewritten must already be in ascending order too.
  if (q.sort) {
    JsonObject rewritten;
    const std::string* earlier = nullptr;
    for (const auto& [key, dir] : q.sort->as_object()) {
      std::string name = rewritten_key(by, key);
      // Keys take their priority from their order: a rewritten key that would move ahead of an
      // earlier one would sort the groups differently than asked.
      if (earlier && !(rewritten_key(by, *earlier) < name)) {
        return fail("$sort 键 " + quoted(key) + " 在分组后改写为 " + quoted(name) + "，将先于 " +
                    quoted(*earlier) + " 排序而改变优先级（拒绝静默改变排序）");
      }
      earlier = &key;
      rewritten.append_unsorted(std::move(name), dir);
    }
    rewritten.normalise();
    sort = JsonValue(std::move(rewritten));
  }
  // Paging follows having, so skip and limit count only the groups that passed it.
  append_paging_stages(pipeline, std::move(sort), std::move(q.skip), std::move(q.limit));
  // The projection comes last so that having and sort can use aliases that are not selected.
  pipeline.push_back(make_stage("$project", output_projection(spec, chosen, needed)));
  return pipeline;
}

}  // namespace tamarind::pipeline
