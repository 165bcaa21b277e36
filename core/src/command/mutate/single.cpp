// Writes of one document: insert, update (with the creator probe) and remove.
#include "command/write.h"

namespace tamarind::command {

namespace {

constexpr std::string_view kNoWrite = "ERR_PERMISSION:无写入权限";
constexpr std::string_view kNoDelete = "ERR_PERMISSION:无删除权限";
constexpr std::string_view kNoBulk = "ERR_PERMISSION:无批量写入权限";

JsonValue only(std::string_view key, JsonValue v) {
  JsonObject out;
  out.set(key, std::move(v));
  return JsonValue(std::move(out));
}

// A missing condition becomes JSON null, and check_condition decides whether that is acceptable.
JsonValue condition_of(const JsonValue* condition) {
  return condition ? *condition : JsonValue();
}

}  // namespace

// The returns callback runs on the prepared document before the command is built, so a failure
// there leaves no plan. A successful result always holds both command and returns.
Result<JsonValue> plan_insert(const schema::Registry& registry, std::string_view model,
                              const JsonValue* data, int64_t now, std::string_view new_id,
                              permission::Ctx ctx, const ReturnsFn& returns) {
  auto wc = WriteContext::open(registry, model, ctx);
  if (!wc) return std::unexpected(wc.error());
  if (!permission::can_write(wc->schema, ctx)) return fail(std::string(kNoWrite));
  auto doc = prepare_insert_doc(wc->schema, ctx, data ? *data : JsonValue(), now, new_id);
  if (!doc) return doc;
  auto shown = returns(wc->schema, *doc);
  if (!shown) return shown;
  JsonObject cmd = wc->command("insertOne");
  cmd.set("doc", std::move(*doc));
  JsonObject out;
  out.set("command", JsonValue(std::move(cmd)));
  out.set("returns", std::move(*shown));
  return JsonValue(std::move(out));
}

// Runs in two rounds when the grant needs a probe. The first call stops at needsProbe before any
// update document is built; the host runs the probe and calls again with its result, which gives
// the command.
Result<JsonValue> plan_update(const schema::Registry& registry, std::string_view model,
                              const JsonValue* condition, const JsonValue* data,
                              const JsonValue* options, int64_t now, permission::Ctx ctx,
                              const ProbeState& probe) {
  auto wc = WriteContext::open(registry, model, ctx);
  if (!wc) return std::unexpected(wc.error());
  JsonValue cond = condition_of(condition);
  if (auto ok = wc->check_condition(cond); !ok) return std::unexpected(ok.error());
  auto access = resolve_write_access(*wc, cond, kNoWrite, probe);
  if (!access) return std::unexpected(access.error());
  if (access->probe) return only("needsProbe", std::move(*access->probe));
  auto update = build_update_document(*wc, data ? *data : JsonValue(), now, true);
  if (!update) return update;
  // The default returnDocument is written first and the caller's options are copied over it. So
  // {"returnDocument": "before"} wins, and options that are not an object are ignored.
  JsonObject opts;
  opts.set("returnDocument", JsonValue("after"));
  if (options && options->is_object()) {
    for (const auto& [key, v] : options->as_object()) opts.set(key, v);
  }
  JsonObject cmd = wc->command("findOneAndUpdate");
  cmd.set("filter", std::move(access->filter));
  cmd.set("options", JsonValue(std::move(opts)));
  cmd.set("update", std::move(*update));
  return only("command", JsonValue(std::move(cmd)));
}

// The result always holds archiveCollection, findCommand and deleteCommand. The first two are null
// when no model named after this one plus "Deleted" is registered, so the host checks findCommand
// before archiving.
Result<JsonValue> plan_remove(const schema::Registry& registry, std::string_view model,
                              const JsonValue* condition, permission::Ctx ctx,
                              const ProbeState& probe) {
  auto wc = WriteContext::open(registry, model, ctx);
  if (!wc) return std::unexpected(wc.error());
  JsonValue cond = condition_of(condition);
  // An empty group is a whole-table write before it is a malformed condition.
  if (is_empty_condition(cond)) return fail(std::string(kNoBulk));
  if (auto ok = wc->check_condition(cond); !ok) return std::unexpected(ok.error());
  auto access = resolve_write_access(*wc, cond, kNoDelete, probe);
  if (!access) return std::unexpected(access.error());
  if (access->probe) return only("needsProbe", std::move(*access->probe));

  JsonObject out;
  // The archive copy and the delete read the same filter, so what is archived is what goes.
  const schema::SchemaDef* archive = registry.find(wc->schema.name + "Deleted");
  if (archive) {
    JsonObject find = wc->command("find");
    // Copied here rather than moved, because the deleteCommand below takes the same filter by
    // move.
    find.set("filter", access->filter);
    find.set("projection", JsonValue());
    out.set("archiveCollection", JsonValue(archive->collection));
    out.set("findCommand", JsonValue(std::move(find)));
  } else {
    out.set("archiveCollection", JsonValue());
    out.set("findCommand", JsonValue());
  }
  JsonObject del = wc->command("deleteMany");
  del.set("filter", std::move(access->filter));
  out.set("deleteCommand", JsonValue(std::move(del)));
  return JsonValue(std::move(out));
}

}  // namespace tamarind::command
