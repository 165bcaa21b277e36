// Finishing of query results and written documents: defaults, computed columns, trimming and
// the bookkeeping of asynchronous columns; and the bridge to the host's synchronous functions.
#include "computes/inject.h"
#include "computes/sync.h"
#include "methods/binder.h"
#include "methods/convert.h"

namespace tamarind::py {

namespace {

using value::JsonValue;

// New reference to the exception being raised (normalised, traceback attached); clears it.
PyRef take_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyRef::steal(PyErr_GetRaisedException());
#else
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value && tb) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return PyRef::steal(value);
#endif
}

// Raises `exc` again (steals the reference).
void restore_exception(PyRef exc) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc.release());
#else
  PyObject* value = exc.release();
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  Py_INCREF(type);
  PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

// UTF-8 text of a str object; false (exception cleared) when it has none.
bool utf8_of(PyObject* s, std::string& out) {
  Py_ssize_t n = 0;
  const char* text = s && PyUnicode_Check(s) ? PyUnicode_AsUTF8AndSize(s, &n) : nullptr;
  if (!text) {
    PyErr_Clear();
    return false;
  }
  out.assign(text, static_cast<size_t>(n));
  return true;
}

// "QualifiedTypeName: str(exc)".
std::string describe(PyObject* exc) {
  std::string name;
  PyRef qualname = PyRef::steal(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(exc)), "__qualname__"));
  if (!utf8_of(qualname.get(), name)) name = Py_TYPE(exc)->tp_name;
  std::string text;
  PyRef str = PyRef::steal(PyObject_Str(exc));
  if (!utf8_of(str.get(), text)) text = "<exception str() failed>";
  return name + ": " + text;
}

// The registry's callables as the core calls them. A failing callable's exception is kept, so
// the error the call raises can name it as its cause.
class HostFns final : public computes::SyncFnCaller {
 public:
  explicit HostFns(RegistryState& state) : state_(state) {}

  Result<JsonValue> call(std::string_view fn_ref, const JsonValue& doc) override {
    auto it = state_.fns.find(fn_ref);
    if (it == state_.fns.end()) {
      return fail("计算列 " + std::string(fn_ref) + " 未注册同步实现");
    }
    // Held for the call: nothing can replace it meanwhile (that needs exclusive access), but
    // the reference keeps that promise local.
    PyRef fn = PyRef::borrow(it->second.get());
    PyRef arg = PyRef::steal(to_python(doc));
    if (!arg) return failed();
    PyRef out = PyRef::steal(PyObject_CallOneArg(fn.get(), arg.get()));
    if (!out) return failed();
    JsonValue result;
    if (!from_python(out.get(), result)) return failed();
    return result;
  }

  // Raises the error of a failed core call: an interrupt or exit from a callable as itself,
  // anything else as RuntimeError with the callable's exception as its cause.
  PyObject* raise(const CoreError& e) {
    if (cause_ && message_ == e.message) {
      if (!PyErr_GivenExceptionMatches(cause_.get(), PyExc_Exception)) {
        restore_exception(std::move(cause_));
        return nullptr;
      }
      raise_core_error(e);
      PyRef raised = take_exception();
      if (!raised) return nullptr;
      PyException_SetCause(raised.get(), cause_.release());
      restore_exception(std::move(raised));
      return nullptr;
    }
    return raise_core_error(e);
  }

 private:
  std::unexpected<CoreError> failed() {
    cause_ = take_exception();
    message_ = cause_ ? describe(cause_.get()) : "SystemError: <exception str() failed>";
    return fail(message_);
  }

  RegistryState& state_;
  PyRef cause_;
  std::string message_;
};

PyObject* finish(const Result<JsonValue>& r, HostFns& fns) {
  if (!r) return fns.raise(r.error());
  return to_python(*r);
}

using Ctx = std::optional<permission::UserContext>;

permission::Ctx ctx_of(const Ctx& c) {
  return c ? &*c : nullptr;
}

PyObject* m_apply_write_defaults(RegistryObject& self, Args& a) {
  auto schema = self.state->core.lookup(a[0].text);
  if (!schema) return raise_core_error(schema.error());
  HostFns fns(*self.state);
  return finish(computes::apply_defaults_and_computes(std::move(a[1].json), **schema, &fns), fns);
}

PyObject* m_process_node(RegistryObject& self, Args& a) {
  Ctx ctx = permission::parse_context(a.json(2));
  HostFns fns(*self.state);
  return finish(
      computes::process_node(self.state->core, a[0].text, std::move(a[1].json), ctx_of(ctx), &fns),
      fns);
}

PyObject* m_async_fn_refs(RegistryObject& self, Args& a) {
  auto schema = self.state->core.lookup(a[0].text);
  if (!schema) return raise_core_error(schema.error());
  Ctx ctx = permission::parse_context(a.json(1));
  auto refs = computes::async_fn_refs(**schema, ctx_of(ctx));
  return list_of(refs.size(), [&](size_t i) { return text_to_python(refs[i]); });
}

PyObject* m_inject_depends(RegistryObject& self, Args& a) {
  return json_result(computes::inject_depends(self.state->core, a[0].text));
}

PyObject* m_strip_dep_injected(RegistryObject&, Args& a) {
  computes::strip_injected(a[1].json, a[0].json);
  value::JsonObject out;
  out.set("items", std::move(a[1].json));
  return to_python(JsonValue(std::move(out)));
}

PyObject* m_prepare_query(RegistryObject& self, Args& a) {
  Ctx ctx = permission::parse_context(a.json(2));
  HostFns fns(*self.state);
  return finish(computes::prepare_query(self.state->core, &a[0].json, std::move(a[1].json),
                                        ctx_of(ctx), &fns),
                fns);
}

PyObject* m_strip_query(RegistryObject& self, Args& a) {
  Ctx ctx = permission::parse_context(a.json(2));
  return json_result(
      computes::strip_query(self.state->core, &a[0].json, std::move(a[1].json), ctx_of(ctx)));
}

constexpr ParamSpec kModelDoc[] = {{"model", ParamKind::kText, true},
                                   {"doc", ParamKind::kJson, true}};
constexpr ParamSpec kGqlDocCtx[] = {{"gql", ParamKind::kText, true},
                                    {"doc", ParamKind::kJson, true},
                                    {"ctx", ParamKind::kJson, false}};
constexpr ParamSpec kModelCtx[] = {{"model", ParamKind::kText, true},
                                   {"ctx", ParamKind::kJson, false}};
constexpr ParamSpec kGql[] = {{"gql", ParamKind::kText, true}};
constexpr ParamSpec kInjectItems[] = {{"inject_info", ParamKind::kJson, true},
                                      {"items", ParamKind::kJson, true}};
constexpr ParamSpec kPostItemsCtx[] = {{"postprocess", ParamKind::kJson, true},
                                       {"items", ParamKind::kJson, true},
                                       {"ctx", ParamKind::kJson, false}};

const MethodSpec kMethods[] = {
    {"apply_write_defaults", kModelDoc, Access::kShared, m_apply_write_defaults,
     "写路径结果回喂：对 findOneAndUpdate 返回文档补默认值 / 同步计算列\n"
     "（对齐 JS `applyDefaultsAndComputes(result, s)`）"},
    {"process_node", kGqlDocCtx, Access::kShared, m_process_node,
     "逐条后处理文档（默认值 → 同步 fn → 递归下钻 → 权限裁剪），返回 `{doc}`"},
    {"async_fn_refs", kModelCtx, Access::kShared, m_async_fn_refs,
     "需由 Host 异步执行的计算列 `fn_ref` 列表（已按 `comp.read` 权限过滤）"},
    {"inject_depends", kGql, Access::kShared, m_inject_depends,
     "收集关系依赖并注入 AST，返回 `{relDeps, ast, injectInfo}`"},
    {"strip_dep_injected", kInjectItems, Access::kShared, m_strip_dep_injected,
     "剥离 asyncFn 依赖注入的字段，返回 `{items}`"},
    {"prepare_query", kPostItemsCtx, Access::kShared, m_prepare_query,
     "finalize 第一阶段：逐条 `process_node`，返回 `{items, fnRefs}`"},
    {"strip_query", kPostItemsCtx, Access::kShared, m_strip_query,
     "finalize 第三阶段：剥离 asyncFn 依赖注入的字段，返回 `{items}`"},
};

}  // namespace

std::span<const MethodEntry> compute_methods() {
  return kEntries<kMethods>;
}

}  // namespace tamarind::py
