#pragma once

#include <string_view>

#include "error.h"
#include "value/json_value.h"

namespace tamarind::value {

// Deeper text is refused, so hostile input cannot exhaust the stack.
inline constexpr int kMaxJsonDepth = 1024;

// Strict JSON text (RFC 8259) to a value. Numbers keep their kind: integers without fraction or
// exponent that fit 64 bits stay integers ("-0" is the unsigned 0), everything else is a double
// rounded as a double parser would; a double that overflows is refused, one that underflows is 0.
// Strings must be valid UTF-8, escapes included (a lone surrogate is refused). Of duplicate keys
// the later wins. Errors name the byte offset.
Result<JsonValue> parse_json(std::string_view text);

}  // namespace tamarind::value
