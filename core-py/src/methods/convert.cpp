#include "methods/convert.h"

#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace tamarind::py {

using value::JsonArray;
using value::JsonNumber;
using value::JsonObject;
using value::JsonValue;

namespace {

bool convert_int(PyObject* obj, JsonValue& out) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (overflow == 0) {
    if (v == -1 && PyErr_Occurred()) return false;
    out = JsonValue::from_int(v);
    return true;
  }
  if (overflow > 0) {
    unsigned long long u = PyLong_AsUnsignedLongLong(obj);
    if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      out = JsonValue::from_unsigned(u);
      return true;
    }
    PyErr_Clear();
  }
  double d = PyLong_AsDouble(obj);
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, "整数超出 valuekit 可表示范围");
    return false;
  }
  out = std::isfinite(d) ? JsonValue::from_double(d) : JsonValue();
  return true;
}

void convert_float(double d, JsonValue& out) {
  out = std::isfinite(d) ? JsonValue::from_double(d) : JsonValue();
}

// The UTF-8 text of a str; a compact ASCII str is read in place, without a call.
const char* utf8_of(PyObject* str, Py_ssize_t* n) {
  if (PyUnicode_IS_COMPACT_ASCII(str)) {
    *n = PyUnicode_GET_LENGTH(str);
    return static_cast<const char*>(PyUnicode_DATA(str));
  }
  return PyUnicode_AsUTF8AndSize(str, n);
}

bool convert_str(PyObject* obj, JsonValue& out) {
  Py_ssize_t n = 0;
  const char* s = utf8_of(obj, &n);
  if (!s) return false;
  out.emplace_string(std::string_view(s, static_cast<size_t>(n)));
  return true;
}

// Lists are read by index so that a list mutated by host code during conversion stays safe.
bool convert_list(PyObject* obj, JsonValue& out) {
  JsonArray items;
  items.reserve(static_cast<size_t>(PyList_GET_SIZE(obj)));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(obj, i));
    if (!from_python(item.get(), items.emplace_back())) return false;
  }
  out = JsonValue(std::move(items));
  return true;
}

bool convert_tuple(PyObject* obj, JsonValue& out) {
  JsonArray items;
  Py_ssize_t n = PyTuple_GET_SIZE(obj);
  items.resize(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!from_python(PyTuple_GET_ITEM(obj, i), items[static_cast<size_t>(i)])) return false;
  }
  out = JsonValue(std::move(items));
  return true;
}

bool convert_iterable(PyObject* obj, JsonValue& out) {
  PyRef it = PyRef::steal(PyObject_GetIter(obj));
  if (!it) return false;
  JsonArray items;
  while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) {
    if (!from_python(item.get(), items.emplace_back())) return false;
  }
  if (PyErr_Occurred()) return false;
  out = JsonValue(std::move(items));
  return true;
}

// The key's text: the str itself, or what str() makes of another key (held in `owner`).
const char* key_text(PyObject* key, PyRef& owner, Py_ssize_t* n) {
  owner = PyUnicode_Check(key) ? PyRef::borrow(key) : PyRef::steal(PyObject_Str(key));
  return owner ? utf8_of(owner.get(), n) : nullptr;
}

bool convert_dict(PyObject* obj, JsonValue& out) {
  JsonObject members;
  Py_ssize_t size = PyDict_GET_SIZE(obj);
  members.reserve(static_cast<size_t>(size));
  Py_ssize_t pos = 0;
  PyObject* k = nullptr;
  PyObject* v = nullptr;
  while (PyDict_Next(obj, &pos, &k, &v)) {
    // Host code (a key's __str__, a nested iterator) may mutate the dict under us.
    PyRef key = PyRef::borrow(k);
    PyRef val = PyRef::borrow(v);
    PyRef owner;
    Py_ssize_t n = 0;
    const char* text = key_text(key.get(), owner, &n);
    if (!text) return false;
    // Converted in place: the member is dropped with the whole object on failure.
    JsonValue& member = members.emplace_unsorted(std::string_view(text, static_cast<size_t>(n)));
    if (!from_python(val.get(), member)) return false;
    if (PyDict_GET_SIZE(obj) != size) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      return false;
    }
  }
  members.normalise();
  out = JsonValue(std::move(members));
  return true;
}

// Nesting of the conversion running on this thread, in its call.
thread_local int tl_depth = 0;

// The core walks values recursively: past this depth its own stack would be at risk even when
// the host raised Python's recursion limit.
constexpr int kMaxDepth = 1024;

// One level of container nesting, released however the conversion leaves it.
class Level {
 public:
  Level() : entered_(Py_EnterRecursiveCall(" while converting a value") == 0) {
    if (entered_) ++tl_depth;
  }
  ~Level() {
    if (!entered_) return;
    --tl_depth;
    Py_LeaveRecursiveCall();
  }
  Level(const Level&) = delete;
  Level& operator=(const Level&) = delete;
  bool entered() const { return entered_; }

 private:
  bool entered_;
};

// Containers recurse; the guard turns hostile nesting into RecursionError.
template <class F>
bool guarded(F&& f) {
  if (tl_depth >= kMaxDepth) {
    PyErr_Format(PyExc_RecursionError,
                 "maximum nesting depth of %d exceeded while converting a value", kMaxDepth);
    return false;
  }
  Level level;
  return level.entered() && f();
}

}  // namespace

Enclosing::Enclosing(int n) : n_(n) {
  tl_depth += n;
}
Enclosing::~Enclosing() {
  tl_depth -= n_;
}

ConversionScope::ConversionScope() : outer_depth_(std::exchange(tl_depth, 0)) {}
ConversionScope::~ConversionScope() {
  tl_depth = outer_depth_;
}

bool from_python(PyObject* obj, JsonValue& out) {
  PyTypeObject* t = Py_TYPE(obj);
  // Exact types first, so bool never takes the int path.
  if (obj == Py_None) {
    out = JsonValue();
    return true;
  }
  if (t == &PyBool_Type) {
    out = JsonValue(obj == Py_True);
    return true;
  }
  if (t == &PyLong_Type) return convert_int(obj, out);
  if (t == &PyFloat_Type) {
    convert_float(PyFloat_AS_DOUBLE(obj), out);
    return true;
  }
  if (t == &PyUnicode_Type) return convert_str(obj, out);
  if (t == &PyDict_Type) return guarded([&] { return convert_dict(obj, out); });
  if (t == &PyList_Type) return guarded([&] { return convert_list(obj, out); });
  if (t == &PyTuple_Type) return guarded([&] { return convert_tuple(obj, out); });
  // Subclasses, in rule order; their containers go through the iteration protocol.
  if (PyLong_Check(obj)) return convert_int(obj, out);
  if (PyFloat_Check(obj)) {
    convert_float(PyFloat_AS_DOUBLE(obj), out);
    return true;
  }
  if (PyUnicode_Check(obj)) return convert_str(obj, out);
  if (PyList_Check(obj) || PyTuple_Check(obj)) {
    return guarded([&] { return convert_iterable(obj, out); });
  }
  if (PyDict_Check(obj)) return guarded([&] { return convert_dict(obj, out); });
  PyErr_SetString(PyExc_TypeError, kUnsupportedType);
  return false;
}

namespace {

// The checks of the converters above, building nothing. `same` is cleared where conversion and
// back would not give the object itself: a subclass, a tuple, a key that is not a str, a float
// that is not finite, an integer past 64 bits.
bool check_value(PyObject* obj, bool& same);

// A value of a type whose check runs no host code: 1 when it passes, -1 when it fails (exception
// set), 0 when it is of another type.
inline int check_scalar(PyObject* obj, bool& same) {
  PyTypeObject* t = Py_TYPE(obj);
  if (t == &PyUnicode_Type) {
    Py_ssize_t n = 0;
    return PyUnicode_IS_COMPACT_ASCII(obj) || PyUnicode_AsUTF8AndSize(obj, &n) ? 1 : -1;
  }
  if (t == &PyLong_Type) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow == 0) return v == -1 && PyErr_Occurred() ? -1 : 1;
    JsonValue scratch;
    if (!convert_int(obj, scratch)) return -1;
    if (!scratch.is_number() || scratch.as_number().kind() == JsonNumber::Kind::kFloat) {
      same = false;
    }
    return 1;
  }
  if (t == &PyFloat_Type) {
    if (!std::isfinite(PyFloat_AS_DOUBLE(obj))) same = false;
    return 1;
  }
  return obj == Py_None || t == &PyBool_Type ? 1 : 0;
}

bool check_dict(PyObject* obj, bool& same) {
  Py_ssize_t size = PyDict_GET_SIZE(obj);
  Py_ssize_t pos = 0;
  PyObject* k = nullptr;
  PyObject* v = nullptr;
  while (PyDict_Next(obj, &pos, &k, &v)) {
    // The common member, an ASCII key and a scalar, runs no host code and needs no references.
    if (Py_TYPE(k) == &PyUnicode_Type && PyUnicode_IS_COMPACT_ASCII(k)) {
      int scalar = check_scalar(v, same);
      if (scalar < 0) return false;
      if (scalar > 0) continue;
    }
    PyRef key = PyRef::borrow(k);
    PyRef val = PyRef::borrow(v);
    bool plain_key = Py_TYPE(k) == &PyUnicode_Type;
    if (!plain_key) same = false;
    if (!plain_key || !PyUnicode_IS_COMPACT_ASCII(k)) {
      PyRef owner;
      Py_ssize_t n = 0;
      if (!key_text(key.get(), owner, &n)) return false;
    }
    if (!check_value(val.get(), same)) return false;
    if (PyDict_GET_SIZE(obj) != size) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      return false;
    }
  }
  return true;
}

bool check_list(PyObject* obj, bool& same) {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(obj, i));
    if (!check_value(item.get(), same)) return false;
  }
  return true;
}

bool check_value(PyObject* obj, bool& same) {
  if (int scalar = check_scalar(obj, same); scalar != 0) return scalar > 0;
  PyTypeObject* t = Py_TYPE(obj);
  if (t == &PyDict_Type) return guarded([&] { return check_dict(obj, same); });
  if (t == &PyList_Type) return guarded([&] { return check_list(obj, same); });
  same = false;
  JsonValue scratch;
  return from_python(obj, scratch);
}

}  // namespace

bool check_python(PyObject* obj, bool& same) {
  same = true;
  return check_value(obj, same);
}

bool check_element(PyObject* item, bool& same) {
  same = true;
  return guarded([&] { return check_value(item, same); });
}

bool element_from_python(PyObject* item, JsonValue& out) {
  return guarded([&] { return from_python(item, out); });
}

PyObject* text_to_python(std::string_view s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
  if (o || !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return o;
  PyErr_Clear();
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

namespace {

constexpr size_t kMaxCachedKey = 64;
constexpr size_t kMaxCachedValue = 32;

// Open addressing over a power-of-two table, never more than half full. A slot keeps the text's
// length and two words that cover texts of up to 16 bytes whole, so a probe usually settles
// without reading the str itself. Entries are never removed; the strs stay interned anyway.
// Only ASCII strs are kept, so their bytes are their text.
template <size_t kSlots>
class StrCache {
 public:
  static constexpr size_t kLimit = kSlots / 2;

  // The words a slot compares, and the hash. For up to 16 bytes the words hold every byte
  // (overlapping loads, no variable-length copy); longer texts compare their middle too.
  struct Key {
    uint64_t w0 = 0;
    uint64_t w1 = 0;
    uint32_t hash = 0;
  };

  static Key key_of(std::string_view s) {
    const char* p = s.data();
    size_t n = s.size();
    Key k;
    if (n >= 8) {
      k.w0 = load<uint64_t>(p);
      k.w1 = load<uint64_t>(p + n - 8);
    } else if (n >= 4) {
      k.w0 = (uint64_t{load<uint32_t>(p)} << 32) | load<uint32_t>(p + n - 4);
    } else if (n > 0) {
      auto byte = [&](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])}; };
      k.w0 = byte(0) << 16 | byte(n / 2) << 8 | byte(n - 1);
    }
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
    uint64_t h = n * kMul;
    auto mix = [&](uint64_t w) {
      h = (h ^ w) * kMul;
      h ^= h >> 32;
    };
    mix(k.w0);
    mix(k.w1);
    for (size_t i = 8; i + 16 <= n; i += 8) mix(load<uint64_t>(p + i));
    h *= kMul;
    k.hash = static_cast<uint32_t>(h ^ (h >> 29));
    return k;
  }

  size_t size() const { return size_; }

  // New reference, or nullptr with no exception when the text is not cached.
  PyObject* find(std::string_view s, const Key& k) const {
    for (size_t i = k.hash & (kSlots - 1);; i = (i + 1) & (kSlots - 1)) {
      const Slot& slot = slots_[i];
      if (!slot.str) return nullptr;
      if (slot.hash == k.hash && slot.len == s.size() && slot.w0 == k.w0 && slot.w1 == k.w1 &&
          (s.size() <= 16 || same_middle(slot.str, s))) {
        Py_INCREF(slot.str);
        return slot.str;
      }
    }
  }

  // Takes a new reference to `str`, an ASCII str of the text `s`, not cached yet.
  void add(std::string_view s, const Key& k, PyObject* str) {
    size_t i = k.hash & (kSlots - 1);
    while (slots_[i].str) i = (i + 1) & (kSlots - 1);
    slots_[i] = Slot{k.hash, static_cast<uint32_t>(s.size()), str, k.w0, k.w1};
    ++size_;
  }

 private:
  template <class T>
  static T load(const char* p) {
    T w;
    std::memcpy(&w, p, sizeof w);
    return w;
  }

  // Bytes 8 .. n-8, which the slot's words leave out; word-wise and inline.
  static bool same_middle(PyObject* str, std::string_view s) {
    const char* a = static_cast<const char*>(PyUnicode_DATA(str));
    for (size_t i = 8; i + 8 < s.size(); i += 8) {
      if (load<uint64_t>(a + i) != load<uint64_t>(s.data() + i)) return false;
    }
    return true;
  }

  struct Slot {
    uint32_t hash = 0;
    uint32_t len = 0;
    PyObject* str = nullptr;
    uint64_t w0 = 0;
    uint64_t w1 = 0;
  };
  std::vector<Slot> slots_ = std::vector<Slot>(kSlots);
  size_t size_ = 0;
};

// Keys, and short texts of values (the operators, kinds and names that plans repeat), have
// caches of their own: the values of documents fill a cache once and then miss in it on every
// later call, and in a table this small a miss stays in cache.
using KeyCache = StrCache<8192>;
using ValueCache = StrCache<1024>;

// Both live as long as the process.
template <class Cache>
Cache& str_cache() {
  static auto* cache = new Cache();
  return *cache;
}

// New reference.
template <class Cache>
PyObject* cached_str(std::string_view s) {
  Cache& cache = str_cache<Cache>();
  typename Cache::Key key = Cache::key_of(s);
  if (PyObject* hit = cache.find(s, key)) return hit;
  PyObject* str = text_to_python(s);
  if (!str || cache.size() >= Cache::kLimit || !PyUnicode_IS_ASCII(str)) return str;
  PyUnicode_InternInPlace(&str);
  Py_INCREF(str);
  cache.add(s, key, str);
  return str;
}

}  // namespace

PyObject* key_to_python(std::string_view s) {
  if (s.size() > kMaxCachedKey) return text_to_python(s);
  return cached_str<KeyCache>(s);
}

namespace {

PyObject* number_to_python(const JsonNumber& n) {
  switch (n.kind()) {
    case JsonNumber::Kind::kUnsigned:
      return PyLong_FromUnsignedLongLong(n.unsigned_value());
    case JsonNumber::Kind::kNegative:
      return PyLong_FromLongLong(n.negative_value());
    case JsonNumber::Kind::kFloat:
      return PyFloat_FromDouble(n.float_value());
  }
  return nullptr;
}

}  // namespace

PyObject* to_python(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::kNull:
      Py_RETURN_NONE;
    case JsonValue::Kind::kBool:
      return PyBool_FromLong(v.as_bool());
    case JsonValue::Kind::kNumber:
      return number_to_python(v.as_number());
    case JsonValue::Kind::kString: {
      // Plans repeat the same short texts (operators, kinds, collection names) on every call.
      const std::string& text = v.as_string();
      if (text.size() > kMaxCachedValue) return text_to_python(text);
      return cached_str<ValueCache>(text);
    }
    case JsonValue::Kind::kArray: {
      const JsonArray& items = v.as_array();
      return list_of(items.size(), [&](size_t i) { return to_python(items[i]); });
    }
    case JsonValue::Kind::kObject: {
      PyRef dict = PyRef::steal(_PyDict_NewPresized(static_cast<Py_ssize_t>(v.as_object().size())));
      if (!dict) return nullptr;
      for (const auto& [key, item] : v.as_object()) {
        PyRef k = PyRef::steal(key_to_python(key));
        PyRef val = PyRef::steal(to_python(item));
        if (!k || !val || PyDict_SetItem(dict.get(), k.get(), val.get()) < 0) return nullptr;
      }
      return dict.release();
    }
  }
  return nullptr;
}

}  // namespace tamarind::py
