/*
 * Finds the relations and plain fields that a schema's asynchronous computed columns depend on,
 * adds the missing ones to a query, and removes them from the results again. collect_rel_deps
 * reads the trimmed depends entries, and inject_rel_deps merges those relations into the AST,
 * recording each addition in an InjectInfo. to_json serialises that record; strip_injected later
 * reads the same shape back from the plan's postprocess and removes exactly what was added.
 * strip_query first drops asynchronous columns whose read rule refuses an item, while the injected
 * data that rule may read is still present.
 */
#include "computes/inject.h"

#include <algorithm>

#include "computes/sync.h"
#include "gql/parser.h"
#include "value/text.h"

namespace tamarind::computes {

namespace {

using value::JsonArray;
using value::JsonObject;
using value::JsonValue;

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

template <class F>
Result<void> for_each_async_dep(const schema::SchemaDef& schema, F&& f) {
  for (const auto& [name, c] : schema.computes) {
    if (!c.async_fn || !c.depends) continue;
    for (const std::string& d : *c.depends) {
      std::string_view entry = value::trim_space(d);
      if (entry.empty() || entry == "_id") continue;
      if (auto ok = f(entry); !ok) return ok;
    }
  }
  return {};
}

bool has_async(const schema::SchemaDef& schema) {
  return std::any_of(schema.computes.begin(), schema.computes.end(),
                     [](const auto& c) { return c.second.async_fn; });
}

}  // namespace

JsonValue InjectInfo::to_json() const {
  JsonObject inner;
  // An unselected relation is written as "__all__"; an empty list or field set is left out, so an
  // empty record gives {"inject": {}}.
  if (!relations.empty()) {
    JsonObject rels;
    for (const auto& [name, added] : relations) {
      if (!added) {
        rels.set(name, JsonValue("__all__"));
        continue;
      }
      JsonArray names;
      for (const std::string& f : *added) names.emplace_back(f);
      rels.set(name, JsonValue(std::move(names)));
    }
    inner.set("relations", JsonValue(std::move(rels)));
  }
  if (!fields.empty()) {
    JsonArray names;
    for (const std::string& f : fields) names.emplace_back(f);
    inner.set("fields", JsonValue(std::move(names)));
  }
  JsonObject outer;
  outer.set("inject", JsonValue(std::move(inner)));
  return JsonValue(std::move(outer));
}

Result<std::vector<RelDep>> collect_rel_deps(const schema::SchemaDef& schema) {
  std::vector<RelDep> deps;
  // Linear search merges repeated relation names into one RelDep.
  auto dep_for = [&](const std::string& name) -> RelDep& {
    for (RelDep& d : deps)
      if (d.name == name) return d;
    return deps.emplace_back(RelDep{name, {}});
  };
  auto ok = for_each_async_dep(schema, [&](std::string_view entry) -> Result<void> {
    // An entry without '{' counts only when it names a relation, and it adds no fields.
    if (entry.find('{') == std::string_view::npos) {
      if (schema.relation(entry)) dep_for(std::string(entry));
      return {};
    }
    // A parse error aborts the whole collection; a parsed entry whose model is not a relation is
    // ignored. Field names are deduplicated and "_id" is never listed.
    auto sel = gql::parse(entry);
    if (!sel) return std::unexpected(sel.error());
    if (!schema.relation(sel->model)) return {};
    RelDep& dep = dep_for(sel->model);
    for (const std::string& f : sel->fields) {
      if (f != "_id" && !contains(dep.fields, f)) dep.fields.push_back(f);
    }
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  return deps;
}

Result<InjectInfo> inject_rel_deps(gql::Ast& ast, const schema::SchemaDef& schema) {
  InjectInfo info;
  // Without asynchronous columns the AST is untouched and no depends entry is parsed.
  if (!has_async(schema)) return info;
  auto deps = collect_rel_deps(schema);
  if (!deps) return std::unexpected(deps.error());
  for (RelDep& dep : *deps) {
    auto sel = std::find_if(ast.relations.begin(), ast.relations.end(),
                            [&](const gql::RelAst& r) { return r.name == dep.name; });
    // A relation the query did not select is added with its dependency fields and recorded whole,
    // so it is removed entirely from the results.
    if (sel == ast.relations.end()) {
      ast.relations.push_back(gql::RelAst{dep.name, {}, dep.fields, {}});
      info.relations.emplace_back(dep.name, std::nullopt);
      continue;
    }
    // For a relation already selected only the missing fields are added and recorded; if none are
    // missing, nothing is recorded.
    std::vector<std::string> added;
    for (const std::string& f : dep.fields) {
      if (contains(sel->fields, f)) continue;
      sel->fields.push_back(f);
      added.push_back(f);
    }
    if (!added.empty()) info.relations.emplace_back(dep.name, std::move(added));
  }
  return info;
}

std::vector<std::string> inject_field_deps(std::vector<std::string>& fields,
                                           const schema::SchemaDef& schema) {
  std::vector<std::string> injected;
  (void)for_each_async_dep(schema, [&](std::string_view entry) -> Result<void> {
    if (entry.find('{') != std::string_view::npos || schema.relation(entry)) return {};
    if (contains(fields, entry)) return {};
    fields.emplace_back(entry);
    injected.emplace_back(entry);
    return {};
  });
  return injected;
}

std::vector<std::string_view> async_fn_refs(const schema::SchemaDef& schema, permission::Ctx ctx) {
  std::vector<std::string_view> refs;
  for (const auto& [name, c] : schema.computes) {
    // A column is listed only when its read rule admits the context.
    if (c.async_fn && permission::rule_admits(c.read, ctx)) refs.push_back(fn_ref_of(name, c));
  }
  return refs;
}

Result<JsonValue> inject_depends(const schema::Registry& registry, std::string_view gql) {
  auto ast = gql::parse(gql);
  if (!ast) return std::unexpected(ast.error());
  auto schema = registry.lookup(ast->model);
  if (!schema) return std::unexpected(schema.error());
  // relDeps is computed separately from the injection, so it lists every dependency even when the
  // AST already selected it.
  auto deps = collect_rel_deps(**schema);
  if (!deps) return std::unexpected(deps.error());
  auto info = inject_rel_deps(*ast, **schema);
  if (!info) return std::unexpected(info.error());
  JsonArray rel_deps;
  for (const RelDep& d : *deps) {
    JsonArray fields;
    for (const std::string& f : d.fields) fields.emplace_back(f);
    JsonObject dep;
    dep.set("fields", JsonValue(std::move(fields)));
    dep.set("name", JsonValue(d.name));
    rel_deps.emplace_back(std::move(dep));
  }
  JsonObject out;
  out.set("ast", gql::ast_to_json(*ast));
  out.set("injectInfo", info->to_json());
  out.set("relDeps", JsonValue(std::move(rel_deps)));
  return JsonValue(std::move(out));
}

namespace {

std::vector<std::string_view> string_elements(const JsonValue& list) {
  std::vector<std::string_view> out;
  for (const JsonValue& v : list.as_array())
    if (v.is_string()) out.push_back(v.as_string());
  return out;
}

void erase_all(JsonValue& obj, const std::vector<std::string_view>& names) {
  if (!obj.is_object()) return;
  for (std::string_view n : names) obj.as_object().erase(n);
}

JsonValue items_result(JsonValue items) {
  JsonObject out;
  out.set("items", std::move(items));
  return JsonValue(std::move(out));
}

}  // namespace

void strip_injected(JsonValue& items, const JsonValue& info) {
  // Both the wrapped {"inject": ...} form and the inner object are accepted.
  const JsonValue* wrapped = info.get("inject");
  const JsonValue& inner = wrapped ? *wrapped : info;
  std::vector<std::string_view> root_fields;
  if (const JsonValue* f = inner.get("fields"); f && f->is_array()) {
    root_fields = string_elements(*f);
  }
  // Relation name -> nullopt for the whole relation, else the fields to remove from it.
  std::vector<std::pair<std::string_view, std::optional<std::vector<std::string_view>>>> rels;
  if (const JsonValue* r = inner.get("relations"); r && r->is_object()) {
    for (const auto& [name, entry] : r->as_object()) {
      if (entry.is_string() && entry.as_string() == "__all__") {
        rels.emplace_back(name, std::nullopt);
      } else if (entry.is_array()) {
        rels.emplace_back(name, string_elements(entry));
      }
    }
  }
  // Non-array items, or an empty record, leave everything untouched.
  if (!items.is_array() || (root_fields.empty() && rels.empty())) return;
  for (JsonValue& item : items.as_array()) {
    if (!item.is_object()) continue;
    erase_all(item, root_fields);
    for (const auto& [name, fields] : rels) {
      if (!fields) {
        item.as_object().erase(name);
        continue;
      }
      JsonValue* v = item.as_object().find(name);
      if (!v) continue;
      // An array relation value has the fields removed from each element; an object value loses
      // them directly.
      if (v->is_array()) {
        for (JsonValue& e : v->as_array()) erase_all(e, *fields);
      } else {
        erase_all(*v, *fields);
      }
    }
  }
}

Result<JsonValue> strip_query(const schema::Registry& registry, const JsonValue* postprocess,
                              JsonValue items, permission::Ctx ctx) {
  // Without postprocess the items are wrapped unchanged, with no rule check.
  if (!postprocess || postprocess->is_null()) return items_result(std::move(items));
  if (ctx) {
    auto root = planned_root(registry, *postprocess);
    if (!root) return std::unexpected(root.error());
    if (items.is_array()) {
      for (JsonValue& item : items.as_array()) {
        if (!item.is_object()) continue;
        for (const auto& [name, c] : root->schema->computes) {
          // A column with no read rule is kept. The check reads the item itself, so it must run
          // before strip_injected removes the fields it may depend on.
          if (c.async_fn && c.read && !permission::check_permission(ctx, c.read, &item)) {
            item.as_object().erase(name);
          }
        }
      }
    }
  }
  if (const JsonValue* inject = postprocess->get("inject"); inject && !inject->is_null()) {
    strip_injected(items, *inject);
  }
  return items_result(std::move(items));
}

}  // namespace tamarind::computes
