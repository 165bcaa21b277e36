"""Runs a query whose relations cross databases: one fetch unit per database, then the core's
in-memory join and the usual finishing steps."""
from __future__ import annotations

import concurrent.futures
import warnings
from typing import Any, Mapping

import tamarind_py

from .db import Database
from .session import AsyncFn, CoreWarning, Session, finish_items


class FederatedSession:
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
        self.registry = registry
        self.async_fns = dict(async_fns or {})
        self.sessions: dict[str, Session] = {
            name: c if isinstance(c, Session) else Session(registry, c, self.async_fns)
            for name, c in connections.items()}

    @property
    def ds_config(self) -> dict[str, Any]:
        return {"sources": {name: s.db.backend for name, s in self.sessions.items()}}

    def plan(self, gql: str, params: dict | None = None,
             ctx: dict | None = None) -> dict[str, Any]:
        plan = self.registry.plan_federated(gql, params, ctx, self.ds_config)
        for entry in plan["degraded"]:
            warnings.warn(entry["message"], CoreWarning, stacklevel=3)
        return dict(plan)

    def query(self, gql: str, params: dict | None = None, ctx: dict | None = None) -> list[dict]:
        plan = self.plan(gql, params, ctx)
        merged = self.registry.merge_federated(plan, self.run_units(plan))
        return finish_items(self.registry, plan, merged, ctx, self.async_fns)

    def query_one(self, gql: str, params: dict | None = None,
                  ctx: dict | None = None) -> dict | None:
        docs = self.query(gql, params, ctx)
        return docs[0] if docs else None

    # -- the database calls: one unit, and all units of one connection

    def run_units(self, plan: Mapping[str, Any]) -> list[list[dict]]:
        """The rows of every unit, in the plan's order."""
        units = plan["sources"]
        by_source: dict[str, list[int]] = {}
        for i, unit in enumerate(units):
            by_source.setdefault(unit["source"], []).append(i)
        for source in by_source:
            if source not in self.sessions:
                raise LookupError(f"no connection named {source!r} for model "
                                  f"{units[by_source[source][0]]['model']!r}")
        results: list[list[dict]] = [[] for _ in units]
        threaded = [s for s in by_source if self._may_thread(s)]
        local = [s for s in by_source if s not in threaded]
        if len(by_source) < 2:
            threaded, local = [], list(by_source)
        with concurrent.futures.ThreadPoolExecutor(max(1, len(threaded))) as pool:
            futures = [pool.submit(self.run_source, s, [units[i] for i in by_source[s]])
                       for s in threaded]
            for s in local:
                self._store(results, by_source[s], self.run_source(s, [units[i] for i in
                                                                       by_source[s]]))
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

    @staticmethod
    def _store(results: list[list[dict]], positions: list[int], rows: list[list[dict]]) -> None:
        for i, r in zip(positions, rows):
            results[i] = r
