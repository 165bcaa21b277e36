/*
 * Plans the documents that writes send to the store and decides whether a restricted caller may
 * write. WriteContext::open runs the context gate and then the schema lookup, and the other
 * planners read its schema and ctx. resolve_write_access can be called twice: first it returns a
 * findOne probe for the host to run, then it is called again with ProbeState::from of the result
 * and returns a filter held to the caller's own documents. Insert documents get an _id, an owner
 * and timestamps. Update documents lose nulls and _id and get updatedAt. An upsert splits the
 * caller's fields between $set and $setOnInsert.
 */
#include "command/write.h"

#include <algorithm>

#include "command/cmd.h"
#include "pipeline/validate.h"

namespace tamarind::command {

namespace {

// A key that is present but not truthy counts as absent, so the callers below replace it as if it
// were missing.
bool is_set(const JsonObject& doc, std::string_view key) {
  const JsonValue* v = doc.find(key);
  return v && value::is_truthy(*v);
}

// A missing role list declares no role.
bool declares(const schema::RoleList& roles, std::string_view word) {
  return roles && std::ranges::find(*roles, word) != roles->end();
}

// A schema whose read or write rule names "creator" keeps each document's owner in createdBy.
bool records_owner(const schema::SchemaDef& schema) {
  return declares(schema.read, "creator") || declares(schema.write, "creator");
}

// A given createdBy naming another user would plant a document in that user's own view.
Result<void> check_owner_given(const schema::SchemaDef& schema, permission::Ctx ctx,
                               const JsonObject& doc) {
  // Only owner-tracking schemas and callers that owns_only_itself holds to their own documents are
  // checked; any other caller may name any createdBy.
  if (!records_owner(schema) || !permission::owns_only_itself(ctx)) return {};
  const JsonValue* given = doc.find("createdBy");
  if (!given || !value::is_truthy(*given)) return {};  // left to the caller's own id
  // Only a string equal to the caller's user id passes; a non-string value, or a caller with no
  // user_id, is refused.
  if (given->is_string() && ctx->user_id && given->as_string() == *ctx->user_id) return {};
  return fail("ERR_PERMISSION:createdBy 只能是调用者自己的 userId");
}

bool is_guest(permission::Ctx ctx) {
  // A null context or a context with no role list is never a guest.
  return ctx && ctx->roles && std::ranges::find(*ctx->roles, "guest") != ctx->roles->end();
}

JsonValue now_value(int64_t now) {
  return JsonValue::from_int(now);
}

// The object is rebuilt instead of erased in place, with normalise called once after all the
// unsorted appends.
void drop_nulls(JsonObject& obj) {
  JsonObject kept;
  kept.reserve(obj.size());
  for (auto& [key, v] : obj) {
    if (!v.is_null()) kept.append_unsorted(std::move(key), std::move(v));
  }
  kept.normalise();
  obj = std::move(kept);
}

// One key starting with '$' is enough to choose operator style; operator_update then requires
// every key to be an operator.
bool is_operator_style(const JsonValue& data) {
  if (!data.is_object()) return false;
  return std::ranges::any_of(data.as_object(),
                             [](const auto& entry) { return entry.first.starts_with('$'); });
}

// Every operator names fields the caller must be allowed to write, and none rewrites `_id`.
Result<JsonValue> operator_update(const WriteContext& wc, JsonObject data, int64_t now) {
  // A mix such as {"$set": {...}, "name": ...} is refused. An operator whose argument is not an
  // object is passed on untouched, unfiltered and with no _id removed.
  for (auto& [op, fields] : data) {
    if (!op.starts_with('$')) {
      return fail("更新文档不能混用操作符与普通字段: " + op);
    }
    if (!fields.is_object()) continue;
    if (wc.ctx) {
      // Null values are dropped only under $set, so a null under another operator such as $unset
      // is kept.
      fields = permission::filter_writable_data(wc.schema, wc.ctx, std::move(fields));
      if (op == "$set") drop_nulls(fields.as_object());
    }
    // _id is removed under every operator, with or without a context.
    fields.as_object().erase("_id");
  }
  // updatedAt is forced into $set, which is created if it is absent or replaced if it is not an
  // object.
  if (wc.schema.timestamps) {
    JsonValue* set = data.find("$set");
    if (!set || !set->is_object()) set = &data.set("$set", JsonValue(JsonObject()));
    set->as_object().set("updatedAt", now_value(now));
  }
  return JsonValue(std::move(data));
}

}  // namespace

Result<WriteContext> WriteContext::open(const schema::Registry& registry, std::string_view model,
                                        permission::Ctx ctx) {
  // The gate runs first, so a refused context never reaches the schema lookup.
  if (auto ok = context_gate(registry, ctx); !ok) return std::unexpected(ok.error());
  auto schema = registry.lookup(model);
  if (!schema) return std::unexpected(schema.error());
  return WriteContext{registry, **schema, ctx};
}

Result<void> WriteContext::check_condition(const JsonValue& condition) const {
  if (auto ok = pipeline::check_condition_safety(condition); !ok) return ok;
  // The registry's query profile decides which field-path rules the filter must keep.
  bool t2q = registry.profile() == schema::QueryProfile::kText2Query;
  return pipeline::check_filter_fields(schema, condition, t2q);
}

JsonObject WriteContext::command(std::string_view kind) const {
  return make_command(kind, schema);
}

// A nullopt `found` means no probe was run yet; a false `found` or a null doc both count as not
// found.
ProbeState ProbeState::from(std::optional<bool> found, const JsonValue* doc) {
  if (!found) return {};
  if (!*found || !doc) return {Kind::kNotFound, nullptr};
  return {Kind::kFound, doc};
}

Result<WriteAccess> resolve_write_access(const WriteContext& wc, const JsonValue& condition,
                                         std::string_view denied, const ProbeState& probe) {
  permission::Ctx ctx = wc.ctx;
  // Order matters: no context or an unconditional write right keeps the condition as given; guests
  // are refused before the creator rule is looked at.
  if (!ctx || permission::can_write_any(wc.schema, ctx)) return WriteAccess{{}, condition};
  if (is_guest(ctx)) return fail(std::string(denied));
  // Only the owner's own documents remain: the probe shows that the condition reaches one, and
  // the write is then held to the caller's documents whatever else the condition matches.
  if (!declares(wc.schema.write, "creator") || !value::is_truthy(condition)) {
    return fail(std::string(denied));
  }
  switch (probe.kind) {
    // The first call asks the host to fetch one matching document with only _id and createdBy,
    // which is enough for the write rule to judge ownership; the filter stays empty until the
    // probe result comes back.
    case ProbeState::Kind::kNotProbed: {
      JsonObject cmd = wc.command("findOne");
      cmd.set("filter", condition);
      JsonObject projection;
      projection.set("_id", JsonValue::from_unsigned(1));
      projection.set("createdBy", JsonValue::from_unsigned(1));
      cmd.set("projection", JsonValue(std::move(projection)));
      return WriteAccess{JsonValue(std::move(cmd)), JsonValue()};
    }
    case ProbeState::Kind::kFound:
      // A matching document that passes the write rule gives {"$and": [condition, {"createdBy":
      // userId}]}, so the write cannot reach another user's documents even when the condition also
      // matches them.
      if (permission::check_permission(ctx, wc.schema.write, probe.doc)) {
        JsonObject owner;
        owner.set("createdBy", JsonValue(*ctx->user_id));
        JsonArray both;
        both.push_back(condition);
        both.emplace_back(std::move(owner));
        JsonObject filter;
        filter.set("$and", JsonValue(std::move(both)));
        return WriteAccess{{}, JsonValue(std::move(filter))};
      }
      return fail(std::string(denied));
    case ProbeState::Kind::kNotFound:
      return fail(std::string(denied));
  }
  return fail(std::string(denied));
}

// An object with no members is empty because all_of holds on no entries; {"$or": []} is empty too,
// while {"a": 1} is not.
bool is_empty_condition(const JsonValue& condition) {
  if (condition.is_null()) return true;
  if (condition.is_array()) return condition.as_array().empty();
  if (!condition.is_object()) return false;
  return std::ranges::all_of(condition.as_object(), [](const auto& entry) {
    return entry.second.is_array() && entry.second.as_array().empty();
  });
}

Result<JsonValue> build_update_document(const WriteContext& wc, const JsonValue& data, int64_t now,
                                        bool single) {
  // Operator-style data skips the empty-update refusal below.
  if (is_operator_style(data)) return operator_update(wc, data.as_object(), now);
  // After filtering, a non-object result becomes {}. Because the refusal comes after nulls and _id
  // are removed, data holding only those is refused when `single` is set. A bulk update may send a
  // $set holding only updatedAt.
  JsonValue fields = wc.ctx ? permission::filter_writable_data(wc.schema, wc.ctx, data) : data;
  if (!fields.is_object()) fields = JsonValue(JsonObject());
  JsonObject& set = fields.as_object();
  drop_nulls(set);
  set.erase("_id");
  if (single && set.empty()) return fail("没有提供要更新的字段");
  if (wc.schema.timestamps) set.set("updatedAt", now_value(now));
  JsonObject update;
  update.set("$set", std::move(fields));
  return JsonValue(std::move(update));
}

Result<JsonValue> prepare_insert_doc(const schema::SchemaDef& schema, permission::Ctx ctx,
                                     const JsonValue& data, int64_t now, std::string_view new_id) {
  // Without a context the data is used unfiltered.
  return complete_insert_doc(
      schema, ctx, ctx ? permission::filter_writable_data(schema, ctx, data) : data, now, new_id);
}

Result<JsonValue> complete_insert_doc(const schema::SchemaDef& schema, permission::Ctx ctx,
                                      JsonValue start, int64_t now, std::string_view new_id) {
  if (!start.is_object()) start = JsonValue(JsonObject());
  JsonObject& doc = start.as_object();
  // A truthy _id is kept; otherwise new_id is used as given, but only for a schema with an
  // idPrefix.
  if (!is_set(doc, "_id")) {
    if (schema.id_prefix.empty()) {
      return fail("schema \"" + schema.name +
                  "\" 未配置 idPrefix 且未提供有效 _id：请显式提供 _id，或为 schema 配置 "
                  "idPrefix");
    }
    doc.set("_id", JsonValue(new_id));
  }
  // The owner check runs before createdBy is defaulted, so only an explicitly given createdBy can
  // be refused.
  if (auto ok = check_owner_given(schema, ctx, doc); !ok) return std::unexpected(ok.error());
  // The caller's user id fills createdBy only when none is given and the caller has one.
  if (records_owner(schema) && !is_set(doc, "createdBy") && ctx && ctx->user_id) {
    doc.set("createdBy", JsonValue(*ctx->user_id));
  }
  if (schema.timestamps) {
    // A given truthy createdAt is kept, but updatedAt is always overwritten with `now`.
    if (!is_set(doc, "createdAt")) doc.set("createdAt", now_value(now));
    doc.set("updatedAt", now_value(now));
  }
  return start;
}

}  // namespace tamarind::command

namespace tamarind::command {

namespace {

// A string must hold a character outside " \t\n\v\f\r"; any other value is judged by truthiness.
bool is_valid_id(const JsonValue& v) {
  if (v.is_string()) {
    return v.as_string().find_first_not_of(" \t\n\v\f\r") != std::string::npos;
  }
  return value::is_truthy(v);
}

}  // namespace

bool owner_only(const WriteContext& wc) {
  return wc.ctx && !permission::can_write_any(wc.schema, wc.ctx);
}

JsonValue with_owner(const WriteContext& wc, JsonValue condition) {
  JsonObject owner;
  // With no context or no user id, the owner term is createdBy: null.
  owner.set("createdBy", wc.ctx && wc.ctx->user_id ? JsonValue(*wc.ctx->user_id) : JsonValue());
  JsonArray both;
  both.push_back(std::move(condition));
  both.emplace_back(std::move(owner));
  JsonObject filter;
  filter.set("$and", JsonValue(std::move(both)));
  return JsonValue(std::move(filter));
}

Result<JsonValue> upsert_update(const WriteContext& wc, const JsonValue& fields,
                                const JsonValue& condition, std::string_view id, int64_t now) {
  // Non-object fields are treated as no fields.
  JsonObject set = fields.is_object() ? fields.as_object() : JsonObject();
  // One $set serves both branches, so it may not name another owner either.
  if (auto ok = check_owner_given(wc.schema, wc.ctx, set); !ok) return std::unexpected(ok.error());
  drop_nulls(set);
  JsonObject on_insert;
  // A given _id goes to $setOnInsert only if valid; either way it leaves $set at the erase below.
  if (const JsonValue* given = set.find("_id")) {
    if (is_valid_id(*given)) on_insert.set("_id", *given);
  } else {
    const JsonValue* named = condition.get("_id");
    // The generated id is used only for a schema with an idPrefix and a condition that names no
    // truthy _id.
    if (!wc.schema.id_prefix.empty() && !(named && value::is_truthy(*named))) {
      on_insert.set("_id", JsonValue(id));
    }
  }
  set.erase("_id");
  if (wc.schema.timestamps) {
    set.set("updatedAt", now_value(now));
    // createdAt is read from the original fields, not from the null-stripped set.
    const JsonValue* created = fields.get("createdAt");
    on_insert.set("createdAt", created ? *created : now_value(now));
    // Only where it moved: without timestamps a given createdAt is an ordinary field.
    set.erase("createdAt");
  }
  // A created document belongs to its caller; a document's own _id never names a user. A
  // caller held to its own documents cannot hand one to someone else either.
  if (records_owner(wc.schema)) {
    // An unrestricted caller that gives createdBy keeps it in $set, so it applies to matched and
    // created documents alike. Otherwise createdBy leaves $set and the caller becomes the owner of
    // a created document only.
    if (owner_only(wc) || !is_set(set, "createdBy")) {
      set.erase("createdBy");
      if (wc.ctx && wc.ctx->user_id) on_insert.set("createdBy", JsonValue(*wc.ctx->user_id));
    }
  }
  JsonObject update;
  update.set("$set", JsonValue(std::move(set)));
  // $setOnInsert is left out when there is nothing for it.
  if (!on_insert.empty()) update.set("$setOnInsert", JsonValue(std::move(on_insert)));
  return JsonValue(std::move(update));
}

}  // namespace tamarind::command
