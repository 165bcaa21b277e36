"""What only the asyncio session has: a running loop of the caller's, awaited computed columns
in that loop, cancellation in the middle of a write, and adapters whose statements, values and
errors are the synchronous adapters' own."""
import ast
import asyncio
from pathlib import Path
from unittest.mock import ANY

import pytest

from checks import registry_of
from servers import URLS, open_server
from sessions import twin
from tamarind_host import ddl
from tamarind_host.adb import AsyncPostgresDatabase, aconnect
from tamarind_host.asession import AsyncSession
from tamarind_host.db import DatabaseError, connect
from tamarind_host.road import Begin, End, Run, adrive, drive
from tamarind_host.session import WriteError

TASK = {"name": "AsyncTask", "collection": "async_tasks", "timestamps": False, "idPrefix": "t",
        "fields": {"title": "string", "n": "int"},
        "indexes": [{"keys": {"title": 1}, "options": {"unique": True}}],
        "computes": {"echo": {"asyncFn": True, "depends": ["title"]}}}


def run(coro):
    return asyncio.run(coro)


async def open_session(db, fns=None):
    reg = registry_of([TASK])
    return AsyncSession(reg, await twin(db), fns or {})


@pytest.fixture
def tasks(db, tmp_path):
    """The task table, on a file for SQLite: the asynchronous session opens it anew."""
    if db.backend == "sqlite":
        with connect(f"sqlite:///{tmp_path / 'tasks.db'}") as file_db:
            ddl.install(file_db, [TASK], replace=True)
            yield file_db
        return
    ddl.install(db, [TASK], replace=True)
    yield db


def titles(db):
    table = ddl.table_ref(db.backend, "async_tasks", None)
    return sorted(r["title"] for r in db.query(f"SELECT * FROM {table}"))


def test_reads_and_writes_in_the_callers_loop(tasks):
    loops = []

    async def echo(doc):
        loops.append(asyncio.get_running_loop())
        await asyncio.sleep(0)
        return doc["title"].upper()

    async def main():
        session = await open_session(tasks, {"echo": echo})
        try:
            await session.insert_many("AsyncTask", [{"title": "a", "n": 1}, {"title": "b", "n": 2}])
            await session.update("AsyncTask", {"title": "b"}, {"n": 5})
            docs = await session.query("AsyncTask(sort: @s) { title n echo }", {"s": {"n": -1}})
            counted = await session.query_with_count("AsyncTask { title }", {"pageSize": 1})
            return docs, counted["total"], await session.count("AsyncTask"), \
                asyncio.get_running_loop()
        finally:
            await session.db.close()

    docs, total, count, loop = run(main())
    assert [(d["title"], d["n"], d["echo"]) for d in docs] == [("b", 5, "B"), ("a", 1, "A")]
    assert (total, count) == (2, 2)
    assert loops and all(seen is loop for seen in loops)


@pytest.mark.parametrize("failing", ["conflict", "INSERT", "COMMIT"])
def test_a_write_stopped_midway_leaves_nothing_and_the_connection_usable(tasks, failing):
    tasks.execute(*ddl.insert_document(tasks.backend, TASK, {"_id": "k", "title": "kept"}))

    async def main():
        session = await open_session(tasks)
        try:
            docs = [{"title": "new1"}, {"title": "new2"},
                    {"title": "kept" if failing == "conflict" else "new3"}]
            if failing == "conflict":
                with pytest.raises(WriteError):
                    await session.insert_many("AsyncTask", docs)
            else:
                # The task is cancelled while the statement named `failing` is on its way.
                # (The rows go by executemany, every other statement one at a time.)
                real, real_many = session.db._driver_run, session.db._driver_run_many
                reached = asyncio.Event()

                async def stall(text):
                    if text.lstrip().upper().startswith(failing):
                        reached.set()
                        await asyncio.sleep(10)

                async def slow(text, params, tuples):
                    await stall(text)
                    return await real(text, params, tuples)

                async def slow_many(text, rows):
                    await stall(text)
                    return await real_many(text, rows)

                session.db._driver_run, session.db._driver_run_many = slow, slow_many
                task = asyncio.ensure_future(session.insert_many("AsyncTask", docs))
                await reached.wait()
                task.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await task
                del session.db._driver_run, session.db._driver_run_many
            assert not session.db.in_transaction
            return await session.count("AsyncTask")
        finally:
            await session.db.close()

    assert run(main()) == 1
    assert titles(tasks) == ["kept"]


def test_sessions_on_their_own_connections_run_concurrently(tasks):
    async def main():
        sessions = [await open_session(tasks) for _ in range(4)]
        try:
            for i, s in enumerate(sessions[:3]):
                await s.insert("AsyncTask", {"title": f"t{i}", "n": i})
            return await asyncio.gather(*(s.exists("AsyncTask", {"n": i})
                                          for i, s in enumerate(sessions[:3])),
                                        sessions[3].count("AsyncTask", {"n": {"$gt": 0}}))
        finally:
            for s in sessions:
                await s.db.close()

    assert run(main()) == [True, True, True, 2]
    assert titles(tasks) == ["t0", "t1", "t2"]


# The same statement through both adapters: the same rows, values and errors.
STATEMENTS = [
    ("SELECT {p1} AS v", [1.5], None),
    ("SELECT {p1} AS v", [-(2**63)], None),
    ("SELECT {p1} AS v", ["x\u00e9\U0001f600"], None),
    ("SELECT {p1} AS v", [2**64], None),
    ("SELECT {p1} AS v", [b"raw"], TypeError),
    ("SELECT * FROM no_such_table_async", [], DatabaseError),
    ("SELECT 1 AS v\x00; DROP TABLE async_tasks", [], DatabaseError),
]


@pytest.mark.parametrize("text, params, error", STATEMENTS)
def test_both_adapters_agree(db, text, params, error):
    text = text.format(p1=db.placeholder(1))

    def outcome(call):
        try:
            return ("rows", call())
        except Exception as e:  # noqa: BLE001 - the outcome compared is the error
            return (type(e), str(e))

    async def both():
        adb = await aconnect(None) if db.backend == "sqlite" else await twin(db)
        try:
            return await adb.query(text, params)
        finally:
            await adb.close()

    sync, asynchronous = outcome(lambda: db.query(text, params)), outcome(lambda: run(both()))
    assert sync == asynchronous
    if error is not None:
        assert sync[0] is error


def test_connection_failure_hides_the_password():
    async def main():
        return await aconnect("postgresql://u:pw-Sekr1t%4042@127.0.0.1:1/x")

    with pytest.raises(DatabaseError) as e:
        run(main())
    assert "pw-Sekr1t" not in str(e.value) and e.value.kind == "CONNECT"
    assert repr(AsyncPostgresDatabase(password="pw-Sekr1t@42")).count("***") == 1


def _two_sources():
    """Writes to "a", fails on "b": "b"'s transaction is undone, "a"'s committed one stays."""
    level = yield Begin(source="a")
    yield Run("INSERT INTO t VALUES (1)", [], source="a")
    yield End(level, True, source="a")
    level = yield Begin(source="b")
    try:
        yield Run("INSERT INTO t VALUES (2)", [], source="b")
        yield Run("INSERT INTO no_such_table VALUES (3)", [], source="b")
    except DatabaseError:
        yield End(level, False, source="b")
        raise
    yield End(level, True, source="b")


@pytest.mark.parametrize("kind", ["sync", "async"])
def test_one_road_drives_named_connections(tmp_path, kind):
    paths = {name: str(tmp_path / f"{name}.db") for name in "ab"}
    for path in paths.values():
        with connect(f"sqlite:///{path}") as db:
            db.execute("CREATE TABLE t (v INT)")

    async def on_async():
        dbs = {n: await aconnect(f"sqlite:///{p}") for n, p in paths.items()}
        try:
            await adrive(dbs, _two_sources())
        finally:
            for adb in dbs.values():
                await adb.close()

    with pytest.raises(DatabaseError, match="no such table"):
        if kind == "sync":
            dbs = {n: connect(f"sqlite:///{p}") for n, p in paths.items()}
            try:
                drive(dbs, _two_sources())
            finally:
                for db in dbs.values():
                    db.close()
        else:
            run(on_async())
    got = {}
    for name, path in paths.items():
        with connect(f"sqlite:///{path}") as db:
            got[name] = [r["v"] for r in db.query("SELECT v FROM t")]
    assert got == {"a": [1], "b": []}


def test_readme_asyncio_example_runs(tmp_path, monkeypatch, capsys):
    readme = (Path(__file__).resolve().parents[2] / "README.md").read_text(encoding="utf-8")
    blocks = [b.split("```", 1)[0] for b in readme.split("```python\n")[1:]]
    example = next(b for b in blocks if "AsyncSession" in b)
    monkeypatch.chdir(tmp_path)
    exec(compile(example, "README.md", "exec"), {"__name__": "readme"})
    want = [{"_id": ANY, "initial": "A", "name": "Ana"}]
    assert ast.literal_eval(capsys.readouterr().out.strip()) == [want] * 8


KILL = {
    "postgres": ("SELECT pg_backend_pid() AS id", "SELECT pg_terminate_backend({})"),
    "mysql": ("SELECT CONNECTION_ID() AS id", "KILL {}"),
}


@pytest.mark.parametrize("backend", ["postgres", "mysql"])
def test_server_gone_mid_session_is_a_database_error(backend):
    async def main():
        db = await aconnect(URLS[backend])
        try:
            session = AsyncSession(registry_of([TASK]), db)
            conn_id = int((await db.query(KILL[backend][0]))[0]["id"])
            with open_server(backend) as admin:
                admin.execute(KILL[backend][1].format(conn_id))
            with pytest.raises(DatabaseError) as e:
                await session.count("AsyncTask")
            return e.value
        finally:
            await db.close()

    error = run(main())
    # The rest is the driver's account of the lost connection, which depends on timing.
    assert str(error).startswith(f"{backend} SELECT statement failed: ")
    assert error.kind == "SELECT"


def test_closed_connection_is_reported_as_such():
    async def main():
        db = await aconnect()
        session = AsyncSession(registry_of([TASK]), db)
        await db.close()
        with pytest.raises(DatabaseError) as e:
            await session.count("AsyncTask")
        return e.value

    error = run(main())
    assert (str(error), error.kind) == (
        "sqlite SELECT statement failed: the connection is closed", "SELECT")
