/*
 * Turns a CPython fast call with keywords into a call of a MethodSpec's handler. bind maps
 * positional and keyword arguments onto borrowed parameter slots. run_method then takes a shared
 * or exclusive lease on the registry's guard, opens an arena scope where needed, converts each
 * slot by its ParamKind into Args, and calls the handler. call_method wraps this so no C++
 * exception reaches the interpreter. registry_method_defs builds the Registry type's PyMethodDef
 * table once from every group's entries, each with a generated signature doc.
 */
#include "methods/binder.h"

#include <algorithm>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "methods/convert.h"
#include "value/arena.h"

namespace tamarind::py {

namespace {

const char* type_name(PyObject* o) {
  return Py_TYPE(o)->tp_name;
}

// Sets a TypeError naming the method, the parameter, the expected type and the actual type, and
// returns false so a caller can return it directly.
bool wrong_type(const MethodSpec& m, const ParamSpec& p, const char* expected, PyObject* got) {
  PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %s", m.name, p.name, expected,
               type_name(got));
  return false;
}

// Step 1: positional and keyword arguments onto the parameter slots (borrowed).
bool bind(const MethodSpec& m, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          std::array<PyObject*, kMaxParams>& bound) {
  // Every slot starts null, so a null slot afterwards means the parameter was not given; convert
  // relies on this to tell omitted from passed.
  bound.fill(nullptr);
  auto nparams = static_cast<Py_ssize_t>(m.params.size());
  // For example, a method with 3 parameters called with 4 positional arguments fails here before
  // any keyword is looked at.
  if (nargs > nparams) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zd positional arguments (%zd given)", m.name,
                 nparams, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) bound[static_cast<size_t>(i)] = args[i];
  // In this calling convention the keyword values follow the positional ones in args, in the order
  // of the names in kwnames; a null kwnames means no keywords.
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    // The whole name counts: "name\0junk" is not "name".
    Py_ssize_t key_size = 0;
    const char* key_text = PyUnicode_AsUTF8AndSize(key, &key_size);
    if (!key_text) return false;
    std::string_view key_name(key_text, static_cast<size_t>(key_size));
    // params.size() serves as the not-found marker; the loop does not stop at a match, so if two
    // parameters shared a name the last one would win.
    size_t slot = m.params.size();
    for (size_t i = 0; i < m.params.size(); ++i) {
      if (m.params[i].name == key_name) slot = i;
    }
    if (slot == m.params.size()) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument %R", m.name, key);
      return false;
    }
    // A keyword whose slot was already filled, positionally or by an earlier keyword, is rejected
    // rather than overwriting it.
    if (bound[slot]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", m.name,
                   m.params[slot].name);
      return false;
    }
    bound[slot] = args[nargs + k];
  }
  // Required parameters are checked only after both passes, so a required one may come by position
  // or by keyword; optional slots may stay null.
  for (size_t i = 0; i < m.params.size(); ++i) {
    if (m.params[i].required && !bound[i]) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", m.name,
                   m.params[i].name);
      return false;
    }
  }
  return true;
}

bool take_text(const MethodSpec& m, const ParamSpec& p, PyObject* o, Arg& a) {
  if (!PyUnicode_Check(o)) return wrong_type(m, p, "str", o);
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) return false;
  // The view points into the str's UTF-8 buffer and stays valid while the caller's str lives.
  a.text = std::string_view(s, static_cast<size_t>(n));
  a.present = true;
  return true;
}

// Step 3: typed parameters and JSON conversion. `o` is nullptr when omitted.
bool convert(const MethodSpec& m, const ParamSpec& p, PyObject* o, Arg& a) {
  switch (p.kind) {
    case ParamKind::kText:
      return take_text(m, p, o, a);
    case ParamKind::kIdentifier:
      // An omitted identifier leaves present false and text empty.
      if (!o) return true;
      return take_text(m, p, o, a);
    case ParamKind::kInteger: {
      if (!o) return true;
      if (!PyLong_Check(o)) return wrong_type(m, p, "int", o);
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
      // Values outside long long, such as 2**63, set overflow and become an OverflowError.
      if (overflow != 0) {
        PyErr_Format(PyExc_OverflowError, "%s() argument '%s' does not fit a signed 64-bit integer",
                     m.name, p.name);
        return false;
      }
      // A result of -1 is also a real value, so only a pending exception marks failure.
      if (v == -1 && PyErr_Occurred()) return false;
      a.integer = v;
      a.present = true;
      return true;
    }
    case ParamKind::kFloat: {
      // None counts as omitted here even for a required parameter.
      if (!o || o == Py_None) return true;
      // bool passes as well, being a subclass of int; an int too large for a double makes
      // PyFloat_AsDouble fail, which the next check catches.
      if (!PyFloat_Check(o) && !PyLong_Check(o)) return wrong_type(m, p, "a number", o);
      double d = PyFloat_AsDouble(o);
      if (d == -1.0 && PyErr_Occurred()) return false;
      a.number = d;
      a.present = true;
      return true;
    }
    case ParamKind::kBool:
      // Only an optional bool treats None as omitted; a required one given None fails the
      // PyBool_Check below with TypeError.
      if (!o || (o == Py_None && !p.required)) return true;
      if (!PyBool_Check(o)) return wrong_type(m, p, "bool", o);
      a.flag = o == Py_True;
      a.present = true;
      return true;
    case ParamKind::kJson:
      if (!o || (o == Py_None && !p.required)) return true;
      if (!from_python(o, a.json)) return false;
      // The borrowed source object is kept beside the converted value.
      a.object = o;
      a.present = true;
      return true;
    case ParamKind::kDocuments:
      // Checked by the method as it reaches each document (check_python).
      a.object = o;
      a.present = o != nullptr;
      return true;
    case ParamKind::kContext:
      // None is accepted whether or not the context is required.
      if (!o || o == Py_None) return true;
      // Anything else taken as "no context" would pass every check.
      if (!PyDict_Check(o)) return wrong_type(m, p, "dict or None", o);
      if (!from_python(o, a.json)) return false;
      a.present = true;
      return true;
    case ParamKind::kCallable:
      a.object = o;
      a.present = o != nullptr;
      return true;
    case ParamKind::kBackend: {
      if (!take_text(m, p, o, a)) return false;
      // An unknown backend name raises the core's error here and stops conversion before any later
      // parameter.
      auto d = dialect::parse_backend(a.text);
      if (!d) {
        raise_core_error(d.error());
        return false;
      }
      a.dialect = *d;
      return true;
    }
  }
  return false;
}

class AccessLease {
 public:
  AccessLease(AccessGuard& g, Access kind) : guard_(g), kind_(kind) {
    // Tries once, without waiting; held_ records whether the guard was taken, so the destructor
    // releases only what was acquired, by the same kind.
    held_ = kind == Access::kShared ? g.try_shared() : g.try_exclusive();
  }
  ~AccessLease() {
    if (!held_) return;
    if (kind_ == Access::kShared) {
      guard_.release_shared();
    } else {
      guard_.release_exclusive();
    }
  }
  AccessLease(const AccessLease&) = delete;
  AccessLease& operator=(const AccessLease&) = delete;
  bool held() const { return held_; }

 private:
  AccessGuard& guard_;
  Access kind_;
  bool held_;
};

// A documents argument is checked where it is used, but a fault of its own still comes before
// that of a later argument; when it has none, the later argument's own failure stands.
PyObject* earlier_documents_fault(const MethodSpec& m,
                                  const std::array<PyObject*, kMaxParams>& bound, size_t failed) {
  // Looks for a documents parameter given before the one that failed; without one the failure
  // already set stands.
  bool earlier = false;
  for (size_t j = 0; j < failed; ++j)
    earlier = earlier || (m.params[j].kind == ParamKind::kDocuments && bound[j]);
  if (!earlier) return nullptr;
  // The later parameter's exception is set aside, then each earlier documents argument is checked;
  // the first that fails leaves its own exception set. For example, with (postprocess, items,
  // ctx), a ctx that is not a dict yields to a TypeError from an unsupported value inside items.
  PyRef first = take_exception();
  for (size_t j = 0; j < failed; ++j) {
    bool same = false;
    if (m.params[j].kind == ParamKind::kDocuments && bound[j] && !check_python(bound[j], same)) {
      return nullptr;
    }
  }
  // No earlier documents argument failed, so the original exception is put back; the result is
  // always nullptr so run_method can return it.
  restore_exception(std::move(first));
  return nullptr;
}

PyObject* run_method(const MethodSpec& m, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  std::array<PyObject*, kMaxParams> bound;
  // Arguments are bound before the lease, so binding errors never touch the guard.
  if (!bind(m, args, nargs, kwnames, bound)) return nullptr;
  auto& obj = *reinterpret_cast<RegistryObject*>(self);
  AccessLease lease(obj.state->guard, m.access);
  // An incompatible lease held by another call fails this call at once with RuntimeError instead
  // of waiting.
  if (!lease.held()) {
    PyErr_Format(PyExc_RuntimeError,
                 "Registry.%s(): the registry is in use by another call in progress", m.name);
    return nullptr;
  }
  // Readers build only values that die with the call, in an arena of their own; writers keep
  // theirs, so they build on the heap. Readers without a document argument build next to
  // nothing and skip the scope.
  bool documents = std::any_of(m.params.begin(), m.params.end(), [](const ParamSpec& p) {
    return p.kind == ParamKind::kJson || p.kind == ParamKind::kDocuments ||
           p.kind == ParamKind::kContext;
  });
  std::optional<value::ArenaScope> arena;
  if (m.access != Access::kShared || documents) arena.emplace(m.access == Access::kShared);
  // Resets this thread's conversion depth to zero for the call and restores the outer depth on
  // exit, so a call made during another conversion gets the full nesting budget.
  ConversionScope depth;
  // Declared after the arena, so the converted values are destroyed before the arena scope ends.
  Args converted;
  converted.open(m.params.size());
  for (size_t i = 0; i < m.params.size(); ++i) {
    // Parameters are converted in order and the first failure stops the loop.
    if (!convert(m, m.params[i], bound[i], converted[i])) {
      return earlier_documents_fault(m, bound, i);
    }
  }
  // The handler runs while the lease is still held; lease, scopes and arguments are released after
  // it returns.
  return m.handler(obj, converted);
}

// The defaults shown match what an omitted argument leaves in Arg: 0 for an integer, an empty text
// for an identifier.
const char* default_text(const ParamSpec& p) {
  switch (p.kind) {
    case ParamKind::kInteger:
      return "0";
    case ParamKind::kIdentifier:
      return "\"\"";
    case ParamKind::kText:
    case ParamKind::kBackend:
    case ParamKind::kFloat:
    case ParamKind::kBool:
    case ParamKind::kJson:
    case ParamKind::kDocuments:
    case ParamKind::kContext:
    case ParamKind::kCallable:
      return "None";
  }
  return "None";
}

// "name($self, a, b=None)\n--\n\n<doc>", which CPython reads as __text_signature__.
std::string signature_doc(const MethodSpec& m) {
  // For example, params {model, kText, required} and {ctx, kContext, optional} give
  // "async_fn_refs($self, model, ctx=None)\n--\n\n" followed by the doc.
  std::string s = std::string(m.name) + "($self";
  for (const ParamSpec& p : m.params) {
    s += ", ";
    s += p.name;
    if (!p.required) {
      s += '=';
      s += default_text(p);
    }
  }
  s += ")\n--\n\n";
  s += m.doc;
  return s;
}

}  // namespace

PyObject* raise_core_error(const CoreError& e) {
  // If the message itself cannot be converted, that conversion's exception stays set instead;
  // either way nullptr is returned.
  PyRef text = PyRef::steal(text_to_python(e.message));
  if (text) PyErr_SetObject(PyExc_RuntimeError, text.get());
  return nullptr;
}

PyObject* json_result(const Result<value::JsonValue>& r) {
  if (!r) return raise_core_error(r.error());
  return to_python(*r);
}

PyObject* call_method(const MethodSpec& m, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  // A C++ exception must not unwind through the interpreter's frames: it would end the host.
  // Everything the call holds is released by its destructors on the way here.
  try {
    return run_method(m, self, args, nargs, kwnames);
  } catch (const std::bad_alloc&) {
    // PyErr_NoMemory sets MemoryError and returns nullptr.
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "Registry.%s(): internal error: %s", m.name, e.what());
  } catch (...) {
    PyErr_Format(PyExc_RuntimeError, "Registry.%s(): internal error", m.name);
  }
  return nullptr;
}

PyMethodDef* registry_method_defs() {
  // ml_doc points into these strings, so they live as long as the table; the reserve calls keep
  // push_back from reallocating and moving strings whose c_str is already stored.
  static std::vector<std::string> docs;
  static std::vector<PyMethodDef> defs;
  // Later calls return the table built by the first.
  if (!defs.empty()) return defs.data();
  std::vector<MethodEntry> entries;
  // Group order sets the order of methods in the table.
  for (auto group : {registry_methods(), permission_methods(), plan_methods(), dialect_methods(),
                     write_methods(), compute_methods(), federation_methods()}) {
    entries.insert(entries.end(), group.begin(), group.end());
  }
  docs.reserve(entries.size());
  defs.reserve(entries.size() + 1);
  for (const MethodEntry& e : entries) {
    docs.push_back(signature_doc(*e.method));
    // The fast-call function is stored as a PyCFunction through a plain function pointer cast; the
    // flags tell CPython its real signature.
    defs.push_back(PyMethodDef{
        e.method->name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(e.call)),
        METH_FASTCALL | METH_KEYWORDS, docs.back().c_str()});
  }
  // An all-null entry ends the table.
  defs.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  return defs.data();
}

}  // namespace tamarind::py
