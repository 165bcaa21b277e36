// Relation aggregate predicates as correlated subqueries. The aggregate runs without GROUP BY,
// so it always gives one row per parent: a parent without related documents counts 0 and takes
// part in the comparison, and a parent holding several keys has all its documents counted
// together.
#include "dialect/select/relation_agg.h"

#include <algorithm>

#include "dialect/translate.h"
#include "value/json_text.h"

namespace tamarind::dialect {

using namespace std::string_view_literals;

namespace {

// Wraps a name in double quotes for error texts; nothing inside is escaped.
std::string quoted(std::string_view s) {
  return "\"" + std::string(s) + "\"";
}

// The conditions of the $match stages in `stages`, without the join condition the subquery
// rebuilds itself. Only an $expr over a variable is the join: a condition on a value that
// merely holds "$$" (a title "a$$b") is the caller's and stays.
std::vector<JsonValue> sub_filter(const JsonValue* stages, size_t end) {
  // Collects conditions from stages [0, end) of a sub-pipeline; a missing or non-array pipeline
  // yields nothing.
  std::vector<JsonValue> kept;
  if (!stages || !stages->is_array()) return kept;
  auto keep = [&](const JsonValue& element) {
    const JsonValue* expr = element.get("$expr");
    // An $expr holding a "$$" variable is the join. exists_subquery replaces it with its own
    // equality between the related row's foreign key and the parent's local key.
    if (!expr || !mentions_variable(*expr)) {
      kept.push_back(element);
      return;
    }
    // The join beside other keys in one object: those keys still hold.
    JsonObject rest;
    for (const auto& [key, v] : element.as_object()) {
      if (key != "$expr") rest.set(key, v);
    }
    if (!rest.empty()) kept.emplace_back(std::move(rest));
  };
  const JsonArray& list = stages->as_array();
  // `end` is capped to the list size, so SIZE_MAX means every stage.
  for (size_t i = 0; i < std::min(end, list.size()); ++i) {
    const JsonValue* match = list[i].get("$match");
    if (!match) continue;
    const JsonValue* all = match->get("$and");
    // A $match without a top-level $and array is tested as one element.
    if (!all || !all->is_array()) {
      keep(*match);
      continue;
    }
    // With a top-level $and, each element is tested alone, so only a join inside it is dropped.
    // The match's other keys are gathered into one extra element.
    for (const JsonValue& element : all->as_array()) keep(element);
    JsonObject rest;
    for (const auto& [key, v] : match->as_object()) {
      if (key != "$and") rest.set(key, v);
    }
    if (!rest.empty()) keep(JsonValue(std::move(rest)));
  }
  return kept;
}

// None for no conditions, the single condition itself for one, otherwise {"$and": [...]} over all
// of them.
std::optional<JsonValue> all_of(std::vector<JsonValue> parts) {
  if (parts.empty()) return std::nullopt;
  if (parts.size() == 1) return std::move(parts.front());
  JsonArray items(std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
  JsonObject o;
  o.set("$and", JsonValue(std::move(items)));
  return JsonValue(std::move(o));
}

// Flattens nested single-key $and objects into a list of conjuncts. {"$and": [{"a": 1}, {"$and":
// [{"b": 2}]}]} gives [{"a": 1}, {"b": 2}]. An object holding $and beside other keys is kept
// whole.
void flatten(JsonValue v, std::vector<JsonValue>& out) {
  const JsonValue* all = v.is_object() && v.as_object().size() == 1 ? v.get("$and") : nullptr;
  if (!all || !all->is_array()) {
    out.push_back(std::move(v));
    return;
  }
  // The items are reached through the non-const object, so each can be moved into the recursion.
  for (JsonValue& item : v.as_object().find("$and")->as_array()) flatten(std::move(item), out);
}

// An object key, at any depth, naming a nested lookup's documents.
const std::string* nested_reference(const JsonValue& v,
                                    const std::vector<SqlNestedRelation>& nested) {
  // Arrays are searched item by item, then stop at the object test below with none.
  if (v.is_array()) {
    for (const JsonValue& item : v.as_array()) {
      if (const std::string* found = nested_reference(item, nested)) return found;
    }
  }
  if (!v.is_object()) return nullptr;
  for (const auto& [key, child] : v.as_object()) {
    for (const SqlNestedRelation& n : nested) {
      // A key counts when it starts with a nested lookup's `as` followed by '.', as in
      // "__rn0__comments.likes"; only keys are checked, never values.
      if (key.size() > n.as.size() && key.starts_with(n.as) && key[n.as.size()] == '.') {
        return &key;
      }
    }
    if (const std::string* found = nested_reference(child, nested)) return found;
  }
  return nullptr;
}

// "__rp0__posts" -> "posts"; none when the text after `prefix` holds no "__".
std::optional<std::string> relation_of(std::string_view as, std::string_view prefix) {
  if (!as.starts_with(prefix)) return std::nullopt;
  // The search starts after the prefix, so the relation is whatever follows the first "__" there:
  // "__rp0__a__b" gives "a__b". A text without the prefix gives none.
  size_t sep = as.find("__", prefix.size());
  if (sep == std::string_view::npos) return std::nullopt;
  return std::string(as.substr(sep + 2));
}

Result<std::string> field_expression(const Dialect& d, const SchemaDef& target,
                                     const JsonValue& ref) {
  // Precondition: `ref` is a string. Every leading '$' is dropped. The name must then map to a
  // scalar column of the target, qualified with "c", the alias exists_subquery gives the related
  // table.
  std::string_view name = ref.as_string();
  while (name.starts_with('$')) name.remove_prefix(1);
  auto col = scalar_column(target, name);
  if (!col) return fail("关系聚合谓词聚合字段 " + quoted(name) + " 无法映射到标量列");
  return qualified(d, "c", *col);
}

// {"$cond": [{"$eq": [{"$ifNull": ["$f", null]}, null]}, 0, 1]}: the documents whose field is
// present and not null.
const JsonValue* counted_field(const JsonValue& v) {
  // Stricter than the grouping variant: $cond must be the only key and the branches exactly 0 and
  // 1; $eq must be exactly [x, null]; $ifNull must be exactly [string, null]. Returns a pointer
  // into `v` to that string, valid only while `v` lives.
  const JsonValue* cond = v.is_object() && v.as_object().size() == 1 ? v.get("$cond") : nullptr;
  if (!cond || !cond->is_array() || cond->as_array().size() != 3) return nullptr;
  const JsonArray& branches = cond->as_array();
  int64_t zero = -1, one = -1;
  if (!branches[1].is_number() || !branches[1].as_number().to_int64(zero) || zero != 0 ||
      !branches[2].is_number() || !branches[2].as_number().to_int64(one) || one != 1) {
    return nullptr;
  }
  const JsonValue* eq = branches[0].get("$eq");
  if (!eq || !eq->is_array() || eq->as_array().size() != 2 || !eq->as_array()[1].is_null()) {
    return nullptr;
  }
  const JsonValue* if_null = eq->as_array()[0].get("$ifNull");
  if (!if_null || !if_null->is_array() || if_null->as_array().size() != 2 ||
      !if_null->as_array()[0].is_string() || !if_null->as_array()[1].is_null()) {
    return nullptr;
  }
  return &if_null->as_array()[0];
}

bool is_integer_one(const JsonValue& v) {
  int64_t n = 0;
  // Requires the number to report itself integral as well as convert to 1.
  return v.is_number() && v.as_number().is_integer() && v.as_number().to_int64(n) && n == 1;
}

// MongoDB sums and averages numbers only, skipping the rest; SQL would convert text and
// booleans to numbers.
Result<void> numeric(const SchemaDef& target, std::string_view op, const JsonValue& ref) {
  std::string_view name = ref.as_string();
  while (name.starts_with('$')) name.remove_prefix(1);
  ColumnRef::Values values = column_ref(target, name).values;
  // Any value kind other than string or bool passes.
  if (values != ColumnRef::Values::kString && values != ColumnRef::Values::kBool) return {};
  return fail("关系聚合谓词 " + std::string(op) + " 累积器字段 " + quoted(name) +
              " 不是数值列（MongoDB 跳过非数值，SQL 会将其转换为数值）：拒绝翻译");
}

// Builds one aggregate's SQL and value kind. $sum accepts 1 (COUNT(*)), a numeric field
// (COALESCE(SUM)) or the counted-field $cond (COUNT of the column). $avg needs a numeric field.
// $min/$max take a non-boolean field and keep its value kind, so HAVING compares against the
// column's type.
Result<SqlAggregate> accumulator(const Dialect& d, const SchemaDef& target, std::string alias,
                                 const JsonValue& v) {
  if (!v.is_object()) return fail("关系聚合谓词累积器必须恰有一个算子键");
  if (v.as_object().size() != 1)
    return fail("关系聚合谓词累积器必须恰有一个算子键（内部不变量破裂）");
  const auto& [op, arg] = *v.as_object().begin();
  if (op != "$sum" && op != "$avg" && op != "$min" && op != "$max") {
    return fail("关系聚合谓词不支持的累积器 " + op + "（白名单 $count/$sum/$avg/$min/$max）");
  }
  // The value kind defaults to number; only $min/$max replace it.
  SqlAggregate out{std::move(alias), "", ColumnRef::Values::kNumber};
  if (op == "$sum") {
    // Checked first, so {"$sum": 1} gives exactly "COUNT(*)", the text is_existence looks for.
    if (is_integer_one(arg)) {
      out.sql = "COUNT(*)";
    } else if (arg.is_string()) {
      if (auto ok = numeric(target, op, arg); !ok) return std::unexpected(ok.error());
      auto col = field_expression(d, target, arg);
      if (!col) return std::unexpected(col.error());
      // MongoDB sums no values, or only missing ones, to 0.
      out.sql = "COALESCE(SUM(" + *col + "), 0)";
    } else if (const JsonValue* field = counted_field(arg)) {
      // Unlike the field form, the counted form skips the numeric check: COUNT of a column works
      // for any kind.
      auto col = field_expression(d, target, *field);
      if (!col) return std::unexpected(col.error());
      out.sql = "COUNT(" + *col + ")";
    } else {
      return fail("关系聚合谓词无法翻译 $sum 累积器 " + value::to_json_text(arg));
    }
    return out;
  }
  if (!arg.is_string()) return fail("关系聚合谓词 " + op + " 累积器必须带字段引用");
  auto col = field_expression(d, target, arg);
  if (!col) return std::unexpected(col.error());
  if (op == "$avg") {
    if (auto ok = numeric(target, op, arg); !ok) return std::unexpected(ok.error());
    out.sql = "AVG(CAST(" + *col + " AS " + std::string(d.double_type()) + "))";
    return out;
  }
  // The same '$' stripping as field_expression, so the value kind comes from the same column.
  std::string_view name = arg.as_string();
  while (name.starts_with('$')) name.remove_prefix(1);
  out.values = column_ref(target, name).values;
  // PostgreSQL has no MIN/MAX of booleans; MySQL would give 0 or 1 for them.
  if (out.values == ColumnRef::Values::kBool) {
    return fail("关系聚合谓词 " + op + " 累积器字段 " + quoted(name) +
                " 是布尔列（各后端无一致的最值语义）：拒绝翻译");
  }
  out.sql = (op == "$min" ? "MIN(" : "MAX(") + *col + ")";
  return out;
}

// Reads every $lookup before index `group`. Each must be named "__rn{n}__{relation}", with the
// relation declared on the target schema. The non-join $match conditions of its whole sub-pipeline
// become its own filter, and its conditions start empty for split_filter to fill. Precondition:
// `stages` is an array.
Result<void> parse_nested(const JsonValue& stages, size_t group, const SchemaDef& target,
                          SqlRelationPredicate& p) {
  for (size_t i = 0; i < group; ++i) {
    const JsonValue* lookup = stages.as_array()[i].get("$lookup");
    if (!lookup) continue;
    const std::string* as_text = lookup->get_string("as");
    // A missing "as" becomes "", which relation_of rejects, so the error reports an empty name.
    std::string as = as_text ? *as_text : "";
    auto relation = relation_of(as, "__rn");
    if (!relation) {
      return fail("关系聚合谓词内层 $lookup.as " + quoted(as) +
                  " 形态非法（应为 __rn{序号}__{关系名}）");
    }
    const schema::RelationDef* rel = target.relation(*relation);
    if (!rel) {
      return fail("关系聚合谓词嵌套关系 " + quoted(*relation) + " 未在 schema " +
                  quoted(target.name) + " 中定义");
    }
    const JsonValue* pipeline = lookup->get("pipeline");
    SqlNestedRelation n{as,
                        *relation,
                        rel->model,
                        rel->local_field,
                        rel->foreign_field,
                        all_of(sub_filter(pipeline, SIZE_MAX)),
                        {}};
    p.nested.push_back(std::move(n));
  }
  return {};
}

// A single-key condition on a nested "as.path" moves to that nested relation with the prefix cut:
// {"__rn0__comments.likes": {"$gt": 3}} becomes {"likes": {"$gt": 3}} there. Any other conjunct
// that mentions a nested path anywhere, such as inside $or or $nor, is refused. The remaining
// conjuncts form p.filter.
Result<void> split_filter(std::vector<JsonValue> parts, SqlRelationPredicate& p) {
  std::vector<JsonValue> conjuncts, own;
  for (JsonValue& part : parts) flatten(std::move(part), conjuncts);
  for (JsonValue& c : conjuncts) {
    SqlNestedRelation* owner = nullptr;
    std::string rest;
    if (c.is_object() && c.as_object().size() == 1) {
      const std::string& key = c.as_object().begin()->first;
      for (SqlNestedRelation& n : p.nested) {
        // The first nested relation whose `as` prefixes the key owns it.
        if (key.size() > n.as.size() && key.starts_with(n.as) && key[n.as.size()] == '.') {
          owner = &n;
          rest = key.substr(n.as.size() + 1);
          break;
        }
      }
    }
    if (owner) {
      JsonObject shortened;
      shortened.set(std::move(rest), std::move(c.as_object().begin()->second));
      owner->conditions.emplace_back(std::move(shortened));
      continue;
    }
    if (const std::string* key = nested_reference(c, p.nested)) {
      return fail(
          "嵌套关系条件 " + quoted(*key) +
          " 出现在逻辑组（$or/$nor）内，SQL 下推无法与 Mongo 语义逐字节对齐（内部不变量破裂）");
    }
    own.push_back(std::move(c));
  }
  p.filter = all_of(std::move(own));
  return {};
}

// Every aggregate of a group is present, null or not: {"$exists": true} always holds on it,
// where a SQL presence test would read a null as missing. Rewritten to constant conditions.
JsonValue having_for_sql(const JsonValue& v, bool operators) {
  // Rewrites a having filter; `operators` says whether `v` is a field's operator object. Arrays
  // and $and/$or/$nor recurse in filter mode, and a field's value in operator mode. In operator
  // mode $exists becomes {"$nin": []} (excludes nothing) or {"$in": []} (matches nothing), $not
  // recurses, and other operators stay. {"n": {"$exists": true, "$gt": 2}} becomes {"n": {"$nin":
  // [], "$gt": 2}}.
  if (v.is_array()) {
    JsonArray out;
    for (const JsonValue& item : v.as_array()) out.push_back(having_for_sql(item, false));
    return JsonValue(std::move(out));
  }
  if (!v.is_object()) return v;
  JsonObject out;
  for (const auto& [key, child] : v.as_object()) {
    if (operators && key == "$exists") {
      // Anything but an explicit false counts as $exists: true.
      bool want = !(child.is_bool() && !child.as_bool());
      out.set(want ? "$nin" : "$in", JsonValue(JsonArray()));
    } else if (operators && key == "$not") {
      out.set(key, having_for_sql(child, true));
    } else if (!operators && (key == "$and" || key == "$or" || key == "$nor")) {
      out.set(key, having_for_sql(child, false));
    } else if (!operators) {
      out.set(key, having_for_sql(child, true));
    } else {
      out.set(key, child);
    }
  }
  return JsonValue(std::move(out));
}

// An aggregate alias stands for its SQL expression, used as it is.
Resolver aggregate_resolver(const std::vector<SqlAggregate>& aggregates) {
  // Linear search by alias, where the first aggregate with the name wins. `aggregates` is captured
  // by reference, so the vector must outlive the resolver.
  return [&aggregates](std::string_view path) -> std::optional<ColumnRef> {
    for (const SqlAggregate& a : aggregates) {
      if (a.alias != path) continue;
      ColumnRef ref;
      ref.column = a.sql;
      ref.expression = true;
      ref.values = a.values;
      return ref;
    }
    return std::nullopt;
  };
}

// {"n": {"$gt": 0}} over COUNT(*): some related document passes, which a plain EXISTS finds
// at the first one.
bool is_existence(const SqlRelationPredicate& p) {
  // Qualifies only with exactly one aggregate whose SQL is "COUNT(*)" and a having of {alias:
  // {"$gt": 0}} or {alias: {"$gte": 1}}. Any other having keeps the counting form.
  if (p.aggregates.size() != 1 || p.aggregates[0].sql != "COUNT(*)") return false;
  if (!p.having.is_object() || p.having.as_object().size() != 1) return false;
  const auto& [alias, cond] = *p.having.as_object().begin();
  if (alias != p.aggregates[0].alias || !cond.is_object() || cond.as_object().size() != 1) {
    return false;
  }
  const auto& [op, v] = *cond.as_object().begin();
  int64_t n = -1;
  if (!v.is_number() || !v.as_number().is_integer() || !v.as_number().to_int64(n)) return false;
  return (op == "$gt" && n == 0) || (op == "$gte" && n == 1);
}

// One test over a nested relation's documents: some document meets `condition`, or, negated,
// none does.
struct NestedTest {
  JsonValue condition;
  bool negated = false;
};

bool holds_null(const JsonValue& v) {
  // Finds null in a value or at any depth of nested arrays; nested_tests refuses such values.
  if (v.is_null()) return true;
  if (v.is_array()) return std::any_of(v.as_array().begin(), v.as_array().end(), holds_null);
  return false;
}

// A condition on a nested relation reads the values of all its documents at once, as MongoDB
// reads a path through an array: each operator may be met by another document, and a negation
// ($ne, $nin, $not, $exists: false) holds when no document meets its positive form, also when
// there is none. Null comparisons through the array have no such form on SQL: refused.
Result<void> nested_tests(const JsonValue& condition, std::vector<NestedTest>& out) {
  // Precondition: `condition` is a single-key object, as split_filter builds it.
  const auto& [field, value] = *condition.as_object().begin();
  auto refuse = [&]() -> Result<void> {
    return fail("嵌套关系条件 " + quoted(field) +
                " 含 null 比较或多算子否定，SQL 下推无法与 Mongo 语义逐字节对齐（拒绝翻译）");
  };
  // Emits {field: {op: v}} as its own test, so each operator is checked against any one document
  // separately.
  auto test = [&](std::string op, const JsonValue& v, bool negated) {
    JsonObject inner;
    inner.set(std::move(op), v);
    JsonObject c;
    c.set(field, JsonValue(std::move(inner)));
    out.push_back(NestedTest{JsonValue(std::move(c)), negated});
  };
  // An operator object has only '$'-prefixed keys. An empty object or one with plain keys is an
  // equality value and is tested whole.
  bool operators = value.is_object() && !value.as_object().empty() &&
                   std::all_of(value.as_object().begin(), value.as_object().end(),
                               [](const auto& e) { return e.first.starts_with('$'); });
  if (!operators) {
    if (holds_null(value)) return refuse();
    out.push_back(NestedTest{condition, false});
    return {};
  }
  const JsonObject& ops = value.as_object();
  for (const auto& [op, v] : ops) {
    // $options is consumed together with its $regex below.
    if (op == "$options" && ops.contains("$regex")) continue;
    if (holds_null(v)) return refuse();
    if (op == "$regex") {
      JsonObject c;
      JsonObject inner;
      inner.set("$regex", v);
      if (const JsonValue* options = ops.find("$options")) inner.set("$options", *options);
      c.set(field, JsonValue(std::move(inner)));
      out.push_back(NestedTest{JsonValue(std::move(c)), false});
    } else if (op == "$ne") {
      // {"likes": {"$gt": 3, "$ne": 7}} yields EXISTS(likes > 3) and NOT EXISTS(likes = 7): some
      // document exceeds 3 and none equals 7.
      test("$eq", v, true);
    } else if (op == "$nin") {
      test("$in", v, true);
    } else if (op == "$exists") {
      // $exists false becomes NOT EXISTS over documents that have the field.
      test("$exists", JsonValue(true), v.is_bool() && !v.as_bool());
    } else if (op == "$not") {
      // One positive operator (a pattern with its options): each of several could be met by
      // another document, which one NOT EXISTS cannot say.
      std::string_view only;
      size_t size = 0;
      if (v.is_object()) {
        for (const auto& [key, x] : v.as_object()) {
          if (key == "$options") continue;
          only = key;
          ++size;
        }
      }
      // The single operator beside $options must be positive; a nested negation or several
      // operators refuse.
      bool positive = size == 1 && only.starts_with('$') && only != "$ne" && only != "$nin" &&
                      only != "$not" && only != "$exists";
      if (!positive) return refuse();
      JsonObject c;
      // The $not's operand becomes the positive test, negated as a whole: {"$not": {"$regex":
      // "^a"}} means no document matches "^a".
      c.set(field, v);
      out.push_back(NestedTest{JsonValue(std::move(c)), true});
    } else {
      test(op, v, false);
    }
  }
  return {};
}

// Translates one condition against `schema` under `alias`. Its SQL is appended to `parts` and its
// params to `params`; an empty translation adds neither. The shared counter numbers placeholders
// in the order params are appended.
Result<void> add_condition(const Dialect& d, std::string_view alias, const SchemaDef& schema,
                           const JsonValue& condition, uint32_t& counter,
                           std::vector<std::string>* warnings, std::vector<std::string>& parts,
                           JsonArray& params) {
  FilterContext ctx{d, std::string(alias), schema_resolver(schema), counter, {}, warnings};
  auto cond = translate_filter(ctx, condition);
  if (!cond) return std::unexpected(cond.error());
  if (cond->empty()) return {};
  parts.push_back(std::move(cond->sql));
  for (JsonValue& v : cond->params) params.push_back(std::move(v));
  return {};
}

}  // namespace

// Whether a key or a string anywhere in the value holds "$$" (a pipeline variable).
bool mentions_variable(const JsonValue& v) {
  // Recurses through arrays and through both keys and values of objects; null, booleans and
  // numbers never hold a variable.
  switch (v.kind()) {
    case JsonValue::Kind::kNull:
    case JsonValue::Kind::kBool:
    case JsonValue::Kind::kNumber:
      return false;
    case JsonValue::Kind::kString:
      return v.as_string().find("$$") != std::string::npos;
    case JsonValue::Kind::kArray:
      return std::any_of(v.as_array().begin(), v.as_array().end(), mentions_variable);
    case JsonValue::Kind::kObject:
      return std::any_of(v.as_object().begin(), v.as_object().end(), [](const auto& e) {
        return e.first.find("$$") != std::string::npos || mentions_variable(e.second);
      });
  }
  return false;
}

// Checks a "__rp{n}__{relation}" lookup whose relation is declared on the root, and resolves the
// related model. It then splits the sub-pipeline at the first $group. Earlier $lookup stages
// become nested relations and earlier $match stages the related filter. The first $match after the
// $group becomes the having, and the $group's non-_id entries the aggregates.
Result<SqlRelationPredicate> parse_relation_predicate(const JsonValue& lookup,
                                                      const SchemaDef& root,
                                                      const schema::Registry& registry,
                                                      const Dialect& d) {
  const std::string* as = lookup.get_string("as");
  if (!as) return fail("关系聚合谓词 $lookup 缺少 as");
  auto relation = relation_of(*as, "__rp");
  if (!relation) return fail("关系聚合谓词 $lookup.as " + quoted(*as) + " 形态非法");
  const schema::RelationDef* rel = root.relation(*relation);
  if (!rel) {
    return fail("关系聚合谓词引用的关系 " + quoted(*relation) + " 未在 schema " +
                quoted(root.name) + " 中定义");
  }
  auto target = registry.lookup(rel->model);
  if (!target) return std::unexpected(target.error());
  SqlRelationPredicate p{*as, *relation, rel->model,  rel->local_field, rel->foreign_field,
                         {},  {},        JsonValue(), std::nullopt};
  // A lookup without an array pipeline reads as an empty one, which then fails for lacking a
  // $group.
  static const JsonValue kNoStages{JsonArray()};
  const JsonValue* pipeline = lookup.get("pipeline");
  const JsonValue& stages = pipeline && pipeline->is_array() ? *pipeline : kNoStages;
  const JsonArray& list = stages.as_array();
  auto group_at = std::find_if(list.begin(), list.end(),
                               [](const JsonValue& s) { return s.get("$group") != nullptr; });
  if (group_at == list.end()) return fail("关系聚合谓词 $lookup 子 pipeline 缺少 $group");
  size_t group = static_cast<size_t>(group_at - list.begin());
  // Nested relations are parsed first because split_filter routes conditions by their `as` names.
  if (auto ok = parse_nested(stages, group, **target, p); !ok) return std::unexpected(ok.error());
  if (auto ok = split_filter(sub_filter(&stages, group), p); !ok) {
    return std::unexpected(ok.error());
  }
  auto having_at = std::find_if(group_at + 1, list.end(),
                                [](const JsonValue& s) { return s.get("$match") != nullptr; });
  if (having_at == list.end()) {
    return fail("关系聚合谓词 $lookup 子 pipeline 缺少 $group 之后的 $match（having）");
  }
  // Only the first $match after the $group becomes the having.
  p.having = *having_at->get("$match");
  const JsonValue* spec = group_at->get("$group");
  if (!spec->is_object()) return fail("关系聚合谓词 $group 阶段必须是对象");
  for (const auto& [alias, acc] : spec->as_object()) {
    // `_id` is ignored: the subquery has no GROUP BY, so all related documents of a parent form
    // one group.
    if (alias == "_id") continue;
    auto a = accumulator(d, **target, alias, acc);
    if (!a) return std::unexpected(a.error());
    p.aggregates.push_back(std::move(*a));
  }
  if (p.aggregates.empty()) return fail("关系聚合谓词 $group 没有聚合列");
  return p;
}

// Builds [NOT] EXISTS (SELECT ... FROM target c WHERE join AND filter AND nested tests [HAVING
// ...]), correlated to the root alias `outer`. The aggregate over a parent's related rows yields
// one row when the having holds and none otherwise. EXISTS therefore tests the having for each
// parent, and `negate` flips the outcome.
Result<SqlCond> exists_subquery(const Dialect& d, std::string_view outer, const SchemaDef& root,
                                const schema::Registry& registry, const SqlRelationPredicate& p,
                                bool negate, uint32_t& counter,
                                std::vector<std::string>* warnings) {
  auto target = registry.lookup(p.model);
  if (!target) return std::unexpected(target.error());
  auto local = scalar_column(root, p.local_field);
  if (!local) {
    return fail("关系聚合谓词 " + quoted(p.relation) + " 的本地键 " + quoted(p.local_field) +
                " 无法映射到根表标量列");
  }
  auto foreign = scalar_column(**target, p.foreign_field);
  if (!foreign) {
    return fail("关系聚合谓词 " + quoted(p.relation) + " 的外键 " + quoted(p.foreign_field) +
                " 无法映射到子表标量列");
  }
  std::vector<std::string> parts;
  JsonArray params;
  // The join comes first: the related row's foreign key equals the parent's local key.
  parts.push_back(qualified(d, "c", *foreign) + " = " + qualified(d, outer, *local));
  if (p.filter) {
    if (auto ok = add_condition(d, "c", **target, *p.filter, counter, warnings, parts, params);
        !ok) {
      return std::unexpected(ok.error());
    }
  }
  // Each nested relation j gets alias "n{j}" and one EXISTS or NOT EXISTS per test, correlated to
  // the related row "c".
  for (size_t j = 0; j < p.nested.size(); ++j) {
    const SqlNestedRelation& n = p.nested[j];
    std::string alias = "n" + std::to_string(j);
    auto nested = registry.lookup(n.model);
    if (!nested) return std::unexpected(nested.error());
    auto nested_local = scalar_column(**target, n.local_field);
    if (!nested_local) {
      return fail("关系聚合谓词 " + quoted(p.relation) + " 的嵌套关系 " + quoted(n.relation) +
                  " 本地键 " + quoted(n.local_field) + " 无法映射到子表标量列");
    }
    auto nested_foreign = scalar_column(**nested, n.foreign_field);
    if (!nested_foreign) {
      return fail("关系聚合谓词 " + quoted(p.relation) + " 的嵌套关系 " + quoted(n.relation) +
                  " 外键 " + quoted(n.foreign_field) + " 无法映射到孙表标量列");
    }
    std::vector<NestedTest> tests;
    for (const JsonValue& condition : n.conditions) {
      if (auto ok = nested_tests(condition, tests); !ok) return std::unexpected(ok.error());
    }
    for (const NestedTest& test : tests) {
      std::vector<std::string> inner{qualified(d, alias, *nested_foreign) + " = " +
                                     qualified(d, "c", *nested_local)};
      // The own filter is translated again inside each test, so every copy in the text gets its
      // own placeholders and params.
      if (n.own_filter) {
        if (auto ok =
                add_condition(d, alias, **nested, *n.own_filter, counter, warnings, inner, params);
            !ok) {
          return std::unexpected(ok.error());
        }
      }
      if (auto ok =
              add_condition(d, alias, **nested, test.condition, counter, warnings, inner, params);
          !ok) {
        return std::unexpected(ok.error());
      }
      std::string sub = test.negated ? "NOT EXISTS (SELECT 1 FROM " : "EXISTS (SELECT 1 FROM ";
      sub += table_ref(d, **nested) + " " + alias + " WHERE ";
      for (size_t k = 0; k < inner.size(); ++k) sub += (k ? " AND " : "") + inner[k];
      parts.push_back(sub + ")");
    }
  }
  std::string text = negate ? "NOT EXISTS (SELECT " : "EXISTS (SELECT ";
  // The existence form drops COUNT and HAVING: SELECT 1 returns a row exactly when some related
  // row passes the WHERE.
  bool existence = is_existence(p);
  text += existence ? "1" : "COUNT(*)";
  text += " FROM " + table_ref(d, **target) + " c WHERE ";
  for (size_t k = 0; k < parts.size(); ++k) text += (k ? " AND " : "") + parts[k];
  if (!existence) {
    FilterContext ctx{d, "", aggregate_resolver(p.aggregates), counter, {}, warnings};
    auto having = translate_filter(ctx, having_for_sql(p.having, false));
    if (!having) return std::unexpected(having.error());
    // An aggregate without GROUP BY always returns one row, so without a HAVING the EXISTS would
    // hold for every parent. An empty translation is therefore refused.
    if (having->empty()) {
      return fail("关系聚合谓词 " + quoted(p.relation) +
                  " 的 having 未翻译出任何条件（规划与翻译口径不一致）");
    }
    text += " HAVING " + having->sql;
    // HAVING params go last, matching their place at the end of the text.
    for (JsonValue& v : having->params) params.push_back(std::move(v));
  }
  text += ")";
  return SqlCond{std::move(text), std::move(params)};
}

// Handles filter keys starting with "__rp". The part before the first '.' must match a parsed
// predicate's `as`, and the value must be {"$exists": bool]. True gives EXISTS and false NOT
// EXISTS, correlated to root alias "t". Other keys return none, meaning this hook does not handle
// them. d, root, registry, predicates and counter are held by reference and must outlive the hook.
FilterHook relation_predicate_hook(const Dialect& d, const SchemaDef& root,
                                   const schema::Registry& registry,
                                   const std::vector<SqlRelationPredicate>& predicates,
                                   uint32_t& counter, std::vector<std::string>* warnings) {
  return [&d, &root, &registry, &predicates, &counter, warnings](
             std::string_view key, const JsonValue& v) -> Result<std::optional<SqlCond>> {
    if (key.size() < 4 || !key.starts_with("__rp")) return std::nullopt;
    std::string_view base = key.substr(0, key.find('.'));
    auto p = std::find_if(predicates.begin(), predicates.end(),
                          [&](const SqlRelationPredicate& x) { return x.as == base; });
    if (p == predicates.end()) {
      return fail("关系聚合谓词代理字段 " + quoted(key) + " 没有对应的 $lookup");
    }
    const JsonValue* exists = v.get("$exists");
    if (!exists || !exists->is_bool()) {
      return fail("关系聚合谓词代理字段 " + quoted(key) +
                  " 的条件非法（须为 {\"$exists\": bool}）");
    }
    auto cond = exists_subquery(d, "t", root, registry, *p, !exists->as_bool(), counter, warnings);
    if (!cond) return std::unexpected(cond.error());
    return std::move(*cond);
  };
}

}  // namespace tamarind::dialect
