#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "error.h"
#include "schema/schema_def.h"

namespace tamarind::schema {

enum class QueryProfile { kStandard, kText2Query };

std::string_view profile_text(QueryProfile p);
std::optional<QueryProfile> parse_profile(std::string_view text);

// Builds the normalised model from a definition object.
Result<SchemaDef> normalise(const JsonValue& defn, const std::string& name,
                            const std::string& collection);
// The definition of the model that removed documents are copied into.
JsonValue archive_twin_definition(const JsonValue& defn, const std::string& name,
                                  const std::string& collection);

class Registry {
 public:
  // On failure nothing changes, except that a twin's failure leaves its source registered.
  Result<void> register_schema(const JsonValue& defn);

  bool has(std::string_view name) const { return find(name) != nullptr; }
  const SchemaDef* find(std::string_view name) const;
  Result<const SchemaDef*> lookup(std::string_view name) const;
  const std::vector<std::string>& names() const { return names_; }

  Result<const SchemaDef*> locate(std::string_view source, const std::optional<std::string>& ns,
                                  std::string_view collection) const;
  // A namespace of the command that matches no schema falls back to the structural declaration.
  Result<const SchemaDef*> locate_for_command(std::string_view source,
                                              const std::optional<std::string>& ns,
                                              std::string_view collection) const;
  Result<std::optional<std::string>> schema_datasource(std::string_view name) const;

  QueryProfile profile() const { return profile_; }
  void set_profile(QueryProfile p) { profile_ = p; }
  bool require_context() const { return require_context_; }
  void set_require_context(bool on) { require_context_ = on; }

 private:
  // Transparent, so find() takes a string_view without building a std::string.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;
  // The schemas by name again, in open addressing over a power-of-two table: nearly every call
  // looks its model up first, and a node map's modulo and hashing were most of a cheap call.
  class NameIndex {
   public:
    const SchemaDef* find(std::string_view name) const;
    // Takes the place of the schema of the same name, if any.
    void put(const SchemaDef* s);

   private:
    struct Slot {
      uint64_t hash = 0;
      const SchemaDef* schema = nullptr;
    };
    static uint64_t hash_of(std::string_view s);
    std::vector<Slot> slots_;
    size_t size_ = 0;
  };
  void unindex(const SchemaDef& s);
  void index(const SchemaDef& s);
  std::unordered_map<std::string, std::unique_ptr<const SchemaDef>, NameHash, std::equal_to<>>
      schemas_;
  NameIndex by_name_;
  // Location lookups stay flat in the number of models: the name at each (source, namespace,
  // collection), and the names at each (source, collection) whatever their namespace.
  std::unordered_map<std::string, std::string, NameHash, std::equal_to<>> at_location_;
  std::unordered_map<std::string, NameSet, NameHash, std::equal_to<>> at_collection_;
  std::vector<std::string> names_;
  bool require_context_ = false;
  QueryProfile profile_ = QueryProfile::kStandard;
};

// The namespace as messages show it: None, or Some("...") with quotes and backslashes escaped.
std::string namespace_display(const std::optional<std::string>& ns);

}  // namespace tamarind::schema
