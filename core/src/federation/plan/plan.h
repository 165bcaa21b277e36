#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dialect/dialect.h"
#include "error.h"
#include "permission/permission.h"
#include "schema/registry.h"
#include "value/json_value.h"

namespace tamarind::federation {

using value::JsonObject;
using value::JsonValue;

// A database kind: a SQL dialect, or Mongo when `sql` is null.
struct Backend {
  const dialect::Dialect* sql = nullptr;
  bool is_mongo() const { return sql == nullptr; }
  std::string_view name() const { return sql ? sql->name() : "mongo"; }
};

// (source name, kind) in ascending byte order of the names.
using DataSourceConfig = std::vector<std::pair<std::string, Backend>>;

// Anything but {"sources": {...}} is the empty configuration.
Result<DataSourceConfig> parse_ds_config(const JsonValue* config);
// A named source must be declared; no name is "default", else Mongo.
Result<Backend> resolve_backend(const DataSourceConfig& config,
                                const std::optional<std::string>& name);
Result<std::string_view> resolve_datasource(const schema::Registry& registry,
                                            std::string_view schema_name, const JsonValue* config);

// {v, kind, root, sources, join, postprocess, degraded, maxRowsPerSource}
Result<JsonValue> plan_federated(const schema::Registry& registry, std::string_view gql,
                                 const JsonObject& params, permission::Ctx ctx,
                                 const JsonValue* ds_config);

}  // namespace tamarind::federation
