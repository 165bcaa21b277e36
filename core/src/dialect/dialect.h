#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "schema/schema_def.h"
#include "value/json_value.h"

namespace tamarind::dialect {

using schema::SchemaDef;
using value::JsonArray;
using value::JsonObject;
using value::JsonValue;

// A condition fragment; empty sql means no condition (always true).
struct SqlCond {
  std::string sql;
  JsonArray params;
  bool empty() const { return sql.empty(); }
};

// The JSON types a filter tells apart inside a JSON document.
enum class JsonType { kNull, kBool, kNumber, kString };

// Everything that differs between backends lives in a Dialect; nothing else asks which backend
// it is translating for.
class Dialect {
 public:
  // `quote` quotes identifiers, doubled where a name holds it.
  explicit Dialect(char quote) : quote_(quote) {}
  virtual ~Dialect() = default;
  // "mysql", "postgres" or "sqlite".
  virtual std::string_view name() const = 0;
  // Appends `name` as a quoted identifier.
  void append_ident(std::string& out, std::string_view name) const { append_ident(out, {}, name); }
  // Appends `before` as it is, then `name` as a quoted identifier.
  void append_ident(std::string& out, std::string_view before, std::string_view name) const;
  std::string quote_ident(std::string_view name) const {
    std::string out;
    append_ident(out, name);
    return out;
  }
  // The placeholder of the next bound value; advances the counter.
  virtual std::string placeholder(uint32_t& counter, const JsonValue& value) const = 0;
  // As placeholder(), but never wrapped in a cast.
  virtual std::string bare_placeholder(uint32_t& counter) const = 0;
  // " LIMIT ? OFFSET ?" and friends; skip counts only when >= 1.
  SqlCond limit_offset(std::optional<int64_t> limit, int64_t skip, uint32_t& counter) const;
  // An expression reading a nested value out of a JSON column as JSON text (null when the
  // path is missing). The path is bound, so segments stay data whatever they hold.
  virtual Result<SqlCond> json_extract(std::string_view column,
                                       const std::vector<std::string>& segments,
                                       uint32_t& counter) const = 0;
  // A string literal that holds `text` as data on this backend.
  virtual std::string string_literal(std::string_view text) const;
  // The type an AVG argument is cast to.
  virtual std::string_view double_type() const = 0;
  // An ORDER BY item; nulls sort first ascending and last descending, as in MongoDB.
  virtual std::string order_item(std::string_view expr, bool descending) const;
  // The smallest or largest value of `expr` in a group; `is_bool` when it holds booleans.
  virtual std::string min_max(std::string_view expr, bool largest, bool is_bool) const {
    (void)is_bool;
    return (largest ? "MAX(" : "MIN(") + std::string(expr) + ")";
  }
  // True when the JSON array `array` holds the scalar SQL expression `element` (a join key).
  virtual std::string json_array_holds(std::string_view array, std::string_view element) const = 0;
  // `expr IN (...)` over the elements of one bound JSON array, all of JSON type `type`, or none
  // where the backend reads a long list best as one placeholder per value.
  virtual std::optional<std::string> in_json_array(std::string_view expr, JsonType type,
                                                   uint32_t& counter) const {
    (void)expr, (void)type, (void)counter;
    return std::nullopt;
  }
  // The most values one statement may bind, or none.
  virtual std::optional<size_t> max_params() const { return std::nullopt; }
  // Whether a derived table may read the columns of the tables before it (LATERAL), so that a
  // paged relation reads each parent's children through the key index and stops at the page.
  virtual bool lateral_joins() const { return false; }
  // "DELETE FROM <table> AS t" in a form the backend accepts.
  virtual std::string delete_from(std::string_view table) const;
  // Whether a filter may test the JSON path `segments` (written as `path`) here.
  virtual Result<void> check_json_path(std::string_view path,
                                       const std::vector<std::string>& segments) const;
  // Whether a filter may compare a JSON path with `v` here.
  virtual Result<void> check_json_path_value(std::string_view, const JsonValue&) const {
    return {};
  }

  // True when the text `needle` occurs in `haystack` (both SQL expressions), byte for byte
  // whatever the collation.
  virtual std::string text_contains(std::string_view haystack, std::string_view needle) const = 0;
  // Whether a regular expression can be matched without regard to case.
  virtual bool regex_ignores_case() const = 0;
  // `subject` matches the pattern expression; case-sensitive unless `ignore_case` (asked only
  // when regex_ignores_case()), whatever the collation.
  virtual std::string regex_match(std::string_view subject, std::string_view pattern,
                                  bool ignore_case) const = 0;
  // A string read at a JSON path (json_path_value) as regex_match() takes its subject.
  virtual std::string path_text_for_regex(std::string_view subject) const {
    return std::string(subject);
  }
  // A JSON array column holds an element equal to the scalar `element`, of the same JSON type.
  virtual SqlCond json_array_contains(std::string_view column, const JsonValue& element,
                                      uint32_t& counter) const = 0;
  // A JSON column equals the JSON text `text` as a whole value; `text` is bound.
  virtual SqlCond json_equals(std::string_view column, std::string text,
                              uint32_t& counter) const = 0;

  // The value at a path of a JSON column, by its JSON type; each is NULL when the path is
  // missing. json_path_is: the value has type `type`. json_path_value: the value as a SQL value
  // (numbers as numbers, booleans as booleans, strings unquoted) when it has type `type`, NULL
  // when it has another. json_path_equals: the value equals the bound JSON text as a whole.
  Result<SqlCond> json_path_is(std::string_view column, const std::vector<std::string>& segments,
                               JsonType type, uint32_t& counter) const;
  Result<SqlCond> json_path_value(std::string_view column, const std::vector<std::string>& segments,
                                  JsonType type, uint32_t& counter) const;
  Result<SqlCond> json_path_equals(std::string_view column,
                                   const std::vector<std::string>& segments, std::string text,
                                   uint32_t& counter) const;

  // Writes.
  // Text `a` followed by text `b`.
  virtual std::string concat(std::string_view a, std::string_view b) const {
    return std::string(a) + " || " + std::string(b);
  }
  // Whether an UPDATE can hand back the rows it changed (RETURNING).
  virtual bool update_returning() const { return true; }
  // `insert` (a multi-row INSERT) turned into one that replaces the row of an existing `id`
  // column with the new values of `others`.
  virtual std::string insert_replacing(std::string_view insert, std::string_view id,
                                       const std::vector<std::string>& others) const;
  // The tail after "INSERT ... VALUES (...)" that makes it an upsert on the quoted `target`
  // columns: on a conflict, `assignments` (quoted column, expression) change the stored row,
  // provided `guard` (a condition on that row; empty for none) holds.
  virtual std::string upsert_tail(
      const std::vector<std::string>& target,
      const std::vector<std::pair<std::string, std::string>>& assignments,
      std::string_view guard) const;
  // The alias an upsert's INSERT gives the stored row; empty where the table's name serves.
  virtual std::string_view upsert_row_alias() const { return "t"; }
  // Whether every conflict is held to the whole condition: true where a conflict over any
  // unique key, not only the target, reaches the update.
  virtual bool upsert_guarded() const { return false; }
  // Whether the guard's values come before the assignments' in the statement.
  virtual bool upsert_guard_first() const { return false; }
  // Without RETURNING: the statement that runs before the upsert, and the read-back's condition
  // on the row (alias t) the upsert wrote; `inserted_id` is the placeholder of the `_id` the
  // insert branch writes.
  virtual std::string upsert_reset() const { return {}; }
  virtual std::string upsert_written(std::string_view inserted_id) const {
    return "t." + quote_ident("_id") + " = " + std::string(inserted_id);
  }

  // Raw SQL text and the catalogue.
  // What opens a literal, a quoted identifier or a comment in SQL text written for this backend.
  struct RawSyntax {
    bool backslash_escapes = false;    // '...' and "..." take backslash escapes
    bool e_strings = false;            // E'...' takes backslash escapes
    bool dollar_quotes = false;        // $tag$...$tag$
    bool backticks = false;            // `...` identifiers
    bool brackets = false;             // [...] identifiers
    bool hash_comments = false;        // # to the end of the line
    bool dash_needs_space = false;     // "--" opens a comment only before white space
    bool nested_comments = false;      // /* /* */ */
    bool executable_comments = false;  // /*! ... */ is run, not skipped
  };
  virtual RawSyntax raw_syntax() const { return {}; }
  // The field type of a column whose catalogue type is `upper` (upper-cased). The default
  // follows SQLite's own affinity rules: substrings of the declared type.
  virtual std::string_view catalogue_field_type(std::string_view upper) const;

 private:
  char quote_;

 protected:
  // A LIMIT that means no limit, for backends that take OFFSET only after a LIMIT; empty where
  // OFFSET stands alone.
  virtual std::string_view unlimited() const { return {}; }
  // Over a json_extract() expression: its JSON type test, its SQL value once the type is known,
  // and the expression as a JSON value that json_equals() accepts.
  std::string json_type_test(std::string_view json, JsonType type) const {
    return type_is(json_type_name(json), type);
  }
  // The expression naming the JSON type of `json`, and the test of such a name against a type
  // ("= 'NULL'", "IN ('integer', 'real')").
  virtual std::string json_type_name(std::string_view json) const = 0;
  virtual std::string_view type_name_test(JsonType type) const = 0;
  // (name test), with a type name expression of this backend.
  std::string type_is(std::string_view name, JsonType type) const {
    return "(" + std::string(name) + " " + std::string(type_name_test(type)) + ")";
  }
  virtual std::string json_scalar(std::string_view json, JsonType type) const = 0;
  virtual std::string json_from_text(std::string_view json) const { return std::string(json); }
};

// Lower-cases and accepts mysql; pg, postgres, postgresql; sqlite.
Result<const Dialect*> parse_backend(std::string_view backend);

// Folds non-empty fragments from the left: ((a AND b) AND c).
SqlCond combine(std::vector<SqlCond> parts, std::string_view joiner);

// Where a field path lives in a table.
struct ColumnRef {
  enum class Kind { kScalar, kJsonColumn, kJsonPath };
  Kind kind = Kind::kScalar;
  std::string column;
  bool is_array = false;              // JSON column holding an array
  std::vector<std::string> segments;  // JSON path below the column
  bool expression = false;            // `column` is an SQL expression, used as it is
  // For a scalar column of a declared string, number or boolean field: what its values are.
  enum class Values { kUnknown, kString, kNumber, kBool };
  Values values = Values::kUnknown;
  bool listed = true;  // the table's `__present` list says whether the field is there
};

ColumnRef column_ref(const SchemaDef& schema, std::string_view path);
// The column holding the top-level field `field`: the key column for `_id`.
inline std::string_view field_column(const SchemaDef& schema, std::string_view field) {
  return field == "_id" ? std::string_view(schema.id_column) : field;
}
inline std::string_view key_column(const SchemaDef& schema) {
  return schema.id_column;
}
// Whether the table keeps the `__present` list; without it a NULL column reads as null.
inline bool keeps_presence(const SchemaDef& schema) {
  return schema.presence;
}
bool is_bool_field(const SchemaDef& schema, std::string_view path);
// Whether a declared field type is a boolean one.
bool is_bool_type(std::string_view type);
// The column of a scalar field; none for JSON columns and JSON paths.
std::optional<std::string> scalar_column(const SchemaDef& schema, std::string_view path);

// `alias.column` with the column quoted (the alias is one of ours and stays bare); the bare
// column name when the alias is empty.
std::string qualified(const Dialect& d, std::string_view alias, std::string_view column);
// Appends qualified(d, alias, column).
void append_qualified(const Dialect& d, std::string& out, std::string_view alias,
                      std::string_view column);

}  // namespace tamarind::dialect
