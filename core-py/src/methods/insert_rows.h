#pragma once

#include "command/write.h"
#include "methods/binder.h"
#include "methods/host_fns.h"

namespace tamarind::py {

// The document an insert hands back: as written, with every default and synchronous computed
// column a read would show.
command::ReturnsFn insert_returns(HostFns& fns);

// Registry.plan_insert_rows(backend, model, docs, now, new_ids, ctx).
PyObject* plan_insert_rows(RegistryState& state, Args& a);

}  // namespace tamarind::py
