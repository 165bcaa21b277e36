"""Asynchronous database adapters, for asyncio services: the same statements, parameters, rows and
errors as the adapters of `db`, over aiosqlite, psycopg 3's async connection and aiomysql.

    db = await aconnect("postgresql://app@db.internal/app")
    rows = await db.query("SELECT 1 AS one")

URLs are those `db.connect` reads. Every check and conversion of a statement and its parameters
is the synchronous adapter's own (the `Adapter` base and the rules of each backend, shared), so
the two cannot drift: they differ only in how they reach the driver.
"""

from __future__ import annotations

import contextlib
import sqlite3
from typing import Any, AsyncIterator, Iterable

from . import ddl
from .db import (Adapter, Database, DatabaseError, MysqlDatabase, PostgresDatabase, Row,
                 SqliteDatabase, _import_driver, _mysql_collation, _mysql_conversions,
                 _MysqlRules, _PostgresRules, _register_loaders, _Secret, _SqliteRules, parse_url)

__all__ = ["AsyncDatabase", "AsyncSqliteDatabase", "AsyncPostgresDatabase", "AsyncMysqlDatabase",
           "aconnect", "DatabaseError"]


class AsyncDatabase(Adapter):
    """Base of the asynchronous adapters; the methods of `db.Database`, awaited."""

    async def query(self, text: str, params: Iterable[Any] = ()) -> list[Row]:
        rows, _ = await self._run(text, list(params))
        return rows

    async def query_tuples(self, text: str,
                           params: Iterable[Any] = ()) -> tuple[list[str], list[tuple[Any, ...]]]:
        (names, rows), _ = await self._run(text, list(params), tuples=True)
        return names, rows

    async def execute(self, text: str, params: Iterable[Any] = ()) -> int:
        _, count = await self._run(text, list(params))
        return count

    async def run(self, text: str, params: Iterable[Any] = ()) -> tuple[list[Row], int]:
        return await self._run(text, list(params))

    async def run_many(self, text: str, rows: list[tuple[Any, ...]],
                       types: frozenset[type] | None = None, wide: bool = True) -> int:
        adapted = self._prepared_rows(text, rows, types, wide)
        try:
            return await self._driver_run_many(text, adapted)
        except self._driver_errors() as e:
            self._fail(text, self._describe(e), e)

    async def run_all(self, statements: Iterable[Any]) -> list[list[Row]]:
        out = []
        async with self.transaction():
            for stmt in statements:
                if isinstance(stmt, dict):
                    text, params = stmt["text"], stmt.get("params") or ()
                else:
                    text, params = stmt
                out.append(await self.query(text, params))
        return out

    @contextlib.asynccontextmanager
    async def transaction(self) -> AsyncIterator["AsyncDatabase"]:
        """A transaction; nested uses become savepoints. Rolls back when the block raises."""
        level = await self.begin()
        try:
            yield self
        except BaseException:
            await self.end(level, False)
            raise
        await self.end(level, True)

    async def begin(self) -> int:
        level = self._depth
        try:
            await self._run(self._open_sql(level), [])
        except BaseException:
            await self._abandon(level)
            raise
        self._depth += 1
        return level

    async def end(self, level: int, commit: bool) -> None:
        self._depth = level
        try:
            for text in self._close_sql(level, commit):
                await self._run(text, [])
        except BaseException:
            # A task cancelled around BEGIN or COMMIT may leave the server's transaction open,
            # and the next call's BEGIN would commit it on MySQL: undo it here.
            await self._abandon(level)
            raise

    async def _abandon(self, level: int) -> None:
        try:
            for text in self._close_sql(level, False):
                await self._run(text, [])
        except BaseException:
            # Neither committed nor surely rolled back: closing the connection ends it undone.
            conn, self._conn = self._conn, None
            if conn is not None:
                with contextlib.suppress(BaseException):
                    await self._driver_close(conn)

    async def ensure_namespace(self, namespace: str) -> None:
        for text in ddl.create_namespace(self.backend, namespace, collation=self.collation):
            await self.execute(text)

    async def close(self) -> None:
        if self._conn is not None:
            conn, self._conn = self._conn, None
            await self._driver_close(conn)

    async def __aenter__(self) -> "AsyncDatabase":
        return self

    async def __aexit__(self, *exc: Any) -> None:
        await self.close()

    async def _run(self, text: str, params: list[Any], tuples: bool = False) -> tuple[Any, int]:
        adapted = self._prepared(text, params)
        try:
            return await self._driver_run(text, adapted, tuples)
        except self._driver_errors() as e:
            self._fail(text, self._describe(e), e)

    # Hooks.
    async def _driver_run(self, text: str, params: list[Any], tuples: bool) -> tuple[Any, int]:
        raise NotImplementedError

    async def _driver_run_many(self, text: str, rows: list[tuple[Any, ...]]) -> int:
        raise NotImplementedError

    async def _driver_close(self, conn: Any) -> None:
        await conn.close()


def _fetched_from(description: Any, rows: Any, tuples: bool) -> Any:
    if description is None:
        return ([], []) if tuples else []
    names = [d[0] for d in description]
    rows = list(rows)
    return (names, rows) if tuples else [dict(zip(names, row)) for row in rows]


class AsyncSqliteDatabase(_SqliteRules, AsyncDatabase):
    """SQLite through aiosqlite (the standard library's driver on a thread of its own)."""

    def __init__(self, path: str = ":memory:", *, namespaces: dict[str, str] | None = None):
        super().__init__()
        self.path = str(path)
        self._namespaces = dict(namespaces or {})
        self._udf_error: str | None = None

    @classmethod
    async def open(cls, path: str = ":memory:", *,
                   namespaces: dict[str, str] | None = None) -> "AsyncSqliteDatabase":
        aiosqlite = _import_driver("aiosqlite", "asyncio")
        self = cls(path, namespaces=namespaces)
        failure = None
        try:
            self._conn = await aiosqlite.connect(self.path, isolation_level=None)
        except sqlite3.Error as e:
            failure = str(e)
        if failure is not None:
            self._connect_failed(self.path, failure, _Secret(None))
        await self._conn.create_function("REGEXP", 2, self._regexp(), deterministic=True)
        return self

    async def ensure_namespace(self, namespace: str) -> None:
        attached = {row["name"] for row in await self.query("PRAGMA database_list")}
        if namespace not in attached:
            await self.execute(*self._attach(namespace))

    async def _driver_run(self, text: str, params: list[Any], tuples: bool) -> tuple[Any, int]:
        self._udf_error = None
        async with self._conn.execute(text, params) as cur:
            return _fetched_from(cur.description, await cur.fetchall(), tuples), cur.rowcount

    async def _driver_run_many(self, text: str, rows: list[tuple[Any, ...]]) -> int:
        self._udf_error = None
        async with self._conn.executemany(text, rows) as cur:
            return int(cur.rowcount)


class AsyncPostgresDatabase(_PostgresRules, AsyncDatabase):
    """PostgreSQL through psycopg 3's AsyncConnection; parameters and results as
    `db.PostgresDatabase` binds and reads them."""

    def __init__(self, *, host: str = "127.0.0.1", port: int = 5432, user: str = "postgres",
                 password: str | None = None, dbname: str = "postgres",
                 extra: dict[str, str] | None = None):
        super().__init__()
        self.host, self.port, self.user, self.dbname = host, int(port), user, dbname
        self.extra = dict(extra or {})
        self._password = _Secret(password)
        self._psycopg = _import_driver("psycopg", "postgres")

    @classmethod
    async def open(cls, **settings: Any) -> "AsyncPostgresDatabase":
        self = cls(**settings)
        psycopg = self._psycopg
        from psycopg.rows import dict_row

        failure = None
        try:
            self._conn = await psycopg.AsyncConnection.connect(
                host=self.host, port=self.port, user=self.user, dbname=self.dbname,
                password=self._password.reveal() or None, autocommit=True,
                cursor_factory=psycopg.AsyncRawCursor, row_factory=dict_row, **self.extra)
        except psycopg.Error as e:
            failure = str(e).strip()
        if failure is not None:
            self._connect_failed(self._target(), failure, self._password)
        _register_loaders(self._conn, psycopg)
        return self

    async def _driver_run(self, text: str, params: list[Any], tuples: bool) -> tuple[Any, int]:
        factory = self._psycopg.rows.tuple_row if tuples else self._psycopg.rows.dict_row
        async with self._conn.cursor(row_factory=factory) as cur:
            await cur.execute(text, params)
            if cur.description is None:
                return ([], []) if tuples else [], cur.rowcount
            rows = await cur.fetchall()
            if tuples:
                return ([d.name for d in cur.description], rows), cur.rowcount
            return rows, cur.rowcount

    async def _driver_run_many(self, text: str, rows: list[tuple[Any, ...]]) -> int:
        async with self._conn.cursor() as cur:
            await cur.executemany(text, rows)
            return int(cur.rowcount)


class AsyncMysqlDatabase(_MysqlRules, AsyncDatabase):
    """MySQL or MariaDB through aiomysql, which speaks the protocol with PyMySQL's own
    converters and errors: statements are rewritten and parameters bound as
    `db.MysqlDatabase` does it."""

    def __init__(self, *, host: str = "127.0.0.1", port: int = 3306, user: str = "root",
                 password: str | None = None, database: str | None = None,
                 unix_socket: str | None = None):
        super().__init__()
        self.host, self.port, self.user, self.database = host, int(port), user, database
        self.unix_socket = unix_socket
        self._password = _Secret(password)
        self._pymysql = _import_driver("pymysql", "mysql")
        self._collation = ""

    @classmethod
    async def open(cls, **settings: Any) -> "AsyncMysqlDatabase":
        self = cls(**settings)
        aiomysql = _import_driver("aiomysql", "asyncio")
        failure = None
        try:
            self._conn = await aiomysql.connect(
                host=self.host, port=self.port, user=self.user,
                password=self._password.reveal(), db=self.database,
                unix_socket=self.unix_socket, charset="utf8mb4", autocommit=True,
                conv=_mysql_conversions(self._pymysql))
        except (self._pymysql.Error, OSError) as e:
            failure = self._describe(e)
        if failure is not None:
            self._connect_failed(self._target(), failure, self._password)
        self._collation = _mysql_collation(self._conn.get_server_info())
        return self

    async def _driver_run(self, text: str, params: list[Any], tuples: bool) -> tuple[Any, int]:
        formatted = self._formatted(text, params)
        async with self._conn.cursor() as cur:
            await cur.execute(formatted, tuple(params))
            return _fetched_from(cur.description, await cur.fetchall(), tuples), cur.rowcount

    async def _driver_run_many(self, text: str, rows: list[tuple[Any, ...]]) -> int:
        formatted = self._formatted(text, list(rows[0]) if rows else [])
        async with self._conn.cursor() as cur:
            return int(await cur.executemany(formatted, rows) or 0)

    async def _driver_close(self, conn: Any) -> None:
        await conn.ensure_closed()


_ASYNC = {SqliteDatabase: AsyncSqliteDatabase, PostgresDatabase: AsyncPostgresDatabase,
          MysqlDatabase: AsyncMysqlDatabase}


async def aconnect(url: str | None = None, **kwargs: Any) -> AsyncDatabase:
    """Opens the database a URL names (an in-memory SQLite database when there is none), with
    the asynchronous adapter of its backend. Keyword arguments add to or override the URL's."""
    if url is None:
        cls: type[Database] = SqliteDatabase
        settings: dict[str, Any] = {}
    else:
        cls, settings = parse_url(url)
    settings.update(kwargs)
    return await _ASYNC[cls].open(**settings)  # type: ignore[attr-defined, no-any-return]

