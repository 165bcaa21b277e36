#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "dialect/dialect.h"
#include "error.h"
#include "methods/py_ref.h"
#include "methods/registry_object.h"
#include "value/json_value.h"

namespace tamarind::py {

enum class ParamKind {
  kText,        // str
  kInteger,     // int within 64 bits, default 0
  kFloat,       // int/float/bool, optional
  kBool,        // True/False; optional ones take None too
  kIdentifier,  // str, default ""
  kJson,        // anything from_python converts; optional ones are absent when None
  kDocuments,   // kept as it is, checked by the method as it reads it (check_python)
  kContext,     // a caller context: a dict, or None for none
  kCallable,    // kept as it is
  kBackend,     // str naming a SQL backend; an unknown name fails before later arguments
};

enum class Access { kShared, kExclusive };

struct ParamSpec {
  const char* name;
  ParamKind kind;
  bool required;
};

inline constexpr size_t kMaxParams = 10;

// One bound and converted argument. Text views point into the caller's str objects, which
// outlive the call.
struct Arg {
  bool present = false;
  std::string_view text;
  int64_t integer = 0;
  double number = 0;
  bool flag = false;
  value::JsonValue json;
  PyObject* object = nullptr;  // borrowed: a callable's, or the object a JSON value came from
  const dialect::Dialect* dialect = nullptr;
};

// Only the method's own parameters are ever built: clearing every slot on each call cost the
// cheapest methods a fifth of their time.
class Args {
 public:
  Args() = default;
  ~Args() {
    for (size_t i = 0; i < open_; ++i) std::destroy_at(&at(i));
  }
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;

  // Builds the first n slots.
  void open(size_t n) {
    for (; open_ < n; ++open_) std::construct_at(&at(open_));
  }
  Arg& operator[](size_t i) { return at(i); }
  const Arg& operator[](size_t i) const { return at(i); }
  // The JSON argument, or nullptr when it was omitted or None.
  const value::JsonValue* json(size_t i) const {
    const Arg& a = at(i);
    return a.present ? &a.json : nullptr;
  }

 private:
  Arg& at(size_t i) { return *std::launder(reinterpret_cast<Arg*>(storage_) + i); }
  const Arg& at(size_t i) const {
    return *std::launder(reinterpret_cast<const Arg*>(storage_) + i);
  }
  alignas(Arg) std::byte storage_[sizeof(Arg) * kMaxParams];
  size_t open_ = 0;
};

// Returns a new reference, or nullptr with a Python exception set.
using Handler = PyObject* (*)(RegistryObject& self, Args& args);

struct MethodSpec {
  const char* name;
  std::span<const ParamSpec> params;
  Access access;
  Handler handler;
  const char* doc;  // body only; the signature is derived from params
};

// Raises RuntimeError with the core's message; always returns nullptr.
PyObject* raise_core_error(const CoreError& e);
// New reference to the converted value, or the core's error raised.
PyObject* json_result(const Result<value::JsonValue>& r);

using FastCall = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames);

// Binds, converts and runs one method for Python; new reference, or nullptr with an exception
// set. Nothing the method throws gets past it.
PyObject* call_method(const MethodSpec& m, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames);

// A method and the C function CPython calls for it.
struct MethodEntry {
  const MethodSpec* method;
  FastCall call;
};

template <const auto& Table, size_t I>
PyObject* trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_method(Table[I], self, args, nargs, kwnames);
}

template <const auto& Table, size_t... I>
constexpr auto make_entries(std::index_sequence<I...>) {
  return std::array<MethodEntry, sizeof...(I)>{MethodEntry{&Table[I], &trampoline<Table, I>}...};
}

// One entry per method of a group's table, each with a C function of its own.
template <const auto& Table>
inline constexpr auto kEntries = make_entries<Table>(std::make_index_sequence<std::size(Table)>{});

// The method table of the Registry type, built once from every group's entries.
PyMethodDef* registry_method_defs();

// Method groups, one file each; each returns kEntries<its table>.
std::span<const MethodEntry> registry_methods();    // registry.cpp
std::span<const MethodEntry> permission_methods();  // permission.cpp
std::span<const MethodEntry> plan_methods();        // plan.cpp
std::span<const MethodEntry> dialect_methods();     // dialect.cpp
std::span<const MethodEntry> write_methods();       // write.cpp
std::span<const MethodEntry> compute_methods();     // compute.cpp
std::span<const MethodEntry> federation_methods();  // federation.cpp

}  // namespace tamarind::py
