#pragma once

#include <optional>
#include <string_view>

#include "dialect/dialect.h"
#include "error.h"
#include "value/json_value.h"

namespace tamarind::dialect {

// SQL text of the host's own, made ready to run like a translated statement: {sql, params,
// isWrite}. `params` is null (none), an array (positional, passed through) or an object (named
// `:name` parameters compiled into the backend's placeholders); `is_write` overrides the
// read/write decision.
Result<value::JsonValue> raw_stmt_compile(const Dialect& d, std::string_view text,
                                          const value::JsonValue* params,
                                          std::optional<bool> is_write);

// Whether the statement may change data. Reads are answered only when sure.
bool raw_is_write(const Dialect& d, std::string_view text);

}  // namespace tamarind::dialect
