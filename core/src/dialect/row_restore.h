#pragma once

// Row restoration, generic over how row values are read and how documents are built, so that a
// host binding can fold its own row objects without converting them to JsonValue first.

#include <algorithm>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dialect/row.h"
#include "error.h"
#include "value/json_reader.h"
#include "value/json_value.h"

namespace tamarind::dialect::restore {

// `parse_row_shape` plus the limits restoration needs (a path longer than the reader's depth
// limit would nest documents deep enough to exhaust the stack).
Result<RowShape> parse_shape(const value::JsonValue& shape);

// Hash consistent with JsonValue equality (numbers equal only in the same representation).
size_t identity_hash(const value::JsonValue& v);
// Whether two values have the same compact JSON text, without writing it: JsonValue equality
// except that doubles compare by their bits (0.0 and -0.0 differ); and a hash consistent with it.
bool same_json_text(const value::JsonValue& a, const value::JsonValue& b);
size_t json_text_hash(const value::JsonValue& v);

// One slot per distinct alias of a shape: a row is read by slot, never by name.
struct Slots {
  std::vector<std::string_view> aliases;  // views into the shape
  std::vector<size_t> of_column;          // by position in shape.columns
  std::optional<size_t> present;
  std::optional<size_t> identity;  // the root identity column's slot

  Slots() = default;
  explicit Slots(const RowShape& shape) {
    std::unordered_map<std::string_view, size_t> known;
    known.reserve(shape.columns.size() + 1);
    auto slot = [&](std::string_view alias) {
      auto [it, added] = known.try_emplace(alias, aliases.size());
      if (added) aliases.push_back(alias);
      return it->second;
    };
    of_column.reserve(shape.columns.size());
    for (const ColumnShape& c : shape.columns) {
      of_column.push_back(slot(c.alias));
      if (!identity && !c.is_array && c.path.size() == 1 && c.path[0] == "_id") {
        identity = of_column.back();
      }
    }
    if (!shape.present.empty()) present = slot(shape.present);
  }
};

inline bool is_number_text(std::string_view s, double& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

inline std::optional<bool> flag_of_number(double d) {
  if (d == 1) return true;
  if (d == 0) return false;
  return std::nullopt;
}

// 1 and 0, as numbers or as numeric text, become booleans; everything else stays.
inline void to_bool(value::JsonValue& v) {
  double d = -1;
  if (v.is_number()) {
    d = v.as_number().to_double();
  } else if (!v.is_string() || !is_number_text(v.as_string(), d)) {
    return;
  }
  if (auto flag = flag_of_number(d)) v = *flag;
}

// Open-addressing index from a hash to a dense id; the caller decides equality. Grows as ids
// are filed, and is reused across grouping steps so that grouping allocates little once warm.
class IdIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  void reset() { reset(0); }
  // Sized for `expected` ids without growing.
  void reset(size_t expected) {
    size_t n = kInitial;
    while (n < (expected + 1) * 2) n *= 2;
    slots_.assign(n, Slot{});
    size_ = 0;
  }
  // The id already filed under an equal entry, or `fresh` after filing it.
  template <class Same>
  uint32_t find_or_add(uint64_t hash, uint32_t fresh, Same&& same) {
    uint32_t tag = mix(hash);
    size_t mask = slots_.size() - 1;
    for (size_t i = tag & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.id == kNone) break;
      if (s.tag == tag && same(s.id)) return s.id;
    }
    add(tag, fresh);
    return fresh;
  }
  void insert(uint64_t hash, uint32_t id) { add(mix(hash), id); }
  // Brings the first slot find_or_add(hash) reads into cache: on large runs the table outgrows
  // the cache and each probe would wait for memory.
  void prefetch(uint64_t hash) const {
    __builtin_prefetch(&slots_[mix(hash) & (slots_.size() - 1)]);
  }
  size_t capacity() const { return slots_.capacity(); }

 private:
  static constexpr size_t kInitial = 16;
  struct Slot {
    uint32_t tag = 0;
    uint32_t id = kNone;
  };
  static uint32_t mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return static_cast<uint32_t>(x ^ (x >> 31));
  }
  void add(uint32_t tag, uint32_t id) {
    if ((size_ + 1) * 2 > slots_.size()) {
      std::vector<Slot> old(slots_.size() * 2);
      old.swap(slots_);
      size_ = 0;
      for (const Slot& s : old) {
        if (s.id != kNone) add(s.tag, s.id);
      }
    }
    size_t mask = slots_.size() - 1;
    size_t i = tag & mask;
    while (slots_[i].id != kNone) i = (i + 1) & mask;
    slots_[i] = Slot{tag, id};
    ++size_;
  }
  std::vector<Slot> slots_;
  size_t size_ = 0;
};

// Scratch memory of one restoration; a caller may keep it between runs, since growing it afresh
// costs page faults on every call.
template <class Row, class In>
struct Workspace {
  // Rows of the groups being built: the rows, then each level's partition, as a stack.
  std::vector<Row> arena;
  std::vector<size_t> bounds;
  // Scratch of one grouping step, free again before any recursion.
  std::vector<uint32_t> ids;
  std::vector<size_t> counts;
  std::vector<In> firsts;
  IdIndex index;

  // Gives memory back after a run much larger than usual.
  void trim(size_t max_rows) {
    auto cap = [max_rows](auto& v) {
      if (v.capacity() > max_rows) std::remove_reference_t<decltype(v)>().swap(v);
    };
    cap(arena);
    cap(bounds);
    cap(ids);
    cap(counts);
    cap(firsts);
    if (index.capacity() > max_rows) index = IdIndex();
  }
};

// The algorithm over a policy P, which tells how rows are read and documents are built.
// Types: Row (one row object), In (a value read from a row; false when the row lacks the alias),
// Key (an output key), Out (an owned value), Obj (an object being built), Target (an object
// values are written into), Arr (an array being built). Operations:
//   bool key(std::string_view, Key&)
//   In cell(Row, size_t slot); bool is_null(In); std::optional<std::string_view> text(In);
//   std::optional<double> number(In)
//   uint64_t hash(In), bool equal(In, In): JsonValue equality, for root identities
//   uint64_t text_hash(In), bool same_text(In, In): equal compact JSON texts, for child
//     identities (what the text decides, without writing it)
//   bool copy(In, Out&); bool from_json(value::JsonValue&&, Out&); Out null_value();
//   Out boolean(bool); bool is_null_value(const Out&)
//   bool make_object(size_t hint, Obj&); Target target(Obj&); bool finish_object(Obj&&, Out&)
//   bool set(Target, const Key&, Out&&, bool in_order)
//   bool enter(Target, const Key&, bool in_order, Target& child): the object under the key,
//     created empty when absent; child is null when the key holds something else
//   bool make_array(size_t n, Arr&); void push(Arr&, Out&&); bool finish_array(Arr&&, Out&)
// `in_order` promises that a new key sorts after every key the object holds. A false return means
// the policy failed and holds the error; the algorithm stops at once.
template <class P>
class Restorer {
 public:
  using Row = typename P::Row;
  using In = typename P::In;
  using Key = typename P::Key;
  using Out = typename P::Out;
  using Obj = typename P::Obj;
  using Target = typename P::Target;
  using Arr = typename P::Arr;

  Restorer(P& policy, const RowShape& shape, const Slots& slots)
      : p_(policy), shape_(shape), slots_(slots), ws_(own_) {}
  // With scratch memory kept by the caller between runs.
  Restorer(P& policy, const RowShape& shape, const Slots& slots, Workspace<Row, In>& ws)
      : p_(policy), shape_(shape), slots_(slots), ws_(ws) {}

  // The documents of `rows`, one per root identity in order of first row; false when the
  // policy failed.
  bool run(std::span<const Row> rows, Out& out) {
    std::vector<const ColumnShape*> columns;
    columns.reserve(shape_.columns.size());
    for (const ColumnShape& c : shape_.columns) columns.push_back(&c);
    Level root;
    listed_.assign(slots_.aliases.size(), false);
    if (!make_level(columns, 0, root)) return false;
    ws_.arena.assign(rows.begin(), rows.end());
    size_t groups = group_roots(rows.size());
    Arr docs;
    if (!p_.make_array(groups, docs)) return false;
    for (size_t g = 0; g < groups; ++g) {
      size_t begin = ws_.bounds[g];
      std::optional<std::string_view> presence;
      if (slots_.present) {
        if (In list = p_.cell(ws_.arena[begin], *slots_.present)) presence = p_.text(list);
      }
      Out doc;
      if (!build(root, begin, ws_.bounds[g + 1] - begin, presence, doc)) return false;
      p_.push(docs, std::move(doc));
    }
    return p_.finish_array(std::move(docs), out);
  }

  // Row by row, for shapes whose columns all sit at the top level of the documents: a host can
  // then check and fold each row in one pass over its cells. open_flat is false when the shape
  // needs run(); add_flat and close_flat are false when the policy failed. The documents are
  // those run() gives for the same rows.
  bool open_flat(size_t rows_hint) {
    for (const ColumnShape& c : shape_.columns) {
      if (c.path.size() != 1) return false;
    }
    std::vector<const ColumnShape*> columns;
    columns.reserve(shape_.columns.size());
    for (const ColumnShape& c : shape_.columns) columns.push_back(&c);
    listed_.assign(slots_.aliases.size(), false);
    if (!make_level(columns, 0, flat_root_)) {
      flat_failed_ = true;
      return false;
    }
    if (!flat_root_.relations.empty()) return false;
    flat_direct_ = true;
    flat_keys_.clear();
    for (const Entry& e : flat_root_.entries) {
      if (e.plain.size() != 1 || !e.plain.front().inner.empty()) flat_direct_ = false;
      flat_keys_.push_back(e.key);
    }
    flat_values_.resize(flat_keys_.size());
    flat_docs_.reserve(rows_hint);
    ws_.index.reset(slots_.identity ? rows_hint : 0);
    ws_.firsts.clear();
    flat_last_ = In{};
    return true;
  }
  // Whether open_flat failed for the policy rather than for the shape.
  bool flat_failed() const { return flat_failed_; }

  // Rows are added in order: announcing one a few rows ahead hides the wait for its identity.
  void prefetch_flat(Row row) const {
    if (!slots_.identity) return;
    if (In id = p_.cell(row, *slots_.identity)) ws_.index.prefetch(p_.hash(id));
  }

  // A row whose identity equals an earlier row's adds nothing: the earlier row made the document.
  bool add_flat(Row row) {
    if (slots_.identity) {
      In id = p_.cell(row, *slots_.identity);
      if (id) {
        if (flat_last_ && p_.equal(flat_last_, id)) return true;
        flat_last_ = id;
        auto fresh = static_cast<uint32_t>(ws_.firsts.size());
        uint32_t g = ws_.index.find_or_add(
            p_.hash(id), fresh, [&](uint32_t other) { return p_.equal(ws_.firsts[other], id); });
        if (g != fresh) return true;
      } else {
        flat_last_ = In{};
      }
      ws_.firsts.push_back(id);
    }
    std::optional<std::string_view> presence;
    if (slots_.present) {
      if (In list = p_.cell(row, *slots_.present)) presence = p_.text(list);
    }
    if constexpr (kWhole<P>) {
      if (flat_direct_) return add_direct(row, presence);
    }
    Obj doc;
    if (!p_.make_object(flat_root_.entries.size(), doc)) return false;
    if (!place_all(flat_root_, p_.target(doc), row, presence)) return false;
    return p_.finish_object(std::move(doc), flat_docs_.emplace_back());
  }

  // One value per key at the top level: the values are read first, and a row keeping every key
  // is built whole, which a policy can do far cheaper than key by key.
  bool add_direct(Row row, std::optional<std::string_view> presence) {
    const std::vector<Entry>& entries = flat_root_.entries;
    bool whole = true;
    for (size_t k = 0; k < entries.size(); ++k) {
      const Placement& pl = entries[k].plain.front();
      Out& v = flat_values_[k];
      if (!cell_value(*pl.column, p_.cell(row, pl.slot), v)) return false;
      if (p_.is_null_value(v) && !pl.column->always &&
          !(presence && presence->find(pl.needle) != std::string_view::npos)) {
        v = Out{};
        whole = false;
      }
    }
    if (whole) return p_.whole_object(flat_keys_, flat_values_, flat_docs_.emplace_back());
    Obj doc;
    if (!p_.make_object(entries.size(), doc)) return false;
    for (size_t k = 0; k < entries.size(); ++k) {
      if (p_.is_unset(flat_values_[k])) continue;
      if (!p_.set(p_.target(doc), flat_keys_[k], std::move(flat_values_[k]), true)) return false;
    }
    return p_.finish_object(std::move(doc), flat_docs_.emplace_back());
  }

  bool close_flat(Out& out) {
    Arr docs;
    if (!p_.make_array(flat_docs_.size(), docs)) return false;
    for (Out& d : flat_docs_) p_.push(docs, std::move(d));
    flat_docs_.clear();
    return p_.finish_array(std::move(docs), out);
  }

 private:
  static constexpr size_t kNoRelation = SIZE_MAX;
  // Up to this many children a parent's rows are matched by comparison, without hashing.
  static constexpr uint32_t kFewChildren = 8;
  static constexpr std::string_view kPresence = "__present";
  // Policies that can build an object from all its keys and values at once.
  template <class Q>
  static constexpr bool kWhole =
      requires(Q& q, const std::vector<Key>& k, std::vector<Out>& v, Out& o, const Out& c) {
        { q.whole_object(k, v, o) } -> std::same_as<bool>;
        { q.is_unset(c) } -> std::same_as<bool>;
      };

  // One column written at this depth: under the entry's key, then through `inner` keys.
  struct Placement {
    const ColumnShape* column;
    size_t slot;
    std::vector<Key> inner;  // path[depth + 1 ..]
    std::string needle;      // "," + last segment + ","
  };
  struct Level;
  struct Relation {
    bool one = false;
    std::optional<size_t> identity;  // slot
    std::optional<size_t> presence;  // slot of the children's own __present list
    std::vector<size_t> slots;       // every column's, for "does the row join"
    std::vector<const ColumnShape*> columns;
    std::vector<Level> child;  // exactly one; a vector because Level is incomplete here
  };
  // A key of the documents at one depth: the plain values written under it, in shape order,
  // then the relation of that name. Entries are in key byte order, so each document's keys are
  // created in the order a JsonObject holds them.
  struct Entry {
    Key key{};
    std::vector<Placement> plain;
    size_t relation = kNoRelation;
    bool in_order = false;  // `plain` fills each nested object in key order
  };
  struct Level {
    std::vector<Entry> entries;
    std::vector<Relation> relations;
  };

  size_t slot_of(const ColumnShape* c) const {
    return slots_.of_column[static_cast<size_t>(c - shape_.columns.data())];
  }

  bool make_level(std::span<const ColumnShape* const> columns, size_t depth, Level& level) {
    std::map<std::string_view, Entry> entries;
    std::unordered_map<std::string_view, size_t> relation_of;
    for (const ColumnShape* c : columns) {
      size_t n = c->path.size();
      // A related document's presence list tells its nulls from its missing fields; it is no
      // field of the document.
      if (c->is_array && n == depth + 1 && depth > 0 && c->path.back() == kPresence) continue;
      // A related document's JSON column read at a path inside it: its `ones` name no relation
      // at this depth.
      bool inside = c->is_array && c->json && depth > 0 && c->ones.size() <= depth;
      if (n == depth + 1 || (n > depth + 1 && (!c->is_array || inside))) {
        Placement pl{c, slot_of(c), {}, "," + c->path.back() + ","};
        for (size_t k = depth + 1; k < n; ++k) {
          if (!p_.key(c->path[k], pl.inner.emplace_back())) return false;
        }
        entries[c->path[depth]].plain.push_back(std::move(pl));
      }
      if (!c->is_array || n <= depth + 1 || inside) continue;
      std::string_view name = c->path[depth];
      auto [at, added] = relation_of.try_emplace(name, level.relations.size());
      if (added) {
        level.relations.emplace_back();
        entries[name].relation = at->second;
      }
      level.relations[at->second].columns.push_back(c);
    }
    for (Relation& rel : level.relations) {
      const ColumnShape& first = *rel.columns.front();
      rel.one = depth < first.ones.size() ? first.ones[depth] : first.one;
      for (const ColumnShape* c : rel.columns) {
        size_t slot = slot_of(c);
        if (!listed_[slot]) {
          listed_[slot] = true;
          rel.slots.push_back(slot);
        }
        if (!rel.identity && c->path.size() == depth + 2 && c->path.back() == "_id") {
          rel.identity = slot;
        }
        if (!rel.presence && c->path.size() == depth + 2 && c->path.back() == kPresence) {
          rel.presence = slot;
        }
      }
      for (size_t slot : rel.slots) listed_[slot] = false;
      if (!make_level(rel.columns, depth + 1, rel.child.emplace_back())) return false;
    }
    level.entries.reserve(entries.size());
    for (auto& [name, entry] : entries) {
      if (!p_.key(name, entry.key)) return false;
      order_placements(entry, depth);
      level.entries.push_back(std::move(entry));
    }
    return true;
  }

  // Takes an entry's placements in the order of their paths below the entry, so that nested
  // objects are filled in key order (each key appended, never inserted), when that leaves the
  // document as shape order makes it: placements on one path keep their order, and none meets a
  // shorter placement on its own path that shape order would have written after it. Otherwise
  // shape order stays, with ordered inserts.
  static void order_placements(Entry& e, size_t depth) {
    auto below = [depth](const Placement& pl) {
      return std::span<const std::string>(pl.column->path).subspan(depth + 1);
    };
    size_t n = e.plain.size();
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::ranges::stable_sort(order, [&](size_t a, size_t b) {
      return std::ranges::lexicographical_compare(below(e.plain[a]), below(e.plain[b]));
    });
    for (size_t k = 0; k < n;) {
      auto path = below(e.plain[order[k]]);
      size_t latest = order[k];
      size_t m = k + 1;
      for (; m < n && std::ranges::equal(below(e.plain[order[m]]), path); ++m) {
        latest = std::max(latest, order[m]);
      }
      for (size_t x = m; x < n; ++x) {
        auto longer = below(e.plain[order[x]]);
        if (!std::ranges::equal(longer.first(std::min(longer.size(), path.size())), path)) break;
        if (order[x] < latest) return;
      }
      k = m;
    }
    std::vector<Placement> sorted;
    sorted.reserve(n);
    for (size_t i : order) sorted.push_back(std::move(e.plain[i]));
    e.plain = std::move(sorted);
    e.in_order = true;
  }

  // Root rows grouped by identity into ws_.arena after the rows; ws_.bounds gets each group's start
  // and a final end. A row without the identity alias groups alone, so it never merges with a row
  // whose identity equals its position.
  size_t group_roots(size_t count) {
    ws_.ids.clear();
    uint32_t groups = 0;
    if (slots_.identity) {
      ws_.index.reset();
      ws_.firsts.clear();
      In last{};
      for (size_t i = 0; i < count; ++i) {
        In id = p_.cell(ws_.arena[i], *slots_.identity);
        if (!id) {
          ws_.ids.push_back(groups++);
          ws_.firsts.push_back(id);
          last = In{};
          continue;
        }
        // Rows of one document usually arrive together: try the previous row's group first.
        if (last && p_.equal(last, id)) {
          ws_.ids.push_back(ws_.ids.back());
          continue;
        }
        last = id;
        uint32_t g = ws_.index.find_or_add(
            p_.hash(id), groups, [&](uint32_t other) { return p_.equal(ws_.firsts[other], id); });
        if (g == groups) {
          ++groups;
          ws_.firsts.push_back(id);
        }
        ws_.ids.push_back(g);
      }
    } else {
      for (size_t i = 0; i < count; ++i) ws_.ids.push_back(groups++);
    }
    ws_.bounds.clear();
    spread(0, count, groups);
    return groups;
  }

  bool joins(const Relation& rel, Row row) {
    for (size_t slot : rel.slots) {
      In v = p_.cell(row, slot);
      if (v && !p_.is_null(v)) return true;
    }
    return false;
  }

  // The rows of each child of `rel` among ws_.arena[begin, begin + count), appended to ws_.arena
  // with their bounds appended to ws_.bounds; returns the number of children. Children are keyed by
  // the JSON text of their identity. Rows without one each make a child of their own, so they never
  // merge with an identified child.
  size_t group_children(const Relation& rel, size_t begin, size_t count) {
    ws_.ids.clear();
    ws_.firsts.clear();
    uint32_t children = 0;
    bool indexed = false;
    for (size_t i = 0; i < count; ++i) {
      Row row = ws_.arena[begin + i];
      if (!joins(rel, row)) {
        ws_.ids.push_back(IdIndex::kNone);
        continue;
      }
      In id = rel.identity ? p_.cell(row, *rel.identity) : In{};
      if (id && p_.is_null(id)) id = In{};
      uint32_t c = children;
      if (id && !indexed && children >= kFewChildren) {
        ws_.index.reset();
        for (uint32_t k = 0; k < children; ++k) {
          if (ws_.firsts[k]) ws_.index.insert(p_.text_hash(ws_.firsts[k]), k);
        }
        indexed = true;
      }
      if (id && indexed) {
        c = ws_.index.find_or_add(p_.text_hash(id), children, [&](uint32_t other) {
          return p_.same_text(ws_.firsts[other], id);
        });
      } else if (id) {
        for (uint32_t k = children; k-- > 0;) {  // the latest child is the likeliest
          if (ws_.firsts[k] && p_.same_text(ws_.firsts[k], id)) {
            c = k;
            break;
          }
        }
      }
      if (c == children) {
        ++children;
        ws_.firsts.push_back(id);
      }
      ws_.ids.push_back(c);
    }
    spread(begin, count, children);
    return children;
  }

  // Stable counting sort of ws_.arena[begin, begin + count) by ws_.ids into the end of ws_.arena,
  // unless the rows already lie in group order (the usual case: rows of a document arrive
  // together), where the groups are ranges of the input.
  void spread(size_t begin, size_t count, uint32_t groups) {
    if (std::ranges::is_sorted(ws_.ids) && (count == 0 || ws_.ids.back() != IdIndex::kNone)) {
      for (size_t i = 0; i < count; ++i) {
        if (i == 0 || ws_.ids[i] != ws_.ids[i - 1]) ws_.bounds.push_back(begin + i);
      }
      ws_.bounds.push_back(begin + count);
      return;
    }
    size_t base = ws_.arena.size();
    ws_.counts.assign(groups + 1, 0);
    for (uint32_t id : ws_.ids) {
      if (id != IdIndex::kNone) ++ws_.counts[id + 1];
    }
    for (uint32_t g = 0; g < groups; ++g) ws_.counts[g + 1] += ws_.counts[g];
    ws_.arena.resize(base + ws_.counts[groups]);
    for (uint32_t g = 0; g <= groups; ++g) ws_.bounds.push_back(base + ws_.counts[g]);
    for (size_t i = 0; i < count; ++i) {
      if (ws_.ids[i] != IdIndex::kNone) {
        ws_.arena[base + ws_.counts[ws_.ids[i]]++] = ws_.arena[begin + i];
      }
    }
  }

  bool build(const Level& level, size_t begin, size_t count,
             std::optional<std::string_view> presence, Out& out) {
    Obj doc;
    if (!p_.make_object(level.entries.size(), doc)) return false;
    Target target = p_.target(doc);
    for (const Entry& e : level.entries) {
      for (const Placement& pl : e.plain) {
        if (!place(target, e.key, pl, e.in_order, ws_.arena[begin], presence)) return false;
      }
      if (e.relation == kNoRelation) continue;
      Out v;
      bool absent = false;
      if (!relation_value(level.relations[e.relation], begin, count, v, absent)) return false;
      if (!absent && !p_.set(target, e.key, std::move(v), true)) return false;
    }
    return p_.finish_object(std::move(doc), out);
  }

  bool place_all(const Level& level, Target target, Row row,
                 std::optional<std::string_view> presence) {
    for (const Entry& e : level.entries) {
      for (const Placement& pl : e.plain) {
        if (!place(target, e.key, pl, e.in_order, row, presence)) return false;
      }
    }
    return true;
  }

  std::optional<std::string_view> child_presence(const Relation& rel, size_t first_row) {
    if (!rel.presence) return std::nullopt;
    In list = p_.cell(ws_.arena[first_row], *rel.presence);
    return list ? p_.text(list) : std::nullopt;
  }

  // A one-relation without a match leaves its key out (`absent`), as $unwind with
  // preserveNullAndEmptyArrays does.
  bool relation_value(const Relation& rel, size_t begin, size_t count, Out& out, bool& absent) {
    size_t arena_mark = ws_.arena.size();
    size_t bounds_mark = ws_.bounds.size();
    size_t children = group_children(rel, begin, count);
    bool ok = true;
    if (rel.one) {
      if (children == 0) {
        absent = true;
      } else {
        size_t b = ws_.bounds[bounds_mark];
        ok = build(rel.child.front(), b, ws_.bounds[bounds_mark + 1] - b, child_presence(rel, b),
                   out);
      }
    } else {
      Arr docs;
      ok = p_.make_array(children, docs);
      for (size_t i = 0; ok && i < children; ++i) {
        size_t b = ws_.bounds[bounds_mark + i];
        Out doc;
        ok = build(rel.child.front(), b, ws_.bounds[bounds_mark + i + 1] - b,
                   child_presence(rel, b), doc);
        if (ok) p_.push(docs, std::move(doc));
      }
      ok = ok && p_.finish_array(std::move(docs), out);
    }
    ws_.arena.resize(arena_mark);
    ws_.bounds.resize(bounds_mark);
    return ok;
  }

  bool cell_value(const ColumnShape& c, In raw, Out& out) {
    if (!raw) {
      out = p_.null_value();
      return true;
    }
    if (c.json) {
      if (auto text = p_.text(raw)) {
        if (auto parsed = value::parse_json(*text)) {
          if (c.is_bool) to_bool(*parsed);
          return p_.from_json(std::move(*parsed), out);
        }
      }
    }
    if (c.is_bool) {
      std::optional<double> d = p_.number(raw);
      if (!d) {
        double parsed = 0;
        auto text = p_.text(raw);
        if (text && is_number_text(*text, parsed)) d = parsed;
      }
      if (auto flag = d ? flag_of_number(*d) : std::nullopt) {
        out = p_.boolean(*flag);
        return true;
      }
    }
    return p_.copy(raw, out);
  }

  // Enters the objects on the path, creating absent ones; a null value is then dropped unless
  // the column keeps nulls or the presence list names the field.
  bool place(Target doc, const Key& key, const Placement& pl, bool in_order, Row row,
             std::optional<std::string_view> presence) {
    Out v;
    In raw = p_.cell(row, pl.slot);
    if (!cell_value(*pl.column, raw, v)) return false;
    // The presence list names top-level fields only. Below one, a JSON null read at a path is a
    // field present with null; a missing one reads as SQL NULL.
    std::optional<std::string_view> text =
        pl.column->json && raw && !pl.inner.empty() ? p_.text(raw) : std::nullopt;
    bool keep = !p_.is_null_value(v) || pl.column->always || (text && *text == "null") ||
                (presence && presence->find(pl.needle) != std::string_view::npos);
    if (pl.inner.empty()) return !keep || p_.set(doc, key, std::move(v), true);
    Target t{};
    if (!p_.enter(doc, key, true, t)) return false;
    for (size_t i = 0; t && i + 1 < pl.inner.size(); ++i) {
      if (!p_.enter(t, pl.inner[i], in_order, t)) return false;
    }
    if (!t || !keep) return true;
    return p_.set(t, pl.inner.back(), std::move(v), in_order);
  }

  P& p_;
  const RowShape& shape_;
  const Slots& slots_;
  Workspace<Row, In> own_;
  Workspace<Row, In>& ws_;
  // Marks of the slots a relation already lists while its level is made; all clear between.
  std::vector<bool> listed_;
  // Row-by-row restoration.
  Level flat_root_;
  std::vector<Out> flat_docs_;
  bool flat_direct_ = false;
  std::vector<Key> flat_keys_;
  std::vector<Out> flat_values_;
  In flat_last_{};
  bool flat_failed_ = false;
};

}  // namespace tamarind::dialect::restore
