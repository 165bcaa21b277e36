#include "methods/convert.h"

#include <cmath>
#include <string>
#include <unordered_map>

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

bool convert_str(PyObject* obj, JsonValue& out) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
  if (!s) return false;
  out = JsonValue(std::string(s, static_cast<size_t>(n)));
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

bool convert_key(PyObject* key, std::string& out) {
  PyRef text = PyUnicode_Check(key) ? PyRef::borrow(key) : PyRef::steal(PyObject_Str(key));
  if (!text) return false;
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(text.get(), &n);
  if (!s) return false;
  out.assign(s, static_cast<size_t>(n));
  return true;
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
    std::string text;
    JsonValue item;
    if (!convert_key(key.get(), text) || !from_python(val.get(), item)) return false;
    if (PyDict_GET_SIZE(obj) != size) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      return false;
    }
    members.append_unsorted(std::move(text), std::move(item));
  }
  members.normalise();
  out = JsonValue(std::move(members));
  return true;
}

// Containers recurse; the guard turns hostile nesting into RecursionError.
template <class F>
bool guarded(F&& f) {
  if (Py_EnterRecursiveCall(" while converting a value")) return false;
  bool ok = f();
  Py_LeaveRecursiveCall();
  return ok;
}

}  // namespace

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

PyObject* text_to_python(std::string_view s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
  if (o || !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return o;
  PyErr_Clear();
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

namespace {

struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

constexpr size_t kKeyCacheLimit = 8192;
constexpr size_t kMaxCachedKey = 64;

}  // namespace

PyObject* key_to_python(std::string_view s) {
  // Lives as long as the process: the strs stay interned either way.
  static auto* cache = new std::unordered_map<std::string, PyObject*, KeyHash, std::equal_to<>>();
  if (s.size() > kMaxCachedKey) return text_to_python(s);
  if (auto it = cache->find(s); it != cache->end()) {
    Py_INCREF(it->second);
    return it->second;
  }
  PyObject* key = text_to_python(s);
  if (!key || cache->size() >= kKeyCacheLimit) return key;
  PyUnicode_InternInPlace(&key);
  Py_INCREF(key);
  cache->emplace(std::string(s), key);
  return key;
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
    case JsonValue::Kind::kString:
      return text_to_python(v.as_string());
    case JsonValue::Kind::kArray: {
      const JsonArray& items = v.as_array();
      PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
      if (!list) return nullptr;
      for (size_t i = 0; i < items.size(); ++i) {
        PyObject* item = to_python(items[i]);
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
      }
      return list.release();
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
