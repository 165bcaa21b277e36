// SQL dialect methods: statement translation and row restoration.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <unordered_map>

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

// The result's other keys, after the column keys.
enum ResultKey {
  kBackend = kKeys,
  kColumns,
  kIsWrite,
  kParams,
  kPresent,
  kReturning,
  kRowShape,
  kStmts,
  kText,
  kUnsupported,
  kWarnings,
  kAllKeys
};
constexpr std::string_view kResultKeys[size_t{kAllKeys} - size_t{kKeys}] = {
    "backend",  "columns", "isWrite", "params",      "present", "returning",
    "rowShape", "stmts",   "text",    "unsupported", "warnings"};

// Every key of the result, made once and kept for the life of the process. Borrowed
// references, or nullptr with an exception set.
PyObject* const* result_keys() {
  static PyObject* keys[kAllKeys] = {};
  if (keys[kAllKeys - 1]) return keys;
  for (size_t i = 0; i < kAllKeys; ++i) {
    if (keys[i]) continue;
    keys[i] = key_to_python(i < kKeys ? kColumnKeys[i] : kResultKeys[i - kKeys]);
    if (!keys[i]) return nullptr;
  }
  return keys;
}

// Takes `value` (a new reference or nullptr); false with an exception set on failure.
bool put(PyObject* dict, PyObject* key, PyObject* value) {
  PyRef v = PyRef::steal(value);
  return key && v && PyDict_SetItem(dict, key, v.get()) == 0;
}

bool put(PyObject* dict, std::string_view key, PyObject* value) {
  PyRef k = PyRef::steal(key_to_python(key));
  return put(dict, k.get(), value);
}

// As text_to_python(); ASCII text (all SQL we write but its names) is copied without decoding.
// New reference, or nullptr with an exception set.
PyObject* sql_to_python(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0;
  uint64_t high = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    high |= word;
  }
  for (; i < s.size(); ++i) high |= p[i];
  if (high & 0x8080808080808080ull) return text_to_python(s);
  PyObject* o = PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127);
  if (o) std::memcpy(PyUnicode_1BYTE_DATA(o), s.data(), s.size());
  return o;
}

PyObject* bool_to_python(bool b) {
  return PyBool_FromLong(b);
}

// New reference; nullptr with an exception set.
PyObject* texts_to_python(const std::vector<std::string>& texts, bool keys) {
  return list_of(texts.size(), [&](size_t i) {
    return keys ? key_to_python(texts[i]) : text_to_python(texts[i]);
  });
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

// A template that holds its alias too, and that alias.
struct NamedTemplate {
  PyObject* dict;
  PyObject* alias;
};

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Beyond this many aliases, columns take the bare template and are given their alias.
constexpr size_t kMaxNamedTemplates = 2048;

// column_template(flags) holding `alias` as well: a statement's aliases recur from call to call
// as its names do, and a copy then needs one key less. {nullptr, nullptr} when there is no
// room; nullptr dict with an exception set on failure. Borrowed references.
NamedTemplate named_template(unsigned flags, std::string_view alias, PyObject* const* keys) {
  static std::unordered_map<std::string, NamedTemplate, NameHash, std::equal_to<>>
      named[1u << std::size(kFlagKeys)];
  static size_t count = 0;
  auto& templates = named[flags];
  if (auto it = templates.find(alias); it != templates.end()) return it->second;
  if (count >= kMaxNamedTemplates) return {};
  PyObject* base = column_template(flags);
  if (!base) return {};
  PyRef dict = PyRef::steal(PyDict_Copy(base));
  PyRef name = PyRef::steal(key_to_python(alias));
  if (!dict || !name || PyDict_SetItem(dict.get(), keys[kAlias], name.get()) != 0) return {};
  ++count;
  NamedTemplate t{dict.release(), name.release()};
  templates.emplace(std::string(alias), t);
  return t;
}

PyObject* shape_to_python(const dialect::RowShape& shape, PyObject* const* keys);

// The column's path; segments equal to the previous column's (the relation names of a join's
// columns) or to its alias (a root column) share their str. New reference, or nullptr with an
// exception set.
PyObject* path_to_python(const dialect::ColumnShape& c, PyObject* alias,
                         const dialect::ColumnShape* prev, PyObject* prev_path) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(c.path.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < c.path.size(); ++i) {
    const std::string& segment = c.path[i];
    PyObject* item;
    if (prev && i < prev->path.size() && prev->path[i] == segment) {
      item = Py_NewRef(PyList_GET_ITEM(prev_path, static_cast<Py_ssize_t>(i)));
    } else if (segment == c.alias) {
      item = Py_NewRef(alias);
    } else {
      item = key_to_python(segment);
      if (!item) return nullptr;
    }
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// `prev`, `path`: the column before and its path list, or nulls; `path` is then set to this
// column's list (borrowed: the new dict holds it).
PyObject* column_to_python(const dialect::ColumnShape& c, PyObject* const* keys,
                           const dialect::ColumnShape* prev, PyObject*& path) {
  unsigned flags = flag_bits(c);
  NamedTemplate named = named_template(flags, c.alias, keys);
  if (!named.dict && PyErr_Occurred()) return nullptr;
  PyObject* tmpl = named.dict ? named.dict : column_template(flags);
  if (!tmpl) return nullptr;
  PyRef dict = PyRef::steal(PyDict_Copy(tmpl));
  if (!dict) return nullptr;
  PyRef ones = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(c.ones.size())));
  if (!ones) return nullptr;
  for (size_t i = 0; i < c.ones.size(); ++i) {
    PyList_SET_ITEM(ones.get(), static_cast<Py_ssize_t>(i), bool_to_python(c.ones[i]));
  }
  // Aliases and path segments are names that recur from call to call.
  PyRef alias = PyRef::steal(named.alias ? Py_NewRef(named.alias) : key_to_python(c.alias));
  if (!alias) return nullptr;
  PyObject* d = dict.get();
  PyRef own_path = PyRef::steal(path_to_python(c, alias.get(), prev, path));
  if (!own_path) return nullptr;
  path = own_path.get();
  bool ok = (named.dict || PyDict_SetItem(d, keys[kAlias], alias.get()) == 0) &&
            put(d, keys[kOnes], ones.release()) && put(d, keys[kPath], own_path.release()) &&
            (!c.sub_shape || put(d, keys[kSubShape], shape_to_python(*c.sub_shape, keys)));
  return ok ? dict.release() : nullptr;
}

PyObject* shape_to_python(const dialect::RowShape& shape, PyObject* const* keys) {
  PyRef columns = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(shape.columns.size())));
  if (!columns) return nullptr;
  const dialect::ColumnShape* prev = nullptr;
  PyObject* prev_path = nullptr;
  for (size_t i = 0; i < shape.columns.size(); ++i) {
    PyObject* c = column_to_python(shape.columns[i], keys, prev, prev_path);
    if (!c) return nullptr;
    PyList_SET_ITEM(columns.get(), static_cast<Py_ssize_t>(i), c);
    prev = &shape.columns[i];
  }
  PyRef dict = PyRef::steal(_PyDict_NewPresized(2));
  if (!dict || !put(dict.get(), keys[kColumns], columns.release()) ||
      !put(dict.get(), keys[kPresent], key_to_python(shape.present))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* values_to_python(const value::JsonArray& values) {
  return list_of(values.size(), [&](size_t i) { return to_python(values[i]); });
}

PyObject* row_shape_to_python(const std::optional<dialect::RowShape>& shape,
                              PyObject* const* keys) {
  if (!shape) return Py_NewRef(Py_None);
  return shape_to_python(*shape, keys);
}

PyObject* statement_to_python(const dialect::SqlStatement& stmt, PyObject* const* keys) {
  PyRef dict = PyRef::steal(_PyDict_NewPresized(5));
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  bool ok = put(d, keys[kIsWrite], bool_to_python(stmt.is_write)) &&
            put(d, keys[kParams], values_to_python(stmt.params)) &&
            put(d, keys[kReturning], texts_to_python(stmt.returning, false)) &&
            put(d, keys[kRowShape], row_shape_to_python(stmt.row_shape, keys)) &&
            put(d, keys[kText], sql_to_python(stmt.text));
  return ok ? dict.release() : nullptr;
}

PyObject* translation_to_python(const dialect::Translation& t) {
  PyObject* const* keys = result_keys();
  if (!keys) return nullptr;
  PyRef stmts = PyRef::steal(PyList_New(1));
  if (!stmts) return nullptr;
  PyObject* stmt = statement_to_python(t.stmt, keys);
  if (!stmt) return nullptr;
  PyList_SET_ITEM(stmts.get(), 0, stmt);
  PyRef dict = PyRef::steal(_PyDict_NewPresized(4));
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  bool ok = put(d, keys[kBackend], key_to_python(t.backend)) &&
            put(d, keys[kStmts], stmts.release()) &&
            put(d, keys[kUnsupported], values_to_python(t.notes.unsupported)) &&
            put(d, keys[kWarnings], texts_to_python(t.notes.warnings, false));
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
