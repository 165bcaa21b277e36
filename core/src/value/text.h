#pragma once

#include <string_view>

namespace tamarind::value {

// The first segment of a dotted field path (the whole path when it has no dot).
inline std::string_view head_of(std::string_view path) {
  return path.substr(0, path.find('.'));
}

// Without surrounding ASCII white space.
inline std::string_view trim_space(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace tamarind::value
