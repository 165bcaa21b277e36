// Federation methods: queries whose relations cross databases.
#include "federation/merge.h"
#include "federation/plan/plan.h"
#include "methods/binder.h"
#include "methods/convert.h"
#include "methods/merge_rows.h"

namespace tamarind::py {

namespace {

using value::JsonArray;
using value::JsonObject;
using value::JsonValue;

// Binds gql, optional params, ctx and ds_config to the planner; the plan comes back through
// json_result.
PyObject* m_plan_federated(RegistryObject& self, Args& a) {
  // A params value that is not an object means no parameters.
  JsonObject params;
  // The object is moved out of the bound argument rather than copied, since nothing reads a[1]
  // again in this call.
  if (a[1].present && a[1].json.is_object()) params = std::move(a[1].json.as_object());
  // When no context is parsed, the planner receives nullptr instead of a pointer to a user
  // context.
  std::optional<permission::UserContext> ctx = permission::parse_context(a.json(2));
  return json_result(federation::plan_federated(self.state->core, a[0].text, params,
                                                ctx ? &*ctx : nullptr, a.json(3)));
}

// Plan and results go straight to merge_rows, which reads the results as the host's own objects.
PyObject* m_merge_federated(RegistryObject&, Args& a) {
  return merge_rows(a[0].json, a[1].object);
}

// Returns the resolved name as a new str, or raises the core's error when resolution fails.
PyObject* m_resolve_datasource(RegistryObject& self, Args& a) {
  auto name = federation::resolve_datasource(self.state->core, a[0].text, a.json(1));
  if (!name) return raise_core_error(name.error());
  return text_to_python(*name);
}

// The third field marks a parameter as required; params is optional, which is why m_plan_federated
// checks a[1].present.
constexpr ParamSpec kPlan[] = {{"gql", ParamKind::kText, true},
                               {"params", ParamKind::kJson, false},
                               {"ctx", ParamKind::kContext, false},
                               {"ds_config", ParamKind::kJson, false}};
constexpr ParamSpec kMerge[] = {{"plan", ParamKind::kJson, true},
                                // taken as it is: the rows are joined as the host's objects
                                {"results", ParamKind::kCallable, true}};
constexpr ParamSpec kResolve[] = {{"schema_name", ParamKind::kText, true},
                                  {"config", ParamKind::kJson, false}};

// Each entry pairs a method name with its parameter table, access mode, handler and docstring; all
// three here use shared access.
const MethodSpec kMethods[] = {
    {"plan_federated", kPlan, Access::kShared, m_plan_federated,
     "生成联邦计划：按 schema 的 `(datasource, namespace)` 与数据源 kind 把一条 GQL\n"
     "拆成「各源命令序列 + 内存 join 边」；Host 逐源执行命令后调 `merge_federated`\n\n"
     "`ds_config`：`{ \"sources\": { name: kind } }`（与 `init` 的数据源声明一致；\n"
     "`None` = 单源 Mongo）。SQL 同源跨 namespace 仍下推（qualified JOIN），\n"
     "Mongo 跨 db 剥离为内存 join。"},
    {"merge_federated", kMerge, Access::kShared, m_merge_federated,
     "合并各源结果 → 嵌套文档数组；`results` 必须与 `plan[\"sources\"]` **同序同长**"},
    {"resolve_datasource", kResolve, Access::kShared, m_resolve_datasource,
     "解析 schema 绑定的数据源 kind（`\"mongo\"` / `\"mysql\"` / `\"postgres\"` / "
     "`\"sqlite\"`）\n\n"
     "`config` 形状：`{ \"sources\": { \"<name>\": \"<kind>\" } }`；`None` → 单源 Mongo。"},
};

}  // namespace

// Hands out the method table as a span of entries built by kEntries from kMethods.
std::span<const MethodEntry> federation_methods() {
  return kEntries<kMethods>;
}

}  // namespace tamarind::py
