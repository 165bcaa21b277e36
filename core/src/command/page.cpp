/*
 * Turns paging parameters and root query arguments into page numbers, and plans the single-item,
 * counted and scalar (count, exists) reads. num reads parameter values as numbers; strings get
 * their own Unicode trimming and float grammar before strtod, so text such as " 12 " or "1e2" is
 * accepted. resolve_page prefers explicit page/pageSize parameters and otherwise derives the page
 * from the skip and limit arguments. plan_query_with_count writes that Page back into the skip and
 * limit parameters before handing the AST to plan_core, then attaches a countDocuments command
 * built from the owner-merged condition. plan_count and plan_exists share scalar_read for the
 * gate, read rule and condition checks before building their one command.
 */
#include "command/page.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "command/cmd.h"
#include "command/query.h"
#include "gql/parser.h"
#include "pipeline/read_guard.h"
#include "pipeline/validate.h"

namespace tamarind::command {

namespace {

// Upper bound on any page size taken from parameters or from limit; a pageSize of 9000 resolves to
// 5000.
constexpr double kMaxPageSize = 5000;
constexpr double kDefaultPageSize = 50;

// Length of the Unicode white space character that starts `s` (UTF-8), or 0.
size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  // Only the first character is examined; ASCII space and tab through carriage return are each one
  // byte long.
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto starts = [&](std::string_view p) { return s.starts_with(p) ? p.size() : 0; };
  // At most one of these prefixes can match, so the sum is either zero or the matching prefix's
  // length.
  if (size_t n = starts("\xc2\x85") + starts("\xc2\xa0") + starts("\xe1\x9a\x80")) return n;
  // Three-byte sequences with this lead byte are tested by their second and third bytes instead of
  // listing each prefix.
  if (s.size() >= 3 && c == 0xe2) {
    unsigned char b1 = static_cast<unsigned char>(s[1]), b2 = static_cast<unsigned char>(s[2]);
    if (b1 == 0x80 && (b2 <= 0x8a || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf)) return 3;
    if (b1 == 0x81 && b2 == 0x9f) return 3;
  }
  return starts("\xe3\x80\x80");
}

// Tries suffixes of one, two and three bytes and returns the first length that is exactly one
// white space character, so a trailing multi-byte space is removed whole.
size_t trailing_space(std::string_view s) {
  for (size_t n : {size_t{1}, size_t{2}, size_t{3}}) {
    if (s.size() >= n && leading_space(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

// Strips from both ends until no white space remains; a string of only white space ends empty.
std::string_view trim_unicode(std::string_view s) {
  while (size_t n = leading_space(s)) s.remove_prefix(n);
  while (size_t n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

// Decimal float syntax: sign? (digits [. digits?] | . digits) [e sign? digits], or inf,
// infinity, nan in any case.
bool is_float_text(std::string_view s) {
  // One leading sign is allowed, and it also applies before the inf, infinity and nan words.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  auto lower_eq = [&](std::string_view word) {
    if (s.size() != word.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(s[i])) != word[i]) return false;
    }
    return true;
  };
  // Compared case-insensitively against lower-case spellings, so "-Infinity" and "NaN" pass.
  if (lower_eq("inf") || lower_eq("infinity") || lower_eq("nan")) return true;
  size_t i = 0, int_digits = 0, frac_digits = 0;
  auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  while (digit(i)) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (digit(i)) ++i, ++frac_digits;
  }
  // A digit must appear on at least one side of the point, so "." and "+" fail while "5." and ".5"
  // pass.
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // An exponent marker needs digits after it, so "1e" and "1e+" fail.
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  // Any character left over, including inner white space, rejects the text.
  return i == s.size();
}

// After trimming, pure integer text goes through from_chars into int64; anything else must pass
// is_float_text before strtod.
double num_text(std::string_view s) {
  s = trim_unicode(s);
  // Empty or all-space strings read as zero.
  if (s.empty()) return 0;
  std::string_view digits = s.front() == '+' || s.front() == '-' ? s.substr(1) : s;
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    int64_t v = 0;
    // from_chars does not accept a leading '+', so a plus sign is dropped while a minus sign is
    // kept.
    std::string_view text = s.front() == '+' ? digits : s;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    // Integer text beyond int64 range makes from_chars fail, so it reads as 0 rather than as a
    // rounded float.
    return r.ec == std::errc() ? static_cast<double>(v) : 0;
  }
  // Text outside the grammar reads as 0; for example "12px" gives 0.
  if (!is_float_text(s)) return 0;
  // strtod in the C locale: out-of-range readings round to infinity or zero.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  std::string text(s);
  // strtod_l uses the C locale rather than the process locale, so the decimal point is always '.'.
  double d = strtod_l(text.c_str(), nullptr, c_locale);
  // NaN text reads as 0, while infinities pass through to the callers' clamping.
  return std::isnan(d) ? 0 : d;
}

// A missing value is false; otherwise the value's own truthiness decides.
bool truthy(const std::optional<JsonValue>& v) {
  return v && value::is_truthy(*v);
}

// The parameter named by a root argument, or nothing.
std::optional<JsonValue> arg_param(const gql::Ast& ast, std::string_view arg,
                                   const JsonObject& params) {
  // Argument values are parameter references whose first character is dropped to get the key, so
  // "@lim" looks up params["lim"]; an empty reference or an absent parameter yields nothing.
  auto it = ast.args.find(arg);
  if (it == ast.args.end() || it->second.empty()) return std::nullopt;
  const JsonValue* v = params.find(std::string_view(it->second).substr(1));
  return v ? std::optional<JsonValue>(*v) : std::nullopt;
}

// Strips the reference character the same way as arg_param, but returns an owned key that can be
// written back into params.
std::string param_key(const std::string& arg_value) {
  return arg_value.empty() ? std::string() : arg_value.substr(1);
}

}  // namespace

// Null, arrays, objects and absent values read as 0 and booleans as 1 or 0. Numbers are truncated
// toward zero (2.9 gives 2, -2.9 gives -2). Strings go through num_text without truncation, so
// "2.5" stays 2.5.
double num(const JsonValue* v) {
  if (!v) return 0;
  switch (v->kind()) {
    case JsonValue::Kind::kNull:
      return 0;
    case JsonValue::Kind::kBool:
      return v->as_bool() ? 1 : 0;
    case JsonValue::Kind::kNumber:
      return std::trunc(v->as_number().to_double());
    case JsonValue::Kind::kString:
      return num_text(v->as_string());
    case JsonValue::Kind::kArray:
    case JsonValue::Kind::kObject:
      return 0;
  }
  return 0;
}

JsonValue page_number(double d) {
  if (!std::isfinite(d)) return JsonValue::from_unsigned(0);
  // A whole number beyond 2^53, such as 1e20, stays a float instead of being cast to int64.
  if (d == std::trunc(d) && std::fabs(d) <= 9007199254740992.0) {
    return JsonValue::from_int(static_cast<int64_t>(d));
  }
  return JsonValue::from_double(d);
}

Page resolve_page(const gql::Ast& ast, const JsonObject& params) {
  Page p;
  const JsonValue* page = params.find("page");
  const JsonValue* size = params.find("pageSize");
  // When either page or pageSize is present, even as null, the skip and limit arguments are
  // ignored entirely.
  if (page || size) {
    // Negative pages clamp to 0 and fractions round down: "-3" gives 0 and "2.7" gives 2. A null
    // page keeps the default 0.
    if (page && !page->is_null()) p.page = std::floor(std::max(num(page), 0.0));
    // Only capped from above, so a size of 0 or a negative size is kept as given.
    if (size && !size->is_null()) p.page_size = std::min(num(size), kMaxPageSize);
    return p;
  }
  if (ast.args.empty()) return p;
  auto skip = arg_param(ast, "skip", params);
  auto limit = arg_param(ast, "limit", params);
  // The page is derived only when limit is truthy; skip 120 with limit 50 gives page floor(2.4) =
  // 2.
  if (skip && !skip->is_null() && truthy(limit)) {
    p.page = std::floor(num(&*skip) / num(&*limit));
  }
  if (limit && !limit->is_null()) p.page_size = std::min(num(&*limit), kMaxPageSize);
  return p;
}

// Parses the query and returns its resolved Page as a JSON object of page and pageSize, both
// normalized by page_number.
Result<JsonValue> resolve_page(std::string_view gql, const JsonObject& params) {
  auto ast = gql::parse(gql);
  if (!ast) return std::unexpected(ast.error());
  Page p = resolve_page(*ast, params);
  JsonObject out;
  out.set("page", page_number(p.page));
  out.set("pageSize", page_number(p.page_size));
  return JsonValue(std::move(out));
}

Result<JsonValue> plan_query_one(const schema::Registry& registry, std::string_view gql,
                                 JsonObject params, permission::Ctx ctx) {
  auto ast = gql::parse(gql);
  if (!ast) return std::unexpected(ast.error());
  // Forces a limit of one through a reserved parameter unless the query already has a limit or is
  // a passthrough pipeline; an existing limit is left as written.
  if (!ast->args.contains("limit") && !is_passthrough(*ast, params)) {
    ast->args["limit"] = "@__core_one_limit__";
    params.set("__core_one_limit__", JsonValue::from_unsigned(1));
  }
  return plan_core(std::move(*ast), std::move(params), registry, ctx);
}

Result<JsonValue> plan_query_with_count(const schema::Registry& registry, std::string_view gql,
                                        JsonObject params, permission::Ctx ctx,
                                        std::optional<double> total) {
  auto ast = gql::parse(gql);
  if (!ast) return std::unexpected(ast.error());
  auto schema = registry.lookup(ast->model);
  if (!schema) return std::unexpected(schema.error());
  Page p = resolve_page(*ast, params);
  // Rows before this page: page 2 with pageSize 50 gives skip 100.
  double skip = p.page * p.page_size;
  if (params.contains("page") || params.contains("pageSize")) {
    // try_emplace keeps any skip or limit argument already present; the parameter it refers to is
    // overwritten below instead.
    ast->args.try_emplace("skip", "@__core_page_skip__");
    ast->args.try_emplace("limit", "@__core_page_limit__");
  }
  // The referenced parameters are overwritten with the resolved values, which also normalizes
  // argument paging: skip 120 with limit 50 is rewritten to 100, the start of page 2.
  if (auto it = ast->args.find("skip"); it != ast->args.end()) {
    params.set(param_key(it->second), page_number(skip));
  }
  if (auto it = ast->args.find("limit"); it != ast->args.end()) {
    params.set(param_key(it->second), page_number(p.page_size));
  }
  // The count command counts documents; a grouping query's rows are groups.
  if (auto group = arg_param(*ast, "group", params);
      group && !group->is_null() && !is_passthrough(*ast, params)) {
    // Refused before planning; passthrough queries are exempt from this check.
    return fail(
        "query_with_count 暂不支持 $group 分组查询：total 为文档数而非分组数，请改用 query "
        "并在调用方自行统计");
  }
  // The caller's condition is merged with the owner condition, mirroring the owner merge that
  // plan_core applies to the items query.
  auto condition = arg_param(*ast, "condition", params);
  auto filter = permission::merge_owner_condition(
      **schema, ctx, truthy(condition) ? std::move(*condition) : JsonValue(JsonObject()));
  JsonValue count_filter = filter ? std::move(*filter) : JsonValue(JsonObject());
  if (pipeline::contains_relation_predicate(**schema, count_filter)) {
    return fail(
        "query_with_count 暂不支持关系聚合谓词条件（§9.6）：total 无法与 items "
        "保持一致，请改用 query 并在调用方自行统计");
  }
  // arg_param returned a copy of the condition, so moving params into plan_core here leaves
  // count_filter intact.
  auto plan = plan_core(std::move(*ast), std::move(params), registry, ctx);
  if (!plan) return plan;
  JsonObject count = make_command("countDocuments", **schema);
  count.set("filter", std::move(count_filter));
  JsonObject& result = plan->as_object();
  result.set("countCommand", JsonValue(std::move(count)));
  result.set("page", page_number(p.page));
  result.set("pageSize", page_number(p.page_size));
  // Compares the caller's total with the end of this page: total 120, page 1, size 50 gives 120 >
  // 100, true. With no total, the result is false for any non-negative page size.
  result.set("hasMore", JsonValue(total.value_or(0) > (p.page + 1) * p.page_size));
  return plan;
}

namespace {

// What plan_query applies before a scalar read: the gate, the model's read rule (a creator-only
// model refuses a context without a usable userId) and the caller's condition keys.
Result<const schema::SchemaDef*> scalar_read(const schema::Registry& registry,
                                             std::string_view model, const JsonValue* condition,
                                             permission::Ctx ctx) {
  // Condition safety is checked before the model lookup, so an unsafe condition fails even for an
  // unknown model.
  if (auto ok = context_gate(registry, ctx); !ok) return std::unexpected(ok.error());
  if (condition) {
    if (auto ok = pipeline::check_condition_safety(*condition); !ok) {
      return std::unexpected(ok.error());
    }
  }
  auto schema = registry.lookup(model);
  if (!schema) return std::unexpected(schema.error());
  // A ctx that tests false skips the read rule but not the condition read check below.
  if (ctx && !permission::can_read(**schema, ctx)) return fail("ERR_PERMISSION:无访问权限");
  if (condition) {
    if (auto ok = pipeline::check_condition_reads(**schema, registry, ctx, *condition); !ok) {
      return std::unexpected(ok.error());
    }
  }
  return *schema;
}

}  // namespace

Result<JsonValue> plan_count(const schema::Registry& registry, std::string_view model,
                             const JsonValue* filter, permission::Ctx ctx) {
  // A missing or null filter counts with an empty object, which merge_owner_condition may still
  // replace.
  auto schema = scalar_read(registry, model, filter, ctx);
  if (!schema) return std::unexpected(schema.error());
  JsonValue use = JsonValue(JsonObject());
  if (filter) {
    // The field check runs in the registry's text-to-query mode when that profile is active.
    bool t2q = registry.profile() == schema::QueryProfile::kText2Query;
    if (auto ok = pipeline::check_filter_fields(**schema, *filter, t2q); !ok) {
      return std::unexpected(ok.error());
    }
    if (pipeline::contains_relation_predicate(**schema, *filter)) {
      return fail(
          "count 不支持关系聚合谓词条件（§9.6）：标量计数无法表达关系谓词，请改用 query "
          "并在调用方自行统计");
    }
    if (!filter->is_null()) use = *filter;
  }
  auto merged = permission::merge_owner_condition(**schema, ctx, std::move(use));
  JsonObject cmd = make_command("countDocuments", **schema);
  cmd.set("filter", merged ? std::move(*merged) : JsonValue(JsonObject()));
  return JsonValue(std::move(cmd));
}

Result<JsonValue> plan_exists(const schema::Registry& registry, std::string_view model,
                              const JsonValue* condition, permission::Ctx ctx) {
  // Unlike plan_count, a missing condition becomes an empty object first, so scalar_read and the
  // field and relation checks always receive a filter.
  JsonValue filter = condition ? *condition : JsonValue(JsonObject());
  auto schema = scalar_read(registry, model, &filter, ctx);
  if (!schema) return std::unexpected(schema.error());
  bool t2q = registry.profile() == schema::QueryProfile::kText2Query;
  if (auto ok = pipeline::check_filter_fields(**schema, filter, t2q); !ok) {
    return std::unexpected(ok.error());
  }
  if (pipeline::contains_relation_predicate(**schema, filter)) {
    return fail(
        "exists 不支持关系聚合谓词条件（§9.6）：标量查询无法表达关系谓词，请改用 query "
        "并自行判断是否有结果");
  }
  auto merged = permission::merge_owner_condition(**schema, ctx, std::move(filter));
  JsonObject projection;
  // Only _id is projected, because the command just tests whether a matching document exists.
  projection.set("_id", JsonValue::from_unsigned(1));
  JsonObject cmd = make_command("findOne", **schema);
  cmd.set("filter", merged ? std::move(*merged) : JsonValue(JsonObject()));
  cmd.set("projection", JsonValue(std::move(projection)));
  return JsonValue(std::move(cmd));
}

}  // namespace tamarind::command
