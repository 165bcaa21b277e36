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

 private:
  std::unexpected<CoreError> failed();

  RegistryState& state_;
  PyRef cause_;
  std::string message_;
};

}  // namespace tamarind::py
