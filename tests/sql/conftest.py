"""Real databases for the SQL tests: SQLite in memory, PostgreSQL and MariaDB/MySQL on localhost.

Every test gets a clean database. PostgreSQL and MySQL tests work inside a schema (database) of
their own run, `models.RUN`, so runs that share a server do not meet; namespaces used by tests
go through `models.scoped()` for the same reason. With CI=true an unreachable server fails the run;
elsewhere its tests are skipped with the reason.
"""


import pytest

import models
from models import RUN, scoped
from tamarind_host import ddl
from servers import URLS, open_server
from tamarind_host.db import connect

BACKENDS = ("sqlite", "postgres", "mysql")


_CATALOGUE = {
    "postgres": "SELECT nspname AS name FROM pg_namespace WHERE left(nspname, $1) = $2",
    "mysql": "SELECT schema_name AS name FROM information_schema.schemata "
             "WHERE LEFT(schema_name, ?) = ?",
}


def _drop_run(db):
    for row in db.query(_CATALOGUE[db.backend], [len(RUN), RUN]):
        what = "SCHEMA" if db.backend == "postgres" else "DATABASE"
        tail = " CASCADE" if db.backend == "postgres" else ""
        db.execute(f"DROP {what} {ddl.quote_ident(db.backend, row['name'])}{tail}")


def _fresh_run(db):
    _drop_run(db)
    db.ensure_namespace(RUN)
    if db.backend == "postgres":
        db.execute(f"SET search_path TO {ddl.quote_ident(db.backend, RUN)}")
    else:
        db.execute(f"USE {ddl.quote_ident(db.backend, RUN)}")


def _server_fixture(backend):
    @pytest.fixture(scope="session")
    def server():
        db = open_server(backend)
        _fresh_run(db)
        yield db
        _drop_run(db)
        db.close()

    return server


_pg_server = _server_fixture("postgres")
_mysql_server = _server_fixture("mysql")


@pytest.fixture
def sqlite_db(request, tmp_path):
    # A twin connection needs a file to open.
    kind = request.getfixturevalue("session_kind") if "session_kind" in request.fixturenames \
        else "sync"
    with connect("sqlite://" if kind == "sync" else f"sqlite:///{tmp_path / 'main.db'}") as db:
        if kind != "sync":
            db.execute("PRAGMA synchronous = OFF")
        yield db


@pytest.fixture
def pg_db(_pg_server):
    yield _pg_server
    _fresh_run(_pg_server)


@pytest.fixture
def mysql_db(_mysql_server):
    yield _mysql_server
    _fresh_run(_mysql_server)


_FIXTURES = {"sqlite": "sqlite_db", "postgres": "pg_db", "mysql": "mysql_db"}


@pytest.fixture(params=BACKENDS)
def db(request):
    """A clean database of each backend in turn."""
    return request.getfixturevalue(_FIXTURES[request.param])


@pytest.fixture
def model_defns():
    """The fixture models, with namespaces private to this run."""
    return models.definitions(scoped)


@pytest.fixture
def loaded(db, model_defns):
    """`db` with the fixture models' tables created and their documents inserted."""
    models.load(db, model_defns, models.DOCS)
    return db


@pytest.fixture
def server_urls():
    """The URLs of the PostgreSQL and MySQL test servers, by backend."""
    return dict(URLS)
