#pragma once

// The few lines every C++ test shares: compare rendered outcomes, count, and close with the
// "N passed, M failed" line that test runners read.
#include <cstdio>
#include <string>
#include <string_view>

namespace tamarind::testing {

inline int g_passed = 0;
inline int g_failed = 0;

inline void check_eq(std::string_view label, const std::string& got, std::string_view want) {
  if (got == want) {
    ++g_passed;
    return;
  }
  ++g_failed;
  std::printf("FAIL %.*s\n  got:  %s\n  want: %.*s\n", static_cast<int>(label.size()), label.data(),
              got.c_str(), static_cast<int>(want.size()), want.data());
}

inline void check(std::string_view label, bool ok) {
  check_eq(label, ok ? "true" : "false", "true");
}

inline int finish() {
  std::printf("%d passed, %d failed\n", g_passed, g_failed);
  return g_failed == 0 ? 0 : 1;
}

}  // namespace tamarind::testing
