// SQL dialect methods: statement translation and row restoration.
#include "dialect/translate.h"
#include "methods/binder.h"
#include "methods/rows.h"

namespace tamarind::py {

namespace {

PyObject* m_restore_rows(RegistryObject&, Args& a) {
  return restore_host_rows(a[0].json, a[1].object);
}

PyObject* m_dialect_translate(RegistryObject& self, Args& a) {
  return json_result(dialect::translate(self.state->core, *a[0].dialect, a[1].json));
}

constexpr ParamSpec kTranslate[] = {{"backend", ParamKind::kBackend, true},
                                    {"cmd", ParamKind::kJson, true}};
// The rows stay Python objects: restore_host_rows reads them in place.
constexpr ParamSpec kRestoreRows[] = {{"shape", ParamKind::kJson, true},
                                      {"rows", ParamKind::kCallable, true}};

const MethodSpec kMethods[] = {
    {"dialect_translate", kTranslate, Access::kShared, m_dialect_translate, ""},
    {"restore_rows", kRestoreRows, Access::kShared, m_restore_rows, ""},
};

}  // namespace

std::span<const MethodSpec> dialect_methods() {
  return kMethods;
}

}  // namespace tamarind::py
