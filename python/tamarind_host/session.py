"""Runs the core's plans on one database: plan, translate, execute, restore."""
from __future__ import annotations

import contextlib
import functools
import warnings
from typing import Any, ContextManager, Iterable, Mapping

import tamarind_py

from .db import Database

PHASE1_IDS = "{{phase1.ids}}"


class CoreWarning(UserWarning):
    """A semantic caveat the core reported while translating a read."""


def fill_phase1_ids(value: Any, ids: list[Any]) -> Any:
    """A copy of a phase-2 command with the ids phase 1 returned in place of PHASE1_IDS."""
    if value == PHASE1_IDS:
        return ids
    if isinstance(value, list):
        return [fill_phase1_ids(v, ids) for v in value]
    if isinstance(value, dict):
        return {k: fill_phase1_ids(v, ids) for k, v in value.items()}
    return value


def _sort_key(value: Any, descending: bool) -> tuple:
    # MongoDB's order across types: an empty array, then missing and null, numbers, strings,
    # objects, booleans. An array sorts by its smallest element ascending and by its largest
    # descending.
    if isinstance(value, list):
        if not value:
            return (-1,)
        keys = [_sort_key(v, descending) for v in value]
        return max(keys) if descending else min(keys)
    if value is None:
        return (0,)
    if isinstance(value, bool):
        return (5, value)
    if isinstance(value, (int, float)):
        return (1, value)
    if isinstance(value, str):
        return (2, value.encode("utf-8"))
    if isinstance(value, dict):
        return (3, repr(sorted(value.items())))
    return (4, repr(value))


def _get_path(doc: Any, path: str) -> Any:
    """The value at a dotted path; through arrays, the list of the values found."""
    for i, part in enumerate(path.split(".")):
        if isinstance(doc, list):
            rest = ".".join(path.split(".")[i:])
            found = [_get_path(d, rest) for d in doc]
            return [v for v in found if v is not None]
        if not isinstance(doc, dict):
            return None
        doc = doc.get(part)
    return doc


def _drop_path(doc: Any, parts: list[str]) -> None:
    for part in parts[:-1]:
        doc = doc.get(part) if isinstance(doc, dict) else None
    if isinstance(doc, dict):
        doc.pop(parts[-1], None)


def _host_sort(docs: list[dict], order: Mapping[str, Any]) -> list[dict]:
    def compare(a: dict, b: dict) -> int:
        for key, direction in order.items():
            descending = isinstance(direction, (int, float)) and not isinstance(
                direction, bool) and direction < 0
            ka = _sort_key(_get_path(a, key), descending)
            kb = _sort_key(_get_path(b, key), descending)
            if ka != kb:
                return (1 if ka < kb else -1) if descending else (-1 if ka < kb else 1)
        return 0
    return sorted(docs, key=functools.cmp_to_key(compare))


class Session:
    """A registry and a database: the host side of every read the core plans."""

    def __init__(self, registry: tamarind_py.Registry, db: Database):
        self.registry = registry
        self.db = db

    # -- reads

    def query(self, gql: str, params: dict | None = None, ctx: dict | None = None) -> list[dict]:
        return self.run_plan(self.registry.plan_query(gql, params, ctx))

    def query_one(self, gql: str, params: dict | None = None,
                  ctx: dict | None = None) -> dict | None:
        docs = self.run_plan(self.registry.plan_query_one(gql, params, ctx))
        return docs[0] if docs else None

    def query_with_count(self, gql: str, params: dict | None = None,
                         ctx: dict | None = None) -> dict:
        first = self.registry.plan_query_with_count(gql, params, ctx)
        total = self.run_count(first["countCommand"])
        plan = self.registry.plan_query_with_count(gql, params, ctx, total)
        return {"items": self.run_plan(plan), "total": total, "page": plan["page"],
                "pageSize": plan["pageSize"], "hasMore": plan["hasMore"]}

    def count(self, model: str, filter: dict | None = None, ctx: dict | None = None) -> int:
        return self.run_count(self.registry.plan_count(model, filter, ctx))

    def exists(self, model: str, condition: dict | None = None) -> bool:
        return bool(self.run_command(self.registry.plan_exists(model, condition)))

    # -- plans and commands

    def run_plan(self, plan: Mapping[str, Any]) -> list[dict]:
        commands = plan["commands"]
        if plan["mode"] != "two_phase":
            return self.run_command(commands[0])
        ids = [doc.get("_id") for doc in self.run_command(commands[0])]
        if not ids:
            return []
        items = self.run_command(fill_phase1_ids(commands[1], ids))
        return self.registry.restore_sort_order(items, ids, plan["sort"])["items"]

    def run_count(self, command: Mapping[str, Any]) -> int:
        stmt = self._translate(command)["stmts"][0]
        with self._statement_guard():
            row = self.db.query(stmt["text"], stmt["params"])[0]
        return int(next(iter(row.values())))

    def run_command(self, command: Mapping[str, Any]) -> list[dict]:
        out = self._translate(command)
        sort_by = self._unsupported_sort(command, out)
        if sort_by is not None:
            # A sort the database could not apply must come before paging, and the documents
            # must carry what they are sorted by: sort and page on the host.
            unsorted = {u["field"] for u in out["unsupported"] if u.get("code") == "sortField"}
            keys = list(sort_by)
            last = max((i for i, k in enumerate(keys) if k in unsorted), default=-1)
            # The keys up to the last one the database could not sort by decide the order here;
            # later ones keep the database's order among equals.
            return self._sort_then_page(command, sort_by, keys[:last + 1])
        return self._execute(out)

    def _translate(self, command: Mapping[str, Any]) -> Mapping[str, Any]:
        out = self.registry.dialect_translate(self.db.backend, command)
        for text in out["warnings"]:
            warnings.warn(text, CoreWarning, stacklevel=3)
        return out

    def _execute(self, out: Mapping[str, Any]) -> list[dict]:
        docs: list[dict] = []
        with self._statement_guard():
            for stmt in out["stmts"]:
                rows = self.db.query(stmt["text"], stmt["params"])
                if stmt["rowShape"] is not None:
                    docs.extend(self.registry.restore_rows(stmt["rowShape"], rows))
        return docs

    def _statement_guard(self) -> ContextManager[Any]:
        # Inside the caller's transaction a savepoint undoes a statement the database rejects:
        # PostgreSQL would otherwise refuse every later statement of that transaction.
        return self.db.transaction() if self.db.in_transaction else contextlib.nullcontext()

    @staticmethod
    def _stages(command: Mapping[str, Any]) -> Iterable[dict]:
        return command.get("pipeline") or []

    def _unsupported_sort(self, command: Mapping[str, Any],
                          out: Mapping[str, Any]) -> dict | None:
        if not any(u.get("code") == "sortField" for u in out["unsupported"]):
            return None
        for stage in self._stages(command):
            if "$sort" in stage:
                return stage["$sort"]
        return None

    def _sort_then_page(self, command: Mapping[str, Any], sort_by: dict,
                        fields: list[str]) -> list[dict]:
        """Runs the command unpaged with the sort keys `fields` kept by its projection, then
        sorts, pages and drops what the projection did not ask for."""
        skip, limit = 0, None
        stages = []
        added: list[tuple[str, bool]] = []  # (path, whether its head was projected otherwise)
        for stage in self._stages(command):
            if "$skip" in stage:
                skip = stage["$skip"]
            elif "$limit" in stage:
                limit = stage["$limit"]
            elif "$project" in stage and all(stage["$project"].values()):
                # An inclusion (phase 1 keeps only _id): the sorted fields join it.
                kept = dict(stage["$project"])
                for key in fields:
                    parts = key.split(".")
                    if any(".".join(parts[:i]) in kept for i in range(1, len(parts) + 1)):
                        continue
                    head = parts[0]
                    added.append((key, any(k.startswith(head + ".") for k in kept)))
                    kept[key] = 1
                stages.append({"$project": kept})
            else:
                stages.append(stage)
        docs = _host_sort(self._execute(self._translate({**command, "pipeline": stages})),
                          sort_by)
        docs = docs[skip:] if limit is None else docs[skip:skip + limit]
        for doc in docs:
            for key, shared in added:
                _drop_path(doc, key.split(".") if shared else key.split(".")[:1])
        return docs
