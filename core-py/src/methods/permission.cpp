// Read and write decisions of the permission engine for one model and caller context.
#include "permission/permission.h"

#include "methods/binder.h"
#include "methods/convert.h"

namespace tamarind::py {

namespace {

using permission::NameSet;
using permission::UserContext;
using schema::SchemaDef;

// Slot indices into Args; they hold only because every ParamSpec table below lists model, ctx and
// the payload in this order.
constexpr size_t kModel = 0;
constexpr size_t kCtx = 1;
constexpr size_t kPayload = 2;  // `condition` or `data`

// The engine's inputs of every method: the resolved model and the parsed context.
struct Subject {
  const SchemaDef* schema;
  std::optional<UserContext> context;
  // Points into `context`, so it stays valid only while this Subject lives; it is null when
  // parse_context returned nullopt.
  permission::Ctx ctx() const { return context ? &*context : nullptr; }
};

// nullopt with the core's error raised when the model is not registered.
std::optional<Subject> resolve(RegistryObject& self, const Args& a) {
  auto schema = self.state->core.lookup(a[kModel].text);
  // An unknown model raises the core's error and yields nullopt, which every handler turns into a
  // nullptr return.
  if (!schema) {
    raise_core_error(schema.error());
    return std::nullopt;
  }
  // The optional ctx argument is parsed here; when parse_context gives nullopt, the engine later
  // receives a null Ctx.
  return Subject{*schema, permission::parse_context(a.json(kCtx))};
}

// New reference: the names in byte order, or None for an absent set.
PyObject* names_result(const std::optional<NameSet>& names) {
  // An absent set becomes None, kept apart from an empty set, which becomes an empty list.
  if (!names) Py_RETURN_NONE;
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(names->size())));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (const std::string& name : *names) {
    PyObject* s = text_to_python(name);
    // If a string conversion fails, the list is dropped with its unfilled slots still null, which
    // list deallocation tolerates; PyList_SET_ITEM steals `s`.
    if (!s) return nullptr;
    PyList_SET_ITEM(list.get(), i++, s);
  }
  return list.release();
}

// One wrapper per engine predicate, bound at compile time through the function pointer; the bool
// becomes Python True or False.
template <bool (*Decide)(const SchemaDef&, permission::Ctx)>
PyObject* m_decision(RegistryObject& self, Args& a) {
  auto s = resolve(self, a);
  if (!s) return nullptr;
  return PyBool_FromLong(Decide(*s->schema, s->ctx()));
}

// Same pattern for the name-set queries: resolve, call the engine, then convert the optional set.
template <std::optional<NameSet> (*Collect)(const SchemaDef&, permission::Ctx)>
PyObject* m_names(RegistryObject& self, Args& a) {
  auto s = resolve(self, a);
  if (!s) return nullptr;
  return names_result(Collect(*s->schema, s->ctx()));
}

PyObject* m_merge_owner_condition(RegistryObject& self, Args& a) {
  auto s = resolve(self, a);
  if (!s) return nullptr;
  std::optional<value::JsonValue> condition;
  // An omitted condition reaches the engine as nullopt; a present one is moved out of the
  // argument.
  if (a[kPayload].present) condition = std::move(a[kPayload].json);
  auto merged = permission::merge_owner_condition(*s->schema, s->ctx(), std::move(condition));
  // When the engine returns nullopt, the caller gets None.
  if (!merged) Py_RETURN_NONE;
  return to_python(*merged);
}

PyObject* m_filter_writable_data(RegistryObject& self, Args& a) {
  auto s = resolve(self, a);
  if (!s) return nullptr;
  // An omitted payload is null, which no filter changes.
  value::JsonValue data = a[kPayload].present ? std::move(a[kPayload].json) : value::JsonValue();
  return to_python(permission::filter_writable_data(*s->schema, s->ctx(), std::move(data)));
}

constexpr ParamSpec kModelCtx[] = {{"model", ParamKind::kText, true},
                                   {"ctx", ParamKind::kContext, false}};
constexpr ParamSpec kModelCtxCondition[] = {{"model", ParamKind::kText, true},
                                            {"ctx", ParamKind::kContext, false},
                                            {"condition", ParamKind::kJson, false}};
constexpr ParamSpec kModelCtxData[] = {{"model", ParamKind::kText, true},
                                       {"ctx", ParamKind::kContext, false},
                                       {"data", ParamKind::kJson, false}};

// Each entry binds a Python method name to its parameter table, access mode, handler and
// docstring; the three decision methods share kModelCtx and the template instances above.
const MethodSpec kMethods[] = {
    {"can_read", kModelCtx, Access::kShared, m_decision<permission::can_read>, ""},
    {"can_write", kModelCtx, Access::kShared, m_decision<permission::can_write>, ""},
    {"should_inject_owner", kModelCtx, Access::kShared, m_decision<permission::should_inject_owner>,
     ""},
    {"merge_owner_condition", kModelCtxCondition, Access::kShared, m_merge_owner_condition,
     "非 admin 用户只看自己数据时叠加 owner 条件；无上下文时原样返回"},
    {"readable_fields", kModelCtx, Access::kShared, m_names<permission::readable_fields>, ""},
    {"readable_relations", kModelCtx, Access::kShared, m_names<permission::readable_relations>, ""},
    {"writable_fields", kModelCtx, Access::kShared, m_names<permission::writable_fields>, ""},
    {"filter_writable_data", kModelCtxData, Access::kShared, m_filter_writable_data, ""},
};

}  // namespace

std::span<const MethodEntry> permission_methods() {
  return kEntries<kMethods>;
}

}  // namespace tamarind::py
