"""Writes on SQLite, PostgreSQL and MariaDB against mingo's updater.

Each case starts from the same documents, plans its writes once, runs them through the host on
every backend and runs the very same commands on the oracle; the collection read back must hold
the same documents. Only declared fields are written (SQL tables store nothing else), and no case
sets a field to null through $set, which SQL skips (a divergence the README lists).
"""
import json

import pytest

import conformance_oracle
import tamarind_py
from conformance_cases import BACKENDS
from tamarind_host import ddl
from tamarind_host.session import Session
from servers import unavailable

MODEL = {"name": "Chore", "collection": "chores", "idPrefix": "c",
         "fields": {"title": "string", "n": "int", "score": "number", "done": "boolean",
                    "tags": "array", "meta": "object", "owner": "string"},
         "indexes": [{"keys": {"title": 1}, "options": {"unique": True}}]}
START = [
    {"_id": "c1", "title": "wash", "n": 1, "score": 1.5, "done": False, "tags": ["a"],
     "meta": {"k": 1}, "owner": "ann"},
    {"_id": "c2", "title": "cook", "n": 2, "done": True, "owner": "ann", "meta": None},
    {"_id": "c3", "title": "shop", "score": -2.25, "tags": [], "owner": "ben"},
]
NOW = 1700000000000


def ins(doc):
    return lambda r: r.plan_insert("Chore", doc, NOW)["command"]


def ins_many(docs):
    return lambda r: r.plan_insert_many("Chore", docs, NOW)["command"]


def upd(cond, data):
    return lambda r: r.plan_update("Chore", cond, data, None, NOW)["command"]


def upd_many(cond, data):
    return lambda r: r.plan_update_many("Chore", cond, data, NOW)["command"]


def ups(cond, data, new_id):
    return lambda r: r.plan_upsert("Chore", cond, data, None, NOW, new_id)["command"]


def mut(data, new_id):
    # A model without relations: one step, with nothing left to fill in.
    def planned(r):
        steps = r.plan_mutation("Chore", data, NOW, [new_id])["steps"]
        assert len(steps) == 1
        return steps[0]["command"]
    return planned


def rm(cond):
    return lambda r: r.plan_remove("Chore", cond)["deleteCommand"]


CASES = {
    "insert-every-type": [ins({"_id": "n1", "title": "it's", "n": -3, "score": 0.1,
                               "done": True, "tags": [1, "x", None], "meta": {"a": {"b": []}},
                               "owner": None})],
    "insert-many-mixed-keys": [ins_many([{"_id": "n1", "n": 5}, {"_id": "n2", "title": "t"},
                                         {"_id": "n3", "meta": {}, "tags": [[1]]}])],
    "set-scalars-and-json": [upd({"_id": "c1"}, {"$set": {"title": "rinse", "tags": ["z"],
                                                          "meta": {"k": [2]}, "done": True}})],
    "set-a-missing-field": [upd({"_id": "c3"}, {"$set": {"n": 7, "done": False}})],
    "inc-existing-and-missing": [upd({"_id": "c1"}, {"$inc": {"n": 2, "score": 0.25}}),
                                 upd({"_id": "c3"}, {"$inc": {"n": -4}})],
    "unset-then-set-again": [upd({"_id": "c1"}, {"$unset": {"score": "", "tags": ""}}),
                             upd({"_id": "c1"}, {"$set": {"score": 9}})],
    "plain-style-update": [upd({"title": "cook"}, {"title": "bake", "n": 3})],
    "update-many-by-owner": [upd_many({"owner": "ann"}, {"$inc": {"n": 10},
                                                          "$unset": {"meta": 1}})],
    "update-many-by-range": [upd_many({"score": {"$lt": 2}}, {"$set": {"done": True}})],
    "remove-some": [rm({"owner": "ann", "n": {"$gte": 2}})],
    "insert-update-remove": [ins({"_id": "n9", "title": "new", "n": 0}),
                             upd({"_id": "n9"}, {"$inc": {"n": 1}, "$set": {"owner": "cat"}}),
                             rm({"owner": "ben"})],
    "upsert-updates-by-id": [ups({"_id": "c1"}, {"title": "scrub", "n": 4}, "x1")],
    "upsert-creates-by-id": [ups({"_id": "n5"}, {"title": "new", "n": 1, "tags": [2]}, "x2")],
    "upsert-updates-by-unique-key": [ups({"title": "cook"}, {"n": 9, "meta": {"a": [1]}}, "x3")],
    "upsert-creates-by-unique-key": [ups({"title": "sweep"}, {"done": True, "score": 0.5}, "x4")],
    "upsert-created-at-only-on-insert": [ups({"_id": "n6"}, {"createdAt": 5}, "x5"),
                                         ups({"_id": "n6"}, {"n": 1, "createdAt": 7}, "x6")],
    "upsert-with-more-than-the-key": [ups({"title": "wash", "owner": "ann"}, {"n": 3}, "x7"),
                                      ups({"$or": [{"title": "tidy"}], "n": 4}, {"done": True},
                                          "x8")],
    "mutation-updates-by-unique-key": [mut({"title": "shop", "n": 3}, "x9")],
    "mutation-creates-by-unique-key": [mut({"title": "mop", "owner": "cat"}, "x10")],
    "mutation-inserts-without-key": [mut({"n": 1, "owner": "dan"}, "x11")],
    # Matched through either unique key, or created.
    "mutation-by-either-key": [mut({"_id": "c2", "title": "cook", "n": 5}, "x12"),
                               mut({"_id": "n7", "title": "wash", "n": 1}, "x13"),
                               mut({"_id": "n8", "title": "fresh", "done": True}, "x14")],
}


def canon(docs):
    def fix(v):
        if isinstance(v, float) and v.is_integer():
            return int(v)
        if isinstance(v, list):
            return [fix(x) for x in v]
        if isinstance(v, dict):
            return {k: fix(x) for k, x in v.items()}
        return v
    return sorted(json.dumps(fix(d), sort_keys=True) for d in docs)


@pytest.fixture(scope="module")
def registry():
    reg = tamarind_py.Registry()
    reg.register(MODEL)
    return reg


@pytest.fixture(scope="module")
def oracle_after(registry):
    """Case name -> the documents mingo holds after the case's commands."""
    try:
        node = conformance_oracle.ensure_installed()
    except conformance_oracle.OracleUnavailable as e:
        unavailable(f"the mingo oracle is unavailable: {e}")
    oracle = conformance_oracle.Oracle(node)
    out = {}
    try:
        for name, steps in CASES.items():
            oracle.load({"chores": START})
            answers = oracle.run([step(registry) for step in steps])
            errors = [a["error"] for a in answers if "error" in a]
            assert not errors, errors
            out[name] = oracle.run([{"kind": "find", "collection": "chores", "filter": {}}])[0]
    finally:
        oracle.close()
    return out


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("name", CASES)
def test_write_matches_oracle(database, registry, oracle_after, backend, name):
    db = database(backend)
    ddl.install(db, [MODEL], replace=True)
    session = Session(registry, db)
    for doc in START:
        db.execute(*ddl.insert_document(db.backend, MODEL, doc))
    for step in CASES[name]:
        session.run_write(step(registry))
    got = session.query("Chore { _id title n score done tags meta owner createdAt updatedAt }")
    assert canon(got) == canon(oracle_after[name]["docs"])
