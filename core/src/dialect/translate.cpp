#include "dialect/translate.h"

#include "dialect/filter.h"
#include "dialect/select/select.h"

namespace tamarind::dialect {

namespace {

using value::JsonObject;

std::string_view text_of(const JsonValue& cmd, std::string_view key, std::string_view dflt) {
  const std::string* s = cmd.get_string(key);
  return s ? std::string_view(*s) : dflt;
}

Result<SqlStatement> translate_delete(const Dialect& d, const SchemaDef& schema,
                                      const JsonValue& cmd) {
  const JsonValue* filter = cmd.get("filter");
  JsonValue empty = JsonValue(JsonObject());
  uint32_t counter = 0;
  FilterContext ctx{d, "t", schema_resolver(schema), counter, {}, nullptr};
  auto cond = translate_filter(ctx, filter ? *filter : empty);
  if (!cond) return std::unexpected(cond.error());
  SqlStatement stmt;
  stmt.text = d.delete_from(table_ref(d, schema));
  if (!cond->empty()) stmt.text += " WHERE " + cond->sql;
  stmt.params = std::move(cond->params);
  stmt.is_write = true;
  return stmt;
}

}  // namespace

std::string table_ref(const Dialect& d, const SchemaDef& schema) {
  if (schema.namespace_ && !schema.namespace_->empty()) {
    return d.quote_ident(*schema.namespace_) + "." + d.quote_ident(schema.collection);
  }
  return d.quote_ident(schema.collection);
}

Result<LocatedSchema> locate_command(const schema::Registry& registry, const JsonValue& cmd) {
  std::string_view collection = text_of(cmd, "collection", "");
  std::string_view source = text_of(cmd, "source", "default");
  const std::string* ns = cmd.get_string("namespace");
  std::optional<std::string> lookup_ns;
  if (ns && !ns->empty()) lookup_ns = *ns;
  auto found = registry.locate_for_command(source, lookup_ns, collection);
  if (!found) return std::unexpected(found.error());
  LocatedSchema located{*found, std::nullopt};
  const std::optional<std::string>& own = (*found)->namespace_;
  bool same = !ns || (own ? *own == *ns : ns->empty());
  if (!same) {
    located.overridden = **found;
    located.overridden->namespace_ = *ns;
  }
  return located;
}

Result<JsonValue> translate(const schema::Registry& registry, const Dialect& d,
                            const JsonValue& cmd) {
  std::string kind(text_of(cmd, "kind", ""));
  bool read =
      kind == "find" || kind == "findOne" || kind == "aggregate" || kind == "countDocuments";
  if (kind == "insertOne" || kind == "insertMany" || kind == "updateMany" ||
      kind == "findOneAndUpdate") {
    return fail("translate: 写命令 " + kind + " 的 SQL 翻译尚未实现（拒绝静默丢弃）");
  }
  if (!read && kind != "deleteMany") {
    return fail("translate: 未支持的命令 kind = " + kind);
  }
  auto located = locate_command(registry, cmd);
  if (!located) return std::unexpected(located.error());
  const SchemaDef& schema = located->get();
  ReadNotes notes;
  Result<SqlStatement> stmt = std::unexpected(CoreError{});
  JsonValue null_value;
  if (kind == "find" || kind == "findOne") {
    const JsonValue* filter = cmd.get("filter");
    const JsonValue* projection = cmd.get("projection");
    stmt = translate_find(d, schema, filter ? *filter : null_value,
                          projection ? *projection : null_value, notes);
  } else if (kind == "countDocuments") {
    const JsonValue* filter = cmd.get("filter");
    stmt = translate_count(d, schema, filter ? *filter : null_value, notes);
  } else if (kind == "aggregate") {
    const JsonValue* pipeline = cmd.get("pipeline");
    JsonArray empty;
    stmt = translate_aggregate(d, schema,
                               pipeline && pipeline->is_array() ? pipeline->as_array() : empty,
                               registry, notes);
  } else {
    stmt = translate_delete(d, schema, cmd);
  }
  if (!stmt) return std::unexpected(stmt.error());
  JsonObject out;
  out.reserve(4);
  out.set("backend", JsonValue(d.name()));
  JsonArray stmts;
  stmts.push_back(std::move(*stmt).to_json());
  out.set("stmts", JsonValue(std::move(stmts)));
  out.set("unsupported", JsonValue(std::move(notes.unsupported)));
  JsonArray warnings;
  for (std::string& w : notes.warnings) warnings.emplace_back(std::move(w));
  out.set("warnings", JsonValue(std::move(warnings)));
  return JsonValue(std::move(out));
}

JsonValue SqlStatement::to_json() && {
  JsonObject o;
  o.reserve(5);
  o.set("isWrite", JsonValue(is_write));
  o.set("params", JsonValue(std::move(params)));
  JsonArray ret;
  ret.reserve(returning.size());
  for (std::string& r : returning) ret.emplace_back(std::move(r));
  o.set("returning", JsonValue(std::move(ret)));
  o.set("rowShape", row_shape ? row_shape_to_json(std::move(*row_shape)) : JsonValue());
  o.set("text", JsonValue(std::move(text)));
  return JsonValue(std::move(o));
}

}  // namespace tamarind::dialect
