/*
 * Turns a JsonValue tree into compact JSON text by recursion: write_json dispatches on the value's
 * kind, write_number on the number's kind, and write_json_string handles both string values and
 * object keys. Every writer appends to one string owned by the caller, so nested values are not
 * built as separate strings first. to_json_text only supplies a fresh empty string. Object members
 * come out in the order their entries are stored.
 */
#include "value/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tamarind::value {

// Unescaped bytes are copied in runs. `run` marks the start of the pending run, which is flushed
// only when a byte needs escaping and once more after the loop. Bytes of 0x80 and above pass the
// test on the first line of the loop, so UTF-8 is written as it is.
void write_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void write_double(std::string& out, double d) {
  // Both zeros keep their sign and a fraction, so -0.0 reads back as a negative double and not as
  // an integer.
  if (d == 0) {
    out += std::signbit(d) ? "-0.0" : "0.0";
    return;
  }
  // The shortest round-trip digits come from the scientific form: "d.ddde[+-]xx".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  // atoi accepts the sign that to_chars writes: "+02" gives 2 and "-07" gives -7.
  int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  if (negative) out.push_back('-');
  double mag = std::fabs(d);
  // Magnitudes in [1e-5, 1e16) are written in plain notation. For example, 1234.5 gives
  // "1.2345e+03": the digits are 12345 and the exponent is 3, so four integer digits give
  // "1234.5". 100 gives "1e+02", which is padded to "100.0".
  if (mag >= 1e-5 && mag < 1e16) {
    if (exponent >= 0) {
      size_t int_len = static_cast<size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, int_len);
        out.push_back('.');
        out.append(digits, int_len);
      }
    } else {
      // For a negative exponent, 0.00123 is "1.23e-03" and is written as "0.", then two zeros,
      // then 123.
      out += "0.";
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    }
    return;
  }
  // Outside that range the scientific form is kept, but to_string drops the plus sign and any
  // leading exponent zeros: 1e20 becomes "1e20" and 1.5e-7 becomes "1.5e-7".
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out += std::to_string(exponent);
}

static void write_number(std::string& out, const JsonNumber& n) {
  // 32 bytes hold the digits and sign of any 64-bit integer.
  char buf[32];
  switch (n.kind()) {
    case JsonNumber::Kind::kUnsigned: {
      auto r = std::to_chars(buf, buf + sizeof buf, n.unsigned_value());
      out.append(buf, r.ptr);
      return;
    }
    case JsonNumber::Kind::kNegative: {
      auto r = std::to_chars(buf, buf + sizeof buf, n.negative_value());
      out.append(buf, r.ptr);
      return;
    }
    case JsonNumber::Kind::kFloat:
      write_double(out, n.float_value());
      return;
  }
}

void write_json(std::string& out, const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::kNull:
      out += "null";
      return;
    case JsonValue::Kind::kBool:
      out += v.as_bool() ? "true" : "false";
      return;
    case JsonValue::Kind::kNumber:
      write_number(out, v.as_number());
      return;
    case JsonValue::Kind::kString:
      write_json_string(out, v.as_string());
      return;
    case JsonValue::Kind::kArray: {
      // Items are joined by commas with no whitespace, so an empty array gives "[]" and an empty
      // object gives "{}".
      out.push_back('[');
      bool first = true;
      for (const JsonValue& item : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_json(out, item);
      }
      out.push_back(']');
      return;
    }
    case JsonValue::Kind::kObject: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_json_string(out, key);
        out.push_back(':');
        write_json(out, item);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string to_json_text(const JsonValue& v) {
  std::string out;
  write_json(out, v);
  return out;
}

}  // namespace tamarind::value
