// SQL dialect methods: statement translation and row restoration.
#include <algorithm>
#include <iterator>

#include "dialect/translate.h"
#include "methods/binder.h"
#include "methods/convert.h"
#include "methods/rows.h"

namespace tamarind::py {

namespace {

PyObject* m_restore_rows(RegistryObject&, Args& a) {
  return restore_host_rows(a[0].json, a[1].object);
}

// The result is built straight from the translation: the same dict that to_python gives for
// Translation::to_json(), keys in the same (sorted) order, without the JsonValue in between.

// The keys of a row shape's column, in their sorted order.
enum ColumnKey { kAlias, kAlways, kBool, kIsArray, kJson, kOne, kOnes, kPath, kSubShape, kKeys };
constexpr std::string_view kColumnKeys[kKeys] = {"alias", "always", "bool", "isArray", "json",
                                                 "one",   "ones",   "path", "subShape"};

// Takes `value` (a new reference or nullptr); false with an exception set on failure.
bool put(PyObject* dict, PyObject* key, PyObject* value) {
  PyRef v = PyRef::steal(value);
  return key && v && PyDict_SetItem(dict, key, v.get()) == 0;
}

bool put(PyObject* dict, std::string_view key, PyObject* value) {
  PyRef k = PyRef::steal(key_to_python(key));
  return put(dict, k.get(), value);
}

PyObject* bool_to_python(bool b) {
  return PyBool_FromLong(b);
}

// New reference; nullptr with an exception set.
PyObject* texts_to_python(const std::vector<std::string>& texts, bool keys) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < texts.size(); ++i) {
    PyObject* item = keys ? key_to_python(texts[i]) : text_to_python(texts[i]);
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// The flags of a column, one bit each, in key order.
constexpr ColumnKey kFlagKeys[] = {kAlways, kBool, kIsArray, kJson, kOne};

unsigned flag_bits(const dialect::ColumnShape& c) {
  return (c.always ? 1u : 0u) | (c.is_bool ? 2u : 0u) | (c.is_array ? 4u : 0u) |
         (c.json ? 8u : 0u) | (c.one ? 16u : 0u);
}

// A column dict with every key in order and the given flags, copied for each column and then
// given its own alias, path and lists: cheaper than inserting nine keys into a fresh dict. The
// templates are never handed out. Borrowed reference, or nullptr with an exception set.
PyObject* column_template(unsigned flags) {
  static PyObject* templates[1u << std::size(kFlagKeys)] = {};
  PyObject*& tmpl = templates[flags];
  if (tmpl) return tmpl;
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (size_t i = 0; i < kKeys; ++i) {
    PyObject* v = nullptr;
    if (i == kAlias) {
      v = PyUnicode_FromStringAndSize("", 0);
    } else if (i == kOnes || i == kPath) {
      v = PyList_New(0);
    } else if (i == kSubShape) {
      v = Py_NewRef(Py_None);
    } else {
      size_t bit = std::find(std::begin(kFlagKeys), std::end(kFlagKeys), i) - std::begin(kFlagKeys);
      v = bool_to_python(flags & (1u << bit));
    }
    if (!put(dict.get(), kColumnKeys[i], v)) return nullptr;
  }
  tmpl = dict.release();
  return tmpl;
}

PyObject* shape_to_python(const dialect::RowShape& shape, const std::array<PyRef, kKeys>& keys);

PyObject* column_to_python(const dialect::ColumnShape& c, const std::array<PyRef, kKeys>& keys) {
  PyObject* tmpl = column_template(flag_bits(c));
  if (!tmpl) return nullptr;
  PyRef dict = PyRef::steal(PyDict_Copy(tmpl));
  if (!dict) return nullptr;
  PyRef ones = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(c.ones.size())));
  if (!ones) return nullptr;
  for (size_t i = 0; i < c.ones.size(); ++i) {
    PyList_SET_ITEM(ones.get(), static_cast<Py_ssize_t>(i), bool_to_python(c.ones[i]));
  }
  PyObject* d = dict.get();
  // Aliases and path segments are names that recur from call to call.
  bool ok = put(d, keys[kAlias].get(), key_to_python(c.alias)) &&
            put(d, keys[kOnes].get(), ones.release()) &&
            put(d, keys[kPath].get(), texts_to_python(c.path, true)) &&
            (!c.sub_shape || put(d, keys[kSubShape].get(), shape_to_python(*c.sub_shape, keys)));
  return ok ? dict.release() : nullptr;
}

PyObject* shape_to_python(const dialect::RowShape& shape, const std::array<PyRef, kKeys>& keys) {
  PyRef columns = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(shape.columns.size())));
  if (!columns) return nullptr;
  for (size_t i = 0; i < shape.columns.size(); ++i) {
    PyObject* c = column_to_python(shape.columns[i], keys);
    if (!c) return nullptr;
    PyList_SET_ITEM(columns.get(), static_cast<Py_ssize_t>(i), c);
  }
  PyRef dict = PyRef::steal(_PyDict_NewPresized(2));
  if (!dict || !put(dict.get(), "columns", columns.release()) ||
      !put(dict.get(), "present", text_to_python(shape.present))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* values_to_python(const value::JsonArray& values) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* item = to_python(values[i]);
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* row_shape_to_python(const std::optional<dialect::RowShape>& shape) {
  if (!shape) return Py_NewRef(Py_None);
  std::array<PyRef, kKeys> keys;
  for (size_t i = 0; i < kKeys; ++i) {
    keys[i] = PyRef::steal(key_to_python(kColumnKeys[i]));
    if (!keys[i]) return nullptr;
  }
  return shape_to_python(*shape, keys);
}

PyObject* statement_to_python(const dialect::SqlStatement& stmt) {
  PyRef dict = PyRef::steal(_PyDict_NewPresized(5));
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  bool ok = put(d, "isWrite", bool_to_python(stmt.is_write)) &&
            put(d, "params", values_to_python(stmt.params)) &&
            put(d, "returning", texts_to_python(stmt.returning, false)) &&
            put(d, "rowShape", row_shape_to_python(stmt.row_shape)) &&
            put(d, "text", text_to_python(stmt.text));
  return ok ? dict.release() : nullptr;
}

PyObject* translation_to_python(const dialect::Translation& t) {
  PyRef stmts = PyRef::steal(PyList_New(1));
  if (!stmts) return nullptr;
  PyObject* stmt = statement_to_python(t.stmt);
  if (!stmt) return nullptr;
  PyList_SET_ITEM(stmts.get(), 0, stmt);
  PyRef dict = PyRef::steal(_PyDict_NewPresized(4));
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  bool ok = put(d, "backend", text_to_python(t.backend)) && put(d, "stmts", stmts.release()) &&
            put(d, "unsupported", values_to_python(t.notes.unsupported)) &&
            put(d, "warnings", texts_to_python(t.notes.warnings, false));
  return ok ? dict.release() : nullptr;
}

PyObject* m_dialect_translate(RegistryObject& self, Args& a) {
  auto t = dialect::translate_command(self.state->core, *a[0].dialect, a[1].json);
  if (!t) return raise_core_error(t.error());
  return translation_to_python(*t);
}

constexpr ParamSpec kTranslate[] = {{"backend", ParamKind::kBackend, true},
                                    {"cmd", ParamKind::kJson, true}};
// The rows stay Python objects: restore_host_rows reads them in place.
constexpr ParamSpec kRestoreRows[] = {{"shape", ParamKind::kJson, true},
                                      {"rows", ParamKind::kCallable, true}};

const MethodSpec kMethods[] = {
    {"dialect_translate", kTranslate, Access::kShared, m_dialect_translate, ""},
    {"restore_rows", kRestoreRows, Access::kShared, m_restore_rows, ""},
};

}  // namespace

std::span<const MethodSpec> dialect_methods() {
  return kMethods;
}

}  // namespace tamarind::py
