"""The database adapters and table DDL on SQLite, PostgreSQL and MariaDB."""

import json
import subprocess
import sys
import traceback

import pytest

import models
from models import RUN, scoped
from tamarind_host import ddl
from tamarind_host.db import (DatabaseError, MysqlDatabase, PostgresDatabase, SqliteDatabase,
                              connect, mysql_pyformat, parse_url)


def q(db, name):
    return ddl.quote_ident(db.backend, name)


def typed(v):
    """A value in which 1, 1.0 and True differ, and so do 0.0 and -0.0."""
    if isinstance(v, bool):
        return ("bool", v)
    if isinstance(v, int):
        return ("int", v)
    if isinstance(v, float):
        return ("float", repr(v))
    if isinstance(v, list):
        return [typed(x) for x in v]
    if isinstance(v, dict):
        return {k: typed(x) for k, x in v.items()}
    return v


def parsed(v):
    return json.loads(v) if isinstance(v, str) else v


def read_back(db, defn):
    """The table's documents as row restoration rebuilds them: JSON text parsed, 0/1 as
    booleans, a null kept only when `__present` lists the field."""
    table = ddl.table_ref(db.backend, ddl.collection_of(defn), ddl.namespace_of(defn))
    docs = []
    for row in db.query(f"SELECT * FROM {table} ORDER BY {q(db, '_id')}"):
        doc = {"_id": row["_id"]}
        for name, t in ddl.columns(defn):
            v = row[name]
            if v is None and f",{name}," not in row["__present"]:
                continue
            if ddl.is_json_field(t):
                v = parsed(v)
            elif t.lower() in ("bool", "boolean") and v in (0, 1):
                v = bool(v)
            doc[name] = v
        docs.append(doc)
    return docs


def stored_part(defn, doc):
    declared = ddl.field_types(defn)
    return {k: v for k, v in doc.items() if k == "_id" or k in declared}


def test_fixture_documents_read_back_unchanged(loaded, model_defns):
    for defn in model_defns:
        want = sorted((stored_part(defn, d) for d in models.DOCS[defn["name"]]),
                      key=lambda d: d["_id"])
        assert typed(read_back(loaded, defn)) == typed(want), defn["name"]


@pytest.mark.parametrize("user, present", [
    ("u3", ",_id,active,age,email,meta.color,name,nickname,orgId,profile,tags,"),
    ("u5", ",_id,name,"),
])
def test_present_lists_id_and_declared_keys_nulls_included(loaded, user, present):
    rows = loaded.query(f"SELECT {q(loaded, '__present')} AS p FROM {q(loaded, 'users')} "
                        f"WHERE {q(loaded, '_id')} = {loaded.placeholder(1)}", [user])
    assert rows == [{"p": present}]


@pytest.mark.parametrize("collection, cols", [
    ("users", {"_id", "active", "age", "big", "createdAt", "email", "joined", "meta.color",
               "name", "nickname", "orgId", "profile", "score", "tagIds", "tags", "updatedAt",
               "__present"}),
    ("posts", {"_id", "authorId", "body", "labels", "likes", "published", "rating", "title",
               "__present"}),
])
def test_table_layout(loaded, collection, cols):
    # A declared dotted name is one column; timestamps only where they are on; undeclared
    # document keys get no column.
    assert set(loaded.query(f"SELECT * FROM {q(loaded, collection)} LIMIT 1")[0]) == cols


def test_dotted_field_column_is_named_by_the_whole_path(loaded):
    rows = loaded.query(f"SELECT {q(loaded, 'meta.color')} AS c FROM {q(loaded, 'users')} "
                        f"WHERE {q(loaded, '_id')} = {loaded.placeholder(1)}", ["u1"])
    assert rows == [{"c": "red"}]


def test_namespace_keeps_a_collection_apart(loaded, model_defns):
    local = {"name": "LocalTag", "collection": "tags", "timestamps": False,
             "fields": {"name": "string"}}
    ddl.install(loaded, [local])
    loaded.execute(*ddl.insert_document(loaded.backend, local, {"_id": "L1", "name": "here"}))
    tag = next(d for d in model_defns if d["name"] == "Tag")
    assert [d["_id"] for d in read_back(loaded, tag)] == ["t1", "t2", "t3"]
    assert read_back(loaded, local) == [{"_id": "L1", "name": "here"}]


def test_archive_twin_tables(db):
    ddl.install(db, [models.ORG], archive_twins=True)
    twin = ddl.archive_twin(models.ORG)
    db.execute(*ddl.insert_document(db.backend, twin, {"_id": "o1", "deletedAt": 5}))
    assert read_back(db, twin) == [{"_id": "o1", "deletedAt": 5}]
    assert set(db.query(f"SELECT * FROM {q(db, 'orgs_deleted')}")[0]) == {
        "_id", "address", "createdAt", "deletedAt", "founded", "name", "updatedAt",
        "__present"}


def test_sqlite_file_namespaces_persist(tmp_path):
    tag = models.TAG
    with connect(f"sqlite:///{tmp_path}/app.db") as db:
        models.load(db, [tag], {"Tag": models.DOCS["Tag"][:1]})
    assert (tmp_path / "app.crm.db").exists()
    with connect(f"sqlite:///{tmp_path}/app.db") as db:
        db.ensure_namespace("crm")
        assert [d["_id"] for d in read_back(db, tag)] == ["t1"]


# -- numbers ---------------------------------------------------------------------------------

INT64_MAX, INT64_MIN, UINT64_MAX = models.INT64_MAX, models.INT64_MIN, models.UINT64_MAX
NUM = {"name": "Num", "collection": "nums", "timestamps": False,
       "fields": {"n": "number", "i": "int", "j": "array"}}


class Refused(str):
    """The message of the DatabaseError expected instead of a value."""


MYSQL_RANGE = "mysql INSERT statement failed: (1264) Out of range value for column '{}' at row 1"

# column, value written, value read back on sqlite, postgres, mysql ("j" holds [value]).
NUMBERS = [
    ("n", 1, 1, 1, 1),
    ("n", 1.0, 1.0, 1.0, 1),
    ("n", -0.0, -0.0, 0.0, 0),
    ("n", 0.1, 0.1, 0.1, 0.1),
    ("n", 0.30000000000000004, 0.30000000000000004, 0.30000000000000004, 0.30000000000000004),
    ("n", -1.5e-7, -1.5e-7, -1.5e-7, -1.5e-7),
    ("n", 2**53 + 1, 2**53 + 1, 2**53 + 1, 2**53 + 1),
    ("n", INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX),
    ("n", INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN),
    ("n", 2**63, float(2**63), 2**63, 2**63),
    ("n", UINT64_MAX, float(UINT64_MAX), UINT64_MAX, UINT64_MAX),
    ("n", 1e300, 1e300, 1e300, Refused(MYSQL_RANGE.format("n"))),
    ("n", 1.7976931348623157e308, 1.7976931348623157e308, 1.7976931348623157e308,
     Refused(MYSQL_RANGE.format("n"))),
    ("n", 5e-324, 5e-324, 5e-324, 0),
    ("i", INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX),
    ("i", INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN),
    ("i", 2**63, float(2**63), Refused("postgres INSERT statement failed: bigint out of range"),
     Refused(MYSQL_RANGE.format("i"))),
    ("j", 1.0, 1.0, 1.0, 1.0),
    ("j", -0.0, -0.0, 0.0, -0.0),
    ("j", UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX),
    ("j", INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN),
    ("j", 1e300, 1e300, 10**300, 1e300),
    ("j", 5e-324, 5e-324, 5e-324, 5e-324),
]


@pytest.mark.parametrize("column, value, on_sqlite, on_postgres, on_mysql", NUMBERS,
                         ids=[f"{c}={v!r}" for c, v, *_ in NUMBERS])
def test_number_round_trip(db, column, value, on_sqlite, on_postgres, on_mysql):
    want = {"sqlite": on_sqlite, "postgres": on_postgres, "mysql": on_mysql}[db.backend]
    ddl.install(db, [NUM], replace=True)
    stmt = ddl.insert_document(db.backend, NUM,
                               {"_id": "x", column: [value] if column == "j" else value})
    if isinstance(want, Refused):
        with pytest.raises(DatabaseError) as e:
            db.execute(*stmt)
        assert str(e.value) == want
        return
    db.execute(*stmt)
    got = db.query(f"SELECT {q(db, column)} AS v FROM {q(db, 'nums')}")[0]["v"]
    if column == "j":
        assert typed(parsed(got)) == typed([want])
    else:
        assert typed(got) == typed(want)


# -- hostile names and values ----------------------------------------------------------------

HOSTILE = [
    pytest.param("it's", id="single-quote"),
    pytest.param('say "hi"', id="double-quote"),
    pytest.param("back`tick", id="backtick"),
    pytest.param("x'); DROP TABLE sentinel; --", id="semicolon"),
    pytest.param("-- dash comment", id="dash-comment"),
    pytest.param("/* block */ # hash", id="block-comment"),
    pytest.param("what? ?", id="question-mark"),
    pytest.param("100% %s %(x)s %%", id="percent"),
    pytest.param("$1 $2", id="dollar"),
    pytest.param("back\\slash \\' \\", id="backslash"),
    pytest.param("new\nline\ttab", id="control"),
    pytest.param("Zürich 漢字 \u202e", id="non-ascii"),
]


def install_sentinel(db):
    sentinel = {"name": "Sentinel", "collection": "sentinel", "timestamps": False,
                "fields": {"v": "string"}}
    ddl.install(db, [sentinel])
    db.execute(*ddl.insert_document(db.backend, sentinel, {"_id": "s", "v": "kept"}))


def sentinel_intact(db):
    return db.query(f"SELECT {q(db, 'v')} AS v FROM {q(db, 'sentinel')}") == [{"v": "kept"}]


@pytest.mark.parametrize("text", HOSTILE)
def test_hostile_names_and_values_stay_data(db, text):
    install_sentinel(db)
    defn = {"name": "H", "collection": "h " + text, "namespace": scoped(text),
            "timestamps": False, "fields": {text: "string", "j": "object"}}
    ddl.install(db, [defn])
    db.execute(*ddl.insert_document(db.backend, defn,
                                    {"_id": text, text: text, "j": {text: [text]}}))
    table = ddl.table_ref(db.backend, "h " + text, scoped(text))
    rows = db.query(f"SELECT {q(db, text)} AS {q(db, text)}, {q(db, 'j')} AS j FROM {table} "
                    f"WHERE {q(db, text)} = {db.placeholder(1)} "
                    f"AND {q(db, '_id')} = {db.placeholder(2)}", [text, text])
    assert [{**r, "j": parsed(r["j"])} for r in rows] == [{text: text, "j": {text: [text]}}]
    assert sentinel_intact(db)


def test_names_outside_the_bmp(db):
    # MySQL identifiers hold only characters up to U+FFFF; values may hold any.
    defn = {"name": "E", "collection": "e", "timestamps": False, "fields": {"a🚀": "string"}}
    if db.backend == "mysql":
        with pytest.raises(DatabaseError) as e:
            ddl.install(db, [defn])
        assert str(e.value) == ("mysql CREATE statement failed: (1300) Invalid utf8mb4 "
                                "character string: 'a\\xF0\\x9F\\x9A\\x80'")
        return
    ddl.install(db, [defn])
    db.execute(*ddl.insert_document(db.backend, defn, {"_id": "x", "a🚀": "🚀"}))
    assert db.query(f"SELECT {q(db, 'a🚀')} AS v FROM {q(db, 'e')}") == [{"v": "🚀"}]


def test_mysql_question_marks_and_percents_in_quotes_stay_text(mysql_db):
    rows = mysql_db.query("SELECT ? AS `a?%`, '%s?' AS b, \"?\"\"%\" AS c /* ? */ -- ?\n", ["x"])
    assert rows == [{"a?%": "x", "b": "%s?", "c": '?"%'}]


NUL_IN_VALUE = "postgres INSERT statement failed: parameter 2 holds a NUL character (U+0000), " \
               "which PostgreSQL text cannot store"


@pytest.mark.parametrize("field, value, refused_by_postgres", [
    ("s", "a\x00b", NUL_IN_VALUE),
    ("j", {"k": "a\x00b"}, "postgres INSERT statement failed: unsupported Unicode escape "
                           "sequence"),
], ids=["text", "json"])
def test_nul_in_a_value(db, field, value, refused_by_postgres):
    defn = {"name": "N", "collection": "nul", "timestamps": False,
            "fields": {"s": "string", "j": "object"}}
    ddl.install(db, [defn])
    stmt = ddl.insert_document(db.backend, defn, {"_id": "x", field: value})
    if db.backend == "postgres":
        with pytest.raises(DatabaseError) as e:
            db.execute(*stmt)
        assert str(e.value) == refused_by_postgres
    else:
        db.execute(*stmt)
        got = db.query(f"SELECT {q(db, field)} AS v FROM {q(db, 'nul')}")[0]["v"]
        assert (parsed(got) if field == "j" else got) == value
    assert db.query("SELECT 1 AS one") == [{"one": 1}]


def test_nul_in_a_name_is_refused_before_it_reaches_the_server(db):
    install_sentinel(db)
    defn = {"name": "N", "collection": "sentinel\x00x", "timestamps": False}
    with pytest.raises(DatabaseError) as e:
        db.execute(ddl.create_table(db.backend, defn))
    assert str(e.value) == (f"{db.backend} CREATE statement failed: the statement text "
                            "contains a NUL character (U+0000)")
    assert sentinel_intact(db)


@pytest.mark.parametrize("text, backslash_escapes, out, count", [
    ("SELECT ? AS a", True, "SELECT %s AS a", 1),
    ("SELECT `a?b%` FROM t WHERE x = ?", True, "SELECT `a?b%%` FROM t WHERE x = %s", 1),
    ("SELECT `a``?` , ?", True, "SELECT `a``?` , %s", 1),
    ("SELECT 'it''s ?', ?", True, "SELECT 'it''s ?', %s", 1),
    ('SELECT "q?""?", ?', True, 'SELECT "q?""?", %s', 1),
    ("SELECT 'a\\', ?", True, "SELECT 'a\\', ?", 0),
    ("SELECT 'a\\', ?", False, "SELECT 'a\\', %s", 1),
    ("SELECT 1 -- ?\n, ?", True, "SELECT 1 -- ?\n, %s", 1),
    ("SELECT 1 #?\n, ?", True, "SELECT 1 #?\n, %s", 1),
    ("SELECT 1 /* ? */, ?", True, "SELECT 1 /* ? */, %s", 1),
    ("SELECT 5--?", True, "SELECT 5--%s", 1),
    ("SELECT '%s', 100%", True, "SELECT '%%s', 100%%", 0),
    ("SELECT `a?", True, "SELECT `a?", 0),
])
def test_mysql_pyformat(text, backslash_escapes, out, count):
    assert mysql_pyformat(text, backslash_escapes=backslash_escapes) == (out, count)


def test_mysql_placeholder_count_must_match(mysql_db):
    with pytest.raises(DatabaseError) as e:
        mysql_db.query("SELECT ? AS a, '?' AS b", [1, 2])
    assert str(e.value) == ("mysql SELECT statement failed: the statement has 1 placeholder(s) "
                            "for 2 parameter(s)")


# -- errors and transactions -----------------------------------------------------------------

MISSING_TABLE = {
    "sqlite": "sqlite SELECT statement failed: no such table: nope",
    "postgres": 'postgres SELECT statement failed: relation "nope" does not exist',
    "mysql": f"mysql SELECT statement failed: (1146) Table '{RUN}.nope' doesn't exist",
}
DUPLICATE = {
    "sqlite": "sqlite INSERT statement failed: UNIQUE constraint failed: orgs._id",
    "postgres": 'postgres INSERT statement failed: duplicate key value violates unique '
                'constraint "orgs_pkey"',
    "mysql": "mysql INSERT statement failed: (1062) Duplicate entry 'o1' for key 'PRIMARY'",
}


def org_ids(db):
    return [r["_id"] for r in db.query(f"SELECT {q(db, '_id')} AS _id FROM {q(db, 'orgs')} "
                                       f"ORDER BY {q(db, '_id')}")]


def test_rejected_statement_names_its_kind_and_leaves_the_connection_usable(db):
    with pytest.raises(DatabaseError) as e:
        db.query("SELECT * FROM nope")
    assert (str(e.value), e.value.kind, e.value.backend) == (MISSING_TABLE[db.backend], "SELECT",
                                                            db.backend)
    assert db.query("SELECT 1 AS one") == [{"one": 1}]


def test_run_all_is_all_or_nothing(loaded):
    db, org = loaded, models.ORG
    with pytest.raises(DatabaseError) as e:
        db.run_all([ddl.insert_document(db.backend, org, {"_id": "o9", "name": "New"}),
                    ddl.insert_document(db.backend, org, {"_id": "o1", "name": "Again"})])
    assert str(e.value) == DUPLICATE[db.backend]
    assert org_ids(db) == ["o1", "o2", "o3"]
    text, params = ddl.insert_document(db.backend, org, {"_id": "o9", "name": "New"})
    rows = db.run_all([{"text": text, "params": params},
                       (f"SELECT {q(db, 'name')} AS n FROM {q(db, 'orgs')} "
                        f"WHERE {q(db, '_id')} = {db.placeholder(1)}", ["o9"])])
    assert rows == [[], [{"n": "New"}]]


def test_nested_transaction_rolls_back_only_the_inner_block(loaded):
    db, org = loaded, models.ORG
    with db.transaction():
        db.execute(*ddl.insert_document(db.backend, org, {"_id": "o7", "name": "Outer"}))
        with pytest.raises(DatabaseError):
            with db.transaction():
                db.execute(*ddl.insert_document(db.backend, org, {"_id": "o8", "name": "In"}))
                db.execute(*ddl.insert_document(db.backend, org, {"_id": "o1", "name": "Dup"}))
    assert not db.in_transaction
    assert org_ids(db) == ["o1", "o2", "o3", "o7"]


@pytest.mark.parametrize("value, pattern, want", [
    ("abc", "b", 1),
    ("abc", "^b", 0),
    ("ABC", "(?i)b", 1),
    ("ü", "^.$", 1),
    (None, "a", None),
    ("a", None, None),
    (5, "5", 0),
])
def test_sqlite_regexp(sqlite_db, value, pattern, want):
    assert sqlite_db.query("SELECT ? REGEXP ? AS m", [value, pattern]) == [{"m": want}]


def test_sqlite_regexp_reports_a_bad_pattern(sqlite_db):
    with pytest.raises(DatabaseError) as e:
        sqlite_db.query("SELECT 'a' REGEXP ? AS m", ["("])
    assert str(e.value) == ("sqlite SELECT statement failed: user-defined function raised "
                            "exception (REGEXP: missing ), unterminated subpattern at position 0)")


@pytest.mark.parametrize("bad", [b"x", {1, 2}, object()], ids=["bytes", "set", "object"])
def test_parameters_must_be_json_like(sqlite_db, bad):
    with pytest.raises(TypeError) as e:
        sqlite_db.query("SELECT ? AS a", [bad])
    assert str(e.value) == (f"parameter 1: unsupported type {type(bad).__name__} "
                            "(need None, bool, int, float, str, list or dict)")


# -- settings and secrets --------------------------------------------------------------------

SECRET = "pw-Sekr1t-42"


@pytest.mark.parametrize("url, cls, kwargs", [
    ("sqlite://", SqliteDatabase, {"path": ":memory:"}),
    ("sqlite:///:memory:", SqliteDatabase, {"path": ":memory:"}),
    ("sqlite:///data/app.db", SqliteDatabase, {"path": "data/app.db"}),
    ("sqlite:////tmp/app.db", SqliteDatabase, {"path": "/tmp/app.db"}),
    ("postgresql://u%40x:p%2Fw%3A@db.example:6543/shop?sslmode=require", PostgresDatabase,
     {"host": "db.example", "port": 6543, "user": "u@x", "password": "p/w:", "dbname": "shop",
      "extra": {"sslmode": "require"}}),
    ("postgres://localhost/x", PostgresDatabase, {"host": "localhost", "dbname": "x"}),
    ("mysql://root@127.0.0.1:3306/test", MysqlDatabase,
     {"host": "127.0.0.1", "port": 3306, "user": "root", "database": "test"}),
    ("MariaDB://u:@h/d", MysqlDatabase, {"host": "h", "user": "u", "password": "",
                                         "database": "d"}),
])
def test_parse_url(url, cls, kwargs):
    assert parse_url(url) == (cls, kwargs)


@pytest.mark.parametrize("url, message", [
    ("oracle://h/x", "unsupported database URL scheme 'oracle' (use sqlite, postgresql or mysql)"),
    ("sqlite://host/x", "a sqlite URL names a path, not a host: sqlite:///path"),
    ("mysql://h/d?ssl=1", "unknown mysql URL option 'ssl'"),
    ("postgresql://h:99999/d", "the database URL has an invalid port"),
])
def test_parse_url_refuses(url, message):
    with pytest.raises(ValueError) as e:
        parse_url(url)
    assert str(e.value) == message


def everything_said(err):
    return "".join(traceback.format_exception(type(err), err, err.__traceback__)) + repr(err)


@pytest.mark.parametrize("url, prefix", [
    (f"postgresql://u:{SECRET}@127.0.0.1:1/x", "postgres: cannot connect to u@127.0.0.1:1/x: "),
    (f"mysql://u:{SECRET}@127.0.0.1:1/x", "mysql: cannot connect to u@127.0.0.1:1/x: (2003) "),
])
def test_unreachable_server_error_hides_the_password(url, prefix):
    with pytest.raises(DatabaseError) as e:
        connect(url)
    assert str(e.value).startswith(prefix)
    assert e.value.kind == "CONNECT"
    assert SECRET not in everything_said(e.value)


def test_refused_login_hides_the_password(_mysql_server, server_urls):
    with pytest.raises(DatabaseError) as e:
        connect(server_urls["mysql"], password=SECRET)
    assert "(1045) Access denied for user" in str(e.value)
    assert SECRET not in everything_said(e.value)


def test_connected_adapter_hides_the_password(_pg_server, server_urls):
    # The test server trusts local connections, so the password is accepted and unused.
    with connect(server_urls["postgres"], password=SECRET) as db:
        shown = repr(db) + str(db) + db.url + repr(vars(db))
        assert SECRET not in shown
        assert repr(db).startswith("<PostgresDatabase postgresql://postgres:***@")


def test_host_imports_without_drivers():
    code = ("import sys\n"
            "sys.modules['psycopg'] = sys.modules['pymysql'] = None\n"
            "from tamarind_host import db, ddl\n"
            "print(db.connect().query('SELECT 1 AS one'))\n"
            "for url in ('postgresql://x@127.0.0.1:1/x', 'mysql://x@127.0.0.1:1/x'):\n"
            "    try:\n"
            "        db.connect(url)\n"
            "    except ImportError as e:\n"
            "        print(e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.splitlines() == [
        "[{'one': 1}]",
        "the postgres adapter needs the psycopg package: pip install 'tamarind_py[postgres]'",
        "the mysql adapter needs the pymysql package: pip install 'tamarind_py[mysql]'",
    ]


# -- definitions the DDL refuses -------------------------------------------------------------

@pytest.mark.parametrize("defn, message", [
    ([], "a model definition is an object with a string name"),
    ({"fields": {}}, "a model definition is an object with a string name"),
    ({"name": "M", "fields": {"a": 42}},
     "model 'M': field 'a' must be defined by a type string or an object"),
    ({"name": "M", "fields": {"__present": "string"}},
     "model 'M': a field cannot be named __present"),
    ({"name": "M", "fields": {"": "string"}}, "model 'M': a field name cannot be empty"),
    ({"name": "M", "timestamps": "seconds"},
     "model 'M': timestamps must be true, false, 'ms' or 's', not 'seconds'"),
])
def test_ddl_refuses_bad_definitions(defn, message):
    with pytest.raises(ValueError) as e:
        ddl.create_table("sqlite", defn)
    assert str(e.value) == message


def test_ddl_refuses_unknown_backend():
    with pytest.raises(ValueError) as e:
        ddl.create_table("oracle", models.ORG)
    assert str(e.value) == "unsupported backend 'oracle' (use sqlite, postgres or mysql)"


RUN_MANY = {"name": "RM", "collection": "rm", "timestamps": False,
            "fields": {"s": "string", "n": "number", "b": "boolean"}}


@pytest.mark.parametrize("rows", [
    [("a", 1, True), ("b", 2.5, False), ("c", None, None)],
    [("d", 2**63, True), ("e", -2**63, False)],
    [("f", 0.1, None)],
], ids=["bools", "wide", "float"])
@pytest.mark.parametrize("hinted", [True, False], ids=["hinted", "unhinted"])
def test_run_many_stores_what_run_stores(db, rows, hinted):
    # Each row run alone with `run` is the reference: the same adaptation of every value.
    ddl.install(db, [RUN_MANY], replace=True)
    cols = ", ".join(q(db, c) for c in ("_id", "s", "n", "b"))
    text = (f"INSERT INTO {q(db, 'rm')} ({cols}) VALUES "
            f"({', '.join(db.placeholder(i) for i in range(1, 5))})")
    for i, row in enumerate(rows):
        db.run(text, [f"one{i}", *row])
    values = [v for row in rows for v in row] + ["many"]
    types = frozenset(map(type, values)) if hinted else None
    wide = any(type(v) is int and not -2**63 <= v < 2**63 for v in values)
    assert db.run_many(text, [(f"many{i}", *row) for i, row in enumerate(rows)], types,
                       wide) == len(rows)
    got = db.query(f"SELECT {cols} FROM {q(db, 'rm')} ORDER BY {q(db, '_id')}")
    one = [{k: v for k, v in r.items() if k != "_id"} for r in got if r["_id"].startswith("one")]
    many = [{k: v for k, v in r.items() if k != "_id"} for r in got if r["_id"].startswith("many")]
    assert repr(many) == repr(one) and len(many) == len(rows)


def test_run_many_names_the_parameter_as_one_statement_of_every_row_would(pg_db):
    ddl.install(pg_db, [RUN_MANY], replace=True)
    text = f"INSERT INTO {q(pg_db, 'rm')} ({q(pg_db, '_id')}, {q(pg_db, 's')}) VALUES ($1, $2)"
    with pytest.raises(DatabaseError) as e:
        pg_db.run_many(text, [("a", "x"), ("b", "y\x00")], frozenset({str}), False)
    assert str(e.value) == ("postgres INSERT statement failed: parameter 4 holds a NUL "
                            "character (U+0000), which PostgreSQL text cannot store")
    assert pg_db.query(f"SELECT COUNT(*) AS n FROM {q(pg_db, 'rm')}") == [{"n": 0}]
