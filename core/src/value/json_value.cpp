#include "value/json_value.h"

#include <algorithm>
#include <limits>
#include <tuple>

namespace tamarind::value {

namespace {

// Byte order, compared inline: keys are short, and a library call per comparison cost more
// than the bytes it compares.
bool key_less(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

}  // namespace

double JsonNumber::to_double() const {
  switch (kind_) {
    case Kind::kUnsigned:
      return static_cast<double>(u_);
    case Kind::kNegative:
      return static_cast<double>(i_);
    case Kind::kFloat:
      return d_;
  }
  return 0;
}

bool JsonNumber::to_int64(int64_t& out) const {
  switch (kind_) {
    case Kind::kUnsigned:
      if (u_ > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
      out = static_cast<int64_t>(u_);
      return true;
    case Kind::kNegative:
      out = i_;
      return true;
    case Kind::kFloat:
      return false;
  }
  return false;
}

bool JsonNumber::operator==(const JsonNumber& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::kUnsigned:
      return u_ == o.u_;
    case Kind::kNegative:
      return i_ == o.i_;
    case Kind::kFloat:
      return d_ == o.d_;
  }
  return false;
}

JsonObject::Entries::const_iterator JsonObject::lower(std::string_view key) const {
  return std::lower_bound(entries_.begin(), entries_.end(), key,
                          [](const Entry& e, std::string_view k) { return key_less(e.first, k); });
}

const JsonValue* JsonObject::find(std::string_view key) const {
  // Most objects hold a few keys: comparing lengths first beats a binary search of full
  // comparisons.
  if (entries_.size() <= 12) {
    for (const Entry& e : entries_) {
      // Inline: a library call per candidate cost more than the bytes it compares.
      if (e.first.size() == key.size() && std::equal(key.begin(), key.end(), e.first.begin())) {
        return &e.second;
      }
    }
    return nullptr;
  }
  auto it = lower(key);
  return it != entries_.end() && it->first == key ? &it->second : nullptr;
}

JsonValue* JsonObject::find(std::string_view key) {
  return const_cast<JsonValue*>(std::as_const(*this).find(key));
}

void JsonObject::grow() {
  // Objects are built a few keys at a time; doubling from one reallocates for every key.
  if (entries_.size() == entries_.capacity())
    entries_.reserve(std::max<size_t>(4, 2 * entries_.size()));
}

JsonValue& JsonObject::set(std::string_view key, JsonValue value) {
  // Builders mostly set keys in ascending order: append without a search or a shift. Keys are
  // built once, in place.
  if (entries_.empty() || key_less(entries_.back().first, key)) {
    grow();
    return entries_
        .emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                      std::forward_as_tuple(std::move(value)))
        .second;
  }
  auto pos = entries_.begin() + (lower(key) - entries_.cbegin());
  if (pos != entries_.end() && pos->first == key) {
    pos->second = std::move(value);
    return pos->second;
  }
  size_t at = static_cast<size_t>(pos - entries_.begin());
  grow();
  return entries_
      .emplace(entries_.begin() + static_cast<std::ptrdiff_t>(at), std::piecewise_construct,
               std::forward_as_tuple(key), std::forward_as_tuple(std::move(value)))
      ->second;
}

JsonValue& JsonObject::operator[](std::string_view key) {
  if (JsonValue* v = find(key)) return *v;
  return set(key, JsonValue());
}

bool JsonObject::erase(std::string_view key) {
  auto it = lower(key);
  if (it == entries_.end() || it->first != key) return false;
  entries_.erase(it);
  return true;
}

void JsonObject::append_unsorted(std::string key, JsonValue value) {
  grow();
  entries_.emplace_back(std::move(key), std::move(value));
}

JsonValue& JsonObject::emplace_unsorted(std::string_view key) {
  grow();
  // Built in place: moving a temporary null trips GCC 12's -Wmaybe-uninitialized.
  return entries_
      .emplace_back(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple())
      .second;
}

void JsonObject::normalise() {
  // Host dicts often arrive sorted already: one strict pass decides.
  size_t n = entries_.size();
  size_t i = 1;
  while (i < n && key_less(entries_[i - 1].first, entries_[i].first)) ++i;
  if (i >= n) return;
  auto by_key = [](const Entry& a, const Entry& b) { return key_less(a.first, b.first); };
  if (n <= 16) {
    // Small objects: a stable insertion sort allocates nothing.
    for (; i < n; ++i) {
      if (!by_key(entries_[i], entries_[i - 1])) continue;
      Entry moving = std::move(entries_[i]);
      size_t j = i;
      for (; j > 0 && by_key(moving, entries_[j - 1]); --j)
        entries_[j] = std::move(entries_[j - 1]);
      entries_[j] = std::move(moving);
    }
  } else {
    std::stable_sort(entries_.begin(), entries_.end(), by_key);
  }
  // Keep the last of each run of equal keys, compacting in place.
  size_t out = 0;
  for (size_t k = 0; k < n; ++k) {
    if (k + 1 < n && entries_[k + 1].first == entries_[k].first) continue;
    if (out != k) entries_[out] = std::move(entries_[k]);
    ++out;
  }
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(out), entries_.end());
}

bool JsonObject::operator==(const JsonObject& o) const {
  return entries_ == o.entries_;
}

bool is_truthy(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::kNull:
      return false;
    case JsonValue::Kind::kBool:
      return v.as_bool();
    case JsonValue::Kind::kNumber:
      return v.as_number().to_double() != 0;
    case JsonValue::Kind::kString:
      return !v.as_string().empty();
    case JsonValue::Kind::kArray:
    case JsonValue::Kind::kObject:
      return true;
  }
  return true;
}

std::string_view kind_name(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::kNull:
      return "null";
    case JsonValue::Kind::kBool:
      return "boolean";
    case JsonValue::Kind::kNumber:
      return "number";
    case JsonValue::Kind::kString:
      return "string";
    case JsonValue::Kind::kArray:
      return "array";
    case JsonValue::Kind::kObject:
      return "object";
  }
  return "null";
}

}  // namespace tamarind::value
