#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "gql/ast.h"
#include "permission/permission.h"
#include "schema/registry.h"
#include "value/json_value.h"

namespace tamarind::computes {

using value::JsonValue;

// The host's synchronous computed-column functions. The core holds no Python: the binding
// implements this over its table of callables.
class SyncFnCaller {
 public:
  virtual ~SyncFnCaller() = default;
  // The function's result for `doc`, or its failure as a message.
  virtual Result<JsonValue> call(std::string_view fn_ref, const JsonValue& doc) = 0;
  // Asynchronous columns are the host's to run; met on a synchronous path they only fail.
  static CoreError call_async(std::string_view fn_ref);
};

// 0 for the integer types, "" for strings, false, [] and {}; none for other type names.
std::optional<JsonValue> type_zero_value(std::string_view type);

// The function name of a computed column: its declared fnRef, else its own name.
std::string_view fn_ref_of(std::string_view name, const schema::ComputeDef& def);

// Write path: every declared field's default or zero value, then every synchronous column.
Result<JsonValue> apply_defaults_and_computes(JsonValue doc, const schema::SchemaDef& schema,
                                              SyncFnCaller* caller);

// Read path, one query result at a time. A selection is what the query asked of one level:
// its fields (object sub-selections already flattened into dotted paths) and its relations.
class Finisher {
 public:
  Finisher(const schema::Registry& registry, permission::Ctx ctx, SyncFnCaller* caller);
  ~Finisher();
  Finisher(const Finisher&) = delete;
  Finisher& operator=(const Finisher&) = delete;

  // Defaults, synchronous columns, descent into relations, then trimming to what was selected
  // and what the context may read; in place.
  Result<void> process_doc(JsonValue& doc, const std::vector<std::string>& fields,
                           const std::vector<gql::RelAst>& relations,
                           const schema::SchemaDef& schema);

  // The plan of one selection level on one schema. The binding runs it on host objects in
  // place, so it is public; the core's own run is process_doc.
  struct Level {
    struct Sync {
      std::string_view name, fn_ref;
      std::optional<JsonValue> zero;
    };
    struct Nested {
      std::string head, rest;
      JsonValue fill;
    };
    struct Rel {
      const gql::RelAst* sel;
      const schema::RelationDef* def;
      const schema::SchemaDef* target;
      bool keep_id;
    };
    struct Group {
      std::string head;
      std::vector<std::string> rests;  // first segments of the selected sub-paths
    };

    // The selection with sub-selections of object fields turned into dotted paths, when it
    // has any (a relation's selection arrives as the query wrote it).
    std::optional<std::pair<std::vector<std::string>, std::vector<gql::RelAst>>> flattened;
    std::vector<Sync> sync;
    std::vector<std::pair<std::string_view, const JsonValue*>> defaults;
    std::vector<Nested> nested;
    std::vector<Rel> relations;
    // Nothing selected (a relation injected whole for an asynchronous column): every key stays
    // but those the context may not read.
    bool whole = false;
    std::vector<std::string> keep;  // sorted; when not whole
    std::vector<std::string> drop;  // sorted; when whole
    // Names whose rule is tested on each document (owner rules).
    std::vector<std::pair<std::string_view, const schema::RoleList*>> per_doc;
    std::vector<Group> groups;
  };

  // The plan of a selection, built on first use; `key` names the selection (its field list).
  Result<const Level*> level(const void* key, const std::vector<std::string>& fields,
                             const std::vector<gql::RelAst>& relations,
                             const schema::SchemaDef& schema);
  permission::Ctx ctx() const { return ctx_; }

 private:
  void trim(JsonValue& doc, const Level& lv) const;

  const schema::Registry& registry_;
  permission::Ctx ctx_;
  SyncFnCaller* caller_;
  // Built on first use per selection, so the plan of a level costs once per call, not per doc.
  std::vector<std::pair<const void*, std::unique_ptr<Level>>> levels_;
};

// {doc}: one document of a query on `gql`'s root model.
Result<JsonValue> process_node(const schema::Registry& registry, std::string_view gql,
                               JsonValue doc, permission::Ctx ctx, SyncFnCaller* caller);

// {items, fnRefs}: finalize phase one over a plan's postprocess object.
// The query a postprocess object was planned for, and its root model.
struct PlannedRoot {
  gql::Ast ast;
  const schema::SchemaDef* schema;
};
Result<PlannedRoot> planned_root(const schema::Registry& registry, const JsonValue& postprocess);

Result<JsonValue> prepare_query(const schema::Registry& registry, const JsonValue* postprocess,
                                JsonValue items, permission::Ctx ctx, SyncFnCaller* caller);

}  // namespace tamarind::computes
