// Query planning methods.
#include "command/cmd.h"
#include "command/page.h"
#include "command/query.h"
#include "methods/binder.h"
#include "methods/convert.h"

namespace tamarind::py {

namespace {

using value::JsonObject;
using value::JsonValue;

// A params value that is not an object means no parameters.
JsonObject take_params(Args& a, size_t i) {
  // The object is moved out of the argument, so params can be taken only once per call; an absent
  // value or any non-object, such as a list, yields an empty object.
  Arg& arg = a[i];
  if (!arg.present || !arg.json.is_object()) return JsonObject();
  return std::move(arg.json.as_object());
}

using Ctx = permission::Ctx;

// Declared ahead because the handlers below use them before their definitions.
PyObject* routed(RegistryObject& self, Result<JsonValue> plan, const JsonValue* route_override);
Ctx context(Args& a, size_t i, std::optional<permission::UserContext>& holder);

PyObject* m_build_pipeline(RegistryObject& self, Args& a) {
  // `ctx` owns the parsed context in this frame and context() returns a pointer into it, so the
  // holder must outlive the planning call that reads it.
  std::optional<permission::UserContext> ctx;
  return json_result(
      command::build_pipeline(self.state->core, a[0].text, take_params(a, 1), context(a, 2, ctx)));
}

PyObject* m_plan_query(RegistryObject& self, Args& a) {
  std::optional<permission::UserContext> ctx;
  // Argument 3 is route_override, which routed() applies only after the plan succeeds.
  return routed(
      self, command::plan_query(self.state->core, a[0].text, take_params(a, 1), context(a, 2, ctx)),
      a.json(3));
}

Ctx context(Args& a, size_t i, std::optional<permission::UserContext>& holder) {
  // Overwrites the holder on each call; the pointer is null when parse_context returns nullopt, so
  // the planner then gets no user context.
  holder = permission::parse_context(a.json(i));
  return holder ? &*holder : nullptr;
}

// Route check and override on a successful plan, then the conversion.
PyObject* routed(RegistryObject& self, Result<JsonValue> plan, const JsonValue* route_override) {
  // A planning error is raised before any route work; finish_route runs only on a successful plan,
  // and its own failure also raises the core error, so conversion happens only after both steps
  // succeed.
  if (!plan) return raise_core_error(plan.error());
  if (auto ok = command::finish_route(self.state->core, *plan, route_override); !ok) {
    return raise_core_error(ok.error());
  }
  return to_python(*plan);
}

PyObject* m_resolve_page(RegistryObject&, Args& a) {
  // Page resolution needs neither the registry nor a context, only the GQL text and params.
  return json_result(command::resolve_page(a[0].text, take_params(a, 1)));
}

PyObject* m_plan_query_one(RegistryObject& self, Args& a) {
  std::optional<permission::UserContext> ctx;
  return routed(
      self,
      command::plan_query_one(self.state->core, a[0].text, take_params(a, 1), context(a, 2, ctx)),
      a.json(3));
}

PyObject* m_plan_query_with_count(RegistryObject& self, Args& a) {
  std::optional<permission::UserContext> ctx;
  std::optional<double> total;
  // An omitted total reaches the planner as nullopt rather than as 0.
  if (a[3].present) total = a[3].number;
  return routed(self,
                command::plan_query_with_count(self.state->core, a[0].text, take_params(a, 1),
                                               context(a, 2, ctx), total),
                a.json(4));
}

PyObject* m_plan_count(RegistryObject& self, Args& a) {
  std::optional<permission::UserContext> ctx;
  // The filter is passed as raw JSON through a.json(1), not through take_params, so a non-object
  // filter is not replaced by an empty object.
  return routed(self,
                command::plan_count(self.state->core, a[0].text, a.json(1), context(a, 2, ctx)),
                a.json(3));
}

PyObject* m_plan_exists(RegistryObject& self, Args& a) {
  std::optional<permission::UserContext> ctx;
  // kExists lists route_override before ctx, so ctx is read from index 3 and the override from
  // index 2, unlike plan_count.
  return routed(self,
                command::plan_exists(self.state->core, a[0].text, a.json(1), context(a, 3, ctx)),
                a.json(2));
}

PyObject* m_sorts_by_relation(RegistryObject&, Args& a) {
  // A check on the sort value alone; no model lookup or context is involved.
  return PyBool_FromLong(command::sorts_by_relation(a.json(0)));
}

PyObject* m_restore_sort_order(RegistryObject&, Args& a) {
  // items is moved into the call, while ids and sort are passed without moving.
  return to_python(command::restore_sort_order(std::move(a[0].json), a[1].json, a.json(2)));
}

// The order within each table fixes the indices the handlers read, e.g. here a[0] is the GQL text,
// a[1] the params and a[2] the context.
constexpr ParamSpec kBuild[] = {{"gql", ParamKind::kText, true},
                                {"params", ParamKind::kJson, false},
                                {"ctx", ParamKind::kContext, false}};
constexpr ParamSpec kPlanQuery[] = {{"gql", ParamKind::kText, true},
                                    {"params", ParamKind::kJson, false},
                                    {"ctx", ParamKind::kContext, false},
                                    {"route_override", ParamKind::kJson, false}};
constexpr ParamSpec kResolvePage[] = {{"gql", ParamKind::kText, true},
                                      {"params", ParamKind::kJson, false}};
constexpr ParamSpec kWithCount[] = {{"gql", ParamKind::kText, true},
                                    {"params", ParamKind::kJson, false},
                                    {"ctx", ParamKind::kContext, false},
                                    {"total", ParamKind::kFloat, false},
                                    {"route_override", ParamKind::kJson, false}};
constexpr ParamSpec kCount[] = {{"model", ParamKind::kText, true},
                                {"filter", ParamKind::kJson, false},
                                {"ctx", ParamKind::kContext, false},
                                {"route_override", ParamKind::kJson, false}};
constexpr ParamSpec kExists[] = {{"model", ParamKind::kText, true},
                                 {"condition", ParamKind::kJson, false},
                                 {"route_override", ParamKind::kJson, false},
                                 {"ctx", ParamKind::kContext, false}};
constexpr ParamSpec kSort[] = {{"sort", ParamKind::kJson, false}};
constexpr ParamSpec kRestore[] = {{"items", ParamKind::kJson, true},
                                  {"ids", ParamKind::kJson, true},
                                  {"sort", ParamKind::kJson, false}};

// Each entry pairs a Python method name with its parameter table and handler; plan_query and
// plan_query_one share kPlanQuery, so both read the same indices.
const MethodSpec kMethods[] = {
    {"build_pipeline", kBuild, Access::kShared, m_build_pipeline,
     "解析 GQL 并构建 pipeline / projection，返回 `{tokens, ast, pipeline, projection}`"},
    {"plan_query", kPlanQuery, Access::kShared, m_plan_query, ""},
    {"plan_query_one", kPlanQuery, Access::kShared, m_plan_query_one,
     "queryOne 计划：未显式 `$limit` 时强制下推 `$limit(1)`"},
    {"plan_query_with_count", kWithCount, Access::kShared, m_plan_query_with_count,
     "列表 + total；`total` 由 Host 执行 `countCommand` 后回喂，用于算 `hasMore`"},
    {"resolve_page", kResolvePage, Access::kShared, m_resolve_page, ""},
    {"plan_count", kCount, Access::kShared, m_plan_count, ""},
    {"plan_exists", kExists, Access::kShared, m_plan_exists, ""},
    {"sorts_by_relation", kSort, Access::kShared, m_sorts_by_relation, ""},
    {"restore_sort_order", kRestore, Access::kShared, m_restore_sort_order,
     "两阶段查询后按阶段一 `_id` 顺序重排，返回 `{items}`"},
};

}  // namespace

// Exposes the method table as a span of entries built from kMethods.
std::span<const MethodEntry> plan_methods() {
  return kEntries<kMethods>;
}

}  // namespace tamarind::py
