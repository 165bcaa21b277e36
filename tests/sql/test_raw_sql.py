"""SQL text of the caller's own, compiled by the core and run on the real databases."""
import pytest

import tamarind_py
from tamarind_host.db import DatabaseError, ReadOnlyError, run_raw

REG = tamarind_py.Registry()


@pytest.fixture
def table(db):
    db.execute("CREATE TABLE raw_t (k INTEGER PRIMARY KEY, v TEXT)")
    db.execute("INSERT INTO raw_t (k, v) VALUES (1, 'a'), (2, 'b'), (3, 'c')")
    return db


def count(db):
    return int(db.query("SELECT COUNT(*) AS n FROM raw_t")[0]["n"])


# Each changes data, takes locks or writes a file on some backend; None: run on every backend.
MODIFYING = [
    ("WITH x AS (SELECT 1) DELETE FROM raw_t", ("sqlite", "postgres")),
    ("with x as (select 1) delete from raw_t where k > 1", ("sqlite", "postgres")),
    ("WITH d AS (DELETE FROM raw_t RETURNING k) SELECT k FROM d", ("postgres",)),
    ("EXPLAIN ANALYZE DELETE FROM raw_t", ("postgres",)),
    ("SELECT 1; DELETE FROM raw_t", ()),
    ("SELECT k FROM raw_t FOR UPDATE", ()),
    ("SELECT k INTO raw_copy FROM raw_t", ()),
    ("(SELECT k FROM raw_t) UNION (SELECT 1) FOR UPDATE", ()),
    ("PRAGMA user_version = 7", ()),
    # MySQL runs the text of such a comment; elsewhere it is one.
    ("SELECT 1 AS x /*!50000 , 2 */", ()),
]


@pytest.mark.parametrize("text, deletes_on", MODIFYING)
def test_read_only_path_refuses_what_may_write(table, text, deletes_on):
    if "/*!" in text and table.backend != "mysql":
        assert run_raw(table, REG, text, read_only=True)[0] == [{"x": 1}]
        return
    with pytest.raises(ReadOnlyError):
        run_raw(table, REG, text, read_only=True)
    assert count(table) == 3
    if table.backend in deletes_on:
        # The statement is real: without the gate it deletes rows.
        run_raw(table, REG, text)
        assert count(table) < 3


@pytest.mark.parametrize("text, params", [
    ("SELECT v FROM raw_t WHERE k = :k OR k = :k", {"k": 2}),
    ("with x as (select :k as k) select v from raw_t where k = (select k from x)", {"k": 2}),
    ("SELECT v FROM raw_t WHERE k = ?", [2]),
])
def test_read_only_path_runs_reads(table, text, params):
    if isinstance(params, list) and table.backend == "postgres":
        text = text.replace("?", "$1")
    rows, _ = run_raw(table, REG, text, params, read_only=True)
    assert rows == [{"v": "b"}]


def test_server_refuses_a_write_no_scan_sees(pg_db):
    # A function that writes looks like any other call to the scan.
    pg_db.execute("CREATE TABLE raw_t (k INTEGER PRIMARY KEY, v TEXT)")
    pg_db.execute("INSERT INTO raw_t (k, v) VALUES (1, 'a')")
    pg_db.execute("CREATE FUNCTION raw_wipe() RETURNS bigint LANGUAGE sql AS "
                  "'DELETE FROM raw_t RETURNING 1::bigint'")
    with pytest.raises(DatabaseError, match="read-only transaction"):
        run_raw(pg_db, REG, "SELECT raw_wipe()", read_only=True)
    assert count(pg_db) == 1


# A `:name` inside each backend's own literals and quoted names stays text.
LITERALS = {
    "mysql": ["SELECT 'it\\'s :x' AS a, :y AS b", "SELECT \"q\\\":x\" AS a, :y AS b",
              "SELECT `:x`.a AS a, :y AS b FROM (SELECT 'it''s :x' AS a) AS `:x`",
              "SELECT 'it''s :x' AS a, :y AS b # :z\n"],
    "postgres": ["SELECT E'it\\'s :x' AS a, :y AS b", "SELECT $$it's :x$$ AS a, :y AS b",
                 "SELECT $t$it's :x$t$ AS a, :y AS b /* /* :z */ :w */",
                 "SELECT 'it''s :x'::text AS a, :y AS b"],
    "sqlite": ["SELECT 'it''s :x' AS a, :y AS b",
               "SELECT [:x].a AS a, :y AS b FROM (SELECT 'it''s :x' AS a) AS [:x]",
               "SELECT `:x`.a AS a, :y AS b FROM (SELECT 'it''s :x' AS a) AS `:x`"],
}


FIXTURES = {"sqlite": "sqlite_db", "postgres": "pg_db", "mysql": "mysql_db"}


@pytest.mark.parametrize("backend, text", [(b, t) for b, texts in LITERALS.items() for t in texts])
def test_named_parameters_beside_literals(request, backend, text):
    db = request.getfixturevalue(FIXTURES[backend])
    rows, _ = run_raw(db, REG, text, {"y": 5}, read_only=True)
    assert len(rows) == 1 and int(rows[0]["b"]) == 5
    assert rows[0]["a"] in ("it's :x", 'q":x')
