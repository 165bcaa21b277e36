/*
 * Turns row shapes to and from JSON and rebuilds nested documents from flat SQL result rows.
 * parse_row_shape reads each column through parse_column, recursing into sub shapes, and
 * row_shape_to_json writes the same fields back. restore_rows checks the shape with
 * restore::parse_shape, keeps only object or array rows, and passes them to restore::Restorer with
 * JsonRows as the policy that reads cells and builds JsonValue output. Two hash and equality pairs
 * serve it: identity, where 0.0 equals -0.0, and text, where doubles compare by their bits.
 */
#include "dialect/row.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dialect/row_restore.h"

namespace tamarind::dialect {

using value::JsonArray;
using value::JsonNumber;
using value::JsonObject;
using value::JsonValue;

namespace {

// A longer path would nest documents deep enough to exhaust the stack.
constexpr size_t kMaxPathLength = value::kMaxJsonDepth;

// A missing key or a non-boolean such as 1 or "true" counts as false.
bool flag(const JsonValue& column, std::string_view key) {
  const JsonValue* v = column.get(key);
  return v && v->is_bool() && v->as_bool();
}

// Only alias is required. Non-string path segments are dropped, so ["a", 3, "b"] becomes ["a",
// "b"].
Result<ColumnShape> parse_column(const JsonValue& column) {
  const std::string* alias = column.get_string("alias");
  if (!alias) return fail("列缺 alias");
  ColumnShape out;
  out.alias = *alias;
  if (const JsonValue* path = column.get("path"); path && path->is_array()) {
    for (const JsonValue& segment : path->as_array()) {
      if (segment.is_string()) out.path.push_back(segment.as_string());
    }
  }
  out.is_array = flag(column, "isArray");
  out.one = flag(column, "one");
  out.always = flag(column, "always");
  out.is_bool = flag(column, "bool");
  out.json = flag(column, "json");
  // With an explicit "ones" list, each entry that is not boolean true becomes false. Without one,
  // an array column gets a single entry copied from "one".
  if (const JsonValue* ones = column.get("ones"); ones && ones->is_array()) {
    for (const JsonValue& f : ones->as_array()) out.ones.push_back(f.is_bool() && f.as_bool());
  } else if (out.is_array) {
    out.ones.push_back(out.one);
  }
  if (const JsonValue* sub = column.get("subShape"); sub && !sub->is_null()) {
    // A null subShape is treated like an absent one. An error inside the nested shape aborts this
    // column and the whole shape.
    auto parsed = parse_row_shape(*sub);
    if (!parsed) return std::unexpected(parsed.error());
    out.sub_shape = std::move(*parsed);
  }
  return out;
}

// Moves the strings out of `c`, so the caller must not use it afterwards. The keys are appended in
// byte order of their names.
JsonValue column_to_json(ColumnShape& c) {
  JsonArray path;
  path.reserve(c.path.size());
  for (std::string& p : c.path) path.emplace_back(std::move(p));
  JsonArray ones;
  ones.reserve(c.ones.size());
  for (bool f : c.ones) ones.emplace_back(f);
  JsonObject o;
  o.reserve(9);
  o.append_unsorted("alias", std::move(c.alias));
  o.append_unsorted("always", c.always);
  o.append_unsorted("bool", c.is_bool);
  o.append_unsorted("isArray", c.is_array);
  o.append_unsorted("json", c.json);
  o.append_unsorted("one", c.one);
  o.append_unsorted("ones", std::move(ones));
  o.append_unsorted("path", std::move(path));
  // A missing sub shape is written as null, which parse_column reads back as absent, so a round
  // trip keeps it missing.
  o.append_unsorted("subShape",
                    c.sub_shape ? row_shape_to_json(std::move(*c.sub_shape)) : JsonValue());
  o.normalise();
  return o;
}

// Rows as JsonValue objects, documents as JsonValue.
class JsonRows {
 public:
  using Row = const JsonValue*;  // an object keyed by alias, or an array in slot order
  using In = const JsonValue*;
  using Key = std::string;
  using Out = JsonValue;
  using Obj = JsonObject;
  using Target = JsonObject*;
  using Arr = JsonArray;

  // Holds only a view of the aliases; the Slots object that owns them must outlive this policy.
  explicit JsonRows(std::span<const std::string_view> aliases) : aliases_(aliases) {}

  bool key(std::string_view s, Key& out) const {
    out = std::string(s);
    return true;
  }

  // Object rows are looked up by the slot's alias and array rows by position. Either lookup yields
  // nullptr when the cell is missing, for example slot 3 of a two-element array.
  In cell(Row row, size_t slot) const {
    if (row->is_object()) return row->as_object().find(aliases_[slot]);
    const JsonArray& values = row->as_array();
    return slot < values.size() ? &values[slot] : nullptr;
  }
  // These accessors dereference `v`, so callers must pass cells that cell() found.
  bool is_null(In v) const { return v->is_null(); }
  std::optional<std::string_view> text(In v) const {
    if (!v->is_string()) return std::nullopt;
    return std::string_view(v->as_string());
  }
  std::optional<double> number(In v) const {
    if (!v->is_number()) return std::nullopt;
    return v->as_number().to_double();
  }
  uint64_t hash(In v) const { return restore::identity_hash(*v); }
  bool equal(In a, In b) const { return *a == *b; }
  uint64_t text_hash(In v) const { return restore::json_text_hash(*v); }
  bool same_text(In a, In b) const { return restore::same_json_text(*a, *b); }

  // Every building hook here returns true; conversion into JsonValue cannot fail.
  bool copy(In v, Out& out) const {
    out = *v;
    return true;
  }
  bool from_json(JsonValue&& v, Out& out) const {
    out = std::move(v);
    return true;
  }
  Out null_value() const { return JsonValue(); }
  Out boolean(bool b) const { return JsonValue(b); }
  bool is_null_value(const Out& v) const { return v.is_null(); }

  bool make_object(size_t, Obj&) const { return true; }
  Target target(Obj& o) const { return &o; }
  bool set(Target t, const Key& k, Out&& v, bool) const {
    t->set(k, std::move(v));
    return true;
  }
  // Creates an empty object under `k` when the key is absent. If `k` already holds a non-object
  // such as 5, `child` is nullptr, yet the call still reports success.
  bool enter(Target t, const Key& k, bool, Target& child) const {
    JsonValue* next = t->find(k);
    if (!next) next = &t->set(k, JsonObject());
    child = next->is_object() ? &next->as_object() : nullptr;
    return true;
  }
  bool finish_object(Obj&& o, Out& out) const {
    out = JsonValue(std::move(o));
    return true;
  }
  bool make_array(size_t n, Arr& a) const {
    a.reserve(n);
    return true;
  }
  void push(Arr& a, Out&& v) const { a.push_back(std::move(v)); }
  bool finish_array(Arr&& a, Out& out) const {
    out = JsonValue(std::move(a));
    return true;
  }

 private:
  std::span<const std::string_view> aliases_;
};

// Order matters, so [1, 2] and [2, 1] mix to different results.
void mix(size_t& h, size_t x) {
  h ^= x + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
}

// `by_text`: doubles hash by their bits, as their JSON texts differ when the bits do.
size_t hash_value(const JsonValue& v, bool by_text) {
  // Seeding with the kind keeps values of different kinds apart even when their contents mix
  // alike.
  size_t h = static_cast<size_t>(v.kind()) * 0x9E3779B97F4A7C15ULL;
  switch (v.kind()) {
    case JsonValue::Kind::kNull:
      break;
    case JsonValue::Kind::kBool:
      mix(h, v.as_bool());
      break;
    case JsonValue::Kind::kNumber: {
      const JsonNumber& n = v.as_number();
      // The number's own kind is mixed in, so an unsigned value and a float are hashed apart
      // before their payloads.
      mix(h, static_cast<size_t>(n.kind()));
      switch (n.kind()) {
        case JsonNumber::Kind::kUnsigned:
          mix(h, std::hash<uint64_t>()(n.unsigned_value()));
          break;
        case JsonNumber::Kind::kNegative:
          mix(h, std::hash<int64_t>()(n.negative_value()));
          break;
        case JsonNumber::Kind::kFloat:
          // 0.0 and -0.0 are equal values, so they must hash alike unless texts are compared.
          mix(h, by_text ? std::bit_cast<uint64_t>(n.float_value())
                         : std::hash<double>()(n.float_value() == 0 ? 0.0 : n.float_value()));
          break;
      }
      break;
    }
    case JsonValue::Kind::kString:
      mix(h, std::hash<std::string_view>()(v.as_string()));
      break;
    case JsonValue::Kind::kArray:
      for (const JsonValue& item : v.as_array()) mix(h, hash_value(item, by_text));
      break;
    case JsonValue::Kind::kObject:
      // Keys and values are mixed in iteration order.
      for (const auto& [key, item] : v.as_object()) {
        mix(h, std::hash<std::string_view>()(key));
        mix(h, hash_value(item, by_text));
      }
      break;
  }
  return h;
}

}  // namespace

// The first column that fails stops the parse with its error. "present" is optional and stays at
// its default when it is missing or not a string.
Result<RowShape> parse_row_shape(const JsonValue& shape) {
  const JsonValue* columns = shape.get("columns");
  if (!columns || !columns->is_array()) return fail("rowShape 缺少 columns");
  RowShape out;
  out.columns.reserve(columns->as_array().size());
  for (const JsonValue& c : columns->as_array()) {
    auto column = parse_column(c);
    if (!column) return std::unexpected(column.error());
    out.columns.push_back(std::move(*column));
  }
  if (const std::string* present = shape.get_string("present")) out.present = *present;
  return out;
}

// Takes the shape by value so its strings can be moved into the output.
JsonValue row_shape_to_json(RowShape shape) {
  JsonArray columns;
  columns.reserve(shape.columns.size());
  for (ColumnShape& c : shape.columns) columns.push_back(column_to_json(c));
  JsonObject o;
  o.reserve(2);
  o.append_unsorted("columns", std::move(columns));
  o.append_unsorted("present", std::move(shape.present));
  o.normalise();
  return o;
}

// Only shape errors fail. Rows that are not an array give an empty array, and rows that are
// neither objects nor arrays are skipped: [null, {...}] keeps only the object.
Result<JsonValue> restore_rows(const JsonValue& shape_json, const JsonValue& rows) {
  auto shape = restore::parse_shape(shape_json);
  if (!shape) return std::unexpected(shape.error());
  if (!rows.is_array()) return JsonValue(JsonArray());
  std::vector<const JsonValue*> objects;
  objects.reserve(rows.as_array().size());
  for (const JsonValue& row : rows.as_array()) {
    if (row.is_object() || row.is_array()) objects.push_back(&row);
  }
  // Declared before the policy because the policy borrows slots.aliases for the whole run.
  restore::Slots slots(*shape);
  JsonRows policy(slots.aliases);
  JsonValue docs;
  // `docs` starts out null, and its final value is whatever run() writes into it.
  restore::Restorer<JsonRows>(policy, *shape, slots).run(objects, docs);
  return docs;
}

namespace restore {

// Adds the path length cap on top of parse_row_shape, counting only the top-level columns.
Result<RowShape> parse_shape(const JsonValue& shape_json) {
  auto shape = parse_row_shape(shape_json);
  if (!shape) return std::unexpected(shape.error());
  for (const ColumnShape& c : shape->columns) {
    if (c.path.size() > kMaxPathLength) {
      return fail("rowShape 列 " + c.alias + " 的 path 超过 " + std::to_string(kMaxPathLength) +
                  " 段");
    }
  }
  return shape;
}

size_t identity_hash(const JsonValue& v) {
  return hash_value(v, false);
}

size_t json_text_hash(const JsonValue& v) {
  return hash_value(v, true);
}

// Two non-float numbers, or a float and a non-float, use ordinary equality. Two floats compare by
// their bits, so 0.0 and -0.0 differ and identical NaN bits match.
bool same_json_text(const JsonValue& a, const JsonValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JsonValue::Kind::kNull:
      return true;
    case JsonValue::Kind::kBool:
      return a.as_bool() == b.as_bool();
    case JsonValue::Kind::kNumber: {
      const JsonNumber& x = a.as_number();
      const JsonNumber& y = b.as_number();
      if (x.kind() != JsonNumber::Kind::kFloat || y.kind() != JsonNumber::Kind::kFloat) {
        return x == y;
      }
      return std::bit_cast<uint64_t>(x.float_value()) == std::bit_cast<uint64_t>(y.float_value());
    }
    case JsonValue::Kind::kString:
      return a.as_string() == b.as_string();
    case JsonValue::Kind::kArray:
      return std::ranges::equal(a.as_array(), b.as_array(), same_json_text);
    // Keys and values are compared pair by pair in iteration order.
    case JsonValue::Kind::kObject:
      return std::ranges::equal(a.as_object(), b.as_object(), [](const auto& x, const auto& y) {
        return x.first == y.first && same_json_text(x.second, y.second);
      });
  }
  return false;
}

}  // namespace restore

}  // namespace tamarind::dialect
