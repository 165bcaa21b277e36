/*
 * Converts the query AST to and from JSON. The writers emit fields as an array, params as an
 * object of strings and relations as an object keyed by name, recursively, filling each object
 * unsorted and normalising it once. ast_from_json reads the same shape through read_selection,
 * which recurses with a depth counter so that nesting stays within kMaxDepth.
 */
#include "gql/ast.h"

namespace tamarind::gql {

using value::JsonArray;
using value::JsonObject;
using value::JsonValue;

namespace {

JsonValue fields_to_json(const std::vector<std::string>& fields) {
  JsonArray out;
  out.reserve(fields.size());
  for (const std::string& f : fields) out.emplace_back(f);
  return out;
}

JsonValue args_to_json(const ArgMap& args) {
  JsonObject out;
  out.reserve(args.size());
  // Argument values are token texts and are written as JSON strings, never parsed.
  for (const auto& [name, val] : args) out.append_unsorted(name, JsonValue(val));
  out.normalise();
  return out;
}

JsonValue relations_to_json(const std::vector<RelAst>& relations) {
  JsonObject out;
  out.reserve(relations.size());
  for (const RelAst& r : relations) out.append_unsorted(r.name, rel_ast_to_json(r));
  out.normalise();
  return out;
}

// Names the part in messages: the root, or the relation selection under its key.
std::string owner_label(const std::string* rel_name) {
  return rel_name ? "关系 \"" + *rel_name + "\"" : std::string("Ast");
}

// Stops at the first non-string, and the size comparison then fails. Strings read before it stay
// in `out`. Example: ["a", 1] reads "a", stops, and 1 != 2 fails.
Result<void> read_fields(const JsonValue* json, const std::string* rel_name,
                         std::vector<std::string>& out) {
  if (!json || json->is_null()) return {};
  if (json->is_array()) {
    out.reserve(json->as_array().size());
    for (const JsonValue& f : json->as_array()) {
      if (!f.is_string()) break;
      out.push_back(f.as_string());
    }
    if (out.size() == json->as_array().size()) return {};
  }
  return fail(owner_label(rel_name) + " 的 fields 必须是字符串数组");
}

// The end hint is cheapest when names arrive in ascending order. emplace_hint keeps an existing
// key's value.
Result<void> read_args(const JsonValue* json, const std::string* rel_name, ArgMap& out) {
  if (!json || json->is_null()) return {};
  if (json->is_object()) {
    bool all_strings = true;
    for (const auto& [name, val] : json->as_object()) {
      if (!val.is_string()) {
        all_strings = false;
        break;
      }
      out.emplace_hint(out.end(), name, val.as_string());
    }
    if (all_strings) return {};
  }
  return fail(owner_label(rel_name) + " 的 params 必须是值为字符串的对象");
}

// `depth` is this selection's level, with the root at 1. Only a selection at kMaxDepth that has
// relations fails: with 256, a selection at level 255 may hold relations read at level 256, but
// those may not hold any. An empty relations object is accepted at any depth.
Result<void> read_selection(const JsonValue& json, const std::string* rel_name, int depth,
                            ArgMap& args, std::vector<std::string>& fields,
                            std::vector<RelAst>& relations) {
  if (auto r = read_args(json.get("params"), rel_name, args); !r) return r;
  if (auto r = read_fields(json.get("fields"), rel_name, fields); !r) return r;
  const JsonValue* rels = json.get("relations");
  if (!rels || rels->is_null()) return {};
  if (!rels->is_object()) return fail(owner_label(rel_name) + " 的 relations 必须是对象");
  if (!rels->as_object().empty() && depth >= kMaxDepth) {
    return fail("Ast 嵌套层级过深（上限 " + std::to_string(kMaxDepth) + "）");
  }
  relations.reserve(rels->as_object().size());
  for (const auto& [name, rel_json] : rels->as_object()) {
    if (!rel_json.is_object()) return fail("关系 \"" + name + "\" 必须是对象");
    // The name is set before recursing because its address labels the nested read's errors.
    RelAst& rel = relations.emplace_back();
    rel.name = name;
    if (auto r =
            read_selection(rel_json, &rel.name, depth + 1, rel.args, rel.fields, rel.relations);
        !r) {
      return r;
    }
  }
  return {};
}

}  // namespace

// Each token becomes {"t": kind name, "v": text}, in input order.
JsonValue tokens_to_json(const std::vector<Token>& tokens) {
  JsonArray out;
  out.reserve(tokens.size());
  for (const Token& t : tokens) {
    JsonObject o;
    o.reserve(2);
    o.append_unsorted("t", JsonValue(kind_name(t.kind)));
    o.append_unsorted("v", JsonValue(t.text));
    o.normalise();
    out.emplace_back(std::move(o));
  }
  return out;
}

JsonValue rel_ast_to_json(const RelAst& rel) {
  JsonObject out;
  out.reserve(3);
  out.append_unsorted("fields", fields_to_json(rel.fields));
  out.append_unsorted("params", args_to_json(rel.args));
  out.append_unsorted("relations", relations_to_json(rel.relations));
  out.normalise();
  return out;
}

JsonValue ast_to_json(const Ast& ast) {
  JsonObject out;
  out.reserve(4);
  out.append_unsorted("fields", fields_to_json(ast.fields));
  out.append_unsorted("model", JsonValue(ast.model));
  out.append_unsorted("params", args_to_json(ast.args));
  out.append_unsorted("relations", relations_to_json(ast.relations));
  out.normalise();
  return out;
}

Result<Ast> ast_from_json(const JsonValue& json) {
  if (!json.is_object()) return fail("Ast 必须是对象");
  const std::string* model = json.get_string("model");
  if (!model) return fail("Ast 的 model 必须是字符串");
  Ast ast;
  ast.model = *model;
  // The root passes no relation name, so its errors are labelled Ast, and it starts at depth 1.
  if (auto r = read_selection(json, nullptr, 1, ast.args, ast.fields, ast.relations); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return ast;
}

}  // namespace tamarind::gql
