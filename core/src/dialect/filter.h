#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dialect/dialect.h"
#include "error.h"
#include "value/json_value.h"

namespace tamarind::dialect {

// Maps a field path to its column; nullopt when the path has no column in this context.
using Resolver = std::function<std::optional<ColumnRef>(std::string_view path)>;
// Special field names (relation predicates): nullopt means "not mine".
using FilterHook =
    std::function<Result<std::optional<SqlCond>>(std::string_view field, const JsonValue& cond)>;

struct FilterContext {
  const Dialect& dialect;
  std::string alias;  // qualifies columns and __present; may be empty
  Resolver resolver;
  uint32_t& counter;  // the statement's placeholder counter
  FilterHook hook;    // may be empty
  // Caveats are appended here; without a list each caveat is an error.
  std::vector<std::string>* warnings = nullptr;
};

// The schema's own column mapping as a resolver.
Resolver schema_resolver(const SchemaDef& schema);

// A MongoDB-style filter as a SQL condition; the empty condition means no WHERE.
Result<SqlCond> translate_filter(FilterContext& ctx, const JsonValue& filter);
// All of `filters` at once, as translate_filter() gives {"$and": filters}.
Result<SqlCond> translate_filters(FilterContext& ctx, std::span<const JsonValue* const> filters);

}  // namespace tamarind::dialect
