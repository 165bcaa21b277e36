/*
 * Joins the results of several fetch units in memory, using a plan that lists the units and the
 * join edges between them. The plan is read first: the result count must equal the unit count, and
 * each result must be an array no longer than the row limit. The output starts as a copy of the
 * first unit's rows. For each edge, in plan order, the rows of the edge's unit are grouped by a
 * canonical join key. Matching rows are then attached under the edge's rel name to every document
 * reached by the edge's path. Join fields fetched only for the merge are removed last.
 */
#include "federation/merge.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "value/json_text.h"

namespace tamarind::federation {

namespace {

using value::JsonArray;
using value::JsonNumber;
using value::JsonObject;
using value::JsonValue;

// Row limit per unit, used when the plan has no unsigned integer maxRowsPerSource.
constexpr uint64_t kDefaultMaxRows = 100000;
// Marks "no row", both for a key with no group and for the end of a group's chain.
constexpr uint32_t kNone = UINT32_MAX;

// Integral doubles within the 64-bit ranges are written as the integer they equal.
void append_number(std::string& out, const JsonNumber& n) {
  switch (n.kind()) {
    case JsonNumber::Kind::kUnsigned:
      out += std::to_string(n.unsigned_value());
      return;
    case JsonNumber::Kind::kNegative:
      out += std::to_string(n.negative_value());
      return;
    case JsonNumber::Kind::kFloat: {
      double d = n.float_value();
      // The bounds are the int64 minimum (included) and 2^64 (excluded), so each cast below is
      // defined; for example, 3.0 is written as "3" and 2.5 goes to write_double.
      if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 18446744073709551616.0) {
        if (d >= 0) {
          out += std::to_string(static_cast<uint64_t>(d));
        } else {
          out += std::to_string(static_cast<int64_t>(d));
        }
        return;
      }
      value::write_double(out, d);
      return;
    }
  }
}

// Compact JSON with numbers written as append_number does, so [1] and [1.0] are one key.
void append_canonical(std::string& out, const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::kNumber:
      append_number(out, v.as_number());
      return;
    case JsonValue::Kind::kArray: {
      out += '[';
      bool first = true;
      for (const JsonValue& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        append_canonical(out, e);
      }
      out += ']';
      return;
    }
    case JsonValue::Kind::kObject: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out += ',';
        first = false;
        value::write_json_string(out, k);
        out += ':';
        append_canonical(out, e);
      }
      out += '}';
      return;
    }
    case JsonValue::Kind::kNull:
    case JsonValue::Kind::kBool:
    case JsonValue::Kind::kString:
      value::write_json(out, v);
      return;
  }
}

// A missing or non-string member gives an empty string, which read_edge rejects for rel and
// cardinality.
std::string edge_text(const JsonValue& edge, std::string_view key) {
  const std::string* s = edge.get_string(key);
  return s ? *s : std::string();
}

// Rows of one unit grouped by key: the first row of each key, and the next row of each row.
struct GroupTable {
  std::vector<std::string> keys;
  std::unordered_map<std::string_view, std::pair<uint32_t, uint32_t>> heads;  // first, last
  std::vector<uint32_t> next;

  void build(const JsonArray& rows, const std::string& foreign) {
    keys.resize(rows.size());
    next.assign(rows.size(), kNone);
    heads.reserve(rows.size());
    // A row without the foreign field gets the same key as a null one.
    for (size_t i = 0; i < rows.size(); ++i) append_join_key(keys[i], rows[i].get(foreign));
    for (uint32_t i = 0; i < rows.size(); ++i) {
      // The first index of a key stays as head; each repeat is linked from the previous last. For
      // keys a, b, a this gives heads[a] = (0, 2), next[0] = 2 and heads[b] = (1, 1).
      auto [it, fresh] = heads.try_emplace(keys[i], i, i);
      if (!fresh) {
        next[it->second.second] = i;
        it->second.second = i;
      }
    }
  }

  uint32_t first(const std::string& key) const {
    auto it = heads.find(key);
    return it == heads.end() ? kNone : it->second.first;
  }
};

// Each step into an array fans out over its elements, including at the last step. A missing member
// or a non-object stops that branch. Reached values that are not objects are still returned, and
// join_edge skips them.
void collect_targets(JsonValue& v, const std::vector<std::string>& path, size_t at,
                     std::vector<JsonValue*>& out) {
  if (at == path.size()) {
    out.push_back(&v);
    return;
  }
  JsonValue* member = v.is_object() ? v.as_object().find(path[at]) : nullptr;
  if (!member) return;
  if (member->is_array()) {
    for (JsonValue& e : member->as_array()) collect_targets(e, path, at + 1, out);
  } else {
    collect_targets(*member, path, at + 1, out);
  }
}

// An empty path targets the top-level documents themselves.
std::vector<JsonValue*> targets_of(JsonArray& output, const std::vector<std::string>& path) {
  std::vector<JsonValue*> out;
  out.reserve(output.size());
  for (JsonValue& doc : output) {
    if (path.empty()) {
      out.push_back(&doc);
    } else {
      collect_targets(doc, path, 0, out);
    }
  }
  return out;
}

// An array local field matches what any of its elements matches, each row once, in row order,
// as the database's join by membership does.
std::vector<uint32_t> matches(const GroupTable& table, const JsonValue* local, std::string& key) {
  std::vector<uint32_t> rows;
  auto take = [&](const JsonValue* v) {
    key.clear();
    append_join_key(key, v);
    for (uint32_t i = table.first(key); i != kNone; i = table.next[i]) rows.push_back(i);
  };
  if (local && local->is_array()) {
    for (const JsonValue& e : local->as_array()) take(&e);
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  } else {
    take(local);
  }
  return rows;
}

// The unit's key is returned through key. A missing path joins at the top level, and non-string
// path segments become empty names. Any cardinality other than "one" attaches an array.
Result<MergeEdge> read_edge(const JsonValue& e, std::string& key) {
  MergeEdge edge;
  edge.rel = edge_text(e, "rel");
  edge.local = edge_text(e, "local");
  edge.foreign = edge_text(e, "foreign");
  std::string cardinality = edge_text(e, "cardinality");
  key = edge_text(e, "key");
  if (edge.rel.empty() || cardinality.empty()) {
    return fail("非法 join 边：缺少 rel / cardinality");
  }
  if (const JsonValue* path = e.get("path"); path && path->is_array()) {
    for (const JsonValue& seg : path->as_array()) {
      edge.path.push_back(seg.is_string() ? seg.as_string() : std::string());
    }
  }
  const JsonValue* la = e.get("localAdded");
  const JsonValue* fa = e.get("foreignAdded");
  edge.local_added = la && la->is_bool() && la->as_bool();
  edge.foreign_added = fa && fa->is_bool() && fa->as_bool();
  edge.one = cardinality == "one";
  return edge;
}

// Rows are copied, not moved, so one unit can serve several edges. Because edges run in order, a
// later edge's path can reach into a rel set by an earlier one. With cardinality one, the first
// match in row order is set, or null when nothing matches.
void join_edge(JsonArray& output, const MergeEdge& edge, const JsonArray& rows) {
  GroupTable table;
  table.build(rows, edge.foreign);
  bool one = edge.one;
  std::string key;
  for (JsonValue* target : targets_of(output, edge.path)) {
    if (!target->is_object()) continue;
    JsonObject& doc = target->as_object();
    std::vector<uint32_t> found = matches(table, doc.find(edge.local), key);
    if (one) {
      doc.set(edge.rel, found.empty() ? JsonValue() : rows[found.front()]);
      continue;
    }
    JsonArray attached;
    attached.reserve(found.size());
    for (uint32_t i : found) attached.push_back(rows[i]);
    doc.set(edge.rel, JsonValue(std::move(attached)));
  }
}

// Dots split the path; arrays are not walked, and a missing or non-object step leaves the document
// unchanged.
void erase_path(JsonValue& doc, std::string_view path) {
  JsonValue* at = &doc;
  size_t dot;
  while ((dot = path.find('.')) != std::string_view::npos) {
    at = at->is_object() ? at->as_object().find(path.substr(0, dot)) : nullptr;
    if (!at) return;
    path.remove_prefix(dot + 1);
  }
  if (at->is_object()) at->as_object().erase(path);
}

// Join fields the caller did not select were fetched for the merge alone.
void drop_added_fields(JsonArray& output, const std::vector<MergeEdge>& edges) {
  for (const MergeEdge& edge : edges) {
    if (edge.local_added) {
      for (JsonValue* t : targets_of(output, edge.path)) erase_path(*t, edge.local);
    }
    if (edge.foreign_added) {
      std::vector<std::string> below = edge.path;
      below.push_back(edge.rel);
      for (JsonValue* t : targets_of(output, below)) erase_path(*t, edge.foreign);
    }
  }
}

}  // namespace

// The one-letter tag keeps types apart: the string "1" becomes "s1" and the number 1 becomes "n1".
// An {"$oid": x} object keys like the string x, and null and missing both key as "z".
void append_join_key(std::string& out, const JsonValue* v) {
  if (!v || v->is_null()) {
    out += 'z';
    return;
  }
  if (const std::string* oid = v->get_string("$oid")) {
    out += 's';
    out += *oid;
    return;
  }
  switch (v->kind()) {
    case JsonValue::Kind::kString:
      out += 's';
      out += v->as_string();
      return;
    case JsonValue::Kind::kNumber:
      out += 'n';
      append_number(out, v->as_number());
      return;
    case JsonValue::Kind::kBool:
      out += v->as_bool() ? 't' : 'f';
      return;
    case JsonValue::Kind::kArray:
    case JsonValue::Kind::kObject:
    case JsonValue::Kind::kNull:
      out += 'j';
      append_canonical(out, *v);
      return;
  }
}

// index holds views into the plan's own strings. When two units share a key, the later one wins. A
// plan without join edges yields no edges, so the first unit's rows come back unchanged.
Result<std::vector<MergeEdge>> read_merge_plan(const JsonValue& plan,
                                               std::span<const ResultShape> results) {
  const JsonValue* sources = plan.get("sources");
  if (!sources || !sources->is_array()) return fail("联邦计划缺少 sources");
  const JsonArray& units = sources->as_array();
  if (results.size() != units.size()) {
    return fail("联邦结果数与取数单元数不一致: results = " + std::to_string(results.size()) +
                ", sources = " + std::to_string(units.size()));
  }
  uint64_t limit = kDefaultMaxRows;
  if (const JsonValue* m = plan.get("maxRowsPerSource");
      m && m->is_number() && m->as_number().kind() == JsonNumber::Kind::kUnsigned) {
    limit = m->as_number().unsigned_value();
  }
  for (size_t i = 0; i < results.size(); ++i) {
    if (!results[i].is_array) {
      return fail("第 " + std::to_string(i) + " 个取数单元的结果必须是数组");
    }
    if (results[i].rows > limit) {
      return fail("第 " + std::to_string(i) + " 个取数单元返回 " + std::to_string(results[i].rows) +
                  " 行，超过联邦内存 join 上限 " + std::to_string(limit) + "（拒绝静默全表拉取）");
    }
  }
  std::unordered_map<std::string_view, size_t> index;
  for (size_t i = 0; i < units.size(); ++i) {
    if (const std::string* key = units[i].get_string("key")) index[*key] = i;
  }
  std::vector<MergeEdge> out;
  const JsonValue* join = plan.get("join");
  const JsonValue* edges = join ? join->get("edges") : nullptr;
  if (!edges || !edges->is_array()) return out;
  out.reserve(edges->as_array().size());
  std::string key;
  for (const JsonValue& e : edges->as_array()) {
    auto edge = read_edge(e, key);
    if (!edge) return std::unexpected(edge.error());
    auto at = index.find(key);
    if (at == index.end()) return fail("join 边引用了不存在的取数单元 key: " + key);
    edge->unit = at->second;
    out.push_back(std::move(*edge));
  }
  return out;
}

// The shapes are taken before the plan is read, so read_merge_plan guarantees that results[0] is
// an array before it is copied.
Result<JsonValue> merge_federated(const JsonValue& plan, JsonArray results) {
  std::vector<ResultShape> shapes;
  shapes.reserve(results.size());
  for (const JsonValue& r : results) {
    shapes.push_back({r.is_array(), r.is_array() ? r.as_array().size() : 0});
  }
  auto edges = read_merge_plan(plan, shapes);
  if (!edges) return std::unexpected(edges.error());
  JsonArray output = results.empty() ? JsonArray() : results[0].as_array();
  for (const MergeEdge& edge : *edges) join_edge(output, edge, results[edge.unit].as_array());
  drop_added_fields(output, *edges);
  return JsonValue(std::move(output));
}

}  // namespace tamarind::federation
