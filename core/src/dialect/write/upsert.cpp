// Upserts: an INSERT that, on a conflict over one declared unique key, updates the stored row.
#include <algorithm>

#include "dialect/filter.h"
#include "dialect/translate.h"
#include "dialect/write/write.h"
#include "value/text.h"

namespace tamarind::dialect {

namespace {

constexpr std::string_view kBranches =
    "upsert 条件的 $or 有多个分支：每个分支须恰为一个已声明唯一键的等值条件，且与插入的文档取值一致"
    "（拒绝静默降级）";

// What an upsert condition pins down: the equality pairs of its conjunction, and whether it
// says anything more.
struct Condition {
  JsonObject pairs;
  bool more = false;
  const JsonArray* any = nullptr;  // the branches of a $or with several
};

Result<void> collect(const SchemaDef& schema, const JsonObject& filter, Condition& out) {
  for (const auto& [key, v] : filter) {
    if (key == "$and" && v.is_array()) {
      for (const JsonValue& part : v.as_array()) {
        if (!part.is_object()) {
          out.more = true;
        } else if (auto ok = collect(schema, part.as_object(), out); !ok) {
          return ok;
        }
      }
    } else if (key == "$or" && v.is_array() && v.as_array().size() == 1 &&
               v.as_array().front().is_object()) {
      if (auto ok = collect(schema, v.as_array().front().as_object(), out); !ok) return ok;
    } else if (key == "$or" && v.is_array() && v.as_array().size() > 1) {
      if (out.any) return fail(std::string(kBranches));
      out.any = &v.as_array();
    } else if (key.starts_with('$') || !scalar_column(schema, key)) {
      out.more = true;
    } else if (v.is_object()) {
      return fail("upsert 条件 " + key + " 需为等值（唯一键）条件");
    } else if (const JsonValue* seen = out.pairs.find(key)) {
      if (*seen != v) out.more = true;
    } else {
      out.pairs.set(key, v);
    }
  }
  return {};
}

// The declared unique key the pairs cover: `_id` first, then the unique indexes in declaration
// order. A conflict target no unique index backs is one the database cannot judge.
Result<std::vector<std::string>> conflict_target(const SchemaDef& schema, const JsonObject& pairs) {
  if (pairs.contains("_id")) return std::vector<std::string>{"_id"};
  for (const JsonValue& index : schema.indexes) {
    const JsonValue* options = index.get("options");
    const JsonValue* unique = options ? options->get("unique") : nullptr;
    const JsonValue* keys = index.get("keys");
    if (!unique || !value::is_truthy(*unique) || !keys || !keys->is_object() ||
        keys->as_object().empty()) {
      continue;
    }
    std::vector<std::string> cols;
    for (const auto& [field, dir] : keys->as_object()) {
      if (!pairs.contains(field)) break;
      cols.push_back(field);
    }
    if (cols.size() == keys->as_object().size()) return cols;
  }
  std::string names;
  for (const auto& [key, v] : pairs) names += (names.empty() ? "" : ", ") + key;
  return fail("upsert 条件 (" + names +
              ") 未覆盖任何已声明的唯一键（_id 或 unique 索引）：数据库无法以其判定冲突");
}

// Each branch names one declared unique key, with the values the created document carries: a
// stored document any branch matches then holds a key of the created one.
Result<void> check_branches(const SchemaDef& schema, const JsonArray& branches,
                            const JsonObject& doc) {
  for (const JsonValue& branch : branches) {
    if (!branch.is_object()) return fail(std::string(kBranches));
    Condition one;
    if (auto ok = collect(schema, branch.as_object(), one); !ok) return ok;
    if (one.more || one.any || one.pairs.empty()) return fail(std::string(kBranches));
    auto target = conflict_target(schema, one.pairs);
    if (!target || target->size() != one.pairs.size()) return fail(std::string(kBranches));
    for (const auto& [key, v] : one.pairs) {
      const JsonValue* carried = doc.find(key);
      if (v.is_null() || !carried || *carried != v) return fail(std::string(kBranches));
    }
  }
  return {};
}

// The document the insert branch creates: the condition's pairs, then $setOnInsert and $set.
Result<JsonValue> inserted(const SchemaDef& schema, const JsonObject& update,
                           const JsonObject& pairs, const std::vector<std::string>& target) {
  JsonObject doc = pairs;
  for (std::string_view op : {"$setOnInsert", "$set"}) {
    const JsonValue* fields = update.find(op);
    if (!fields || !fields->is_object()) continue;
    for (const auto& [name, v] : fields->as_object()) {
      if (name.find('.') != std::string::npos) {
        if (schema.field(value::head_of(name))) {
          return fail("translate: SQL 后端不支持写入嵌套路径 " + name + "（拒绝静默丢弃）");
        }
        continue;
      }
      if (v.is_null()) continue;
      if (std::ranges::find(target, name) != target.end()) {
        if (*pairs.find(name) != v) {
          return fail("translate: upsert 不能改写冲突目标的唯一键 " + name);
        }
        continue;
      }
      doc.set(name, v);
    }
  }
  const JsonValue* id = doc.find("_id");
  if (!id || id->is_null()) {
    return fail("upsert 的插入分支没有 _id：请在条件或数据中提供 _id，或为 schema 配置 idPrefix");
  }
  return JsonValue(std::move(doc));
}

void append_params(JsonArray& to, JsonArray& from) {
  for (JsonValue& p : from) to.push_back(std::move(p));
}

// A condition that matches through any of several unique keys: the first stored document it
// matches is updated; when none was, the document is inserted. A conflict of that insert means
// the update already wrote the key, or another key is taken: nothing is inserted then, and the
// host sees no row.
Result<std::vector<SqlStatement>> upsert_any(const Dialect& d, const SchemaDef& schema,
                                             const JsonValue& filter, const JsonValue& update,
                                             const Condition& cond) {
  auto doc = inserted(schema, update.as_object(), cond.pairs, {});
  if (!doc) return std::unexpected(doc.error());
  if (auto ok = check_branches(schema, *cond.any, doc->as_object()); !ok) {
    return std::unexpected(ok.error());
  }
  JsonObject only_set;
  const JsonValue* set_fields = update.get("$set");
  only_set.set("$set", set_fields ? *set_fields : JsonValue(JsonObject()));
  auto out =
      translate_find_one_and_update(d, schema, filter, JsonValue(std::move(only_set)), nullptr);
  if (!out) {
    if (out.error().message == "没有提供要更新的字段") return fail("upsert 无冲突更新字段");
    return out;
  }
  auto insert = insert_statement(d, schema, {&*doc}, {}, false);
  if (!insert) return std::unexpected(insert.error());
  auto back = read_back(d, schema);
  if (!back) return std::unexpected(back.error());
  if (d.update_returning()) {
    insert->text += " ON CONFLICT DO NOTHING";
    add_returning(d, schema, *insert, std::move(*back));
    out->push_back(std::move(*insert));
    return out;
  }
  // Without RETURNING the update left the changed row's key in a variable: the insert runs only
  // when it is unset, and a conflict is then an error, as in MongoDB.
  std::string& text = insert->text;
  constexpr std::string_view kValues = " VALUES (";
  size_t at = text.find(kValues);
  text = text.substr(0, at) + " SELECT " +
         text.substr(at + kValues.size(), text.size() - at - kValues.size() - 1) +
         " FROM DUAL WHERE " + std::string(kRowVariable) + " IS NULL";
  uint32_t counter = 0;
  back->text += " WHERE t." + d.quote_ident(key_column(schema)) + " = " +
                d.bare_placeholder(counter) + " AND " + std::string(kRowVariable) + " IS NULL";
  back->params.push_back(*doc->get("_id"));
  out->push_back(std::move(*insert));
  out->push_back(std::move(*back));
  return out;
}

}  // namespace

Result<std::vector<SqlStatement>> translate_upsert(const Dialect& d, const SchemaDef& schema,
                                                   const JsonValue& filter, const JsonValue& update,
                                                   const JsonValue* options) {
  if (!filter.is_object()) return fail("upsert 需要条件对象");
  // The backend's read-back finds the written row through the core's own key column.
  if (!d.update_returning() && key_column(schema) != "_id")
    return fail("translate: 该后端的 upsert 仅支持以 _id 列为主键的表");
  if (const std::string* ret = options ? options->get_string("returnDocument") : nullptr;
      ret && *ret == "before") {
    return fail("translate: SQL 后端只能返回更新后的文档（returnDocument: before 不受支持）");
  }
  if (!update.is_object()) return fail("update 必须是对象");
  for (const auto& [op, fields] : update.as_object()) {
    if (op != "$set" && op != "$setOnInsert") {
      return fail("translate: upsert 仅支持 $set/$setOnInsert（" + op + " 拒绝静默丢弃）");
    }
  }
  Condition cond;
  if (auto ok = collect(schema, filter.as_object(), cond); !ok) return std::unexpected(ok.error());
  if (cond.any) return upsert_any(d, schema, filter, update, cond);
  if (cond.pairs.empty()) return fail("upsert 需要唯一键条件（_id 或 unique 索引字段）");
  auto target = conflict_target(schema, cond.pairs);
  if (!target) return std::unexpected(target.error());
  for (const std::string& col : *target) {
    if (cond.pairs.find(col)->is_null())
      return fail("upsert 条件 " + col + " 需为等值（唯一键）条件");
  }
  cond.more = cond.more || cond.pairs.size() > target->size();

  auto doc = inserted(schema, update.as_object(), cond.pairs, *target);
  if (!doc) return std::unexpected(doc.error());
  std::string_view alias = d.upsert_row_alias();
  auto stmt = insert_statement(d, schema, {&*doc}, alias, false);
  if (!stmt) return std::unexpected(stmt.error());
  // The stored row is read through the alias, or by the table's own name where the INSERT takes
  // no alias.
  std::string row = alias.empty() ? table_ref(d, schema) : std::string(alias);
  uint32_t counter = static_cast<uint32_t>(stmt->params.size());

  JsonObject only_set;
  const JsonValue* set_fields = update.get("$set");
  only_set.set("$set", set_fields ? *set_fields : JsonValue(JsonObject()));
  JsonValue set_update(std::move(only_set));
  bool guarded = cond.more || d.upsert_guarded();
  SqlCond guard;
  auto build_guard = [&]() -> Result<void> {
    if (!guarded) return {};
    FilterContext ctx{d, row, schema_resolver(schema), counter, {}, nullptr};
    auto where = translate_filter(ctx, filter);
    if (!where) return std::unexpected(where.error());
    guard = std::move(*where);
    return {};
  };
  if (d.upsert_guard_first()) {
    if (auto ok = build_guard(); !ok) return std::unexpected(ok.error());
  }
  auto set = build_set_clause(d, schema, set_update, counter, row);
  if (!set) {
    if (set.error().message == "没有提供要更新的字段") return fail("upsert 无冲突更新字段");
    return std::unexpected(set.error());
  }
  if (!d.upsert_guard_first()) {
    if (auto ok = build_guard(); !ok) return std::unexpected(ok.error());
  }
  std::vector<std::string> quoted;
  for (const std::string& col : *target) quoted.push_back(d.quote_ident(field_column(schema, col)));
  stmt->text += d.upsert_tail(quoted, set->assignments, guard.sql);
  if (d.upsert_guard_first()) {
    append_params(stmt->params, guard.params);
    append_params(stmt->params, set->params);
  } else {
    append_params(stmt->params, set->params);
    append_params(stmt->params, guard.params);
  }

  auto back = read_back(d, schema);
  if (!back) return std::unexpected(back.error());
  std::vector<SqlStatement> out;
  if (d.update_returning()) {
    add_returning(d, schema, *stmt, std::move(*back));
    out.push_back(std::move(*stmt));
    return out;
  }
  // Read back by the primary key: the stored row's, or the inserted one's.
  uint32_t back_counter = 0;
  back->text += " WHERE " + d.upsert_written(d.bare_placeholder(back_counter));
  back->params.push_back(*doc->get("_id"));
  SqlStatement reset;
  reset.text = d.upsert_reset();
  out.push_back(std::move(reset));
  out.push_back(std::move(*stmt));
  out.push_back(std::move(*back));
  return out;
}

}  // namespace tamarind::dialect
