// Schema registration, lookup, settings and the host callable table.
#include "methods/binder.h"
#include "methods/convert.h"

namespace tamarind::py {

namespace {

using schema::QueryProfile;

PyObject* none() {
  Py_RETURN_NONE;
}
PyObject* boolean(bool b) {
  return PyBool_FromLong(b);
}

// register_schema returns a result: on failure its error is raised as a Python exception through
// raise_core_error and nullptr is returned, otherwise the method returns None.
PyObject* m_register(RegistryObject& self, Args& a) {
  auto r = self.state->core.register_schema(a[0].json);
  return r ? none() : raise_core_error(r.error());
}

PyObject* m_has(RegistryObject& self, Args& a) {
  return boolean(self.state->core.has(a[0].text));
}

PyObject* m_list(RegistryObject& self, Args&) {
  const auto& names = self.state->core.names();
  return list_of(names.size(), [&](size_t i) { return text_to_python(names[i]); });
}

// Binds a host callable under fn_ref, replacing any earlier binding. a[1] is only borrowed from
// the call's arguments, so a reference of its own is taken before it is stored.
PyObject* m_set_fn(RegistryObject& self, Args& a) {
  PyRef callback = PyRef::borrow(a[1].object);
  // The map's std::less<> comparator lets the lookup use the string_view directly, without
  // building a std::string.
  auto it = self.state->fns.find(a[0].text);
  if (it != self.state->fns.end()) {
    // The old callable is released only after the table is consistent again: its
    // destructor may run host code.
    PyRef old = std::exchange(it->second, std::move(callback));
    return none();
  }
  // The key is copied into an owning std::string because a[0].text is only a view into the
  // argument.
  self.state->fns.emplace(std::string(a[0].text), std::move(callback));
  return none();
}

PyObject* m_clear_fns(RegistryObject& self, Args&) {
  // Moving the table into a local means every callable is released when `old` leaves scope, after
  // fns is already empty, so any host code their destructors run sees an empty table.
  auto old = std::move(self.state->fns);
  // A moved-from map is valid but unspecified, so clear() makes sure it is empty.
  self.state->fns.clear();
  return none();
}

PyObject* m_set_require_context(RegistryObject& self, Args& a) {
  self.state->core.set_require_context(a[0].flag);
  return none();
}

PyObject* m_require_context(RegistryObject& self, Args&) {
  return boolean(self.state->core.require_context());
}

PyObject* m_set_profile(RegistryObject& self, Args& a) {
  auto p = schema::parse_profile(a[0].text);
  // An unknown profile name raises ValueError, and the current profile stays as it was.
  if (!p) {
    std::string text = "未知 profile: " + std::string(a[0].text) + "（仅 standard / text2query）";
    PyRef msg = PyRef::steal(text_to_python(text));
    if (msg) PyErr_SetObject(PyExc_ValueError, msg.get());
    return nullptr;
  }
  self.state->core.set_profile(*p);
  return none();
}

PyObject* m_profile(RegistryObject& self, Args&) {
  return text_to_python(schema::profile_text(self.state->core.profile()));
}

PyObject* m_schema_datasource(RegistryObject& self, Args& a) {
  // The result carries an optional name: an error raises, an empty optional becomes None, and a
  // present name becomes a str.
  auto r = self.state->core.schema_datasource(a[0].text);
  if (!r) return raise_core_error(r.error());
  return *r ? text_to_python(**r) : none();
}

constexpr ParamSpec kDefn[] = {{"defn", ParamKind::kJson, true}};
constexpr ParamSpec kName[] = {{"name", ParamKind::kText, true}};
// The two entries fill a[0] and a[1] in m_set_fn, in that order.
constexpr ParamSpec kSetFn[] = {{"fn_ref", ParamKind::kText, true},
                                {"callback", ParamKind::kCallable, true}};
constexpr ParamSpec kRequire[] = {{"require", ParamKind::kBool, true}};
constexpr ParamSpec kProfile[] = {{"profile", ParamKind::kText, true}};
constexpr ParamSpec kSchemaName[] = {{"schema_name", ParamKind::kText, true}};

// Methods that change the core settings or the callable table are marked kExclusive, and read-only
// ones kShared.
const MethodSpec kMethods[] = {
    {"register", kDefn, Access::kExclusive, m_register,
     "注册 schema（自动派生 `<Name>Deleted` 归档表；`timestamps` 非 false 时补时间戳字段）"},
    {"has", kName, Access::kShared, m_has, ""},
    {"list", {}, Access::kShared, m_list, ""},
    {"set_fn", kSetFn, Access::kExclusive, m_set_fn,
     "注册同步计算列回调（schema 里 `fn: true` 的 `fnRef`，缺省为计算列名）"},
    {"clear_fns", {}, Access::kExclusive, m_clear_fns, ""},
    {"set_require_context", kRequire, Access::kExclusive, m_set_require_context,
     "开关「上下文强制」（默认关闭 = fail-open，保持 JS parity）。\n"
     "开启后：plan 入口遇 `ctx=None` 报 `ERR_NO_CONTEXT`（fail-secure），\n"
     "内部调用须显式传系统上下文 `system_context()`。"},
    {"require_context", {}, Access::kShared, m_require_context, "「上下文强制」开关当前值"},
    {"set_profile", kProfile, Access::kExclusive, m_set_profile,
     "设置查询档位：`'standard'`（默认，功能最大化 + 跨 DB 对齐）/\n"
     "`'text2query'`（功能收缩 + 硬限制）。未知档位抛 `ValueError`（禁静默回落）。"},
    {"profile",
     {},
     Access::kShared,
     m_profile,
     "当前查询档位字符串（`'standard'` / `'text2query'`）"},
    {"schema_datasource", kSchemaName, Access::kShared, m_schema_datasource,
     "schema 声明的数据源名（未声明 → `None`，语义为 `default`）"},
};

}  // namespace

// Exposes the method table built from kMethods as a read-only span.
std::span<const MethodEntry> registry_methods() {
  return kEntries<kMethods>;
}

}  // namespace tamarind::py
