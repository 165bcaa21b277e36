/*
 * Owns the registered schemas by name and finds them by name or by location. `register_schema`
 * normalises a definition and refuses it when a different name already holds its (source,
 * namespace, collection). Otherwise it drops any older schema of the same name from every index,
 * indexes the new one, and registers its archive twin through the same path. Location keys are
 * built from length-prefixed parts, which keeps the exact-location map and the per-(source,
 * collection) name sets in step. `locate_for_command` falls back from the exact key to the
 * collection's only name, or to its namespace-less declaration.
 */
#include "schema/registry.h"

#include <algorithm>

namespace tamarind::schema {

namespace {

// Texts joined with their lengths, so that no two different parts give the same key.
void add_part(std::string& key, std::string_view part) {
  // Each part becomes its length, a colon and its bytes, so parts "a:b" and "c" give "3:a:b1:c"
  // while "a" and "b:c" give "1:a3:b:c".
  key += std::to_string(part.size());
  key += ':';
  key += part;
}

std::string collection_key(std::string_view source, std::string_view collection) {
  std::string key;
  add_part(key, source);
  add_part(key, collection);
  return key;
}

std::string location_key(std::string_view source, const std::optional<std::string>& ns,
                         std::string_view collection) {
  std::string key = collection_key(source, collection);
  // An absent namespace adds nothing, so a namespace-less location key equals its collection key.
  // An empty namespace adds "0:" and stays distinct from absent.
  if (ns) add_part(key, *ns);
  return key;
}

std::string location_key(const SchemaDef& s) {
  return location_key(s.source(), s.namespace_, s.collection);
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

// Example: the namespace a"b shows as Some("a\"b"), and an absent one as None.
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
  // A missing or empty collection falls back to the name, so {"name": "User"} lives in collection
  // User.
  const std::string collection =
      declared_collection && !declared_collection->empty() ? *declared_collection : *name;

  auto schema = normalise(defn, *name, collection);
  if (!schema) return std::unexpected(std::move(schema.error()));

  // Only a different name at the same location conflicts; registering the same name again passes
  // and replaces the older definition.
  if (auto taken = at_location_.find(location_key(*schema));
      taken != at_location_.end() && taken->second != *name) {
    const SchemaDef& other = *schemas_.at(taken->second);
    return fail("定位三元组冲突: (" +
                triple_text(schema->source(), schema->namespace_, schema->collection) +
                ") 已被 schema `" + other.name + "`（collection = " + other.collection + "）占用");
  }

  auto fresh = std::make_unique<const SchemaDef>(std::move(*schema));
  // The old entries go before the new ones are added: in the reverse order, a replacement at the
  // same location would have its fresh location entry erased by unindex. by_name_ is repointed
  // before insert_or_assign frees the old schema.
  if (const SchemaDef* old = find(*name)) unindex(*old);
  index(*fresh);
  by_name_.put(fresh.get());
  schemas_.insert_or_assign(*name, std::move(fresh));
  // names_ is appended on every success, so a name registered twice is listed twice.
  names_.push_back(*name);

  const JsonValue* is_archive = defn.get("_isArchive");
  // A truthy _isArchive, or a name ending in Deleted, means the definition gets no twin of its
  // own.
  if ((is_archive && value::is_truthy(*is_archive)) || name->ends_with("Deleted")) return {};
  // A table of an existing database has no archive table beside it.
  if (const JsonValue* archive = defn.get("archive");
      archive && archive->is_bool() && !archive->as_bool())
    return {};
  // The source stays registered even when its twin is refused.
  return register_schema(archive_twin_definition(defn, *name, collection));
}

void Registry::unindex(const SchemaDef& s) {
  at_location_.erase(location_key(s));
  auto at = at_collection_.find(collection_key(s.source(), s.collection));
  if (at == at_collection_.end()) return;
  at->second.erase(s.name);
  // Dropping an emptied set keeps locate_for_command's size check counting registered names only.
  if (at->second.empty()) at_collection_.erase(at);
}

void Registry::index(const SchemaDef& s) {
  at_location_.insert_or_assign(location_key(s), s.name);
  at_collection_[collection_key(s.source(), s.collection)].insert(s.name);
}

const SchemaDef* Registry::find(std::string_view name) const {
  return by_name_.find(name);
}

uint64_t Registry::NameIndex::hash_of(std::string_view s) {
  // 64-bit FNV-1a; the final fold mixes the high half into the low bits, which alone pick the
  // slot.
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return h ^ (h >> 32);
}

const SchemaDef* Registry::NameIndex::find(std::string_view name) const {
  if (slots_.empty()) return nullptr;
  uint64_t h = hash_of(name);
  size_t mask = slots_.size() - 1;
  // Linear probing stops at the first empty slot. put keeps the table at most half full and slots
  // are never cleared, so a chain is never cut and the loop ends.
  for (size_t i = h & mask; slots_[i].schema; i = (i + 1) & mask) {
    if (slots_[i].hash == h && slots_[i].schema->name == name) return slots_[i].schema;
  }
  return nullptr;
}

void Registry::NameIndex::put(const SchemaDef* s) {
  // Doubles before an insert would pass half full: an empty table becomes 16 slots, and the ninth
  // name, (8 + 1) * 2 = 18 > 16, moves it to 32. Re-putting the old entries cannot trigger another
  // growth.
  if ((size_ + 1) * 2 > slots_.size()) {
    std::vector<Slot> old(std::max<size_t>(16, slots_.size() * 2));
    old.swap(slots_);
    size_ = 0;
    for (const Slot& o : old) {
      if (o.schema) put(o.schema);
    }
  }
  uint64_t h = hash_of(s->name);
  size_t mask = slots_.size() - 1;
  size_t i = h & mask;
  for (; slots_[i].schema; i = (i + 1) & mask) {
    // A name already present swaps its pointer in place and leaves size_ unchanged.
    if (slots_[i].hash == h && slots_[i].schema->name == s->name) {
      slots_[i].schema = s;
      return;
    }
  }
  slots_[i] = Slot{h, s};
  ++size_;
}

Result<const SchemaDef*> Registry::lookup(std::string_view name) const {
  if (const SchemaDef* s = find(name)) return s;
  return fail("Schema 未注册: " + std::string(name));
}

Result<const SchemaDef*> Registry::locate(std::string_view source,
                                          const std::optional<std::string>& ns,
                                          std::string_view collection) const {
  if (auto at = at_location_.find(location_key(source, ns, collection)); at != at_location_.end()) {
    return find(at->second);
  }
  return fail("Schema 未定位（source = " + std::string(source) + ", namespace = " +
              namespace_display(ns) + ", collection = " + std::string(collection) + "）");
}

Result<const SchemaDef*> Registry::locate_for_command(std::string_view source,
                                                      const std::optional<std::string>& ns,
                                                      std::string_view collection) const {
  auto exact = locate(source, ns, collection);
  if (exact) return exact;

  // With no exact match: no name at (source, collection) returns the exact miss, one name is taken
  // whatever its namespace, and several narrow to the namespace-less one.
  auto at = at_collection_.find(collection_key(source, collection));
  if (at == at_collection_.end()) return exact;
  if (at->second.size() == 1) return find(*at->second.begin());
  // The structural declaration is the one without a namespace; there is at most one.
  if (auto structural = locate(source, std::nullopt, collection)) return structural;
  return fail("命令定位 (" + triple_text(source, ns, collection) +
              ") 存在多个结构 schema（多租户 override 需唯一的 (source, collection) 结构声明）");
}

Result<std::optional<std::string>> Registry::schema_datasource(std::string_view name) const {
  auto schema = lookup(name);
  if (!schema) return std::unexpected(std::move(schema.error()));
  // Success may carry an empty optional when the schema declares no data source.
  return (*schema)->datasource;
}

}  // namespace tamarind::schema
