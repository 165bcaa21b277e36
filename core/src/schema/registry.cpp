#include "schema/registry.h"

namespace tamarind::schema {

namespace {

bool same_location(const SchemaDef& s, std::string_view source,
                   const std::optional<std::string>& ns, std::string_view collection) {
  return s.source() == source && s.namespace_ == ns && s.collection == collection;
}

std::string triple_text(std::string_view source, const std::optional<std::string>& ns,
                        std::string_view collection) {
  std::string out(source);
  out += ", ";
  out += namespace_display(ns);
  out += ", ";
  out += collection;
  return out;
}

}  // namespace

std::string_view profile_text(QueryProfile p) {
  switch (p) {
    case QueryProfile::kStandard:
      return "standard";
    case QueryProfile::kText2Query:
      return "text2query";
  }
  return "standard";
}

std::optional<QueryProfile> parse_profile(std::string_view text) {
  if (text == "standard") return QueryProfile::kStandard;
  if (text == "text2query") return QueryProfile::kText2Query;
  return std::nullopt;
}

std::string namespace_display(const std::optional<std::string>& ns) {
  if (!ns) return "None";
  std::string out = "Some(\"";
  for (char c : *ns) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

Result<void> Registry::register_schema(const JsonValue& defn) {
  if (!defn.is_object()) return fail("schema 定义必须是对象");
  const std::string* name = defn.get_string("name");
  if (!name) return fail("schema 缺少 name");
  const std::string* declared_collection = defn.get_string("collection");
  const std::string collection =
      declared_collection && !declared_collection->empty() ? *declared_collection : *name;

  auto schema = normalise(defn, *name, collection);
  if (!schema) return std::unexpected(std::move(schema.error()));

  for (const auto& [other_name, other] : schemas_) {
    if (other_name == *name ||
        !same_location(*other, schema->source(), schema->namespace_, schema->collection))
      continue;
    return fail("定位三元组冲突: (" +
                triple_text(schema->source(), schema->namespace_, schema->collection) +
                ") 已被 schema `" + other_name + "`（collection = " + other->collection + "）占用");
  }

  schemas_.insert_or_assign(*name, std::make_unique<const SchemaDef>(std::move(*schema)));
  names_.push_back(*name);

  const JsonValue* is_archive = defn.get("_isArchive");
  if ((is_archive && value::is_truthy(*is_archive)) || name->ends_with("Deleted")) return {};
  // The source stays registered even when its twin is refused.
  return register_schema(archive_twin_definition(defn, *name, collection));
}

const SchemaDef* Registry::find(std::string_view name) const {
  auto it = schemas_.find(name);
  return it == schemas_.end() ? nullptr : it->second.get();
}

Result<const SchemaDef*> Registry::lookup(std::string_view name) const {
  if (const SchemaDef* s = find(name)) return s;
  return fail("Schema 未注册: " + std::string(name));
}

Result<const SchemaDef*> Registry::locate(std::string_view source,
                                          const std::optional<std::string>& ns,
                                          std::string_view collection) const {
  for (const auto& [name, schema] : schemas_)
    if (same_location(*schema, source, ns, collection)) return schema.get();
  return fail("Schema 未定位（source = " + std::string(source) + ", namespace = " +
              namespace_display(ns) + ", collection = " + std::string(collection) + "）");
}

Result<const SchemaDef*> Registry::locate_for_command(std::string_view source,
                                                      const std::optional<std::string>& ns,
                                                      std::string_view collection) const {
  auto exact = locate(source, ns, collection);
  if (exact) return exact;

  size_t candidates = 0;
  const SchemaDef* last = nullptr;
  const SchemaDef* structural = nullptr;
  for (const auto& [name, schema] : schemas_) {
    if (schema->source() != source || schema->collection != collection) continue;
    ++candidates;
    last = schema.get();
    if (!schema->namespace_) structural = schema.get();
  }
  if (candidates == 0) return exact;
  if (candidates == 1) return last;
  if (structural) return structural;
  return fail("命令定位 (" + triple_text(source, ns, collection) +
              ") 存在多个结构 schema（多租户 override 需唯一的 (source, collection) 结构声明）");
}

Result<std::optional<std::string>> Registry::schema_datasource(std::string_view name) const {
  auto schema = lookup(name);
  if (!schema) return std::unexpected(std::move(schema.error()));
  return (*schema)->datasource;
}

}  // namespace tamarind::schema
