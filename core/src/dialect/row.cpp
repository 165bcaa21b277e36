#include "dialect/row.h"

#include <charconv>
#include <cstddef>
#include <functional>
#include <span>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "value/json_reader.h"
#include "value/json_text.h"

namespace tamarind::dialect {

using value::JsonArray;
using value::JsonNumber;
using value::JsonObject;
using value::JsonValue;

namespace {

// A longer path would nest documents deep enough to exhaust the stack.
constexpr size_t kMaxPathLength = value::kMaxJsonDepth;

bool flag(const JsonValue& column, std::string_view key) {
  const JsonValue* v = column.get(key);
  return v && v->is_bool() && v->as_bool();
}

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
  if (const JsonValue* ones = column.get("ones"); ones && ones->is_array()) {
    for (const JsonValue& f : ones->as_array()) out.ones.push_back(f.is_bool() && f.as_bool());
  } else if (out.is_array) {
    out.ones.push_back(out.one);
  }
  if (const JsonValue* sub = column.get("subShape"); sub && !sub->is_null()) {
    auto parsed = parse_row_shape(*sub);
    if (!parsed) return std::unexpected(parsed.error());
    out.sub_shape = std::move(*parsed);
  }
  return out;
}

JsonValue column_to_json(const ColumnShape& c) {
  JsonArray path(c.path.begin(), c.path.end());
  JsonArray ones;
  ones.reserve(c.ones.size());
  for (bool f : c.ones) ones.emplace_back(f);
  JsonObject o;
  o.append_unsorted("alias", c.alias);
  o.append_unsorted("always", c.always);
  o.append_unsorted("bool", c.is_bool);
  o.append_unsorted("isArray", c.is_array);
  o.append_unsorted("json", c.json);
  o.append_unsorted("one", c.one);
  o.append_unsorted("ones", std::move(ones));
  o.append_unsorted("path", std::move(path));
  o.append_unsorted("subShape", c.sub_shape ? row_shape_to_json(*c.sub_shape) : JsonValue());
  o.normalise();
  return o;
}

// ---- Restoration ----

using Row = const JsonObject*;

// The static part of `build` at one depth: which columns are plain values there and which
// relations open below it. Computed once per shape, not once per document.
struct Relation;
struct Level {
  std::vector<const ColumnShape*> plain;
  std::vector<Relation> relations;
};
struct Relation {
  std::string name;
  bool one = false;
  const ColumnShape* identity = nullptr;
  std::vector<const ColumnShape*> columns;
  Level child;
};

Level make_level(std::span<const ColumnShape* const> columns, size_t depth) {
  Level level;
  std::unordered_map<std::string_view, size_t> by_name;
  for (const ColumnShape* c : columns) {
    size_t n = c->path.size();
    if (n == depth + 1 || (n > depth + 1 && !c->is_array)) level.plain.push_back(c);
    if (!c->is_array || n <= depth + 1) continue;
    auto [it, added] = by_name.try_emplace(c->path[depth], level.relations.size());
    if (added) level.relations.emplace_back().name = c->path[depth];
    level.relations[it->second].columns.push_back(c);
  }
  for (Relation& rel : level.relations) {
    const ColumnShape& first = *rel.columns.front();
    rel.one = depth < first.ones.size() ? first.ones[depth] : first.one;
    for (const ColumnShape* c : rel.columns) {
      if (c->path.size() == depth + 2 && c->path.back() == "_id") {
        rel.identity = c;
        break;
      }
    }
    rel.child = make_level(rel.columns, depth + 1);
  }
  return level;
}

const JsonValue* cell(Row row, const std::string& alias) {
  return row->find(alias);
}

bool is_number_text(std::string_view s, double& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// 1 and 0, as numbers or as numeric text, become booleans; everything else stays.
void to_bool(JsonValue& v) {
  double d = -1;
  if (v.is_number()) {
    d = v.as_number().to_double();
  } else if (!v.is_string() || !is_number_text(v.as_string(), d)) {
    return;
  }
  if (d == 1) v = true;
  if (d == 0) v = false;
}

JsonValue cell_value(const ColumnShape& c, Row row) {
  const JsonValue* raw = cell(row, c.alias);
  if (!raw) return JsonValue();
  JsonValue v;
  if (c.json && raw->is_string()) {
    auto parsed = value::parse_json(raw->as_string());
    v = parsed ? std::move(*parsed) : *raw;
  } else {
    v = *raw;
  }
  if (c.is_bool) to_bool(v);
  return v;
}

bool listed(const std::string* presence, const std::string& field) {
  if (!presence) return false;
  std::string needle;
  needle.reserve(field.size() + 2);
  needle += ',';
  needle += field;
  needle += ',';
  return presence->find(needle) != std::string::npos;
}

void place(JsonObject& doc, const ColumnShape& c, size_t depth, JsonValue v,
           const std::string* presence) {
  JsonObject* target = &doc;
  for (size_t k = depth; k + 1 < c.path.size(); ++k) {
    JsonValue* next = target->find(c.path[k]);
    if (!next) next = &target->set(c.path[k], JsonObject());
    if (!next->is_object()) return;
    target = &next->as_object();
  }
  const std::string& last = c.path.back();
  if (v.is_null() && !c.always && !listed(presence, last)) return;
  target->set(last, std::move(v));
}

bool contributes(const Relation& rel, Row row) {
  for (const ColumnShape* c : rel.columns) {
    const JsonValue* v = cell(row, c->alias);
    if (v && !v->is_null()) return true;
  }
  return false;
}

JsonObject build(const Level& level, std::span<const Row> rows, size_t depth,
                 const std::string* presence);

// The rows of each child of `rel`, children in order of their first row. Rows without a child
// identity each make a child of their own, so they never merge with an identified child.
std::vector<std::vector<Row>> children_of(const Relation& rel, std::span<const Row> rows) {
  std::vector<std::vector<Row>> children;
  std::unordered_map<std::string, size_t> by_key;
  for (Row row : rows) {
    if (!contributes(rel, row)) continue;
    const JsonValue* id = rel.identity ? cell(row, rel.identity->alias) : nullptr;
    if (!id || id->is_null()) {
      children.emplace_back().push_back(row);
      continue;
    }
    auto [it, added] = by_key.try_emplace(value::to_json_text(*id), children.size());
    if (added) children.emplace_back();
    children[it->second].push_back(row);
  }
  return children;
}

JsonObject build(const Level& level, std::span<const Row> rows, size_t depth,
                 const std::string* presence) {
  JsonObject doc;
  for (const ColumnShape* c : level.plain) {
    place(doc, *c, depth, cell_value(*c, rows.front()), presence);
  }
  for (const Relation& rel : level.relations) {
    auto children = children_of(rel, rows);
    if (rel.one) {
      doc.set(rel.name, children.empty()
                            ? JsonValue()
                            : JsonValue(build(rel.child, children.front(), depth + 1, nullptr)));
      continue;
    }
    JsonArray docs;
    docs.reserve(children.size());
    for (const auto& child : children)
      docs.emplace_back(build(rel.child, child, depth + 1, nullptr));
    doc.set(rel.name, std::move(docs));
  }
  return doc;
}

// Value equality of root identities: same kind, numbers in the same representation.
size_t hash_value(const JsonValue& v) {
  size_t h = static_cast<size_t>(v.kind()) * 0x9E3779B97F4A7C15ULL;
  auto mix = [&h](size_t x) { h ^= x + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2); };
  switch (v.kind()) {
    case JsonValue::Kind::kNull:
      break;
    case JsonValue::Kind::kBool:
      mix(v.as_bool());
      break;
    case JsonValue::Kind::kNumber: {
      const JsonNumber& n = v.as_number();
      mix(static_cast<size_t>(n.kind()));
      switch (n.kind()) {
        case JsonNumber::Kind::kUnsigned:
          mix(std::hash<uint64_t>()(n.unsigned_value()));
          break;
        case JsonNumber::Kind::kNegative:
          mix(std::hash<int64_t>()(n.negative_value()));
          break;
        case JsonNumber::Kind::kFloat:
          // 0.0 and -0.0 are equal, so they must hash alike.
          mix(std::hash<double>()(n.float_value() == 0 ? 0.0 : n.float_value()));
          break;
      }
      break;
    }
    case JsonValue::Kind::kString:
      mix(std::hash<std::string_view>()(v.as_string()));
      break;
    case JsonValue::Kind::kArray:
      for (const JsonValue& item : v.as_array()) mix(hash_value(item));
      break;
    case JsonValue::Kind::kObject:
      for (const auto& [key, item] : v.as_object()) {
        mix(std::hash<std::string_view>()(key));
        mix(hash_value(item));
      }
      break;
  }
  return h;
}

struct IdentityHash {
  size_t operator()(const JsonValue* v) const { return hash_value(*v); }
};
struct IdentityEq {
  bool operator()(const JsonValue* a, const JsonValue* b) const { return *a == *b; }
};

const ColumnShape* root_identity(const RowShape& shape) {
  for (const ColumnShape& c : shape.columns) {
    if (!c.is_array && c.path.size() == 1 && c.path[0] == "_id") return &c;
  }
  return nullptr;
}

// Root rows grouped by identity, groups in order of their first row. A row without the identity
// alias groups alone, so it never merges with a row whose identity equals its position.
std::vector<std::vector<Row>> root_groups(const RowShape& shape, const JsonArray& rows) {
  const ColumnShape* identity = root_identity(shape);
  std::vector<std::vector<Row>> groups;
  std::unordered_map<const JsonValue*, size_t, IdentityHash, IdentityEq> by_key;
  by_key.reserve(rows.size());
  for (const JsonValue& item : rows) {
    if (!item.is_object()) continue;
    Row row = &item.as_object();
    const JsonValue* id = identity ? cell(row, identity->alias) : nullptr;
    if (!id) {
      groups.emplace_back().push_back(row);
      continue;
    }
    auto [it, added] = by_key.try_emplace(id, groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(row);
  }
  return groups;
}

}  // namespace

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

JsonValue row_shape_to_json(const RowShape& shape) {
  JsonArray columns;
  columns.reserve(shape.columns.size());
  for (const ColumnShape& c : shape.columns) columns.push_back(column_to_json(c));
  JsonObject o;
  o.set("columns", std::move(columns));
  o.set("present", shape.present);
  return o;
}

Result<JsonValue> restore_rows(const JsonValue& shape_json, const JsonValue& rows) {
  auto shape = parse_row_shape(shape_json);
  if (!shape) return std::unexpected(shape.error());
  for (const ColumnShape& c : shape->columns) {
    if (c.path.size() > kMaxPathLength) {
      return fail("rowShape 列 " + c.alias + " 的 path 超过 " + std::to_string(kMaxPathLength) +
                  " 段");
    }
  }
  JsonArray docs;
  if (!rows.is_array()) return JsonValue(std::move(docs));
  std::vector<const ColumnShape*> columns;
  columns.reserve(shape->columns.size());
  for (const ColumnShape& c : shape->columns) columns.push_back(&c);
  const Level root = make_level(columns, 0);
  auto groups = root_groups(*shape, rows.as_array());
  docs.reserve(groups.size());
  for (const auto& group : groups) {
    const std::string* presence = nullptr;
    if (!shape->present.empty()) {
      const JsonValue* list = group.front()->find(shape->present);
      if (list && list->is_string()) presence = &list->as_string();
    }
    docs.emplace_back(build(root, group, 0, presence));
  }
  return JsonValue(std::move(docs));
}

}  // namespace tamarind::dialect
