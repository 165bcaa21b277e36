/*
 * Checks the JSON reader by parsing text and comparing the writer's rendering of the result, or
 * the reader's error message, with an expected string. Table-driven cases cover numbers, strings,
 * structure and nesting depth, each sent through outcome() by run(), so a case passes only when
 * the value kind and the text both match. The round-trip test writes fixed and generated values,
 * reads them back and requires an equal value that renders to identical text. Every check adds to
 * the shared harness counters, which finish() reports once from main.
 */
#include "value/json_reader.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"
#include "value/json_text.h"

namespace {

using tamarind::testing::check;
using tamarind::testing::check_eq;

using tamarind::value::JsonArray;
using tamarind::value::JsonObject;
using tamarind::value::JsonValue;
using tamarind::value::kMaxJsonDepth;
using tamarind::value::parse_json;
using tamarind::value::to_json_text;

// The writer shows the number kind (1, -1, 1.0), so equal text means equal kind and value.
std::string outcome(std::string_view text) {
  // A failed parse yields its error().message behind an "error: " prefix, so a value and an error
  // both compare as one string.
  auto r = parse_json(text);
  return r ? to_json_text(*r) : "error: " + r.error().message;
}

// Rebuilds the reader's full message: the fixed prefix, the reason and the byte offset where the
// reader stopped, all behind the same "error: " prefix that outcome() adds.
std::string error(std::string_view reason, size_t offset) {
  return "error: JSON 文本无效：" + std::string(reason) + "，字节偏移 " + std::to_string(offset);
}

// Plain concatenation of n copies; it builds the deep nesting texts and the 400-digit integer.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// text may view a temporary std::string, as in repeat("9", 400). That stays valid because the
// vector and its cases live until the end of the full expression that calls run().
struct Case {
  std::string_view label;
  std::string_view text;
  std::string want;
};

// Each case's label names it in the FAIL line printed by check_eq.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) check_eq(c.label, outcome(c.text), c.want);
}

// Integers keep an integer kind: a non-negative one fits as unsigned up to 2^64-1, a negative one
// as signed down to int64 min, and anything beyond either becomes a double shown with an exponent.
// A fraction or exponent makes a double even for zero. Range errors point at the byte where the
// number starts, 1 in "[-1e400]". Grammar errors point at the first byte that breaks the grammar:
// "1.e2" fails at 2, the 'e' after the dot. In "01" the 0 is a complete value, so the 1 at offset
// 1 counts as trailing content.
void test_numbers() {
  run({
      {"zero", "0", "0"},
      {"minus zero is the unsigned zero", "-0", "0"},
      {"minus zero float keeps its sign", "-0.0", "-0.0"},
      {"minus zero exponent is a float", "-0e0", "-0.0"},
      {"one", "1", "1"},
      {"minus one", "-1", "-1"},
      {"one point zero", "1.0", "1.0"},
      {"exponent makes a float", "1e2", "100.0"},
      {"capital exponent", "1E2", "100.0"},
      {"signed exponent", "1e+2", "100.0"},
      {"negative exponent", "5e-1", "0.5"},
      {"half", "0.5", "0.5"},
      {"int64 max", "9223372036854775807", "9223372036854775807"},
      {"2^63 unsigned", "9223372036854775808", "9223372036854775808"},
      {"int64 min", "-9223372036854775808", "-9223372036854775808"},
      {"below int64 min", "-9223372036854775809", "-9.223372036854776e18"},
      {"2^64-1", "18446744073709551615", "18446744073709551615"},
      {"2^64", "18446744073709551616", "1.8446744073709552e19"},
      {"huge integer", "123456789012345678901234567890", "1.2345678901234568e29"},
      {"1e308", "1e308", "1e308"},
      {"largest double", "1.7976931348623157e308", "1.7976931348623157e308"},
      {"smallest normal", "2.2250738585072014e-308", "2.2250738585072014e-308"},
      {"smallest subnormal", "5e-324", "5e-324"},
      {"rounds up to the smallest subnormal", "3e-324", "5e-324"},
      {"underflow is zero", "1e-400", "0.0"},
      {"negative underflow", "-1e-400", "-0.0"},
      {"underflow with leading zeros", "0.0000001e-320", "0.0"},
      {"zero with a huge exponent", "0e99999", "0.0"},
      {"digits round as a double", "0.1", "0.1"},
      {"overflow", "1e400", error("数字超出 double 范围", 0)},
      {"negative overflow", "[-1e400]", error("数字超出 double 范围", 1)},
      {"just above the largest double", "1.7976931348623159e308", error("数字超出 double 范围", 0)},
      {"integer beyond the double range", repeat("9", 400), error("数字超出 double 范围", 0)},
      {"huge exponent", "1e99999999999999999999999", error("数字超出 double 范围", 0)},
      {"leading zero", "01", error("末尾有多余内容", 1)},
      {"leading zero in array", "[01]", error("意外的字符", 2)},
      {"leading plus", "+1", error("意外的字符", 0)},
      {"leading dot", ".5", error("意外的字符", 0)},
      {"dot without digits", "1.e2", error("数字格式错误", 2)},
      {"exponent without digits", "1e+x", error("数字格式错误", 3)},
      {"minus alone", "-", error("文本意外结束", 1)},
      {"minus letter", "-a", error("数字格式错误", 1)},
      {"trailing dot", "1.", error("文本意外结束", 2)},
      {"trailing exponent", "1e", error("文本意外结束", 2)},
      {"hex", "0x10", error("末尾有多余内容", 1)},
      {"infinity", "Infinity", error("意外的字符", 0)},
      {"nan", "NaN", error("意外的字符", 0)},
      {"minus infinity", "-Infinity", error("数字格式错误", 1)},
  });
  // Looks at the stored double itself, not only its rendering, to confirm the sign bit of negative
  // zero is set.
  auto neg_zero = parse_json("-0.0");
  check("-0.0 has its sign bit", neg_zero && std::signbit(neg_zero->as_number().float_value()));
}

void test_strings() {
  run({
      {"simple escapes", R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
      {"u escape two bytes", R"("\u00e9")", "\"é\""},
      {"u escape upper hex", R"("\u20AC")", "\"€\""},
      {"surrogate pair", R"("\ud83d\ude00")", "\"😀\""},
      {"highest code point", R"("\udbff\udfff")", "\"\xf4\x8f\xbf\xbf\""},
      {"escaped control", R"("\u0001")", R"("\u0001")"},
      {"raw utf-8", "\"é€😀\"", "\"é€😀\""},
      {"raw utf-8 limits", "\"\xc2\x80\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xf0\x90\x80\x80\"",
       "\"\xc2\x80\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xf0\x90\x80\x80\""},
      {"empty", R"("")", R"("")"},
      {"lone high surrogate", R"("\ud83d")", error("孤立的 UTF-16 代理项", 1)},
      {"lone low surrogate", R"("a\ude00")", error("孤立的 UTF-16 代理项", 2)},
      {"high then non-low", R"("\ud83d\u0041")", error("孤立的 UTF-16 代理项", 1)},
      {"high then high", R"("\ud83d\ud83d")", error("孤立的 UTF-16 代理项", 1)},
      {"high then text", R"("\ud83dx")", error("孤立的 UTF-16 代理项", 1)},
      {"unknown escape", R"("\x")", error("非法转义", 1)},
      {"bad hex", R"("\u12g4")", error("非法 \\u 转义", 1)},
      {"bad hex in low half", R"("\ud83d\uzzzz")", error("非法 \\u 转义", 7)},
      {"raw newline", "\"a\nb\"", error("字符串含未转义的控制字符", 2)},
      {"raw nul", std::string_view("\"\0\"", 3), error("字符串含未转义的控制字符", 1)},
      {"invalid byte", "\"\xff\"", error("非法 UTF-8", 1)},
      {"stray continuation", "\"a\x80\"", error("非法 UTF-8", 2)},
      {"overlong slash", "\"\xc0\xaf\"", error("非法 UTF-8", 1)},
      {"overlong three bytes", "\"\xe0\x80\xaf\"", error("非法 UTF-8", 1)},
      {"encoded surrogate", "\"\xed\xa0\x80\"", error("非法 UTF-8", 1)},
      {"above U+10FFFF", "\"\xf4\x90\x80\x80\"", error("非法 UTF-8", 1)},
      {"cut sequence", "\"\xe2\x82\"", error("非法 UTF-8", 1)},
      {"cut at the end", "\"\xe2\x82", error("非法 UTF-8", 1)},
      {"latin-1 text", "\"caf\xe9\"", error("非法 UTF-8", 4)},
  });
  // An escaped NUL must survive inside the stored string. The expected view has an explicit length
  // of 3, so the zero byte is counted rather than ending the comparison.
  auto nul = parse_json(R"("a\u0000b")");
  check("escaped NUL is kept", nul && nul->as_string() == std::string_view("a\0b", 3));
}

// Objects render their keys in byte order, so "A" (0x41) comes before "_" (0x5F), then "a". A
// repeated key keeps only its last value, and that value sits where sorting puts it, not where the
// key first appeared. End-of-text errors report the text length, 2 for two spaces. Other errors
// report the offending byte. Form feed and a byte order mark are not whitespace here, and anything
// after the first complete value is rejected as trailing content.
void test_structure() {
  run({
      {"literals", "[true,false,null]", "[true,false,null]"},
      {"whitespace", " \t\n\r[ 1 ,\n{ \"a\" : [ ] } ]\r\n ", R"([1,{"a":[]}])"},
      {"keys sorted by bytes", R"({"b":1,"a":2,"_":3,"A":4})", R"({"A":4,"_":3,"a":2,"b":1})"},
      {"later duplicate wins", R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
      {"nested duplicates", R"([{"x":{"k":1,"k":[2]}}])", R"([{"x":{"k":[2]}}])"},
      {"many keys, reversed, with duplicates",
       R"({"k19":0,"k18":1,"k17":2,"k16":3,"k15":4,"k14":5,"k13":6,"k12":7,"k11":8,"k10":9,"k09":10,"k08":11,"k07":12,"k06":13,"k05":14,"k04":15,"k03":16,"k02":17,"k01":18,"k00":19,"k05":"x","k19":"y","k05":"z"})",
       R"({"k00":19,"k01":18,"k02":17,"k03":16,"k04":15,"k05":"z","k06":13,"k07":12,"k08":11,"k09":10,"k10":9,"k11":8,"k12":7,"k13":6,"k14":5,"k15":4,"k16":3,"k17":2,"k18":1,"k19":"y"})"},
      {"one key repeated", R"({"a":1,"a":2,"a":3,"b":0,"a":4})", R"({"a":4,"b":0})"},
      {"empty text", "", error("文本意外结束", 0)},
      {"only whitespace", "  ", error("文本意外结束", 2)},
      {"open array", "[", error("文本意外结束", 1)},
      {"array without close", "[1", error("文本意外结束", 2)},
      {"array after comma", "[1,", error("文本意外结束", 3)},
      {"open object", "{", error("文本意外结束", 1)},
      {"key without colon", R"({"a")", error("文本意外结束", 4)},
      {"colon without value", R"({"a":)", error("文本意外结束", 5)},
      {"object without close", R"({"a":1)", error("文本意外结束", 6)},
      {"open string", R"("abc)", error("文本意外结束", 4)},
      {"cut escape", R"("\)", error("文本意外结束", 2)},
      {"cut u escape", R"("\u12)", error("文本意外结束", 5)},
      {"cut after high surrogate", R"("\ud83d)", error("文本意外结束", 7)},
      {"cut literal", "tru", error("文本意外结束", 3)},
      {"wrong literal", "nul1", error("意外的字符", 3)},
      {"capital literal", "True", error("意外的字符", 0)},
      {"two values", "1 2", error("末尾有多余内容", 2)},
      {"garbage after array", "[] x", error("末尾有多余内容", 3)},
      {"extra close", "{}}", error("末尾有多余内容", 2)},
      {"literal with suffix", "nullx", error("末尾有多余内容", 4)},
      {"trailing comma in array", "[1,]", error("意外的字符", 3)},
      {"trailing comma in object", R"({"a":1,})", error("意外的字符", 7)},
      {"missing comma", "[1 2]", error("意外的字符", 3)},
      {"bare key", "{a:1}", error("意外的字符", 1)},
      {"number key", "{1:2}", error("意外的字符", 1)},
      {"missing colon", R"({"a" 1})", error("意外的字符", 5)},
      {"single quotes", "'a'", error("意外的字符", 0)},
      {"form feed is no whitespace", "\f1", error("意外的字符", 0)},
      {"byte order mark",
       "\xef\xbb\xbf"
       "1",
       error("意外的字符", 0)},
      {"mismatched close", "[1}", error("意外的字符", 2)},
  });
}

// The message text fixes the depth limit at 1024, and the literal 512 in the mixed case assumes
// the same limit.
void test_nesting() {
  const size_t limit = static_cast<size_t>(kMaxJsonDepth);
  // The deepest accepted text, limit opening brackets then limit closing ones, must render back
  // unchanged.
  std::string deepest = repeat("[", limit) + repeat("]", limit);
  check_eq("arrays at the limit", outcome(deepest), deepest);
  // One level more fails at offset 1024, the opening bracket that would start level 1025.
  check_eq("arrays past the limit", outcome(repeat("[", limit + 1) + repeat("]", limit + 1)),
           error("嵌套层级超过 1024", limit));
  std::string objects = repeat(R"({"a":)", limit) + "1" + repeat("}", limit);
  check_eq("objects at the limit", outcome(objects), objects);
  // Each {"a": prefix is 5 bytes, so the object that would be level 1025 opens at byte 5 * 1024 =
  // 5120.
  check_eq("objects past the limit",
           outcome(repeat(R"({"a":)", limit + 1) + "1" + repeat("}", limit + 1)),
           error("嵌套层级超过 1024", 5 * limit));
  // A million brackets fail at offset 1024, the same as 1025 brackets. This shows the reader stops
  // at the first level past the limit instead of reading on.
  check_eq("hostile depth fails without overflowing the stack", outcome(repeat("[", 1'000'000)),
           error("嵌套层级超过 1024", limit));
  // Each [{"a": unit is 6 bytes and adds two levels, so 512 units fill all 1024 levels. The
  // bracket that opens unit 513, at byte 6 * 512 = 3072, is the first one too deep.
  check_eq("mixed hostile depth", outcome(repeat(R"([{"a":)", 500'000)),
           error("嵌套层级超过 1024", 6 * 512));
}

// Deterministic values of every kind, numbers drawn from their whole range.
class Generator {
 public:
  // Below depth 4 all nine outcomes are possible, two of them arrays and one an object. From depth
  // 4 only the six scalar outcomes remain, so containers nest at most four levels and the
  // recursion ends.
  JsonValue value(int depth) {
    switch (next() % (depth < 4 ? 9 : 6)) {
      case 0:
        return nullptr;
      case 1:
        return next() % 2 == 0;
      case 2:
        // Shifting right by 0 to 63 bits spreads unsigned values across every magnitude instead of
        // clustering them near 2^64.
        return JsonValue::from_unsigned(next() >> (next() % 64));
      case 3:
        // A shift of at least 1 keeps the draw below 2^63, so negating it is defined. The extra -1
        // sets the range from -1 down to int64 min: the largest draw shifted by 1 gives
        // -(2^63-1)-1 = -2^63.
        return JsonValue::from_int(-static_cast<int64_t>(next() >> (1 + next() % 63)) - 1);
      case 4: {
        // A random bit pattern reaches subnormals, extreme exponents and negative zero. Infinities
        // and NaN are replaced by 0.5, since the reader rejects them as text.
        double d = std::bit_cast<double>(next());
        return JsonValue::from_double(std::isfinite(d) ? d : 0.5);
      }
      case 5:
        return text();
      case 6:
      case 7: {
        JsonArray items;
        // Zero to four items, each generated one level deeper.
        for (uint64_t n = next() % 5; n > 0; --n) items.push_back(value(depth + 1));
        return items;
      }
      default: {
        JsonObject members;
        // Keys from text() can repeat. The round trip compares against whatever object set()
        // leaves behind.
        for (uint64_t n = next() % 5; n > 0; --n) members.set(text(), value(depth + 1));
        return members;
      }
    }
  }

 private:
  // One xorshift step on the 64-bit state. A zero state would stay zero forever, which is why the
  // seed below is nonzero.
  uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  // Builds zero to five pieces, chosen either because they need escaping (quote, backslash,
  // control bytes, DEL) or because they are multi-byte UTF-8.
  std::string text() {
    static constexpr std::string_view kPieces[] = {"a",    "Z", "_", "\"", "\\", "\n", "\x01",
                                                   "\x1f", "/", "é", "€",  "😀", " ",  "\x7f"};
    std::string s;
    for (uint64_t n = next() % 6; n > 0; --n) s += kPieces[next() % std::size(kPieces)];
    return s;
  }
  // A fixed seed, so a failing draw recurs on every run of the same build.
  uint64_t state_ = 0x9E3779B97F4A7C15ULL;
};

// The fixed values sit at the edges of each kind and range: uint64 max, 2^63 as unsigned, int64
// min, both signed zeros, the double limits and 2^64 held as a double.
void test_round_trips() {
  const std::vector<JsonValue> fixed = {
      JsonValue::from_unsigned(0),
      JsonValue::from_unsigned(std::numeric_limits<uint64_t>::max()),
      JsonValue::from_unsigned(uint64_t{1} << 63),
      JsonValue::from_int(std::numeric_limits<int64_t>::min()),
      JsonValue::from_int(-1),
      JsonValue::from_double(0.0),
      JsonValue::from_double(-0.0),
      JsonValue::from_double(1.0),
      JsonValue::from_double(1e21),
      JsonValue::from_double(1e-7),
      JsonValue::from_double(std::numeric_limits<double>::max()),
      JsonValue::from_double(-std::numeric_limits<double>::max()),
      JsonValue::from_double(std::numeric_limits<double>::min()),
      JsonValue::from_double(std::numeric_limits<double>::denorm_min()),
      JsonValue::from_double(18446744073709551616.0),
      JsonValue(std::string("ctl \x01\x1f\x7f tab\t quote\" slash\\ 中文 😀")),
      JsonValue(JsonArray{}),
      JsonValue(JsonObject{}),
  };
  for (const JsonValue& v : fixed) {
    std::string text = to_json_text(v);
    auto back = parse_json(text);
    // Each value must read back equal and render to the same text, which checks value equality and
    // the writer's text choice together.
    check("round trip " + text, back && *back == v && to_json_text(*back) == text);
  }
  Generator gen;
  int mismatches = 0;
  for (int i = 0; i < 3000; ++i) {
    JsonValue v = gen.value(0);
    std::string text = to_json_text(v);
    auto back = parse_json(text);
    if (!back || !(*back == v) || to_json_text(*back) != text) {
      // Printing only the first mismatch keeps output bounded; the full count is checked after the
      // loop.
      if (mismatches++ == 0) {
        std::printf("  first mismatch: %s -> %s\n", text.c_str(),
                    back ? to_json_text(*back).c_str() : back.error().message.c_str());
      }
    }
  }
  // Comparing the count as text puts the number of mismatches into the FAIL line.
  check_eq("generated round trips", std::to_string(mismatches), "0");
}

}  // namespace

// The tests only add to the shared counters. finish() turns any failure into exit status 1.
int main() {
  test_numbers();
  test_strings();
  test_structure();
  test_nesting();
  test_round_trips();
  return tamarind::testing::finish();
}
