"""The two sessions every table of SQL cases runs on: `Session` over the test's connection, and
`AsyncSession` over an asynchronous connection to the same database.

The asynchronous one is driven call by call on an event loop of the test's own, so a case
written as `session.query(...)` runs on it unchanged; its `db` stays the test's synchronous
connection, through which the case loads and checks rows.
"""
import asyncio
import inspect

from servers import URLS
from tamarind_host import ddl
from tamarind_host.adb import AsyncSqliteDatabase, aconnect
from tamarind_host.asession import AsyncSession
from tamarind_host.federation import AsyncFederatedSession, FederatedSession
from tamarind_host.session import Session

KINDS = ("sync", "async")

_CURRENT = {"postgres": "SELECT current_schema() AS s", "mysql": "SELECT DATABASE() AS s"}
_USE = {"postgres": "SET search_path TO {}", "mysql": "USE {}"}


class BlockingSession:
    """An AsyncSession (or AsyncFederatedSession) whose coroutine methods return their results;
    a case that replaces a method does so on `inner`."""

    def __init__(self, inner, db, loop):
        self.inner = inner
        self.db = db
        self._loop = loop

    def __getattr__(self, name):
        value = getattr(self.inner, name)
        if inspect.iscoroutinefunction(value):
            return lambda *args, **kwargs: self._loop.run_until_complete(value(*args, **kwargs))
        return value


async def twin(db):
    """An asynchronous connection that sees what `db` sees: the same schema, or for SQLite
    the same files with the same namespaces attached."""
    if db.backend == "sqlite":
        if db.path in ("", ":memory:"):
            raise ValueError("an in-memory SQLite database has no twin: use a file")
        adb = await AsyncSqliteDatabase.open(db.path)
        for row in db.query("PRAGMA database_list"):
            if row["name"] not in ("main", "temp"):
                await adb.execute(f"ATTACH DATABASE ? AS {ddl.quote_ident('sqlite', row['name'])}",
                                  [row["file"]])
        return adb
    schema = db.query(_CURRENT[db.backend])[0]["s"]
    adb = await aconnect(URLS[db.backend])
    await adb.execute(_USE[db.backend].format(ddl.quote_ident(db.backend, schema)))
    return adb


class AsyncSessions:
    """Makes AsyncSessions as `Session(registry, db, ...)` makes Sessions; one twin connection
    per database, closed with `close()`."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self._twins = {}

    def __call__(self, registry, db, *args, **kwargs):
        if id(db) not in self._twins:
            self._twins[id(db)] = self.loop.run_until_complete(twin(db))
        inner = AsyncSession(registry, self._twins[id(db)], *args, **kwargs)
        return BlockingSession(inner, db, self.loop)

    def close(self):
        for adb in self._twins.values():
            self.loop.run_until_complete(adb.close())
        self.loop.close()


def session_maker(kind):
    return Session if kind == "sync" else AsyncSessions()


class AsyncFederatedSessions(AsyncSessions):
    """Makes AsyncFederatedSessions as `FederatedSession(registry, dbs, ...)` makes
    FederatedSessions, over twins of the named connections."""

    def __call__(self, registry, dbs, *args, **kwargs):
        for db in dbs.values():
            if id(db) not in self._twins:
                self._twins[id(db)] = self.loop.run_until_complete(twin(db))
        inner = AsyncFederatedSession(
            registry, {name: self._twins[id(db)] for name, db in dbs.items()}, *args, **kwargs)
        return BlockingSession(inner, dbs, self.loop)


def federated_maker(kind):
    return FederatedSession if kind == "sync" else AsyncFederatedSessions()
