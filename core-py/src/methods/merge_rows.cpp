// A million child rows converted into the core and back cost more than the join itself: rows are
// normalised as Python objects (what a round trip through the core would give) and joined there.
// The checks, the messages and the join keys are the core's.
#include "methods/merge_rows.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "federation/merge.h"
#include "methods/convert.h"

namespace tamarind::py {

namespace {

using federation::MergeEdge;
using federation::ResultShape;
using value::JsonValue;

constexpr uint32_t kNone = UINT32_MAX;

// New reference: the object after a round trip through the core, converted as if `depth`
// containers held it.
PyObject* round_trip(PyObject* v, int depth) {
  Enclosing around(depth);
  JsonValue j;
  if (!from_python(v, j)) return nullptr;
  return to_python(j);
}

bool int_in_range(PyObject* v) {
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (n == -1 && PyErr_Occurred()) return false;
  if (overflow <= 0) return overflow == 0;
  PyLong_AsUnsignedLongLong(v);
  if (!PyErr_Occurred()) return true;
  PyErr_Clear();
  return false;
}

// A value that comes back from the core as the same object. False with an exception set only
// for a str that has no UTF-8 form (the conversion fails the same way).
bool plain_scalar(PyObject* v, bool& plain) {
  PyTypeObject* t = Py_TYPE(v);
  if (v == Py_None || t == &PyBool_Type) {
    plain = true;
  } else if (t == &PyLong_Type) {
#if PY_VERSION_HEX < 0x030C0000
    // Up to two digits of 30 bits always fit: only larger ints need the range test.
    Py_ssize_t digits = Py_SIZE(v);
    plain = (digits >= -2 && digits <= 2) || int_in_range(v);
#else
    plain = int_in_range(v);
#endif
  } else if (t == &PyFloat_Type) {
    plain = std::isfinite(PyFloat_AS_DOUBLE(v));
  } else if (t == &PyUnicode_Type) {
    // ASCII text has a UTF-8 form; other text may hold a lone surrogate, which has none.
    Py_ssize_t n;
    if (!PyUnicode_IS_ASCII(v) && !PyUnicode_AsUTF8AndSize(v, &n)) return false;
    plain = true;
  } else {
    plain = false;
  }
  return true;
}

bool key_less(PyObject* a, PyObject* b) {
  // For str without surrogates, code point order is UTF-8 byte order.
  return PyUnicode_Compare(a, b) < 0;
}

// Key objects of the last row found in byte order: rows restored from one result share them, and
// the same objects in the same order need no second comparison.
// Held, so that host code freeing a key cannot hand its address to another text.
struct KeyOrder {
  std::vector<PyRef> last;
  // Set once any row went through a conversion, which may run host code.
  bool converted = false;
  // Run before the first conversion: whatever is only borrowed from the host must be held.
  std::function<bool()> before_host;

  bool converting() {
    if (!converted && before_host && !before_host()) return false;
    converted = true;
    return true;
  }

  bool sorted(const std::vector<std::pair<PyObject*, PyObject*>>& items) {
    bool same = items.size() == last.size();
    for (size_t i = 0; same && i < items.size(); ++i) same = items[i].first == last[i].get();
    if (same) return true;
    auto less = [](const auto& a, const auto& b) { return key_less(a.first, b.first); };
    if (!std::is_sorted(items.begin(), items.end(), less)) return false;
    last.clear();
    for (const auto& item : items) last.push_back(PyRef::borrow(item.first));
    return true;
  }
};

// New reference to the row as the core would hand it back (keys in byte order): the row itself
// when it is that already (`same` is then set).
PyObject* normalised_row(PyObject* row, bool& same,
                         std::vector<std::pair<PyObject*, PyObject*>>& items, KeyOrder& order) {
  same = false;
  if (Py_TYPE(row) != &PyDict_Type) return order.converting() ? round_trip(row, 2) : nullptr;
  items.clear();
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(row, &pos, &k, &v)) {
    bool plain = false;
    if (Py_TYPE(k) != &PyUnicode_Type) break;
    if (!plain_scalar(k, plain) || !plain_scalar(v, plain)) return nullptr;
    if (!plain) break;
    items.emplace_back(k, v);
  }
  if (items.size() != static_cast<size_t>(PyDict_GET_SIZE(row))) {
    items.clear();  // converted another way: `items` does not describe the result
    return order.converting() ? round_trip(row, 2) : nullptr;
  }
  if (order.sorted(items)) {
    same = true;
    return Py_NewRef(row);
  }
  auto less = [](const auto& a, const auto& b) { return key_less(a.first, b.first); };
  std::sort(items.begin(), items.end(), less);
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) return nullptr;
  for (const auto& [key, value] : items) {
    if (PyDict_SetItem(out.get(), key, value) < 0) return nullptr;
  }
  return out.release();
}

// New reference to a copy of a normalised document.
PyObject* copy_doc(PyObject* v) {
  if (Py_TYPE(v) == &PyDict_Type) {
    PyRef out = PyRef::steal(PyDict_New());
    if (!out) return nullptr;
    Py_ssize_t pos = 0;
    PyObject *k, *e;
    while (PyDict_Next(v, &pos, &k, &e)) {
      PyRef c = PyRef::steal(copy_doc(e));
      if (!c || PyDict_SetItem(out.get(), k, c.get()) < 0) return nullptr;
    }
    return out.release();
  }
  if (Py_TYPE(v) == &PyList_Type) {
    Py_ssize_t n = PyList_GET_SIZE(v);
    PyRef out = PyRef::steal(PyList_New(n));
    if (!out) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* c = copy_doc(PyList_GET_ITEM(v, i));
      if (!c) return nullptr;
      PyList_SET_ITEM(out.get(), i, c);
    }
    return out.release();
  }
  return Py_NewRef(v);
}

struct Unit {
  PyRef rows;  // a list
  ResultShape shape;
  // Rows that are the host's own objects, already as the core would give them back.
  std::vector<bool> theirs;
  // `rows` is the host's own list, every row in it as the core would give it back.
  bool lent = false;

  // The host's list, held in a list of our own (host code may change theirs).
  bool own_list() {
    if (!lent) return true;
    lent = false;
    rows = PyRef::steal(PyList_GetSlice(rows.get(), 0, PyList_GET_SIZE(rows.get())));
    return static_cast<bool>(rows);
  }

  // Rows the merge attaches into or trims must be its own.
  // `shallow` when no host code ran since the rows were checked: they still hold scalars only.
  bool own_rows(bool shallow) {
    if (!own_list()) return false;
    for (size_t i = 0; i < theirs.size(); ++i) {
      if (!theirs[i]) continue;
      PyObject* row = PyList_GET_ITEM(rows.get(), static_cast<Py_ssize_t>(i));
      PyObject* copy = shallow ? PyDict_Copy(row) : copy_doc(row);
      if (!copy || PyList_SetItem(rows.get(), static_cast<Py_ssize_t>(i), copy) < 0) return false;
    }
    theirs.clear();
    return true;
  }
};

bool rows_of_json(const JsonValue& j, Unit& unit) {
  unit.shape.is_array = j.is_array();
  unit.shape.rows = j.is_array() ? j.as_array().size() : 0;
  if (!j.is_array()) {
    unit.rows = PyRef::steal(PyList_New(0));
    return static_cast<bool>(unit.rows);
  }
  unit.rows = PyRef::steal(to_python(j));
  return static_cast<bool>(unit.rows);
}

struct GroupTable;
bool add_key(GroupTable& table, PyObject* v, PyObject* row);
void reserve_keys(GroupTable& table, size_t rows);

// The join keys of a child unit, found while its rows are checked (each row is then read once):
// kept only when no host code ran, which could change a row after it was keyed.
struct Hint {
  PyRef foreign;  // member name
  std::unique_ptr<GroupTable> table;
  PyObject* seen = nullptr;  // the last row key equal to `foreign`; held by its row
};

// Borrowed member `name` among a checked row's items, or nullptr.
PyObject* item_of(const std::vector<std::pair<PyObject*, PyObject*>>& items, Hint& hint) {
  for (const auto& [k, v] : items) {
    if (k == hint.seen) return v;
  }
  for (const auto& [k, v] : items) {
    if (k == hint.foreign.get() || PyUnicode_Compare(k, hint.foreign.get()) == 0) {
      hint.seen = k;
      return v;
    }
  }
  return nullptr;
}

// A child unit whose rows all pass as they are lends the host's list: no reference is taken on,
// and none later dropped from, every row.
bool unit_of(PyObject* result, Unit& unit, KeyOrder& order, Hint* hint, bool may_lend) {
  if (Py_TYPE(result) != &PyList_Type) {
    Enclosing around(1);
    JsonValue j;
    return from_python(result, j) && rows_of_json(j, unit);
  }
  // Host code run by a conversion may change the list: its length is read at every step.
  std::vector<std::pair<PyObject*, PyObject*>> items;
  std::vector<PyRef> normal;
  size_t lent = 0;  // rows at the head of `result` not yet held in `normal`
  auto hold_lent = [&]() {
    for (size_t i = 0; i < lent; ++i) {
      normal.push_back(PyRef::borrow(PyList_GET_ITEM(result, static_cast<Py_ssize_t>(i))));
    }
    lent = 0;
    may_lend = false;
  };
  auto before_host = std::move(order.before_host);
  order.before_host = [&]() {
    hold_lent();
    return !before_host || before_host();
  };
  unit.theirs.reserve(static_cast<size_t>(PyList_GET_SIZE(result)));
  if (hint && hint->table) reserve_keys(*hint->table, static_cast<size_t>(PyList_GET_SIZE(result)));
  bool ok = true;
  for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(result); ++i) {
    PyRef row = PyRef::borrow(PyList_GET_ITEM(result, i));
    bool same = false;
    PyRef n = PyRef::steal(normalised_row(row.get(), same, items, order));
    if (!n) {
      ok = false;
      break;
    }
    unit.theirs.push_back(same);
    if (hint && hint->table && !order.converted &&
        !add_key(*hint->table, item_of(items, *hint), n.get())) {
      ok = false;
    }
    if (may_lend && same) {
      ++lent;
      continue;
    }
    if (may_lend) hold_lent();
    normal.push_back(std::move(n));
  }
  order.before_host = std::move(before_host);
  if (!ok) return false;
  if (may_lend) {
    unit.rows = PyRef::borrow(result);
    unit.lent = true;
    unit.shape = {true, lent};
    return true;
  }
  unit.rows = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(normal.size())));
  if (!unit.rows) return false;
  for (size_t i = 0; i < normal.size(); ++i) {
    PyList_SET_ITEM(unit.rows.get(), static_cast<Py_ssize_t>(i), normal[i].release());
  }
  unit.shape = {true, normal.size()};
  return true;
}

bool units_of(PyObject* results, std::vector<Unit>& units, KeyOrder& order,
              std::vector<Hint>& hints) {
  if (Py_TYPE(results) == &PyList_Type) {
    // Lists lent by the host are held before host code can change them.
    order.before_host = [&units]() {
      return std::all_of(units.begin(), units.end(), [](Unit& u) { return u.own_list(); });
    };
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(results); ++i) {
      PyRef result = PyRef::borrow(PyList_GET_ITEM(results, i));
      Hint* hint = static_cast<size_t>(i) < hints.size() ? &hints[static_cast<size_t>(i)] : nullptr;
      Unit& unit = units.emplace_back();
      if (!unit_of(result.get(), unit, order, hint, i > 0)) return false;
    }
    order.before_host = nullptr;
    return true;
  }
  JsonValue j;
  if (!from_python(results, j)) return false;
  if (!j.is_array()) return true;  // not a list: no results
  for (const JsonValue& r : j.as_array()) {
    if (!rows_of_json(r, units.emplace_back())) return false;
  }
  return true;
}

// New reference to an object standing for the core's join key of a member (nullptr when
// missing), for a dict of Python's: normalised str, int and float compare as the core's keys do
// (equal numbers alike, never a number and a str); every other kind gets a tuple of its own.
PyObject* key_object(PyObject* v) {
  if (!v || v == Py_None) return Py_NewRef(Py_None);
  PyTypeObject* t = Py_TYPE(v);
  if (t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type) return Py_NewRef(v);
  if (t == &PyBool_Type) return PyTuple_Pack(1, v);
  if (t == &PyDict_Type) {
    PyObject* oid = PyDict_GetItemString(v, "$oid");
    if (oid && Py_TYPE(oid) == &PyUnicode_Type) return Py_NewRef(oid);
  }
  JsonValue j;
  if (!from_python(v, j)) return nullptr;
  std::string text;
  federation::append_join_key(text, &j);
  PyRef s = PyRef::steal(text_to_python(text));
  return s ? PyTuple_Pack(2, Py_None, s.get()) : nullptr;
}

// Borrowed member of a dict row, or nullptr when the row is no dict or lacks it.
PyObject* member(PyObject* row, PyObject* name) {
  if (Py_TYPE(row) != &PyDict_Type) return nullptr;
  return PyDict_GetItemWithError(row, name);
}

// ASCII texts (the usual join key) keyed by their bytes, the short ones held in the slot: a
// lookup then reads no key object but the one asked for. Other texts never equal an ASCII one.
class TextGroups {
 public:
  static constexpr size_t kInline = 16;

  // Group of the text (made as `fresh` when `make` and new); kNone when absent.
  uint32_t find(PyObject* text, bool make, uint32_t fresh) {
    Py_hash_t hash = PyObject_Hash(text);  // cached in the object
    size_t len = static_cast<size_t>(PyUnicode_GET_LENGTH(text));
    const char* data = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(text));
    if (slots_.empty()) slots_.assign(1024, kNone);
    size_t mask = slots_.size() - 1;
    for (size_t at = static_cast<size_t>(hash) & mask;; at = (at + 1) & mask) {
      uint32_t n = slots_[at];
      if (n == kNone) {
        if (!make) return kNone;
        Entry& e = entries_.emplace_back(Entry{hash, PyRef::borrow(text), fresh, len, {}});
        std::memcpy(e.bytes, data, std::min(len, kInline));
        slots_[at] = static_cast<uint32_t>(entries_.size() - 1);
        if (entries_.size() * 4 > slots_.size() * 3) grow();
        return fresh;
      }
      const Entry& e = entries_[n];
      if (e.hash == hash && e.len == len &&
          std::memcmp(len <= kInline ? e.bytes : held_bytes(e), data, len) == 0) {
        return e.group;
      }
    }
  }

 private:
  // The slots hold only entry numbers: small enough to stay in a near cache.
  struct Entry {
    Py_hash_t hash;
    PyRef key;  // held: a long key is compared through it
    uint32_t group;
    size_t len;
    char bytes[kInline];
  };

  static const char* held_bytes(const Entry& e) {
    return reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(e.key.get()));
  }

  void grow() {
    slots_.assign(slots_.size() * 2, kNone);
    size_t mask = slots_.size() - 1;
    for (size_t n = 0; n < entries_.size(); ++n) {
      size_t at = static_cast<size_t>(entries_[n].hash) & mask;
      while (slots_[at] != kNone) at = (at + 1) & mask;
      slots_[at] = static_cast<uint32_t>(n);
    }
  }

  std::vector<uint32_t> slots_;
  std::vector<Entry> entries_;
};

// Rows grouped by key, in row order: each row's key is found in one pass over the rows, then
// every group's list is made at its final size. The union an array of keys needs reads row
// positions, gathered only when a parent holds such an array.
struct GroupTable {
  PyObject* rows = nullptr;
  PyObject* foreign = nullptr;
  TextGroups texts;
  PyRef others = PyRef::steal(PyDict_New());  // any other key -> its group number
  std::vector<PyRef> lists;                   // per group, its rows
  std::vector<uint32_t> group_of_row, counts;
  std::vector<PyRef> held;              // row references taken while keying, by position
  std::vector<uint32_t> starts, order;  // rows by group, read by union_of
  std::vector<PyRef> handed_first;      // lists whose first row went to a parent

  bool build(PyObject* rows_, PyObject* foreign_) {
    foreign = foreign_;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rows_); ++i) {
      PyObject* v = member(PyList_GET_ITEM(rows_, i), foreign);
      if ((!v && PyErr_Occurred()) || !add(v)) return false;
    }
    return make_lists(rows_);
  }

  // Keys the next row by its member `v` (nullptr when missing).
  bool add(PyObject* v) {
    uint32_t g = group_of(v, true, static_cast<uint32_t>(counts.size()));
    if (g == kNone) return false;
    if (g == counts.size()) counts.push_back(0);
    ++counts[g];
    group_of_row.push_back(g);
    return true;
  }

  // The rows keyed, by position, into one list per group.
  bool make_lists(PyObject* rows_) {
    rows = rows_;
    lists.reserve(counts.size());
    for (uint32_t c : counts) {
      lists.push_back(PyRef::steal(PyList_New(static_cast<Py_ssize_t>(c))));
      if (!lists.back()) return false;
    }
    std::fill(counts.begin(), counts.end(), 0);
    for (size_t i = 0; i < group_of_row.size(); ++i) {
      uint32_t g = group_of_row[i];
      PyObject* row = PyList_GET_ITEM(rows, static_cast<Py_ssize_t>(i));
      // A reference taken when the row was keyed spares touching every row again.
      bool prepaid = i < held.size() && held[i].get() == row;
      PyList_SET_ITEM(lists[g].get(), counts[g]++, prepaid ? held[i].release() : Py_NewRef(row));
    }
    return true;
  }

  // Group of a member value (nullptr when missing), made when `make`; kNone when absent, with
  // the exception set on failure.
  uint32_t group_of(PyObject* v, bool make, uint32_t fresh) {
    if (PyObject* text = ascii_text(v)) return texts.find(text, make, fresh);
    if (PyErr_Occurred() || !others) return kNone;
    PyRef key = PyRef::steal(key_object(v));
    if (!key) return kNone;
    PyObject* at = PyDict_GetItemWithError(others.get(), key.get());
    if (at) return static_cast<uint32_t>(PyLong_AsUnsignedLong(at));
    if (PyErr_Occurred() || !make) return kNone;
    PyRef number = PyRef::steal(PyLong_FromUnsignedLong(fresh));
    if (!number || PyDict_SetItem(others.get(), key.get(), number.get()) < 0) return kNone;
    return fresh;
  }

  // Borrowed ASCII text a value is keyed by (a text, or the text of {"$oid": text}).
  static PyObject* ascii_text(PyObject* v) {
    if (!v) return nullptr;
    if (Py_TYPE(v) == &PyDict_Type) {
      v = PyDict_GetItemString(v, "$oid");
      if (!v) return nullptr;
    }
    if (Py_TYPE(v) != &PyUnicode_Type || !PyUnicode_IS_COMPACT_ASCII(v)) return nullptr;
    return v;
  }

  // Borrowed list of rows with that key; nullptr for none (`failed` tells an error apart).
  PyObject* list_of(PyObject* v, bool& failed) {
    uint32_t g = group_of(v, false, 0);
    failed = g == kNone && PyErr_Occurred();
    return g == kNone ? nullptr : lists[g].get();
  }

  // Rows matching any element of an array, each once, in row order.
  bool union_of(PyObject* array, std::vector<uint32_t>& out) {
    if (starts.empty()) {
      starts.assign(lists.size() + 1, 0);
      for (size_t g = 0; g < lists.size(); ++g) {
        starts[g + 1] = starts[g] + static_cast<uint32_t>(PyList_GET_SIZE(lists[g].get()));
      }
      std::vector<uint32_t> fill(starts.begin(), starts.end() - 1);
      order.resize(group_of_row.size());
      for (size_t i = 0; i < group_of_row.size(); ++i) {
        order[fill[group_of_row[i]]++] = static_cast<uint32_t>(i);
      }
    }
    out.clear();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(array); ++i) {
      uint32_t g = group_of(PyList_GET_ITEM(array, i), false, 0);
      if (g == kNone && PyErr_Occurred()) return false;
      if (g == kNone) continue;
      out.insert(out.end(), order.begin() + starts[g], order.begin() + starts[g + 1]);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return true;
  }
};

void reserve_keys(GroupTable& table, size_t rows) {
  table.held.reserve(rows);
  table.group_of_row.reserve(rows);
}

bool add_key(GroupTable& table, PyObject* v, PyObject* row) {
  table.held.push_back(PyRef::borrow(row));
  return table.add(v);
}

bool collect(PyObject* v, const std::vector<PyRef>& path, size_t at, std::vector<PyObject*>& out) {
  if (at == path.size()) {
    out.push_back(v);
    return true;
  }
  PyObject* m = member(v, path[at].get());
  if (!m) return !PyErr_Occurred();
  if (Py_TYPE(m) == &PyList_Type) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(m); ++i) {
      if (!collect(PyList_GET_ITEM(m, i), path, at + 1, out)) return false;
    }
    return true;
  }
  return collect(m, path, at + 1, out);
}

bool targets(PyObject* output, const std::vector<PyRef>& path, std::vector<PyObject*>& out) {
  out.clear();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(output); ++i) {
    if (!collect(PyList_GET_ITEM(output, i), path, 0, out)) return false;
  }
  return true;
}

// New reference to a member name, interned: row keys usually are, and then a lookup compares
// pointers instead of text.
PyObject* name_of(const std::string& text) {
  PyObject* s = text_to_python(text);
  if (s) PyUnicode_InternInPlace(&s);
  return s;
}

bool strs(const std::vector<std::string>& texts, std::vector<PyRef>& out) {
  for (const std::string& t : texts) {
    out.push_back(PyRef::steal(name_of(t)));
    if (!out.back()) return false;
  }
  return true;
}

// A new key that sorts before the last one breaks the byte order of the dict's keys.
bool out_of_order(PyObject* dict, PyObject* added) {
  Py_ssize_t pos = 0;
  PyObject *k, *v, *last = nullptr;
  while (PyDict_Next(dict, &pos, &k, &v)) last = k;
  return last && key_less(added, last);
}

bool resort(PyObject* dict) {
  PyRef items = PyRef::steal(PyDict_Items(dict));
  if (!items) return false;
  std::vector<PyObject*> pairs;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    pairs.push_back(PyList_GET_ITEM(items.get(), i));
  }
  std::sort(pairs.begin(), pairs.end(), [](PyObject* a, PyObject* b) {
    return key_less(PyTuple_GET_ITEM(a, 0), PyTuple_GET_ITEM(b, 0));
  });
  PyDict_Clear(dict);
  for (PyObject* p : pairs) {
    if (PyDict_SetItem(dict, PyTuple_GET_ITEM(p, 0), PyTuple_GET_ITEM(p, 1)) < 0) return false;
  }
  return true;
}

struct Joiner {
  PyObject* output;
  std::vector<Unit>& units;
  std::vector<size_t> uses;      // edges per unit
  std::vector<PyRef> unordered;  // held: a later edge may replace what holds them
  std::vector<PyObject*> found_targets;
  std::vector<Hint>& hints;

  bool join(const MergeEdge& edge) {
    PyObject* rows = units[edge.unit].rows.get();
    PyRef rel = PyRef::steal(name_of(edge.rel));
    PyRef local = PyRef::steal(name_of(edge.local));
    PyRef foreign = PyRef::steal(name_of(edge.foreign));
    std::vector<PyRef> path;
    if (!rel || !local || !foreign || !strs(edge.path, path)) return false;
    GroupTable own;
    GroupTable* keyed = edge.unit < hints.size() ? hints[edge.unit].table.get() : nullptr;
    if (keyed && keyed->group_of_row.size() != static_cast<size_t>(PyList_GET_SIZE(rows))) {
      keyed = nullptr;
    }
    GroupTable& table = keyed ? *keyed : own;
    if (keyed ? !table.make_lists(rows) : !table.build(rows, foreign.get())) return false;
    // A group goes to its first parent as it is (the rows being the host's own, unchanged by
    // the merge, or normalised copies); every further parent gets copies.
    bool shared = edge.unit == 0 || uses[edge.unit] > 1;
    std::vector<uint32_t> found;
    if (!targets(output, path, found_targets)) return false;
    for (PyObject* target : found_targets) {
      if (Py_TYPE(target) != &PyDict_Type) continue;
      PyObject* l = PyDict_GetItemWithError(target, local.get());
      if (!l && PyErr_Occurred()) return false;
      PyRef value = PyRef::steal(attached(table, rows, l, edge.one, shared, found));
      if (!value) return false;
      int had = PyDict_Contains(target, rel.get());
      if (had < 0) return false;
      if (!had && out_of_order(target, rel.get())) unordered.push_back(PyRef::borrow(target));
      if (PyDict_SetItem(target, rel.get(), value.get()) < 0) return false;
    }
    return true;
  }

  // New reference to what a parent with local value `l` gets.
  static PyObject* attached(GroupTable& table, PyObject* rows, PyObject* l, bool one, bool shared,
                            std::vector<uint32_t>& found) {
    if (l && Py_TYPE(l) == &PyList_Type) {
      if (!table.union_of(l, found)) return nullptr;
      if (one) {
        return found.empty() ? Py_NewRef(Py_None)
                             : copy_doc(PyList_GET_ITEM(rows, static_cast<Py_ssize_t>(found[0])));
      }
      PyRef out = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(found.size())));
      for (size_t n = 0; out && n < found.size(); ++n) {
        PyObject* c = copy_doc(PyList_GET_ITEM(rows, static_cast<Py_ssize_t>(found[n])));
        if (!c) return nullptr;
        PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(n), c);
      }
      return out.release();
    }
    bool failed;
    PyObject* list = table.list_of(l, failed);
    if (failed) return nullptr;
    if (!list) return one ? Py_NewRef(Py_None) : PyList_New(0);
    // Only the table holding the list means no parent has it yet.
    if (!shared && Py_REFCNT(list) == 1) {
      if (!one) return Py_NewRef(list);
      table.handed_first.push_back(PyRef::borrow(list));
      return Py_NewRef(PyList_GET_ITEM(list, 0));
    }
    if (one) return copy_doc(PyList_GET_ITEM(list, 0));
    return copy_doc(list);
  }

  bool erase(const std::vector<std::string>& path, const std::string& dotted) {
    std::vector<PyRef> segs, at;
    if (!strs(path, segs)) return false;
    std::vector<std::string> parts;
    size_t from = 0, dot;
    while ((dot = dotted.find('.', from)) != std::string::npos) {
      parts.push_back(dotted.substr(from, dot - from));
      from = dot + 1;
    }
    parts.push_back(dotted.substr(from));
    if (!strs(parts, at)) return false;
    if (!targets(output, segs, found_targets)) return false;
    for (PyObject* t : found_targets) {
      PyObject* holder = t;
      for (size_t i = 0; holder && i + 1 < at.size(); ++i) holder = member(holder, at[i].get());
      if (PyErr_Occurred()) return false;
      if (!holder || Py_TYPE(holder) != &PyDict_Type) continue;
      int has = PyDict_Contains(holder, at.back().get());
      if (has < 0 || (has && PyDict_DelItem(holder, at.back().get()) < 0)) return false;
    }
    return true;
  }
};

// Whether a later edge attaches into, or trims, the rows that `e` attaches.
bool attached_into(const std::vector<MergeEdge>& edges, const MergeEdge& e) {
  return std::any_of(edges.begin(), edges.end(), [&](const MergeEdge& other) {
    return other.path.size() > e.path.size() &&
           std::equal(e.path.begin(), e.path.end(), other.path.begin()) &&
           other.path[e.path.size()] == e.rel;
  });
}

std::vector<ResultShape> shapes_of(const std::vector<Unit>& units) {
  std::vector<ResultShape> shapes;
  shapes.reserve(units.size());
  for (const Unit& u : units) shapes.push_back(u.shape);
  return shapes;
}

// Hints for the child units joined by exactly one edge, when the plan reads well against the
// results as given (else the checks after conversion report it, as they would without hints).
bool hints_for(const JsonValue& plan, PyObject* results, std::vector<Hint>& hints) {
  if (Py_TYPE(results) != &PyList_Type) return true;
  std::vector<ResultShape> shapes;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(results); ++i) {
    PyObject* r = PyList_GET_ITEM(results, i);
    bool list = Py_TYPE(r) == &PyList_Type;
    shapes.push_back({list, list ? static_cast<size_t>(PyList_GET_SIZE(r)) : 0});
  }
  auto edges = federation::read_merge_plan(plan, shapes);
  if (!edges) return true;
  std::vector<size_t> uses(shapes.size());
  for (const MergeEdge& e : *edges) ++uses[e.unit];
  hints.resize(shapes.size());
  for (const MergeEdge& e : *edges) {
    if (e.unit == 0 || uses[e.unit] != 1) continue;
    hints[e.unit].foreign = PyRef::steal(name_of(e.foreign));
    if (!hints[e.unit].foreign) return false;
    hints[e.unit].table = std::make_unique<GroupTable>();
  }
  return true;
}

}  // namespace

// The merge builds containers without cycles by the hundred thousand: a collection that they
// trigger would walk every row the host holds, again and again, and find nothing to free.
class CollectorPaused {
 public:
  CollectorPaused() : was_on_(PyGC_Disable() == 1) {}
  ~CollectorPaused() {
    if (was_on_) PyGC_Enable();
  }
  CollectorPaused(const CollectorPaused&) = delete;
  CollectorPaused& operator=(const CollectorPaused&) = delete;

 private:
  bool was_on_;
};

PyObject* merge_rows(const JsonValue& plan, PyObject* results) {
  CollectorPaused paused;
  std::vector<Unit> units;
  KeyOrder order;
  std::vector<Hint> hints;
  if (!hints_for(plan, results, hints)) return nullptr;
  if (!units_of(results, units, order, hints)) return nullptr;
  bool shallow = !order.converted;
  auto edges = federation::read_merge_plan(plan, shapes_of(units));
  if (!edges) {
    PyRef text = PyRef::steal(text_to_python(edges.error().message));
    if (text) PyErr_SetObject(PyExc_RuntimeError, text.get());
    return nullptr;
  }
  PyRef output = units.empty() ? PyRef::steal(PyList_New(0)) : std::move(units[0].rows);
  if (!output) return nullptr;
  if (!units.empty()) units[0].rows = PyRef::borrow(output.get());
  if (order.converted) hints.clear();
  Joiner j{output.get(), units, std::vector<size_t>(units.size()), {}, {}, hints};
  for (const MergeEdge& e : *edges) ++j.uses[e.unit];
  if (!units.empty() && !units[0].own_rows(shallow)) return nullptr;
  // The root's rows are the output: joined as a child unit they are copied first.
  if (!units.empty() && j.uses[0] > 0) {
    units[0].rows = PyRef::steal(copy_doc(output.get()));
    if (!units[0].rows) return nullptr;
  }
  for (const MergeEdge& e : *edges) {
    if (e.unit == 0 || (!e.foreign_added && !attached_into(*edges, e))) continue;
    if (!units[e.unit].own_rows(shallow)) return nullptr;
  }
  for (const MergeEdge& e : *edges) {
    if (!j.join(e)) return nullptr;
  }
  for (const MergeEdge& e : *edges) {
    if (e.local_added && !j.erase(e.path, e.local)) return nullptr;
    if (!e.foreign_added) continue;
    std::vector<std::string> below = e.path;
    below.push_back(e.rel);
    if (!j.erase(below, e.foreign)) return nullptr;
  }
  for (const PyRef& d : j.unordered) {
    if (!resort(d.get())) return nullptr;
  }
  return output.release();
}

}  // namespace tamarind::py
