"""Models from catalogue rows, schema overlays and the compilation of raw SQL text."""
import pytest

import tamarind_py

R = tamarind_py.Registry()


def col(table, name, type_="TEXT", notnull=0, pk=0, **extra):
    return {"table": table, "name": name, "type": type_, "notnull": notnull, "pk": pk, **extra}


def derived(name, fields, relations=None, **extra):
    out = {"archive": False, "collection": name, "fields": fields, "idPrefix": "", "name": name,
           "relations": relations or {}, "timestamps": False, "presence": False}
    out.update(extra)
    return out


def one(model, local, foreign):
    return {"model": model, "type": "one", "localField": local, "foreignField": foreign}


def many(model, local, foreign):
    return {"model": model, "type": "many", "localField": local, "foreignField": foreign}


# -- schema_from_rows -----------------------------------------------------------------------

def test_users_and_posts():
    rows = {"tables": [{"name": "users"}, {"name": "posts"}],
            "columns": [col("posts", "author_id", "INTEGER", notnull=1)],
            "fks": [{"table": "posts", "column": "author_id", "refTable": "users"}]}
    assert R.schema_from_rows(rows, "sqlite") == [
        derived("posts", {"author_id": {"type": "number", "required": True}},
                {"users": one("users", "author_id", "_id")}),
        derived("users", {}, {"posts": many("posts", "_id", "author_id")}),
    ]


def fields_of(columns, backend="sqlite"):
    rows = {"tables": [{"name": "t"}], "columns": [dict(c, table="t") for c in columns]}
    [d] = R.schema_from_rows(rows, backend)
    return d


@pytest.mark.parametrize("columns, fields, extra", [
    # The key column holds `_id`, typed as the column is.
    ([col("t", "id", "INTEGER", pk=1), col("t", "n")],
     {"_id": {"type": "number", "required": True}, "n": {"type": "string", "required": False}},
     {"idColumn": "id"}),
    ([col("t", "_id", "TEXT", pk=1), col("t", "__present")],
     {"_id": {"type": "string", "required": True}}, {"presence": True}),
    ([col("t", "meta_object"), col("t", "tags_list")],
     {"meta_object": {"type": "object", "required": False},
      "tags_list": {"type": "array", "required": False}}, {}),
    ([col("t", "a", notnull=True), col("t", "b", notnull=1), col("t", "c", notnull=1.0),
      col("t", "d", notnull="1"), col("t", "e", notnull=-2**63)],
     {"a": {"type": "string", "required": False}, "b": {"type": "string", "required": True},
      "c": {"type": "string", "required": False}, "d": {"type": "string", "required": False},
      "e": {"type": "string", "required": True}}, {}),
    # pk beyond 64 signed bits, or not an integer, is no key.
    ([col("t", "a", pk=2**63), col("t", "b", pk=True)],
     {"a": {"type": "string", "required": False}, "b": {"type": "string", "required": False}}, {}),
    # A later column of the same name replaces the earlier one.
    ([col("t", "a", "TEXT"), col("t", "a", "INT", notnull=1)],
     {"a": {"type": "number", "required": True}}, {}),
    ([col("t", "a", "INT", pk=1), col("t", "b", "TEXT", pk=2)],
     {"a": {"type": "number", "required": False}, "b": {"type": "string", "required": False}},
     {"notes": ["composite primary key (a, b): no single column holds _id; set idColumn to "
                "read or write the model"]}),
])
def test_fields(columns, fields, extra):
    d = fields_of(columns)
    assert d["fields"] == fields
    expected_presence = extra.get("presence", False)
    assert d.get("presence", True) is expected_presence
    assert d.get("idColumn") == extra.get("idColumn")
    assert d.get("notes") == extra.get("notes")


@pytest.mark.parametrize("backend, type_, field", [
    ("sqlite", "BIGINT", "number"), ("sqlite", "DATETIME", "date"), ("sqlite", "JSONB", "object"),
    ("sqlite", "VARCHAR(20)", "string"), ("sqlite", "BOOLEAN", "boolean"),
    ("sqlite", "INT ARRAY", "array"), ("sqlite", "int[]", "number"), ("sqlite", None, "string"), ("sqlite", 5, "string"),
    # Full upper-casing: the ligature and the dotless i hold ASCII letters in upper case.
    ("sqlite", "\ufb02oat", "number"), ("sqlite", "\u0131nt", "number"),
    ("sqlite", "\u00e9nt", "string"),
    ("postgres", "integer", "number"), ("postgres", "double precision", "number"),
    ("postgres", "numeric(10,2)", "number"), ("postgres", "jsonb", "object"),
    ("postgres", "json", "object"), ("postgres", "boolean", "boolean"),
    ("postgres", "ARRAY", "array"), ("postgres", "integer[]", "array"),
    ("postgres", "_int4", "array"), ("postgres", "interval", "string"),
    ("postgres", "point", "string"), ("postgres", "int4range", "string"),
    ("postgres", "timestamp without time zone", "string"), ("postgres", "uuid", "string"),
    ("postgres", "character varying", "string"),
    ("mysql", "tinyint(1)", "boolean"), ("mysql", "tinyint(4)", "number"),
    ("mysql", "bigint(20) unsigned", "number"), ("mysql", "decimal(10,2)", "number"),
    ("mysql", "json", "object"), ("mysql", "longtext", "string"), ("mysql", "datetime", "string"),
    ("mysql", "point", "string"), ("mysql", "year(4)", "number"), ("mysql", "bool", "boolean"),
])
def test_catalogue_types(backend, type_, field):
    d = fields_of([col("t", "c", type_)], backend)
    assert d["fields"]["c"]["type"] == field


def rel_rows(fks, tables=("a", "b"), key="id"):
    return {"tables": [{"name": t} for t in tables],
            "columns": [col(t, key, "INTEGER", pk=1) for t in tables],
            "fks": fks}


def relations(rows):
    return {d["name"]: (d["relations"], d.get("notes")) for d in R.schema_from_rows(rows, "pg")}


@pytest.mark.parametrize("fks, expected", [
    # The referenced key column is the model's `_id`.
    ([{"table": "b", "column": "a_id", "refTable": "a", "refColumn": "id"}],
     {"a": ({"b": many("b", "_id", "a_id")}, None), "b": ({"a": one("a", "a_id", "_id")}, None)}),
    # A column that is not the key keeps its name; an empty one stays empty.
    ([{"table": "b", "column": "a_code", "refTable": "a", "refColumn": "code"}],
     {"a": ({"b": many("b", "code", "a_code")}, None),
      "b": ({"a": one("a", "a_code", "code")}, None)}),
    ([{"table": "b", "column": "x", "refTable": "a", "refColumn": ""}],
     {"a": ({"b": many("b", "", "x")}, None), "b": ({"a": one("a", "x", "")}, None)}),
    # The key column of the table itself.
    ([{"table": "b", "column": "id", "refTable": "a", "refColumn": "id"}],
     {"a": ({"b": many("b", "_id", "_id")}, None), "b": ({"a": one("a", "_id", "_id")}, None)}),
    # To a table not among the rows: the forward relation only.
    ([{"table": "b", "column": "z_id", "refTable": "z"}],
     {"a": ({}, None), "b": ({"z": one("z", "z_id", "_id")}, None)}),
    # Self-reference: both directions kept.
    ([{"table": "a", "column": "boss", "refTable": "a", "refColumn": "id"}],
     {"a": ({"a": one("a", "boss", "_id"), "a_by_boss": many("a", "_id", "boss")}, None),
      "b": ({}, None)}),
    # Two keys to one table: both kept, named by column.
    ([{"table": "b", "column": "x", "refTable": "a"}, {"table": "b", "column": "y", "refTable": "a"}],
     {"a": ({"b_by_x": many("b", "_id", "x"), "b_by_y": many("b", "_id", "y")}, None),
      "b": ({"a_x": one("a", "x", "_id"), "a_y": one("a", "y", "_id")}, None)}),
    # Keys both ways between two tables.
    ([{"table": "b", "column": "a_id", "refTable": "a"}, {"table": "a", "column": "b_id", "refTable": "b"}],
     {"a": ({"b": one("b", "b_id", "_id"), "b_by_a_id": many("b", "_id", "a_id")}, None),
      "b": ({"a": one("a", "a_id", "_id"), "a_by_b_id": many("a", "_id", "b_id")}, None)}),
    # Malformed keys are skipped.
    ([{"table": "b", "column": 1, "refTable": "a"}, {"table": "b", "column": "x", "refTable": ""},
      {"table": "b", "column": "x"}, "junk", {"column": "x", "refTable": "a"}],
     {"a": ({}, None), "b": ({}, None)}),
    # The same key listed twice: the second is said to be skipped.
    ([{"table": "b", "column": "x", "refTable": "z"}, {"table": "b", "column": "x", "refTable": "z"}],
     {"a": ({}, None), "b": ({"z_x": one("z", "x", "_id")},
                             ["foreign key b.x -> z skipped: the relation name z_x is taken"])}),
])
def test_relations(fks, expected):
    assert relations(rel_rows(fks)) == expected


def test_same_table_name_in_two_namespaces():
    rows = {"tables": [{"name": "t", "namespace": "n1"}, {"name": "t", "namespace": "n2"},
                       {"name": "u", "namespace": "n2"}],
            "columns": [col("t", "id", "INTEGER", pk=1, namespace="n1"),
                        col("t", "code", "TEXT", pk=1, namespace="n2"),
                        col("t", "shared"), col("u", "t_id", "INTEGER")],
            "fks": [{"table": "u", "column": "t_id", "refTable": "t"},
                    {"table": "u", "column": "t_id", "refTable": "t", "refNamespace": "n1"}]}
    defs = {d["name"]: d for d in R.schema_from_rows(rows, "sqlite")}
    assert sorted(defs) == ["n1_t", "n2_t", "u"]
    assert (defs["n1_t"]["collection"], defs["n1_t"]["namespace"], defs["n1_t"]["idColumn"]) == (
        "t", "n1", "id")
    assert (defs["n2_t"]["collection"], defs["n2_t"]["namespace"], defs["n2_t"]["idColumn"]) == (
        "t", "n2", "code")
    assert "shared" in defs["n1_t"]["fields"] and "shared" in defs["n2_t"]["fields"]
    # The unqualified key refers to its own namespace's table.
    assert defs["u"]["relations"] == {"n1_t": one("n1_t", "t_id", "_id"),
                                      "n2_t": one("n2_t", "t_id", "_id")}


def test_a_table_listed_twice_and_a_taken_model_name():
    rows = {"tables": [{"name": "t"}, {"name": "t"}, {"name": "a_b", "namespace": "x"},
                       {"name": "a_b"}, {"name": "b", "namespace": "a"},
                       {"name": "b", "namespace": "other"}, {"name": 3}, "junk", {"name": ""}]}
    defs = R.schema_from_rows(rows, "mysql")
    assert [d["name"] for d in defs] == ["a_b", "other_b", "t", "x_a_b"]
    assert defs[0]["notes"] == ["table a.b skipped: the model name a_b is taken"]


@pytest.mark.parametrize("rows", [None, [], "x", {"tables": 5, "columns": {}, "fks": None},
                                  {"tables": [None, 1, [], {"name": None}]}])
def test_malformed_rows_give_nothing(rows):
    assert R.schema_from_rows(rows, "sqlite") == []


def test_backend_is_checked_before_rows():
    with pytest.raises(RuntimeError) as e:
        R.schema_from_rows({1, 2}, "oracle")
    assert str(e.value) == "不支持的后端: oracle"
    with pytest.raises(TypeError):
        R.schema_from_rows({1, 2}, "sqlite")


def test_derived_models_register_beside_an_archive_table():
    rows = {"tables": [{"name": "posts"}, {"name": "posts_deleted"}],
            "columns": [col("posts", "id", "INTEGER", pk=1),
                        col("posts_deleted", "id", "INTEGER", pk=1)]}
    reg = tamarind_py.Registry()
    for d in R.schema_from_rows(rows, "sqlite"):
        reg.register(d)
    assert reg.list() == ["posts", "posts_deleted"]


# -- merge_schema ---------------------------------------------------------------------------

F = {"type": "string"}


@pytest.mark.parametrize("base, overlay, merged", [
    ([{"name": "a"}], [{"name": "a", "fields": {"x": F}}], [{"name": "a"}]),
    ([{"name": "a", "fields": {}}], [{"name": "a", "fields": {"x": F}}],
     [{"name": "a", "fields": {"x": F}}]),
    ([{"name": "a", "fields": 5}], [{"name": "a"}], [{"name": "a", "fields": {}}]),
    ([{"name": "a", "fields": {"x": {"type": "number", "required": True}}}],
     [{"name": "a", "fields": {"x": F}}], [{"name": "a", "fields": {"x": F}}]),
    ([{"name": "a", "relations": {"r": {"model": "b", "type": "one"}}}],
     [{"name": "a", "relations": {"r": {"model": "c"}}}],
     [{"name": "a", "relations": {"r": {"model": "c"}}}]),
    ([{"name": "a"}], [{"name": "z"}, {"name": "a", "read": None}, {"name": "a", "write": []}],
     [{"name": "a", "read": None}, {"name": "z"}]),
    ([{"name": "a", "timestamps": False, "namespace": "n"}],
     [{"name": "a", "timestamps": True, "namespace": "m", "datasource": "d", "idPrefix": "p_",
       "collection": "c", "computes": {"k": {}}, "indexes": [], "idColumn": "id",
       "presence": True, "archive": True}],
     [{"name": "a", "timestamps": False, "namespace": "n", "idPrefix": "p_", "collection": "c",
       "computes": {"k": {}}, "indexes": [], "idColumn": "id", "presence": True,
       "archive": True}]),
    # Nameless bases match an overlay named "" but name nothing an overlay could match.
    ([{"fields": {}}, 5], [{"name": "", "fields": {"x": F}}, {"fields": {"y": F}}],
     [{"fields": {"x": F}}, 5, {"name": "", "fields": {"x": F}}, {"fields": {"y": F}}]),
    ([{"name": "a"}], [{"fields": {"y": F}}, 7], [{"name": "a"}, {"fields": {"y": F}}, 7]),
    ("x", [{"name": "a"}], [{"name": "a"}]),
    ([{"name": "a"}], None, [{"name": "a"}]),
    ([{"name": "a", "fields": {}}], ["a"], [{"name": "a", "fields": {}}, "a"]),
])
def test_merge_schema(base, overlay, merged):
    assert R.merge_schema(base, overlay) == merged


# -- raw_stmt_compile -----------------------------------------------------------------------

NAMED = "SELECT * FROM t WHERE a = :a AND b = :b OR a2 = :a"
LITERALS = "SELECT ':a', \"x:y\" -- :c\n/* :d */ FROM t WHERE k = :k"


@pytest.mark.parametrize("backend, text, params, sql, values", [
    ("postgres", NAMED, {"a": 1, "b": 2}, "SELECT * FROM t WHERE a = $1 AND b = $2 OR a2 = $3",
     [1, 2, 1]),
    ("mysql", NAMED, {"a": 1, "b": 2}, "SELECT * FROM t WHERE a = ? AND b = ? OR a2 = ?",
     [1, 2, 1]),
    ("sqlite", LITERALS, {"k": 5}, LITERALS.replace(":k", "?"), [5]),
    ("pg", LITERALS, {"k": {"deep": [1]}}, LITERALS.replace(":k", "$1"), [{"deep": [1]}]),
    ("pg", "SELECT x::int FROM t", {}, "SELECT x::int FROM t", []),
    ("sqlite", "SELECT '12:30' WHERE a = :1 AND b = : c", {}, None, []),
    ("sqlite", "SELECT :_x9, ':y", {"_x9": None}, "SELECT ?, ':y", [None]),
    ("sqlite", "SELECT 'a''b:c' || :d", {"d": "v"}, "SELECT 'a''b:c' || ?", ["v"]),
    ("sqlite", "SELECT 1 /* :a", {}, None, []),
    ("sqlite", "SELECT 1 -- :a", {}, None, []),
    # Backslashes escape in MySQL literals and in PostgreSQL E'' strings only.
    ("mysql", "SELECT 'a\\':b', :c", {"c": 1}, "SELECT 'a\\':b', ?", [1]),
    ("mysql", "SELECT \"a\\\":b\", :c", {"c": 1}, "SELECT \"a\\\":b\", ?", [1]),
    ("pg", "SELECT E'a\\':b', e'\\\\', :c", {"c": 1}, "SELECT E'a\\':b', e'\\\\', $1", [1]),
    ("pg", "SELECT 'a\\', :c", {"c": 1}, "SELECT 'a\\', $1", [1]),
    ("sqlite", "SELECT 'a\\', :c", {"c": 1}, "SELECT 'a\\', ?", [1]),
    ("pg", "SELECT NE'x', :c", {"c": 1}, "SELECT NE'x', $1", [1]),
    # Dollar quotes and nested comments on PostgreSQL; $1 is a placeholder, not a quote.
    ("pg", "SELECT $$ :a $$, $q$ :a $q$, :c", {"c": 1}, "SELECT $$ :a $$, $q$ :a $q$, $1", [1]),
    ("pg", "SELECT $1, :c", {"c": 1}, "SELECT $1, $1", [1]),
    ("pg", "SELECT /* /* :a */ :b */ :c", {"c": 1}, "SELECT /* /* :a */ :b */ $1", [1]),
    # Backticks (MySQL, SQLite), brackets (SQLite), # comments and "-- " (MySQL).
    ("mysql", "SELECT `:a`, :c # :d", {"c": 1}, "SELECT `:a`, ? # :d", [1]),
    ("sqlite", "SELECT [:a], `:b`, :c", {"c": 1}, "SELECT [:a], `:b`, ?", [1]),
    ("mysql", "SELECT 1--:c", {"c": 1}, "SELECT 1--?", [1]),
    ("mysql", "SELECT 1 -- :c", {}, "SELECT 1 -- :c", []),
])
def test_named(backend, text, params, sql, values):
    out = R.raw_stmt_compile(backend, text, params)
    assert out == {"sql": text if sql is None else sql, "params": values, "isWrite": False}


@pytest.mark.parametrize("params", [None, [1, "x", None], []])
def test_positional_and_none_pass_through(params):
    text = "  INSERT INTO t VALUES (?, ?)  "
    out = R.raw_stmt_compile("sqlite", text, params)
    assert out == {"sql": text, "params": params or [], "isWrite": True}


@pytest.mark.parametrize("text, params, message", [
    ("   ", None, "原生 SQL 文本为空"),
    ("\u3000\u2003\n", {"a": 1}, "原生 SQL 文本为空"),
    ("   ", "x", "原生 SQL 文本为空"),
    ("SELECT 1", "x", "原生 SQL params 仅支持数组（位置档）或对象（命名档），收到 string"),
    ("SELECT 1", 5, "原生 SQL params 仅支持数组（位置档）或对象（命名档），收到 number"),
    ("SELECT 1", 1.5, "原生 SQL params 仅支持数组（位置档）或对象（命名档），收到 number"),
    ("SELECT 1", True, "原生 SQL params 仅支持数组（位置档）或对象（命名档），收到 bool"),
    ("SELECT :b, :a", {}, "原生 SQL 命名参数 :b 未在 params 中提供"),
    ("SELECT :b, :a", {"z": 1}, "原生 SQL 命名参数 :b 未在 params 中提供"),
    ("SELECT :a", {"a": 1, "z": 2, "m": 3}, "原生 SQL params 中存在未使用的命名参数: m, z"),
    ("SELECT ':a'", {"a": 1}, "原生 SQL params 中存在未使用的命名参数: a"),
])
def test_failures(text, params, message):
    with pytest.raises(RuntimeError) as e:
        R.raw_stmt_compile("postgres", text, params)
    assert str(e.value) == message


def test_backend_comes_first():
    with pytest.raises(RuntimeError) as e:
        R.raw_stmt_compile("oracle", "   ", {1, 2})
    assert str(e.value) == "不支持的后端: oracle"
    with pytest.raises(TypeError):
        R.raw_stmt_compile("sqlite", "SELECT 1", {1, 2})
    with pytest.raises(TypeError):
        R.raw_stmt_compile("sqlite", "SELECT 1", None, 1)


READS = [
    "select 1", "(SELECT a FROM t) UNION (SELECT b FROM u)", "( \n select 1)",
    "with x as (select 1) select * from x", "PRAGMA table_info(t)", "PRAGMA main.table_info(t)",
    "PRAGMA user_version", "SHOW TABLES", "SHOW CREATE TABLE t", "TABLE t", "EXPLAIN SELECT 1",
    "EXPLAIN ANALYZE SELECT * FROM t", "SELECT 1;", "SELECT 1; -- done", "SELECT replace(a, 'x', 'y')",
    "SELECT 'DELETE', \"update\" FROM t", "SELECT 1 -- DELETE",
    "\u00a0SELECT 1",
]
WRITES = [
    "INSERT INTO t VALUES (1)", "VALUES (1)", "DESCRIBE t", "CALL p()", "-- c\nSELECT 1",
    "/* c */ SELECT 1", "((SELECT 1))", "", "SELECTX 1", "UPDATE t SET a = 1",
    # Reads by their first word that may still change data.
    "WITH x AS (SELECT 1) DELETE FROM t", "with d as (delete from t returning *) select * from d",
    "WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", "EXPLAIN ANALYZE DELETE FROM t",
    "EXPLAIN (ANALYZE) UPDATE t SET a = 1", "SELECT 1; DELETE FROM t", "SELECT 1;SELECT 2",
    "SELECT * FROM t FOR UPDATE", "SELECT * FROM t FOR NO KEY UPDATE", "SELECT * FROM t FOR SHARE",
    "SELECT * FROM t LOCK IN SHARE MODE", "SELECT a INTO b FROM t",
    "SELECT a FROM t INTO OUTFILE '/tmp/x'", "SELECT nextval('s')", "SELECT setval('s', 1)",
    "SELECT load_extension('x')", "SELECT pg_terminate_backend(1)", "SELECT lo_unlink(1)",
    "PRAGMA user_version = 3", "PRAGMA foreign_keys(0)", "PRAGMA optimize", "PRAGMA",
    "(SELECT a FROM t) UNION (SELECT b FROM u) FOR UPDATE",
]


@pytest.mark.parametrize("text, write", [(t, False) for t in READS] + [(t, True) for t in WRITES])
def test_read_or_write(text, write):
    if not text:
        text = "  ;"
    assert R.raw_stmt_compile("sqlite", text)["isWrite"] is write


@pytest.mark.parametrize("backend, text, write", [
    ("mysql", "SELECT /*! DELETE */ 1", True), ("mysql", "SELECT /*!50000 1 */", True),
    ("postgres", "SELECT /*! 1 */", False), ("mysql", "SELECT 'a\\'; DELETE FROM t; '", False),
    ("postgres", "SELECT 'a\\'; DELETE FROM t; '", True),
    ("postgres", "SELECT E'a\\'; DELETE FROM t; '", False),
    ("postgres", "SELECT $$ DELETE $$", False), ("sqlite", "SELECT $$ DELETE $$", True),
    ("mysql", "SELECT 1 # ; DELETE FROM t", False), ("postgres", "SELECT 1 # ; DELETE FROM t", True),
])
def test_read_or_write_by_backend(backend, text, write):
    assert R.raw_stmt_compile(backend, text)["isWrite"] is write


@pytest.mark.parametrize("is_write", [True, False])
def test_the_caller_decides(is_write):
    assert R.raw_stmt_compile("sqlite", "DELETE FROM t", None, is_write)["isWrite"] is is_write
