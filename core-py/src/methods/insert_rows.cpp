// Registry.plan_insert_rows: plan_insert_many and the translation of its command in one call,
// with the documents read where they stand when they allow it.
#include "methods/insert_rows.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "command/cmd.h"
#include "computes/sync.h"
#include "dialect/translate.h"
#include "dialect/write/write.h"
#include "methods/convert.h"

namespace tamarind::py {

using value::JsonArray;
using value::JsonObject;
using value::JsonValue;

command::ReturnsFn insert_returns(HostFns& fns) {
  return [&fns](const schema::SchemaDef& schema, JsonValue doc) -> Result<JsonValue> {
    return computes::apply_defaults_and_computes(std::move(doc), schema, &fns);
  };
}

namespace {

// Bound values per multi-row INSERT, under the smallest limit of the three backends (SQLite's
// 32766): the runs below cover the documents as those statements would, so each run fills the
// same columns a multi-row INSERT of it fills.
constexpr size_t kMaxInsertParams = 30000;

// Takes `value` (a new reference or nullptr); false with an exception set on failure.
bool put_item(PyObject* dict, const char* key, PyObject* value) {
  PyRef v = PyRef::steal(value);
  PyRef k = PyRef::steal(key_to_python(key));
  return k && v && PyDict_SetItem(dict, k.get(), v.get()) == 0;
}

// The Python types a run's values take, and whether an integer lies beyond signed 64 bits:
// what an adapter needs to know to hand the rows to its driver untouched.
struct ValueKinds {
  bool none = false, boolean = false, integer = false, real = false, text = false, wide = false;

  void add(const JsonValue& v) {
    switch (v.kind()) {
      case JsonValue::Kind::kNull:
        none = true;
        break;
      case JsonValue::Kind::kBool:
        boolean = true;
        break;
      case JsonValue::Kind::kNumber: {
        const value::JsonNumber& n = v.as_number();
        if (n.kind() == value::JsonNumber::Kind::kFloat) {
          real = true;
        } else {
          integer = true;
          wide = wide ||
                 (n.kind() == value::JsonNumber::Kind::kUnsigned &&
                  n.unsigned_value() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
        }
        break;
      }
      default:
        text = true;  // every other bound value is text: objects and arrays go as JSON text
    }
  }

  void add_python(PyObject* v) {
    PyTypeObject* t = Py_TYPE(v);
    none = none || v == Py_None;
    boolean = boolean || t == &PyBool_Type;
    integer = integer || t == &PyLong_Type;
    real = real || t == &PyFloat_Type;
    text = text || t == &PyUnicode_Type;
  }

  PyObject* types() const {
    PyRef set = PyRef::steal(PyFrozenSet_New(nullptr));
    if (!set) return nullptr;
    const std::pair<bool, PyObject*> all[] = {{none, reinterpret_cast<PyObject*>(Py_TYPE(Py_None))},
                                              {boolean, reinterpret_cast<PyObject*>(&PyBool_Type)},
                                              {integer, reinterpret_cast<PyObject*>(&PyLong_Type)},
                                              {real, reinterpret_cast<PyObject*>(&PyFloat_Type)},
                                              {text, reinterpret_cast<PyObject*>(&PyUnicode_Type)}};
    for (const auto& [present, type] : all) {
      if (present && PySet_Add(set.get(), type) < 0) return nullptr;
    }
    return set.release();
  }
};

// The caller's documents, for their value objects: a written value the caller gave is handed
// back as the caller's own object when that is exactly the value (an exact str, int or float of
// the same value), instead of a new one. Only exact dicts with exact str keys are read, so no
// lookup runs code of the caller's; whatever the objects hold, a value is reused only when it
// is the converted value.
class CallerDocs {
 public:
  explicit CallerDocs(PyObject* list) : list_(list && PyList_CheckExact(list) ? list : nullptr) {}

  // A new reference to document i when it can be read, else an empty PyRef.
  PyRef doc(size_t i) const {
    if (!list_ || i >= static_cast<size_t>(PyList_GET_SIZE(list_))) return PyRef();
    PyObject* d = PyList_GET_ITEM(list_, static_cast<Py_ssize_t>(i));
    if (!PyDict_CheckExact(d)) return PyRef();
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(d, &pos, &key, &item)) {
      if (!PyUnicode_CheckExact(key)) return PyRef();
    }
    return PyRef::steal(Py_NewRef(d));
  }

 private:
  PyObject* list_;  // borrowed: an argument of the call
};

bool same_scalar(PyObject* x, const JsonValue& v) {
  if (v.is_string()) {
    if (!PyUnicode_CheckExact(x)) return false;
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(x, &n);
    if (!s) {
      PyErr_Clear();  // a lone surrogate: no UTF-8 form, so not this value
      return false;
    }
    return std::string_view(s, static_cast<size_t>(n)) == v.as_string();
  }
  const value::JsonNumber& num = v.as_number();
  if (num.kind() == value::JsonNumber::Kind::kFloat) {
    if (!PyFloat_CheckExact(x)) return false;
    double d = PyFloat_AS_DOUBLE(x);
    double f = num.float_value();
    return std::memcmp(&d, &f, sizeof d) == 0;
  }
  if (!PyLong_CheckExact(x)) return false;
  int overflow = 0;
  long long got = PyLong_AsLongLongAndOverflow(x, &overflow);
  if (overflow != 0 || (got == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return false;
  }
  if (num.kind() == value::JsonNumber::Kind::kNegative) return got == num.negative_value();
  return got >= 0 && static_cast<uint64_t>(got) == num.unsigned_value();
}

// `v`, the value of `key` in a document the caller gave as `given` (may be empty), as Python.
PyObject* value_to_python(PyObject* given, std::string_view key, const JsonValue& v) {
  if (given && (v.is_string() || v.is_number())) {
    PyRef k = PyRef::steal(key_to_python(key));
    if (!k) return nullptr;
    PyObject* x = PyDict_GetItemWithError(given, k.get());
    if (x && same_scalar(x, v)) return Py_NewRef(x);
    if (!x && PyErr_Occurred()) return nullptr;
  }
  return to_python(v);
}

// A shown document as Python, its values the caller's own objects where they can be.
PyObject* shown_to_python(const CallerDocs& callers, size_t i, const JsonValue& doc) {
  if (!doc.is_object()) return to_python(doc);
  PyRef given = callers.doc(i);
  const value::JsonObject& o = doc.as_object();
  PyRef dict = PyRef::steal(_PyDict_NewPresized(static_cast<Py_ssize_t>(o.size())));
  if (!dict) return nullptr;
  for (const auto& [key, item] : o) {
    PyRef k = PyRef::steal(key_to_python(key));
    PyRef val = PyRef::steal(value_to_python(given.get(), key, item));
    if (!k || !val || PyDict_SetItem(dict.get(), k.get(), val.get()) < 0) return nullptr;
  }
  return dict.release();
}

// One run: {"rows": [tuple, ...], "text", "types", "wide"}.
PyObject* run_to_python(const dialect::InsertRun& run, const CallerDocs& callers) {
  const std::vector<const JsonValue*>& params = run.bound.values;
  size_t width = run.rows ? params.size() / run.rows : 0;
  ValueKinds kinds;
  PyRef rows = PyRef::steal(list_of(run.rows, [&](size_t r) -> PyObject* {
    PyRef row = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(width)));
    if (!row) return nullptr;
    PyRef given = callers.doc(run.first + r);
    for (size_t j = 0; j < width; ++j) {
      const JsonValue& v = *params[r * width + j];
      kinds.add(v);
      bool own = j < run.columns.size() && run.columns[j].second;
      PyObject* item = own ? value_to_python(given.get(), run.columns[j].first, v) : to_python(v);
      if (!item) return nullptr;
      PyTuple_SET_ITEM(row.get(), static_cast<Py_ssize_t>(j), item);
    }
    // It holds only str, int, float, bool and None: nothing a collection needs to visit.
    PyObject_GC_UnTrack(row.get());
    return row.release();
  }));
  if (!rows) return nullptr;
  PyRef dict = PyRef::steal(_PyDict_NewPresized(4));
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  // Keys in their sorted order, as every dict the module returns.
  bool ok = put_item(d, "rows", rows.release()) && put_item(d, "text", text_to_python(run.text)) &&
            put_item(d, "types", kinds.types()) && put_item(d, "wide", PyBool_FromLong(kinds.wide));
  return ok ? dict.release() : nullptr;
}

// plan_insert_many and the translation of its command in one call: each document crosses into
// the core once and comes back once as its row and once as the caller's document, and no
// command is built in Python.
PyObject* ordinary_rows(RegistryState& state, Args& a) {
  std::optional<permission::UserContext> holder;
  if (a[5].present) holder = permission::parse_context(&a[5].json);
  permission::Ctx ctx = holder ? &*holder : nullptr;
  HostFns fns(state);
  const schema::Registry& core = state.core;
  // Without synchronous columns the shown documents can neither fail nor call the host, so they
  // are made after the rows, from the written documents themselves rather than from copies.
  bool shown_later = false;
  if (auto schema = core.lookup(a[1].text); schema) {
    shown_later =
        std::ranges::none_of((*schema)->computes, [](const auto& c) { return c.second.fn; });
  }
  command::ReturnsFn returns = insert_returns(fns);
  value::JsonArray* docs = a[2].present && a[2].json.is_array() ? &a[2].json.as_array() : nullptr;
  auto planned = command::plan_insert_docs(core, a[1].text, docs, a[3].integer, a.json(4), ctx,
                                           shown_later ? nullptr : &returns);
  if (!planned) return fns.raise(planned.error());
  std::vector<dialect::InsertRun> runs;
  if (*planned) {
    JsonValue envelope(command::make_command("insertMany", *(*planned)->schema));
    auto located = dialect::locate_command(core, envelope);
    if (!located) return raise_core_error(located.error());
    auto translated = dialect::translate_insert_runs(*a[0].dialect, located->get(),
                                                     (*planned)->written, kMaxInsertParams);
    if (!translated) return raise_core_error(translated.error());
    runs = std::move(*translated);
  }
  CallerDocs callers(a[2].object);
  PyRef stmts =
      PyRef::steal(list_of(runs.size(), [&](size_t i) { return run_to_python(runs[i], callers); }));
  if (!stmts) return nullptr;
  runs.clear();  // the rows point into the written documents, which the shown ones now take
  PyRef shown;
  if (!*planned) {
    shown = PyRef::steal(PyList_New(0));
  } else if (!shown_later) {
    shown = PyRef::steal(list_of((*planned)->shown.size(), [&](size_t i) {
      return shown_to_python(callers, i, (*planned)->shown[i]);
    }));
  } else {
    value::JsonArray& written = (*planned)->written;
    const schema::SchemaDef& schema = *(*planned)->schema;
    std::optional<CoreError> failed;
    shown = PyRef::steal(list_of(written.size(), [&](size_t i) -> PyObject* {
      auto seen = computes::apply_defaults_and_computes(std::move(written[i]), schema, &fns);
      if (!seen) {
        failed = seen.error();
        return nullptr;
      }
      return shown_to_python(callers, i, *seen);
    }));
    if (failed) return fns.raise(*failed);
  }
  if (!shown) return nullptr;
  PyRef dict = PyRef::steal(_PyDict_NewPresized(2));
  if (!dict) return nullptr;
  bool ok = put_item(dict.get(), "returns", shown.release()) &&
            put_item(dict.get(), "stmts", stmts.release());
  return ok ? dict.release() : nullptr;
}

// -- Documents of a few shapes. Two documents with the same keys in the same order, the same
// value types and the same truthiness of every value go through the planning and translation
// above alike, value for value: nothing there looks at a scalar beyond its type, its truthiness
// and whether an integer fits. So the core plans two probes of each shape (its first document,
// and a copy with every value changed but those three kept) and the rest of the shape's
// documents are assembled from where each written and shown value came from. Whatever the
// probes cannot vouch for goes the ordinary road.

constexpr size_t kMaxShapes = 64;  // a mask of them marks the shapes in a run
constexpr std::string_view kProbeIdA = "\x01probe-a";
constexpr std::string_view kProbeIdB = "\x01probe-b";

struct Member {
  PyObject* key;  // held by Shape::keys
  PyTypeObject* type;
  bool truthy;
};

// Where a value of a row or of a shown document comes from.
struct Source {
  enum class Kind : uint8_t { kNull, kSlot, kNewId, kConst } kind = Kind::kNull;
  size_t slot = 0;                       // kSlot: the member's position in the document
  PyRef value;                           // kConst scalar
  const JsonValue* container = nullptr;  // kConst object or array, made anew for each document
};

struct Shape {
  std::vector<Member> members;
  std::vector<PyRef> keys;
  std::vector<std::string> names;  // member keys as text, by position
  JsonValue written;               // the first probe's written document
  JsonValue shown;                 // the first probe's shown document (for its containers)
  bool new_id = false;
  std::vector<std::pair<std::string, Source>> columns;  // its own row, by column name
  PyRef present;                                        // its __present value, if the table has one
  std::vector<std::pair<PyRef, Source>> shown_from;     // shown keys in their order
};

// A scalar the shape road takes: its type and truthiness. False when the value needs the ordinary
// road (another type, an integer beyond 64 bits, a float that is not finite, a str without a
// UTF-8 form); no exception is left set.
bool scalar(PyObject* v, Member& m) {
  PyTypeObject* t = Py_TYPE(v);
  m.type = t;
  if (t == &PyUnicode_Type) {
    if (!PyUnicode_IS_COMPACT_ASCII(v)) {
      Py_ssize_t n = 0;
      if (!PyUnicode_AsUTF8AndSize(v, &n)) {
        PyErr_Clear();
        return false;
      }
    }
    m.truthy = PyUnicode_GET_LENGTH(v) != 0;
    return true;
  }
  if (t == &PyLong_Type) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow != 0 || (x == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return false;
    }
    m.truthy = x != 0;
    return true;
  }
  if (t == &PyFloat_Type) {
    double x = PyFloat_AS_DOUBLE(v);
    m.truthy = x != 0;
    return std::isfinite(x);
  }
  if (t == &PyBool_Type || v == Py_None) {
    m.truthy = v == Py_True;
    return true;
  }
  return false;
}

// The document's members checked against the shape; their values in `values` (borrowed).
bool matches(PyObject* doc, const Shape& s, std::vector<PyObject*>& values) {
  if (static_cast<size_t>(PyDict_GET_SIZE(doc)) != s.members.size()) return false;
  Py_ssize_t pos = 0;
  PyObject* k = nullptr;
  PyObject* v = nullptr;
  size_t i = 0;
  values.clear();
  while (PyDict_Next(doc, &pos, &k, &v)) {
    const Member& want = s.members[i++];
    Member got{};
    if (!scalar(v, got) || got.type != want.type || got.truthy != want.truthy) return false;
    if (k != want.key) {
      if (!PyUnicode_CheckExact(k) || PyUnicode_Compare(k, want.key) != 0) {
        PyErr_Clear();
        return false;
      }
    }
    values.push_back(v);
  }
  return true;
}

// The second probe's value: another value of the same type and truthiness, or nullopt when
// none is at hand.
std::optional<JsonValue> perturbed(const JsonValue& v) {
  if (v.is_string()) {
    return v.as_string().empty() ? v : JsonValue(v.as_string() + "\x01");
  }
  if (!v.is_number()) return v;
  const value::JsonNumber& n = v.as_number();
  if (n.kind() == value::JsonNumber::Kind::kFloat) {
    double x = n.float_value();
    if (x == 0) return v;
    if (std::fabs(x) >= 1125899906842624.0) return std::nullopt;  // 2^50: x + 0.5 is exact below
    return JsonValue::from_double(x + std::copysign(0.5, x));
  }
  if (n.kind() == value::JsonNumber::Kind::kNegative) {
    int64_t x = n.negative_value();
    return JsonValue::from_int(x == std::numeric_limits<int64_t>::min() ? x + 1 : x - 1);
  }
  uint64_t x = n.unsigned_value();
  if (x == 0) return v;
  return JsonValue::from_unsigned(
      x == static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? x - 1 : x + 1);
}

bool same(const JsonValue& a, const JsonValue& b) {
  if (!(a == b)) return false;
  return !a.is_number() || a.as_number().kind() == b.as_number().kind();
}

class ShapeRoad {
 public:
  ShapeRoad(RegistryState& state, const dialect::Dialect& d, std::string_view model, int64_t now)
      : state_(state), fns_(state), d_(d), model_(model), now_(now) {}

  // Whether the road takes these documents; false with no exception set when it does not,
  // false with one set on a Python failure (`failed`).
  bool run(PyObject* docs, PyObject* new_ids, PyRef& out);
  bool failed = false;

 private:
  bool open();
  int shape_of(PyObject* doc, std::vector<PyObject*>& values);
  bool probe(PyObject* doc, Shape& s);
  bool source(std::string_view key, const JsonValue& a, const JsonValue& b, const JsonValue& in_a,
              const JsonValue& in_b, const Shape& s, Source& out, bool container_ok);
  PyObject* value_of(const Source& src, const std::vector<PyObject*>& values, PyObject* id);
  bool fail() {
    failed = true;
    return false;
  }

  RegistryState& state_;
  HostFns fns_;
  const dialect::Dialect& d_;
  std::string_view model_;
  int64_t now_;
  const schema::SchemaDef* schema_ = nullptr;
  std::optional<dialect::LocatedSchema> located_;
  std::vector<std::unique_ptr<Shape>> shapes_;
};

bool ShapeRoad::open() {
  auto schema = state_.core.lookup(model_);
  if (!schema) return false;
  // A synchronous column runs host code for each document: the ordinary road calls it.
  if (std::ranges::any_of((*schema)->computes, [](const auto& c) { return c.second.fn; })) {
    return false;
  }
  JsonValue envelope(command::make_command("insertMany", **schema));
  auto located = dialect::locate_command(state_.core, envelope);
  if (!located) return false;
  located_ = std::move(*located);
  return true;
}

// The shape's index, probing a new one; -1 when the document needs the ordinary road.
int ShapeRoad::shape_of(PyObject* doc, std::vector<PyObject*>& values) {
  for (size_t i = 0; i < shapes_.size(); ++i) {
    if (matches(doc, *shapes_[i], values)) return static_cast<int>(i);
  }
  if (shapes_.size() == kMaxShapes) return -1;
  auto s = std::make_unique<Shape>();
  Py_ssize_t pos = 0;
  PyObject* k = nullptr;
  PyObject* v = nullptr;
  while (PyDict_Next(doc, &pos, &k, &v)) {
    Member m{};
    if (!PyUnicode_CheckExact(k) || !scalar(v, m)) return -1;
    std::string_view text;
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(k, &n);
    if (!p) {
      PyErr_Clear();
      return -1;
    }
    text = std::string_view(p, static_cast<size_t>(n));
    m.key = k;
    s->members.push_back(m);
    s->keys.push_back(PyRef::borrow(k));
    s->names.emplace_back(text);
  }
  if (!probe(doc, *s)) return -1;
  shapes_.push_back(std::move(s));
  return matches(doc, *shapes_.back(), values) ? static_cast<int>(shapes_.size() - 1) : -1;
}

bool ShapeRoad::source(std::string_view key, const JsonValue& a, const JsonValue& b,
                       const JsonValue& in_a, const JsonValue& in_b, const Shape& s, Source& out,
                       bool container_ok) {
  // Only a shown document holds containers (defaults); a row's are JSON text.
  const JsonValue* given_a = in_a.get(key);
  const JsonValue* given_b = in_b.get(key);
  if (given_a && given_b && same(a, *given_a) && same(b, *given_b)) {
    auto at = std::find(s.names.begin(), s.names.end(), key);
    if (at == s.names.end()) return false;
    out.kind = Source::Kind::kSlot;
    out.slot = static_cast<size_t>(at - s.names.begin());
    return true;
  }
  if (a.is_string() && b.is_string() && a.as_string() == kProbeIdA && b.as_string() == kProbeIdB) {
    out.kind = Source::Kind::kNewId;
    return true;
  }
  if (!same(a, b)) return false;
  out.kind = Source::Kind::kConst;
  if (a.is_array() || a.is_object()) {
    if (!container_ok) return false;
    out.container = &a;
    return true;
  }
  out.value = PyRef::steal(to_python(a));
  return static_cast<bool>(out.value) || fail();
}

bool ShapeRoad::probe(PyObject* doc, Shape& s) {
  JsonValue in_a;
  if (!from_python(doc, in_a)) {
    PyErr_Clear();
    return false;
  }
  JsonValue in_b(JsonObject{});
  for (const auto& [key, v] : in_a.as_object()) {
    auto other = perturbed(v);
    if (!other) return false;
    in_b.as_object().set(key, std::move(*other));
  }
  command::ReturnsFn returns = insert_returns(fns_);
  JsonValue probes[2] = {in_a, in_b};
  std::string_view ids[2] = {kProbeIdA, kProbeIdB};
  std::optional<command::InsertedDocs> planned[2];
  std::vector<dialect::InsertRun> runs[2];
  for (int p = 0; p < 2; ++p) {
    JsonArray one;
    one.push_back(probes[p]);
    JsonArray id_list;
    id_list.emplace_back(ids[p]);
    JsonValue id_value(std::move(id_list));
    auto got =
        command::plan_insert_docs(state_.core, model_, &one, now_, &id_value, nullptr, &returns);
    if (!got || !*got || (*got)->written.size() != 1 || (*got)->shown.size() != 1) return false;
    planned[p] = std::move(**got);
    auto translated = dialect::translate_insert_runs(d_, located_->get(), planned[p]->written,
                                                     std::numeric_limits<size_t>::max());
    if (!translated || translated->size() != 1) return false;
    runs[p] = std::move(*translated);
  }
  const dialect::InsertRun& ra = runs[0][0];
  const dialect::InsertRun& rb = runs[1][0];
  const size_t width = ra.columns.size();
  if (rb.columns != ra.columns || ra.bound.values.size() != rb.bound.values.size() ||
      (ra.bound.values.size() != width && ra.bound.values.size() != width + 1)) {
    return false;
  }
  for (size_t j = 0; j < width; ++j) {
    Source src;
    if (!source(ra.columns[j].first, *ra.bound.values[j], *rb.bound.values[j], in_a, in_b, s, src,
                false)) {
      return false;
    }
    s.columns.emplace_back(ra.columns[j].first, std::move(src));
  }
  if (ra.bound.values.size() == width + 1) {
    const JsonValue& a = *ra.bound.values[width];
    if (!a.is_string() || !same(a, *rb.bound.values[width])) return false;
    s.present = PyRef::steal(to_python(a));
    if (!s.present) return fail();
  }
  s.written = std::move(planned[0]->written[0]);
  s.shown = std::move(planned[0]->shown[0]);
  const JsonValue& shown_b = planned[1]->shown[0];
  if (!s.shown.is_object() || !shown_b.is_object() ||
      s.shown.as_object().size() != shown_b.as_object().size()) {
    return false;
  }
  for (const auto& [key, a] : s.shown.as_object()) {
    const JsonValue* b = shown_b.get(key);
    Source src;
    if (!b || !source(key, a, *b, in_a, in_b, s, src, true)) return false;
    s.new_id = s.new_id || src.kind == Source::Kind::kNewId;
    PyRef k = PyRef::steal(key_to_python(key));
    if (!k) return fail();
    s.shown_from.emplace_back(std::move(k), std::move(src));
  }
  const JsonValue* id = s.written.get("_id");
  s.new_id = s.new_id || (id && id->is_string() && id->as_string() == kProbeIdA);
  return true;
}

PyObject* ShapeRoad::value_of(const Source& src, const std::vector<PyObject*>& values,
                              PyObject* id) {
  switch (src.kind) {
    case Source::Kind::kNull:
      return Py_NewRef(Py_None);
    case Source::Kind::kSlot:
      return Py_NewRef(values[src.slot]);
    case Source::Kind::kNewId:
      return Py_NewRef(id);
    case Source::Kind::kConst:
      return src.container ? to_python(*src.container) : Py_NewRef(src.value.get());
  }
  return nullptr;
}

bool ShapeRoad::run(PyObject* docs, PyObject* new_ids, PyRef& out) {
  const size_t n = static_cast<size_t>(PyList_GET_SIZE(docs));
  if (n == 0 || !open()) return false;
  if (new_ids && !PyList_CheckExact(new_ids)) return false;
  std::vector<uint8_t> shape_at(n);
  std::vector<PyObject*> values;
  size_t ids_needed = 0;
  size_t width = 0;
  for (size_t i = 0; i < n; ++i) {
    PyObject* doc = PyList_GET_ITEM(docs, static_cast<Py_ssize_t>(i));
    if (!PyDict_CheckExact(doc)) return false;
    int s = shape_of(doc, values);
    if (s < 0) return false;
    shape_at[i] = static_cast<uint8_t>(s);
    const Shape& shape = *shapes_[static_cast<size_t>(s)];
    ids_needed += shape.new_id ? 1 : 0;
    width = std::max(width, shape.written.as_object().size());
  }
  // The identifiers the documents take, in order; each must be a str the core keeps as it is.
  if (ids_needed > 0) {
    if (!new_ids || static_cast<size_t>(PyList_GET_SIZE(new_ids)) < ids_needed) return false;
    for (size_t i = 0; i < ids_needed; ++i) {
      PyObject* id = PyList_GET_ITEM(new_ids, static_cast<Py_ssize_t>(i));
      Member m{};
      if (!PyUnicode_CheckExact(id) || !scalar(id, m)) return false;
    }
  }

  // The runs a multi-row INSERT of the written documents would make, each translated once for
  // the shapes it holds.
  const size_t step = std::max<size_t>(1, kMaxInsertParams / (width + 2));
  PyRef stmts = PyRef::steal(PyList_New(0));
  PyRef shown = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!stmts || !shown) return fail();
  size_t next_id = 0;
  std::vector<PyRef> held;
  for (size_t start = 0; start < n; start += step) {
    const size_t end = std::min(n, start + step);
    uint64_t mask = 0;
    for (size_t i = start; i < end; ++i) mask |= uint64_t{1} << shape_at[i];
    JsonArray reps;
    std::vector<size_t> in_run;
    for (size_t s = 0; s < shapes_.size(); ++s) {
      if (mask >> s & 1) {
        reps.push_back(shapes_[s]->written);
        in_run.push_back(s);
      }
    }
    auto translated = dialect::translate_insert_runs(d_, located_->get(), reps,
                                                     std::numeric_limits<size_t>::max());
    if (!translated || translated->size() != 1) return false;
    const dialect::InsertRun& run = (*translated)[0];
    // For each shape of the run, where each column's value comes from.
    std::vector<std::vector<const Source*>> from(shapes_.size());
    static const Source kNull;
    for (size_t s : in_run) {
      for (const auto& [name, own] : run.columns) {
        const Source* src = &kNull;
        for (const auto& [col, have] : shapes_[s]->columns) {
          if (col == name) src = &have;
        }
        from[s].push_back(src);
      }
    }
    const bool present = run.bound.values.size() == run.rows * (run.columns.size() + 1);
    const Py_ssize_t row_width = static_cast<Py_ssize_t>(run.columns.size() + (present ? 1 : 0));
    ValueKinds kinds;
    PyRef rows = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(end - start)));
    if (!rows) return fail();
    for (size_t i = start; i < end; ++i) {
      const Shape& shape = *shapes_[shape_at[i]];
      // Nothing of the caller's ran since the first pass, but an allocation may have run a
      // finalizer: the document is read again, must still be of its shape, and is held with
      // its values while they are used.
      if (static_cast<Py_ssize_t>(i) >= PyList_GET_SIZE(docs)) return false;
      PyRef doc = PyRef::borrow(PyList_GET_ITEM(docs, static_cast<Py_ssize_t>(i)));
      if (!PyDict_CheckExact(doc.get()) || !matches(doc.get(), shape, values)) return false;
      held.clear();
      for (PyObject* v : values) held.push_back(PyRef::borrow(v));
      PyObject* id = nullptr;
      if (shape.new_id) {
        if (static_cast<Py_ssize_t>(next_id) >= PyList_GET_SIZE(new_ids)) return false;
        id = PyList_GET_ITEM(new_ids, static_cast<Py_ssize_t>(next_id++));
        if (!PyUnicode_CheckExact(id)) return false;
      }
      PyRef row = PyRef::steal(PyTuple_New(row_width));
      if (!row) return fail();
      const std::vector<const Source*>& cols = from[shape_at[i]];
      for (size_t j = 0; j < cols.size(); ++j) {
        PyObject* v = value_of(*cols[j], values, id);
        if (!v) return fail();
        kinds.add_python(v);
        PyTuple_SET_ITEM(row.get(), static_cast<Py_ssize_t>(j), v);
      }
      if (present) {
        if (!shape.present) return false;
        PyTuple_SET_ITEM(row.get(), row_width - 1, Py_NewRef(shape.present.get()));
        kinds.text = true;
      }
      PyObject_GC_UnTrack(row.get());
      PyList_SET_ITEM(rows.get(), static_cast<Py_ssize_t>(i - start), row.release());
      PyRef dict =
          PyRef::steal(_PyDict_NewPresized(static_cast<Py_ssize_t>(shape.shown_from.size())));
      if (!dict) return fail();
      for (const auto& [key, src] : shape.shown_from) {
        PyRef v = PyRef::steal(value_of(src, values, id));
        if (!v || PyDict_SetItem(dict.get(), key.get(), v.get()) < 0) return fail();
      }
      PyList_SET_ITEM(shown.get(), static_cast<Py_ssize_t>(i), dict.release());
    }
    PyRef stmt = PyRef::steal(_PyDict_NewPresized(4));
    if (!stmt) return fail();
    PyObject* d = stmt.get();
    bool ok = put_item(d, "rows", rows.release()) &&
              put_item(d, "text", text_to_python(run.text)) &&
              put_item(d, "types", kinds.types()) && put_item(d, "wide", PyBool_FromLong(0));
    if (!ok || PyList_Append(stmts.get(), d) < 0) return fail();
  }
  out = PyRef::steal(_PyDict_NewPresized(2));
  if (!out) return fail();
  if (!put_item(out.get(), "returns", shown.release()) ||
      !put_item(out.get(), "stmts", stmts.release())) {
    return fail();
  }
  return true;
}

}  // namespace

PyObject* plan_insert_rows(RegistryState& state, Args& a) {
  PyObject* docs = a[2].present && a[2].object != Py_None ? a[2].object : nullptr;
  if (docs && PyList_CheckExact(docs) && !a[5].present) {
    PyObject* ids = a[4].present ? a[4].object : nullptr;
    ShapeRoad road(state, *a[0].dialect, a[1].text, a[3].integer);
    PyRef out;
    if (road.run(docs, ids, out)) return out.release();
    if (road.failed) return nullptr;
  }
  a[2].present = docs != nullptr;
  if (docs && !from_python(docs, a[2].json)) return nullptr;
  return ordinary_rows(state, a);
}

}  // namespace tamarind::py
