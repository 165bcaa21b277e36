// Writes of many documents: bulk insert, bulk update and the archive copy of a remove.
#include "command/cmd.h"
#include "command/write.h"

namespace tamarind::command {

namespace {

constexpr std::string_view kNoWrite = "ERR_PERMISSION:无写入权限";
constexpr std::string_view kNoBulk = "ERR_PERMISSION:无批量写入权限";

// A present but falsy _id, such as null, counts as unset, so that document draws from new_ids like
// one with no _id at all.
bool has_set_id(const JsonValue& doc) {
  const JsonValue* id = doc.get("_id");
  return id && value::is_truthy(*id);
}

// The returns key is written only when a value is given. The bulk update and archive plans pass
// nullopt, so their result holds command alone.
JsonValue plan_of(JsonValue command, std::optional<JsonValue> returns) {
  JsonObject out;
  out.set("command", std::move(command));
  if (returns) out.set("returns", std::move(*returns));
  return JsonValue(std::move(out));
}

}  // namespace

// The context gate runs before the empty check, so an empty batch still fails when a required
// context is missing. An empty or null batch otherwise returns nullopt before the model is looked
// up.
Result<std::optional<InsertedDocs>> plan_insert_docs(const schema::Registry& registry,
                                                     std::string_view model, JsonArray* docs,
                                                     int64_t now, const JsonValue* new_ids,
                                                     permission::Ctx ctx,
                                                     const ReturnsFn* returns) {
  if (auto ok = context_gate(registry, ctx); !ok) return std::unexpected(ok.error());
  if (!docs || docs->empty()) return std::nullopt;
  auto wc = WriteContext::open(registry, model, ctx);
  if (!wc) return std::unexpected(wc.error());
  if (!permission::can_write(wc->schema, ctx)) return fail(std::string(kNoWrite));

  // Ids are consumed in document order, and only by documents without a set _id under a schema
  // with an id_prefix. For example, docs [{_id:"a"},{},{}] with new_ids ["x","y"] keep "a", then
  // take "x" and "y"; with only ["x"], the third document fails. A non-string entry uses up its
  // slot but leaves the id empty.
  static const JsonArray kNoIds;
  const JsonArray& ids = new_ids && new_ids->is_array() ? new_ids->as_array() : kNoIds;
  size_t k = 0;
  InsertedDocs out{&wc->schema, {}, {}};
  out.written.reserve(docs->size());
  if (returns) out.shown.reserve(docs->size());
  for (JsonValue& data : *docs) {
    std::string id;
    if (!has_set_id(data) && !wc->schema.id_prefix.empty()) {
      if (k >= ids.size()) return fail("Host 供给的 newId 数量不足");
      const JsonValue& next = ids[k++];
      if (next.is_string()) id = next.as_string();
    }
    // Without a context the document is moved into complete_insert_doc, which empties the element
    // in docs. Callers that must keep their input pass a copy, as plan_insert_many does.
    auto doc = ctx ? prepare_insert_doc(wc->schema, ctx, data, now, id)
                   : complete_insert_doc(wc->schema, ctx, std::move(data), now, id);
    if (!doc) return std::unexpected(doc.error());
    // shown stays parallel to written, one entry per document. The first callback error fails the
    // whole batch, and no partial plan is returned.
    if (returns) {
      auto seen = (*returns)(wc->schema, *doc);
      if (!seen) return std::unexpected(seen.error());
      out.shown.push_back(std::move(*seen));
    }
    out.written.push_back(std::move(*doc));
  }
  return out;
}

Result<JsonValue> plan_insert_many(const schema::Registry& registry, std::string_view model,
                                   const JsonValue* docs, int64_t now, const JsonValue* new_ids,
                                   permission::Ctx ctx, const ReturnsFn& returns) {
  // Anything that is not a non-empty array is treated as no documents. The copy in input is what
  // plan_insert_docs may move out of.
  bool none = !docs || !docs->is_array() || docs->as_array().empty();
  JsonArray input = none ? JsonArray() : docs->as_array();
  auto planned = plan_insert_docs(registry, model, &input, now, new_ids, ctx, &returns);
  if (!planned) return std::unexpected(planned.error());
  // An empty batch plans {command: null, returns: []}, so the host can tell that nothing is to be
  // written.
  if (!*planned) return plan_of(JsonValue(), JsonValue(JsonArray()));
  JsonObject cmd = make_command("insertMany", *(*planned)->schema);
  cmd.set("docs", JsonValue(std::move((*planned)->written)));
  return plan_of(JsonValue(std::move(cmd)), JsonValue(std::move((*planned)->shown)));
}

Result<JsonValue> plan_update_many(const schema::Registry& registry, std::string_view model,
                                   const JsonValue* condition, const JsonValue* data, int64_t now,
                                   permission::Ctx ctx) {
  auto wc = WriteContext::open(registry, model, ctx);
  if (!wc) return std::unexpected(wc.error());
  JsonValue cond = condition ? *condition : JsonValue();
  // The empty condition is refused before check_condition runs, so a whole-table update always
  // reports the bulk-permission error.
  if (is_empty_condition(cond)) return fail(std::string(kNoBulk));
  if (auto ok = wc->check_condition(cond); !ok) return std::unexpected(ok.error());
  // No probe vouches for a bulk write, so a grant that only reaches the caller's own documents
  // does not allow one.
  if (ctx && !permission::can_write_any(wc->schema, ctx)) return fail(std::string(kNoBulk));
  auto update = build_update_document(*wc, data ? *data : JsonValue(), now, false);
  if (!update) return update;
  JsonObject cmd = wc->command("updateMany");
  cmd.set("filter", std::move(cond));
  cmd.set("update", std::move(*update));
  return plan_of(JsonValue(std::move(cmd)), std::nullopt);
}

// The archive model is named model plus "Deleted" and must be registered. That lookup comes before
// the empty check, so a model without an archive fails even with no documents.
Result<JsonValue> plan_archive_docs(const schema::Registry& registry, std::string_view model,
                                    const JsonValue* docs, int64_t now) {
  auto archive = registry.lookup(std::string(model) + "Deleted");
  if (!archive) return std::unexpected(archive.error());
  // Nothing removed, nothing to copy: an insert of no rows is not a statement any backend takes.
  if (!docs || !docs->is_array() || docs->as_array().empty()) return plan_of(JsonValue(), {});
  JsonArray copies;
  copies.reserve(docs->as_array().size());
  for (const JsonValue& doc : docs->as_array()) {
    // A non-object entry is archived as an object holding only deletedAt. Object entries keep all
    // their fields and gain deletedAt, overwriting any existing value.
    JsonValue copy = doc.is_object() ? doc : JsonValue(JsonObject());
    copy.as_object().set("deletedAt", JsonValue::from_int(now));
    copies.push_back(std::move(copy));
  }
  JsonObject cmd = make_command("insertMany", **archive);
  cmd.set("docs", JsonValue(std::move(copies)));
  cmd.set("upsertById", JsonValue(true));
  return plan_of(JsonValue(std::move(cmd)), std::nullopt);
}

}  // namespace tamarind::command
