// Finishing query results on the host's own dicts. The core plans each selection level once per
// call; this file runs the plan on the objects themselves, so no document crosses into the core
// and back. Host code runs in the middle (the synchronous columns) and may change anything it can
// reach, so every object is held while it is used and every list is read by index.
#include "methods/finish.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "computes/inject.h"
#include "computes/sync.h"
#include "methods/binder.h"
#include "methods/convert.h"
#include "methods/host_fns.h"

namespace tamarind::py {

namespace {

using computes::Finisher;
using Level = Finisher::Level;
using value::JsonObject;
using value::JsonValue;

bool sorted_has(const std::vector<std::string>& list, std::string_view s) {
  auto it = std::lower_bound(list.begin(), list.end(), s,
                             [](const std::string& a, std::string_view b) { return a < b; });
  return it != list.end() && *it == s;
}

template <class List>
bool has(const List& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The text of a str; false with the exception set when it has none.
bool str_text(PyObject* s, std::string_view& out) {
  Py_ssize_t n = 0;
  const char* p = nullptr;
  if (PyUnicode_IS_COMPACT_ASCII(s)) {
    n = PyUnicode_GET_LENGTH(s);
    p = static_cast<const char*>(PyUnicode_DATA(s));
  } else {
    p = PyUnicode_AsUTF8AndSize(s, &n);
  }
  if (!p) return false;
  out = std::string_view(p, static_cast<size_t>(n));
  return true;
}

// The text a key has in the core: the str itself, or what str() makes of another key (kept
// alive by `owner`).
bool key_text(PyObject* key, PyRef& owner, std::string_view& out) {
  owner = PyUnicode_Check(key) ? PyRef::borrow(key) : PyRef::steal(PyObject_Str(key));
  return owner && str_text(owner.get(), out);
}

// Null as the core reads it: None, or a float that is not finite (converted to null later).
bool null_like(PyObject* v) {
  if (v == Py_None) return true;
  PyTypeObject* t = Py_TYPE(v);
  if (t == &PyUnicode_Type || t == &PyLong_Type || t == &PyBool_Type) return false;
  return PyFloat_Check(v) && !std::isfinite(PyFloat_AS_DOUBLE(v));
}

// 1 when the dict lacks the key or holds a null there, 0 when not, -1 on an error.
int missing_or_null(PyObject* dict, PyObject* key) {
  PyObject* v = PyDict_GetItemWithError(dict, key);
  if (!v) return PyErr_Occurred() ? -1 : 1;
  return null_like(v) ? 1 : 0;
}

// The common plain values, told apart without side effects: an exact ASCII str, an integer of
// one or two digits (always within 64 bits), a finite float, None or a bool.
inline bool quick_plain(PyObject* v) {
  PyTypeObject* t = Py_TYPE(v);
  if (t == &PyUnicode_Type) return PyUnicode_IS_COMPACT_ASCII(v);
#if PY_VERSION_HEX >= 0x030C0000
  if (t == &PyLong_Type) return PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(v));
#else
  if (t == &PyLong_Type) return Py_SIZE(v) >= -2 && Py_SIZE(v) <= 2;
#endif
  if (t == &PyFloat_Type) return std::isfinite(PyFloat_AS_DOUBLE(v));
  return v == Py_None || t == &PyBool_Type;
}

// A value that conversion gives back as itself and whose check runs no host code: 1 when it is
// one, 0 when it needs a closer look, -1 when it cannot be converted (exception set).
inline int plain_scalar(PyObject* v) {
  if (quick_plain(v)) return 1;
  PyTypeObject* t = Py_TYPE(v);
  if (t == &PyUnicode_Type) {
    Py_ssize_t n = 0;
    return PyUnicode_AsUTF8AndSize(v, &n) ? 1 : -1;
  }
  if (t == &PyLong_Type) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow != 0) return 0;
    return x == -1 && PyErr_Occurred() ? -1 : 1;
  }
  return 0;
}

// What conversion makes of a value inside `depth` containers. New reference, or nullptr with the
// exception set.
PyObject* converted(PyObject* v, int depth) {
  Enclosing around(depth);
  JsonValue out;
  if (!from_python(v, out)) return nullptr;
  return to_python(out);
}

// What a function's result becomes once converted as any argument is: the object itself when
// conversion gives it back unchanged. New reference, or nullptr with the exception set.
PyObject* as_stored(PyObject* out) {
  PyTypeObject* t = Py_TYPE(out);
  if (out == Py_None || t == &PyBool_Type) return Py_NewRef(out);
  if (t == &PyFloat_Type) {
    return Py_NewRef(std::isfinite(PyFloat_AS_DOUBLE(out)) ? out : Py_None);
  }
  if (t == &PyLong_Type) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(out, &overflow);
    if (v == -1 && PyErr_Occurred()) return nullptr;
    if (overflow == 0) return Py_NewRef(out);
  } else if (t == &PyUnicode_Type) {
    std::string_view text;
    return str_text(out, text) ? Py_NewRef(out) : nullptr;
  }
  JsonValue converted;
  if (!from_python(out, converted)) return nullptr;
  return to_python(converted);
}

// The trimming pass reads every member of every document, and PyDict_Next costs several times
// the rest of its work per member. Where the layout of a dict with str keys is known (CPython 3.11
// and 3.12 both keep its members in one array after the hash index), the array is read directly.
// A position is an index into that array for PyDict_Next too, so the walk is the same either way.
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030D0000
struct StrKeysTable {
  Py_ssize_t refcnt;
  uint8_t log2_size;
  uint8_t log2_index_bytes;
  uint8_t kind;  // 1: every key a str, members as StrKeyEntry
  uint32_t version;
  Py_ssize_t usable;
  Py_ssize_t nentries;
  // the hash index (1 << log2_index_bytes bytes), then the members
};
struct StrKeyEntry {
  PyObject* key;
  PyObject* value;
};
#endif

// A dict's members in order, as PyDict_Next gives them; refresh() after anything that may have
// changed the dict (host code, a store).
class Members {
 public:
  explicit Members(PyObject* dict) : dict_(dict) { refresh(); }
  void refresh() {
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030D0000
    const auto* d = reinterpret_cast<const PyDictObject*>(dict_);
    const auto* t = reinterpret_cast<const StrKeysTable*>(d->ma_keys);
    direct_ = !d->ma_values && t->kind == 1;
    if (!direct_) return;
    entries_ = reinterpret_cast<const StrKeyEntry*>(reinterpret_cast<const char*>(t) +
                                                    sizeof(StrKeysTable) +
                                                    (size_t{1} << t->log2_index_bytes));
    end_ = t->nentries;
#endif
  }
  bool next(PyObject*& key, PyObject*& value) {
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030D0000
    if (direct_) {
      while (pos_ < end_) {
        const StrKeyEntry& e = entries_[pos_++];
        if (!e.value) continue;
        key = e.key;
        value = e.value;
        return true;
      }
      return false;
    }
#endif
    return PyDict_Next(dict_, &pos_, &key, &value);
  }
  // Passes over the members `done` takes care of (a check that runs no host code and changes
  // nothing), up to the first it does not, which next() gives.
  template <class Done>
  void skip(Done&& done) {
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030D0000
    if (!direct_) return;
    Py_ssize_t pos = pos_;
    for (const Py_ssize_t end = end_; pos < end; ++pos) {
      const StrKeyEntry& e = entries_[pos];
      if (e.value && !done(e.key, e.value)) break;
    }
    pos_ = pos;
#else
    (void)done;
#endif
  }

 private:
  PyObject* dict_;
  Py_ssize_t pos_ = 0;
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030D0000
  bool direct_ = false;
  const StrKeyEntry* entries_ = nullptr;
  Py_ssize_t end_ = 0;
#endif
};

// Removes every held key from the dict; one already gone (host code) is no error.
inline bool remove_keys(PyObject* dict, std::vector<PyRef>& doomed) {
  if (doomed.empty()) return true;
  for (PyRef& k : doomed) {
    if (PyDict_DelItem(dict, k.get()) < 0) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) return false;
      PyErr_Clear();
    }
  }
  doomed.clear();
  return true;
}

// A level's plan with the Python objects it needs, made once per call.
struct Run {
  const Level* lv = nullptr;
  std::vector<PyRef> sync_keys;
  std::vector<PyRef> sync_fns;             // empty where the function is not registered
  std::vector<vectorcallfunc> sync_calls;  // null where the callable has no vectorcall
  std::vector<PyRef> default_keys;
  std::vector<PyRef> nested_heads, nested_rests;
  std::vector<PyRef> rel_keys;
  std::vector<PyRef> group_heads;
  // The keys of the last document trimmed, by position, with their verdicts: documents of one
  // result mostly share their key objects, so a pointer comparison settles a key.
  struct Seen {
    PyRef key;
    std::string_view text;
    bool keep;
    bool rel;    // names a relation of the level: its value was finished by the descent
    int zeroed;  // the column with a zero value it names, or -1
    // Kept whatever the document holds: only its value is looked at.
    bool simple;
  };
  std::vector<Seen> seen;
};

class InPlace {
 public:
  InPlace(RegistryState& state, permission::Ctx ctx)
      : fns_(state), finisher_(state.core, ctx, &fns_), ctx_(ctx) {}

  // Item i of the list. A dict is finished in place, its values checked and converted where they
  // stand; any other item is checked as the argument would have been, then finished in place, or
  // through a converted copy when it cannot stand for its value.
  bool item(PyObject* items, Py_ssize_t i, const computes::PlannedRoot& root);
  bool process(PyObject* doc, const std::vector<std::string>& fields,
               const std::vector<gql::RelAst>& relations, const schema::SchemaDef& schema);

  // Raises the failure of process(): the core's error (with a callable's exception as its
  // cause), or the Python exception already set.
  PyObject* raise() {
    if (error_) return fns_.raise(*error_);
    return nullptr;
  }

 private:
  bool core_error(CoreError e) {
    error_ = std::move(e);
    return false;
  }
  Run* run_of(const Level& lv);
  // `due`: the columns (bit i for column i) whose zero value may still be wanted.
  bool trim(PyObject* doc, const Level& lv, Run& run, uint64_t due);
  // Whether a member's value stands for its converted value; false with the exception set when
  // it cannot be converted.
  bool settled(PyObject* v, bool rel, bool& same);

  HostFns fns_;
  Finisher finisher_;
  permission::Ctx ctx_;
  std::optional<CoreError> error_;
  std::vector<std::unique_ptr<Run>> runs_;
  PyRef id_key_, created_by_key_;
  std::vector<PyRef> doomed_;
  // The level of the document before: a result's documents mostly share theirs.
  Run* last_ = nullptr;
  const void* last_fields_ = nullptr;
  // Containers around the document being finished, for the nesting cap of its values.
  int depth_ = 1;
};

bool key_of(std::string_view name, PyRef& out) {
  out = PyRef::steal(key_to_python(name));
  return static_cast<bool>(out);
}

Run* InPlace::run_of(const Level& lv) {
  for (auto& r : runs_)
    if (r->lv == &lv) return r.get();
  auto run = std::make_unique<Run>();
  run->lv = &lv;
  for (const Level::Sync& s : lv.sync) {
    if (!key_of(s.name, run->sync_keys.emplace_back())) return nullptr;
    run->sync_fns.push_back(PyRef::borrow(fns_.find(s.fn_ref)));
    PyObject* fn = run->sync_fns.back().get();
    run->sync_calls.push_back(fn ? PyVectorcall_Function(fn) : nullptr);
  }
  for (const auto& [name, value] : lv.defaults)
    if (!key_of(name, run->default_keys.emplace_back())) return nullptr;
  for (const Level::Nested& n : lv.nested) {
    if (!key_of(n.head, run->nested_heads.emplace_back())) return nullptr;
    if (!key_of(n.rest, run->nested_rests.emplace_back())) return nullptr;
  }
  for (const Level::Rel& r : lv.relations)
    if (!key_of(r.sel->name, run->rel_keys.emplace_back())) return nullptr;
  for (const Level::Group& g : lv.groups)
    if (!key_of(g.head, run->group_heads.emplace_back())) return nullptr;
  if (!id_key_ && !key_of("_id", id_key_)) return nullptr;
  if (!created_by_key_ && !key_of("createdBy", created_by_key_)) return nullptr;
  runs_.push_back(std::move(run));
  return runs_.back().get();
}

bool InPlace::item(PyObject* items, Py_ssize_t i, const computes::PlannedRoot& root) {
  PyRef item = PyRef::borrow(PyList_GET_ITEM(items, i));
  depth_ = 1;
  if (PyDict_CheckExact(item.get())) {
    return process(item.get(), root.ast.fields, root.ast.relations, *root.schema);
  }
  bool same = true;
  if (!check_element(item.get(), same)) return false;
  if (same) return process(item.get(), root.ast.fields, root.ast.relations, *root.schema);
  JsonValue doc;
  if (!element_from_python(item.get(), doc)) return false;
  if (auto ok = finisher_.process_doc(doc, root.ast.fields, root.ast.relations, *root.schema);
      !ok) {
    return core_error(std::move(ok.error()));
  }
  PyRef done = PyRef::steal(to_python(doc));
  if (!done) return false;
  if (PyDict_Check(item.get()) && PyDict_Check(done.get())) {
    PyDict_Clear(item.get());
    return PyDict_Update(item.get(), done.get()) == 0;
  }
  // Not a dict: the list takes the finished value, unless host code has moved things meanwhile.
  if (i < PyList_GET_SIZE(items) && PyList_GET_ITEM(items, i) == item.get()) {
    return PyList_SetItem(items, i, done.release()) == 0;
  }
  return true;
}

bool InPlace::process(PyObject* doc, const std::vector<std::string>& fields,
                      const std::vector<gql::RelAst>& relations, const schema::SchemaDef& schema) {
  if (doc == Py_None) return true;
  Run* run = last_ && last_fields_ == &fields ? last_ : nullptr;
  if (!run) {
    auto found = finisher_.level(&fields, fields, relations, schema);
    if (!found) return core_error(std::move(found.error()));
    run = run_of(**found);
    if (!run) return false;
    last_ = run;
    last_fields_ = &fields;
  }
  const Level& lv = *run->lv;
  const bool is_dict = PyDict_Check(doc);

  auto set = [&](PyObject* target, PyObject* key, PyObject* value) {
    PyRef v = PyRef::steal(value);
    return v && PyDict_SetItem(target, key, v.get()) == 0;
  };
  if (is_dict) {
    for (size_t i = 0; i < lv.defaults.size(); ++i) {
      PyObject* key = run->default_keys[i].get();
      int missing = missing_or_null(doc, key);
      if (missing < 0) return false;
      if (missing && !set(doc, key, to_python(*lv.defaults[i].second))) return false;
    }
    for (size_t i = 0; i < lv.nested.size(); ++i) {
      PyRef head = PyRef::borrow(PyDict_GetItemWithError(doc, run->nested_heads[i].get()));
      if (!head) {
        if (PyErr_Occurred()) return false;
        continue;
      }
      if (!PyDict_Check(head.get())) continue;
      PyObject* rest = run->nested_rests[i].get();
      int missing = missing_or_null(head.get(), rest);
      if (missing < 0) return false;
      if (missing && !set(head.get(), rest, to_python(lv.nested[i].fill))) return false;
    }
  }
  // The last column's result, when no host code ran after it was stored, is known not null.
  bool last_stored = false;
  for (size_t i = 0; i < lv.sync.size(); ++i) {
    PyObject* fn = run->sync_fns[i].get();
    if (!fn) return core_error(HostFns::unregistered(lv.sync[i].fn_ref));
    // Called through its vectorcall slot, read once per call: a column runs per document.
    PyObject* args[2] = {nullptr, doc};
    vectorcallfunc call = run->sync_calls[i];
    PyRef out = PyRef::steal(call ? call(fn, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)
                                  : PyObject_CallOneArg(fn, doc));
    if (!out && !PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "a computed column's callable failed without an error");
    }
    if (!out) return core_error(fns_.failed().error());
    PyRef stored = PyRef::steal(as_stored(out.get()));
    if (!stored) return core_error(fns_.failed().error());
    if (is_dict && PyDict_SetItem(doc, run->sync_keys[i].get(), stored.get()) < 0) return false;
    last_stored = stored.get() != Py_None;
  }
  if (!is_dict) return true;
  // Zero values are written by the trimming pass, which reads every member anyway; the lookup
  // is only for columns past what a mask holds.
  uint64_t due = 0;
  for (size_t i = 0; i < lv.sync.size(); ++i) {
    if (!lv.sync[i].zero || (last_stored && i + 1 == lv.sync.size())) continue;
    if (i < 64) {
      due |= uint64_t{1} << i;
      continue;
    }
    PyObject* key = run->sync_keys[i].get();
    int missing = missing_or_null(doc, key);
    if (missing < 0) return false;
    if (missing && !set(doc, key, to_python(*lv.sync[i].zero))) return false;
  }

  for (size_t r = 0; r < lv.relations.size(); ++r) {
    const Level::Rel& rel = lv.relations[r];
    PyObject* key = run->rel_keys[r].get();
    PyRef v = PyRef::borrow(PyDict_GetItemWithError(doc, key));
    if (!v && PyErr_Occurred()) return false;
    if (!v || null_like(v.get())) {
      PyObject* empty = rel.def->type == "one" ? Py_NewRef(Py_None) : PyList_New(0);
      if (!set(doc, key, empty)) return false;
      continue;
    }
    // The element's members sit inside the parent, the list if any, and the element.
    const int outer = depth_;
    depth_ = outer + (PyDict_Check(v.get()) ? 1 : 2);
    auto descend = [&](PyObject* e) {
      if (!process(e, rel.sel->fields, rel.sel->relations, *rel.target)) return false;
      if (rel.keep_id || !PyDict_Check(e) || PyDict_DelItem(e, id_key_.get()) == 0) return true;
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) return false;
      PyErr_Clear();
      return true;
    };
    if (PyList_Check(v.get())) {
      // Host code may shorten or refill the list while its elements are finished.
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v.get()); ++i) {
        PyRef e = PyRef::borrow(PyList_GET_ITEM(v.get(), i));
        if (!descend(e.get())) return false;
      }
    } else if (PyTuple_Check(v.get())) {
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(v.get()); ++i) {
        if (!descend(PyTuple_GET_ITEM(v.get(), i))) return false;
      }
    } else if (PyDict_Check(v.get())) {
      if (!descend(v.get())) return false;
    }
    depth_ = outer;
  }
  return trim(doc, lv, *run, due);
}

bool InPlace::settled(PyObject* v, bool rel, bool& same) {
  same = true;
  // A relation's documents were settled by their own pass; only what else its list holds is
  // looked at here.
  if (rel && PyDict_CheckExact(v)) return true;
  if (rel && PyList_CheckExact(v)) {
    Enclosing around(depth_ + 2);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v) && same; ++i) {
      PyRef e = PyRef::borrow(PyList_GET_ITEM(v, i));
      if (PyDict_CheckExact(e.get())) continue;
      bool one = true;
      if (!check_python(e.get(), one)) return false;
      same = one;
    }
    return true;
  }
  Enclosing around(depth_ + 1);
  return check_python(v, same);
}

bool InPlace::trim(PyObject* doc, const Level& lv, Run& run, uint64_t due) {
  std::vector<std::string_view> refused;
  if (!lv.per_doc.empty()) {
    // An owner rule reads only createdBy: that is all of the document the core is shown.
    JsonObject owner;
    PyRef created_by = PyRef::borrow(PyDict_GetItemWithError(doc, created_by_key_.get()));
    if (!created_by && PyErr_Occurred()) return false;
    std::string_view text;
    if (created_by && PyUnicode_Check(created_by.get())) {
      if (str_text(created_by.get(), text)) {
        owner.set("createdBy", JsonValue(text));
      } else {
        PyErr_Clear();
      }
    }
    JsonValue shown(std::move(owner));
    for (const auto& [name, read] : lv.per_doc)
      if (!permission::check_permission(ctx_, *read, &shown)) refused.push_back(name);
  }

  auto verdict = [&](std::string_view text) {
    return lv.whole ? !sorted_has(lv.drop, text) : sorted_has(lv.keep, text);
  };
  auto names_relation = [&](std::string_view text) {
    for (const Level::Rel& r : lv.relations)
      if (r.sel->name == text) return true;
    return false;
  };
  auto zeroed = [&](std::string_view text) {
    for (size_t i = 0; i < lv.sync.size() && i < 64; ++i)
      if (lv.sync[i].zero && lv.sync[i].name == text) return static_cast<int>(i);
    return -1;
  };
  auto refusable = [&](std::string_view text) {
    for (const auto& [name, read] : lv.per_doc)
      if (name == text) return true;
    return false;
  };
  const uint64_t all_due = due;
  const bool any_refused = !refused.empty();
  // One pass settles each member: its value checked, and replaced where it stands by what
  // conversion makes of it; its key kept or marked for removal. A key that is not a str sends the
  // whole document through conversion first, as its keys become strs only there.
  // A container or an odd value; its check may run host code, so both are held.
  auto settle = [&](PyObject* k, PyObject* v, bool rel) {
    PyRef key = PyRef::borrow(k);
    PyRef val = PyRef::borrow(v);
    bool same = true;
    if (!settled(val.get(), rel, same)) return false;
    if (same) return true;
    PyRef fixed = PyRef::steal(converted(val.get(), depth_ + 1));
    return fixed && PyDict_SetItem(doc, key.get(), fixed.get()) == 0;
  };
  bool rekeyed = false;
  for (;;) {
    Members members(doc);
    size_t index = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    bool odd_key = false;
    due = all_due;
    const Run::Seen* cache = run.seen.data();
    size_t cached = run.seen.size();
    // Most members: the key cached at their position, kept whatever the document holds, with a
    // value that stands for itself.
    auto skip = [&] {
      size_t at = index;
      members.skip([&](PyObject* key, PyObject* value) {
        if (at >= cached || cache[at].key.get() != key || !cache[at].simple || !quick_plain(value))
          return false;
        ++at;
        return true;
      });
      index = at;
    };
    while ((skip(), members.next(k, v))) {
      const Run::Seen* seen = nullptr;
      if (index < cached && cache[index].key.get() == k) {
        seen = &cache[index];
        // Most members: a kept key and a value that stands for itself.
        if (seen->simple) {
          ++index;
          int plain = plain_scalar(v);
          if (plain > 0) continue;
          if (plain < 0 || !settle(k, v, false)) return false;
          members.refresh();
          continue;
        }
      } else if (PyUnicode_CheckExact(k)) {
        std::string_view text;
        if (!str_text(k, text)) return false;
        Run::Seen fresh{PyRef::borrow(k),     text,         verdict(text),
                        names_relation(text), zeroed(text), false};
        fresh.simple = fresh.keep && !fresh.rel && fresh.zeroed < 0 && !refusable(text);
        if (index < run.seen.size()) {
          run.seen[index] = std::move(fresh);
          seen = &run.seen[index];
        } else {
          run.seen.push_back(std::move(fresh));
          seen = &run.seen.back();
        }
        cache = run.seen.data();
        cached = run.seen.size();
      } else {
        odd_key = true;
        break;
      }
      ++index;
      const bool keep = seen->keep && !(any_refused && has(refused, seen->text));
      if (!keep) doomed_.push_back(PyRef::borrow(k));
      if (seen->zeroed >= 0 && (due >> seen->zeroed & 1)) {
        due &= ~(uint64_t{1} << seen->zeroed);
        if (null_like(v)) {
          PyRef zero = PyRef::steal(to_python(*lv.sync[static_cast<size_t>(seen->zeroed)].zero));
          if (!zero || PyDict_SetItem(doc, k, zero.get()) < 0) return false;
          members.refresh();
          continue;
        }
      }
      int plain = plain_scalar(v);
      if (plain < 0) return false;
      if (plain > 0) continue;
      if (!settle(k, v, seen->rel)) return false;
      members.refresh();
    }
    if (!odd_key) break;
    doomed_.clear();
    if (rekeyed) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during finishing");
      return false;
    }
    rekeyed = true;
    PyRef whole = PyRef::steal(converted(doc, depth_));
    if (!whole) return false;
    PyDict_Clear(doc);
    if (PyDict_Update(doc, whole.get()) < 0) return false;
  }
  // Columns whose key is missing altogether.
  for (size_t i = 0; due != 0 && i < lv.sync.size() && i < 64; ++i) {
    if (!(due >> i & 1)) continue;
    const std::string_view name = lv.sync[i].name;
    if (!verdict(name) || (!refused.empty() && has(refused, name))) continue;
    PyRef zero = PyRef::steal(to_python(*lv.sync[i].zero));
    if (!zero || PyDict_SetItem(doc, run.sync_keys[i].get(), zero.get()) < 0) return false;
  }
  if (!remove_keys(doc, doomed_)) return false;

  for (size_t g = 0; g < lv.groups.size(); ++g) {
    PyRef head = PyRef::borrow(PyDict_GetItemWithError(doc, run.group_heads[g].get()));
    if (!head && PyErr_Occurred()) return false;
    if (!head || !PyDict_Check(head.get())) continue;
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    while (PyDict_Next(head.get(), &pos, &k, &v)) {
      PyRef held = PyRef::borrow(k);
      PyRef owner;
      std::string_view text;
      if (!key_text(held.get(), owner, text)) return false;
      if (!has(lv.groups[g].rests, text)) doomed_.push_back(std::move(held));
    }
    if (!remove_keys(head.get(), doomed_)) return false;
  }
  return true;
}

// {fnRefs, items} with the items given.
PyObject* outcome(const computes::PlannedRoot* root, permission::Ctx ctx, PyObject* items) {
  std::vector<std::string_view> refs;
  if (root) refs = computes::async_fn_refs(*root->schema, ctx);
  PyRef list =
      PyRef::steal(list_of(refs.size(), [&](size_t i) { return text_to_python(refs[i]); }));
  if (!list) return nullptr;
  PyRef out = PyRef::steal(PyDict_New());
  if (!out || PyDict_SetItemString(out.get(), "fnRefs", list.get()) < 0 ||
      PyDict_SetItemString(out.get(), "items", items) < 0) {
    return nullptr;
  }
  return out.release();
}

// The core's own run on a converted copy, its documents written back into the host's dicts
// (and the host's list) so that both roads leave the same objects behind.
PyObject* prepare_converted(RegistryState& state, const JsonValue* postprocess, PyObject* items,
                            permission::Ctx ctx) {
  JsonValue converted;
  if (!from_python(items, converted)) return nullptr;
  HostFns fns(state);
  auto r = computes::prepare_query(state.core, postprocess, std::move(converted), ctx, &fns);
  if (!r) return fns.raise(r.error());
  PyRef out = PyRef::steal(to_python(*r));
  if (!out) return nullptr;
  PyObject* got = PyDict_GetItemString(out.get(), "items");
  if (!got || !PyList_CheckExact(items) || !PyList_CheckExact(got) ||
      PyList_GET_SIZE(got) != PyList_GET_SIZE(items)) {
    return out.release();
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(got) && i < PyList_GET_SIZE(items); ++i) {
    PyRef mine = PyRef::borrow(PyList_GET_ITEM(items, i));
    PyRef done = PyRef::borrow(PyList_GET_ITEM(got, i));
    if (PyDict_Check(mine.get()) && PyDict_Check(done.get())) {
      PyDict_Clear(mine.get());
      if (PyDict_Update(mine.get(), done.get()) < 0) return nullptr;
      continue;
    }
    if (PyList_SetItem(items, i, done.release()) < 0) return nullptr;
  }
  if (PyDict_SetItemString(out.get(), "items", items) < 0) return nullptr;
  return out.release();
}

}  // namespace

PyObject* prepare_in_place(RegistryState& state, const JsonValue* postprocess, PyObject* items,
                           permission::Ctx ctx) {
  const bool planned = postprocess && !postprocess->is_null();
  std::optional<Result<computes::PlannedRoot>> root;
  if (planned) root = computes::planned_root(state.core, *postprocess);
  if (!planned || !*root || !PyList_CheckExact(items)) {
    // Nothing is finished item by item: the argument is checked whole first, as any is.
    bool same = true;
    if (!check_python(items, same)) return nullptr;
    if (planned && !*root) return raise_core_error(root->error());
    if (!same) return prepare_converted(state, postprocess, items, ctx);
    return outcome(planned ? &**root : nullptr, ctx, items);
  }
  InPlace run(state, ctx);
  PyRef held = PyRef::borrow(items);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(held.get()); ++i) {
    // The next document is read soon after this one's columns run.
    if (i + 1 < PyList_GET_SIZE(held.get())) __builtin_prefetch(PyList_GET_ITEM(held.get(), i + 1));
    if (!run.item(held.get(), i, **root)) return run.raise();
  }
  return outcome(&**root, ctx, items);
}

}  // namespace tamarind::py
