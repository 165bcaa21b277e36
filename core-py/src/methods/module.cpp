// Module entry: the Registry type and system_context.
#include <new>

#include "methods/binder.h"

namespace tamarind::py {

namespace {

// Rejects any positional or keyword argument, then allocates the object and its RegistryState. The
// nothrow new turns an allocation failure into MemoryError, and on that early return `self` drops
// the half-built object, whose dealloc then deletes a null state.
PyObject* registry_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if (PyTuple_GET_SIZE(args) != 0 || (kwargs && PyDict_GET_SIZE(kwargs) != 0)) {
    PyErr_SetString(PyExc_TypeError, "Registry() takes no arguments");
    return nullptr;
  }
  PyRef self = PyRef::steal(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  auto* obj = reinterpret_cast<RegistryObject*>(self.get());
  obj->state = new (std::nothrow) RegistryState();
  if (!obj->state) return PyErr_NoMemory();
  return self.release();
}

// Reports each stored callable to the collector, and also the type object, which each instance of
// a type created from a spec holds a reference to.
int registry_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* obj = reinterpret_cast<RegistryObject*>(self);
  if (obj->state) {
    for (auto& [name, fn] : obj->state->fns) Py_VISIT(fn.get());
  }
  Py_VISIT(Py_TYPE(self));
  return 0;
}

// Callables may hold the registry itself; the collector breaks such cycles here.
int registry_clear(PyObject* self) {
  auto* obj = reinterpret_cast<RegistryObject*>(self);
  if (obj->state) {
    // Moving the map out first empties the registry before the callables are released as `old`
    // leaves scope, so code run by their release sees an empty map; clear() puts the moved-from
    // map in a known empty state.
    auto old = std::move(obj->state->fns);
    obj->state->fns.clear();
  }
  return 0;
}

void registry_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Untracking before teardown keeps the collector off a half-freed object; the type reference is
  // dropped only after tp_free, which still uses it.
  PyObject_GC_UnTrack(self);
  auto* obj = reinterpret_cast<RegistryObject*>(self);
  delete std::exchange(obj->state, nullptr);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* system_context(PyObject*, PyObject*) {
  PyRef ctx = PyRef::steal(PyDict_New());
  if (!ctx || PyDict_SetItemString(ctx.get(), "internal", Py_True) < 0) return nullptr;
  return ctx.release();
}

PyMethodDef kModuleMethods[] = {
    {"system_context", system_context, METH_NOARGS,
     "system_context()\n--\n\n"
     "系统内部调用上下文工厂：`{\"internal\": true}` —— 权限引擎全放行、不注入 owner\n"
     "条件。供 Host 的内部路径（索引创建、归档回填、后台任务等）显式表达「系统调用」，\n"
     "与 `None`（未传上下文，`require_context` 开启时报错）区分。"},
    {nullptr, nullptr, 0, nullptr},
};

int module_exec(PyObject* module) {
  PyMethodDef* methods = nullptr;
  try {
    // A C++ exception must not escape into the interpreter, so a failed allocation of the method
    // table becomes MemoryError and the exec slot fails.
    methods = registry_method_defs();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return -1;
  }
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("Registry()\n--\n\n")},
      {Py_tp_new, reinterpret_cast<void*>(registry_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(registry_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(registry_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(registry_clear)},
      {Py_tp_methods, methods},
      {0, nullptr},
  };
  PyType_Spec spec = {"tamarind_py.Registry", sizeof(RegistryObject), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
  PyRef type = PyRef::steal(PyType_FromModuleAndSpec(module, &spec, nullptr));
  if (!type) return -1;
  // PyModule_AddObjectRef does not steal, so `type` still drops its own reference; a negative
  // result passes through as the exec failure.
  return PyModule_AddObjectRef(module, "Registry", type.get());
}

PyModuleDef_Slot kModuleSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// Size 0 means no per-module state; the Registry type is built later by the exec slot during
// multi-phase init.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "tamarind_py",
    "Planning core of a document-oriented data layer.",
    0,
    kModuleMethods,
    kModuleSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace tamarind::py

PyMODINIT_FUNC PyInit_tamarind_py() {
  return PyModuleDef_Init(&tamarind::py::kModule);
}
