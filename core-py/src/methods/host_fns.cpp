// The bridge from the core to the host's synchronous functions.
#include "methods/host_fns.h"

#include "methods/convert.h"

namespace tamarind::py {

using value::JsonValue;

namespace {

// UTF-8 text of a str object; false (exception cleared) when it has none.
bool utf8_of(PyObject* s, std::string& out) {
  Py_ssize_t n = 0;
  const char* text = s && PyUnicode_Check(s) ? PyUnicode_AsUTF8AndSize(s, &n) : nullptr;
  if (!text) {
    PyErr_Clear();
    return false;
  }
  out.assign(text, static_cast<size_t>(n));
  return true;
}

// "QualifiedTypeName: str(exc)".
std::string describe(PyObject* exc) {
  std::string name;
  PyRef qualname = PyRef::steal(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(exc)), "__qualname__"));
  if (!utf8_of(qualname.get(), name)) name = Py_TYPE(exc)->tp_name;
  std::string text;
  PyRef str = PyRef::steal(PyObject_Str(exc));
  if (!utf8_of(str.get(), text)) text = "<exception str() failed>";
  return name + ": " + text;
}

}  // namespace

PyObject* HostFns::find(std::string_view fn_ref) const {
  auto it = state_.fns.find(fn_ref);
  return it == state_.fns.end() ? nullptr : it->second.get();
}

CoreError HostFns::unregistered(std::string_view fn_ref) {
  return CoreError{"计算列 " + std::string(fn_ref) + " 未注册同步实现"};
}

Result<JsonValue> HostFns::call(std::string_view fn_ref, const JsonValue& doc) {
  auto it = state_.fns.find(fn_ref);
  if (it == state_.fns.end()) return std::unexpected(unregistered(fn_ref));
  // Held for the call: nothing can replace it meanwhile (that needs exclusive access), but
  // the reference keeps that promise local.
  PyRef fn = PyRef::borrow(it->second.get());
  PyRef arg = PyRef::steal(to_python(doc));
  if (!arg) return failed();
  PyRef out = PyRef::steal(PyObject_CallOneArg(fn.get(), arg.get()));
  if (!out) return failed();
  JsonValue result;
  if (!from_python(out.get(), result)) return failed();
  return result;
}

PyObject* HostFns::raise(const CoreError& e) {
  if (cause_ && message_ == e.message) {
    if (!PyErr_GivenExceptionMatches(cause_.get(), PyExc_Exception)) {
      restore_exception(std::move(cause_));
      return nullptr;
    }
    raise_core_error(e);
    PyRef raised = take_exception();
    if (!raised) return nullptr;
    PyException_SetCause(raised.get(), cause_.release());
    restore_exception(std::move(raised));
    return nullptr;
  }
  return raise_core_error(e);
}

std::unexpected<CoreError> HostFns::failed() {
  cause_ = take_exception();
  message_ = cause_ ? describe(cause_.get()) : "SystemError: <exception str() failed>";
  return fail(message_);
}

}  // namespace tamarind::py
