// Finishing of query results and written documents: defaults, computed columns, trimming and
// the bookkeeping of asynchronous columns; and the bridge to the host's synchronous functions.
#include "computes/inject.h"
#include "computes/sync.h"
#include "methods/binder.h"
#include "methods/convert.h"
#include "methods/finish.h"
#include "methods/host_fns.h"

namespace tamarind::py {

namespace {

using value::JsonValue;

// Same as json_result, but an error is raised through this call's HostFns.
PyObject* finish(const Result<JsonValue>& r, HostFns& fns) {
  if (!r) return fns.raise(r.error());
  return to_python(*r);
}

using Ctx = std::optional<permission::UserContext>;

// A pointer to the parsed context, or nullptr when there is none.
permission::Ctx ctx_of(const Ctx& c) {
  return c ? &*c : nullptr;
}

// Arguments are read by their index in kModelDoc: model text first, then the document, which is
// moved into the computation.
PyObject* m_apply_write_defaults(RegistryObject& self, Args& a) {
  auto schema = self.state->core.lookup(a[0].text);
  if (!schema) return raise_core_error(schema.error());
  HostFns fns(*self.state);
  return finish(computes::apply_defaults_and_computes(std::move(a[1].json), **schema, &fns), fns);
}

PyObject* m_process_node(RegistryObject& self, Args& a) {
  // a.json(2) is nullptr when ctx was omitted or None, since a context argument is marked present
  // only for a dict.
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
  // Returns a Python list holding one str per fn_ref.
  return list_of(refs.size(), [&](size_t i) { return text_to_python(refs[i]); });
}

PyObject* m_inject_depends(RegistryObject& self, Args& a) {
  return json_result(computes::inject_depends(self.state->core, a[0].text));
}

PyObject* m_strip_dep_injected(RegistryObject&, Args& a) {
  // The items value is edited in place using inject_info, then moved into the {"items": ...}
  // result.
  computes::strip_injected(a[1].json, a[0].json);
  value::JsonObject out;
  out.set("items", std::move(a[1].json));
  return to_python(JsonValue(std::move(out)));
}

PyObject* m_prepare_query(RegistryObject& self, Args& a) {
  Ctx ctx = permission::parse_context(a.json(2));
  // The documents are passed as the caller's Python object, unconverted, together with the
  // converted postprocess value.
  return prepare_in_place(*self.state, &a[0].json, a[1].object, ctx_of(ctx));
}

PyObject* m_strip_query(RegistryObject& self, Args& a) {
  Ctx ctx = permission::parse_context(a.json(2));
  return json_result(
      computes::strip_query(self.state->core, &a[0].json, std::move(a[1].json), ctx_of(ctx)));
}

// Each array's order fixes the indexes its handlers read and the parameters of the generated
// signature.
constexpr ParamSpec kModelDoc[] = {{"model", ParamKind::kText, true},
                                   {"doc", ParamKind::kJson, true}};
constexpr ParamSpec kGqlDocCtx[] = {{"gql", ParamKind::kText, true},
                                    {"doc", ParamKind::kJson, true},
                                    {"ctx", ParamKind::kContext, false}};
constexpr ParamSpec kModelCtx[] = {{"model", ParamKind::kText, true},
                                   {"ctx", ParamKind::kContext, false}};
constexpr ParamSpec kGql[] = {{"gql", ParamKind::kText, true}};
constexpr ParamSpec kInjectItems[] = {{"inject_info", ParamKind::kJson, true},
                                      {"items", ParamKind::kJson, true}};
constexpr ParamSpec kPostDocsCtx[] = {{"postprocess", ParamKind::kJson, true},
                                      {"items", ParamKind::kDocuments, true},
                                      {"ctx", ParamKind::kContext, false}};
constexpr ParamSpec kPostItemsCtx[] = {{"postprocess", ParamKind::kJson, true},
                                       {"items", ParamKind::kJson, true},
                                       {"ctx", ParamKind::kContext, false}};

// Every method here takes shared access; those with JSON, document or context parameters also get
// a reader arena scope.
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
    {"prepare_query", kPostDocsCtx, Access::kShared, m_prepare_query,
     "finalize 第一阶段：逐条 `process_node`，返回 `{items, fnRefs}`"},
    {"strip_query", kPostItemsCtx, Access::kShared, m_strip_query,
     "finalize 第三阶段：剥离 asyncFn 依赖注入的字段，返回 `{items}`"},
};

}  // namespace

std::span<const MethodEntry> compute_methods() {
  // kEntries gives each table entry a trampoline of its own.
  return kEntries<kMethods>;
}

}  // namespace tamarind::py
