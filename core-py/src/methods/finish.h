#pragma once

#include "methods/py_ref.h"
#include "methods/registry_object.h"
#include "permission/permission.h"
#include "value/json_value.h"

namespace tamarind::py {

// {items, fnRefs} of finalize phase one, run on the host's own documents: defaults, results of
// synchronous columns and trimming are written into the given dicts, which come back as the
// items. Each item is checked as it is reached; one that cannot stand for its converted value
// (check_python) is finished by the core on a converted copy, and the outcome is written back
// into the host's dict. New reference, or nullptr with an exception set.
PyObject* prepare_in_place(RegistryState& state, const value::JsonValue* postprocess,
                           PyObject* items, permission::Ctx ctx);

}  // namespace tamarind::py
