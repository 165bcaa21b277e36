#pragma once

#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "value/json_value.h"

namespace tamarind::dialect {

struct ColumnShape;

// How the flat rows of one SELECT fold back into nested documents.
struct RowShape {
  std::vector<ColumnShape> columns{};  // in select order
  std::string present{};               // alias of the root `__present` list; empty when none
};

struct ColumnShape {
  std::string alias{};              // the column's name in a result row
  std::vector<std::string> path{};  // relation names from the root, then the field path
  std::vector<bool> ones{};         // one-relation flag of each relation on the path, by depth
  std::optional<RowShape> sub_shape{};
  bool is_array = false;  // belongs to a related document
  bool one = false;       // the top-level relation on the path is a one-relation
  bool always = false;    // null is kept without presence information
  bool is_bool = false;   // numeric 1/0 become true/false
  bool json = false;      // holds JSON text
};

Result<RowShape> parse_row_shape(const value::JsonValue& shape);
// Takes the shape: its texts move into the value.
value::JsonValue row_shape_to_json(RowShape shape);

// The documents rebuilt from `rows` (an array of rows, each an object keyed by alias or an
// array of values in slot order (Slots: each distinct alias in the order the columns first name
// it, then `present` when no column names it); anything else is no rows): one per root identity,
// relations folded in.
Result<value::JsonValue> restore_rows(const value::JsonValue& shape, const value::JsonValue& rows);

}  // namespace tamarind::dialect
