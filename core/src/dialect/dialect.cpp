#include "dialect/dialect.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <initializer_list>

#include "value/json_text.h"
#include "value/text.h"

namespace tamarind::dialect {

using namespace std::string_view_literals;

namespace {

// $."a"."b": quoted members, so dots, spaces and quotes inside a key stay part of it. MySQL
// reads a member like a JSON string, so its escapes are written as JSON writes them.
JsonValue path_param(const std::vector<std::string>& segments, bool escape) {
  std::string path = "$";
  for (const std::string& seg : segments) {
    path.push_back('.');
    if (escape) {
      value::write_json_string(path, seg);
    } else {
      path += '"' + seg + '"';
    }
  }
  return JsonValue(std::move(path));
}

JsonType json_type_of(const JsonValue& v) {
  if (v.is_bool()) return JsonType::kBool;
  if (v.is_number()) return JsonType::kNumber;
  if (v.is_string()) return JsonType::kString;
  return JsonType::kNull;
}

SqlCond bound(std::string sql, JsonValue param) {
  SqlCond out;
  out.sql = std::move(sql);
  out.params.push_back(std::move(param));
  return out;
}

bool word_in(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// MySQL and SQLite bind with "?".
class QuestionMarkDialect : public Dialect {
 public:
  using Dialect::Dialect;
  std::string placeholder(uint32_t& counter, const JsonValue&) const override {
    return bare_placeholder(counter);
  }
  std::string bare_placeholder(uint32_t& counter) const override {
    ++counter;
    return "?";
  }
};

class MySql final : public QuestionMarkDialect {
  static constexpr std::string_view kApplied = "@__tam_upserted";
  static constexpr std::string_view kRow = "@__tam_upserted_row";

 public:
  std::string_view name() const override { return "mysql"; }
  MySql() : QuestionMarkDialect('`') {}
  RawSyntax raw_syntax() const override {
    RawSyntax r;
    r.backslash_escapes = r.backticks = r.hash_comments = r.dash_needs_space = true;
    r.executable_comments = true;
    return r;
  }
  std::string_view catalogue_field_type(std::string_view upper) const override {
    // COLUMN_TYPE texts: "int(11) unsigned", "tinyint(1)", "decimal(10,2)", "json".
    std::string_view base = upper.substr(0, upper.find_first_of("( "));
    if (base == "JSON") return "object";
    if (upper.starts_with("TINYINT(1)") || base == "BOOL" || base == "BOOLEAN") return "boolean";
    if (word_in(base, {"TINYINT", "SMALLINT", "MEDIUMINT", "INT", "INTEGER", "BIGINT", "DECIMAL",
                       "DEC", "NUMERIC", "FIXED", "FLOAT", "DOUBLE", "REAL", "YEAR"})) {
      return "number";
    }
    return "string";
  }
  // 2^64 - 1: MySQL accepts OFFSET only after a LIMIT.
  std::string_view unlimited() const override { return "18446744073709551615"; }
  Result<SqlCond> json_extract(std::string_view column, const std::vector<std::string>& segments,
                               uint32_t& counter) const override {
    SqlCond out;
    out.sql = "JSON_EXTRACT(" + std::string(column) + ", " + bare_placeholder(counter) + ")";
    out.params.push_back(path_param(segments, true));
    return out;
  }
  std::string string_literal(std::string_view text) const override {
    // Backslashes are escapes inside MySQL literals unless NO_BACKSLASH_ESCAPES is set.
    std::string out = "'";
    for (char c : text) {
      if (c == '\'' || c == '\\') out.push_back(c);
      out.push_back(c);
    }
    out.push_back('\'');
    return out;
  }
  std::string_view double_type() const override { return "DOUBLE"; }
  std::string json_array_holds(std::string_view array, std::string_view element) const override {
    return "JSON_CONTAINS(" + std::string(array) + ", JSON_ARRAY(" + std::string(element) + "))";
  }
  // MariaDB before 11.6 refuses an alias after DELETE FROM.
  std::string delete_from(std::string_view table) const override {
    return "DELETE t FROM " + std::string(table) + " AS t";
  }
  std::string concat(std::string_view a, std::string_view b) const override {
    return "CONCAT(" + std::string(a) + ", " + std::string(b) + ")";
  }
  bool update_returning() const override { return false; }
  // ON DUPLICATE KEY UPDATE answers a conflict over any unique key, so the stored row is always
  // tested against the condition first. The outcome and the row's key are kept for the
  // read-back, which then finds the row by its primary key.
  std::string upsert_tail(const std::vector<std::string>&,
                          const std::vector<std::pair<std::string, std::string>>& assignments,
                          std::string_view guard) const override {
    std::string id = quote_ident("_id");
    std::string out = " ON DUPLICATE KEY UPDATE " + id + " = IF((" + std::string(kApplied) +
                      " := (" + std::string(guard) + ")), (" + std::string(kRow) + " := " + id +
                      "), " + id + ")";
    for (const auto& [column, expr] : assignments) {
      out += ", " + column + " = IF(" + std::string(kApplied) + ", " + expr + ", " + column + ")";
    }
    return out;
  }
  std::string_view upsert_row_alias() const override { return {}; }
  bool upsert_guarded() const override { return true; }
  bool upsert_guard_first() const override { return true; }
  std::string upsert_reset() const override {
    return "SET " + std::string(kApplied) + " = 1, " + std::string(kRow) + " = NULL";
  }
  std::string upsert_written(std::string_view inserted_id) const override {
    return "t." + quote_ident("_id") + " = COALESCE(" + std::string(kRow) + ", " +
           std::string(inserted_id) + ") AND " + std::string(kApplied) + " = 1";
  }
  std::string insert_replacing(std::string_view insert, std::string_view id,
                               const std::vector<std::string>& others) const override {
    // A conflict over another unique key reaches this update too: it must fail, as on the
    // other backends, not overwrite that row. NULL in the key column makes it fail.
    std::string key(id);
    std::string out = std::string(insert) + " ON DUPLICATE KEY UPDATE " + key + " = IF(" + key +
                      " = VALUES(" + key + "), " + key + ", NULL)";
    for (const std::string& c : others) out += ", " + c + " = VALUES(" + c + ")";
    return out;
  }

  std::string text_contains(std::string_view haystack, std::string_view needle) const override {
    // INSTR follows the collation, and the usual ones ignore case.
    return "INSTR(CAST(" + std::string(haystack) + " AS BINARY), CAST(" + std::string(needle) +
           " AS BINARY)) > 0";
  }
  bool regex_ignores_case() const override { return true; }
  std::string regex_match(std::string_view subject, std::string_view pattern,
                          bool ignore_case) const override {
    // REGEXP follows the collation too; a leading inline flag overrides it (PCRE on MariaDB,
    // ICU on MySQL). MariaDB has no REGEXP_LIKE.
    return std::string(subject) + " REGEXP CONCAT('" + (ignore_case ? "(?i)" : "(?-i)") + "', " +
           std::string(pattern) + ")";
  }
  // A JSON string is read as bytes for comparisons; REGEXP reads characters.
  std::string path_text_for_regex(std::string_view subject) const override {
    return "CONVERT(" + std::string(subject) + " USING utf8mb4)";
  }
  // MariaDB has no CAST(... AS JSON); both servers parse a text argument of a JSON function.
  SqlCond json_array_contains(std::string_view column, const JsonValue& element,
                              uint32_t& counter) const override {
    return bound("JSON_CONTAINS(" + std::string(column) + ", " + bare_placeholder(counter) + ")",
                 value::to_json_text(element));
  }
  // JSON_EXTRACT(.., '$') is a JSON value on MySQL and re-serialised text on MariaDB (where a
  // JSON column is text as written), so both sides compare alike.
  SqlCond json_equals(std::string_view json, std::string text, uint32_t& counter) const override {
    return bound("JSON_EXTRACT(" + std::string(json) + ", '$') = JSON_EXTRACT(" +
                     bare_placeholder(counter) + ", '$')",
                 std::move(text));
  }

 protected:
  std::string json_type_name(std::string_view json) const override {
    return "JSON_TYPE(" + std::string(json) + ")";
  }
  std::string_view type_name_test(JsonType type) const override {
    switch (type) {
      case JsonType::kNull:
        return "= 'NULL'";
      case JsonType::kBool:
        return "= 'BOOLEAN'";
      case JsonType::kNumber:
        return "IN ('INTEGER', 'UNSIGNED INTEGER', 'DOUBLE', 'DECIMAL')";
      case JsonType::kString:
        break;
    }
    return "= 'STRING'";
  }
  // MariaDB's JSON_EXTRACT yields text, so numbers and booleans are converted explicitly.
  std::string json_scalar(std::string_view json, JsonType type) const override {
    std::string unquoted = "JSON_UNQUOTE(" + std::string(json) + ")";
    switch (type) {
      case JsonType::kNull:
        return "NULL";
      case JsonType::kBool:
        return "(" + unquoted + " = 'true')";
      case JsonType::kNumber:
        return "CAST(" + unquoted + " AS DOUBLE)";
      case JsonType::kString:
        // By bytes: the connection's collation may ignore case or trailing spaces.
        return "CAST(" + unquoted + " AS BINARY)";
    }
    return unquoted;
  }
};

class Postgres final : public Dialect {
 public:
  std::string_view name() const override { return "postgres"; }
  Postgres() : Dialect('"') {}
  RawSyntax raw_syntax() const override {
    RawSyntax r;
    r.e_strings = r.dollar_quotes = r.nested_comments = true;
    return r;
  }
  std::string_view catalogue_field_type(std::string_view upper) const override {
    // format_type() texts ("integer[]", "numeric(10,2)", "timestamp(3) with time zone") or
    // information_schema data_type ones ("ARRAY", "USER-DEFINED"); udt names of arrays start
    // with "_".
    if (upper.ends_with("[]") || upper == "ARRAY" || upper.starts_with("_")) return "array";
    std::string base;
    for (size_t i = 0; i < upper.size(); ++i) {
      if (upper[i] == '(') {
        size_t close = upper.find(')', i);
        if (close == std::string_view::npos) break;
        i = close;
        continue;
      }
      base += upper[i];
    }
    std::string_view b = value::trim_space(base);
    if (b == "JSON" || b == "JSONB") return "object";
    if (b == "BOOLEAN" || b == "BOOL") return "boolean";
    if (word_in(b, {"SMALLINT",
                    "INTEGER",
                    "BIGINT",
                    "INT",
                    "INT2",
                    "INT4",
                    "INT8",
                    "SMALLSERIAL",
                    "SERIAL",
                    "BIGSERIAL",
                    "SERIAL2",
                    "SERIAL4",
                    "SERIAL8",
                    "NUMERIC",
                    "DECIMAL",
                    "REAL",
                    "DOUBLE PRECISION",
                    "FLOAT",
                    "FLOAT4",
                    "FLOAT8",
                    "OID"})) {
      return "number";
    }
    // Dates, times, intervals, geometry, ranges, uuids: the host reads them as text.
    return "string";
  }
  std::string placeholder(uint32_t& counter, const JsonValue& v) const override {
    std::string p = bare_placeholder(counter);
    if (v.is_number() && !v.as_number().is_integer()) return "CAST(" + p + " AS double precision)";
    return p;
  }
  std::string bare_placeholder(uint32_t& counter) const override {
    return "$" + std::to_string(++counter);
  }
  Result<SqlCond> json_extract(std::string_view column, const std::vector<std::string>& segments,
                               uint32_t& counter) const override {
    SqlCond out;
    out.sql = "((" + std::string(column) + " #> " + bare_placeholder(counter) + "::text[])::text)";
    JsonArray path;
    for (const std::string& seg : segments) path.emplace_back(seg);
    out.params.push_back(JsonValue(std::move(path)));
    return out;
  }
  std::string_view double_type() const override { return "DOUBLE PRECISION"; }
  bool lateral_joins() const override { return true; }
  std::optional<std::string> in_json_array(std::string_view expr, JsonType type,
                                           uint32_t& counter) const override {
    std::string element =
        "jsonb_array_elements_text(CAST(" + bare_placeholder(counter) + " AS jsonb))";
    switch (type) {
      case JsonType::kString:
        break;
      case JsonType::kNumber:
        element = "CAST(" + element + " AS numeric)";
        break;
      case JsonType::kBool:
        element = "CAST(" + element + " AS boolean)";
        break;
      case JsonType::kNull:
        return std::nullopt;
    }
    return std::string(expr) + " IN (SELECT " + element + ")";
  }
  // The wire protocol counts parameters in 16 bits.
  std::optional<size_t> max_params() const override { return 65535; }
  std::string json_array_holds(std::string_view array, std::string_view element) const override {
    return std::string(array) + " @> jsonb_build_array(" + std::string(element) + ")";
  }
  // PostgreSQL sorts nulls last ascending by default.
  std::string order_item(std::string_view expr, bool descending) const override {
    return std::string(expr) + (descending ? " DESC NULLS LAST" : " ASC NULLS FIRST");
  }
  // PostgreSQL has no MIN/MAX of booleans: false before true makes them AND and OR.
  std::string min_max(std::string_view expr, bool largest, bool is_bool) const override {
    if (!is_bool) return Dialect::min_max(expr, largest, is_bool);
    return (largest ? "bool_or(" : "bool_and(") + std::string(expr) + ")";
  }

  std::string text_contains(std::string_view haystack, std::string_view needle) const override {
    return "strpos(" + std::string(haystack) + ", " + std::string(needle) + ") > 0";
  }
  bool regex_ignores_case() const override { return true; }
  std::string regex_match(std::string_view subject, std::string_view pattern,
                          bool ignore_case) const override {
    return std::string(subject) + (ignore_case ? " ~* " : " ~ ") + std::string(pattern);
  }
  SqlCond json_array_contains(std::string_view column, const JsonValue& element,
                              uint32_t& counter) const override {
    return bound(std::string(column) + " @> " + bare_placeholder(counter) + "::jsonb",
                 "[" + value::to_json_text(element) + "]");
  }
  SqlCond json_equals(std::string_view json, std::string text, uint32_t& counter) const override {
    return bound(std::string(json) + " = " + bare_placeholder(counter) + "::jsonb",
                 std::move(text));
  }

 protected:
  std::string json_type_name(std::string_view json) const override {
    return "jsonb_typeof(" + json_from_text(json) + ")";
  }
  std::string_view type_name_test(JsonType type) const override {
    switch (type) {
      case JsonType::kNull:
        return "= 'null'";
      case JsonType::kBool:
        return "= 'boolean'";
      case JsonType::kNumber:
        return "= 'number'";
      case JsonType::kString:
        break;
    }
    return "= 'string'";
  }
  // Only reached inside CASE after the type test, so the casts cannot fail.
  std::string json_scalar(std::string_view json, JsonType type) const override {
    switch (type) {
      case JsonType::kNull:
        return "NULL";
      case JsonType::kBool:
        return "CAST(" + std::string(json) + " AS boolean)";
      case JsonType::kNumber:
        return "CAST(" + std::string(json) + " AS numeric)";
      case JsonType::kString:
        // Byte order, as text columns and MongoDB compare strings.
        return "((" + json_from_text(json) + " #>> '{}') COLLATE \"C\")";
    }
    return "NULL";
  }
  std::string json_from_text(std::string_view json) const override {
    return "CAST(" + std::string(json) + " AS jsonb)";
  }
};

class Sqlite final : public QuestionMarkDialect {
 public:
  std::string_view name() const override { return "sqlite"; }
  Sqlite() : QuestionMarkDialect('"') {}
  RawSyntax raw_syntax() const override {
    RawSyntax r;
    r.backticks = r.brackets = true;
    return r;
  }
  std::string_view unlimited() const override { return "-1"; }
  Result<SqlCond> json_extract(std::string_view column, const std::vector<std::string>& segments,
                               uint32_t& counter) const override {
    for (const std::string& seg : segments) {
      // SQLite's path syntax has no escapes inside a quoted member, and it compares members
      // with the key as stored, escapes included.
      bool plain = std::none_of(seg.begin(), seg.end(), [](char c) {
        return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
      });
      if (!plain) {
        return fail("SQLite 的 JSON 路径无法表达含双引号、反斜杠或控制字符的键 \"" + seg +
                    "\"，拒绝翻译");
      }
    }
    SqlCond out;
    out.sql = "(" + std::string(column) + " -> " + bare_placeholder(counter) + ")";
    out.params.push_back(path_param(segments, false));
    return out;
  }
  std::string_view double_type() const override { return "REAL"; }
  // json_each gives strings as text, numbers as numbers and booleans as 1 and 0, as booleans
  // are stored.
  std::optional<std::string> in_json_array(std::string_view expr, JsonType type,
                                           uint32_t& counter) const override {
    if (type == JsonType::kNull) return std::nullopt;
    return std::string(expr) + " IN (SELECT value FROM json_each(" + bare_placeholder(counter) +
           "))";
  }
  // SQLITE_MAX_VARIABLE_NUMBER of default builds.
  std::optional<size_t> max_params() const override { return 32766; }
  Result<void> check_json_path_value(std::string_view path, const JsonValue& v) const override {
    if (v.is_string() && v.as_string().find('\0') != std::string::npos) {
      return fail("SQLite 的 JSON 函数在 U+0000 处截断字符串，无法比较 JSON 路径 \"" +
                  std::string(path) + "\" 与含 U+0000 的值，拒绝翻译");
    }
    return {};
  }
  std::string json_array_holds(std::string_view array, std::string_view element) const override {
    return "EXISTS (SELECT 1 FROM json_each(" + std::string(array) +
           ") WHERE json_each.value = " + std::string(element) + ")";
  }

  std::string text_contains(std::string_view haystack, std::string_view needle) const override {
    return "instr(" + std::string(haystack) + ", " + std::string(needle) + ") > 0";
  }
  bool regex_ignores_case() const override { return false; }
  std::string regex_match(std::string_view subject, std::string_view pattern, bool) const override {
    return std::string(subject) + " REGEXP " + std::string(pattern);
  }
  // json_each gives true as 1, so the element's type is tested along with its value.
  SqlCond json_array_contains(std::string_view column, const JsonValue& element,
                              uint32_t& counter) const override {
    return bound("EXISTS (SELECT 1 FROM json_each(" + std::string(column) + ") WHERE " +
                     type_is("json_each.type", json_type_of(element)) +
                     " AND json_each.value = " + bare_placeholder(counter) + ")",
                 element);
  }
  SqlCond json_equals(std::string_view json, std::string text, uint32_t& counter) const override {
    return bound("json(" + std::string(json) + ") = json(" + bare_placeholder(counter) + ")",
                 std::move(text));
  }

 protected:
  // Types as json_type() and json_each name them.
  std::string json_type_name(std::string_view json) const override {
    return "json_type(" + std::string(json) + ")";
  }
  std::string_view type_name_test(JsonType type) const override {
    switch (type) {
      case JsonType::kNull:
        return "= 'null'";
      case JsonType::kBool:
        return "IN ('true', 'false')";
      case JsonType::kNumber:
        return "IN ('integer', 'real')";
      case JsonType::kString:
        break;
    }
    return "= 'text'";
  }
  std::string json_scalar(std::string_view json, JsonType) const override {
    return "json_extract(" + std::string(json) + ", '$')";
  }
};

const MySql kMySql;
const Postgres kPostgres;
const Sqlite kSqlite;

std::string lower_unicode(std::string_view s) {
  // Only ASCII letters can lower-case into an accepted name; other text is reported as given.
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// `type` lower-cased as lower_unicode() does equals one of `names` (lower-case letters): a
// letter matches itself or its upper case, which differ in bit 0x20 only.
bool type_is(std::string_view type, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (name.size() != type.size()) continue;
    size_t i = 0;
    while (i < name.size() && (static_cast<unsigned char>(type[i]) | 0x20) == name[i]) ++i;
    if (i == name.size()) return true;
  }
  return false;
}

// What a scalar column of a declared type holds; the names are told apart by length first.
ColumnRef::Values values_of(std::string_view t) {
  using V = ColumnRef::Values;
  switch (t.size()) {
    case 3:
      return type_is(t, {"int"}) ? V::kNumber : V::kUnknown;
    case 4:
      if (type_is(t, {"text"})) return V::kString;
      if (type_is(t, {"date"})) return V::kNumber;
      return type_is(t, {"bool"}) ? V::kBool : V::kUnknown;
    case 6:
      if (type_is(t, {"string"})) return V::kString;
      return type_is(t, {"number"}) ? V::kNumber : V::kUnknown;
    case 7:
      if (type_is(t, {"integer"})) return V::kNumber;
      return type_is(t, {"boolean"}) ? V::kBool : V::kUnknown;
    default:
      return V::kUnknown;
  }
}

}  // namespace

void Dialect::append_ident(std::string& out, std::string_view before, std::string_view name) const {
  const char q = quote_;
  const size_t at = out.size();
  if (std::find(name.begin(), name.end(), q) == name.end()) {
    // Names rarely hold the quote: then everything is written after one capacity check. The
    // new size is returned as computed (g++ 12 may pass the grown capacity as the size).
    const size_t size = at + before.size() + name.size() + 2;
    out.resize_and_overwrite(size, [&](char* p, size_t) {
      p += at;
      if (!before.empty()) std::memcpy(p, before.data(), before.size());
      p += before.size();
      *p++ = q;
      std::memcpy(p, name.data(), name.size());
      p[name.size()] = q;
      return size;
    });
    return;
  }
  out.reserve(at + before.size() + name.size() + 4);
  out.append(before).push_back(q);
  size_t start = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] != q) continue;
    out.append(name.data() + start, i + 1 - start).push_back(q);
    start = i + 1;
  }
  out.append(name.data() + start, name.size() - start).push_back(q);
}

SqlCond Dialect::limit_offset(std::optional<int64_t> limit, int64_t skip, uint32_t& counter) const {
  SqlCond out;
  if (limit) {
    out.sql = " LIMIT " + bare_placeholder(counter);
    out.params.push_back(JsonValue::from_int(*limit));
  } else if (skip >= 1 && !unlimited().empty()) {
    out.sql = " LIMIT " + std::string(unlimited());
  }
  if (skip >= 1) {
    out.sql += " OFFSET " + bare_placeholder(counter);
    out.params.push_back(JsonValue::from_int(skip));
  }
  return out;
}

std::string Dialect::string_literal(std::string_view text) const {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out.push_back(c);
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string Dialect::order_item(std::string_view expr, bool descending) const {
  return std::string(expr) + (descending ? " DESC" : " ASC");
}

std::string Dialect::insert_replacing(std::string_view insert, std::string_view id,
                                      const std::vector<std::string>& others) const {
  std::string out = std::string(insert) + " ON CONFLICT (" + std::string(id) + ") DO ";
  if (others.empty()) return out + "NOTHING";
  out += "UPDATE SET ";
  for (size_t i = 0; i < others.size(); ++i) {
    if (i) out += ", ";
    out += others[i] + " = EXCLUDED." + others[i];
  }
  return out;
}

std::string Dialect::upsert_tail(
    const std::vector<std::string>& target,
    const std::vector<std::pair<std::string, std::string>>& assignments,
    std::string_view guard) const {
  std::string out = " ON CONFLICT (";
  for (size_t i = 0; i < target.size(); ++i) out += (i ? ", " : "") + target[i];
  out += ") DO UPDATE SET ";
  for (size_t i = 0; i < assignments.size(); ++i) {
    out += (i ? ", " : "") + assignments[i].first + " = " + assignments[i].second;
  }
  if (!guard.empty()) out += " WHERE " + std::string(guard);
  return out;
}

std::string Dialect::delete_from(std::string_view table) const {
  return "DELETE FROM " + std::string(table) + " AS t";
}

Result<SqlCond> Dialect::json_path_is(std::string_view column,
                                      const std::vector<std::string>& segments, JsonType type,
                                      uint32_t& counter) const {
  auto x = json_extract(column, segments, counter);
  if (!x) return x;
  x->sql = json_type_test(x->sql, type);
  return x;
}

Result<SqlCond> Dialect::json_path_value(std::string_view column,
                                         const std::vector<std::string>& segments, JsonType type,
                                         uint32_t& counter) const {
  // The test and the value each read the path, so it is bound twice.
  auto out = json_path_is(column, segments, type, counter);
  if (!out) return out;
  auto x = json_extract(column, segments, counter);
  if (!x) return x;
  out->sql = "CASE WHEN " + out->sql + " THEN " + json_scalar(x->sql, type) + " END";
  for (JsonValue& p : x->params) out->params.push_back(std::move(p));
  return out;
}

Result<SqlCond> Dialect::json_path_equals(std::string_view column,
                                          const std::vector<std::string>& segments,
                                          std::string text, uint32_t& counter) const {
  auto out = json_extract(column, segments, counter);
  if (!out) return out;
  SqlCond eq = json_equals(json_from_text(out->sql), std::move(text), counter);
  out->sql = std::move(eq.sql);
  for (JsonValue& p : eq.params) out->params.push_back(std::move(p));
  return out;
}

Result<void> Dialect::check_json_path(std::string_view path,
                                      const std::vector<std::string>& segments) const {
  // Below the first segment a value may be an array: MongoDB then reads a number-like segment as
  // an index or as an element's key, PostgreSQL as an index only, MySQL and SQLite as a key
  // only. No backend gives MongoDB's rows, so every backend refuses alike.
  for (size_t i = 1; i < segments.size(); ++i) {
    const std::string& seg = segments[i];
    if (!seg.empty() &&
        std::all_of(seg.begin(), seg.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return fail("JSON 路径 \"" + std::string(path) + "\" 的数字段 \"" + seg +
                  "\" 可能是数组下标，各后端数组索引语义不一致，拒绝翻译");
    }
  }
  return {};
}

std::string_view Dialect::catalogue_field_type(std::string_view upper) const {
  auto has = [&](std::initializer_list<std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(),
                       [&](std::string_view p) { return upper.find(p) != std::string_view::npos; });
  };
  if (has({"JSON", "OBJECT"})) return "object";
  if (has({"ARRAY"})) return "array";
  if (has({"INT", "NUMERIC", "DECIMAL", "REAL", "FLOAT", "DOUBLE"})) return "number";
  if (has({"BOOL"})) return "boolean";
  if (has({"DATE", "TIME"})) return "date";
  return "string";
}

Result<const Dialect*> parse_backend(std::string_view backend) {
  std::string name = lower_unicode(backend);
  if (name == "mysql") return &kMySql;
  if (name == "pg" || name == "postgres" || name == "postgresql") return &kPostgres;
  if (name == "sqlite") return &kSqlite;
  return fail("不支持的后端: " + std::string(backend));
}

SqlCond combine(std::vector<SqlCond> parts, std::string_view joiner) {
  // ((a AND b) AND c) is "((" a " AND " b ")" " AND " c ")": one opening per later part.
  size_t count = 0, size = 0, params = 0;
  SqlCond* first = nullptr;
  for (SqlCond& part : parts) {
    if (part.empty()) continue;
    if (!first) first = &part;
    ++count;
    size += part.sql.size();
    params += part.params.size();
  }
  if (count <= 1) return first ? std::move(*first) : SqlCond{};
  SqlCond out;
  out.sql.reserve(size + (count - 1) * (joiner.size() + 4));
  out.sql.append(count - 1, '(');
  out.params.reserve(params);
  for (SqlCond& part : parts) {
    if (part.empty()) continue;
    if (&part != first) out.sql.append(" "sv).append(joiner).append(" "sv);
    out.sql += part.sql;
    if (&part != first) out.sql += ')';
    for (JsonValue& p : part.params) out.params.push_back(std::move(p));
  }
  return out;
}

ColumnRef column_ref(const SchemaDef& schema, std::string_view path) {
  ColumnRef ref;
  size_t dot = path.find('.');
  std::string_view head = path.substr(0, dot);
  const schema::FieldDef* f = schema.field(head);
  bool json = f && (f->type == "array"sv || f->type == "object"sv);
  if (dot == std::string_view::npos && json) {
    ref.kind = ColumnRef::Kind::kJsonColumn;
    ref.column = std::string(path);
    ref.is_array = f->type == "array"sv;
    return ref;
  }
  if (dot != std::string_view::npos && json) {
    ref.kind = ColumnRef::Kind::kJsonPath;
    ref.column = std::string(head);
    std::string_view rest = path.substr(dot + 1);
    while (true) {
      size_t next = rest.find('.');
      ref.segments.emplace_back(rest.substr(0, next));
      if (next == std::string_view::npos) break;
      rest.remove_prefix(next + 1);
    }
    return ref;
  }
  ref.column = std::string(field_column(schema, path));
  ref.listed = keeps_presence(schema);
  // The column is named by the whole path: a dotted one is not its head's column. `_id` is a
  // text key whether declared or not, unless a table of its own declares its key's type.
  if (path == "_id"sv && schema.id_column != "_id"sv && f) {
    ref.values = values_of(f->type);
  } else if (path == "_id"sv) {
    ref.values = ColumnRef::Values::kString;
  } else if (const schema::FieldDef* whole =
                 dot == std::string_view::npos ? f : schema.field(path)) {
    ref.values = values_of(whole->type);
  }
  return ref;
}

bool is_bool_field(const SchemaDef& schema, std::string_view path) {
  const schema::FieldDef* f = schema.field(path);
  if (!f) return false;
  return is_bool_type(f->type);
}

bool is_bool_type(std::string_view type) {
  return type_is(type, {"bool", "boolean"});
}

std::optional<std::string> scalar_column(const SchemaDef& schema, std::string_view path) {
  ColumnRef ref = column_ref(schema, path);
  if (ref.kind != ColumnRef::Kind::kScalar) return std::nullopt;
  return ref.column;
}

std::string qualified(const Dialect& d, std::string_view alias, std::string_view column) {
  std::string out;
  append_qualified(d, out, alias, column);
  return out;
}

void append_qualified(const Dialect& d, std::string& out, std::string_view alias,
                      std::string_view column) {
  if (alias.empty()) {
    d.append_ident(out, column);
    return;
  }
  // "<alias>." as one piece: aliases are short and few.
  char before[16];
  if (alias.size() < sizeof before) {
    std::memcpy(before, alias.data(), alias.size());
    before[alias.size()] = '.';
    d.append_ident(out, std::string_view(before, alias.size() + 1), column);
    return;
  }
  out.append(alias).push_back('.');
  d.append_ident(out, column);
}

}  // namespace tamarind::dialect
