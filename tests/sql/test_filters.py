"""Filters translated for each backend and run on it: the rows must be the ones the filter means.

Negations keep documents whose field is missing or null, regexes are case-sensitive unless "i"
is given, JSON paths compare by JSON type, and the presence test takes field names literally.
One divergence is deliberate: {field: null} matches only a present null, not a missing field.
"""
import pytest

import tamarind_py
from tamarind_host import ddl

DEFN = {"name": "docs", "collection": "fx_docs", "timestamps": False,
        "fields": {"name": "string", "title": "string", "age": "number", "tags": "array",
                   "meta": "object", "active": "bool"}}

DOCS = [
    {"_id": "d1", "name": "alice", "title": "Apple pie", "age": 30, "tags": ["red", "blue"],
     "meta": {"a": {"b": 10}, "s": "x", "flag": True}, "active": True},
    {"_id": "d2", "name": "Bob", "title": "apple tart", "age": 9, "tags": ["green"],
     "meta": {"a": {"b": 9}, "s": "Y", "flag": False}, "active": False},
    {"_id": "d3", "name": None, "age": None, "tags": [1],
     "meta": {"a": {"b": "10"}, "s": 5, "flag": 1}},
    {"_id": "d4"},
    {"_id": "d5", "name": "ALICE", "title": "APPLE", "age": 10.5, "tags": [True, "1"],
     "meta": {"a": {"b": None}, "s": None, "n": [1, 2], "o": {"k": 1}}, "active": True},
    {"_id": "d6", "name": "carol", "age": 100, "tags": ["red"],
     "meta": {"a": {"b": 100}, "n": [2, 1], "o": {"j": 2, "k": 1}, "flag": True, "it's": 1}},
    # Its presence list names fields no column holds, to test the presence needle literally.
    {"_id": "d7"},
]
D7_PRESENT = ",_id,NAME,abc,it's,"
ALL = ["d1", "d2", "d3", "d4", "d5", "d6", "d7"]

CASES = [
    ({"age": {"$gt": 18, "$lt": 65}}, ["d1"]),
    ({"age": 9}, ["d2"]),
    ({"age": 10.5}, ["d5"]),
    ({"age": {"$lte": 10.5}}, ["d2", "d5"]),
    ({"age": {"$ne": 30}}, ["d2", "d3", "d4", "d5", "d6", "d7"]),
    ({"age": {"$ne": None}}, ["d1", "d2", "d5", "d6"]),
    ({"age": None}, ["d3"]),
    ({"age": {"$eq": None}}, ["d3"]),
    ({"age": {"$in": [9, 100]}}, ["d2", "d6"]),
    ({"age": {"$in": [9, None]}}, ["d2", "d3"]),
    ({"age": {"$nin": [9, 100]}}, ["d1", "d3", "d4", "d5", "d7"]),
    ({"age": {"$nin": [9, None]}}, ["d1", "d4", "d5", "d6", "d7"]),
    ({"age": {"$in": []}}, []),
    ({"age": {"$nin": []}}, ALL),
    ({"age": {"$not": {"$gt": 18}}}, ["d2", "d3", "d4", "d5", "d7"]),
    ({"age": {"$not": {"$in": [9]}}}, ["d1", "d3", "d4", "d5", "d6", "d7"]),
    ({"age": {"$exists": True}}, ["d1", "d2", "d3", "d5", "d6"]),
    ({"age": {"$exists": False}}, ["d4", "d7"]),
    ({"age": {}}, ALL),
    ({"active": True}, ["d1", "d5"]),
    ({"active": {"$ne": True}}, ["d2", "d3", "d4", "d6", "d7"]),
    ({"name": "alice"}, ["d1"]),
    ({"name": {"$ne": "alice"}}, ["d2", "d3", "d4", "d5", "d6", "d7"]),
    ({"$or": [{"age": 9}, {"name": "carol"}]}, ["d2", "d6"]),
    ({"$or": [{"age": 9}, {}], "name": "alice"}, ["d1"]),
    ({"$or": [{"age": 9}, {}]}, ALL),
    ({"$nor": [{"age": 9}, {}]}, []),
    ({"$nor": [{}]}, []),
    ({"$nor": [{"age": 9}, {"name": "carol"}]}, ["d1", "d3", "d4", "d5", "d7"]),
    ({"$and": [{"age": {"$gte": 10}}, {"active": True}]}, ["d1", "d5"]),
    ({"$and": [{}, {"age": 9}], "$or": [{"name": "Bob"}, {"name": "carol"}]}, ["d2"]),
    ({"title": {"$regex": "^apple"}}, ["d2"]),
    ({"title": {"$regex": "^apple", "$options": "i"}}, {"*": ["d1", "d2", "d5"], "sqlite": ["d2"]}),
    ({"name": {"$regex": "^A", "$options": "i"}}, {"*": ["d1", "d5"], "sqlite": ["d5"]}),
    ({"title": {"$not": {"$regex": "^apple"}}}, ["d1", "d3", "d4", "d5", "d6", "d7"]),
    ({"a_c": {"$exists": True}}, []),
    ({"abc": {"$exists": True}}, ["d7"]),
    ({"it's": {"$exists": True}}, ["d7"]),
    ({"NAME": {"$exists": True}}, ["d7"]),
    ({"name": {"$exists": False}}, ["d4", "d7"]),
    ({"tags": "red"}, ["d1", "d6"]),
    ({"tags": 1}, ["d3"]),
    ({"tags": True}, ["d5"]),
    ({"tags": "1"}, ["d5"]),
    ({"tags": ["red", "blue"]}, ["d1"]),
    ({"tags": ["blue", "red"]}, []),
    ({"tags": {"$ne": "red"}}, ["d2", "d3", "d4", "d5", "d7"]),
    ({"tags": {"$eq": "red", "$exists": True}}, ["d1", "d6"]),
    ({"tags": {"$exists": False}}, ["d4", "d7"]),
    ({"tags": {"$ne": ["green"]}}, ["d1", "d3", "d4", "d5", "d6", "d7"]),
    ({"meta": {"a": {"b": 10}, "flag": True, "s": "x"}}, ["d1"]),
    ({"meta.a.b": {"$gt": 9}}, ["d1", "d6"]),
    ({"meta.a.b": {"$gt": 5, "$lt": 50}}, ["d1", "d2"]),
    ({"meta.a.b": {"$lte": 9.5}}, ["d2"]),
    ({"meta.a.b": 10}, ["d1"]),
    ({"meta.a.b": "10"}, ["d3"]),
    ({"meta.a.b": None}, ["d5"]),
    ({"meta.a.b": {"$ne": None}}, ["d1", "d2", "d3", "d6"]),
    ({"meta.a.b": {"$ne": 10}}, ["d2", "d3", "d4", "d5", "d6", "d7"]),
    ({"meta.a.b": {"$exists": True}}, ["d1", "d2", "d3", "d5", "d6"]),
    ({"meta.a.b": {"$exists": False}}, ["d4", "d7"]),
    ({"meta.a.b": {"$in": [10, "10"]}}, ["d1", "d3"]),
    ({"meta.a.b": {"$nin": [10, None]}}, ["d2", "d3", "d4", "d6", "d7"]),
    ({"meta.flag": True}, ["d1", "d6"]),
    ({"meta.flag": 1}, ["d3"]),
    ({"meta.flag": {"$ne": True}}, ["d2", "d3", "d4", "d5", "d7"]),
    ({"meta.flag": {"$gt": False}}, ["d1", "d6"]),
    ({"meta.s": {"$regex": "^x"}}, ["d1"]),
    ({"meta.s": {"$gte": "Y"}}, ["d1", "d2"]),
    ({"meta.s": "y"}, []),
    ({"meta.s": {"$lt": "a"}}, ["d2"]),
    ({"meta.s": {"$gt": "X"}}, ["d1", "d2"]),
    ({"meta.n": [1, 2]}, ["d5"]),
    ({"meta.n": [2, 1]}, ["d6"]),
    ({"meta.o": {"$eq": {"k": 1}}}, ["d5"]),
    ({"meta.o": {"$eq": {"j": 2, "k": 1}}}, ["d6"]),
    ({"meta.it's": 1}, ["d6"]),
    ({"meta.a": {"$exists": True}, "meta.a.b": {"$not": {"$gte": 10}}}, ["d2", "d3", "d5"]),
]


@pytest.fixture
def docs_db(db):
    db.execute(ddl.drop_table(db.backend, DEFN))
    db.execute(ddl.create_table(db.backend, DEFN))
    for doc in DOCS:
        db.execute(*ddl.insert_document(db.backend, DEFN, doc))
    present = ddl.quote_ident(db.backend, "__present")
    ident = ddl.quote_ident(db.backend, "_id")
    db.execute(f"UPDATE {ddl.table_ref(db.backend, 'fx_docs')} SET {present} = "
               f"{db.placeholder(1)} WHERE {ident} = {db.placeholder(2)}", [D7_PRESENT, "d7"])
    return db


@pytest.fixture(scope="module")
def reg():
    r = tamarind_py.Registry()
    r.register(DEFN)
    return r


def matching_ids(reg, db, flt):
    cmd = {"kind": "find", "collection": "fx_docs", "filter": flt, "projection": {"_id": 1}}
    stmt = reg.dialect_translate(db.backend, cmd)["stmts"][0]
    return sorted(row["_id"] for row in db.query(stmt["text"], stmt["params"]))


def test_filters_return_the_rows_they_mean(reg, docs_db):
    failures = []
    for flt, expected in CASES:
        if isinstance(expected, dict):
            expected = expected.get(docs_db.backend, expected["*"])
        got = matching_ids(reg, docs_db, flt)
        if got != sorted(expected):
            failures.append((flt, got, expected))
    assert failures == []


@pytest.mark.parametrize("flt", [{"meta": {"a": 1}}, {"name": {"$regex": "a", "$options": "x"}}])
def test_caveats_are_errors_in_a_delete(reg, db, flt):
    cmd = {"kind": "deleteMany", "collection": "fx_docs", "filter": flt}
    find = reg.dialect_translate(db.backend, {**cmd, "kind": "find"})
    assert len(find["warnings"]) == 1
    with pytest.raises(RuntimeError) as e:
        reg.dialect_translate(db.backend, cmd)
    assert str(e.value) == find["warnings"][0]


def test_delete_runs_and_removes_what_the_filter_means(reg, docs_db):
    cmd = {"kind": "deleteMany", "collection": "fx_docs", "filter": {"age": {"$ne": 30}}}
    stmt = reg.dialect_translate(docs_db.backend, cmd)["stmts"][0]
    assert stmt["isWrite"] is True and stmt["rowShape"] is None
    docs_db.execute(stmt["text"], stmt["params"])
    assert matching_ids(reg, docs_db, {}) == ["d1"]


# Long lists are bound whole where the backend reads one list as one value; they must mean what
# the short ones do: types kept apart, null as the null equality, negations keeping missing.
ABSENT = [f"x{i}" for i in range(100_000)]
LONG_CASES = [
    ({"_id": {"$in": ABSENT + ["d5", "d2"]}}, ["d2", "d5"]),
    ({"_id": {"$nin": ABSENT + ["d5", "d2"]}}, ["d1", "d3", "d4", "d6", "d7"]),
    ({"age": {"$in": [9, 100] + list(range(1000, 1100))}}, ["d2", "d6"]),
    ({"age": {"$in": [10.5, None] * 50}}, ["d3", "d5"]),
    ({"age": {"$nin": [9, None] * 50}}, ["d1", "d4", "d5", "d6", "d7"]),
    ({"age": {"$in": ["9", "100", True] * 40}}, []),
    ({"age": {"$in": ["9", None] * 40}}, ["d3"]),
    ({"name": {"$in": ["alice", 30, False, "nobody"] * 30}}, ["d1"]),
    ({"name": {"$nin": ["alice", "Bob"] * 40}}, ["d3", "d4", "d5", "d6", "d7"]),
    ({"active": {"$in": [True] * 100}}, ["d1", "d5"]),
    ({"active": {"$nin": [False, 1] * 50}}, ["d1", "d3", "d4", "d5", "d6", "d7"]),
    ({"$or": [{"age": {"$in": list(range(20, 120))}}, {"name": {"$in": ["Bob"] * 70}}]},
     ["d1", "d2", "d6"]),
]


def test_long_lists_mean_what_short_ones_do(reg, docs_db):
    failures = []
    for flt, expected in LONG_CASES:
        got = matching_ids(reg, docs_db, flt)
        if got != expected:
            failures.append((str(flt)[:80], got, expected))
    assert failures == []
