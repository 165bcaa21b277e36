#include "dialect/filter.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <span>
#include <utility>

#include "value/json_text.h"

namespace tamarind::dialect {

using namespace std::string_view_literals;

namespace {

using value::to_json_text;

// Constant conditions every backend accepts (PostgreSQL refuses a bare 0 or 1).
constexpr std::string_view kMatchNothing = "(1 = 0)";
constexpr std::string_view kMatchAll = "(1 = 1)";

// The condition being built. Each step appends its own condition (nothing when it has none)
// and its values, so that placeholders and values stay in reading order without a string or a
// list per step.
struct Out {
  std::string sql;
  JsonArray params;
};

// A condition that stands for nothing brings no values either, as combine() drops it whole.
void append(Out& o, SqlCond&& c) {
  if (c.sql.empty()) return;
  o.sql += c.sql;
  for (JsonValue& p : c.params) o.params.push_back(std::move(p));
}

// A comparison with a missing or null field is NULL, which a plain NOT keeps out; MongoDB's
// negations match those documents. Negates what was appended from `start` on.
void negate_from(Out& o, size_t start) {
  o.sql.insert(start, "NOT COALESCE(").append(", FALSE)"sv);
}

// The parts appended between before() and after() folded as combine() folds them,
// ((a AND b) AND c); a part without condition is left out.
class Fold {
 public:
  Fold(Out& o, std::string_view joiner) : o_(o), joiner_(joiner), start_(o.sql.size()) {}
  void before() {
    part_ = o_.sql.size();
    if (count_ != 0) o_.sql.append(" "sv).append(joiner_).append(" "sv);
    body_ = o_.sql.size();
  }
  // False when the part had no condition.
  bool after() {
    if (o_.sql.size() == body_) {
      o_.sql.resize(part_);
      return false;
    }
    if (count_ != 0) o_.sql += ')';
    ++count_;
    return true;
  }
  void finish() {
    if (count_ > 1) o_.sql.insert(start_, count_ - 1, '(');
  }

 private:
  Out& o_;
  std::string_view joiner_;
  size_t start_;
  size_t part_ = 0, body_ = 0, count_ = 0;
};

std::optional<JsonType> scalar_type(const JsonValue& v) {
  if (v.is_bool()) return JsonType::kBool;
  if (v.is_number()) return JsonType::kNumber;
  if (v.is_string()) return JsonType::kString;
  return std::nullopt;
}

// Without a warnings list a caveat refuses the translation.
Result<void> caveat(FilterContext& ctx, std::string message) {
  if (!ctx.warnings) return fail(std::move(message));
  ctx.warnings->push_back(std::move(message));
  return {};
}

Result<void> object_equality_caveat(FilterContext& ctx, std::string_view field) {
  return caveat(ctx, "对象字段 \"" + std::string(field) +
                         "\" 的整值等值（U2）存在跨后端语义差异：" +
                         std::string(ctx.dialect.name()) +
                         " 的对象比较键序无关，而 MongoDB 字段顺序敏感 / SQLite 保留键序 —— "
                         "可能命中更多行；不建议用于业务查询，建议改用对象点号路径（U3）");
}

// A scalar column, a JSON column or a path inside one, as one field of the filter names it.
struct Target {
  std::string_view path;  // as written in the filter
  const ColumnRef& ref;
  std::string column;  // the qualified column
  std::string col;     // the expression of a scalar or JSON column
  bool json_path() const { return ref.kind == ColumnRef::Kind::kJsonPath; }
};

Result<SqlCond> extract(FilterContext& ctx, const Target& t) {
  return ctx.dialect.json_extract(t.column, t.ref.segments, ctx.counter);
}

// Appends a condition the dialect built, or passes its error on.
Result<void> add(Out& o, Result<SqlCond>&& c) {
  if (!c) return std::unexpected(c.error());
  append(o, std::move(*c));
  return {};
}

// The document has the field. __present lists top-level fields only, so a path inside a JSON
// column is tested on the column's value.
Result<void> presence(FilterContext& ctx, Out& o, const Target& t, bool want) {
  if (t.json_path()) {
    if (auto ok = add(o, extract(ctx, t)); !ok) return ok;
    o.sql += want ? " IS NOT NULL" : " IS NULL";
    return {};
  }
  if (ctx.alias.empty()) {
    o.sql.append(t.col).append(want ? " IS NOT NULL" : " IS NULL");
    return {};
  }
  // Without a list every column is there, a NULL one as null.
  if (!t.ref.listed) {
    o.sql += want ? "(1 = 1)" : "(1 = 0)";
    return {};
  }
  // The name is bound, never spliced into a LIKE pattern where quotes, % and _ act.
  std::string sql = ctx.dialect.text_contains("COALESCE(" + ctx.alias + ".__present, ',')",
                                              ctx.dialect.bare_placeholder(ctx.counter));
  if (want) {
    o.sql += sql;
  } else {
    o.sql.append("NOT ("sv).append(sql).append(")"sv);
  }
  std::string name;
  name.reserve(t.path.size() + 2);
  name.append(","sv).append(t.path).append(","sv);
  o.params.emplace_back(std::move(name));
  return {};
}

Result<void> path_equals_json(FilterContext& ctx, Out& o, const Target& t, const JsonValue& v) {
  if (v.is_object()) {
    if (auto r = object_equality_caveat(ctx, t.path); !r) return r;
  }
  return add(o,
             ctx.dialect.json_path_equals(t.column, t.ref.segments, to_json_text(v), ctx.counter));
}

// Comparisons stay within one type, as in MongoDB: a declared string column never matches a
// number, whatever the backend would coerce.
bool other_type(const Target& t, const JsonValue& v) {
  switch (t.ref.values) {
    case ColumnRef::Values::kUnknown:
      return false;
    case ColumnRef::Values::kString:
      return !v.is_string();
    case ColumnRef::Values::kNumber:
      return !v.is_number();
    case ColumnRef::Values::kBool:
      return !v.is_bool();
  }
  return false;
}

Result<void> equals(FilterContext& ctx, Out& o, const Target& t, const JsonValue& v);

// `col op v` with a JSON path compared by type: a value of another JSON type never matches.
Result<void> compare(FilterContext& ctx, Out& o, const Target& t, std::string_view op,
                     const JsonValue& v) {
  if (v.is_null()) {
    // Only null equals null: $gte/$lte null test for null, $gt/$lt null match nothing.
    if (op == ">=" || op == "<=") return equals(ctx, o, t, v);
    if (op != "=") {
      o.sql += kMatchNothing;
      return {};
    }
  }
  if (!t.json_path() && !v.is_null() && other_type(t, v)) {
    o.sql += kMatchNothing;
    return {};
  }
  if (t.json_path()) {
    if (auto ok = ctx.dialect.check_json_path_value(t.path, v); !ok) return ok;
    std::optional<JsonType> type = scalar_type(v);
    if (!type && !v.is_null()) {
      return fail("JSON 路径 \"" + std::string(t.path) + "\" 的比较值不能是数组或对象（" +
                  std::string(op) + "；无法按类型比较，拒绝静默丢弃）");
    }
    auto x = type ? ctx.dialect.json_path_value(t.column, t.ref.segments, *type, ctx.counter)
                  : extract(ctx, t);
    if (auto ok = add(o, std::move(x)); !ok) return ok;
  } else {
    o.sql += t.col;
  }
  o.sql.append(" "sv).append(op).append(" "sv).append(ctx.dialect.placeholder(ctx.counter, v));
  o.params.push_back(v);
  return {};
}

Result<void> equals(FilterContext& ctx, Out& o, const Target& t, const JsonValue& v) {
  if (t.json_path()) {
    // A JSON null matches a present null, as a null field does below.
    if (v.is_null()) {
      return add(o,
                 ctx.dialect.json_path_is(t.column, t.ref.segments, JsonType::kNull, ctx.counter));
    }
    if (v.is_array() || v.is_object()) return path_equals_json(ctx, o, t, v);
    return compare(ctx, o, t, "=", v);
  }
  if (!v.is_null()) return compare(ctx, o, t, "=", v);
  if (ctx.alias.empty()) {
    o.sql.append("("sv).append(t.col).append(" IS NULL AND TRUE)"sv);
    return {};
  }
  o.sql.append("("sv).append(t.col).append(" IS NULL AND "sv);
  if (auto ok = presence(ctx, o, t, true); !ok) return ok;
  o.sql += ")"sv;
  return {};
}

Result<void> not_null(FilterContext& ctx, Out& o, const Target& t) {
  if (!t.json_path()) {
    o.sql.append(t.col).append(" IS NOT NULL"sv);
    return {};
  }
  o.sql += "NOT "sv;
  return add(o, ctx.dialect.json_path_is(t.column, t.ref.segments, JsonType::kNull, ctx.counter));
}

// From this many values on, a list is bound as one JSON array per JSON type where the backend
// reads one: statements keep a handful of parameters whatever the list holds.
constexpr size_t kLongList = 64;

// Membership in a long list: one `IN` per JSON type of its values, a null value as the null
// equality. False (nothing appended) where the list is short or the backend has no such form.
Result<bool> long_membership(FilterContext& ctx, Out& o, Fold& any, const Target& t,
                             const JsonArray& values) {
  uint32_t probe = 0;
  if (values.size() < kLongList || !ctx.dialect.in_json_array(t.col, JsonType::kString, probe)) {
    return false;
  }
  bool has_null =
      std::any_of(values.begin(), values.end(), [](const JsonValue& v) { return v.is_null(); });
  bool listed = false;
  for (JsonType type : {JsonType::kBool, JsonType::kNumber, JsonType::kString}) {
    JsonArray group;
    for (const JsonValue& v : values) {
      if (scalar_type(v) == type && !other_type(t, v)) group.push_back(v);
    }
    if (group.empty()) continue;
    any.before();
    o.sql += *ctx.dialect.in_json_array(t.col, type, ctx.counter);
    o.params.emplace_back(to_json_text(JsonValue(std::move(group))));
    any.after();
    listed = true;
  }
  if (has_null) {
    any.before();
    if (auto ok = equals(ctx, o, t, nullptr); !ok) return std::unexpected(ok.error());
    any.after();
  } else if (!listed) {
    any.before();
    o.sql += kMatchNothing;  // every element was of another type
    any.after();
  }
  return true;
}

Result<void> membership(FilterContext& ctx, Out& o, const Target& t, const JsonArray& values,
                        bool negated) {
  if (values.empty()) {
    o.sql += negated ? kMatchAll : kMatchNothing;
    return {};
  }
  const size_t start = o.sql.size();
  Fold any(o, "OR");
  if (t.json_path()) {
    for (const JsonValue& v : values) {
      any.before();
      if (auto ok = equals(ctx, o, t, v); !ok) return ok;
      any.after();
    }
  } else if (auto long_list = long_membership(ctx, o, any, t, values); !long_list) {
    return std::unexpected(long_list.error());
  } else if (!*long_list) {
    // IN never matches NULL, so a null element takes the null equality instead.
    bool has_null = false;
    size_t listed = 0;
    any.before();
    for (const JsonValue& v : values) {
      if (v.is_null()) {
        has_null = true;
        continue;
      }
      if (other_type(t, v)) continue;
      if (listed++ == 0) {
        o.sql.append(t.col).append(" IN ("sv);
      } else {
        o.sql += ", "sv;
      }
      o.sql += ctx.dialect.placeholder(ctx.counter, v);
      o.params.push_back(v);
    }
    if (listed != 0) {
      o.sql += ")"sv;
    } else if (!has_null) {
      o.sql += kMatchNothing;  // every element was of another type
    }
    any.after();
    if (has_null) {
      any.before();
      if (auto ok = equals(ctx, o, t, nullptr); !ok) return ok;
      any.after();
    }
  }
  any.finish();
  if (negated) negate_from(o, start);
  return {};
}

Result<void> regex(FilterContext& ctx, Out& o, const Target& t, const JsonObject& ops,
                   const JsonValue& pattern) {
  if (!pattern.is_string()) {
    return fail("$regex 需要字符串模式（字段 " + std::string(t.path) + "），拒绝静默丢弃该条件");
  }
  // A regular expression matches strings only; a declared number or boolean never matches.
  if (!t.json_path() && t.ref.values != ColumnRef::Values::kUnknown &&
      t.ref.values != ColumnRef::Values::kString) {
    o.sql += kMatchNothing;
    return {};
  }
  bool ignore_case = false;
  std::string unsupported;
  const JsonValue* options = ops.find("$options");
  if (options && options->is_string()) {
    for (char c : options->as_string()) {
      if (c == 'i' && ctx.dialect.regex_ignores_case()) {
        ignore_case = true;
      } else {
        unsupported.push_back(c);
      }
    }
  }
  if (!unsupported.empty()) {
    auto r = caveat(ctx, "$regex 的 $options 含后端 " + std::string(ctx.dialect.name()) +
                             " 无法表达的 flags（" + unsupported + "），相应语义无法生效（字段 " +
                             std::string(t.path) + "）");
    if (!r) return r;
  }
  SqlCond subject;
  if (t.json_path()) {
    auto s = ctx.dialect.json_path_value(t.column, t.ref.segments, JsonType::kString, ctx.counter);
    if (!s) return std::unexpected(s.error());
    subject = std::move(*s);
    subject.sql = ctx.dialect.path_text_for_regex(subject.sql);
  } else {
    subject.sql = t.col;
  }
  subject.sql =
      ctx.dialect.regex_match(subject.sql, ctx.dialect.bare_placeholder(ctx.counter), ignore_case);
  subject.params.push_back(pattern);
  append(o, std::move(subject));
  return {};
}

Result<void> operator_condition(FilterContext& ctx, Out& o, const Target& t, const JsonObject& ops,
                                std::string_view op, const JsonValue& v);

// The condition of a scalar column or JSON path.
Result<void> field_condition(FilterContext& ctx, Out& o, const Target& t, const JsonValue& v) {
  if (!v.is_object()) return equals(ctx, o, t, v);
  Fold all(o, "AND");
  for (const auto& [op, arg] : v.as_object()) {
    all.before();
    if (auto ok = operator_condition(ctx, o, t, v.as_object(), op, arg); !ok) return ok;
    all.after();
  }
  all.finish();
  return {};
}

Result<void> operator_condition(FilterContext& ctx, Out& o, const Target& t, const JsonObject& ops,
                                std::string_view op, const JsonValue& v) {
  static constexpr std::pair<std::string_view, std::string_view> kComparisons[] = {
      {"$gt", ">"}, {"$gte", ">="}, {"$lt", "<"}, {"$lte", "<="}};
  for (const auto& [name, sql] : kComparisons) {
    if (op == name) return compare(ctx, o, t, sql, v);
  }
  if (op == "$eq") return equals(ctx, o, t, v);
  if (op == "$ne") {
    if (v.is_null()) return not_null(ctx, o, t);
    const size_t start = o.sql.size();
    if (auto ok = equals(ctx, o, t, v); !ok) return ok;
    negate_from(o, start);
    return {};
  }
  if (op == "$in" || op == "$nin") {
    if (!v.is_array()) {
      return fail("$in/$nin 需要数组（字段 " + std::string(t.path) + "），拒绝静默丢弃该条件");
    }
    return membership(ctx, o, t, v.as_array(), op == "$nin");
  }
  if (op == "$not") {
    const size_t start = o.sql.size();
    if (auto ok = field_condition(ctx, o, t, v); !ok) return ok;
    if (o.sql.size() != start) negate_from(o, start);
    return {};
  }
  if (op == "$exists") return presence(ctx, o, t, !(v.is_bool() && !v.as_bool()));
  if (op == "$regex") return regex(ctx, o, t, ops, v);
  if (op == "$options") {
    if (!ops.contains("$regex")) {
      auto r = caveat(ctx, "$options 出现在没有 $regex 的条件中（字段 " + std::string(t.path) +
                               "），该修饰符无法生效");
      if (!r) return r;
    }
    return {};
  }
  return fail("不支持的过滤条件操作符: " + std::string(op) + "（字段 " + std::string(t.path) +
              "；SQL 侧无法安全翻译，拒绝静默丢弃）");
}

Result<SqlCond> json_column_equality(FilterContext& ctx, const Target& t, const JsonValue& e) {
  const Dialect& d = ctx.dialect;
  if (t.ref.is_array && scalar_type(e)) return d.json_array_contains(t.col, e, ctx.counter);
  if (e.is_array()) return d.json_equals(t.col, to_json_text(e), ctx.counter);
  if (!t.ref.is_array && e.is_object()) {
    if (auto r = object_equality_caveat(ctx, t.path); !r) return std::unexpected(r.error());
    return d.json_equals(t.col, to_json_text(e), ctx.counter);
  }
  return fail("JSON 字段 \"" + std::string(t.path) +
              "\" 不支持该条件取值（U1/U2）：数组字段仅支持标量 / "
              "数组值、对象字段仅支持对象值；拒绝静默丢弃");
}

// A whole JSON column: equality (membership for a scalar in an array) and presence only.
Result<void> json_column_condition(FilterContext& ctx, Out& o, const Target& t,
                                   const JsonValue& v) {
  const JsonValue* value = &v;
  bool negated = false;
  std::optional<bool> exists;
  if (v.is_object() && !v.as_object().empty()) {
    size_t operators = 0;
    for (const auto& [key, arg] : v.as_object()) operators += key.starts_with('$') ? 1 : 0;
    if (operators != 0 && operators != v.as_object().size()) {
      return fail("JSON 字段 \"" + std::string(t.path) +
                  "\" 的条件混用了操作符与普通键（语义歧义，拒绝翻译）");
    }
    if (operators != 0) {
      value = nullptr;
      for (const auto& [key, arg] : v.as_object()) {
        if (key == "$eq"sv || key == "$ne"sv) {
          value = &arg;
          negated = key == "$ne"sv;
        } else if (key == "$exists"sv) {
          exists = !(arg.is_bool() && !arg.as_bool());
        } else {
          return fail("JSON 字段 \"" + std::string(t.path) + "\" 不支持条件操作符 " + key +
                      "（U1/U2：仅 $eq/$ne/$exists；拒绝静默丢弃）");
        }
      }
    }
  }
  Fold all(o, "AND");
  if (value) {
    all.before();
    const size_t start = o.sql.size();
    if (auto ok = add(o, json_column_equality(ctx, t, *value)); !ok) return ok;
    if (negated) negate_from(o, start);
    all.after();
  }
  if (exists) {
    all.before();
    if (auto ok = presence(ctx, o, t, *exists); !ok) return ok;
    all.after();
  }
  all.finish();
  return {};
}

Result<void> field(FilterContext& ctx, Out& o, std::string_view path, const JsonValue& v) {
  if (ctx.hook) {
    auto handled = ctx.hook(path, v);
    if (!handled) return std::unexpected(handled.error());
    if (*handled) {
      append(o, std::move(**handled));
      return {};
    }
  }
  std::optional<ColumnRef> ref = ctx.resolver ? ctx.resolver(path) : std::nullopt;
  if (!ref) {
    return fail("SQL 后端无法翻译字段 \"" + std::string(path) +
                "\" 的过滤条件（复杂 JSON 或未声明字段）：拒绝静默丢弃后返回全表");
  }
  Target t{path, *ref,
           ref->expression ? ref->column : qualified(ctx.dialect, ctx.alias, ref->column), ""};
  switch (ref->kind) {
    case ColumnRef::Kind::kJsonColumn:
      t.col = t.column;
      return json_column_condition(ctx, o, t, v);
    case ColumnRef::Kind::kJsonPath:
      // Read through the dialect's path expressions; `col` stays unused.
      if (auto ok = ctx.dialect.check_json_path(path, ref->segments); !ok) return ok;
      return field_condition(ctx, o, t, v);
    case ColumnRef::Kind::kScalar:
      t.col = t.column;
      return field_condition(ctx, o, t, v);
  }
  return {};
}

Result<void> filter_into(FilterContext& ctx, Out& o, const JsonValue& filter);

Result<void> group(FilterContext& ctx, Out& o, const std::string& key, const JsonValue& v) {
  if (!v.is_array()) return fail(key + " 需要数组");
  if (key == "$nor"sv && v.as_array().empty()) return fail("$nor 需要非空数组");
  const uint32_t start = ctx.counter;
  const size_t sql_start = o.sql.size(), params_start = o.params.size();
  bool is_and = key == "$and"sv;
  Fold parts(o, is_and ? "AND" : "OR");
  bool unconditional = false;
  for (const JsonValue& element : v.as_array()) {
    parts.before();
    if (auto ok = filter_into(ctx, o, element); !ok) return ok;
    unconditional = !parts.after() || unconditional;
  }
  if (!is_and && unconditional) {
    // An element without condition matches every document: the $or matches everything and
    // the $nor nothing. The other elements' placeholders are given back.
    ctx.counter = start;
    o.sql.resize(sql_start);
    o.params.resize(params_start);
    if (key != "$or") o.sql += kMatchNothing;
    return {};
  }
  parts.finish();
  if (key == "$nor"sv) negate_from(o, sql_start);
  return {};
}

Result<void> filter_into(FilterContext& ctx, Out& o, const JsonValue& filter) {
  if (filter.is_null()) return {};
  if (!filter.is_object()) {
    return fail("filter 必须是对象或 null，收到 " +
                std::string(filter.is_bool() ? "bool" : value::kind_name(filter)) +
                "（拒绝静默按「无过滤」处理）");
  }
  const JsonObject& obj = filter.as_object();
  static const std::string kGroups[] = {"$and", "$or", "$nor"};
  const JsonValue* groups[std::size(kGroups)] = {};
  for (const auto& [key, v] : obj) {
    if (!key.starts_with('$')) continue;
    for (size_t i = 0; i < std::size(kGroups); ++i) {
      if (key == kGroups[i]) groups[i] = &v;
    }
  }
  Fold all(o, "AND");
  for (size_t i = 0; i < std::size(kGroups); ++i) {
    if (!groups[i]) continue;
    all.before();
    if (auto ok = group(ctx, o, kGroups[i], *groups[i]); !ok) return ok;
    all.after();
  }
  for (const auto& [key, v] : obj) {
    if (key == "$and"sv || key == "$or"sv || key == "$nor"sv) continue;
    if (key.starts_with('$')) {
      return fail("不支持的过滤条件操作符: " + key + "（SQL 侧无法安全翻译，拒绝静默丢弃）");
    }
    all.before();
    if (auto ok = field(ctx, o, key, v); !ok) return ok;
    all.after();
  }
  all.finish();
  return {};
}

}  // namespace

// The schema outlives every translation that resolves against it (it is the registry's, or the
// caller's located copy).
Resolver schema_resolver(const SchemaDef& schema) {
  return [&schema](std::string_view path) -> std::optional<ColumnRef> {
    return column_ref(schema, path);
  };
}

Result<SqlCond> translate_filter(FilterContext& ctx, const JsonValue& filter) {
  Out o;
  o.sql.reserve(256);
  if (auto ok = filter_into(ctx, o, filter); !ok) return std::unexpected(ok.error());
  return SqlCond{std::move(o.sql), std::move(o.params)};
}

Result<SqlCond> translate_filters(FilterContext& ctx, std::span<const JsonValue* const> filters) {
  Out o;
  o.sql.reserve(256);
  Fold all(o, "AND");
  for (const JsonValue* filter : filters) {
    all.before();
    if (auto ok = filter_into(ctx, o, *filter); !ok) return std::unexpected(ok.error());
    all.after();
  }
  all.finish();
  return SqlCond{std::move(o.sql), std::move(o.params)};
}

}  // namespace tamarind::dialect
