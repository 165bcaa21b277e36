// SQL dialect methods: statement translation and row restoration.
#include "dialect/row.h"
#include "dialect/translate.h"
#include "methods/binder.h"

namespace tamarind::py {

namespace {

PyObject* m_restore_rows(RegistryObject&, Args& a) {
  return json_result(dialect::restore_rows(a[0].json, a[1].json));
}

PyObject* m_dialect_translate(RegistryObject& self, Args& a) {
  return json_result(dialect::translate(self.state->core, *a[0].dialect, a[1].json));
}

constexpr ParamSpec kTranslate[] = {{"backend", ParamKind::kBackend, true},
                                    {"cmd", ParamKind::kJson, true}};
constexpr ParamSpec kRestoreRows[] = {{"shape", ParamKind::kJson, true},
                                      {"rows", ParamKind::kJson, true}};

const MethodSpec kMethods[] = {
    {"dialect_translate", kTranslate, Access::kShared, m_dialect_translate, ""},
    {"restore_rows", kRestoreRows, Access::kShared, m_restore_rows, ""},
};

}  // namespace

std::span<const MethodSpec> dialect_methods() {
  return kMethods;
}

}  // namespace tamarind::py
