"""Databases, registries and oracle outcomes for the conformance cases, made once per run.

SQLite runs in memory; PostgreSQL and MariaDB/MySQL on localhost, inside a schema (database) of
this run's own, dropped at the end. With CI=true an unreachable server, or a missing Node.js for
the oracle, fails the run; elsewhere the tests that need them are skipped with the reason.
"""
import os
import uuid

import pytest

import conformance_data
import conformance_oracle
from conformance_cases import CASES, plan
import tamarind_py
from tamarind_host import ddl
from tamarind_host.db import DatabaseError, connect
from tamarind_host.session import finish_items
from servers import URLS, unavailable, unreachable

RUN = f"tamconf{os.getpid()}x{uuid.uuid4().hex[:6]}"


def scoped(namespace):
    return f"{RUN}_{namespace}"


@pytest.fixture(scope="session")
def registry_for():
    """(variant, profile) -> a registry with that variant's models, made once."""
    made = {}

    def get(variant, profile):
        if (variant, profile) not in made:
            reg = tamarind_py.Registry()
            for defn in conformance_data.definitions(variant, scoped):
                reg.register(defn)
            reg.set_profile(profile)
            for fn_ref, fn in conformance_data.SYNC_FNS.items():
                reg.set_fn(fn_ref, fn)
            made[variant, profile] = reg
        return made[variant, profile]

    return get


@pytest.fixture(scope="session")
def oracle_outcomes(registry_for):
    """Case id -> what mingo returns for the case's plan (see conformance_oracle.run_cases)."""
    try:
        node = conformance_oracle.ensure_installed()
    except conformance_oracle.OracleUnavailable as e:
        unavailable(f"the mingo oracle is unavailable: {e}")
    planned, outcomes = {}, {}
    for case in CASES:
        registry = registry_for(case["registry"], case["profile"])
        try:
            planned[case["id"]] = (registry, plan(registry, case))
        except (RuntimeError, TypeError, ValueError) as e:
            outcomes[case["id"]] = {"error": f"planning failed: {e}"}
    oracle = conformance_oracle.Oracle(node)
    try:
        oracle.load(conformance_data.collections())
        outcomes.update(conformance_oracle.run_cases(oracle, planned))
    finally:
        oracle.close()
    # The host finishes the oracle's documents exactly as it finishes the databases' ones.
    by_id = {case["id"]: case for case in CASES}
    for cid, out in outcomes.items():
        if "docs" in out:
            registry, planned_plan = planned[cid]
            out["docs"] = finish_items(registry, planned_plan, out["docs"], by_id[cid]["ctx"],
                                       conformance_data.ASYNC_FNS)
    return outcomes


# -- databases ------------------------------------------------------------------------------

_CATALOGUE = {
    "postgres": "SELECT nspname AS name FROM pg_namespace WHERE left(nspname, $1) = $2",
    "mysql": "SELECT schema_name AS name FROM information_schema.schemata "
             "WHERE LEFT(schema_name, ?) = ?",
}


def _drop_run(db):
    for row in db.query(_CATALOGUE[db.backend], [len(RUN), RUN]):
        what, tail = ("SCHEMA", " CASCADE") if db.backend == "postgres" else ("DATABASE", "")
        db.execute(f"DROP {what} {ddl.quote_ident(db.backend, row['name'])}{tail}")


def _open(backend):
    if backend == "sqlite":
        return connect("sqlite://")
    db = connect(URLS[backend])
    _drop_run(db)
    db.ensure_namespace(RUN)
    if backend == "postgres":
        db.execute(f"SET search_path TO {ddl.quote_ident(backend, RUN)}")
    else:
        db.execute(f"USE {ddl.quote_ident(backend, RUN)}")
    return db


def _load(db):
    defns = conformance_data.definitions("base", scoped)
    ddl.install(db, defns, replace=True)
    by_name = {d["name"]: d for d in defns}
    with db.transaction():
        for name, docs in conformance_data.DOCS.items():
            for doc in docs:
                db.execute(*ddl.insert_document(db.backend, by_name[name], doc))


@pytest.fixture(scope="session")
def database():
    """backend -> its database holding the conformance documents, opened on first use."""
    opened, refused = {}, {}

    def get(backend):
        if backend in refused:
            unavailable(refused[backend])
        if backend not in opened:
            try:
                db = _open(backend)
            except (DatabaseError, ImportError) as e:
                refused[backend] = unreachable(backend, e)
                unavailable(refused[backend])
            _load(db)
            opened[backend] = db
        return opened[backend]

    yield get
    for db in opened.values():
        if db.backend != "sqlite":
            _drop_run(db)
        db.close()
