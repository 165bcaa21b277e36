#include "methods/rows.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dialect/row.h"
#include "dialect/row_restore.h"
#include "methods/binder.h"
#include "methods/convert.h"

namespace tamarind::py {

namespace {

using dialect::restore::Restorer;
using dialect::restore::Slots;
using value::JsonNumber;
using value::JsonValue;

// Cyclic collection may run finalizers, that is host code, while cells are borrowed from the
// rows; pausing it also spares collections over the documents being built.
class GcPause {
 public:
  GcPause() : was_enabled_(PyGC_Disable() != 0) {}
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  bool was_enabled_;
};

bool same_str(PyObject* a, PyObject* b) {
  if (a == b) return true;
  // Hashes are cached once computed; different ones settle it without reading the text.
  Py_hash_t ha = reinterpret_cast<PyASCIIObject*>(a)->hash;
  Py_hash_t hb = reinterpret_cast<PyASCIIObject*>(b)->hash;
  if (ha != -1 && hb != -1 && ha != hb) return false;
  Py_ssize_t n = PyUnicode_GET_LENGTH(a);
  if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
  return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                     static_cast<size_t>(n) * PyUnicode_KIND(a)) == 0;
}

// An exact str that from_python reads (no lone surrogate).
bool str_converts(PyObject* s) {
  if (PyUnicode_IS_READY(s) && PyUnicode_IS_ASCII(s)) return true;
  Py_ssize_t n = 0;
  if (PyUnicode_AsUTF8AndSize(s, &n)) return true;
  PyErr_Clear();
  return false;
}

std::string_view utf8(PyObject* s) {
  Py_ssize_t n = 0;
  const char* text = PyUnicode_AsUTF8AndSize(s, &n);
  if (!text) {  // cannot happen after the scan admitted the str
    PyErr_Clear();
    return {};
  }
  return std::string_view(text, static_cast<size_t>(n));
}

// An exact int of at most two digits: well within int64.
bool small_int(PyObject* v) {
#if PY_VERSION_HEX >= 0x030C0000
  return PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(v));
#else
  Py_ssize_t digits = Py_SIZE(v);
  return digits >= -2 && digits <= 2;
#endif
}

// Whether an exact int is within int64 or uint64, which from_python keeps as an integer.
bool int_fits(PyObject* v) {
  if (small_int(v)) return true;
  int overflow = 0;
  PyLong_AsLongLongAndOverflow(v, &overflow);
  if (overflow == 0) return true;
  if (overflow < 0) return false;
  PyLong_AsUnsignedLongLong(v);
  if (!PyErr_Occurred()) return true;
  PyErr_Clear();
  return false;
}

// An exact int as from_python reads it: int64, else uint64, else a double; false (no error set)
// when from_python refuses it.
bool int_number(PyObject* v, JsonNumber& out) {
  int overflow = 0;
  long long s = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (overflow == 0) {
    out = JsonNumber::from_int(s);
    return true;
  }
  if (overflow > 0) {
    unsigned long long u = PyLong_AsUnsignedLongLong(v);
    if (!PyErr_Occurred()) {
      out = JsonNumber::from_unsigned(u);
      return true;
    }
    PyErr_Clear();
  }
  double d = PyLong_AsDouble(v);
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  if (!std::isfinite(d)) return false;
  out = JsonNumber::from_double(d);
  return true;
}

bool plain(PyObject* v);

bool plain_items(PyObject* v) {
  if (PyDict_CheckExact(v)) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(v, &pos, &key, &item)) {
      if (!PyUnicode_CheckExact(key) || !str_converts(key) || !plain(item)) return false;
    }
    return true;
  }
  PyObject** items = PySequence_Fast_ITEMS(v);
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(v); ++i) {
    if (!plain(items[i])) return false;
  }
  return true;
}

// Whether from_python converts `v` without failing and without running Python code: exact
// types only, containers guarded as from_python guards them. Subclasses, other types and values
// from_python refuses take the converting path, which raises what it always raised.
bool plain(PyObject* v) {
  PyTypeObject* t = Py_TYPE(v);
  if (v == Py_None || t == &PyBool_Type || t == &PyFloat_Type) return true;
  if (t == &PyUnicode_Type) return str_converts(v);
  if (t == &PyLong_Type) {
    JsonNumber n = JsonNumber::from_unsigned(0);
    return small_int(v) || int_number(v, n);
  }
  if (t != &PyDict_Type && t != &PyList_Type && t != &PyTuple_Type) return false;
  if (Py_EnterRecursiveCall("")) {
    PyErr_Clear();
    return false;
  }
  bool ok = plain_items(v);
  Py_LeaveRecursiveCall();
  return ok;
}

// The common cases of `plain`, cheap enough to test first.
bool plain_scalar(PyObject* v) {
  PyTypeObject* t = Py_TYPE(v);
  if (t == &PyUnicode_Type) return PyUnicode_IS_READY(v) && PyUnicode_IS_ASCII(v);
  if (t == &PyLong_Type) return small_int(v);
  return v == Py_None || t == &PyFloat_Type || t == &PyBool_Type;
}

bool is_container(PyObject* v) {
  return PyDict_CheckExact(v) || PyList_CheckExact(v) || PyTuple_CheckExact(v);
}

enum class Outcome { kFast, kSlow, kFailed };

using Row = PyObject* const*;

// Scratch memory of one call, kept per thread between calls: allocating it afresh costs page
// faults every time. Nothing in it is a reference; cells are only read during the call.
struct Scratch {
  struct Seen {
    PyObject* key = nullptr;
    std::optional<size_t> slot;
  };
  std::vector<PyObject*> cells;
  std::vector<Row> rows;
  std::vector<Seen> seen;
  dialect::restore::Workspace<Row, PyObject*> work;
  bool busy = false;

  // A run this large is rare: its memory goes back.
  static constexpr size_t kKeptRows = size_t{1} << 16;
  void trim() {
    if (cells.capacity() > kKeptRows * 8) std::vector<PyObject*>().swap(cells);
    if (rows.capacity() > kKeptRows) std::vector<Row>().swap(rows);
    work.trim(kKeptRows * 2);
  }
};

// The thread's scratch, or a fresh one should a call ever start while another runs.
class ScratchLease {
 public:
  ScratchLease() : scratch_(shared_.busy ? own_ : shared_) { scratch_.busy = true; }
  ~ScratchLease() {
    scratch_.busy = false;
    scratch_.trim();
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  Scratch& get() { return scratch_; }

 private:
  static inline thread_local Scratch shared_;
  Scratch own_;
  Scratch& scratch_;
};

// One pass over the rows in from_python's order that proves the fast path applies and files
// each row's values by alias slot. Cells are borrowed: no Python code runs until they are used.
class Scan {
 public:
  Scan(const Slots& slots, Scratch& scratch)
      : width_(slots.aliases.size()),
        cells_(scratch.cells),
        rows_(scratch.rows),
        seen_(scratch.seen) {
    rows_.clear();
    seen_.clear();
    size_t capacity = 8;
    while (capacity < width_ * 2) capacity *= 2;
    table_.resize(capacity);
    mask_ = capacity - 1;
    for (size_t slot = 0; slot < width_; ++slot) {
      PyRef alias = PyRef::steal(key_to_python(slots.aliases[slot]));
      if (!alias) return;
      Py_hash_t hash = PyObject_Hash(alias.get());
      size_t i = static_cast<size_t>(hash) & mask_;
      while (table_[i].alias) i = (i + 1) & mask_;
      table_[i] = Alias{hash, alias.get(), slot};
      aliases_.push_back(std::move(alias));
    }
  }

  // False with the error set when the aliases could not be made.
  bool ready() const { return aliases_.size() == width_; }

  Outcome run(PyObject* rows) {
    if (!ready()) return Outcome::kFailed;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(rows);
    PyObject** items = PySequence_Fast_ITEMS(rows);
    cells_.clear();
    filed_.clear();
    rows_.reserve(static_cast<size_t>(n));
    if (Py_EnterRecursiveCall("")) {
      PyErr_Clear();
      return Outcome::kSlow;
    }
    Outcome out = Outcome::kFast;
    for (Py_ssize_t i = 0; i < n && out == Outcome::kFast; ++i) {
      PyObject* row = items[i];
      if (PyTuple_CheckExact(row) || PyList_CheckExact(row)) {
        out = scan_sequence(row);
      } else if (PyDict_Check(row)) {
        out = scan_row(row, file_cells());
      } else if (!plain(row)) {
        out = Outcome::kSlow;
      }
    }
    Py_LeaveRecursiveCall();
    // Filed cells have their final place only now that the buffer has stopped growing.
    for (const auto& [row, offset] : filed_) rows_[row] = cells_.data() + offset;
    return out;
  }

  std::span<const Row> rows() const { return rows_; }

  // The converted value of a container cell.
  const JsonValue* snapshot(PyObject* container) const {
    auto it = snapshots_.find(container);
    return it == snapshots_.end() ? nullptr : &it->second;
  }

 private:
  struct Alias {
    Py_hash_t hash = 0;
    PyObject* alias = nullptr;
    size_t slot = 0;
  };

  std::optional<size_t> slot_of(PyObject* key) const {
    Py_hash_t hash = PyObject_Hash(key);  // cached by the str
    for (size_t i = static_cast<size_t>(hash) & mask_; table_[i].alias; i = (i + 1) & mask_) {
      if (table_[i].hash == hash && same_str(table_[i].alias, key)) return table_[i].slot;
    }
    return std::nullopt;
  }

  // Cells of the next row, null until filed; its place in the buffer is patched in after the
  // scan. Valid until the next call.
  PyObject** file_cells() {
    size_t offset = cells_.size();
    cells_.resize(offset + width_, nullptr);
    filed_.emplace_back(rows_.size(), offset);
    rows_.push_back(nullptr);
    return cells_.data() + offset;
  }

  // A tuple or list of values in slot order. One at least as wide as the slots is read in place;
  // a shorter one lacks its last aliases. Every value is checked, as from_python converts it.
  Outcome scan_sequence(PyObject* row) {
    Py_ssize_t size = PySequence_Fast_GET_SIZE(row);
    PyObject** values = PySequence_Fast_ITEMS(row);
    for (Py_ssize_t k = 0; k < size; ++k) {
      PyObject* v = values[k];
      if (plain_scalar(v)) continue;
      if (!plain(v)) return Outcome::kSlow;
      if (static_cast<size_t>(k) < width_ && is_container(v)) {
        if (Outcome o = take_snapshot(v); o != Outcome::kFast) return o;
      }
    }
    if (static_cast<size_t>(size) >= width_) {
      rows_.push_back(values);
    } else {
      std::copy(values, values + size, file_cells());
    }
    return Outcome::kFast;
  }

  // A dict (subclasses included: from_python reads them through PyDict_Next as well).
  Outcome scan_row(PyObject* row, PyObject** cells) {
    if (Py_EnterRecursiveCall("")) {
      PyErr_Clear();
      return Outcome::kSlow;
    }
    Outcome out = Outcome::kFast;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* v = nullptr;
    for (size_t i = 0; out == Outcome::kFast && PyDict_Next(row, &pos, &key, &v); ++i) {
      // Rows made alike hold the same key objects in the same order: a key that is the previous
      // row's key at this position (alive: that row holds it) has the same slot.
      if (i == seen_.size()) seen_.emplace_back();
      Scratch::Seen& seen = seen_[i];
      if (seen.key != key) {
        if (!PyUnicode_CheckExact(key) || !str_converts(key)) {
          out = Outcome::kSlow;
          break;
        }
        seen = Scratch::Seen{key, slot_of(key)};
      }
      bool scalar = plain_scalar(v);
      if (!scalar && !plain(v)) {
        out = Outcome::kSlow;
      } else if (seen.slot) {
        cells[*seen.slot] = v;
        if (!scalar && is_container(v)) out = take_snapshot(v);
      }
    }
    Py_LeaveRecursiveCall();
    return out;
  }

  // Containers are converted once, as from_python would have; documents get fresh copies.
  Outcome take_snapshot(PyObject* v) {
    auto [it, added] = snapshots_.try_emplace(v);
    if (!added) return Outcome::kFast;
    if (from_python(v, it->second)) return Outcome::kFast;
    snapshots_.erase(it);
    return Outcome::kFailed;
  }

  size_t width_;
  std::vector<PyObject*>& cells_;
  std::vector<Row>& rows_;
  std::vector<std::pair<size_t, size_t>> filed_;  // (row, offset in cells_)
  std::vector<Scratch::Seen>& seen_;
  std::vector<Alias> table_;
  size_t mask_ = 0;
  std::vector<PyRef> aliases_;
  std::unordered_map<PyObject*, JsonValue> snapshots_;
};

// A value for the documents: a row's own object, borrowed (the rows outlive the call and no
// Python code runs meanwhile), or a new one, owned.
class Value {
 public:
  Value() = default;
  static Value borrowed(PyObject* o) {
    Value v;
    v.obj_ = o;
    return v;
  }
  static Value owned(PyRef r) {
    Value v;
    v.obj_ = r.get();
    v.ref_ = std::move(r);
    return v;
  }
  Value(Value&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)), ref_(std::move(o.ref_)) {}
  Value& operator=(Value&& o) noexcept {
    obj_ = std::exchange(o.obj_, nullptr);
    ref_ = std::move(o.ref_);
    return *this;
  }

  PyObject* get() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }
  PyObject* new_reference() { return ref_ ? ref_.release() : PyRef::borrow(obj_).release(); }

 private:
  PyObject* obj_ = nullptr;
  PyRef ref_;
};

// A cell read as a value of the JSON model.
struct View {
  JsonValue::Kind kind = JsonValue::Kind::kNull;
  bool flag = false;
  JsonNumber number = JsonNumber::from_unsigned(0);
  PyObject* str = nullptr;
  const JsonValue* tree = nullptr;
};

// Scanned rows in, Python documents out: cells are borrowed, output values are new references.
class PyRows {
 public:
  using Row = py::Row;
  using In = PyObject*;
  using Key = PyObject*;
  using Out = Value;
  using Obj = PyRef;
  using Target = PyObject*;
  struct Arr {
    PyRef list;
    Py_ssize_t next = 0;
  };

  explicit PyRows(const Scan& scan) : scan_(scan) {}

  bool key(std::string_view s, Key& out) {
    PyRef k = PyRef::steal(key_to_python(s));
    if (!k) return false;
    out = k.get();
    keys_.push_back(std::move(k));
    return true;
  }

  In cell(Row row, size_t slot) const { return row[slot]; }
  bool is_null(In v) const {
    return v == Py_None || (PyFloat_CheckExact(v) && !std::isfinite(PyFloat_AS_DOUBLE(v)));
  }
  std::optional<std::string_view> text(In v) const {
    if (!PyUnicode_CheckExact(v)) return std::nullopt;
    return utf8(v);
  }
  std::optional<double> number(In v) const {
    View w = view(v);
    if (w.kind != JsonValue::Kind::kNumber) return std::nullopt;
    return w.number.to_double();
  }

  uint64_t hash(In v) const {
    if (PyUnicode_CheckExact(v)) return str_hash(v);
    View w = view(v);
    uint64_t salt = static_cast<uint64_t>(w.kind) << 56;
    switch (w.kind) {
      case JsonValue::Kind::kNull:
        return salt;
      case JsonValue::Kind::kBool:
        return salt | w.flag;
      case JsonValue::Kind::kNumber:
        return number_hash(w.number, false);
      case JsonValue::Kind::kString:
        return str_hash(w.str);
      case JsonValue::Kind::kArray:
      case JsonValue::Kind::kObject:
        return dialect::restore::identity_hash(*w.tree);
    }
    return salt;
  }
  bool equal(In a, In b) const {
    if (a == b) return true;
    if (both_str(a, b)) return same_str(a, b);
    View x = view(a);
    View y = view(b);
    if (x.kind != y.kind) return false;
    switch (x.kind) {
      case JsonValue::Kind::kNull:
        return true;
      case JsonValue::Kind::kBool:
        return x.flag == y.flag;
      case JsonValue::Kind::kNumber:
        return x.number == y.number;
      case JsonValue::Kind::kString:
        return same_str(x.str, y.str);
      case JsonValue::Kind::kArray:
      case JsonValue::Kind::kObject:
        return *x.tree == *y.tree;
    }
    return false;
  }
  uint64_t text_hash(In v) const {
    if (PyUnicode_CheckExact(v)) return str_hash(v);
    View w = view(v);
    switch (w.kind) {
      case JsonValue::Kind::kNumber:
        return number_hash(w.number, true);
      case JsonValue::Kind::kArray:
      case JsonValue::Kind::kObject:
        return dialect::restore::json_text_hash(*w.tree);
      case JsonValue::Kind::kNull:
      case JsonValue::Kind::kBool:
      case JsonValue::Kind::kString:
        return hash(v);
    }
    return 0;
  }
  bool same_text(In a, In b) const {
    if (both_str(a, b)) return same_str(a, b);
    View x = view(a);
    View y = view(b);
    if (x.kind != y.kind) return false;
    switch (x.kind) {
      case JsonValue::Kind::kNumber:
        if (x.number.kind() != JsonNumber::Kind::kFloat) return x.number == y.number;
        return y.number.kind() == JsonNumber::Kind::kFloat &&
               std::bit_cast<uint64_t>(x.number.float_value()) ==
                   std::bit_cast<uint64_t>(y.number.float_value());
      case JsonValue::Kind::kArray:
      case JsonValue::Kind::kObject:
        return dialect::restore::same_json_text(*x.tree, *y.tree);
      case JsonValue::Kind::kNull:
      case JsonValue::Kind::kBool:
      case JsonValue::Kind::kString:
        return equal(a, b);
    }
    return false;
  }

  // The row's own object where from_python and to_python would give an equal one back.
  bool copy(In v, Out& out) const {
    PyTypeObject* t = Py_TYPE(v);
    if (t == &PyLong_Type && !int_fits(v))
      return owned(PyFloat_FromDouble(view(v).number.to_double()), out);
    if (t == &PyFloat_Type && !std::isfinite(PyFloat_AS_DOUBLE(v))) v = Py_None;
    if (v == Py_None || t == &PyBool_Type || t == &PyLong_Type || t == &PyFloat_Type ||
        t == &PyUnicode_Type) {
      out = Value::borrowed(v);
      return true;
    }
    if (const JsonValue* tree = scan_.snapshot(v)) return owned(to_python(*tree), out);
    JsonValue converted;  // not reached: the scan admits nothing else
    return from_python(v, converted) && owned(to_python(converted), out);
  }
  bool from_json(JsonValue&& v, Out& out) const { return owned(to_python(v), out); }
  Out null_value() const { return Value::borrowed(Py_None); }
  Out boolean(bool b) const { return Value::borrowed(b ? Py_True : Py_False); }
  bool is_null_value(const Out& v) const { return v.get() == Py_None; }
  bool is_unset(const Out& v) const { return !v; }

  // A copy of a dict already holding the keys takes their table whole, so no key is hashed or
  // given a slot again; the values then replace the placeholders where they stand.
  bool whole_object(const std::vector<Key>& keys, std::vector<Out>& values, Out& out) {
    if (!template_) {
      PyRef t = PyRef::steal(PyDict_New());
      if (!t) return false;
      for (Key k : keys) {
        if (PyDict_SetItem(t.get(), k, Py_None) < 0) return false;
      }
      template_ = std::move(t);
    }
    PyRef d = PyRef::steal(PyDict_Copy(template_.get()));
    if (!d) return false;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (PyDict_SetItem(d.get(), keys[i], values[i].get()) < 0) return false;
    }
    out = Value::owned(std::move(d));
    return true;
  }

  bool make_object(size_t keys, Obj& out) const {
    out = PyRef::steal(_PyDict_NewPresized(static_cast<Py_ssize_t>(keys)));
    return static_cast<bool>(out);
  }
  Target target(Obj& o) const { return o.get(); }
  bool set(Target t, Key k, Out&& v, bool in_order) const {
    return in_order ? PyDict_SetItem(t, k, v.get()) == 0 : set_sorted(t, k, v.get());
  }
  bool enter(Target t, Key k, bool in_order, Target& child) const {
    if (PyObject* v = PyDict_GetItemWithError(t, k)) {
      child = PyDict_CheckExact(v) ? v : nullptr;
      return true;
    }
    if (PyErr_Occurred()) return false;
    PyRef d = PyRef::steal(PyDict_New());
    if (!d || !(in_order ? PyDict_SetItem(t, k, d.get()) == 0 : set_sorted(t, k, d.get()))) {
      return false;
    }
    child = d.get();  // the parent holds it
    return true;
  }
  bool finish_object(Obj&& o, Out& out) const {
    out = Value::owned(std::move(o));
    return true;
  }
  bool make_array(size_t n, Arr& a) const {
    a.list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(n)));
    return static_cast<bool>(a.list);
  }
  void push(Arr& a, Out&& v) const { PyList_SET_ITEM(a.list.get(), a.next++, v.new_reference()); }
  bool finish_array(Arr&& a, Out& out) const {
    out = Value::owned(std::move(a.list));
    return true;
  }

 private:
  static bool both_str(In a, In b) { return PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b); }

  View view(In v) const {
    View w;
    PyTypeObject* t = Py_TYPE(v);
    if (t == &PyBool_Type) {
      w.kind = JsonValue::Kind::kBool;
      w.flag = v == Py_True;
    } else if (t == &PyLong_Type) {
      if (int_number(v, w.number)) w.kind = JsonValue::Kind::kNumber;
    } else if (t == &PyFloat_Type) {
      double d = PyFloat_AS_DOUBLE(v);
      if (std::isfinite(d)) {
        w.kind = JsonValue::Kind::kNumber;
        w.number = JsonNumber::from_double(d);
      }
    } else if (t == &PyUnicode_Type) {
      w.kind = JsonValue::Kind::kString;
      w.str = v;
    } else if (const JsonValue* tree = scan_.snapshot(v)) {
      w.kind = tree->kind();
      w.tree = tree;
    }
    return w;
  }

  static uint64_t str_hash(PyObject* s) {
    constexpr uint64_t kSalt = static_cast<uint64_t>(JsonValue::Kind::kString) << 56;
    return kSalt ^ static_cast<uint64_t>(PyObject_Hash(s));  // cached by the str
  }

  // By value, or by the bits that decide the JSON text (-0.0 equals 0.0 only by value).
  static uint64_t number_hash(const JsonNumber& n, bool by_text) {
    uint64_t salt = static_cast<uint64_t>(n.kind()) << 60;
    switch (n.kind()) {
      case JsonNumber::Kind::kUnsigned:
        return salt ^ n.unsigned_value();
      case JsonNumber::Kind::kNegative:
        return salt ^ static_cast<uint64_t>(n.negative_value());
      case JsonNumber::Kind::kFloat: {
        double d = n.float_value();
        if (!by_text && d == 0) d = 0.0;
        return salt ^ std::bit_cast<uint64_t>(d);
      }
    }
    return salt;
  }

  // Inserts keeping the dict's keys in byte order (code point order is the same), as a
  // JsonObject holds them: objects entered below the document level may be filled out of order.
  static bool set_sorted(PyObject* dict, PyObject* key, PyObject* value) {
    PyObject* existing = PyDict_GetItemWithError(dict, key);
    if (!existing && PyErr_Occurred()) return false;
    if (existing) return PyDict_SetItem(dict, key, value) == 0;  // keeps its place
    PyObject* last = nullptr;
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    while (PyDict_Next(dict, &pos, &k, &v)) last = k;
    if (!last || PyUnicode_Compare(last, key) < 0) return PyDict_SetItem(dict, key, value) == 0;
    std::vector<std::pair<PyRef, PyRef>> items;
    pos = 0;
    while (PyDict_Next(dict, &pos, &k, &v)) items.emplace_back(PyRef::borrow(k), PyRef::borrow(v));
    items.emplace_back(PyRef::borrow(key), PyRef::borrow(value));
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
      return PyUnicode_Compare(a.first.get(), b.first.get()) < 0;
    });
    PyDict_Clear(dict);
    for (const auto& [ik, iv] : items) {
      if (PyDict_SetItem(dict, ik.get(), iv.get()) < 0) return false;
    }
    return true;
  }

  // Takes a new reference, which is nullptr when Python failed.
  static bool owned(PyObject* o, Out& out) {
    out = Value::owned(PyRef::steal(o));
    return o != nullptr;
  }

  const Scan& scan_;
  std::vector<PyRef> keys_;
  PyRef template_;
};

PyObject* restore_converted(const JsonValue& shape, PyObject* rows) {
  JsonValue converted;
  if (!from_python(rows, converted)) return nullptr;
  return json_result(dialect::restore_rows(shape, converted));
}

// The cells of an exact tuple or list whole enough to hold every slot, else nullptr.
PyObject** whole_row(PyObject* row, size_t width) {
  if (!PyTuple_CheckExact(row) && !PyList_CheckExact(row)) return nullptr;
  if (static_cast<size_t>(PySequence_Fast_GET_SIZE(row)) < width) return nullptr;
  return PySequence_Fast_ITEMS(row);
}

// Tuples and lists of scalars under a shape without nesting: each row is checked and folded in
// the same pass, so every cell is read once while it is in cache. kSlow when a row needs the
// scan (another row type, a container, a value from_python handles otherwise); nothing of this
// attempt is left behind then.
Outcome restore_flat(const dialect::RowShape& shape, const Slots& slots, PyObject* rows,
                     Scratch& scratch, const Scan& scan, Value& docs) {
  Py_ssize_t n = PySequence_Fast_GET_SIZE(rows);
  PyObject** items = PySequence_Fast_ITEMS(rows);
  if (n == 0 || (!PyTuple_CheckExact(items[0]) && !PyList_CheckExact(items[0]))) {
    return Outcome::kSlow;
  }
  PyRows policy(scan);
  Restorer<PyRows> restorer(policy, shape, slots, scratch.work);
  if (!restorer.open_flat(static_cast<size_t>(n))) {
    return restorer.flat_failed() ? Outcome::kFailed : Outcome::kSlow;
  }
  size_t width = slots.aliases.size();
  std::vector<PyObject*> padded(width);
  // Later rows are asked for while this one is folded: the row, then once it has arrived its
  // cells, then the identity's slot in the index.
  constexpr Py_ssize_t kAhead = 8;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (i + 3 * kAhead < n) {
      auto* later = reinterpret_cast<const char*>(items[i + 3 * kAhead]);
      __builtin_prefetch(later);
      __builtin_prefetch(later + 64);
    }
    if (i + 2 * kAhead < n) {
      if (PyObject** later = whole_row(items[i + 2 * kAhead], width)) {
        for (size_t k = 0; k < width; ++k) __builtin_prefetch(later[k]);
      }
    }
    if (i + kAhead < n) {
      if (PyObject** later = whole_row(items[i + kAhead], width)) restorer.prefetch_flat(later);
    }
    PyObject* row = items[i];
    if (!PyTuple_CheckExact(row) && !PyList_CheckExact(row)) return Outcome::kSlow;
    Py_ssize_t size = PySequence_Fast_GET_SIZE(row);
    PyObject** values = PySequence_Fast_ITEMS(row);
    for (Py_ssize_t k = 0; k < size; ++k) {
      PyObject* v = values[k];
      if (!plain_scalar(v) && (is_container(v) || !plain(v))) return Outcome::kSlow;
    }
    Row cells = values;
    if (static_cast<size_t>(size) < width) {
      // A shorter row lacks its last aliases.
      std::fill(std::copy(values, values + size, padded.begin()), padded.end(), nullptr);
      cells = padded.data();
    }
    if (!restorer.add_flat(cells)) return Outcome::kFailed;
  }
  return restorer.close_flat(docs) ? Outcome::kFast : Outcome::kFailed;
}

// The documents, or nullptr with an error set; `slow` when the rows need the converting path.
PyObject* restore_fast(const JsonValue& shape_json, PyObject* rows, bool& slow) {
  auto shape = dialect::restore::parse_shape(shape_json);
  Slots slots = shape ? Slots(*shape) : Slots();
  GcPause pause;
  ScratchLease scratch;
  Scan scan(slots, scratch.get());
  if (shape && scan.ready()) {
    Value docs;
    switch (restore_flat(*shape, slots, rows, scratch.get(), scan, docs)) {
      case Outcome::kFast:
        return docs.new_reference();
      case Outcome::kFailed:
        return nullptr;
      case Outcome::kSlow:
        break;
    }
  }
  switch (scan.run(rows)) {
    case Outcome::kSlow:
      slow = true;
      return nullptr;
    case Outcome::kFailed:
      return nullptr;
    case Outcome::kFast:
      break;
  }
  // Row errors come before shape errors, as when the rows were converted first.
  if (!shape) return raise_core_error(shape.error());
  PyRows policy(scan);
  Value docs;
  Restorer<PyRows> restorer(policy, *shape, slots, scratch.get().work);
  if (!restorer.run(scan.rows(), docs)) return nullptr;
  return docs.new_reference();
}

}  // namespace

PyObject* restore_host_rows(const JsonValue& shape, PyObject* rows) {
  if (!PyList_CheckExact(rows) && !PyTuple_CheckExact(rows)) return restore_converted(shape, rows);
  bool slow = false;
  PyObject* docs = restore_fast(shape, rows, slow);
  return slow ? restore_converted(shape, rows) : docs;
}

}  // namespace tamarind::py
