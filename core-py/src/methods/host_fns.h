#pragma once

#include <string>

#include "computes/sync.h"
#include "methods/binder.h"

namespace tamarind::py {

// The registry's callables as the core calls them. A failing callable's exception is kept, so
// the error the call raises can name it as its cause.
class HostFns final : public computes::SyncFnCaller {
 public:
  explicit HostFns(RegistryState& state) : state_(state) {}

  Result<value::JsonValue> call(std::string_view fn_ref, const value::JsonValue& doc) override;

  // Raises the error of a failed core call: an interrupt or exit from a callable as itself,
  // anything else as RuntimeError with the callable's exception as its cause.
  PyObject* raise(const CoreError& e);

  // For callers that call the callables themselves: the callable of `fn_ref` (borrowed; nothing
  // can replace it while a call holds its access), or nullptr.
  PyObject* find(std::string_view fn_ref) const;
  static CoreError unregistered(std::string_view fn_ref);
  // Takes the raised exception as the cause of the error it returns.
  std::unexpected<CoreError> failed();

 private:
  RegistryState& state_;
  PyRef cause_;
  std::string message_;
};

}  // namespace tamarind::py
