// Nested mutations: a document and the documents of its relations, as ordered steps.
#include <optional>

#include "command/cmd.h"
#include "command/write.h"

namespace tamarind::command {

namespace {

constexpr std::string_view kNoWrite = "ERR_PERMISSION:无写入权限";

// Only strings can be blank, and the empty string counts as blank. Numbers, booleans and objects
// never do, whatever their value.
bool is_blank(const JsonValue& v) {
  return v.is_string() && v.as_string().find_first_not_of(" \t\n\v\f\r") == std::string::npos;
}

// {_id} when the data names a usable one, then each declared unique index the data fills.
JsonArray unique_key_candidates(const schema::SchemaDef& schema, const JsonObject& data) {
  JsonArray out;
  // An _id candidate needs a value that is both non-blank and truthy, so "  " and null give no _id
  // key.
  if (const JsonValue* id = data.find("_id"); id && !is_blank(*id) && value::is_truthy(*id)) {
    JsonObject key;
    key.set("_id", *id);
    out.emplace_back(std::move(key));
  }
  for (const JsonValue& index : schema.indexes) {
    const JsonValue* unique = index.get("options") ? index.get("options")->get("unique") : nullptr;
    const JsonValue* keys = index.get("keys");
    // An index counts only when options.unique is truthy and keys is an object. Every key field
    // must then be present, non-null and non-blank, or the whole index is skipped. For example, a
    // unique {email, org} index with data {email:"a@b"} adds nothing; with both fields it adds
    // {email, org}. Key directions are not read.
    if (!unique || !value::is_truthy(*unique) || !keys || !keys->is_object()) continue;
    JsonObject key;
    bool filled = true;
    for (const auto& [field, dir] : keys->as_object()) {
      const JsonValue* v = data.find(field);
      if (!v || v->is_null() || is_blank(*v)) {
        filled = false;
        break;
      }
      key.set(field, *v);
    }
    if (filled) out.emplace_back(std::move(key));
  }
  return out;
}

// A child's link to its parent: the foreign field and the value it receives.
struct Link {
  std::string field;
  JsonValue value;
};

// Flattens one mutation tree into steps_ in parent-before-child order, one step per document. The
// new_ids cursor next_ and the degraded list are shared across the whole tree, so each document is
// numbered by its position in that walk.
class Expander {
 public:
  Expander(const schema::Registry& registry, permission::Ctx ctx, int64_t now,
           const JsonValue* new_ids)
      : registry_(registry), ctx_(ctx), now_(now) {
    if (new_ids && new_ids->is_array()) ids_ = &new_ids->as_array();
  }

  // Each model is checked for write permission on its own. With a context, a relation whose read
  // rule fails has its data dropped and a degraded entry added; without a context every relation
  // is expanded.
  Result<void> expand(std::string_view model, const JsonValue& data,
                      const std::optional<Link>& link) {
    auto schema = registry_.lookup(model);
    if (!schema) return std::unexpected(schema.error());
    WriteContext wc{registry_, **schema, ctx_};
    if (!permission::can_write(wc.schema, ctx_)) return fail(std::string(kNoWrite));
    if (!data.is_object()) return fail("mutation 数据必须是对象");

    JsonObject scalar;
    std::vector<std::pair<std::string, const JsonValue*>> relations;
    for (const auto& [key, v] : data.as_object()) {
      const schema::RelationDef* rel = wc.schema.relation(key);
      if (!rel) {
        scalar.set(key, v);
      } else if (ctx_ && rel->read && !permission::check_permission(ctx_, rel->read, nullptr)) {
        skipped(model, key);
      } else {
        relations.emplace_back(key, &v);
      }
    }
    // The caller's data first: the link is the core's own and must survive the caller's rights.
    JsonValue fields = own_data(wc, JsonValue(std::move(scalar)), link);
    // Read before own_step appends, so index is this document's own step. A root document is step
    // 0 and its first child step 1.
    size_t index = steps_.size();
    if (auto ok = own_step(wc, std::move(fields)); !ok) return ok;

    for (const auto& [name, v] : relations) {
      // A null relation value writes nothing and raises no error.
      if (v->is_null()) continue;
      const schema::RelationDef& rel = *wc.schema.relation(name);
      auto parent_key = link_value(wc, rel, name, index);
      if (!parent_key) return std::unexpected(parent_key.error());
      Link child_link{rel.foreign_field, std::move(*parent_key)};
      // Only the "one" and "many" types are expanded; any other type fails the whole mutation
      // instead of being passed over.
      if (rel.type == "many") {
        if (auto ok = expand_many(rel, *v, child_link); !ok) return ok;
      } else if (rel.type == "one") {
        if (auto ok = expand_one(rel, *v, child_link); !ok) return ok;
      } else {
        return fail("关系 \"" + name + "\" 的 rel_type \"" + rel.type +
                    "\" 不被支持（仅支持 one / many；D2：绝不静默跳过）");
      }
    }
    return {};
  }

  // Rvalue-qualified, so the steps and the degraded list are moved out once the expansion is
  // finished.
  JsonValue result() && {
    JsonObject out;
    out.set("degraded", JsonValue(std::move(degraded_)));
    out.set("steps", JsonValue(std::move(steps_)));
    return JsonValue(std::move(out));
  }

 private:
  JsonValue own_data(const WriteContext& wc, JsonValue data, const std::optional<Link>& link) {
    if (ctx_) data = permission::filter_writable_data(wc.schema, ctx_, data);
    if (!data.is_object()) data = JsonValue(JsonObject());
    // The link is set after filtering, so it replaces any value the caller gave for the foreign
    // field.
    if (link) data.as_object().set(link->field, link->value);
    return data;
  }

  void skipped(std::string_view model, std::string_view relation) {
    JsonObject entry;
    entry.set("code", JsonValue("relationSkipped"));
    entry.set("hint", JsonValue("授予该关系 read 权限；如需该情形显式报错，请在应用层先校验权限"));
    entry.set("layer", JsonValue("mutation"));
    entry.set("message",
              JsonValue("模型 " + std::string(model) + " 的关系 \"" + std::string(relation) +
                        "\" 不可读（read 权限不通过），其写入数据已跳过"));
    degraded_.emplace_back(std::move(entry));
  }

  // Draws only when the data has no truthy _id and the schema has an id_prefix. The shared cursor
  // means that ids go to documents in step order across all levels. A non-string entry uses up its
  // slot but yields an empty id.
  Result<std::string> next_id(const schema::SchemaDef& schema, const JsonObject& data) {
    const JsonValue* id = data.find("_id");
    if ((id && value::is_truthy(*id)) || schema.id_prefix.empty()) return std::string();
    if (!ids_ || next_ >= ids_->size()) return fail("Host 供给的 newId 数量不足");
    const JsonValue& v = (*ids_)[next_++];
    return v.is_string() ? v.as_string() : std::string();
  }

  void add_step(const WriteContext& wc, JsonObject command) {
    JsonObject step;
    step.set("command", JsonValue(std::move(command)));
    step.set("model", JsonValue(wc.schema.name));
    steps_.emplace_back(std::move(step));
  }

  // Each upsert step returns the document after the write. An owner-only grant also gets the owner
  // condition added to its filter.
  JsonObject upsert_command(const WriteContext& wc, JsonValue filter, JsonValue update) {
    JsonObject opts;
    opts.set("returnDocument", JsonValue("after"));
    opts.set("upsert", JsonValue(true));
    JsonObject cmd = wc.command("findOneAndUpdate");
    cmd.set("filter", owner_only(wc) ? with_owner(wc, std::move(filter)) : std::move(filter));
    cmd.set("options", JsonValue(std::move(opts)));
    cmd.set("update", std::move(update));
    return cmd;
  }

  // Fails when the grant is owner-only and the context has no user_id, or an empty one.
  Result<void> owner_known(const WriteContext& wc) {
    if (owner_only(wc) && (!ctx_->user_id || ctx_->user_id->empty())) {
      return fail(std::string(kNoWrite));
    }
    return {};
  }

  // The step of the document itself: an insert, or an upsert by its unique keys.
  Result<void> own_step(const WriteContext& wc, JsonValue fields) {
    if (auto ok = owner_known(wc); !ok) return ok;
    auto id = next_id(wc.schema, fields.as_object());
    if (!id) return std::unexpected(id.error());
    JsonArray candidates = unique_key_candidates(wc.schema, fields.as_object());
    if (candidates.empty()) {
      auto doc = complete_insert_doc(wc.schema, ctx_, std::move(fields), now_, *id);
      if (!doc) return std::unexpected(doc.error());
      JsonObject cmd = wc.command("insertOne");
      cmd.set("doc", std::move(*doc));
      add_step(wc, std::move(cmd));
      return {};
    }
    JsonObject any;
    any.set("$or", JsonValue(std::move(candidates)));
    JsonValue filter(std::move(any));
    auto update = upsert_update(wc, fields, filter, *id, now_);
    if (!update) return std::unexpected(update.error());
    add_step(wc, upsert_command(wc, std::move(filter), std::move(*update)));
    return {};
  }

  // What a child's foreign field holds: the parent's localField value. Only `_id` can be
  // unknown until the parent's step has run; any other value must be in what the parent's step
  // writes (the inserted document, or the upsert's update).
  Result<JsonValue> link_value(const WriteContext& wc, const schema::RelationDef& rel,
                               std::string_view name, size_t index) {
    // An _id link is a placeholder that the host replaces after the parent's step has run, for
    // example "{{step.2._id}}" for a parent at step 2.
    if (rel.local_field == "_id") {
      return JsonValue("{{step." + std::to_string(index) + "._id}}");
    }
    // The parent's insert holds its fields in doc, and an upsert holds them in update. The top
    // level, then $set, then $setOnInsert are tried, and the first non-null value wins.
    const JsonValue& command = *steps_[index].get("command");
    const JsonValue* doc = command.get("doc");
    const JsonValue& written = doc ? *doc : *command.get("update");
    for (const JsonValue* from :
         {written.get(rel.local_field),
          written.get("$set") ? written.get("$set")->get(rel.local_field) : nullptr,
          written.get("$setOnInsert") ? written.get("$setOnInsert")->get(rel.local_field)
                                      : nullptr}) {
      if (from && !from->is_null()) return *from;
    }
    return fail("模型 " + wc.schema.name + " 的关系 \"" + std::string(name) + "\" 以 " +
                rel.local_field + " 关联，但父文档数据中没有 " + rel.local_field +
                " 的值：无法关联子文档");
  }

  // A value that is not an array counts as a single element. Null elements are skipped, and any
  // other non-object element becomes an empty document that still gets its own step.
  Result<void> expand_many(const schema::RelationDef& rel, const JsonValue& v, const Link& link) {
    static const JsonValue kEmpty = JsonValue(JsonObject());
    auto one = [&](const JsonValue& element) -> Result<void> {
      if (element.is_null()) return {};
      return expand(rel.model, element.is_object() ? element : kEmpty, link);
    };
    if (!v.is_array()) return one(v);
    for (const JsonValue& element : v.as_array()) {
      if (auto ok = one(element); !ok) return ok;
    }
    return {};
  }

  // A one-child is always an upsert filtered only by its foreign field, so planning it again
  // updates the same child rather than adding another. A non-object value is written as an empty
  // document plus the link.
  Result<void> expand_one(const schema::RelationDef& rel, const JsonValue& v, const Link& link) {
    auto schema = registry_.lookup(rel.model);
    if (!schema) return std::unexpected(schema.error());
    WriteContext wc{registry_, **schema, ctx_};
    if (!permission::can_write(wc.schema, ctx_)) return fail(std::string(kNoWrite));
    if (auto ok = owner_known(wc); !ok) return ok;
    JsonValue fields = own_data(wc, v.is_object() ? v : JsonValue(JsonObject()), link);
    auto id = next_id(wc.schema, fields.as_object());
    if (!id) return std::unexpected(id.error());
    JsonObject by_parent;
    by_parent.set(link.field, link.value);
    JsonValue filter(std::move(by_parent));
    auto update = upsert_update(wc, fields, filter, *id, now_);
    if (!update) return std::unexpected(update.error());
    add_step(wc, upsert_command(wc, std::move(filter), std::move(*update)));
    return {};
  }

  const schema::Registry& registry_;
  permission::Ctx ctx_;
  int64_t now_;
  // Stays null when new_ids is not an array, and then any document that needs a generated id
  // fails.
  const JsonArray* ids_ = nullptr;
  size_t next_ = 0;
  JsonArray steps_;
  JsonArray degraded_;
};

}  // namespace

// The context gate runs once here for the whole tree. Missing data becomes null, which expand
// refuses because it is not an object. The result is {degraded, steps}; routing is applied by the
// binding afterwards.
Result<JsonValue> plan_mutation(const schema::Registry& registry, std::string_view model,
                                const JsonValue* data, int64_t now, const JsonValue* new_ids,
                                permission::Ctx ctx) {
  if (auto ok = context_gate(registry, ctx); !ok) return std::unexpected(ok.error());
  Expander expander(registry, ctx, now, new_ids);
  static const JsonValue kNull;
  if (auto ok = expander.expand(model, data ? *data : kNull, std::nullopt); !ok) {
    return std::unexpected(ok.error());
  }
  return std::move(expander).result();
}

}  // namespace tamarind::command
