#include "computes/inject.h"

#include <algorithm>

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
  auto dep_for = [&](const std::string& name) -> RelDep& {
    for (RelDep& d : deps)
      if (d.name == name) return d;
    return deps.emplace_back(RelDep{name, {}});
  };
  auto ok = for_each_async_dep(schema, [&](std::string_view entry) -> Result<void> {
    if (entry.find('{') == std::string_view::npos) {
      if (schema.relation(entry)) dep_for(std::string(entry));
      return {};
    }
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
  if (!has_async(schema)) return info;
  auto deps = collect_rel_deps(schema);
  if (!deps) return std::unexpected(deps.error());
  for (RelDep& dep : *deps) {
    auto sel = std::find_if(ast.relations.begin(), ast.relations.end(),
                            [&](const gql::RelAst& r) { return r.name == dep.name; });
    if (sel == ast.relations.end()) {
      ast.relations.push_back(gql::RelAst{dep.name, {}, dep.fields, {}});
      info.relations.emplace_back(dep.name, std::nullopt);
      continue;
    }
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

}  // namespace tamarind::computes
