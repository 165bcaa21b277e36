#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dialect/dialect.h"
#include "dialect/filter.h"
#include "error.h"
#include "schema/registry.h"

namespace tamarind::dialect {

// A relation of the predicate's target that its filter reaches.
struct SqlNestedRelation {
  std::string as, relation;
  std::string model, local_field, foreign_field;
  std::optional<JsonValue> own_filter;  // the nested lookup's own (owner) condition
  // The filter's conditions on this relation, keys shortened to the nested field; each holds
  // for some related document of its own, as an array condition does in MongoDB.
  std::vector<JsonValue> conditions;
};

// One aggregate over the related documents, as SQL over the alias `c`.
struct SqlAggregate {
  std::string alias, sql;
  ColumnRef::Values values = ColumnRef::Values::kUnknown;
};

// One relation aggregate predicate lookup ("__rp<i>__<relation>") of an aggregate command.
struct SqlRelationPredicate {
  std::string as, relation;
  std::string model, local_field, foreign_field;
  std::vector<SqlNestedRelation> nested;
  std::vector<SqlAggregate> aggregates;
  JsonValue having;
  std::optional<JsonValue> filter;
};

Result<SqlRelationPredicate> parse_relation_predicate(const JsonValue& lookup,
                                                      const SchemaDef& root,
                                                      const schema::Registry& registry,
                                                      const Dialect& d);

// The subquery that holds when the predicate holds for the row `outer` of the root table.
Result<SqlCond> exists_subquery(const Dialect& d, std::string_view outer, const SchemaDef& root,
                                const schema::Registry& registry,
                                const SqlRelationPredicate& predicate, bool negate,
                                uint32_t& counter, std::vector<std::string>* warnings);

// The filter hook of a root $match: a proxy key "__rp<i>__<relation>.0" becomes the subquery
// of its predicate. Everything captured must outlive the hook.
FilterHook relation_predicate_hook(const Dialect& d, const SchemaDef& root,
                                   const schema::Registry& registry,
                                   const std::vector<SqlRelationPredicate>& predicates,
                                   uint32_t& counter, std::vector<std::string>* warnings);

// Whether a key or a string anywhere in the value holds "$$" (a pipeline variable).
bool mentions_variable(const JsonValue& v);

}  // namespace tamarind::dialect
