// Write planning methods: inserts, updates, removes and the archive copy.
#include "command/write.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "command/cmd.h"
#include "computes/sync.h"
#include "dialect/translate.h"
#include "dialect/write/write.h"
#include "methods/binder.h"
#include "methods/convert.h"
#include "methods/host_fns.h"

namespace tamarind::py {

namespace {

using value::JsonValue;
using Ctx = permission::Ctx;

Ctx context(Args& a, size_t i, std::optional<permission::UserContext>& holder) {
  holder = permission::parse_context(a.json(i));
  return holder ? &*holder : nullptr;
}

std::optional<bool> flag(Args& a, size_t i) {
  return a[i].present ? std::optional<bool>(a[i].flag) : std::nullopt;
}

PyObject* routed(RegistryObject& self, Result<JsonValue> plan, const JsonValue* route_override,
                 HostFns* fns = nullptr) {
  if (!plan) return fns ? fns->raise(plan.error()) : raise_core_error(plan.error());
  if (auto ok = command::finish_route(self.state->core, *plan, route_override); !ok) {
    return raise_core_error(ok.error());
  }
  return to_python(*plan);
}

// The document an insert hands back: as written, with every default and synchronous computed
// column a read would show.
command::ReturnsFn returns_of(HostFns& fns) {
  return [&fns](const schema::SchemaDef& schema, JsonValue doc) -> Result<JsonValue> {
    return computes::apply_defaults_and_computes(std::move(doc), schema, &fns);
  };
}

PyObject* m_plan_insert(RegistryObject& self, Args& a) {
  std::optional<permission::UserContext> ctx;
  HostFns fns(*self.state);
  return routed(self,
                command::plan_insert(self.state->core, a[0].text, a.json(1), a[2].integer,
                                     a[3].text, context(a, 4, ctx), returns_of(fns)),
                a.json(5), &fns);
}

PyObject* m_plan_insert_many(RegistryObject& self, Args& a) {
  std::optional<permission::UserContext> ctx;
  HostFns fns(*self.state);
  return routed(self,
                command::plan_insert_many(self.state->core, a[0].text, a.json(1), a[2].integer,
                                          a.json(3), context(a, 4, ctx), returns_of(fns)),
                a.json(5), &fns);
}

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
PyObject* m_plan_insert_rows(RegistryObject& self, Args& a) {
  std::optional<permission::UserContext> holder;
  HostFns fns(*self.state);
  const schema::Registry& core = self.state->core;
  Ctx ctx = context(a, 5, holder);
  // Without synchronous columns the shown documents can neither fail nor call the host, so they
  // are made after the rows, from the written documents themselves rather than from copies.
  bool shown_later = false;
  if (auto schema = core.lookup(a[1].text); schema) {
    shown_later =
        std::ranges::none_of((*schema)->computes, [](const auto& c) { return c.second.fn; });
  }
  command::ReturnsFn returns = returns_of(fns);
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

PyObject* m_plan_update(RegistryObject& self, Args& a) {
  std::optional<permission::UserContext> ctx;
  auto probe = command::ProbeState::from(flag(a, 6), a.json(7));
  return routed(self,
                command::plan_update(self.state->core, a[0].text, a.json(1), a.json(2), a.json(3),
                                     a[4].integer, context(a, 5, ctx), probe),
                a.json(8));
}

PyObject* m_plan_update_many(RegistryObject& self, Args& a) {
  std::optional<permission::UserContext> ctx;
  return routed(self,
                command::plan_update_many(self.state->core, a[0].text, a.json(1), a.json(2),
                                          a[3].integer, context(a, 4, ctx)),
                a.json(5));
}

PyObject* m_plan_remove(RegistryObject& self, Args& a) {
  std::optional<permission::UserContext> ctx;
  auto probe = command::ProbeState::from(flag(a, 3), a.json(4));
  return routed(
      self, command::plan_remove(self.state->core, a[0].text, a.json(1), context(a, 2, ctx), probe),
      a.json(5));
}

PyObject* m_plan_archive_docs(RegistryObject& self, Args& a) {
  return routed(self,
                command::plan_archive_docs(self.state->core, a[0].text, a.json(1), a[2].integer),
                a.json(3));
}

PyObject* m_plan_upsert(RegistryObject& self, Args& a) {
  std::optional<permission::UserContext> ctx;
  return routed(self,
                command::plan_upsert(self.state->core, a[0].text, a.json(1), a.json(2), a.json(3),
                                     a[4].integer, a[5].text, context(a, 6, ctx)),
                a.json(7));
}

PyObject* m_plan_mutation(RegistryObject& self, Args& a) {
  std::optional<permission::UserContext> ctx;
  return routed(self,
                command::plan_mutation(self.state->core, a[0].text, a.json(1), a[2].integer,
                                       a.json(3), context(a, 4, ctx)),
                a.json(5));
}

constexpr ParamSpec kInsert[] = {
    {"model", ParamKind::kText, true},   {"data", ParamKind::kJson, false},
    {"now", ParamKind::kInteger, false}, {"new_id", ParamKind::kIdentifier, false},
    {"ctx", ParamKind::kContext, false}, {"route_override", ParamKind::kJson, false}};
constexpr ParamSpec kInsertMany[] = {
    {"model", ParamKind::kText, true},   {"docs", ParamKind::kJson, false},
    {"now", ParamKind::kInteger, false}, {"new_ids", ParamKind::kJson, false},
    {"ctx", ParamKind::kContext, false}, {"route_override", ParamKind::kJson, false}};
constexpr ParamSpec kInsertRows[] = {
    {"backend", ParamKind::kBackend, true}, {"model", ParamKind::kText, true},
    {"docs", ParamKind::kJson, false},      {"now", ParamKind::kInteger, false},
    {"new_ids", ParamKind::kJson, false},   {"ctx", ParamKind::kContext, false}};
constexpr ParamSpec kUpdate[] = {
    {"model", ParamKind::kText, true},          {"condition", ParamKind::kJson, false},
    {"data", ParamKind::kJson, false},          {"options", ParamKind::kJson, false},
    {"now", ParamKind::kInteger, false},        {"ctx", ParamKind::kContext, false},
    {"probe_found", ParamKind::kBool, false},   {"probe_doc", ParamKind::kJson, false},
    {"route_override", ParamKind::kJson, false}};
constexpr ParamSpec kUpdateMany[] = {
    {"model", ParamKind::kText, true},   {"condition", ParamKind::kJson, false},
    {"data", ParamKind::kJson, false},   {"now", ParamKind::kInteger, false},
    {"ctx", ParamKind::kContext, false}, {"route_override", ParamKind::kJson, false}};
constexpr ParamSpec kRemove[] = {
    {"model", ParamKind::kText, true},      {"condition", ParamKind::kJson, false},
    {"ctx", ParamKind::kContext, false},    {"probe_found", ParamKind::kBool, false},
    {"probe_doc", ParamKind::kJson, false}, {"route_override", ParamKind::kJson, false}};
constexpr ParamSpec kArchive[] = {{"model", ParamKind::kText, true},
                                  {"docs", ParamKind::kJson, false},
                                  {"now", ParamKind::kInteger, false},
                                  {"route_override", ParamKind::kJson, false}};

constexpr ParamSpec kUpsert[] = {
    {"model", ParamKind::kText, true},   {"condition", ParamKind::kJson, false},
    {"data", ParamKind::kJson, false},   {"options", ParamKind::kJson, false},
    {"now", ParamKind::kInteger, false}, {"new_id", ParamKind::kIdentifier, false},
    {"ctx", ParamKind::kContext, false}, {"route_override", ParamKind::kJson, false}};
constexpr ParamSpec kMutation[] = {
    {"model", ParamKind::kText, true},   {"data", ParamKind::kJson, false},
    {"now", ParamKind::kInteger, false}, {"new_ids", ParamKind::kJson, false},
    {"ctx", ParamKind::kContext, false}, {"route_override", ParamKind::kJson, false}};

#define TAMARIND_PARITY \
  "\n\n参数与 JS 侧同名 API 一一对应（跨语言一致优先于参数个数），保持位置参数。"

const MethodSpec kMethods[] = {
    {"plan_insert", kInsert, Access::kShared, m_plan_insert,
     "生成插入命令；`now` / `new_id` 由 Host 提供（core 无时钟与随机源）" TAMARIND_PARITY},
    {"plan_insert_many", kInsertMany, Access::kShared, m_plan_insert_many,
     "批量插入命令；`new_ids` 按需消费（仅无 `_id` 的文档取用）" TAMARIND_PARITY},
    {"plan_insert_rows", kInsertRows, Access::kShared, m_plan_insert_rows,
     "`plan_insert_many` 连同其命令在 `backend` 上的翻译，一次完成：`stmts` 每项为一条单行 "
     "INSERT 的 `text` 与逐行参数元组 `rows`（供 executemany），`types` 为参数值的 Python "
     "类型集合，`wide` 表示有超出有符号 64 位的整数；`returns` 同 `plan_insert_many`。\n\n"
     "行与文档分段同多行 INSERT（每段绑定值不超过 30000），各段写入的列与之相同。"},
    {"plan_update", kUpdate, Access::kShared, m_plan_update,
     "更新一条（findOneAndUpdate + returnDocument AFTER）。\n\ncreator 写权限需探针时返回 "
     "`{\"needsProbe\": cmd}`；Host 执行探针后携\n`probe_found`（True/False）与 `probe_doc` "
     "重入即得 `{\"command\": cmd}`。" TAMARIND_PARITY},
    {"plan_update_many", kUpdateMany, Access::kShared, m_plan_update_many,
     "批量更新（guest / 无写授权直接拒绝，不走 creator 探针）" TAMARIND_PARITY},
    {"plan_remove", kRemove, Access::kShared, m_plan_remove,
     "删除计划：归档表存在时返回 findCommand（Host 取源文档后调 planArchiveDocs）+\n"
     "deleteCommand。creator 探针语义同 planUpdate。" TAMARIND_PARITY},
    {"plan_upsert", kUpsert, Access::kShared, m_plan_upsert,
     "按条件更新一条，无匹配则创建（findOneAndUpdate + upsert）；`$setOnInsert` "
     "只在创建时写入。\n\n"
     "仅 creator 授权的调用方只能改写自己的文档（附加 owner 条件）。" TAMARIND_PARITY},
    {"plan_mutation", kMutation, Access::kShared, m_plan_mutation,
     "嵌套写入：文档及其关系数据展开为有序步骤；子步骤以 \"{{step.<N>._id}}\" 引用父步骤结果，\n"
     "由 Host 在执行前替换。`new_ids` 全程共用一个游标。" TAMARIND_PARITY},
    {"plan_archive_docs", kArchive, Access::kShared, m_plan_archive_docs,
     "归档文档命令：源文档补 `deletedAt` 后批量写入 `<collection>_deleted`"},
};

#undef TAMARIND_PARITY

}  // namespace

std::span<const MethodEntry> write_methods() {
  return kEntries<kMethods>;
}

}  // namespace tamarind::py
