// Write planning methods: inserts, updates, removes and the archive copy.
#include "command/write.h"

#include "command/cmd.h"
#include "computes/sync.h"
#include "dialect/translate.h"
#include "dialect/write/write.h"
#include "methods/binder.h"
#include "methods/convert.h"
#include "methods/host_fns.h"
#include "methods/insert_rows.h"

namespace tamarind::py {

namespace {

using value::JsonValue;
using Ctx = permission::Ctx;

// Returns a pointer into holder, so holder must outlive the planner call. Each method therefore
// declares its own ctx local before calling routed, which keeps the pointer valid for the whole
// plan.
Ctx context(Args& a, size_t i, std::optional<permission::UserContext>& holder) {
  holder = permission::parse_context(a.json(i));
  return holder ? &*holder : nullptr;
}

// Keeps "not passed" apart from False. An absent probe_found gives nullopt, so ProbeState::from
// can tell a first call from a re-entry that reports no match.
std::optional<bool> flag(Args& a, size_t i) {
  return a[i].present ? std::optional<bool>(a[i].flag) : std::nullopt;
}

// A failed plan is raised before routing is touched. The insert methods pass their HostFns, so
// their errors are raised through it; every other method uses raise_core_error. A route_override
// rejected by finish_route is raised as a core error even on the insert path.
PyObject* routed(RegistryObject& self, Result<JsonValue> plan, const JsonValue* route_override,
                 HostFns* fns = nullptr) {
  if (!plan) return fns ? fns->raise(plan.error()) : raise_core_error(plan.error());
  if (auto ok = command::finish_route(self.state->core, *plan, route_override); !ok) {
    return raise_core_error(ok.error());
  }
  return to_python(*plan);
}

// Argument indices follow kInsert: model 0, data 1, now 2, new_id 3, ctx 4, route_override 5. fns
// stays alive in this frame while routed runs, so the callback from insert_returns can use it
// until the plan is converted.
PyObject* m_plan_insert(RegistryObject& self, Args& a) {
  std::optional<permission::UserContext> ctx;
  HostFns fns(*self.state);
  return routed(self,
                command::plan_insert(self.state->core, a[0].text, a.json(1), a[2].integer,
                                     a[3].text, context(a, 4, ctx), insert_returns(fns)),
                a.json(5), &fns);
}

// Same layout as plan_insert, with docs at 1 and new_ids at 3, following kInsertMany.
PyObject* m_plan_insert_many(RegistryObject& self, Args& a) {
  std::optional<permission::UserContext> ctx;
  HostFns fns(*self.state);
  return routed(self,
                command::plan_insert_many(self.state->core, a[0].text, a.json(1), a[2].integer,
                                          a.json(3), context(a, 4, ctx), insert_returns(fns)),
                a.json(5), &fns);
}

// The whole call is delegated to plan_insert_rows with the raw Args. kInsertRows has no
// route_override slot, so this path never reaches finish_route.
PyObject* m_plan_insert_rows(RegistryObject& self, Args& a) {
  return plan_insert_rows(*self.state, a);
}

// The probe pair sits at indices 6 and 7 and route_override at 8. On a first call the probe is
// empty and the planner may answer with needsProbe; the host then calls again with both values.
PyObject* m_plan_update(RegistryObject& self, Args& a) {
  std::optional<permission::UserContext> ctx;
  auto probe = command::ProbeState::from(flag(a, 6), a.json(7));
  return routed(self,
                command::plan_update(self.state->core, a[0].text, a.json(1), a.json(2), a.json(3),
                                     a[4].integer, context(a, 5, ctx), probe),
                a.json(8));
}

// Takes no probe: plan_update_many refuses a caller whose grant would need one.
PyObject* m_plan_update_many(RegistryObject& self, Args& a) {
  std::optional<permission::UserContext> ctx;
  return routed(self,
                command::plan_update_many(self.state->core, a[0].text, a.json(1), a.json(2),
                                          a[3].integer, context(a, 4, ctx)),
                a.json(5));
}

// probe_found and probe_doc are at indices 3 and 4, and route_override at 5, following kRemove.
PyObject* m_plan_remove(RegistryObject& self, Args& a) {
  std::optional<permission::UserContext> ctx;
  auto probe = command::ProbeState::from(flag(a, 3), a.json(4));
  return routed(
      self, command::plan_remove(self.state->core, a[0].text, a.json(1), context(a, 2, ctx), probe),
      a.json(5));
}

// No context is parsed: planning the archive copy reads only the model, the removed documents and
// the time.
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

// The position of each entry is the index that the matching m_ function reads through Args.
// Reordering a table without its function shifts every later argument, and the trailing
// route_override must stay at the index passed to routed.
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
    {"docs", ParamKind::kDocuments, false}, {"now", ParamKind::kInteger, false},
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

// Appended to most docstrings by string-literal concatenation. It says that the parameters match
// the same-named JS API one for one and stay positional, and it is undefined once the table is
// built.
#define TAMARIND_PARITY \
  "\n\n参数与 JS 侧同名 API 一一对应（跨语言一致优先于参数个数），保持位置参数。"

// Each entry holds the Python method name, its parameter table, the access mode, the C++ handler
// and the docstring. plan_insert_rows and plan_archive_docs are the only entries without the
// parity suffix.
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

// kEntries gives one entry per kMethods element, each with its own C function that reaches that
// method, as method_table_test checks for 200 methods.
std::span<const MethodEntry> write_methods() {
  return kEntries<kMethods>;
}

}  // namespace tamarind::py
