"""Runs a query whose relations cross databases: one fetch unit per database, then the core's
in-memory join and the usual finishing steps."""
from __future__ import annotations

import asyncio
import concurrent.futures
import warnings
from typing import Any, Mapping

import tamarind_py

from .adb import AsyncDatabase
from .asession import AsyncSession
from .db import Database
from .road import Road, adrive, drive
from .session import AsyncFn, CoreWarning, Session, _finishing


class FederationRoad:
    """What both federated sessions share: the plan, the units grouped by connection, the
    placing of each unit's rows, and the merge and finishing as a road (see `road`). The two
    differ only in how they run the units and drive that road."""

    sessions: Mapping[str, Any]

    def __init__(self, registry: tamarind_py.Registry, async_fns: Mapping[str, AsyncFn] | None):
        self.registry = registry
        self.async_fns = dict(async_fns or {})

    @property
    def ds_config(self) -> dict[str, Any]:
        return {"sources": {name: s.db.backend for name, s in self.sessions.items()}}

    def _plan(self, gql: str, params: dict | None, ctx: dict | None) -> dict[str, Any]:
        plan = self.registry.plan_federated(gql, params, ctx, self.ds_config)
        for entry in plan["degraded"]:
            warnings.warn(entry["message"], CoreWarning, stacklevel=4)
        return dict(plan)

    def _by_source(self, plan: Mapping[str, Any]) -> dict[str, list[int]]:
        """The positions of each connection's units, in the plan's order; every connection
        checked before any unit runs, so a missing one costs no statement."""
        units = plan["sources"]
        by_source: dict[str, list[int]] = {}
        for i, unit in enumerate(units):
            by_source.setdefault(unit["source"], []).append(i)
        for source, positions in by_source.items():
            if source not in self.sessions:
                raise LookupError(f"no connection named {source!r} for model "
                                  f"{units[positions[0]]['model']!r}")
        return by_source

    @staticmethod
    def _units_of(plan: Mapping[str, Any], positions: list[int]) -> list[Mapping[str, Any]]:
        return [plan["sources"][i] for i in positions]

    @staticmethod
    def _store(results: list[list[dict]], positions: list[int], rows: list[list[dict]]) -> None:
        for i, r in zip(positions, rows):
            results[i] = r

    def _merge_finish(self, plan: Mapping[str, Any], results: list[list[dict]],
                      ctx: dict | None) -> Road[list[dict]]:
        merged = self.registry.merge_federated(plan, results)
        return (yield from _finishing(self.registry, plan, merged, ctx, self.async_fns))


class FederatedSession(FederationRoad):
    """A registry and several named connections ("default", "reports", ...).

    Each model's `datasource` names the connection holding its table ("default" when it names
    none). A query is split by the core into fetch units; each unit runs on its own connection,
    units of different connections at the same time where the driver allows it (SQLite
    connections stay on the calling thread), then the core joins the rows and the finishing
    steps run as in `Session`. What the core could not honour exactly (paging of a relation
    fetched apart, a sort by such a relation) is reported as a `CoreWarning`.
    """

    def __init__(self, registry: tamarind_py.Registry,
                 connections: Mapping[str, Database | Session],
                 async_fns: Mapping[str, AsyncFn] | None = None):
        super().__init__(registry, async_fns)
        self.sessions: dict[str, Session] = {
            name: c if isinstance(c, Session) else Session(registry, c, self.async_fns)
            for name, c in connections.items()}

    def plan(self, gql: str, params: dict | None = None,
             ctx: dict | None = None) -> dict[str, Any]:
        return self._plan(gql, params, ctx)

    def query(self, gql: str, params: dict | None = None, ctx: dict | None = None) -> list[dict]:
        plan = self._plan(gql, params, ctx)
        return drive(None, self._merge_finish(plan, self.run_units(plan), ctx))

    def query_one(self, gql: str, params: dict | None = None,
                  ctx: dict | None = None) -> dict | None:
        docs = self.query(gql, params, ctx)
        return docs[0] if docs else None

    # -- the database calls: one unit, and all units of one connection

    def run_units(self, plan: Mapping[str, Any]) -> list[list[dict]]:
        """The rows of every unit, in the plan's order."""
        by_source = self._by_source(plan)
        results: list[list[dict]] = [[] for _ in plan["sources"]]
        threaded = [s for s in by_source if self._may_thread(s)]
        local = [s for s in by_source if s not in threaded]
        if len(by_source) < 2:
            threaded, local = [], list(by_source)
        with concurrent.futures.ThreadPoolExecutor(max(1, len(threaded))) as pool:
            futures = [pool.submit(self.run_source, s, self._units_of(plan, by_source[s]))
                       for s in threaded]
            for s in local:
                self._store(results, by_source[s],
                            self.run_source(s, self._units_of(plan, by_source[s])))
            for s, f in zip(threaded, futures):
                self._store(results, by_source[s], f.result())
        return results

    def run_source(self, source: str, units: list[Mapping[str, Any]]) -> list[list[dict]]:
        """The units of one connection, one after the other."""
        return [self.run_unit(source, unit) for unit in units]

    def run_unit(self, source: str, unit: Mapping[str, Any]) -> list[dict]:
        return self.sessions[source].run_plan(unit)

    def _may_thread(self, source: str) -> bool:
        # sqlite3 connections refuse use from a thread other than the one that opened them.
        return self.sessions[source].db.backend != "sqlite"


class AsyncFederatedSession(FederationRoad):
    """`FederatedSession` for asyncio services, over asynchronous adapters (`adb.aconnect`) or
    `AsyncSession`s: the units of different connections run concurrently in the running loop,
    those of one connection one after the other; asynchronous computed columns are awaited in
    that loop.

        fed = AsyncFederatedSession(reg, {"default": await aconnect(url1),
                                          "reports": await aconnect(url2)})
        docs = await fed.query("Post { title author { name } }")
    """

    def __init__(self, registry: tamarind_py.Registry,
                 connections: Mapping[str, AsyncDatabase | AsyncSession],
                 async_fns: Mapping[str, AsyncFn] | None = None):
        super().__init__(registry, async_fns)
        self.sessions: dict[str, AsyncSession] = {
            name: c if isinstance(c, AsyncSession) else AsyncSession(registry, c, self.async_fns)
            for name, c in connections.items()}

    def plan(self, gql: str, params: dict | None = None,
             ctx: dict | None = None) -> dict[str, Any]:
        return self._plan(gql, params, ctx)

    async def query(self, gql: str, params: dict | None = None,
                    ctx: dict | None = None) -> list[dict]:
        plan = self._plan(gql, params, ctx)
        return await adrive(None, self._merge_finish(plan, await self.run_units(plan), ctx))

    async def query_one(self, gql: str, params: dict | None = None,
                        ctx: dict | None = None) -> dict | None:
        docs = await self.query(gql, params, ctx)
        return docs[0] if docs else None

    # -- the database calls: one unit, and all units of one connection

    async def run_units(self, plan: Mapping[str, Any]) -> list[list[dict]]:
        """The rows of every unit, in the plan's order."""
        by_source = self._by_source(plan)
        results: list[list[dict]] = [[] for _ in plan["sources"]]
        sources = list(by_source)
        # Every connection is left idle before an error is raised, as the threads of
        # `FederatedSession` are joined: the next call may use it at once.
        outcomes = await asyncio.gather(
            *(self.run_source(s, self._units_of(plan, by_source[s])) for s in sources),
            return_exceptions=True)
        for outcome in outcomes:
            if isinstance(outcome, BaseException):
                raise outcome
        for s, rows in zip(sources, outcomes):
            self._store(results, by_source[s], rows)  # type: ignore[arg-type]
        return results

    async def run_source(self, source: str, units: list[Mapping[str, Any]]) -> list[list[dict]]:
        """The units of one connection, one after the other."""
        return [await self.run_unit(source, unit) for unit in units]

    async def run_unit(self, source: str, unit: Mapping[str, Any]) -> list[dict]:
        return await self.sessions[source].run_plan(unit)
