#pragma once

#include <string>

#include "value/json_value.h"

namespace tamarind::value {

// Compact JSON text: no whitespace, keys in object order, non-ASCII written as it is.
std::string to_json_text(const JsonValue& v);
void write_json(std::string& out, const JsonValue& v);
void write_json_string(std::string& out, std::string_view s);
// Shortest text that reads back to the same double, always with a fraction or an exponent.
void write_double(std::string& out, double d);

}  // namespace tamarind::value
