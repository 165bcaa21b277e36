/*
 * Decides what a caller described by a UserContext may read and write in a model. It then turns
 * those answers into name sets, a query condition and trimmed write data. A missing context is let
 * through, and an internal one skips the role checks in check_permission. Otherwise a declared
 * role list is matched against the caller's roles (or a lone role), and administrators pass.
 * "creator" admits only a document's owner through its createdBy. Listing code relies on
 * merge_owner_condition to narrow rows, because check_permission lets "creator" through when no
 * document is given.
 */
#include "permission/permission.h"

#include <algorithm>
#include <utility>

#include "value/text.h"

namespace tamarind::permission {

using value::head_of;

using value::JsonArray;
using value::JsonObject;

namespace {

constexpr std::string_view kAdmin = "admin";
constexpr std::string_view kSuperAdmin = "super_admin";
constexpr std::string_view kGuest = "guest";
constexpr std::string_view kCreator = "creator";

bool contains(const std::vector<std::string>& list, std::string_view word) {
  return std::ranges::find(list, word) != list.end();
}

// Administrator and guest status come from `roles` alone; a bare `role` never grants them.
bool roles_contain(const UserContext& c, std::string_view word) {
  return c.roles && contains(*c.roles, word);
}

bool is_admin(const UserContext& c) {
  return roles_contain(c, kAdmin) || roles_contain(c, kSuperAdmin);
}

bool has_user_id(const UserContext& c) {
  return c.user_id && !c.user_id->empty();
}

// "creator" names the owner of a document, never a role a caller can hold: matching it by name
// would admit a caller without a userId and spare it the owner condition.
bool matches_effective_role(const UserContext& c, const std::vector<std::string>& declared) {
  // A non-empty roles list wins over role; an absent or empty one falls back to role. For example,
  // roles [] with role "editor" matches ["editor"], but roles ["viewer"] with role "editor" does
  // not.
  std::string_view role = c.role ? std::string_view(*c.role) : std::string_view();
  return std::ranges::any_of(declared, [&](const std::string& d) {
    if (d == kCreator) return false;
    return c.roles && !c.roles->empty() ? contains(*c.roles, d) : d == role;
  });
}

// A document belongs to the caller when its `createdBy` is the caller's (non-empty) userId.
bool owns(const UserContext& c, const JsonValue& document) {
  // Precondition: user_id is set. check_permission calls this only after has_user_id().
  const std::string* created_by = document.get_string("createdBy");
  return created_by && *created_by == *c.user_id;
}

template <class Map, class Declaration>
std::optional<NameSet> visible_names(const Map& entries, Ctx ctx, Declaration declaration) {
  // No context gives nothing, which callers read as no restriction rather than as an empty set.
  if (!ctx) return std::nullopt;
  NameSet names;
  for (const auto& [name, def] : entries) {
    // An undeclared rule restricts nothing beyond the model's own read rule.
    if (rule_admits(declaration(def), ctx)) names.insert(name);
  }
  return names;
}

}  // namespace

std::optional<UserContext> parse_context(const JsonValue* ctx) {
  if (!ctx || !ctx->is_object()) return std::nullopt;
  UserContext c;
  if (const std::string* id = ctx->get_string("userId")) c.user_id = *id;
  // A roles value that is not an array leaves roles unset. Non-string entries are dropped, so
  // ["a", 3] gives ["a"].
  if (const JsonValue* roles = ctx->get("roles"); roles && roles->is_array()) {
    c.roles.emplace();
    for (const JsonValue& r : roles->as_array()) {
      if (r.is_string()) c.roles->push_back(r.as_string());
    }
  }
  if (const std::string* role = ctx->get_string("role")) c.role = *role;
  // Only the boolean true that system_context() gives: "no", "false", "0" or [] are truthy
  // values a caller could set, and would open every rule.
  if (const JsonValue* internal = ctx->get("internal")) {
    c.internal = internal->is_bool() && internal->as_bool();
  }
  return c;
}

// Example: declaration ["editor", "creator"], roles ["viewer"], userId "u1". No role matches, so
// the answer rests on ownership: true for a document whose createdBy is "u1", false for "u2", and
// true in list mode.
bool check_permission(Ctx ctx, const RoleList& declaration, const JsonValue* document) {
  if (!ctx || ctx->internal) return true;
  // An absent or empty declaration is open to every caller not holding guest.
  if (!declaration || declaration->empty()) return !roles_contain(*ctx, kGuest);
  if (is_admin(*ctx)) return true;
  if (matches_effective_role(*ctx, *declaration)) return true;
  // Without an identity there is no owner to admit, so "creator" cannot grant even list access.
  if (!contains(*declaration, kCreator) || !has_user_id(*ctx)) return false;
  return !document || owns(*ctx, *document);
}

bool can_read(const SchemaDef& schema, Ctx ctx) {
  return check_permission(ctx, schema.read, nullptr);
}

bool can_write(const SchemaDef& schema, Ctx ctx) {
  // Guest is refused before the internal check, so even an internal context holding that role
  // cannot write.
  if (ctx && roles_contain(*ctx, kGuest)) return false;
  // Unlike check_permission, an explicitly empty write list admits administrators only. An absent
  // list falls through and admits any non-guest.
  if (ctx && !ctx->internal && schema.write && schema.write->empty()) return is_admin(*ctx);
  return check_permission(ctx, schema.write, nullptr);
}

bool can_write_any(const SchemaDef& schema, Ctx ctx) {
  if (!can_write(schema, ctx)) return false;
  // Without "creator" in the write rule, passing can_write already means any document may be
  // written.
  if (!ctx || ctx->internal || !schema.write || !contains(*schema.write, kCreator)) return true;
  if (is_admin(*ctx)) return true;
  return matches_effective_role(*ctx, *schema.write);
}

std::optional<NameSet> readable_fields(const SchemaDef& schema, Ctx ctx) {
  return visible_names(schema.fields, ctx,
                       [](const schema::FieldDef& f) -> const RoleList& { return f.read; });
}

std::optional<NameSet> writable_fields(const SchemaDef& schema, Ctx ctx) {
  if (!ctx) return std::nullopt;
  const bool model_writable = can_write(schema, ctx);
  NameSet names;
  for (const auto& [name, field] : schema.fields) {
    // A field's own write rule goes through check_permission alone, without can_write's guest and
    // empty-list rules. A field without a rule follows the model.
    if (field.write ? check_permission(ctx, field.write, nullptr) : model_writable) {
      names.insert(name);
    }
  }
  return names;
}

std::optional<NameSet> readable_relations(const SchemaDef& schema, Ctx ctx) {
  return visible_names(schema.relations, ctx,
                       [](const schema::RelationDef& r) -> const RoleList& { return r.read; });
}

std::optional<NameSet> readable_computes(const SchemaDef& schema, Ctx ctx) {
  return visible_names(schema.computes, ctx,
                       [](const schema::ComputeDef& c) -> const RoleList& { return c.read; });
}

bool rule_admits(const RoleList& read, Ctx ctx) {
  return !ctx || !read || check_permission(ctx, read, nullptr);
}

bool can_read_field(const SchemaDef& schema, Ctx ctx, std::string_view path) {
  const schema::FieldDef* field = schema.field(head_of(path));
  // Only the head is checked, and a field the schema does not declare counts as readable.
  return !field || rule_admits(field->read, ctx);
}

bool can_read_path(const SchemaDef& schema, Ctx ctx, std::string_view path) {
  if (!is_restricted(ctx)) return true;
  // Example: "address.city.zip" checks "address", then "address.city", then the whole path;
  // undeclared prefixes are skipped.
  for (size_t end = path.find('.');; end = path.find('.', end + 1)) {
    const schema::FieldDef* field = schema.field(path.substr(0, end));
    if (field && !rule_admits(field->read, ctx)) return false;
    if (end == std::string_view::npos) return true;
  }
}

bool is_restricted(Ctx ctx) {
  return ctx && !ctx->internal;
}

bool owns_only_itself(Ctx ctx) {
  return is_restricted(ctx) && !is_admin(*ctx);
}

bool can_read_relation(const SchemaDef& schema, Ctx ctx, std::string_view name) {
  if (!ctx) return true;
  const schema::RelationDef* relation = schema.relation(name);
  // For any present context, internal included, a name the schema does not declare as a relation
  // is refused.
  return relation && rule_admits(relation->read, ctx);
}

bool should_inject_owner(const SchemaDef& schema, Ctx ctx) {
  if (!ctx || !has_user_id(*ctx) || ctx->internal) return false;
  if (is_admin(*ctx)) return false;
  if (!schema.read) return false;
  if (matches_effective_role(*ctx, *schema.read)) return false;
  return contains(*schema.read, kCreator);
}

std::optional<JsonValue> merge_owner_condition(const SchemaDef& schema, Ctx ctx,
                                               std::optional<JsonValue> condition) {
  if (!should_inject_owner(schema, ctx)) return condition;
  JsonObject owner;
  owner.set("createdBy", JsonValue(*ctx->user_id));
  // A falsy condition is replaced outright. Otherwise both are joined, so {"status":"open"}
  // becomes {"$and":[{"status":"open"},{"createdBy":"u1"}]}.
  if (!condition || !value::is_truthy(*condition)) return JsonValue(std::move(owner));
  JsonArray both;
  both.reserve(2);
  both.emplace_back(std::move(*condition));
  both.emplace_back(std::move(owner));
  JsonObject merged;
  merged.set("$and", JsonValue(std::move(both)));
  return JsonValue(std::move(merged));
}

JsonValue filter_writable_data(const SchemaDef& schema, Ctx ctx, JsonValue data) {
  auto writable = writable_fields(schema, ctx);
  if (!writable || !data.is_object()) return data;
  JsonObject kept;
  for (auto& [key, v] : data.as_object()) {
    // _id is kept in every case. A dotted key such as "profile.name" is kept when its head,
    // "profile", is writable.
    if (key == "_id" || writable->contains(head_of(key))) {
      kept.append_unsorted(std::move(key), std::move(v));
    }
  }
  kept.normalise();
  return JsonValue(std::move(kept));
}

}  // namespace tamarind::permission
