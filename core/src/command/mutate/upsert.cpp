// Upserts: update the document a condition matches, or create it.
#include "command/write.h"

namespace tamarind::command {

namespace {

constexpr std::string_view kNoWrite = "ERR_PERMISSION:无写入权限";

}  // namespace

Result<JsonValue> plan_upsert(const schema::Registry& registry, std::string_view model,
                              const JsonValue* condition, const JsonValue* data,
                              const JsonValue* options, int64_t now, std::string_view new_id,
                              permission::Ctx ctx) {
  auto wc = WriteContext::open(registry, model, ctx);
  if (!wc) return std::unexpected(wc.error());
  JsonValue cond = condition ? *condition : JsonValue();
  if (auto ok = wc->check_condition(cond); !ok) return std::unexpected(ok.error());
  if (!permission::can_write(wc->schema, ctx)) return fail(std::string(kNoWrite));
  // A grant resting on "creator" reaches the caller's own documents only: the update branch is
  // held to them, and the insert branch creates one.
  bool own = owner_only(*wc);
  if (own && (!ctx->user_id || ctx->user_id->empty())) return fail(std::string(kNoWrite));
  JsonValue input = data ? *data : JsonValue();
  JsonValue fields = ctx ? permission::filter_writable_data(wc->schema, ctx, input) : input;
  bool return_new = true;
  if (options && options->is_object()) {
    if (const JsonValue* r = options->get("returnNew")) return_new = value::is_truthy(*r);
  }
  JsonObject opts;
  opts.set("returnDocument", JsonValue(return_new ? "after" : "before"));
  opts.set("upsert", JsonValue(true));
  auto update = upsert_update(*wc, fields, cond, new_id, now);
  if (!update) return update;
  JsonObject cmd = wc->command("findOneAndUpdate");
  cmd.set("options", JsonValue(std::move(opts)));
  cmd.set("update", std::move(*update));
  cmd.set("filter", own ? with_owner(*wc, std::move(cond)) : std::move(cond));
  JsonObject out;
  out.set("command", JsonValue(std::move(cmd)));
  return JsonValue(std::move(out));
}

}  // namespace tamarind::command
