// SQL dialect methods: statement translation and row restoration.
#include <algorithm>
#include <iterator>
#include <string>

#include "dialect/catalogue.h"
#include "dialect/raw.h"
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

PyObject* shape_to_python(const dialect::RowShape& shape, PyObject* const* keys);

PyObject* column_to_python(const dialect::ColumnShape& c, PyObject* const* keys) {
  PyObject* tmpl = column_template(flag_bits(c));
  if (!tmpl) return nullptr;
  PyRef dict = PyRef::steal(PyDict_Copy(tmpl));
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  // Aliases and path segments are names that recur from call to call.
  bool ok = put(d, keys[kAlias], key_to_python(c.alias)) &&
            put(d, keys[kOnes],
                list_of(c.ones.size(), [&](size_t i) { return bool_to_python(c.ones[i]); })) &&
            put(d, keys[kPath], texts_to_python(c.path, true)) &&
            (!c.sub_shape || put(d, keys[kSubShape], shape_to_python(*c.sub_shape, keys)));
  return ok ? dict.release() : nullptr;
}

PyObject* shape_to_python(const dialect::RowShape& shape, PyObject* const* keys) {
  PyRef dict = PyRef::steal(_PyDict_NewPresized(2));
  auto column = [&](size_t i) { return column_to_python(shape.columns[i], keys); };
  if (!dict || !put(dict.get(), keys[kColumns], list_of(shape.columns.size(), column)) ||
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
            put(d, keys[kText], text_to_python(stmt.text));
  return ok ? dict.release() : nullptr;
}

PyObject* translation_to_python(const dialect::Translation& t) {
  PyObject* const* keys = result_keys();
  if (!keys) return nullptr;
  PyRef stmts = PyRef::steal(list_of(1 + t.then.size(), [&](size_t i) {
    return statement_to_python(i == 0 ? t.stmt : t.then[i - 1], keys);
  }));
  if (!stmts) return nullptr;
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

// The rows are converted only once the backend is known to be one.
PyObject* m_schema_from_rows(RegistryObject&, Args& a) {
  value::JsonValue rows;
  if (!from_python(a[0].object, rows)) return nullptr;
  return to_python(dialect::schema_from_rows(rows, *a[1].dialect));
}

PyObject* m_merge_schema(RegistryObject&, Args& a) {
  return to_python(dialect::merge_schema(a[0].json, a[1].json));
}

PyObject* m_raw_stmt_compile(RegistryObject&, Args& a) {
  std::optional<bool> is_write;
  if (a[3].present) is_write = a[3].flag;
  return json_result(dialect::raw_stmt_compile(*a[0].dialect, a[1].text, a.json(2), is_write));
}

constexpr ParamSpec kTranslate[] = {{"backend", ParamKind::kBackend, true},
                                    {"cmd", ParamKind::kJson, true}};
// The rows stay Python objects: restore_host_rows reads them in place.
constexpr ParamSpec kRestoreRows[] = {{"shape", ParamKind::kJson, true},
                                      {"rows", ParamKind::kCallable, true}};

constexpr ParamSpec kSchemaFromRows[] = {{"rows", ParamKind::kCallable, true},
                                         {"backend", ParamKind::kBackend, true}};
constexpr ParamSpec kMergeSchema[] = {{"base", ParamKind::kJson, true},
                                      {"overlay", ParamKind::kJson, true}};
constexpr ParamSpec kRawStmtCompile[] = {{"backend", ParamKind::kBackend, true},
                                         {"text", ParamKind::kText, true},
                                         {"params", ParamKind::kJson, false},
                                         {"is_write", ParamKind::kBool, false}};

const MethodSpec kMethods[] = {
    {"dialect_translate", kTranslate, Access::kShared, m_dialect_translate, ""},
    {"restore_rows", kRestoreRows, Access::kShared, m_restore_rows, ""},
    {"schema_from_rows", kSchemaFromRows, Access::kShared, m_schema_from_rows, ""},
    {"merge_schema", kMergeSchema, Access::kShared, m_merge_schema, ""},
    {"raw_stmt_compile", kRawStmtCompile, Access::kShared, m_raw_stmt_compile,
     "原生 SQL 语句编译：位置档透传 / 命名档 `:name` 编译 + 读写推断（C3）"},
};

}  // namespace

std::span<const MethodEntry> dialect_methods() {
  return kEntries<kMethods>;
}

}  // namespace tamarind::py
