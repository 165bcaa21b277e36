#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "value/json_value.h"

namespace tamarind::schema {

using value::JsonObject;
using value::JsonValue;

// None (no restriction) differs from an empty list (nobody).
using RoleList = std::optional<std::vector<std::string>>;

struct FieldDef {
  std::string type;
  bool required = false;
  std::optional<JsonValue> default_value;
  RoleList read;
  RoleList write;
  std::optional<JsonValue> fields;  // sub-fields of an object field, kept raw
};

struct RelationDef {
  std::string model;
  std::string type = "many";
  std::string local_field = "_id";
  std::string foreign_field;
  RoleList read;
};

struct ComputeDef {
  bool fn = false;
  bool async_fn = false;
  std::optional<JsonObject> agg;
  std::string type = "any";
  std::optional<std::string> fn_ref;
  RoleList read;
  std::optional<std::vector<std::string>> depends;
};

struct SchemaDef {
  std::string name;
  std::string collection;
  std::string id_prefix;
  RoleList read;
  RoleList write;
  value::JsonArray indexes;
  std::optional<std::string> datasource;
  std::optional<std::string> namespace_;
  bool timestamps = true;
  // The column holding `_id`, and whether the table keeps the `__present` list: a table the
  // core did not create names its own key and keeps no list.
  std::string id_column = "_id";
  bool presence = true;
  std::map<std::string, FieldDef, std::less<>> fields;
  std::map<std::string, RelationDef, std::less<>> relations;
  // In ascending byte order of the column names: the order computed columns always run in.
  std::vector<std::pair<std::string, ComputeDef>> computes;

  const FieldDef* field(std::string_view n) const {
    auto it = fields.find(n);
    return it == fields.end() ? nullptr : &it->second;
  }
  const RelationDef* relation(std::string_view n) const {
    auto it = relations.find(n);
    return it == relations.end() ? nullptr : &it->second;
  }
  const ComputeDef* compute(std::string_view n) const {
    auto it = std::lower_bound(computes.begin(), computes.end(), n,
                               [](const auto& c, std::string_view key) { return c.first < key; });
    return it != computes.end() && it->first == n ? &it->second : nullptr;
  }
  // "default" when no data source is declared.
  std::string_view source() const { return datasource ? std::string_view(*datasource) : "default"; }
};

}  // namespace tamarind::schema
