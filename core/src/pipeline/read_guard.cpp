#include "pipeline/read_guard.h"

#include <algorithm>
#include <string>

#include "pipeline/util.h"

namespace tamarind::pipeline {

namespace {

using permission::Ctx;
using schema::SchemaDef;

// Caller values are bounded at conversion; the walk still ends in an error, not a crash.
constexpr size_t kMaxDepth = 2000;

Result<void> refuse(std::string why) {
  return fail("ERR_PERMISSION:无访问权限（" + why + "）");
}

bool is_logical_group(std::string_view key) {
  return key == "$and" || key == "$or" || key == "$nor";
}

// `what` is 条件 or 排序.
Result<void> check_path(const SchemaDef& schema, Ctx ctx, std::string_view path,
                        std::string_view what) {
  const schema::ComputeDef* column = schema.compute(head_of(path));
  bool hidden_column = column && !permission::rule_admits(column->read, ctx);
  if (!hidden_column && permission::can_read_path(schema, ctx, path)) return {};
  return refuse(std::string(what) + "字段 " + std::string(path) + " 不可读，拒绝静默丢弃");
}

Result<const SchemaDef*> readable_target(const SchemaDef& schema, const schema::Registry& registry,
                                         Ctx ctx, std::string_view relation,
                                         std::string_view what) {
  const schema::RelationDef* rel = schema.relation(relation);
  auto target = registry.lookup(rel->model);
  if (!target) return std::unexpected(target.error());
  if (!permission::can_read_relation(schema, ctx, relation) ||
      !permission::can_read(**target, ctx)) {
    return std::unexpected(CoreError{"ERR_PERMISSION:无访问权限（" + std::string(what) + "关系 " +
                                     std::string(relation) + " 不可读）"});
  }
  return *target;
}

// A key may run through relations (`author.salary`, `posts.score`): each hop must be readable,
// and the field it ends on. A key that ends on a whole relation gives that relation's target.
Result<const SchemaDef*> key_target(const SchemaDef& schema, const schema::Registry& registry,
                                    Ctx ctx, std::string_view key, std::string_view what,
                                    size_t level) {
  if (level > kMaxDepth) return fail("条件嵌套层级过深（上限 " + std::to_string(kMaxDepth) + "）");
  std::string_view head = head_of(key);
  if (schema.relation(head)) {
    auto target = readable_target(schema, registry, ctx, head, what);
    if (!target) return std::unexpected(target.error());
    if (head.size() == key.size()) return *target;
    return key_target(**target, registry, ctx, key.substr(head.size() + 1), what, level + 1);
  }
  if (auto ok = check_path(schema, ctx, key, what); !ok) return std::unexpected(ok.error());
  return nullptr;
}

bool hides_fields(const SchemaDef& schema, Ctx ctx) {
  return std::any_of(schema.fields.begin(), schema.fields.end(),
                     [&](const auto& f) { return !permission::rule_admits(f.second.read, ctx); });
}

// Comparing or ordering by whole related documents compares their hidden fields too.
Result<void> whole_relation(const SchemaDef* target, Ctx ctx, std::string_view key,
                            std::string_view what) {
  if (!target || !hides_fields(*target, ctx)) return {};
  return refuse(std::string(what) + "整体引用关系 " + std::string(key) + "，会读到其不可读字段");
}

// A key that is not a whole relation, or one whose related documents the caller reads whole.
Result<void> key_path(const SchemaDef& schema, const schema::Registry& registry, Ctx ctx,
                      std::string_view key, std::string_view what, size_t level) {
  auto target = key_target(schema, registry, ctx, key, what, level);
  if (!target) return std::unexpected(target.error());
  return whole_relation(*target, ctx, key, what);
}

Result<void> condition_walk(const SchemaDef& schema, const schema::Registry& registry, Ctx ctx,
                            const JsonObject& condition, size_t level);

// The value a condition gives a whole relation: $elemMatch is a condition on the target, $size
// and $exists read no field; anything else compares the related documents whole.
Result<void> relation_value(const SchemaDef& target, const schema::Registry& registry, Ctx ctx,
                            std::string_view key, const JsonValue& value, size_t level) {
  if (level > kMaxDepth) return fail("条件嵌套层级过深（上限 " + std::to_string(kMaxDepth) + "）");
  bool operators = value.is_object() && !value.as_object().empty();
  if (operators) {
    for (const auto& [op, v] : value.as_object()) operators = operators && op.starts_with('$');
  }
  if (!operators) return whole_relation(&target, ctx, key, "条件");
  for (const auto& [op, v] : value.as_object()) {
    Result<void> ok;
    if (op == "$elemMatch" && v.is_object()) {
      ok = condition_walk(target, registry, ctx, v.as_object(), level + 1);
    } else if (op == "$not") {
      ok = relation_value(target, registry, ctx, key, v, level + 1);
    } else if (op != "$size" && op != "$exists") {
      ok = whole_relation(&target, ctx, key, "条件");
    }
    if (!ok) return ok;
  }
  return {};
}

// Field references of an expression: "$path", and "$$ROOT.path" / "$$CURRENT.path"; any other
// variable could stand for a value the rules hide, so it is refused.
Result<void> check_expression(const SchemaDef& schema, const schema::Registry& registry, Ctx ctx,
                              const JsonValue& expr, size_t level) {
  if (level > kMaxDepth) return fail("条件嵌套层级过深（上限 " + std::to_string(kMaxDepth) + "）");
  switch (expr.kind()) {
    case JsonValue::Kind::kNull:
    case JsonValue::Kind::kBool:
    case JsonValue::Kind::kNumber:
      return {};
    case JsonValue::Kind::kString: {
      std::string_view s = expr.as_string();
      if (!s.starts_with('$')) return {};
      if (!s.starts_with("$$")) return key_path(schema, registry, ctx, s.substr(1), "条件", level);
      for (std::string_view root : {"$$ROOT", "$$CURRENT"}) {
        if (s.starts_with(root) && s.size() > root.size() && s[root.size()] == '.') {
          return key_path(schema, registry, ctx, s.substr(root.size() + 1), "条件", level);
        }
      }
      return refuse("条件变量 " + std::string(s) + " 无法核对读权限");
    }
    case JsonValue::Kind::kArray:
      for (const JsonValue& item : expr.as_array()) {
        if (auto ok = check_expression(schema, registry, ctx, item, level + 1); !ok) return ok;
      }
      return {};
    case JsonValue::Kind::kObject:
      for (const auto& [key, item] : expr.as_object()) {
        if (auto ok = check_expression(schema, registry, ctx, item, level + 1); !ok) return ok;
      }
      return {};
  }
  return {};
}

Result<void> condition_walk(const SchemaDef& schema, const schema::Registry& registry, Ctx ctx,
                            const JsonObject& condition, size_t level) {
  if (level > kMaxDepth) return fail("条件嵌套层级过深（上限 " + std::to_string(kMaxDepth) + "）");
  for (const auto& [key, child] : condition) {
    if (is_logical_group(key)) {
      if (!child.is_array()) continue;
      for (const JsonValue& item : child.as_array()) {
        if (!item.is_object()) continue;
        if (auto ok = condition_walk(schema, registry, ctx, item.as_object(), level + 2); !ok) {
          return ok;
        }
      }
      continue;
    }
    if (key == "$not") {
      if (!child.is_object()) continue;
      if (auto ok = condition_walk(schema, registry, ctx, child.as_object(), level + 1); !ok) {
        return ok;
      }
      continue;
    }
    if (key == "$expr") {
      if (auto ok = check_expression(schema, registry, ctx, child, level + 1); !ok) return ok;
      continue;
    }
    if (key == "$comment") continue;
    // $text, $jsonSchema and the like search fields this check cannot name.
    if (key.starts_with('$')) return refuse("条件操作符 " + key + " 无法核对读权限");
    // Operators under a field ($elemMatch, $not, $regex...) stay below its head: governed by it.
    auto target = key_target(schema, registry, ctx, key, "条件", level);
    if (!target) return std::unexpected(target.error());
    if (*target) {
      if (auto ok = relation_value(**target, registry, ctx, key, child, level + 1); !ok) return ok;
    }
  }
  return {};
}

// "$path" or {"path": "$path", ...}.
Result<void> check_unwind(const SchemaDef& schema, const schema::Registry& registry, Ctx ctx,
                          const JsonValue& unwind) {
  const JsonValue* path = unwind.is_object() ? unwind.get("path") : &unwind;
  if (!path || !path->is_string() || !path->as_string().starts_with('$')) return {};
  // Unwinding compares nothing: a whole relation may be unwound.
  auto target =
      key_target(schema, registry, ctx, std::string_view(path->as_string()).substr(1), "条件", 1);
  if (!target) return std::unexpected(target.error());
  return {};
}

Result<void> check_stage(const SchemaDef& schema, const schema::Registry& registry, Ctx ctx,
                         std::string_view key, const JsonValue& body) {
  if (key == "$match") return check_condition_reads(schema, registry, ctx, body);
  if (key == "$sort") return check_sort_reads(schema, registry, ctx, body);
  if (key == "$skip" || key == "$limit") return {};
  if (key == "$unwind") return check_unwind(schema, registry, ctx, body);
  if (key == "$lookup" && relation_of_lookup(schema, registry, body)) {
    auto target = readable_target(schema, registry, ctx, *body.get_string("as"), "关系选择");
    if (!target) return std::unexpected(target.error());
    return {};
  }
  if (key == "$lookup" || key == "$unionWith" || key == "$graphLookup") {
    return refuse("$pipeline 直通阶段 " + std::string(key) +
                  " 读取其他集合，仅允许与关系选择等价的 $lookup");
  }
  return refuse("$pipeline 直通阶段 " + std::string(key) + " 无法核对读权限");
}

// A root condition's relation keys are predicates on aggregates of related documents: their
// reads are checked where they are expanded, with the fields each one reads. The rest of the
// condition stays for this check.
JsonValue without_predicates(const SchemaDef& schema, const JsonValue& c, size_t level) {
  if (!c.is_object() || level > kMaxDepth) return c;
  JsonObject out;
  for (const auto& [key, child] : c.as_object()) {
    if (schema.relation(key)) continue;
    if (key == "$not" && child.is_object() && child.as_object().size() == 1 &&
        schema.relation(child.as_object().begin()->first)) {
      continue;
    }
    if (is_logical_group(key) && child.is_array()) {
      JsonArray items;
      for (const JsonValue& item : child.as_array()) {
        items.push_back(without_predicates(schema, item, level + 2));
      }
      out.set(key, JsonValue(std::move(items)));
      continue;
    }
    out.set(key, child);
  }
  return JsonValue(std::move(out));
}

}  // namespace

Result<void> check_condition_reads(const SchemaDef& schema, const schema::Registry& registry,
                                   Ctx ctx, const JsonValue& condition) {
  if (!permission::is_restricted(ctx) || !condition.is_object()) return {};
  return condition_walk(schema, registry, ctx, condition.as_object(), 1);
}

Result<void> check_sort_reads(const SchemaDef& schema, const schema::Registry& registry, Ctx ctx,
                              const JsonValue& sort) {
  if (!permission::is_restricted(ctx) || !sort.is_object()) return {};
  for (const auto& [key, direction] : sort.as_object()) {
    if (auto ok = key_path(schema, registry, ctx, key, "排序", 1); !ok) return ok;
  }
  return {};
}

Result<void> check_passthrough_reads(const SchemaDef& schema, const schema::Registry& registry,
                                     Ctx ctx, const JsonArray& stages) {
  if (!permission::is_restricted(ctx)) return {};
  for (const JsonValue& stage : stages) {
    if (!stage.is_object()) continue;
    // Every member counts: a backend may act on any one of a malformed stage's keys.
    for (const auto& [key, body] : stage.as_object()) {
      if (auto ok = check_stage(schema, registry, ctx, key, body); !ok) return ok;
    }
  }
  return {};
}

Result<void> check_root_reads(const gql::Ast& ast, const JsonObject& params,
                              const schema::Registry& registry, Ctx ctx) {
  if (!permission::is_restricted(ctx)) return {};
  auto schema = registry.lookup(ast.model);
  if (!schema) return std::unexpected(schema.error());
  auto p = resolve_param_ref(ast.args, "pipeline", params);
  bool passthrough = p && p->is_array();
  if (auto c = resolve_param_ref(ast.args, "condition", params); c && !c->is_null()) {
    JsonValue own = passthrough ? std::move(*c) : without_predicates(**schema, *c, 1);
    if (auto ok = check_condition_reads(**schema, registry, ctx, own); !ok) return ok;
  }
  // A grouping query sorts by its keys and aliases, whose reads the grouping checks.
  auto group = resolve_param_ref(ast.args, "group", params);
  bool grouped = group && !group->is_null() && !passthrough;
  if (auto s = resolve_param_ref(ast.args, "sort", params); s && !s->is_null() && !grouped) {
    if (auto ok = check_sort_reads(**schema, registry, ctx, *s); !ok) return ok;
  }
  if (passthrough) {
    if (auto ok = check_passthrough_reads(**schema, registry, ctx, p->as_array()); !ok) return ok;
  }
  return {};
}

const schema::RelationDef* relation_of_lookup(const SchemaDef& schema,
                                              const schema::Registry& registry,
                                              const JsonValue& lookup) {
  if (!lookup.is_object()) return nullptr;
  const std::string* as = lookup.get_string("as");
  const schema::RelationDef* rel = as ? schema.relation(*as) : nullptr;
  if (!rel) return nullptr;
  const SchemaDef* target = registry.find(rel->model);
  const std::string* from = lookup.get_string("from");
  const std::string* local = lookup.get_string("localField");
  const std::string* foreign = lookup.get_string("foreignField");
  if (!target || !from || *from != target->collection || !local || *local != rel->local_field ||
      !foreign || *foreign != rel->foreign_field) {
    return nullptr;
  }
  // Nothing else: a sub-pipeline or variables would read beyond the relation's rows.
  for (const auto& [key, v] : lookup.as_object()) {
    if (key != "as" && key != "from" && key != "localField" && key != "foreignField") {
      return nullptr;
    }
  }
  return rel;
}

}  // namespace tamarind::pipeline
