/*
 * Turns one JSON command into SQL statements for a dialect. translate_command reads "kind":
 * insertOne, insertMany, updateMany and findOneAndUpdate go to translate_write_command, while
 * find, findOne, countDocuments, aggregate and deleteMany go through locate_command to their
 * translator; any other kind fails. locate_command resolves the schema from collection, source and
 * namespace, copying it when the command names a different namespace. Read and delete results are
 * checked against the dialect's parameter limit and wrapped in a Translation, which to_json
 * consumes into {backend, stmts, unsupported, warnings}.
 */
#include "dialect/translate.h"

#include "dialect/filter.h"
#include "dialect/select/select.h"
#include "dialect/write/write.h"

namespace tamarind::dialect {

using namespace std::string_view_literals;

namespace {

using value::JsonObject;

// The returned view points into cmd, or is dflt when get_string yields nothing, so cmd must
// outlive it.
std::string_view text_of(const JsonValue& cmd, std::string_view key, std::string_view dflt) {
  const std::string* s = cmd.get_string(key);
  return s ? std::string_view(*s) : dflt;
}

// A missing filter is read as an empty object; an empty condition adds no WHERE, so the DELETE
// reaches every row. The alias "t" is the one the filter's column references use.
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

// Only these four kinds are writes; deleteMany and every read kind give nullopt and take the read
// path.
std::optional<WriteKind> write_kind(std::string_view kind) {
  if (kind == "insertOne"sv) return WriteKind::kInsertOne;
  if (kind == "insertMany"sv) return WriteKind::kInsertMany;
  if (kind == "updateMany"sv) return WriteKind::kUpdateMany;
  if (kind == "findOneAndUpdate"sv) return WriteKind::kFindOneAndUpdate;
  return std::nullopt;
}

}  // namespace

// The first statement becomes stmt and the rest go to then in order; front() relies on
// translate_write returning a non-empty list.
Result<Translation> translate_write_command(const schema::Registry& registry, const Dialect& d,
                                            WriteKind kind, const JsonValue& cmd) {
  auto located = locate_command(registry, cmd);
  if (!located) return std::unexpected(located.error());
  auto stmts = translate_write(d, located->get(), kind, cmd);
  if (!stmts) return std::unexpected(stmts.error());
  Translation t{d.name(), std::move(stmts->front()), {}, {}};
  for (size_t i = 1; i < stmts->size(); ++i) t.then.push_back(std::move((*stmts)[i]));
  return t;
}

// For example namespace "tenant1" and collection "users" give the two quoted names joined by ".";
// an absent or empty namespace gives the quoted collection alone.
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
  // An empty namespace is looked up as none at all.
  auto found = registry.locate_for_command(source, lookup_ns, collection);
  if (!found) return std::unexpected(found.error());
  LocatedSchema located{*found, std::nullopt};
  const std::optional<std::string>& own = (*found)->namespace_;
  // The registry's schema is used as is when the command gives no namespace, gives the schema's
  // own, or gives an empty one to a schema without one; otherwise a copy carries the command's
  // namespace, and an empty one there leaves table_ref unqualified.
  bool same = !ns || (own ? *own == *ns : ns->empty());
  if (!same) {
    located.overridden = **found;
    located.overridden->namespace_ = *ns;
  }
  return located;
}

Result<Translation> translate_command(const schema::Registry& registry, const Dialect& d,
                                      const JsonValue& cmd) {
  // An absent kind reads as "", which matches nothing and fails as unsupported.
  std::string kind(text_of(cmd, "kind", ""));
  bool read = kind == "find"sv || kind == "findOne"sv || kind == "aggregate"sv ||
              kind == "countDocuments"sv;
  if (auto write = write_kind(kind)) return translate_write_command(registry, d, *write, cmd);
  if (!read && kind != "deleteMany") {
    return fail("translate: 未支持的命令 kind = " + kind);
  }
  auto located = locate_command(registry, cmd);
  if (!located) return std::unexpected(located.error());
  const SchemaDef& schema = located->get();
  ReadNotes notes;
  // Starts as an error so every branch must assign it; the final else is deleteMany, the only kind
  // left after the check above.
  Result<SqlStatement> stmt = std::unexpected(CoreError{});
  // Passed for an absent filter or projection; it lives to the end of the function so the
  // references stay valid.
  JsonValue null_value;
  if (kind == "find"sv || kind == "findOne"sv) {
    const JsonValue* filter = cmd.get("filter");
    const JsonValue* projection = cmd.get("projection");
    stmt = translate_find(d, schema, filter ? *filter : null_value,
                          projection ? *projection : null_value, notes);
  } else if (kind == "countDocuments"sv) {
    const JsonValue* filter = cmd.get("filter");
    stmt = translate_count(d, schema, filter ? *filter : null_value, notes);
  } else if (kind == "aggregate"sv) {
    const JsonValue* pipeline = cmd.get("pipeline");
    JsonArray empty;
    // An absent or non-array pipeline is translated as an empty one.
    stmt = translate_aggregate(d, schema,
                               pipeline && pipeline->is_array() ? pipeline->as_array() : empty,
                               registry, notes);
  } else {
    stmt = translate_delete(d, schema, cmd);
  }
  if (!stmt) return std::unexpected(stmt.error());
  // Refused here rather than by the database after the host has started running it.
  if (auto most = d.max_params(); most && stmt->params.size() > *most) {
    return fail("语句绑定 " + std::to_string(stmt->params.size()) + " 个参数，超出 " +
                std::string(d.name()) + " 的上限 " + std::to_string(*most) +
                "（拒绝翻译；长列表请用 $in / $nin，它们按一个参数绑定）");
  }
  // then stays empty: reads and deletes are a single statement.
  return Translation{d.name(), std::move(*stmt), {}, std::move(notes)};
}

Result<JsonValue> translate(const schema::Registry& registry, const Dialect& d,
                            const JsonValue& cmd) {
  auto t = translate_command(registry, d, cmd);
  if (!t) return std::unexpected(t.error());
  return std::move(*t).to_json();
}

// Moves each statement and note out, so the Translation is spent afterwards; stmts holds stmt
// first, then each of then in order, and keys are appended unsorted before normalise().
JsonValue Translation::to_json() && {
  JsonObject out;
  out.reserve(4);
  out.append_unsorted("backend", JsonValue(backend));
  JsonArray stmts;
  stmts.push_back(std::move(stmt).to_json());
  for (SqlStatement& s : then) stmts.push_back(std::move(s).to_json());
  out.append_unsorted("stmts", JsonValue(std::move(stmts)));
  out.append_unsorted("unsupported", JsonValue(std::move(notes.unsupported)));
  JsonArray warnings;
  warnings.reserve(notes.warnings.size());
  for (std::string& w : notes.warnings) warnings.emplace_back(std::move(w));
  out.append_unsorted("warnings", JsonValue(std::move(warnings)));
  out.normalise();
  return JsonValue(std::move(out));
}

// rowShape is JSON null when the statement has no row shape; all fields are moved out.
JsonValue SqlStatement::to_json() && {
  JsonObject o;
  o.reserve(5);
  o.append_unsorted("isWrite", JsonValue(is_write));
  o.append_unsorted("params", JsonValue(std::move(params)));
  JsonArray ret;
  ret.reserve(returning.size());
  for (std::string& r : returning) ret.emplace_back(std::move(r));
  o.append_unsorted("returning", JsonValue(std::move(ret)));
  o.append_unsorted("rowShape", row_shape ? row_shape_to_json(std::move(*row_shape)) : JsonValue());
  o.append_unsorted("text", JsonValue(std::move(text)));
  o.normalise();
  return JsonValue(std::move(o));
}

}  // namespace tamarind::dialect
