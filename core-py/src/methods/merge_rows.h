#pragma once

#include "methods/py_ref.h"
#include "value/json_value.h"

namespace tamarind::py {

// The federated merge on the host's own row objects: the same result as converting `results`,
// merging in the core and converting back, without building a document of the core per row.
// New reference, or nullptr with the exception set.
PyObject* merge_rows(const value::JsonValue& plan, PyObject* results);

}  // namespace tamarind::py
