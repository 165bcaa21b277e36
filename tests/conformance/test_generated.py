"""Seeded random documents and queries (generated.py) on every backend against mingo.

TAMARIND_GENERATED_SEED picks the seed, TAMARIND_GENERATED_QUERIES the number of queries and
TAMARIND_GENERATED_AUTHORS the number of root documents (about twice as many posts and notes);
the defaults keep the run short. Every query's answer on a backend must
equal the oracle's, compared as in test_conformance (key order ignored, numbers by value, lists
in query order where the query sorts them); floats are compared to twelve significant digits
and empty objects are left out.
"""
import json
import os

import pytest

import conformance_oracle
import generated
from conformance_cases import BACKENDS, plan
from test_conformance import comparable, run_case
import tamarind_py
from tamarind_host import ddl
from tamarind_host.session import Session

SEED = int(os.environ.get("TAMARIND_GENERATED_SEED", "20261213"))
SIZE = int(os.environ.get("TAMARIND_GENERATED_QUERIES", "150"))
# The oracle joins by scanning, so the documents stay few however many queries run.
AUTHORS = int(os.environ.get("TAMARIND_GENERATED_AUTHORS", "30"))
DOCS = generated.documents(SEED, AUTHORS)
QUERIES = generated.queries(SEED, SIZE)


@pytest.fixture(scope="session")
def gen_registry():
    reg = tamarind_py.Registry()
    for defn in generated.MODELS:
        reg.register(defn)
    return reg


def _plan(reg, q):
    if q["kind"] in ("query", "query_one", "query_with_count"):
        case = {"method": q["kind"], "ctx": None, "gql": q["gql"], "params": q["params"]}
        return plan(reg, case)
    cmd = (reg.plan_count if q["kind"] == "count" else reg.plan_exists)(q["model"], q["condition"])
    # mingo has no countDocuments: a find over the same filter, counted here.
    return {"mode": "find", "commands": [{**cmd, "kind": "find", "projection": {"_id": 1}}]}


@pytest.fixture(scope="session")
def gen_oracle(gen_registry):
    """Query index -> the oracle's outcome."""
    try:
        node = conformance_oracle.ensure_installed()
    except conformance_oracle.OracleUnavailable as e:
        pytest.skip(f"the mingo oracle is unavailable: {e}")
    planned, outcomes = {}, {}
    for i, q in enumerate(QUERIES):
        try:
            planned[i] = (gen_registry, _plan(gen_registry, q))
        except (RuntimeError, TypeError, ValueError) as e:
            outcomes[i] = {"error": f"planning failed: {e}"}
    oracle = conformance_oracle.Oracle(node)
    try:
        oracle.load({d["collection"]: DOCS[d["name"]] for d in generated.MODELS})
        outcomes.update(conformance_oracle.run_cases(oracle, planned))
    finally:
        oracle.close()
    return outcomes


@pytest.fixture(scope="session")
def gen_database(database):
    """backend -> its database with the generated documents, loaded on first use."""
    loaded = set()

    def get(backend):
        db = database(backend)
        if backend not in loaded:
            ddl.install(db, generated.MODELS, replace=True)
            by_name = {d["name"]: d for d in generated.MODELS}
            with db.transaction():
                for name, docs in DOCS.items():
                    for doc in docs:
                        db.execute(*ddl.insert_document(db.backend, by_name[name], doc))
            loaded.add(backend)
        return db

    return get


def _rounded(value):
    """Floats to twelve digits; empty objects dropped: a dotted selection of a missing or null
    object reads as {} on SQL and is left out by MongoDB (README, backend differences)."""
    if isinstance(value, float):
        return float(f"{value:.12g}")
    if isinstance(value, list):
        return [_rounded(v) for v in value]
    if isinstance(value, dict):
        return {k: _rounded(v) for k, v in value.items() if v != {}}
    return value


class ReadSession(Session):
    """The documents as the database reads them: the run compares the databases' reads with the
    oracle's, and finishing (the same code on both sides) would only blur what differs."""

    def _finish(self, plan, items, ctx):
        yield from ()
        return items


def _describe(q):
    return json.dumps(q, ensure_ascii=False, sort_keys=True)


# Sorts by computed columns warn that the host applies them.
@pytest.mark.filterwarnings("ignore::tamarind_host.session.CoreWarning")
@pytest.mark.parametrize(("index", "backend"), [
    pytest.param(i, b, id=f"q{i}-{b}") for i in range(len(QUERIES)) for b in BACKENDS])
def test_generated(index, backend, gen_registry, gen_oracle, gen_database):
    q = QUERIES[index]
    want = gen_oracle[index]
    assert "error" not in want, f"the oracle failed on {_describe(q)}: {want['error']}"
    session = ReadSession(gen_registry, gen_database(backend))
    if q["kind"] == "count":
        assert session.count(q["model"], q["condition"]) == len(want["docs"]), _describe(q)
        return
    if q["kind"] == "exists":
        assert session.exists(q["model"], q["condition"]) == bool(want["docs"]), _describe(q)
        return
    case = {"method": q["kind"], "ctx": None, "gql": q["gql"], "params": q["params"]}
    got, total = run_case(session, case)
    want_docs = want["docs"][:1] if q["kind"] == "query_one" else want["docs"]
    assert _rounded([json.loads(t) for t in comparable(got, gen_registry, case)]) == \
        _rounded([json.loads(t) for t in comparable(want_docs, gen_registry, case)]), \
        _describe(q)
    if total is not None:
        assert total == want["total"], _describe(q)


GROUP_QUERIES = generated.group_queries(SEED, SIZE // 3)


@pytest.fixture(scope="session")
def gen_group_oracle(gen_registry):
    """Grouping query index -> the oracle's outcome."""
    try:
        node = conformance_oracle.ensure_installed()
    except conformance_oracle.OracleUnavailable as e:
        pytest.skip(f"the mingo oracle is unavailable: {e}")
    planned = {i: (gen_registry, _plan(gen_registry, q)) for i, q in enumerate(GROUP_QUERIES)}
    oracle = conformance_oracle.Oracle(node)
    try:
        oracle.load({d["collection"]: DOCS[d["name"]] for d in generated.MODELS})
        return conformance_oracle.run_cases(oracle, planned)
    finally:
        oracle.close()


@pytest.mark.parametrize(("index", "backend"), [
    pytest.param(i, b, id=f"g{i}-{b}") for i in range(len(GROUP_QUERIES)) for b in BACKENDS])
def test_generated_groups(index, backend, gen_registry, gen_group_oracle, gen_database):
    q = GROUP_QUERIES[index]
    want = gen_group_oracle[index]
    assert "error" not in want, f"the oracle failed on {_describe(q)}: {want['error']}"
    case = {"method": "query", "ctx": None, "gql": q["gql"], "params": q["params"]}
    got, _ = run_case(ReadSession(gen_registry, gen_database(backend)), case)
    assert _rounded([json.loads(t) for t in comparable(got, gen_registry, case)]) == \
        _rounded([json.loads(t) for t in comparable(want["docs"], gen_registry, case)]), \
        _describe(q)
