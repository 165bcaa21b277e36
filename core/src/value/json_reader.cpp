#include "value/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

namespace tamarind::value {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// Length of the well-formed UTF-8 sequence starting at `i` (a byte >= 0x80), or 0. Overlong
// forms, encoded surrogates and code points above U+10FFFF are malformed.
size_t utf8_sequence(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = at(i);
  size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // C0 and C1 leads are excluded because they could only start overlong two-byte forms; F5 and
  // above, and stray continuation bytes, fall to the else.
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    // E0 needs a second byte of at least A0, which rejects overlong three-byte forms; ED stops at
    // 9F, which rejects encoded surrogates D800 to DFFF.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    // F0 needs at least 90 (overlong), and F4 stops at 8F, keeping code points at or below
    // U+10FFFF.
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of text counts as malformed, not as truncation. Example: E2 82
  // AC gives 3.
  if (i + len > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (!is_continuation(at(i + k))) return 0;
  }
  return len;
}

// Example: U+20AC gives E2 82 AC. Callers pass at most U+10FFFF and never a lone surrogate.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A double parser reports underflow and overflow alike; the decimal exponent of the leading
// significant digit tells them apart (`num` is grammatical JSON and not all zeros).
bool underflows(std::string_view num) {
  size_t i = num.front() == '-' ? 1 : 0;
  int64_t lead = 0;  // decimal exponent of the first significant digit, before the exponent part
  bool found = false;
  int64_t int_digits = 0;
  for (; i < num.size() && is_digit(num[i]); ++i) {
    if (num[i] != '0' && !found) found = true;
    if (found) ++int_digits;
  }
  // Example: "0.00012e-400" finds nothing in the integer part; the fraction digits 0, 0, 0, 1 take
  // lead to -4, and -4 - 400 < 0 means underflow. For "12e400", lead is 1 and 1 + 400 means
  // overflow.
  if (found) lead = int_digits - 1;
  if (i < num.size() && num[i] == '.') {
    for (++i; i < num.size() && is_digit(num[i]); ++i) {
      if (!found) {
        --lead;
        found = num[i] != '0';
      }
    }
  }
  int64_t exp = 0;
  bool exp_negative = false;
  if (i < num.size() && (num[i] == 'e' || num[i] == 'E')) {
    ++i;
    if (num[i] == '+' || num[i] == '-') exp_negative = num[i++] == '-';
    // Saturates: far beyond any double, and no sum below can overflow.
    for (; i < num.size(); ++i) exp = std::min<int64_t>(exp * 10 + (num[i] - '0'), 1'000'000'000);
  }
  // A negative leading exponent means a magnitude below 1, so an out-of-range result there can
  // only be underflow.
  return lead + (exp_negative ? -exp : exp) < 0;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  Result<JsonValue> document() {
    JsonValue out;
    skip_ws();
    if (!value(out, 0)) return fail(std::move(message_));
    skip_ws();
    // Whitespace may surround the value, but any other byte after it fails at its offset, so "01"
    // fails here after reading 0.
    if (pos_ != text_.size()) {
      error("末尾有多余内容", pos_);
      return fail(std::move(message_));
    }
    return out;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }

  bool error(std::string_view reason, size_t at) {
    message_ = "JSON 文本无效：";
    message_ += reason;
    message_ += "，字节偏移 ";
    message_ += std::to_string(at);
    return false;
  }
  bool truncated() { return error("文本意外结束", text_.size()); }
  // A mismatch at the end of text is reported as truncation, not as a bad character.
  bool unexpected(size_t at) { return at >= text_.size() ? truncated() : error("意外的字符", at); }

  void skip_ws() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  // Consumes `c` after optional whitespace.
  bool expect(char c) {
    skip_ws();
    if (at_end() || text_[pos_] != c) return unexpected(pos_);
    ++pos_;
    return true;
  }

  // `depth` counts the containers around the value.
  bool value(JsonValue& out, int depth) {
    if (at_end()) return truncated();
    switch (text_[pos_]) {
      case '{':
        // A value with kMaxJsonDepth containers around it cannot open another, which bounds the
        // recursion; with a limit of 2, "[[1]]" parses and "[[[]]]" fails at the third bracket.
        if (depth >= kMaxJsonDepth) return nesting_error();
        return object(out, depth + 1);
      case '[':
        if (depth >= kMaxJsonDepth) return nesting_error();
        return array(out, depth + 1);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = JsonValue(std::move(s));
        return true;
      }
      case 't':
        // out is set before the word is checked; on a mismatch the false return abandons the whole
        // parse, so the value is never seen.
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      default:
        if (text_[pos_] == '-' || is_digit(text_[pos_])) return number(out);
        return unexpected(pos_);
    }
  }

  bool nesting_error() { return error("嵌套层级超过 " + std::to_string(kMaxJsonDepth), pos_); }

  bool literal(std::string_view word) {
    for (size_t k = 0; k < word.size(); ++k) {
      // The error points at the first differing byte: "trux" fails at the x, and "tru" at the end
      // of text reports truncation.
      if (pos_ + k >= text_.size() || text_[pos_ + k] != word[k]) return unexpected(pos_ + k);
    }
    pos_ += word.size();
    return true;
  }

  bool array(JsonValue& out, int depth) {
    ++pos_;
    JsonArray items;
    skip_ws();
    if (!at_end() && text_[pos_] == ']') {
      ++pos_;
      out = JsonValue(std::move(items));
      return true;
    }
    for (;;) {
      skip_ws();
      // The element is parsed in place into the new slot. After a comma a value is required, so
      // "[1,]" fails at the closing bracket.
      if (!value(items.emplace_back(), depth)) return false;
      skip_ws();
      if (at_end()) return truncated();
      char c = text_[pos_++];
      if (c == ']') break;
      if (c != ',') return unexpected(pos_ - 1);
    }
    out = JsonValue(std::move(items));
    return true;
  }

  bool object(JsonValue& out, int depth) {
    ++pos_;
    JsonObject members;
    skip_ws();
    if (!at_end() && text_[pos_] == '}') {
      ++pos_;
      out = JsonValue(std::move(members));
      return true;
    }
    for (;;) {
      skip_ws();
      if (at_end() || text_[pos_] != '"') return unexpected(pos_);
      std::string key;
      if (!string(key) || !expect(':')) return false;
      skip_ws();
      JsonValue item;
      if (!value(item, depth)) return false;
      // Members are gathered unsorted and sorted once at the end, rather than sorted on each
      // insert.
      members.append_unsorted(std::move(key), std::move(item));
      skip_ws();
      if (at_end()) return truncated();
      char c = text_[pos_++];
      if (c == '}') break;
      if (c != ',') return unexpected(pos_ - 1);
    }
    // Sorts the members; of duplicate keys the later one stays.
    members.normalise();
    out = JsonValue(std::move(members));
    return true;
  }

  bool string(std::string& out) {
    size_t i = pos_ + 1;
    const size_t n = text_.size();
    for (;;) {
      size_t run = i;
      while (i < n) {
        auto c = static_cast<unsigned char>(text_[i]);
        // Plain printable ASCII is copied a run at a time; the loop stops at a control byte, a
        // non-ASCII byte, the quote or a backslash. pos_ stays at the opening quote until the
        // string closes.
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
        ++i;
      }
      out.append(text_.data() + run, i - run);
      if (i >= n) return truncated();
      auto c = static_cast<unsigned char>(text_[i]);
      if (c == '"') {
        pos_ = i + 1;
        return true;
      }
      if (c == '\\') {
        if (!escape(i, out)) return false;
        continue;
      }
      if (c < 0x20) return error("字符串含未转义的控制字符", i);
      // Non-ASCII bytes are copied only as whole validated sequences, so the result is always
      // well-formed UTF-8.
      size_t len = utf8_sequence(text_, i);
      if (len == 0) return error("非法 UTF-8", i);
      out.append(text_.data() + i, len);
      i += len;
    }
  }

  // Four hex digits at `at`; false with the error set.
  bool hex4(size_t at, uint32_t& cp) {
    if (at + 4 > text_.size()) return truncated();
    cp = 0;
    for (size_t k = at; k < at + 4; ++k) {
      char c = text_[k];
      uint32_t d = 0;
      if (is_digit(c)) {
        d = static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        // hex4 is called two bytes past the backslash, so at - 2 points the error at the
        // backslash.
        return error("非法 \\u 转义", at - 2);
      }
      cp = cp << 4 | d;
    }
    return true;
  }

  // The escape whose backslash is at `i`; advances `i` past it.
  bool escape(size_t& i, std::string& out) {
    if (i + 1 >= text_.size()) return truncated();
    char e = text_[i + 1];
    const char* simple = nullptr;
    switch (e) {
      case '"':
        simple = "\"";
        break;
      case '\\':
        simple = "\\";
        break;
      case '/':
        simple = "/";
        break;
      case 'b':
        simple = "\b";
        break;
      case 'f':
        simple = "\f";
        break;
      case 'n':
        simple = "\n";
        break;
      case 'r':
        simple = "\r";
        break;
      case 't':
        simple = "\t";
        break;
      case 'u':
        return unicode_escape(i, out);
      default:
        return error("非法转义", i);
    }
    out += simple;
    i += 2;
    return true;
  }

  bool unicode_escape(size_t& i, std::string& out) {
    uint32_t cp = 0;
    if (!hex4(i + 2, cp)) return false;
    // A low surrogate may only follow a high one, never appear first.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return error("孤立的 UTF-16 代理项", i);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // hex4 succeeding means i + 6 is within the text, so substr cannot throw; at the end of text
      // it is empty and reports truncation.
      if (text_.substr(i + 6, 2) != "\\u") {
        return i + 6 >= text_.size() ? truncated() : error("孤立的 UTF-16 代理项", i);
      }
      uint32_t low = 0;
      if (!hex4(i + 8, low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return error("孤立的 UTF-16 代理项", i);
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      i += 6;
    }
    append_utf8(out, cp);
    i += 6;
    return true;
  }

  // Digits at `i`, at least one; false with the error set.
  bool digits(size_t& i) {
    if (i >= text_.size()) return truncated();
    if (!is_digit(text_[i])) return error("数字格式错误", i);
    while (i < text_.size() && is_digit(text_[i])) ++i;
    return true;
  }

  bool number(JsonValue& out) {
    const size_t start = pos_;
    size_t i = pos_;
    const bool negative = text_[i] == '-';
    if (negative) ++i;
    const size_t int_start = i;
    // A leading zero takes only itself, so "01" yields 0 and leaves 1 unread for the caller to
    // reject.
    if (i < text_.size() && text_[i] == '0') {
      ++i;
    } else if (!digits(i)) {
      return false;
    }
    const size_t int_end = i;
    bool is_float = false;
    if (i < text_.size() && text_[i] == '.') {
      ++i;
      if (!digits(i)) return false;
      is_float = true;
    }
    if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
      ++i;
      if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) ++i;
      if (!digits(i)) return false;
      is_float = true;
    }
    pos_ = i;
    // Only a number with no fraction or exponent tries the integer kinds, so "1.0" stays a double.
    // An integer that does not fit, such as 18446744073709551616, falls through to the double
    // 1.8446744073709552e19.
    if (!is_float && integer(int_start, int_end, negative, out)) return true;
    // Fractions, exponents and integers beyond 64 bits: the nearest double.
    std::string_view num = text_.substr(start, i - start);
    double d = 0;
    auto r = std::from_chars(num.data(), num.data() + num.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
      if (!underflows(num)) return error("数字超出 double 范围", start);
      // Underflow keeps the sign, so "-1e-400" becomes -0.0.
      d = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != num.data() + num.size()) {
      return error("数字格式错误", start);
    }
    out = JsonValue::from_double(d);
    return true;
  }

  // An integer that fits one of the two integer kinds; -0 is the unsigned 0.
  bool integer(size_t begin, size_t end, bool negative, JsonValue& out) {
    uint64_t mag = 0;
    // from_chars fails past UINT64_MAX, which sends the text to the double path.
    auto r = std::from_chars(text_.data() + begin, text_.data() + end, mag);
    if (r.ec != std::errc()) return false;
    if (!negative || mag == 0) {
      out = JsonValue::from_unsigned(mag);
      return true;
    }
    constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
    // Example: -9223372036854775808 has magnitude 2^63 and becomes INT64_MIN; one more fails and
    // becomes a double, and -0 is taken above as unsigned 0.
    if (mag > kMinMagnitude) return false;
    out = JsonValue::from_int(mag == kMinMagnitude ? std::numeric_limits<int64_t>::min()
                                                   : -static_cast<int64_t>(mag));
    return true;
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::string message_;
};

}  // namespace

Result<JsonValue> parse_json(std::string_view text) {
  // Each call builds its own Reader, so calls share no cursor or message.
  return Reader(text).document();
}

}  // namespace tamarind::value
