#include "dialect/catalogue.h"

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tamarind::dialect {

using value::JsonArray;
using value::JsonObject;
using value::JsonValue;

namespace {

// The core's own bookkeeping column: never a field.
constexpr std::string_view kPresent = "__present";

const JsonArray* array_at(const JsonValue& rows, std::string_view key) {
  const JsonValue* v = rows.get(key);
  return v && v->is_array() ? &v->as_array() : nullptr;
}

std::string text_at(const JsonValue& obj, std::string_view key) {
  const std::string* s = obj.get_string(key);
  return s ? *s : std::string();
}

// Set when an integer within 64 signed bits other than 0.
bool flag_at(const JsonValue& obj, std::string_view key) {
  const JsonValue* v = obj.get(key);
  if (!v || !v->is_number()) return false;
  int64_t n = 0;
  return v->as_number().to_int64(n) && n != 0;
}

struct Table {
  std::string name;
  std::string ns;
  std::string model;
  bool skipped = false;
  std::string key;  // the single primary-key column; empty when none or several
  std::vector<std::string> pk;
  bool presence = false;
  // Both filled unsorted and sorted once, later entries of a name winning: linear in the
  // catalogue's size.
  JsonObject fields;
  JsonObject relations;
  std::set<std::string, std::less<>> relation_names;
  std::vector<std::string> notes;
};

struct ForeignKey {
  size_t from;
  std::optional<size_t> to;  // the referenced table, when it is one of the rows' tables
  std::string ref_table;
  std::string column;
  std::string ref_column;  // as the relation names it
};

std::string field_type(const Dialect& d, const JsonValue& col, std::string_view name) {
  if (name.ends_with("_object")) return "object";
  if (name.ends_with("_list")) return "array";
  return std::string(d.catalogue_field_type(upper_for_keywords(text_at(col, "type"))));
}

JsonValue field_def(std::string type, bool required) {
  JsonObject f;
  f.set("required", required);
  f.set("type", std::move(type));
  return JsonValue(std::move(f));
}

// A row of `columns` or `fks` belongs to a table of its name, in its namespace when it names
// one.
bool belongs(const JsonValue& row, const Table& t) {
  if (!row.is_object()) return false;
  const std::string* table = row.get_string("table");
  if (!table || *table != t.name) return false;
  const std::string* ns = row.get_string("namespace");
  return !ns || *ns == t.ns;
}

std::vector<Table> read_tables(const JsonArray* tables) {
  std::vector<Table> out;
  if (!tables) return out;
  std::map<std::string, std::vector<std::string>, std::less<>> namespaces;
  for (const JsonValue& e : *tables) {
    const std::string* name = e.get_string("name");
    if (!name || name->empty()) continue;
    Table t;
    t.name = *name;
    t.ns = text_at(e, "namespace");
    auto& seen = namespaces[t.name];
    if (std::find(seen.begin(), seen.end(), t.ns) == seen.end()) seen.push_back(t.ns);
    out.push_back(std::move(t));
  }
  // A name in several namespaces: each namespaced table is named after both.
  for (Table& t : out) {
    bool shared = namespaces[t.name].size() > 1;
    t.model = shared && !t.ns.empty() ? t.ns + "_" + t.name : t.name;
  }
  // The same table listed twice: the later listing stands. Another table that comes out under
  // a taken model name is skipped, and said so.
  std::map<std::string, size_t, std::less<>> by_model;
  for (size_t i = 0; i < out.size(); ++i) {
    auto [it, fresh] = by_model.try_emplace(out[i].model, i);
    if (fresh) continue;
    Table& kept = out[it->second];
    if (kept.name == out[i].name && kept.ns == out[i].ns) {
      kept.skipped = true;
      it->second = i;
    } else {
      out[i].skipped = true;
      std::string label = out[i].ns.empty() ? out[i].name : out[i].ns + "." + out[i].name;
      kept.notes.push_back("table " + label + " skipped: the model name " + kept.model +
                           " is taken");
    }
  }
  return out;
}

// The elements of a row array by the table they name, in order: each table then reads only its
// own, whatever the size of the catalogue.
using ByTable = std::map<std::string_view, std::vector<const JsonValue*>, std::less<>>;

ByTable by_table(const JsonArray* rows) {
  ByTable out;
  if (!rows) return out;
  for (const JsonValue& r : *rows) {
    if (const std::string* t = r.get_string("table")) out[*t].push_back(&r);
  }
  return out;
}

const std::vector<const JsonValue*>& rows_of(const ByTable& rows, const Table& t) {
  static const std::vector<const JsonValue*> kNone;
  auto it = rows.find(t.name);
  return it == rows.end() ? kNone : it->second;
}

void read_columns(const Dialect& d, Table& t, const ByTable& columns) {
  std::vector<const JsonValue*> cols;
  std::set<std::string, std::less<>> keys;
  for (const JsonValue* row : rows_of(columns, t)) {
    const JsonValue& c = *row;
    if (!belongs(c, t)) continue;
    std::string name = text_at(c, "name");
    if (name == kPresent) {
      t.presence = true;
      continue;
    }
    if (flag_at(c, "pk") && keys.insert(name).second) t.pk.push_back(name);
    cols.push_back(&c);
  }
  if (t.pk.size() == 1) t.key = t.pk.front();
  for (const JsonValue* c : cols) {
    std::string name = text_at(*c, "name");
    if (!t.key.empty() && name == t.key) {
      t.fields.append_unsorted("_id", field_def(field_type(d, *c, name), true));
    } else {
      t.fields.append_unsorted(name, field_def(field_type(d, *c, name), flag_at(*c, "notnull")));
    }
  }
  if (t.pk.size() > 1) {
    std::string list;
    for (const std::string& k : t.pk) list += (list.empty() ? "" : ", ") + k;
    t.notes.push_back("composite primary key (" + list +
                      "): no single column holds _id; set idColumn to read or write the model");
  }
}

// The table a foreign key of `from` refers to: in the namespace it names, else in its own,
// else the first of that name.
using TablesByName = std::map<std::string_view, std::vector<size_t>, std::less<>>;

std::optional<size_t> resolve(const std::vector<Table>& tables, const TablesByName& named,
                              const JsonValue& fk, const Table& from,
                              const std::string& ref_table) {
  const std::string* ref_ns = fk.get_string("refNamespace");
  std::optional<size_t> first;
  auto candidates = named.find(ref_table);
  if (candidates == named.end()) return first;
  for (size_t i : candidates->second) {
    const Table& t = tables[i];
    if (t.skipped) continue;
    if (ref_ns ? t.ns == *ref_ns : t.ns == from.ns) return i;
    if (!ref_ns && !first) first = i;
  }
  return first;
}

std::vector<ForeignKey> read_fks(const std::vector<Table>& tables, const TablesByName& named,
                                 size_t from, const ByTable& fks) {
  std::vector<ForeignKey> out;
  const Table& t = tables[from];
  for (const JsonValue* row : rows_of(fks, t)) {
    const JsonValue& e = *row;
    if (!belongs(e, t)) continue;
    const std::string* column = e.get_string("column");
    const std::string* ref_table = e.get_string("refTable");
    if (!column || !ref_table || ref_table->empty()) continue;
    ForeignKey fk{from, resolve(tables, named, e, t, *ref_table), *ref_table, *column, "_id"};
    if (const std::string* rc = e.get_string("refColumn")) fk.ref_column = *rc;
    // A key column is the model's `_id`, on either side.
    if (fk.to && !fk.ref_column.empty() && fk.ref_column == tables[*fk.to].key)
      fk.ref_column = "_id";
    if (!t.key.empty() && fk.column == t.key) fk.column = "_id";
    out.push_back(std::move(fk));
  }
  return out;
}

JsonValue relation(const std::string& model, std::string_view type, const std::string& local,
                   const std::string& foreign) {
  JsonObject r;
  r.set("foreignField", foreign);
  r.set("localField", local);
  r.set("model", model);
  r.set("type", type);
  return JsonValue(std::move(r));
}

void add_relation(Table& t, const std::string& name, JsonValue rel, const std::string& what) {
  if (!t.relation_names.insert(name).second) {
    t.notes.push_back(what + " skipped: the relation name " + name + " is taken");
    return;
  }
  t.relations.append_unsorted(name, std::move(rel));
}

void add_relations(std::vector<Table>& tables, const std::vector<ForeignKey>& fks) {
  // How many keys lead from one table to another: several are told apart by their column.
  std::map<std::pair<size_t, std::string>, size_t> count;
  auto target = [&](const ForeignKey& fk) { return fk.to ? tables[*fk.to].model : fk.ref_table; };
  for (const ForeignKey& fk : fks) ++count[{fk.from, target(fk)}];
  for (const ForeignKey& fk : fks) {
    Table& from = tables[fk.from];
    std::string model = target(fk);
    bool single = count[{fk.from, model}] == 1;
    std::string what = "foreign key " + from.name + "." + fk.column + " -> " + fk.ref_table;
    add_relation(from, single ? model : model + "_" + fk.column,
                 relation(model, "one", fk.column, fk.ref_column), what);
    if (!fk.to) continue;
    Table& to = tables[*fk.to];
    // The plain name stays free unless `to` has a single key back to `from`, or is `from`.
    bool plain = single && *fk.to != fk.from && count[{*fk.to, from.model}] != 1;
    add_relation(to, plain ? from.model : from.model + "_by_" + fk.column,
                 relation(from.model, "many", fk.ref_column, fk.column), what);
  }
}

JsonValue definition(Table& t) {
  t.fields.normalise();
  t.relations.normalise();
  JsonObject def;
  // Another table of the database may hold the name an archive twin would take.
  def.set("archive", false);
  def.set("collection", t.name);
  def.set("fields", JsonValue(std::move(t.fields)));
  if (!t.key.empty() && t.key != "_id") def.set("idColumn", t.key);
  def.set("idPrefix", "");
  def.set("name", t.model);
  if (!t.ns.empty()) def.set("namespace", t.ns);
  if (!t.notes.empty()) {
    JsonArray notes;
    for (std::string& n : t.notes) notes.emplace_back(std::move(n));
    def.set("notes", JsonValue(std::move(notes)));
  }
  if (!t.presence) def.set("presence", false);
  def.set("relations", JsonValue(std::move(t.relations)));
  def.set("timestamps", false);
  return JsonValue(std::move(def));
}

// Copies of `value`'s `key` into `out`, when it has one.
void copy_key(const JsonObject& from, JsonObject& out, std::string_view key) {
  if (const JsonValue* v = from.find(key)) out.set(key, *v);
}

JsonValue merge_one(const JsonValue& base, const JsonValue& overlay) {
  if (!base.is_object()) return base;
  JsonObject r = base.as_object();
  if (!overlay.is_object()) return JsonValue(std::move(r));
  const JsonObject& o = overlay.as_object();
  for (std::string_view map : {"fields", "relations"}) {
    const JsonValue* b = base.get(map);
    JsonObject merged = b && b->is_object() ? b->as_object() : JsonObject();
    if (const JsonValue* extra = o.find(map); extra && extra->is_object()) {
      for (const auto& [k, v] : extra->as_object()) merged.set(k, v);
    }
    if (r.contains(map)) r.set(map, JsonValue(std::move(merged)));
  }
  // idColumn and presence describe the table an overlay corrects, like collection.
  for (std::string_view key : {"read", "write", "idPrefix", "collection", "idColumn", "presence",
                               "archive", "computes", "indexes"})
    copy_key(o, r, key);
  return JsonValue(std::move(r));
}

std::string name_of(const JsonValue& def) {
  return text_at(def, "name");
}

}  // namespace

std::string upper_for_keywords(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
      ++i;
      continue;
    }
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    std::string_view ch = s.substr(i, len);
    i += ch.size();
    // Characters whose full upper case holds ASCII letters: dotless i, long s, the Latin
    // ligatures and the letters that upper-case to a letter and a combining mark.
    static constexpr std::pair<std::string_view, std::string_view> kSpecial[] = {
        {"\u0131", "I"},       {"\u017F", "S"},       {"\u00DF", "SS"},      {"\u0149", "\u02BCN"},
        {"\u01F0", "J\u030C"}, {"\u1E96", "H\u0331"}, {"\u1E97", "T\u0308"}, {"\u1E98", "W\u030A"},
        {"\u1E99", "Y\u030A"}, {"\u1E9A", "A\u02BE"}, {"\uFB00", "FF"},      {"\uFB01", "FI"},
        {"\uFB02", "FL"},      {"\uFB03", "FFI"},     {"\uFB04", "FFL"},     {"\uFB05", "ST"},
        {"\uFB06", "ST"}};
    std::string_view up = ch;
    for (const auto& [from, to] : kSpecial) {
      if (ch == from) up = to;
    }
    out += up;
  }
  return out;
}

JsonValue schema_from_rows(const JsonValue& rows, const Dialect& d) {
  std::vector<Table> tables = read_tables(array_at(rows, "tables"));
  ByTable columns = by_table(array_at(rows, "columns"));
  for (Table& t : tables) {
    if (!t.skipped) read_columns(d, t, columns);
  }
  TablesByName named;
  for (size_t i = 0; i < tables.size(); ++i) named[tables[i].name].push_back(i);
  ByTable fk_rows = by_table(array_at(rows, "fks"));
  std::vector<ForeignKey> fks;
  for (size_t i = 0; i < tables.size(); ++i) {
    if (tables[i].skipped) continue;
    for (ForeignKey& fk : read_fks(tables, named, i, fk_rows)) fks.push_back(std::move(fk));
  }
  add_relations(tables, fks);
  std::map<std::string, JsonValue, std::less<>> defs;
  for (Table& t : tables) {
    if (!t.skipped) defs.insert_or_assign(t.model, definition(t));
  }
  JsonArray out;
  out.reserve(defs.size());
  for (auto& [name, def] : defs) out.push_back(std::move(def));
  return JsonValue(std::move(out));
}

JsonValue merge_schema(const JsonValue& base, const JsonValue& overlay) {
  static const JsonArray kEmpty;
  const JsonArray& b = base.is_array() ? base.as_array() : kEmpty;
  const JsonArray& o = overlay.is_array() ? overlay.as_array() : kEmpty;
  // First overlay of each name, and the names the base holds.
  std::map<std::string, const JsonValue*, std::less<>> first;
  for (const JsonValue& e : o) {
    if (const std::string* n = e.get_string("name")) first.try_emplace(*n, &e);
  }
  std::map<std::string, bool, std::less<>> in_base;
  JsonArray out;
  out.reserve(b.size() + o.size());
  for (const JsonValue& e : b) {
    std::string n = name_of(e);
    if (e.get_string("name")) in_base[n] = true;
    auto it = first.find(n);
    out.push_back(it == first.end() ? e : merge_one(e, *it->second));
  }
  for (const JsonValue& e : o) {
    if (!in_base.contains(name_of(e))) out.push_back(e);
  }
  return JsonValue(std::move(out));
}

}  // namespace tamarind::dialect
