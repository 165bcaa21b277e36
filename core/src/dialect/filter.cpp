#include "dialect/filter.h"

#include <memory>
#include <utility>

#include "value/json_text.h"

namespace tamarind::dialect {

namespace {

using value::to_json_text;

// Constant conditions every backend accepts (PostgreSQL refuses a bare 0 or 1).
constexpr std::string_view kMatchNothing = "(1 = 0)";
constexpr std::string_view kMatchAll = "(1 = 1)";

SqlCond constant(std::string_view sql) {
  return SqlCond{std::string(sql), {}};
}

// A comparison with a missing or null field is NULL, which a plain NOT keeps out; MongoDB's
// negations match those documents.
SqlCond negate(SqlCond c) {
  c.sql = "NOT COALESCE(" + c.sql + ", FALSE)";
  return c;
}

std::string_view type_name(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::kNull:
      return "null";
    case JsonValue::Kind::kBool:
      return "bool";
    case JsonValue::Kind::kNumber:
      return "number";
    case JsonValue::Kind::kString:
      return "string";
    case JsonValue::Kind::kArray:
      return "array";
    case JsonValue::Kind::kObject:
      return "object";
  }
  return "";
}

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
  std::string col;     // the field's expression as messages name it
  bool json_path() const { return ref.kind == ColumnRef::Kind::kJsonPath; }
};

Result<SqlCond> extract(FilterContext& ctx, const Target& t) {
  return ctx.dialect.json_extract(t.column, t.ref.segments, ctx.counter);
}

// The document has the field. __present lists top-level fields only, so a path inside a JSON
// column is tested on the column's value.
Result<SqlCond> presence(FilterContext& ctx, const Target& t, bool want) {
  if (t.json_path()) {
    auto x = extract(ctx, t);
    if (x) x->sql += want ? " IS NOT NULL" : " IS NULL";
    return x;
  }
  if (ctx.alias.empty()) return constant(t.col + (want ? " IS NOT NULL" : " IS NULL"));
  // The name is bound, never spliced into a LIKE pattern where quotes, % and _ act.
  SqlCond out;
  out.sql = ctx.dialect.text_contains("COALESCE(" + ctx.alias + ".__present, ',')",
                                      ctx.dialect.bare_placeholder(ctx.counter));
  out.params.emplace_back("," + std::string(t.path) + ",");
  if (!want) out.sql = "NOT (" + out.sql + ")";
  return out;
}

Result<SqlCond> path_equals_json(FilterContext& ctx, const Target& t, const JsonValue& v) {
  if (v.is_object()) {
    if (auto r = object_equality_caveat(ctx, t.path); !r) return std::unexpected(r.error());
  }
  return ctx.dialect.json_path_equals(t.column, t.ref.segments, to_json_text(v), ctx.counter);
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

Result<SqlCond> equals(FilterContext& ctx, const Target& t, const JsonValue& v);

// `col op v` with a JSON path compared by type: a value of another JSON type never matches.
Result<SqlCond> compare(FilterContext& ctx, const Target& t, std::string_view op,
                        const JsonValue& v) {
  if (v.is_null()) {
    // Only null equals null: $gte/$lte null test for null, $gt/$lt null match nothing.
    if (op == ">=" || op == "<=") return equals(ctx, t, v);
    if (op != "=") return constant(kMatchNothing);
  }
  if (!t.json_path() && !v.is_null() && other_type(t, v)) return constant(kMatchNothing);
  SqlCond out;
  if (t.json_path()) {
    std::optional<JsonType> type = scalar_type(v);
    if (!type && !v.is_null()) {
      return fail("JSON 路径 \"" + std::string(t.path) + "\" 的比较值不能是数组或对象（" +
                  std::string(op) + "；无法按类型比较，拒绝静默丢弃）");
    }
    auto x = type ? ctx.dialect.json_path_value(t.column, t.ref.segments, *type, ctx.counter)
                  : extract(ctx, t);
    if (!x) return x;
    out = std::move(*x);
  } else {
    out.sql = t.col;
  }
  out.sql += " " + std::string(op) + " " + ctx.dialect.placeholder(ctx.counter, v);
  out.params.push_back(v);
  return out;
}

Result<SqlCond> equals(FilterContext& ctx, const Target& t, const JsonValue& v) {
  if (t.json_path()) {
    // A JSON null matches a present null, as a null field does below.
    if (v.is_null())
      return ctx.dialect.json_path_is(t.column, t.ref.segments, JsonType::kNull, ctx.counter);
    if (v.is_array() || v.is_object()) return path_equals_json(ctx, t, v);
    return compare(ctx, t, "=", v);
  }
  if (!v.is_null()) return compare(ctx, t, "=", v);
  if (ctx.alias.empty()) return constant("(" + t.col + " IS NULL AND TRUE)");
  auto present = presence(ctx, t, true);
  if (!present) return present;
  present->sql = "(" + t.col + " IS NULL AND " + present->sql + ")";
  return present;
}

Result<SqlCond> not_null(FilterContext& ctx, const Target& t) {
  if (!t.json_path()) return constant(t.col + " IS NOT NULL");
  auto is_null = ctx.dialect.json_path_is(t.column, t.ref.segments, JsonType::kNull, ctx.counter);
  if (is_null) is_null->sql = "NOT " + is_null->sql;
  return is_null;
}

Result<SqlCond> membership(FilterContext& ctx, const Target& t, const JsonArray& values,
                           bool negated) {
  if (values.empty()) return constant(negated ? kMatchAll : kMatchNothing);
  std::vector<SqlCond> any;
  if (t.json_path()) {
    for (const JsonValue& v : values) {
      auto eq = equals(ctx, t, v);
      if (!eq) return eq;
      any.push_back(std::move(*eq));
    }
  } else {
    // IN never matches NULL, so a null element takes the null equality instead.
    SqlCond in;
    bool has_null = false;
    for (const JsonValue& v : values) {
      if (v.is_null()) {
        has_null = true;
        continue;
      }
      if (other_type(t, v)) continue;
      in.sql += (in.params.empty() ? "" : ", ") + ctx.dialect.placeholder(ctx.counter, v);
      in.params.push_back(v);
    }
    if (!in.params.empty()) {
      in.sql = t.col + " IN (" + in.sql + ")";
      any.push_back(std::move(in));
    } else if (!has_null) {
      any.push_back(constant(kMatchNothing));  // every element was of another type
    }
    if (has_null) {
      auto eq = equals(ctx, t, nullptr);
      if (!eq) return eq;
      any.push_back(std::move(*eq));
    }
  }
  SqlCond out = combine(std::move(any), "OR");
  return negated ? negate(std::move(out)) : out;
}

Result<SqlCond> regex(FilterContext& ctx, const Target& t, const JsonObject& ops,
                      const JsonValue& pattern) {
  if (!pattern.is_string()) {
    return fail("$regex 需要字符串模式（字段 " + t.col + "），拒绝静默丢弃该条件");
  }
  // A regular expression matches strings only; a declared number or boolean never matches.
  if (!t.json_path() && t.ref.values != ColumnRef::Values::kUnknown &&
      t.ref.values != ColumnRef::Values::kString) {
    return constant(kMatchNothing);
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
                             t.col + "）");
    if (!r) return std::unexpected(r.error());
  }
  SqlCond out;
  if (t.json_path()) {
    auto s = ctx.dialect.json_path_value(t.column, t.ref.segments, JsonType::kString, ctx.counter);
    if (!s) return s;
    out = std::move(*s);
  } else {
    out.sql = t.col;
  }
  out.sql =
      ctx.dialect.regex_match(out.sql, ctx.dialect.bare_placeholder(ctx.counter), ignore_case);
  out.params.push_back(pattern);
  return out;
}

Result<SqlCond> operator_condition(FilterContext& ctx, const Target& t, const JsonObject& ops,
                                   std::string_view op, const JsonValue& v);

// The condition of a scalar column or JSON path.
Result<SqlCond> field_condition(FilterContext& ctx, const Target& t, const JsonValue& v) {
  if (!v.is_object()) return equals(ctx, t, v);
  std::vector<SqlCond> parts;
  for (const auto& [op, arg] : v.as_object()) {
    auto c = operator_condition(ctx, t, v.as_object(), op, arg);
    if (!c) return c;
    parts.push_back(std::move(*c));
  }
  return combine(std::move(parts), "AND");
}

Result<SqlCond> operator_condition(FilterContext& ctx, const Target& t, const JsonObject& ops,
                                   std::string_view op, const JsonValue& v) {
  static constexpr std::pair<std::string_view, std::string_view> kComparisons[] = {
      {"$gt", ">"}, {"$gte", ">="}, {"$lt", "<"}, {"$lte", "<="}};
  for (const auto& [name, sql] : kComparisons) {
    if (op == name) return compare(ctx, t, sql, v);
  }
  if (op == "$eq") return equals(ctx, t, v);
  if (op == "$ne") {
    if (v.is_null()) return not_null(ctx, t);
    auto eq = equals(ctx, t, v);
    if (!eq) return eq;
    return negate(std::move(*eq));
  }
  if (op == "$in" || op == "$nin") {
    if (!v.is_array()) {
      return fail("$in/$nin 需要数组（字段 " + t.col + "），拒绝静默丢弃该条件");
    }
    return membership(ctx, t, v.as_array(), op == "$nin");
  }
  if (op == "$not") {
    auto inner = field_condition(ctx, t, v);
    if (!inner || inner->empty()) return inner;
    return negate(std::move(*inner));
  }
  if (op == "$exists") return presence(ctx, t, !(v.is_bool() && !v.as_bool()));
  if (op == "$regex") return regex(ctx, t, ops, v);
  if (op == "$options") {
    if (!ops.contains("$regex")) {
      auto r = caveat(
          ctx, "$options 出现在没有 $regex 的条件中（字段 " + t.col + "），该修饰符无法生效");
      if (!r) return std::unexpected(r.error());
    }
    return SqlCond{};
  }
  return fail("不支持的过滤条件操作符: " + std::string(op) + "（字段 " + t.col +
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
Result<SqlCond> json_column_condition(FilterContext& ctx, const Target& t, const JsonValue& v) {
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
        if (key == "$eq" || key == "$ne") {
          value = &arg;
          negated = key == "$ne";
        } else if (key == "$exists") {
          exists = !(arg.is_bool() && !arg.as_bool());
        } else {
          return fail("JSON 字段 \"" + std::string(t.path) + "\" 不支持条件操作符 " + key +
                      "（U1/U2：仅 $eq/$ne/$exists；拒绝静默丢弃）");
        }
      }
    }
  }
  std::vector<SqlCond> parts;
  if (value) {
    auto eq = json_column_equality(ctx, t, *value);
    if (!eq) return eq;
    parts.push_back(negated ? negate(std::move(*eq)) : std::move(*eq));
  }
  if (exists) {
    auto present = presence(ctx, t, *exists);
    if (!present) return present;
    parts.push_back(std::move(*present));
  }
  return combine(std::move(parts), "AND");
}

Result<SqlCond> field(FilterContext& ctx, std::string_view path, const JsonValue& v) {
  if (ctx.hook) {
    auto handled = ctx.hook(path, v);
    if (!handled) return std::unexpected(handled.error());
    if (*handled) return std::move(**handled);
  }
  std::optional<ColumnRef> ref = ctx.resolver ? ctx.resolver(path) : std::nullopt;
  if (!ref) {
    return fail("SQL 后端无法翻译字段 \"" + std::string(path) +
                "\" 的过滤条件（复杂 JSON 或未声明字段）：拒绝静默丢弃后返回全表");
  }
  Target t{path, *ref, qualified(ctx.dialect, ctx.alias, ref->column), ""};
  t.col = t.column;
  switch (ref->kind) {
    case ColumnRef::Kind::kJsonColumn:
      return json_column_condition(ctx, t, v);
    case ColumnRef::Kind::kJsonPath: {
      // Messages name the path's expression; the placeholders it takes are not kept.
      uint32_t scratch = ctx.counter;
      auto x = ctx.dialect.json_extract(t.column, ref->segments, scratch);
      if (!x) return x;
      t.col = std::move(x->sql);
      return field_condition(ctx, t, v);
    }
    case ColumnRef::Kind::kScalar:
      return field_condition(ctx, t, v);
  }
  return SqlCond{};
}

Result<SqlCond> group(FilterContext& ctx, const std::string& key, const JsonValue& v) {
  if (!v.is_array()) return fail(key + " 需要数组");
  if (key == "$nor" && v.as_array().empty()) return fail("$nor 需要非空数组");
  const uint32_t start = ctx.counter;
  std::vector<SqlCond> parts;
  bool unconditional = false;
  for (const JsonValue& element : v.as_array()) {
    auto c = translate_filter(ctx, element);
    if (!c) return c;
    unconditional = unconditional || c->empty();
    parts.push_back(std::move(*c));
  }
  if (key == "$and") return combine(std::move(parts), "AND");
  if (unconditional) {
    // An element without condition matches every document: the $or matches everything and
    // the $nor nothing. The other elements' placeholders are given back.
    ctx.counter = start;
    return key == "$or" ? SqlCond{} : constant(kMatchNothing);
  }
  SqlCond any = combine(std::move(parts), "OR");
  return key == "$or" ? any : negate(std::move(any));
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
  if (filter.is_null()) return SqlCond{};
  if (!filter.is_object()) {
    return fail("filter 必须是对象或 null，收到 " + std::string(type_name(filter)) +
                "（拒绝静默按「无过滤」处理）");
  }
  const JsonObject& obj = filter.as_object();
  std::vector<SqlCond> parts;
  static const std::string kGroups[] = {"$and", "$or", "$nor"};
  for (const std::string& key : kGroups) {
    const JsonValue* v = obj.find(key);
    if (!v) continue;
    auto c = group(ctx, key, *v);
    if (!c) return c;
    parts.push_back(std::move(*c));
  }
  for (const auto& [key, v] : obj) {
    if (key == "$and" || key == "$or" || key == "$nor") continue;
    if (key.starts_with('$')) {
      return fail("不支持的过滤条件操作符: " + key + "（SQL 侧无法安全翻译，拒绝静默丢弃）");
    }
    auto c = field(ctx, key, v);
    if (!c) return c;
    parts.push_back(std::move(*c));
  }
  return combine(std::move(parts), "AND");
}

}  // namespace tamarind::dialect
