"""The reference host at its boundary: databases that fail a Session, and the command line.

Server-backed cases use the test servers (TAMARIND_TEST_POSTGRES_URL, TAMARIND_TEST_MYSQL_URL),
each test in a schema (database) of its own. With CI=true an unreachable server fails the test;
elsewhere it is skipped with the reason.
"""
import json
import os
import subprocess
import sys
import uuid

import pytest

import tamarind_py
from tamarind_host import ddl
from tamarind_host.db import DatabaseError, connect
from tamarind_host.session import Session, slot_aliases
from servers import open_server


MODELS = [
    {"name": "Club", "collection": "clubs", "timestamps": False, "fields": {"name": "string"},
     "relations": {"members": {"model": "Member", "foreignField": "clubId"}}},
    {"name": "Member", "collection": "members", "timestamps": False,
     "fields": {"name": "string", "clubId": "string", "since": "int"}},
]
CLUB, MEMBER = MODELS
DATA = {
    "Club": [{"_id": "c1", "name": "Owls"}, {"_id": "c2", "name": "Larks"}],
    "Member": [{"_id": "m1", "name": "Ana", "clubId": "c1", "since": 2019},
               {"_id": "m3", "name": "Cy", "clubId": "c2", "since": 2020},
               {"_id": "m2", "name": "Bo", "clubId": "c1", "since": 2021}],
}


def registry():
    reg = tamarind_py.Registry()
    for defn in MODELS:
        reg.register(defn)
    return reg


# -- databases -------------------------------------------------------------------------------


def _drop(backend, schema):
    with open_server(backend) as admin:
        what = "SCHEMA" if backend == "postgres" else "DATABASE"
        tail = " CASCADE" if backend == "postgres" else ""
        admin.execute(f"DROP {what} IF EXISTS {ddl.quote_ident(backend, schema)}{tail}")


@pytest.fixture(params=["sqlite", "postgres", "mysql"])
def db(request):
    """An empty database of each backend; on a server, inside a schema of the test's own."""
    backend = request.param
    if backend == "sqlite":
        # A twin connection of the asynchronous session needs a file to open.
        kind = request.getfixturevalue("session_kind") \
            if "session_kind" in request.fixturenames else "sync"
        tmp = request.getfixturevalue("tmp_path") if kind != "sync" else None
        with connect("sqlite://" if tmp is None else f"sqlite:///{tmp / 'host.db'}") as db:
            yield db
        return
    schema = f"tamhost{os.getpid()}x{uuid.uuid4().hex[:8]}"
    db = open_server(backend)
    try:
        db.ensure_namespace(schema)
        use = "SET search_path TO" if backend == "postgres" else "USE"
        db.execute(f"{use} {ddl.quote_ident(backend, schema)}")
        db.schema = schema
        yield db
    finally:
        db.close()
        _drop(backend, schema)


def load(db, models=MODELS):
    ddl.install(db, models)
    for defn in models:
        for doc in DATA[defn["name"]]:
            db.execute(*ddl.insert_document(db.backend, defn, doc))


def missing_table(db, table):
    return {
        "sqlite": f"sqlite SELECT statement failed: no such table: {table}",
        "postgres": f'postgres SELECT statement failed: relation "{table}" does not exist',
        "mysql": f"mysql SELECT statement failed: (1146) Table '{getattr(db, 'schema', '')}."
                 f"{table}' doesn't exist",
    }[db.backend]


# -- the Session over a failing database ------------------------------------------------------

READS = [
    ("query", lambda s: s.query("Club(sort: @s) { name }", {"s": {"name": 1}}), []),
    ("two_phase", lambda s: s.query("Club(limit: @l) { name members { name } }", {"l": 1}), []),
    ("query_one", lambda s: s.query_one("Club { name }"), None),
    ("query_with_count", lambda s: s.query_with_count("Club { name }", {"pageSize": 5}),
     {"items": [], "total": 0, "page": 0, "pageSize": 5, "hasMore": False}),
    ("count", lambda s: s.count("Club", {"name": "Owls"}), 0),
    ("exists", lambda s: s.exists("Club", {"name": "Owls"}), False),
]


@pytest.mark.usefixtures("session_kind")
@pytest.mark.parametrize("read, empty", [r[1:] for r in READS], ids=[r[0] for r in READS])
def test_missing_table_names_the_statement_and_leaves_the_connection_usable(db, read, empty):
    session = Session(registry(), db)
    with pytest.raises(DatabaseError) as e:
        read(session)
    assert (str(e.value), e.value.kind, e.value.backend) == (missing_table(db, "clubs"),
                                                            "SELECT", db.backend)
    ddl.install(db, MODELS)
    assert read(session) == empty


STALE_COLUMN = {
    "sqlite": "sqlite SELECT statement failed: no such column: t.name",
    "postgres": "postgres SELECT statement failed: column t.name does not exist",
    "mysql": "mysql SELECT statement failed: (1054) Unknown column 't.name' in 'WHERE'",
}


@pytest.mark.parametrize("read", [
    lambda s: s.query("Member(condition: @c) { since }", {"c": {"name": "Ana"}}),
    lambda s: s.count("Member", {"name": "Ana"}),
], ids=["query", "count"])
def test_rejected_read_inside_a_transaction_leaves_the_transaction_usable(db, read):
    # A members table from before the model had a name: the database rejects the read.
    load(db, [CLUB])
    q = lambda name: ddl.quote_ident(db.backend, name)  # noqa: E731
    db.execute(f"CREATE TABLE {q('members')} ({q('_id')} VARCHAR(32) PRIMARY KEY, "
               f"{q('since')} BIGINT, {q('__present')} TEXT)")
    session = Session(registry(), db)
    with db.transaction():
        db.execute(*ddl.insert_document(db.backend, CLUB, {"_id": "c3", "name": "Wrens"}))
        with pytest.raises(DatabaseError) as e:
            read(session)
        assert (str(e.value), e.value.kind) == (STALE_COLUMN[db.backend], "SELECT")
        assert session.count("Club") == 3
    assert not db.in_transaction
    assert session.query("Club(sort: @s) { name }", {"s": {"name": 1}}) == [
        {"_id": "c2", "name": "Larks"}, {"_id": "c1", "name": "Owls"},
        {"_id": "c3", "name": "Wrens"}]


def test_closed_connection_is_reported_as_such():
    db = connect("sqlite://")
    session = Session(registry(), db)
    db.close()
    with pytest.raises(DatabaseError) as e:
        session.count("Club")
    assert (str(e.value), e.value.kind) == (
        "sqlite SELECT statement failed: the connection is closed", "SELECT")


KILL = {
    "postgres": ("SELECT pg_backend_pid() AS id", "SELECT pg_terminate_backend({})"),
    "mysql": ("SELECT CONNECTION_ID() AS id", "KILL {}"),
}


@pytest.mark.parametrize("backend", ["postgres", "mysql"])
def test_server_gone_mid_session_is_a_database_error(backend):
    with open_server(backend) as db:
        session = Session(registry(), db)
        conn_id = int(db.query(KILL[backend][0])[0]["id"])
        with open_server(backend) as admin:
            admin.execute(KILL[backend][1].format(conn_id))
        with pytest.raises(DatabaseError) as e:
            session.count("Club")
    # The rest is the driver's account of the lost connection, which depends on timing.
    assert str(e.value).startswith(f"{backend} SELECT statement failed: ")
    assert e.value.kind == "SELECT"


# -- the command line -------------------------------------------------------------------------

SECRET = "pw-Sekr1t@42"
SECRET_IN_URL = "pw-Sekr1t%4042"


def cli(tmp_path, *args):
    return subprocess.run([sys.executable, "-m", "tamarind_host", *args], cwd=tmp_path,
                          capture_output=True, text=True, encoding="utf-8", timeout=120)


@pytest.fixture
def files(tmp_path):
    (tmp_path / "models.json").write_text(json.dumps(MODELS), encoding="utf-8")
    (tmp_path / "data.json").write_text(json.dumps(DATA), encoding="utf-8")
    return tmp_path


TWO_PHASE = ("Club(sort: @s, limit: @l) { name members(sort: @ms) { name } }",
             {"s": {"name": -1}, "l": 1, "ms": {"name": 1}})
FIND = ("Member(condition: @c) { name }", {"c": {"since": {"$gte": 2020}}})


@pytest.mark.parametrize("backend", ["sqlite", "postgres", "mysql"])
@pytest.mark.parametrize("gql, params", [TWO_PHASE, FIND], ids=["two_phase", "find"])
def test_explain_prints_the_plan_and_each_statement(files, backend, gql, params):
    out = cli(files, "explain", "--models", "models.json", "--gql", gql,
              "--params", json.dumps(params), "--backend", backend,
              "--phase1-ids", '["c7", "c8"]')
    assert (out.returncode, out.stderr) == (0, "")
    reg = registry()
    plan = reg.plan_query(gql, params)
    lines = out.stdout.splitlines()
    assert lines[0] == f"mode: {plan['mode']}"
    commands = plan["commands"]
    for n, command in enumerate(commands, 1):
        phase = f" (phase {n})" if plan["mode"] == "two_phase" else ""
        assert (f"command {n} of {len(commands)}{phase}: {command['kind']} on "
                f"{command['collection']}") in lines
        if n == 2:
            command = json.loads(json.dumps(command).replace('"{{phase1.ids}}"', '["c7", "c8"]'))
        stmt = reg.dialect_translate(backend, command)["stmts"][0]
        at = lines.index("    " + stmt["text"])
        assert lines[at + 1] == "    params: " + json.dumps(stmt["params"], ensure_ascii=False)
    if plan["mode"] == "two_phase":
        assert ('  {{phase1.ids}} stands for the _id values phase 1 returns; the host substitutes '
                'them before translating. Shown with the example ids ["c7", "c8"].') in lines


def test_explain_json_holds_the_plan_and_the_translations(files):
    gql, params = TWO_PHASE
    ctx = {"userId": "u1"}
    (files / "ctx.json").write_text(json.dumps(ctx), encoding="utf-8")
    out = cli(files, "explain", "--models", "models.json", "--gql", gql, "--params",
              json.dumps(params), "--ctx", "@ctx.json", "--backend", "postgres", "--json")
    assert (out.returncode, out.stderr) == (0, "")
    got = json.loads(out.stdout)
    reg = registry()
    plan = reg.plan_query(gql, params, ctx)
    ids = ["<phase1 id 1>", "<phase1 id 2>"]
    phase2 = json.loads(json.dumps(plan["commands"][1]).replace('"{{phase1.ids}}"',
                                                                json.dumps(ids)))
    assert got == {"backend": "postgres", "plan": plan, "commands": [
        {"phase": 1, "phase1Ids": None, "command": plan["commands"][0],
         "translation": reg.dialect_translate("postgres", plan["commands"][0])},
        {"phase": 2, "phase1Ids": ids, "command": phase2,
         "translation": reg.dialect_translate("postgres", phase2)},
    ]}


@pytest.mark.parametrize("with_data, docs", [
    # A relation's documents keep only what was selected: their _id goes.
    (True, [{"_id": "c1", "name": "Owls", "members": [{"name": "Ana"}, {"name": "Bo"}]}]),
    (False, []),  # a new in-memory database: empty tables
])
def test_query_prints_the_documents(files, with_data, docs):
    gql, params = TWO_PHASE
    (files / "params.json").write_text(json.dumps(params), encoding="utf-8")
    data = ["--data", "data.json"] if with_data else []
    out = cli(files, "query", "--models", "models.json", "--gql", gql, "--params", "@params.json",
              *data)
    assert (out.returncode, out.stderr) == (0, "")
    assert json.loads(out.stdout) == docs


def test_query_loads_data_into_a_database_url(files):
    args = ["query", "--models", "models.json", "--db", "sqlite:///club.db", "--gql",
            "Member(condition: @c) { name }", "--params", json.dumps(FIND[1])]
    assert cli(files, *args, "--data", "data.json").returncode == 0
    out = cli(files, *args)  # the file keeps what the first run loaded
    assert (out.returncode, out.stderr) == (0, "")
    assert json.loads(out.stdout) == [{"_id": "m3", "name": "Cy"}, {"_id": "m2", "name": "Bo"}]


@pytest.mark.parametrize("args, message", [
    (["--params", '{"l":'], "--params: invalid JSON: Expecting value: line 1 column 6 (char 5)"),
    (["--params", "[1]"], "--params: expected a JSON object, got a list"),
    (["--ctx", "@nowhere.json"], "--ctx: cannot read nowhere.json: No such file or directory"),
    (["--gql", "Ghost { name }"], "Schema 未注册: Ghost"),
    (["--profile", "text2query"], "ERR_TEXT2QUERY:text2query 档必须携带用户上下文"),
    (["--models", "bad-models.json"], "model 'Bad': 字段 a 定义类型非法（须为类型字符串或对象）"),
    (["--models", "data.json"], "--models: data.json must hold a JSON list of model definitions"),
    (["--data", "ghost-data.json"], "--data: unknown model 'Ghost' (not in --models)"),
    (["--db", "sqlite:///empty.db"], "sqlite SELECT statement failed: no such table: clubs"),
    (["--db", "sqlite:///no/such/dir/x.db"],
     "sqlite: cannot connect to no/such/dir/x.db: unable to open database file"),
])
def test_query_errors_are_one_line(files, args, message):
    (files / "bad-models.json").write_text(json.dumps([{"name": "Bad", "fields": {"a": 3}}]),
                                           encoding="utf-8")
    (files / "ghost-data.json").write_text(json.dumps({"Ghost": []}), encoding="utf-8")
    base = {"--models": "models.json", "--gql": "Club { name }"}
    for option, value in zip(args[::2], args[1::2]):
        base[option] = value
    out = cli(files, "query", *[x for kv in base.items() for x in kv])
    assert (out.returncode, out.stdout, out.stderr) == (1, "", f"error: {message}\n")


@pytest.mark.parametrize("backend, scheme", [("postgres", "postgresql"), ("mysql", "mysql")])
def test_unreachable_database_hides_the_password(files, backend, scheme):
    url = f"{scheme}://u:{SECRET_IN_URL}@127.0.0.1:1/x"
    out = cli(files, "query", "--models", "models.json", "--gql", "Club { name }", "--db", url)
    assert out.returncode == 1
    assert out.stderr.startswith(f"error: {backend}: cannot connect to u@127.0.0.1:1/x: ")
    assert out.stderr.count("\n") == 1
    assert SECRET not in out.stderr and SECRET_IN_URL not in out.stderr


def test_usage_error_hides_the_password(files):
    url = f"postgresql://u:{SECRET_IN_URL}@127.0.0.1:1/x"
    out = cli(files, "query", "--models", "models.json", "--gql", "Club { name }", "--dbx", url)
    assert out.returncode == 2
    assert out.stderr.splitlines()[-1] == ("python -m tamarind_host: error: unrecognized "
                                           "arguments: --dbx postgresql://u:***@127.0.0.1:1/x")


def test_host_sorts_before_paging_and_keeps_the_projection():
    """A sort key the database cannot apply (an array field) is sorted on the host before the
    page is cut, also in phase 1 of a two-phase plan, which otherwise keeps only _id."""
    import warnings

    from tamarind_host.session import CoreWarning

    user = {"name": "U", "collection": "u", "timestamps": False,
            "fields": {"name": "string", "tags": "array"},
            "relations": {"posts": {"model": "P", "foreignField": "uid"}}}
    post = {"name": "P", "collection": "p", "timestamps": False,
            "fields": {"uid": "string", "t": "string"}}
    reg = tamarind_py.Registry()
    reg.register(user)
    reg.register(post)
    db = connect()
    ddl.install(db, [user, post])
    for doc in ({"_id": "a", "name": "A", "tags": ["z"]}, {"_id": "b", "name": "B", "tags": ["a"]},
                {"_id": "c", "name": "C", "tags": []}):
        db.execute(*ddl.insert_document(db.backend, user, doc))
    session = Session(reg, db)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", CoreWarning)
        two_phase = session.query("U(sort: @s, limit: @l) { name posts { t } }",
                                  {"s": {"tags": 1}, "l": 2})
        single = session.query("U(sort: @s, limit: @l) { name }", {"s": {"tags": -1}, "l": 2})
    assert [d["_id"] for d in two_phase] == ["c", "b"]  # an empty array sorts first
    assert single == [{"_id": "a", "name": "A"}, {"_id": "b", "name": "B"}]


SLOT = {"$match": {"_id": {"$in": "{{phase1.ids}}"}}}


@pytest.mark.parametrize("pipeline, filled", [
    # only the slot the planner built is filled; a caller's equal text elsewhere stays
    ([SLOT, {"$lookup": {"pipeline": [{"$match": {"t": "{{phase1.ids}}"}}]}}],
     [{"$match": {"_id": {"$in": ["a", "b"]}}},
      {"$lookup": {"pipeline": [{"$match": {"t": "{{phase1.ids}}"}}]}}]),
    ([SLOT], [{"$match": {"_id": {"$in": ["a", "b"]}}}]),
    # no slot first: nothing is filled anywhere
    ([{"$match": {"t": "{{phase1.ids}}"}}, SLOT], ValueError),
    ([{"$match": {"_id": {"$in": "{{phase1.ids}}"}, "t": 1}}], ValueError),
    ([], ValueError),
])
def test_phase_one_ids_fill_only_their_slot(pipeline, filled):
    from tamarind_host.session import fill_phase1_ids
    command = {"kind": "aggregate", "collection": "c", "pipeline": pipeline}
    if filled is ValueError:
        with pytest.raises(ValueError, match="phase-1 id slot"):
            fill_phase1_ids(command, ["a", "b"])
        return
    assert fill_phase1_ids(command, ["a", "b"]) == {**command, "pipeline": filled}
    assert pipeline[0] == SLOT  # the plan itself is left as it was


@pytest.mark.parametrize("shape, aliases", [
    ({"columns": [{"alias": "_id"}, {"alias": "a"}], "present": "__present"},
     ["_id", "a", "__present"]),
    ({"columns": [{"alias": "_id"}, {"alias": "a"}, {"alias": "_id"}], "present": ""},
     ["_id", "a"]),
    ({"columns": [{"alias": "__present"}, {"alias": "a"}], "present": "__present"},
     ["__present", "a"]),
    ({"columns": []}, []),
])
def test_slot_aliases_follow_the_order_restore_rows_reads(shape, aliases):
    assert slot_aliases(shape) == aliases
    # a row given in that order restores as the same row given as a dict
    reg = tamarind_py.Registry()
    row = tuple(f"v{i}" for i in range(len(aliases)))
    full = {**shape, "columns": [{"path": [c["alias"]], **c} for c in shape["columns"]]}
    assert reg.restore_rows(full, [row]) == reg.restore_rows(full, [dict(zip(aliases, row))])


def existing_sqlite(path):
    import sqlite3

    conn = sqlite3.connect(path)
    conn.executescript("CREATE TABLE shops (id INTEGER PRIMARY KEY, name TEXT NOT NULL);"
                       "CREATE TABLE items (sku TEXT PRIMARY KEY, shop_id INTEGER "
                       "REFERENCES shops(id), info JSON);"
                       "INSERT INTO shops VALUES (1, 'Corner');"
                       "INSERT INTO items VALUES ('s1', 1, '{\"w\": 2}');")
    conn.commit()
    conn.close()


def test_cli_introspect_then_query(tmp_path):
    existing_sqlite(tmp_path / "shop.db")
    url = "sqlite:///shop.db"
    out = cli(tmp_path, "introspect", "--db", url)
    assert out.returncode == 0, out.stderr
    models = json.loads(out.stdout)
    assert [m["name"] for m in models] == ["items", "shops"]
    (tmp_path / "models.json").write_text(out.stdout, encoding="utf-8")
    out = cli(tmp_path, "query", "--models", "models.json", "--db", url,
              "--gql", "items { _id info shops { name } }")
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == [{"_id": "s1", "info": {"w": 2}, "shops": {"name": "Corner"}}]


def test_cli_introspect_overlay(tmp_path):
    existing_sqlite(tmp_path / "shop.db")
    overlay = [{"name": "shops", "read": ["staff"], "fields": {"name": {"type": "string"}}},
               {"name": "extra", "fields": {}}]
    (tmp_path / "overlay.json").write_text(json.dumps(overlay), encoding="utf-8")
    out = cli(tmp_path, "introspect", "--db", "sqlite:///shop.db", "--overlay", "overlay.json")
    assert out.returncode == 0, out.stderr
    models = {m["name"]: m for m in json.loads(out.stdout)}
    assert list(models) == ["items", "shops", "extra"]
    assert models["shops"]["read"] == ["staff"]
    assert models["shops"]["fields"]["name"] == {"type": "string"}


@pytest.mark.parametrize("args, message", [
    (["--overlay", "missing.json"], "error: --overlay: cannot read missing.json: "
                                    "No such file or directory\n"),
    (["--overlay", "bad.json"], "error: --overlay: bad.json must hold a JSON list of model "
                                "definitions\n"),
])
def test_cli_introspect_refuses_bad_overlays(tmp_path, args, message):
    existing_sqlite(tmp_path / "shop.db")
    (tmp_path / "bad.json").write_text('{"name": "shops"}', encoding="utf-8")
    out = cli(tmp_path, "introspect", "--db", "sqlite:///shop.db", *args)
    assert (out.returncode, out.stdout, out.stderr) == (1, "", message)
