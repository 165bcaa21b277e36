#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tamarind {

// The single failure value of the core: a message text, shown to the host unchanged.
struct CoreError {
  std::string message;
};

template <class T>
using Result = std::expected<T, CoreError>;

inline std::unexpected<CoreError> fail(std::string message) {
  return std::unexpected<CoreError>(CoreError{std::move(message)});
}

}  // namespace tamarind
