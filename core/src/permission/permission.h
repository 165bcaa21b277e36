#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "schema/schema_def.h"
#include "value/json_value.h"

namespace tamarind::permission {

using schema::RoleList;
using schema::SchemaDef;
using value::JsonValue;

struct UserContext {
  std::optional<std::string> user_id;
  std::optional<std::vector<std::string>> roles;
  std::optional<std::string> role;
  bool internal = false;
};

// nullptr means no context: every check allows (fail-open).
using Ctx = const UserContext*;
using NameSet = std::set<std::string, std::less<>>;

// A value that is not an object (or nullptr) is no context.
std::optional<UserContext> parse_context(const JsonValue* ctx);

// `document` nullptr is list mode.
bool check_permission(Ctx ctx, const RoleList& declaration, const JsonValue* document);
bool can_read(const SchemaDef& schema, Ctx ctx);
bool can_write(const SchemaDef& schema, Ctx ctx);
// can_write() without the grant that "creator" gives: true when the caller may write documents
// other than its own.
bool can_write_any(const SchemaDef& schema, Ctx ctx);
std::optional<NameSet> readable_fields(const SchemaDef& schema, Ctx ctx);
std::optional<NameSet> writable_fields(const SchemaDef& schema, Ctx ctx);
std::optional<NameSet> readable_relations(const SchemaDef& schema, Ctx ctx);
std::optional<NameSet> readable_computes(const SchemaDef& schema, Ctx ctx);
// Whether an entry with this read rule is visible: without a context, or an undeclared rule,
// always.
bool rule_admits(const RoleList& read, Ctx ctx);
bool can_read_field(const SchemaDef& schema, Ctx ctx, std::string_view path);
// Every declared field the path runs through (its head, and any declared dotted prefix or the
// whole path) must be readable: the head's rule governs every path below it.
bool can_read_path(const SchemaDef& schema, Ctx ctx, std::string_view path);
// A context that is present and not internal: the one whose reads are checked.
bool is_restricted(Ctx ctx);
// A restricted context without an administrator role: it may record no owner but itself.
bool owns_only_itself(Ctx ctx);
bool can_read_relation(const SchemaDef& schema, Ctx ctx, std::string_view name);
bool should_inject_owner(const SchemaDef& schema, Ctx ctx);
// Absent stays absent when no owner condition applies.
std::optional<JsonValue> merge_owner_condition(const SchemaDef& schema, Ctx ctx,
                                               std::optional<JsonValue> condition);
JsonValue filter_writable_data(const SchemaDef& schema, Ctx ctx, JsonValue data);

}  // namespace tamarind::permission
