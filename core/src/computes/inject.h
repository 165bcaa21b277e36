#pragma once

#include <string>
#include <vector>

#include "error.h"
#include "gql/ast.h"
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

}  // namespace tamarind::computes
