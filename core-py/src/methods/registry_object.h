#pragma once

#include <map>
#include <string>

#include "methods/py_ref.h"
#include "schema/registry.h"

namespace tamarind::py {

// Any number of shared holders, or one exclusive; a call that cannot get in fails at once.
class AccessGuard {
 public:
  bool try_shared() {
    if (exclusive_) return false;
    ++shared_;
    return true;
  }
  bool try_exclusive() {
    if (exclusive_ || shared_ > 0) return false;
    exclusive_ = true;
    return true;
  }
  void release_shared() { --shared_; }
  void release_exclusive() { exclusive_ = false; }

 private:
  int shared_ = 0;
  bool exclusive_ = false;
};

struct RegistryState {
  schema::Registry core;
  std::map<std::string, PyRef, std::less<>> fns;  // host callables by fn_ref
  AccessGuard guard;
};

struct RegistryObject {
  PyObject_HEAD RegistryState* state;
};

}  // namespace tamarind::py
