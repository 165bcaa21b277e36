/*
 * Builds the envelope that every planned command starts from, refuses calls that lack a user
 * context where the registry demands one, and rewrites routing after planning. Planners extend the
 * object from make_command with kind-specific keys, which gives every command the same four
 * envelope keys. context_gate is meant to run before any schema work. finish_route runs only after
 * a plan has succeeded. Outside the text2query profile, it hands the override to reroute, which
 * walks the whole result and replaces source and namespace in every envelope it finds, however
 * deeply nested.
 */
#include "command/cmd.h"

namespace tamarind::command {

JsonObject make_command(std::string_view kind, const schema::SchemaDef& schema) {
  JsonObject cmd;
  // In key order: each set then appends.
  cmd.set("collection", JsonValue(schema.collection));
  cmd.set("kind", JsonValue(kind));
  // A schema without a namespace still gets the key, set to JSON null, so every envelope carries
  // all four keys that reroute tests for.
  cmd.set("namespace", schema.namespace_ ? JsonValue(*schema.namespace_) : JsonValue());
  cmd.set("source", JsonValue(schema.source()));
  return cmd;
}

// A present context always passes, whatever the registry says. When both checks would fail, the
// require_context error is the one reported.
Result<void> context_gate(const schema::Registry& registry, permission::Ctx ctx) {
  if (ctx) return {};
  if (registry.require_context()) {
    return fail(
        "ERR_NO_CONTEXT:require_context 已开启，调用必须携带用户上下文（内部调用请传 "
        "{\"internal\": true}）");
  }
  if (registry.profile() == schema::QueryProfile::kText2Query) {
    return fail("ERR_TEXT2QUERY:text2query 档必须携带用户上下文");
  }
  return {};
}

namespace {

// Arrays and objects are walked to any depth and scalars are left alone, so a plan holding several
// commands, such as a remove plan's findCommand and deleteCommand, has each of them rewritten.
void reroute(JsonValue& v, const JsonValue* source, const JsonValue* ns) {
  if (v.is_array()) {
    for (JsonValue& item : v.as_array()) reroute(item, source, ns);
    return;
  }
  if (!v.is_object()) return;
  JsonObject& obj = v.as_object();
  // The full envelope, so that a document or filter that merely holds "kind" and "collection"
  // is never rewritten.
  if (obj.contains("kind") && obj.contains("collection") && obj.contains("source") &&
      obj.contains("namespace")) {
    if (source) obj.set("source", *source);
    if (ns) obj.set("namespace", *ns);
  }
  // The walk goes on inside a matched envelope too, so a command nested in another command's
  // values is rerouted as well.
  for (auto& [key, member] : obj) reroute(member, source, ns);
}

}  // namespace

// A non-object or empty override changes nothing. A source that is not a string is dropped, while
// namespace is passed on as found, so only a key that is present and usable is written.
void apply_route_override(JsonValue& result, const JsonValue& route_override) {
  if (!route_override.is_object() || route_override.as_object().empty()) return;
  const JsonValue* source = route_override.get("source");
  if (source && !source->is_string()) source = nullptr;
  reroute(result, source, route_override.get("namespace"));
}

// A missing override and a JSON null override both leave the plan untouched. Under text2query any
// other value is refused, even an empty object, because the check comes before
// apply_route_override's own empty test.
Result<void> finish_route(const schema::Registry& registry, JsonValue& result,
                          const JsonValue* route_override) {
  if (!route_override || route_override->is_null()) return {};
  if (registry.profile() == schema::QueryProfile::kText2Query) {
    return fail("ERR_TEXT2QUERY:text2query 档禁用 route_override（受信参数，禁 AI 侧指定）");
  }
  apply_route_override(result, *route_override);
  return {};
}

}  // namespace tamarind::command
