#pragma once

#include "dialect/dialect.h"
#include "value/json_value.h"

namespace tamarind::dialect {

// Model definitions, one per table, from catalogue rows {tables, columns, fks, indexes} read
// on the backend `d`; in ascending order of their names.
value::JsonValue schema_from_rows(const value::JsonValue& rows, const Dialect& d);

// Each base definition with the overlay of the same name laid over it, then the overlays that
// match no base definition. Lists that are not arrays count as empty.
value::JsonValue merge_schema(const value::JsonValue& base, const value::JsonValue& overlay);

// Upper case as Unicode's full mapping gives it, for every character whose upper case holds an
// ASCII letter; other characters are kept.
std::string upper_for_keywords(std::string_view text);

}  // namespace tamarind::dialect
