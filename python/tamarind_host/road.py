"""How a session reaches its database. The session's steps are generators that yield requests
(a statement, a transaction's start or end, the awaiting of computed values) and receive the
answers; `drive` answers them with blocking calls, `adrive` with awaits. The steps are written
once and run the same way on both.
"""
from __future__ import annotations

import asyncio
import inspect
from typing import Any, Awaitable, Generator, NamedTuple, TypeVar

T = TypeVar("T")


# `source` names the connection a request goes to when a road spans several (the driver is then
# given a mapping of names to adapters); None is the one connection of a plain session.

class Run(NamedTuple):
    """One statement. Answered with (rows as dicts, row count), or with `tuples` with
    ((column names, rows as tuples), row count)."""
    text: str
    params: list[Any]
    tuples: bool = False
    source: str | None = None


class RunMany(NamedTuple):
    """One statement run once per row of `rows` (each a tuple of its parameters). `types`, the
    Python types the rows hold, and `wide`, whether an integer among them lies beyond signed 64
    bits, spare the adapter a pass over every value (None: it looks itself). Answered with the
    driver's row count."""
    text: str
    rows: list[tuple[Any, ...]]
    types: frozenset[type] | None = None
    wide: bool = True
    source: str | None = None


class Begin(NamedTuple):
    """Opens a transaction, or a savepoint inside one. Answered with the level `End` takes."""
    source: str | None = None


class End(NamedTuple):
    level: int
    commit: bool
    source: str | None = None


class Gather(NamedTuple):
    """Awaits every awaitable, concurrently. Answered with the results grouped as `pending`
    is: one list per (fn_ref, awaitables) pair."""
    pending: list[tuple[str, list[Awaitable[Any]]]]


Request = Run | RunMany | Begin | End | Gather
Road = Generator[Request, Any, T]


async def gather_all(pending: list[tuple[str, list[Awaitable[Any]]]]) -> list[list[Any]]:
    flat = await asyncio.gather(*(v for _, values in pending for v in values))
    out, at = [], 0
    for _, values in pending:
        out.append(list(flat[at:at + len(values)]))
        at += len(values)
    return out


def _loop_running() -> bool:
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        return False
    return True


def _target(db: Any, request: Run | RunMany | Begin | End) -> Any:
    return db if request.source is None else db[request.source]


def _answer(db: Any, request: Request) -> Any:
    if not isinstance(request, Gather):
        db = _target(db, request)
    if isinstance(request, Run):
        if request.tuples:
            return db.query_tuples(request.text, request.params), 0
        return db.run(request.text, request.params)
    if isinstance(request, RunMany):
        return db.run_many(request.text, request.rows, request.types, request.wide)
    if isinstance(request, Begin):
        return db.begin()
    if isinstance(request, End):
        return db.end(request.level, request.commit)
    if _loop_running():
        for _, values in request.pending:
            for v in values:
                if inspect.iscoroutine(v):
                    v.close()
        raise RuntimeError("asynchronous computed columns inside a running event loop: "
                           "use Session.aquery (or aquery_one, aquery_with_count) or "
                           "AsyncSession")
    return asyncio.run(gather_all(request.pending))


async def _aanswer(db: Any, request: Request) -> Any:
    if not isinstance(request, Gather):
        db = _target(db, request)
    if isinstance(request, Run):
        if request.tuples:
            return await db.query_tuples(request.text, request.params), 0
        return await db.run(request.text, request.params)
    if isinstance(request, RunMany):
        return await db.run_many(request.text, request.rows, request.types, request.wide)
    if isinstance(request, Begin):
        return await db.begin()
    if isinstance(request, End):
        return await db.end(request.level, request.commit)
    return await gather_all(request.pending)


def drive(db: Any, road: Road[T]) -> T:
    """Runs `road` to its end against a synchronous adapter (`db.Database`), or a mapping of
    names to adapters."""
    value: Any = None
    error: BaseException | None = None
    while True:
        try:
            request = road.send(value) if error is None else road.throw(error)
        except StopIteration as stop:
            return stop.value  # type: ignore[no-any-return]
        value = error = None
        try:
            value = _answer(db, request)
        except BaseException as e:  # handed to the road, which rolls back and re-raises
            error = e


async def adrive(db: Any, road: Road[T]) -> T:
    """Runs `road` to its end against an asynchronous adapter (`adb.AsyncDatabase`), or a
    mapping of names to adapters."""
    value: Any = None
    error: BaseException | None = None
    while True:
        try:
            request = road.send(value) if error is None else road.throw(error)
        except StopIteration as stop:
            return stop.value  # type: ignore[no-any-return]
        value = error = None
        try:
            value = await _aanswer(db, request)
        except BaseException as e:  # cancellation too: the road still rolls back
            error = e
