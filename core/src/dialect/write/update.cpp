/*
 * Translates updateMany and findOneAndUpdate into UPDATE statements and dispatches every write
 * kind. build_set_clause walks the update's operators and feeds each field to a SetBuilder, which
 * validates it, builds column = value assignments with bound values and, in finish(), rewrites
 * __present when the schema keeps it. One counter runs through the SET list and then the WHERE
 * part, and the params are appended in that same order, so placeholders and values line up.
 * translate_find_one_and_update limits the update to one row and reads it back, through RETURNING
 * where the dialect has it, else through a session variable set by the update and a following
 * SELECT.
 */
#include <set>

#include "dialect/filter.h"
#include "dialect/select/select.h"
#include "dialect/translate.h"
#include "dialect/write/write.h"
#include "value/text.h"

namespace tamarind::dialect {

namespace {

constexpr std::string_view kPresent = "__present";

enum class Op { kSet, kInc, kUnset, kSkip };

// $setOnInsert maps to kSkip, which build_set_clause ignores; any other key fails.
Result<Op> op_of(std::string_view key) {
  if (key == "$set") return Op::kSet;
  if (key == "$inc") return Op::kInc;
  if (key == "$unset") return Op::kUnset;
  if (key == "$setOnInsert") return Op::kSkip;
  return fail("translate: 不支持的操作符 " + std::string(key) +
              "（写路径仅支持 $set/$inc/$unset）");
}

// Shares the caller's placeholder counter; add() is called once per field, then finish() once.
class SetBuilder {
 public:
  SetBuilder(const Dialect& d, const SchemaDef& schema, uint32_t& counter,
             std::string_view row_alias)
      : d_(d), schema_(schema), counter_(counter), row_alias_(row_alias) {}

  // `_id` is refused even when declared; an undeclared name is dropped unless it is a dotted path
  // under a declared field, which fails. A $set to null writes nothing and does not count as
  // naming the field.
  Result<void> add(Op op, const std::string& name, const JsonValue& v) {
    const schema::FieldDef* f = schema_.field(name);
    if (name == "_id") return fail("translate: 更新不能改写 _id");
    if (!f) {
      // Undeclared keys have no column, as on insert; a path below a declared field would be
      // lost the same way, which is refused instead.
      if (name.find('.') != std::string::npos && schema_.field(value::head_of(name))) {
        return fail("translate: SQL 后端不支持写入嵌套路径 " + name + "（拒绝静默丢弃）");
      }
      return {};
    }
    if (op == Op::kSet && v.is_null()) return {};
    if (auto ok = check_present_name(schema_, name); !ok) return ok;
    // A name under two operators fails, e.g. a in both $set and $inc.
    if (!named_.insert(name).second) {
      return fail("translate: 字段 " + name + " 出现在多个更新操作符中");
    }
    switch (op) {
      case Op::kSet:
        return assign(name, v, false);
      case Op::kInc:
        if (f->type == "array" || f->type == "object") {
          return fail("SQL 后端不支持对 object/array 字段 \"" + name +
                      "\" 执行 $inc（JSON 列无法数值自增）");
        }
        if (!v.is_number()) return fail("translate: $inc 的值必须是数字: " + name);
        return assign(name, v, true);
      case Op::kUnset:
        // The $unset value is ignored; the column becomes NULL and the name is taken out of
        // __present.
        out_.assignments.emplace_back(d_.quote_ident(field_column(schema_, name)), "NULL");
        unset_.push_back(name);
        return {};
      case Op::kSkip:
        break;
    }
    return {};
  }

  // The list of present fields keeps one entry per field: each written name is taken out, then
  // the set ones are added back. Names are bound, never written into the text.
  Result<SetClause> finish() {
    // Fails when every field was dropped, e.g. only undeclared keys, $set nulls or $setOnInsert.
    if (set_.empty() && unset_.empty()) return fail("没有提供要更新的字段");
    if (keeps_presence(schema_)) presence();
    // Assignments are joined in the order added, with the __present one last.
    for (const auto& [col, value] : out_.assignments) {
      if (!out_.text.empty()) out_.text += ", ";
      out_.text += col + " = " + value;
    }
    return std::move(out_);
  }

 private:
  // NULL and ",," both start as ","; each unset and set name is taken out, then each set name
  // appended. Example: ",a,b," with $set b and $unset a: removing ",a," gives ",b,", removing
  // ",b," gives ",", appending "b," gives ",b,". Params follow the placeholder order: unset
  // removals, set removals, set additions.
  void presence() {
    std::string column = d_.quote_ident(kPresent);
    std::string expr = "COALESCE(NULLIF(" + qualified(d_, row_alias_, kPresent) + ", ',,'), ',')";
    auto take_out = [&](const std::string& name) {
      expr = "REPLACE(" + expr + ", " + d_.bare_placeholder(counter_) + ", ',')";
      out_.params.emplace_back("," + name + ",");
    };
    for (const std::string& name : unset_) take_out(name);
    for (const std::string& name : set_) take_out(name);
    for (const std::string& name : set_) {
      expr = d_.concat(expr, d_.bare_placeholder(counter_));
      out_.params.emplace_back(name + ",");
    }
    out_.assignments.emplace_back(column, std::move(expr));
  }

  // For $inc the value is COALESCE(col, 0) + ?, so a NULL column counts as 0: NULL with $inc 5
  // becomes 5. The placeholder is made before its value is pushed, keeping both in order.
  Result<void> assign(const std::string& name, const JsonValue& v, bool increment) {
    auto bound = column_value(schema_, name, v);
    if (!bound) return std::unexpected(bound.error());
    std::string column = d_.quote_ident(field_column(schema_, name));
    std::string value;
    if (increment) value = "COALESCE(" + column + ", 0) + ";
    value += d_.bare_placeholder(counter_);
    out_.assignments.emplace_back(std::move(column), std::move(value));
    out_.params.push_back(std::move(*bound));
    set_.push_back(name);
    return {};
  }

  const Dialect& d_;
  const SchemaDef& schema_;
  uint32_t& counter_;
  std::string_view row_alias_;
  SetClause out_;
  // Names already written by any operator, for the duplicate check.
  std::set<std::string, std::less<>> named_;
  // $set and $inc names in order; unset_ holds the $unset ones.
  std::vector<std::string> set_;
  std::vector<std::string> unset_;
};

}  // namespace

Result<SetClause> build_set_clause(const Dialect& d, const SchemaDef& schema,
                                   const JsonValue& update, uint32_t& counter,
                                   std::string_view row_alias) {
  if (!update.is_object()) return fail("update 必须是对象");
  if (update.as_object().empty()) return fail("没有提供要更新的字段");
  SetBuilder set(d, schema, counter, row_alias);
  for (const auto& [key, fields] : update.as_object()) {
    auto op = op_of(key);
    if (!op) return std::unexpected(op.error());
    if (*op == Op::kSkip || !fields.is_object()) continue;
    for (const auto& [name, v] : fields.as_object()) {
      if (auto ok = set.add(*op, name, v); !ok) return std::unexpected(ok.error());
    }
  }
  return set.finish();
}

namespace {

Result<SqlCond> where_of(const Dialect& d, const SchemaDef& schema, const JsonValue& filter,
                         uint32_t& counter) {
  // Every caveat is an error here: a write must not reach rows its filter would not.
  FilterContext ctx{d, "t", schema_resolver(schema), counter, {}, nullptr};
  // A null filter is read as an empty object; the alias "t" matches the one update_head gives the
  // table.
  static const JsonValue kEmpty = JsonValue(JsonObject());
  return translate_filter(ctx, filter.is_null() ? kEmpty : filter);
}

// Moves each element out, leaving from's elements moved-from.
void append_params(JsonArray& to, JsonArray& from) {
  for (JsonValue& p : from) to.push_back(std::move(p));
}

// The head of an UPDATE and its SET list; the caller adds the WHERE part.
Result<SqlStatement> update_head(const Dialect& d, const SchemaDef& schema, const JsonValue& update,
                                 uint32_t& counter) {
  // No row alias is passed for the __present reference.
  auto set = build_set_clause(d, schema, update, counter, {});
  if (!set) return std::unexpected(set.error());
  SqlStatement stmt;
  stmt.text = "UPDATE " + table_ref(d, schema) + " AS t SET " + set->text;
  stmt.params = std::move(set->params);
  stmt.is_write = true;
  return stmt;
}

}  // namespace

// An unfiltered find of every field with no projection; callers add a WHERE or take its row shape,
// and its notes are dropped.
Result<SqlStatement> read_back(const Dialect& d, const SchemaDef& schema) {
  ReadNotes notes;
  static const JsonValue kEmpty = JsonValue(JsonObject());
  return translate_find(d, schema, kEmpty, JsonValue(), notes);
}

// back must have a row shape. Each of its columns is returned by its root field's column, renamed
// to the shape's alias when they differ, with the alias recorded in returning; __present is added
// when kept.
void add_returning(const Dialect& d, const SchemaDef& schema, SqlStatement& stmt,
                   SqlStatement&& back) {
  stmt.text += " RETURNING ";
  bool first = true;
  for (const ColumnShape& c : back.row_shape->columns) {
    if (!first) stmt.text += ", ";
    first = false;
    std::string_view column = field_column(schema, c.path.front());
    stmt.text += d.quote_ident(column);
    if (c.alias != column) stmt.text += " AS " + d.quote_ident(c.alias);
    stmt.returning.push_back(c.alias);
  }
  if (keeps_presence(schema)) {
    stmt.text += (first ? "" : ", ") + d.quote_ident(kPresent);
    stmt.returning.emplace_back(kPresent);
  }
  stmt.row_shape = std::move(back.row_shape);
}

// An empty filter adds no WHERE, so every row is updated.
Result<SqlStatement> translate_update_many(const Dialect& d, const SchemaDef& schema,
                                           const JsonValue& filter, const JsonValue& update) {
  uint32_t counter = 0;
  auto stmt = update_head(d, schema, update, counter);
  if (!stmt) return stmt;
  auto where = where_of(d, schema, filter, counter);
  if (!where) return std::unexpected(where.error());
  if (!where->empty()) stmt->text += " WHERE " + where->sql;
  append_params(stmt->params, where->params);
  return stmt;
}

Result<std::vector<SqlStatement>> translate_find_one_and_update(const Dialect& d,
                                                                const SchemaDef& schema,
                                                                const JsonValue& filter,
                                                                const JsonValue& update,
                                                                const JsonValue* options) {
  // Only "before" is refused; any other or absent value reads back the updated row.
  if (const std::string* ret = options ? options->get_string("returnDocument") : nullptr;
      ret && *ret == "before") {
    return fail("translate: SQL 后端只能返回更新后的文档（returnDocument: before 不受支持）");
  }
  uint32_t counter = 0;
  auto stmt = update_head(d, schema, update, counter);
  if (!stmt) return std::unexpected(stmt.error());
  // The SET list also assigns the key to itself through the variable, which stores the updated
  // row's key.
  if (!d.update_returning()) {
    std::string key = d.quote_ident(key_column(schema));
    stmt->text += ", " + key + " = (" + std::string(kRowVariable) + " := " + key + ")";
  }
  auto where = where_of(d, schema, filter, counter);
  if (!where) return std::unexpected(where.error());
  auto back = read_back(d, schema);
  if (!back) return std::unexpected(back.error());
  // The quoted key column, compared in the WHERE part and in the read back.
  std::string id = d.quote_ident(key_column(schema));
  std::vector<SqlStatement> out;
  if (d.update_returning()) {
    // Exactly one row: the first the filter reaches, picked by its key.
    stmt->text += " WHERE t." + id + " IN (SELECT t." + id + " FROM " + table_ref(d, schema) +
                  " AS t" + (where->empty() ? "" : " WHERE " + where->sql) + " LIMIT 1)";
    append_params(stmt->params, where->params);
    add_returning(d, schema, *stmt, std::move(*back));
    out.push_back(std::move(*stmt));
    return out;
  }
  // Without RETURNING the changed row's key is kept in a session variable, cleared first so
  // that an update reaching no row reads back nothing.
  SqlStatement clear;
  // Three statements in this order: clear the variable, update at most one row, select the row
  // whose key the variable holds.
  clear.text = "SET " + std::string(kRowVariable) + " = NULL";
  out.push_back(std::move(clear));
  if (!where->empty()) stmt->text += " WHERE " + where->sql;
  stmt->text += " LIMIT 1";
  append_params(stmt->params, where->params);
  out.push_back(std::move(*stmt));
  // Reads back the row whose key the update stored.
  back->text += " WHERE t." + id + " = " + std::string(kRowVariable);
  out.push_back(std::move(*back));
  return out;
}

namespace {

// Only a boolean true upsert counts; nullptr otherwise.
const JsonValue* options_upsert(const JsonValue& cmd) {
  const JsonValue* options = cmd.get("options");
  const JsonValue* upsert = options ? options->get("upsert") : nullptr;
  return upsert && upsert->is_bool() && upsert->as_bool() ? upsert : nullptr;
}

}  // namespace

// Absent filter, update and doc read as empty objects, while docs and options are passed as
// pointers that may be null.
Result<std::vector<SqlStatement>> translate_write(const Dialect& d, const SchemaDef& schema,
                                                  WriteKind kind, const JsonValue& cmd) {
  static const JsonValue kEmpty = JsonValue(JsonObject());
  auto key = [&](std::string_view name) -> const JsonValue& {
    const JsonValue* v = cmd.get(name);
    return v ? *v : kEmpty;
  };
  auto one = [](Result<SqlStatement> s) -> Result<std::vector<SqlStatement>> {
    if (!s) return std::unexpected(s.error());
    std::vector<SqlStatement> out;
    out.push_back(std::move(*s));
    return out;
  };
  switch (kind) {
    case WriteKind::kInsertOne:
      return one(translate_insert_one(d, schema, key("doc")));
    case WriteKind::kInsertMany: {
      // Replacement only when upsertById is boolean true.
      const JsonValue* replace = cmd.get("upsertById");
      return one(translate_insert_many(d, schema, cmd.get("docs"),
                                       replace && replace->is_bool() && replace->as_bool()));
    }
    case WriteKind::kUpdateMany:
      return one(translate_update_many(d, schema, key("filter"), key("update")));
    case WriteKind::kFindOneAndUpdate:
      if (const JsonValue* upsert = options_upsert(cmd); upsert) {
        return translate_upsert(d, schema, key("filter"), key("update"), cmd.get("options"));
      }
      return translate_find_one_and_update(d, schema, key("filter"), key("update"),
                                           cmd.get("options"));
  }
  // Reached only for a kind outside the enum's cases.
  return fail("translate: 未支持的写命令");
}

}  // namespace tamarind::dialect
