#pragma once

#include "methods/py_ref.h"
#include "value/json_value.h"

namespace tamarind::py {

inline constexpr const char* kUnsupportedType =
    "不支持的 Python 类型（需为 None/bool/int/float/str/list/tuple/dict）";

// Gives one call the whole nesting allowance of from_python. The count belongs to the thread
// and to the call: another thread paused inside a deep conversion does not use it up, and a call
// made by host code in the middle of a conversion counts from zero until it returns.
class ConversionScope {
 public:
  ConversionScope();
  ~ConversionScope();
  ConversionScope(const ConversionScope&) = delete;
  ConversionScope& operator=(const ConversionScope&) = delete;

 private:
  int outer_depth_;
};

// Counts `n` containers around a value converted on its own, so that it meets the nesting cap it
// would meet inside them.
class Enclosing {
 public:
  explicit Enclosing(int n);
  ~Enclosing();
  Enclosing(const Enclosing&) = delete;
  Enclosing& operator=(const Enclosing&) = delete;

 private:
  int n_;
};

// False with a Python exception set when any part of the object cannot be converted.
bool from_python(PyObject* obj, value::JsonValue& out);
// What from_python would say of the object, without building its value: false with the same
// exception. `same` tells whether converting and converting back gives equal objects of the
// same types, so that the object may stand for its value.
bool check_python(PyObject* obj, bool& same);
// The same for one element of a list, and its conversion: both count the list around it.
bool check_element(PyObject* item, bool& same);
bool element_from_python(PyObject* item, value::JsonValue& out);
// New reference; nullptr only when Python runs out of memory.
PyObject* to_python(const value::JsonValue& v);
// New reference to a str made from UTF-8 text that may come from outside Python.
PyObject* text_to_python(std::string_view s);
// New reference to a dict key: short keys come from a cache of interned strs, so repeated keys
// cost neither a decode nor a hash.
PyObject* key_to_python(std::string_view s);

// New reference to a list of `n` items, item i being make(i) (a new reference); nullptr with the
// exception set when an item fails.
template <class Make>
PyObject* list_of(size_t n, Make&& make) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return nullptr;
  for (size_t i = 0; i < n; ++i) {
    PyObject* item = make(i);
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

}  // namespace tamarind::py
