#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "error.h"
#include "permission/permission.h"
#include "schema/registry.h"
#include "value/json_value.h"

namespace tamarind::command {

using value::JsonArray;
using value::JsonObject;
using value::JsonValue;

// What the caller sees of a written document besides what is written: defaults and synchronous
// computed columns. The core does not depend on the computes layer, so the binding supplies it.
using ReturnsFn = std::function<Result<JsonValue>(const schema::SchemaDef&, JsonValue doc)>;

// Built once per call, so every write planner runs the gate, the lookup and the permission
// steps one way.
struct WriteContext {
  const schema::Registry& registry;
  const schema::SchemaDef& schema;
  permission::Ctx ctx;

  // The context gate, then the schema lookup.
  static Result<WriteContext> open(const schema::Registry& registry, std::string_view model,
                                   permission::Ctx ctx);
  // The condition checks every query path applies (refused operators, field-path rules).
  Result<void> check_condition(const JsonValue& condition) const;
  JsonObject command(std::string_view kind) const;
};

// What the host learnt from a creator probe.
struct ProbeState {
  enum class Kind { kNotProbed, kNotFound, kFound };
  Kind kind = Kind::kNotProbed;
  const JsonValue* doc = nullptr;

  static ProbeState from(std::optional<bool> found, const JsonValue* doc);
};

// The decision on a single-document write: allowed (the filter to write with), or a probe the
// host must run first.
struct WriteAccess {
  std::optional<JsonValue> probe;  // a findOne command, when set
  JsonValue filter;                // the condition the write may act on
};

// Allows, refuses with `denied`, or asks for a probe. A grant that rests only on "creator"
// is vouched for by the probe and then limited to the caller's own documents.
Result<WriteAccess> resolve_write_access(const WriteContext& wc, const JsonValue& condition,
                                         std::string_view denied, const ProbeState& probe);

// Null, [], {}, or an object whose members are all empty arrays.
bool is_empty_condition(const JsonValue& condition);

// The update document of plan_update / plan_update_many. `single` refuses an empty plain-style
// update.
Result<JsonValue> build_update_document(const WriteContext& wc, const JsonValue& data, int64_t now,
                                        bool single);

// The document exactly as an insert writes it.
Result<JsonValue> prepare_insert_doc(const schema::SchemaDef& schema, permission::Ctx ctx,
                                     const JsonValue& data, int64_t now, std::string_view new_id);
// prepare_insert_doc() of data the caller's write rights were already applied to.
Result<JsonValue> complete_insert_doc(const schema::SchemaDef& schema, permission::Ctx ctx,
                                      JsonValue start, int64_t now, std::string_view new_id);

Result<JsonValue> plan_insert(const schema::Registry& registry, std::string_view model,
                              const JsonValue* data, int64_t now, std::string_view new_id,
                              permission::Ctx ctx, const ReturnsFn& returns);
Result<JsonValue> plan_insert_many(const schema::Registry& registry, std::string_view model,
                                   const JsonValue* docs, int64_t now, const JsonValue* new_ids,
                                   permission::Ctx ctx, const ReturnsFn& returns);
// plan_insert_many's documents: as written, and (with `returns`) as the caller sees them.
struct InsertedDocs {
  const schema::SchemaDef* schema;
  JsonArray written;
  JsonArray shown;
};
// plan_insert_many's checks and documents, taking the documents out of `docs`; nullopt for no
// documents. Without `returns` no document is shown: the caller makes what it shows itself.
Result<std::optional<InsertedDocs>> plan_insert_docs(const schema::Registry& registry,
                                                     std::string_view model, JsonArray* docs,
                                                     int64_t now, const JsonValue* new_ids,
                                                     permission::Ctx ctx, const ReturnsFn* returns);
Result<JsonValue> plan_update(const schema::Registry& registry, std::string_view model,
                              const JsonValue* condition, const JsonValue* data,
                              const JsonValue* options, int64_t now, permission::Ctx ctx,
                              const ProbeState& probe);
Result<JsonValue> plan_update_many(const schema::Registry& registry, std::string_view model,
                                   const JsonValue* condition, const JsonValue* data, int64_t now,
                                   permission::Ctx ctx);
Result<JsonValue> plan_remove(const schema::Registry& registry, std::string_view model,
                              const JsonValue* condition, permission::Ctx ctx,
                              const ProbeState& probe);
// The update document of an upsert: `$set` from `fields` (the caller's writable data), and what
// only a created document receives in `$setOnInsert` (its `_id`, `createdAt`, its owner). `id`
// is the generated identifier, used when neither the data nor the condition names one.
// A restricted caller that is no administrator may name no other user as createdBy.
Result<JsonValue> upsert_update(const WriteContext& wc, const JsonValue& fields,
                                const JsonValue& condition, std::string_view id, int64_t now);

// The caller may write only documents it owns: its writes carry the owner condition.
bool owner_only(const WriteContext& wc);
// `condition` held to the caller's own documents.
JsonValue with_owner(const WriteContext& wc, JsonValue condition);

Result<JsonValue> plan_upsert(const schema::Registry& registry, std::string_view model,
                              const JsonValue* condition, const JsonValue* data,
                              const JsonValue* options, int64_t now, std::string_view new_id,
                              permission::Ctx ctx);
Result<JsonValue> plan_mutation(const schema::Registry& registry, std::string_view model,
                                const JsonValue* data, int64_t now, const JsonValue* new_ids,
                                permission::Ctx ctx);
Result<JsonValue> plan_archive_docs(const schema::Registry& registry, std::string_view model,
                                    const JsonValue* docs, int64_t now);

}  // namespace tamarind::command
