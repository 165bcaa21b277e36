#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "value/arena.h"

namespace tamarind::value {

// A number keeps its representation: 1 (unsigned), -1 (negative) and 1.0 (float) are different.
class JsonNumber {
 public:
  enum class Kind : uint8_t { kUnsigned, kNegative, kFloat };

  static JsonNumber from_unsigned(uint64_t v) {
    JsonNumber n(Kind::kUnsigned);
    n.u_ = v;
    return n;
  }
  // Non-negative values take the unsigned representation.
  static JsonNumber from_int(int64_t v) {
    if (v >= 0) return from_unsigned(static_cast<uint64_t>(v));
    JsonNumber n(Kind::kNegative);
    n.i_ = v;
    return n;
  }
  static JsonNumber from_double(double v) {
    JsonNumber n(Kind::kFloat);
    n.d_ = v;
    return n;
  }

  Kind kind() const { return kind_; }
  bool is_integer() const { return kind_ != Kind::kFloat; }
  uint64_t unsigned_value() const { return u_; }
  int64_t negative_value() const { return i_; }
  double float_value() const { return d_; }
  double to_double() const;
  // The value as int64 when it is an integer within range.
  bool to_int64(int64_t& out) const;

  bool operator==(const JsonNumber& o) const;

 private:
  explicit JsonNumber(Kind k) : kind_(k), u_(0) {}
  Kind kind_;
  union {
    uint64_t u_;
    int64_t i_;
    double d_;
  };
};

class JsonValue;
using JsonArray = std::vector<JsonValue, ArenaAllocator<JsonValue>>;

// Keys unique and kept in ascending byte order; lookups binary-search.
class JsonObject {
 public:
  using Entry = std::pair<std::string, JsonValue>;
  using Entries = std::vector<Entry, ArenaAllocator<Entry>>;
  using const_iterator = Entries::const_iterator;
  using iterator = Entries::iterator;

  JsonObject() = default;

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(size_t n) { entries_.reserve(n); }

  const JsonValue* find(std::string_view key) const;
  JsonValue* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Replaces the value of an existing key in place.
  JsonValue& set(std::string_view key, JsonValue value);
  JsonValue& operator[](std::string_view key);
  bool erase(std::string_view key);
  // Keeps only the members whose key `keep` accepts, in one pass.
  template <class Keep>
  void retain(Keep&& keep);

  // Appends without ordering; normalise() must run before the object is used.
  void append_unsorted(std::string key, JsonValue value);
  // Appends a null member to be filled in place, its key built from `key`, with the same rule.
  JsonValue& emplace_unsorted(std::string_view key);
  // Sorts appended entries; among equal keys the one appended last wins.
  void normalise();

  bool operator==(const JsonObject& o) const;

 private:
  Entries::const_iterator lower(std::string_view key) const;
  void grow();
  Entries entries_;
};

class JsonValue {
 public:
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

  JsonValue() = default;
  JsonValue(std::nullptr_t) {}
  JsonValue(bool b) : v_(b) {}
  JsonValue(JsonNumber n) : v_(n) {}
  JsonValue(std::string s) : v_(std::move(s)) {}
  JsonValue(std::string_view s) : v_(std::string(s)) {}
  JsonValue(const char* s) : v_(std::string(s)) {}
  JsonValue(JsonArray a) : v_(std::move(a)) {}
  JsonValue(JsonObject o) : v_(std::move(o)) {}

  static JsonValue from_int(int64_t v) { return JsonValue(JsonNumber::from_int(v)); }
  static JsonValue from_unsigned(uint64_t v) { return JsonValue(JsonNumber::from_unsigned(v)); }
  static JsonValue from_double(double v) { return JsonValue(JsonNumber::from_double(v)); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_number() const { return kind() == Kind::kNumber; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // Becomes the string `s`, built in place.
  void emplace_string(std::string_view s) { v_.emplace<std::string>(s); }

  bool as_bool() const { return std::get<bool>(v_); }
  const JsonNumber& as_number() const { return std::get<JsonNumber>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const JsonArray& as_array() const { return std::get<JsonArray>(v_); }
  JsonArray& as_array() { return std::get<JsonArray>(v_); }
  const JsonObject& as_object() const { return std::get<JsonObject>(v_); }
  JsonObject& as_object() { return std::get<JsonObject>(v_); }

  // Member of an object, or nullptr when this is not an object or has no such key.
  const JsonValue* get(std::string_view key) const {
    return is_object() ? as_object().find(key) : nullptr;
  }
  // The member when it is a string, else nullptr.
  const std::string* get_string(std::string_view key) const {
    const JsonValue* v = get(key);
    return v && v->is_string() ? &v->as_string() : nullptr;
  }

  bool operator==(const JsonValue& o) const { return v_ == o.v_; }

 private:
  std::variant<std::monostate, bool, JsonNumber, std::string, JsonArray, JsonObject> v_;
};

template <class Keep>
void JsonObject::retain(Keep&& keep) {
  std::erase_if(entries_, [&](const Entry& e) { return !keep(e.first); });
}

// null, false, a number equal to 0 and "" are false; everything else is true.
bool is_truthy(const JsonValue& v);

// The JSON type of a value as messages name it: "null", "boolean", "number", ...
std::string_view kind_name(const JsonValue& v);

}  // namespace tamarind::value
