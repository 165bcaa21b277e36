#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dialect/dialect.h"
#include "dialect/statement.h"
#include "error.h"

namespace tamarind::dialect {

struct GroupKey {
  std::string name;   // the output name, dotted for nested keys
  std::string field;  // the field path referenced
};

enum class AccumulatorKind { kCountAll, kCountField, kSum, kAvg, kMin, kMax };

struct GroupAccumulator {
  std::string name;
  AccumulatorKind kind;
  std::string field;  // empty for count-all
};

struct SqlGroup {
  std::vector<GroupKey> keys;
  std::vector<GroupAccumulator> accumulators;
  // `_id` was one field reference (not an object of them): only then does "_id" name the key.
  bool single_reference = false;
};

Result<SqlGroup> parse_group_stage(const JsonValue& stage);

// What follows the $group. Only the order MongoDB's result can be rebuilt from is taken:
// $match stages, then $sort stages, then $skip/$limit stages, then one $project, with the
// keyless group's own $facet/$replaceRoot right after the $group.
class GroupTail {
 public:
  // `kind`: the stage's recognised key ("$match"...), or empty when none is recognised.
  Result<void> take(std::string_view kind, const JsonValue* value, const JsonValue& stage);

  std::vector<const JsonValue*> having;
  struct Sort {
    std::string key;
    bool descending;
  };
  std::vector<Sort> sort;  // most significant first
  int64_t skip = 0;
  std::optional<int64_t> limit;
  // The first $project, then projections that only keep some of its names.
  std::vector<const JsonValue*> projects;

 private:
  enum class Phase { kStart, kFacet, kRoot, kMatch, kSort, kPaging, kProject };
  Phase phase_ = Phase::kStart;
};

// One GROUP BY statement over the root table; `pre_matches` are the $match values before the
// $group, in stage order.
Result<SqlStatement> translate_group(const Dialect& d, const SchemaDef& schema,
                                     const SqlGroup& group,
                                     std::span<const JsonValue* const> pre_matches,
                                     const GroupTail& tail, ReadNotes& notes);

}  // namespace tamarind::dialect
