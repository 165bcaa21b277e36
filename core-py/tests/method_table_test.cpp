// The binder's method table: one C function per method, however many methods a group holds. Runs
// without an interpreter: each C function is checked to reach its own method.
#include <array>
#include <set>
#include <string>

#include "harness.h"
#include "methods/binder.h"

namespace tamarind::py {

namespace {
const MethodSpec* g_called = nullptr;
}  // namespace

// Stands in for the binder's own: records which method a C function asked for.
PyObject* call_method(const MethodSpec& m, PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
  g_called = &m;
  return nullptr;
}

}  // namespace tamarind::py

namespace {

using tamarind::py::Access;
using tamarind::py::kEntries;
using tamarind::py::MethodSpec;
using tamarind::testing::check;
using tamarind::testing::check_eq;

// More methods than any fixed table the binder ever had.
constexpr size_t kCount = 200;

constexpr std::array<MethodSpec, kCount> make_methods() {
  std::array<MethodSpec, kCount> methods{};
  for (auto& s : methods) s = MethodSpec{"m", {}, Access::kShared, nullptr, ""};
  return methods;
}

const std::array<MethodSpec, kCount> kMethods = make_methods();

void test_every_method_gets_its_own_function() {
  const auto& entries = kEntries<kMethods>;
  check_eq("entries", std::to_string(entries.size()), std::to_string(kCount));
  std::set<tamarind::py::FastCall> calls;
  for (size_t i = 0; i < entries.size(); ++i) {
    tamarind::py::g_called = nullptr;
    entries[i].call(nullptr, nullptr, 0, nullptr);
    check("entry " + std::to_string(i) + " reaches its method",
          entries[i].method == &kMethods[i] && tamarind::py::g_called == &kMethods[i]);
    calls.insert(entries[i].call);
  }
  check_eq("distinct functions", std::to_string(calls.size()), std::to_string(kCount));
}

}  // namespace

int main() {
  test_every_method_gets_its_own_function();
  return tamarind::testing::finish();
}
