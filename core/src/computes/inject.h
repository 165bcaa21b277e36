#pragma once

#include <string>
#include <vector>

#include "error.h"
#include "gql/ast.h"
#include "permission/permission.h"
#include "schema/registry.h"
#include "schema/schema_def.h"
#include "value/json_value.h"

namespace tamarind::computes {

struct RelDep {
  std::string name;
  std::vector<std::string> fields;
};

// What a query plan added for asynchronous columns, so that it can be stripped again.
struct InjectInfo {
  // Relation name -> nullopt for the whole selection ("__all__"), else the added field names.
  std::vector<std::pair<std::string, std::optional<std::vector<std::string>>>> relations;
  std::vector<std::string> fields;

  bool empty() const { return relations.empty() && fields.empty(); }
  // {"inject": {...}}
  value::JsonValue to_json() const;
};

Result<std::vector<RelDep>> collect_rel_deps(const schema::SchemaDef& schema);
Result<InjectInfo> inject_rel_deps(gql::Ast& ast, const schema::SchemaDef& schema);
std::vector<std::string> inject_field_deps(std::vector<std::string>& fields,
                                           const schema::SchemaDef& schema);

// The fnRefs of the model's asynchronous columns that the context may read (list mode).
std::vector<std::string_view> async_fn_refs(const schema::SchemaDef& schema, permission::Ctx ctx);

// {relDeps, ast, injectInfo} for the root model of `gql`.
Result<value::JsonValue> inject_depends(const schema::Registry& registry, std::string_view gql);

// Removes what `info` ({"inject": {...}} or the inner object) records from every item, in place.
void strip_injected(value::JsonValue& items, const value::JsonValue& info);

// {items}: finalize phase three. With a context, asynchronous columns whose read rule refuses a
// document are removed from it first, while the data the rule may read is still there.
Result<value::JsonValue> strip_query(const schema::Registry& registry,
                                     const value::JsonValue* postprocess, value::JsonValue items,
                                     permission::Ctx ctx);

}  // namespace tamarind::computes
