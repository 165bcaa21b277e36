#pragma once

#include "methods/py_ref.h"
#include "value/json_value.h"

namespace tamarind::py {

// `Registry.restore_rows` over the host's own row objects. A list or tuple of rows whose values
// convert without running Python code is folded in place: the documents hold the rows' value
// objects, and only JSON text, booleans and the structure are new. Anything else takes the
// converting path, which gives the same documents and the same errors.
// New reference, or nullptr with an exception set.
PyObject* restore_host_rows(const value::JsonValue& shape, PyObject* rows);

}  // namespace tamarind::py
