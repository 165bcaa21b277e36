#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dialect/row.h"
#include "value/json_value.h"

namespace tamarind::dialect {

struct SqlStatement {
  std::string text;
  value::JsonArray params;
  std::vector<std::string> returning;
  std::optional<RowShape> row_shape;
  bool is_write = false;

  // Consumes the statement.
  value::JsonValue to_json() &&;
};

// What a read translation reports besides its statement.
struct ReadNotes {
  std::vector<std::string> warnings;
  value::JsonArray unsupported;
};

}  // namespace tamarind::dialect
