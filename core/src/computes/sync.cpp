/*
 * Fills defaults into documents and runs the host's synchronous computed-column functions, on the
 * write path and on the read path. On reads, Finisher::level builds a Level plan once per
 * selection list: the defaults and nested fills, the sync columns, the relations to descend into,
 * and the keys to keep or drop. process_doc applies that plan to one document, recurses into
 * related documents with their own selection and target schema, and trims last. process_node
 * parses the query text, and prepare_query rebuilds a planned AST; each then runs a single
 * Finisher over one document or an item array. Plans hold pointers and views into the schema and
 * the selection vectors, so both must outlive the Finisher.
 */
#include "computes/sync.h"

#include <algorithm>
#include <memory>

#include "computes/inject.h"
#include "gql/parser.h"
#include "pipeline/util.h"
#include "value/text.h"

namespace tamarind::computes {

namespace {

using schema::SchemaDef;
using value::head_of;
using value::JsonArray;
using value::JsonObject;

CoreError unregistered(std::string_view name) {
  return CoreError{"计算列 " + std::string(name) + " 未注册同步实现"};
}

// An explicit JSON null counts as absent, so defaults and zero values overwrite it just as they
// fill a missing key.
bool missing_or_null(const JsonObject& o, std::string_view key) {
  const JsonValue* v = o.find(key);
  return !v || v->is_null();
}

template <class List>
bool has(const List& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Binary search, so the list must already be sorted ascending, as sort_unique leaves keep and
// drop.
bool sorted_has(const std::vector<std::string>& list, std::string_view s) {
  auto it = std::lower_bound(list.begin(), list.end(), s,
                             [](const std::string& a, std::string_view b) { return a < b; });
  return it != list.end() && *it == s;
}

// Sorts, then removes adjacent duplicates: {"b","_id","b"} becomes {"_id","b"}.
void sort_unique(std::vector<std::string>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

// What a sub-field declaration fills in: its default when present and not null, else its type's
// zero value (a string declaration is itself the type).
std::optional<JsonValue> sub_field_fill(const JsonValue& decl) {
  if (decl.is_string()) return type_zero_value(decl.as_string());
  if (!decl.is_object()) return std::nullopt;
  // A non-null default wins over the type's zero: {"type":"int","default":5} fills 5, while
  // {"type":"int","default":null} fills 0.
  if (const JsonValue* d = decl.get("default"); d && !d->is_null()) return *d;
  if (const std::string* type = decl.get_string("type")) return type_zero_value(*type);
  return std::nullopt;
}

// Fills missing sub-fields from their declarations. It descends only into sub-fields declared as
// "object" that are objects in the document, and stops at gql::kMaxDepth so nested declarations
// cannot recurse without bound.
void apply_nested_defaults(JsonObject& obj, const JsonObject& decls, int depth) {
  for (const auto& [key, decl] : decls) {
    if (missing_or_null(obj, key)) {
      if (auto fill = sub_field_fill(decl)) obj.set(key, std::move(*fill));
    }
    const std::string* type = decl.get_string("type");
    const JsonValue* sub = decl.get("fields");
    // Looked up after the fill, so a missing object sub-field that was just set to {} is descended
    // into and filled as well.
    JsonValue* v = obj.find(key);
    if (type && *type == "object" && sub && sub->is_object() && v && v->is_object() &&
        depth < gql::kMaxDepth) {
      apply_nested_defaults(v->as_object(), sub->as_object(), depth + 1);
    }
  }
}

}  // namespace

// Only builds the error; nothing is run.
CoreError SyncFnCaller::call_async(std::string_view fn_ref) {
  return CoreError{"异步计算列 " + std::string(fn_ref) +
                   " 需由 Host 执行（见 prepare_query 返回的 fn_refs）"};
}

// All four numeric names give an unsigned 0. An unknown type name gives none, so the field is left
// absent rather than filled.
std::optional<JsonValue> type_zero_value(std::string_view type) {
  if (type == "int" || type == "long" || type == "float" || type == "double") {
    return JsonValue::from_unsigned(0);
  }
  if (type == "string") return JsonValue("");
  if (type == "boolean") return JsonValue(false);
  if (type == "array") return JsonValue(JsonArray());
  if (type == "object") return JsonValue(JsonObject());
  return std::nullopt;
}

// The view borrows either def.fn_ref or name, so it must not outlive them.
std::string_view fn_ref_of(std::string_view name, const schema::ComputeDef& def) {
  return def.fn_ref ? std::string_view(*def.fn_ref) : name;
}

Result<JsonValue> apply_defaults_and_computes(JsonValue doc, const SchemaDef& schema,
                                              SyncFnCaller* caller) {
  // A non-object document comes back unchanged, and no computed column runs on it.
  if (!doc.is_object()) return doc;
  JsonObject& o = doc.as_object();
  for (const auto& [name, field] : schema.fields) {
    if (missing_or_null(o, name)) {
      if (field.default_value) {
        o.set(name, *field.default_value);
      } else if (auto zero = type_zero_value(field.type)) {
        o.set(name, std::move(*zero));
      }
    }
    // Only object fields with an object "fields" declaration recurse; sub-field depth starts at 1.
    if (field.type != "object" || !field.fields || !field.fields->is_object()) continue;
    if (JsonValue* v = o.find(name); v && v->is_object()) {
      apply_nested_defaults(v->as_object(), field.fields->as_object(), 1);
    }
  }
  // Columns run after every default, in schema.computes order, so each function sees the filled
  // fields and the columns set before it. A compute without fn is skipped, and a missing caller
  // fails only when a synchronous column exists.
  for (const auto& [name, c] : schema.computes) {
    if (!c.fn) continue;
    if (!caller) return std::unexpected(unregistered(name));
    auto r = caller->call(fn_ref_of(name, c), doc);
    if (!r) return std::unexpected(std::move(r.error()));
    if (!doc.is_object()) return fail("apply_defaults_and_computes：结果不是对象");
    doc.as_object().set(name, std::move(*r));
  }
  return doc;
}

Finisher::Finisher(const schema::Registry& registry, permission::Ctx ctx, SyncFnCaller* caller)
    : registry_(registry), ctx_(ctx), caller_(caller) {}

Finisher::~Finisher() = default;

Result<const Finisher::Level*> Finisher::level(const void* key,
                                               const std::vector<std::string>& given_fields,
                                               const std::vector<gql::RelAst>& given_relations,
                                               const SchemaDef& schema) {
  // Linear search by key. Because the key is the fields vector's address, two vectors with equal
  // contents get separate plans.
  for (const auto& [k, lv] : levels_)
    if (k == key) return lv.get();
  auto lv = std::make_unique<Level>();
  // A relation entry that names an object field with truthy declared sub-fields is really a
  // sub-selection. A copy of the selection is flattened into dotted paths and stored in the Level,
  // so the references below stay valid for the plan's life.
  bool object_selection =
      std::any_of(given_relations.begin(), given_relations.end(), [&](const gql::RelAst& r) {
        const schema::FieldDef* f = schema.field(r.name);
        return f && f->type == "object" && f->fields && value::is_truthy(*f->fields);
      });
  if (object_selection) {
    lv->flattened.emplace(given_fields, given_relations);
    pipeline::flatten_object_selections(lv->flattened->first, lv->flattened->second, schema);
  }
  const std::vector<std::string>& fields = object_selection ? lv->flattened->first : given_fields;
  const std::vector<gql::RelAst>& relations =
      object_selection ? lv->flattened->second : given_relations;

  // The selected fields plus every dependency of every sync column, so their defaults are filled
  // before the functions run even when unselected.
  std::vector<std::string_view> needed(fields.begin(), fields.end());
  for (const auto& [name, c] : schema.computes) {
    if (!c.fn) continue;
    // Every synchronous column runs at every level whatever was selected; trim removes the
    // unselected ones afterwards.
    lv->sync.push_back({name, fn_ref_of(name, c), type_zero_value(c.type)});
    if (!c.depends) continue;
    for (const std::string& d : *c.depends)
      if (!has(needed, d)) needed.push_back(d);
  }
  // Dotted paths are grouped by head: "salary.currency" adds group "salary" with rest "currency".
  for (const std::string& f : fields) {
    size_t dot = f.find('.');
    if (dot == std::string::npos) continue;
    std::string head = f.substr(0, dot);
    auto g = std::find_if(lv->groups.begin(), lv->groups.end(),
                          [&](const Level::Group& x) { return x.head == head; });
    if (g == lv->groups.end()) g = lv->groups.insert(lv->groups.end(), Level::Group{head, {}});
    g->rests.emplace_back(head_of(std::string_view(f).substr(dot + 1)));
  }

  auto add_default = [&](std::string_view name) {
    const schema::FieldDef* field = schema.field(name);
    // Stores a pointer into the schema's default, so the schema must outlive the plan.
    if (field && field->default_value) lv->defaults.emplace_back(name, &*field->default_value);
  };
  for (std::string_view n : needed) add_default(n);
  for (const Level::Group& g : lv->groups) add_default(g.head);
  // A dotted needed path gets a one-level fill. For "salary.currency" declared as
  // {"type":"string"}, "" is filled when salary is an object that lacks currency.
  for (std::string_view n : needed) {
    size_t dot = n.find('.');
    if (dot == std::string_view::npos) continue;
    const schema::FieldDef* field = schema.field(n.substr(0, dot));
    if (!field || field->type != "object" || !field->fields) continue;
    const JsonValue* decl = field->fields->get(n.substr(dot + 1));
    if (!decl) continue;
    if (auto fill = sub_field_fill(*decl)) {
      lv->nested.push_back(
          {std::string(n.substr(0, dot)), std::string(n.substr(dot + 1)), std::move(*fill)});
    }
  }

  std::optional<permission::NameSet> readable_relations;
  if (ctx_) readable_relations = permission::readable_relations(schema, ctx_);
  for (const gql::RelAst& sel : relations) {
    // With a context, a relation it cannot read is neither descended into nor given a null or []
    // placeholder.
    if (readable_relations && !readable_relations->contains(sel.name)) continue;
    const schema::RelationDef* def = schema.relation(sel.name);
    if (!def) continue;
    auto target = registry_.lookup(def->model);
    // An unknown target model fails the whole plan.
    if (!target) return std::unexpected(target.error());
    // The related document keeps _id only when the relation is selected whole or its selection
    // names _id; descend erases it otherwise.
    bool whole = sel.fields.empty() && sel.relations.empty();
    lv->relations.push_back({&sel, def, *target, whole || has(sel.fields, "_id")});
  }

  lv->whole = fields.empty() && relations.empty();
  // Without a context, drop stays empty and every key survives.
  if (lv->whole) {
    if (ctx_) {
      for (const auto& [name, field] : schema.fields)
        if (!permission::rule_admits(field.read, ctx_)) lv->drop.push_back(name);
      for (const auto& [name, c] : schema.computes)
        if (!permission::rule_admits(c.read, ctx_)) lv->drop.push_back(name);
      for (const auto& [name, r] : schema.relations)
        if (!permission::rule_admits(r.read, ctx_)) lv->drop.push_back(name);
    }
    sort_unique(lv->drop);
  } else {
    // A path is governed by its head field's read rule, as on the read road: selecting
    // salary.currency reveals nothing of salary to a caller who may not read salary.
    auto readable = [&](std::string_view path) {
      if (!ctx_) return true;
      if (!permission::can_read_field(schema, ctx_, path)) return false;
      const schema::ComputeDef* c = schema.compute(path);
      return !c || permission::rule_admits(c->read, ctx_);
    };
    // keep gets _id always, the readable selected fields, the heads of readable groups and every
    // relation name.
    for (const std::string& f : fields)
      if (f == "_id" || readable(f)) lv->keep.push_back(f);
    std::erase_if(lv->groups, [&](const Level::Group& g) { return !readable(g.head); });
    for (const Level::Group& g : lv->groups) lv->keep.push_back(g.head);
    for (const gql::RelAst& sel : relations) lv->keep.push_back(sel.name);
    lv->keep.emplace_back("_id");
    sort_unique(lv->keep);
    // A whole field selected beside its sub-paths stays whole.
    std::erase_if(lv->groups, [&](const Level::Group& g) { return has(fields, g.head); });
  }
  // These rules need the document itself, so trim tests them on each one rather than at plan time.
  if (ctx_) {
    for (const auto& [name, c] : schema.computes)
      if (c.read) lv->per_doc.emplace_back(name, &c.read);
    // Every selected relation, descended into or not: an unreadable one must not stay behind.
    for (const gql::RelAst& sel : relations) {
      const schema::RelationDef* def = schema.relation(sel.name);
      if (def && def->read) lv->per_doc.emplace_back(sel.name, &def->read);
    }
  }
  // The Level lives behind a unique_ptr, so this pointer stays valid when levels_ grows.
  const Level* out = lv.get();
  levels_.emplace_back(key, std::move(lv));
  return out;
}

// Collects the names whose per-document rule refuses this document, filters the top-level keys by
// keep or drop, then narrows each group's head object to its selected rests.
void Finisher::trim(JsonValue& doc, const Level& lv) const {
  if (!doc.is_object()) return;
  std::vector<std::string_view> refused;
  for (const auto& [name, read] : lv.per_doc) {
    if (!permission::check_permission(ctx_, *read, &doc)) refused.push_back(name);
  }
  JsonObject& o = doc.as_object();
  o.retain([&](const std::string& key) {
    if (!refused.empty() && has(refused, key)) return false;
    return lv.whole ? !sorted_has(lv.drop, key) : sorted_has(lv.keep, key);
  });
  for (const Level::Group& g : lv.groups) {
    JsonValue* v = o.find(g.head);
    if (!v || !v->is_object()) continue;
    v->as_object().retain([&](const std::string& key) { return has(g.rests, key); });
  }
}

Result<void> Finisher::process_doc(JsonValue& doc, const std::vector<std::string>& fields,
                                   const std::vector<gql::RelAst>& relations,
                                   const SchemaDef& schema) {
  // A null document, such as an absent "one" relation, is left as is.
  if (doc.is_null()) return {};
  // Keyed by the fields vector's address; a descent passes rel.sel->fields, so each sub-selection
  // gets its own cached plan.
  auto found = level(&fields, fields, relations, schema);
  if (!found) return std::unexpected(found.error());
  const Level& lv = **found;

  if (doc.is_object()) {
    JsonObject& o = doc.as_object();
    for (const auto& [name, value] : lv.defaults)
      if (missing_or_null(o, name)) o.set(name, *value);
    for (const Level::Nested& n : lv.nested) {
      JsonValue* head = o.find(n.head);
      if (head && head->is_object() && missing_or_null(head->as_object(), n.rest)) {
        head->as_object().set(n.rest, n.fill);
      }
    }
  }
  // Functions run even on a non-object document, but their results are only stored on objects.
  for (const Level::Sync& s : lv.sync) {
    if (!caller_) return std::unexpected(unregistered(s.name));
    auto r = caller_->call(s.fn_ref, doc);
    if (!r) return std::unexpected(std::move(r.error()));
    if (doc.is_object()) doc.as_object().set(s.name, std::move(*r));
  }
  // A non-object document returns here, untrimmed and without relation descent.
  if (!doc.is_object()) return {};
  // Runs after all functions, so a column whose function gave null, or that a later function
  // cleared, still ends up with its type's zero.
  for (const Level::Sync& s : lv.sync) {
    if (s.zero && missing_or_null(doc.as_object(), s.name)) doc.as_object().set(s.name, *s.zero);
  }

  for (const Level::Rel& rel : lv.relations) {
    JsonValue* v = doc.as_object().find(rel.sel->name);
    // A missing relation becomes null for type "one" and [] otherwise, and is not descended into.
    if (!v || v->is_null()) {
      doc.as_object().set(rel.sel->name,
                          rel.def->type == "one" ? JsonValue() : JsonValue(JsonArray()));
      continue;
    }
    auto descend = [&](JsonValue& e) -> Result<void> {
      if (auto ok = process_doc(e, rel.sel->fields, rel.sel->relations, *rel.target); !ok) {
        return ok;
      }
      // Erased after the recursion, whose trim always keeps _id.
      if (!rel.keep_id && e.is_object()) e.as_object().erase("_id");
      return {};
    };
    if (v->is_array()) {
      // The first failing element stops the loop; elements before it stay processed.
      for (JsonValue& e : v->as_array())
        if (auto ok = descend(e); !ok) return ok;
    } else if (v->is_object()) {
      if (auto ok = descend(*v); !ok) return ok;
    }
  }
  // Trim comes last, so fields that were filled only for functions' dependencies are removed after
  // the functions have used them.
  trim(doc, lv);
  return {};
}

Result<JsonValue> process_node(const schema::Registry& registry, std::string_view gql,
                               JsonValue doc, permission::Ctx ctx, SyncFnCaller* caller) {
  auto ast = gql::parse(gql);
  if (!ast) return std::unexpected(ast.error());
  auto schema = registry.lookup(ast->model);
  if (!schema) return std::unexpected(schema.error());
  // Object sub-selections at the root are flattened before the plan is built.
  pipeline::flatten_object_selections(ast->fields, ast->relations, **schema);
  Finisher finisher(registry, ctx, caller);
  if (auto ok = finisher.process_doc(doc, ast->fields, ast->relations, **schema); !ok) {
    return std::unexpected(ok.error());
  }
  JsonObject out;
  out.set("doc", std::move(doc));
  return JsonValue(std::move(out));
}

Result<PlannedRoot> planned_root(const schema::Registry& registry, const JsonValue& postprocess) {
  const JsonValue* ast_json = postprocess.get("ast");
  // The postprocess object must carry "ast", which is rebuilt into the query it was planned for.
  if (!ast_json) return fail("postprocess 缺少 ast");
  auto ast = gql::ast_from_json(*ast_json);
  if (!ast) return std::unexpected(ast.error());
  auto schema = registry.lookup(ast->model);
  if (!schema) return std::unexpected(schema.error());
  return PlannedRoot{std::move(*ast), *schema};
}

Result<JsonValue> prepare_query(const schema::Registry& registry, const JsonValue* postprocess,
                                JsonValue items, permission::Ctx ctx, SyncFnCaller* caller) {
  JsonObject out;
  // With no postprocess, items pass through unchanged with an empty fnRefs.
  if (!postprocess || postprocess->is_null()) {
    out.set("fnRefs", JsonValue(JsonArray()));
    out.set("items", std::move(items));
    return JsonValue(std::move(out));
  }
  auto root = planned_root(registry, *postprocess);
  if (!root) return std::unexpected(root.error());
  // Non-array items skip processing but still get the root's fnRefs.
  if (items.is_array()) {
    Finisher finisher(registry, ctx, caller);
    for (JsonValue& item : items.as_array()) {
      if (auto ok =
              finisher.process_doc(item, root->ast.fields, root->ast.relations, *root->schema);
          !ok) {
        return std::unexpected(ok.error());
      }
    }
  }
  JsonArray refs;
  // fnRefs lists what async_fn_refs returns for the root schema and context; the host runs those
  // itself.
  for (std::string_view ref : async_fn_refs(*root->schema, ctx)) refs.emplace_back(ref);
  out.set("fnRefs", JsonValue(std::move(refs)));
  out.set("items", std::move(items));
  return JsonValue(std::move(out));
}

}  // namespace tamarind::computes
