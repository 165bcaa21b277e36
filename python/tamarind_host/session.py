"""Runs the core's plans on one database: plan, translate, execute, restore, finish."""
from __future__ import annotations

import functools
import inspect
import itertools
import re
import time
import uuid
import warnings
from typing import Any, Awaitable, Callable, Iterable, Mapping, TypeVar

import tamarind_py

from .db import Database, DatabaseError
from .road import Begin, End, Gather, Road, Run, RunMany, adrive, drive

T = TypeVar("T")

PHASE1_IDS = "{{phase1.ids}}"
_STEP_ID = re.compile(r"\{\{step\.(\d+)\._id\}\}")


async def _ready(value: Any) -> Any:
    return value


class CoreWarning(UserWarning):
    """A semantic caveat the core reported while translating a read."""


class WriteError(Exception):
    """A write the database refused; nothing of it was kept.

    `model` is the model written, `field` the field the database named (None when it named
    none), `reason` what went wrong; the database's own error is the `__cause__`.
    """

    def __init__(self, model: str, field: str | None, reason: str):
        where = f"{model}.{field}" if field else model
        super().__init__(f"{where}: {reason}")
        self.model = model
        self.field = field
        self.reason = reason


# What a refused write's message says about the field, per driver wording.
_FIELD_PATTERNS = (
    re.compile(r"constraint failed: [^,]*?\.([^.,\s]+)"),     # SQLite
    re.compile(r"for column '([^']+)'"),                          # MySQL / MariaDB
    re.compile(r"Key \(([^)]+)\)="),                              # PostgreSQL detail
)
_PRIMARY = re.compile(r"PRIMARY'|_pkey\b", re.IGNORECASE)
_CONFLICT = re.compile(r"UNIQUE constraint|Duplicate entry|duplicate key", re.IGNORECASE)


def _write_error(model: str, err: DatabaseError) -> WriteError:
    text = str(err)
    field = None
    for pattern in _FIELD_PATTERNS:
        m = pattern.search(text)
        if m:
            field = m.group(1)
            break
    if field is None and _PRIMARY.search(text):
        field = "_id"
    reason = "unique key conflict" if _CONFLICT.search(text) else "refused by the database"
    return WriteError(model, field, f"{reason} ({text})")


# Bound values per statement, under the smallest limit of the three backends (SQLite's 32766).
_MAX_PARAMS = 30000


def _wanting_ids(docs: Any) -> int:
    """How many identifiers the core takes for `docs`: one for each document without an `_id`
    of its own."""
    if type(docs) is list and set(map(type, docs)) == {dict}:
        return len(docs) - len(list(filter(None, map(dict.get, docs, itertools.repeat("_id")))))
    return sum(1 for d in docs if not (isinstance(d, dict) and d.get("_id")))


def fill_phase1_ids(phase2: Mapping[str, Any], ids: list[Any]) -> dict[str, Any]:
    """A copy of a two-phase plan's second command with the ids phase 1 returned in its slot.

    The slot is the one the planner builds: the first stage, {"$match": {"_id": {"$in":
    PHASE1_IDS}}}. Nothing else is filled, so a caller's own value that happens to equal
    PHASE1_IDS stays the text it is and cannot change what phase 2 reads.
    """
    stages = list(phase2.get("pipeline") or [])
    if not stages or stages[0] != {"$match": {"_id": {"$in": PHASE1_IDS}}}:
        raise ValueError("phase 2 does not start with the phase-1 id slot")
    stages[0] = {"$match": {"_id": {"$in": list(ids)}}}
    return {**phase2, "pipeline": stages}


def slot_aliases(shape: Mapping[str, Any]) -> list[str]:
    """The order in which `restore_rows` reads a row given as a sequence: each distinct alias in
    the order the columns first name it, then the presence alias when no column names it."""
    aliases = list(dict.fromkeys(c["alias"] for c in shape["columns"]))
    present = shape.get("present")
    if isinstance(present, str) and present and present not in aliases:
        aliases.append(present)
    return aliases


def fill_step_ids(value: Any, ids: list[Any]) -> Any:
    """A copy of a mutation step's command with each "{{step.<N>._id}}" replaced by the `_id`
    step N wrote."""
    if isinstance(value, str):
        m = _STEP_ID.fullmatch(value)
        if m is None:
            return value
        n = int(m.group(1))
        if n >= len(ids):
            raise ValueError(f"{value} names a step that has not run")
        return ids[n]
    if isinstance(value, list):
        return [fill_step_ids(v, ids) for v in value]
    if isinstance(value, dict):
        return {k: fill_step_ids(v, ids) for k, v in value.items()}
    return value


def _objects_in(value: Any) -> int:
    """At least the number of documents a mutation's data can expand to: every object and every
    list element (a non-object element is written as an empty document)."""
    if isinstance(value, dict):
        return 1 + sum(_objects_in(v) for v in value.values())
    if isinstance(value, list):
        return sum(max(1, _objects_in(v)) for v in value)
    return 0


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


AsyncFn = Callable[[dict], Any]


def finish_items(registry: tamarind_py.Registry, plan: Mapping[str, Any], items: list[dict],
                 ctx: dict | None = None,
                 async_fns: Mapping[str, AsyncFn] | None = None) -> list[dict]:
    """Steps after the rows: defaults, synchronous columns and trimming (`prepare_query`), the
    asynchronous functions, then `strip_query`. Coroutines are run with `asyncio.run`."""
    return drive(None, _finishing(registry, plan, items, ctx, async_fns or {}))


def _finishing(registry: tamarind_py.Registry, plan: Mapping[str, Any], items: list[dict],
               ctx: dict | None, async_fns: Mapping[str, AsyncFn]) -> Road[list[dict]]:
    postprocess = plan["postprocess"]
    prepared = registry.prepare_query(postprocess, items, ctx)
    items = prepared["items"]
    pending = _call_async(async_fns, postprocess, prepared["fnRefs"], items)
    if pending:
        _store_all(pending, items, (yield Gather(pending)))
    return registry.strip_query(postprocess, items, ctx)["items"]


def _call_async(async_fns: Mapping[str, AsyncFn], postprocess: Mapping[str, Any] | None,
                fn_refs: list[str], items: list[dict]) -> list[tuple[str, list[Awaitable[Any]]]]:
    """Runs every selected asynchronous function on every item: plain results are stored at
    once, awaitables are returned by fn_ref."""
    selected = set(postprocess["ast"].get("fields", [])) if postprocess else set()
    pending = []
    for ref in fn_refs:
        if ref not in selected:
            continue
        fn = async_fns.get(ref)
        if fn is None:
            raise LookupError(f"asynchronous computed column {ref!r} has no function: "
                              "pass it in Session(async_fns=...)")
        values = [fn(item) for item in items]
        if any(inspect.isawaitable(v) for v in values):
            pending.append((ref, [v if inspect.isawaitable(v) else _ready(v) for v in values]))
        else:
            _store(ref, items, values)
    return pending


def _store_all(pending: list[tuple[str, list[Awaitable[Any]]]], items: list[dict],
               results: list[list[Any]]) -> None:
    for (ref, _), values in zip(pending, results):
        _store(ref, items, values)


def _store(ref: str, items: list[dict], values: Iterable[Any]) -> None:
    for item, value in zip(items, values):
        if isinstance(item, dict):
            item[ref] = value


class SessionRoad:
    """The host side of every call the core plans, written once for both sessions: each step is
    a generator that yields its database requests (see `road`). `Session` answers them with
    blocking calls, `asession.AsyncSession` with awaits; nothing else differs."""

    def __init__(self, registry: tamarind_py.Registry, db: Any,
                 async_fns: Mapping[str, AsyncFn] | None = None, *,
                 clock: Callable[[], int] | None = None,
                 new_id: Callable[[str], str] | None = None):
        """`clock` gives the current time as an int (epoch milliseconds by default); `new_id`
        a fresh identifier for a model's document (a random hex string by default)."""
        self.registry = registry
        self.db = db
        self.async_fns = dict(async_fns or {})
        self.clock = clock or (lambda: time.time_ns() // 1_000_000)
        self.new_id = new_id or (lambda model: uuid.uuid4().hex)
        self._declared: dict[str, frozenset[str]] = {}

    # -- reads

    def _query(self, gql: str, params: dict | None, ctx: dict | None) -> Road[list[dict]]:
        plan = self.registry.plan_query(gql, params, ctx)
        items = yield from self._run_plan(plan)
        return (yield from self._finish(plan, items, ctx))

    def _query_one(self, gql: str, params: dict | None, ctx: dict | None) -> Road[dict | None]:
        plan = self.registry.plan_query_one(gql, params, ctx)
        docs = yield from self._finish(plan, (yield from self._run_plan(plan)), ctx)
        return docs[0] if docs else None

    def _query_with_count(self, gql: str, params: dict | None, ctx: dict | None) -> Road[dict]:
        plan, total = yield from self._paged_plan(gql, params, ctx)
        items = yield from self._finish(plan, (yield from self._run_plan(plan)), ctx)
        return self._page(plan, total, items)

    def _paged_plan(self, gql: str, params: dict | None,
                    ctx: dict | None) -> Road[tuple[Mapping[str, Any], int]]:
        first = self.registry.plan_query_with_count(gql, params, ctx)
        total = yield from self._run_count(first["countCommand"])
        return self.registry.plan_query_with_count(gql, params, ctx, total), total

    @staticmethod
    def _page(plan: Mapping[str, Any], total: int, items: list[dict]) -> dict:
        return {"items": items, "total": total, "page": plan["page"],
                "pageSize": plan["pageSize"], "hasMore": plan["hasMore"]}

    def _count(self, model: str, filter: dict | None, ctx: dict | None) -> Road[int]:
        return (yield from self._run_count(self.registry.plan_count(model, filter, ctx)))

    def _exists(self, model: str, condition: dict | None, ctx: dict | None) -> Road[bool]:
        found = yield from self._run_command(self.registry.plan_exists(model, condition, ctx=ctx))
        return bool(found)

    # -- writes: each in one transaction, so a failure leaves nothing written

    def _insert(self, model: str, data: dict, ctx: dict | None) -> Road[dict]:
        def body() -> Road[dict]:
            plan = self.registry.plan_insert(model, data, self.clock(), self.new_id(model), ctx)
            yield from self._run_write(plan["command"])
            return plan
        plan = yield from self._writing(model, body())
        return self._shown(model, plan["returns"], ctx)

    def _insert_many(self, model: str, docs: list[dict], ctx: dict | None) -> Road[list[dict]]:
        ids = [self.new_id(model) for _ in range(_wanting_ids(docs))]

        def body() -> Road[list[dict]]:
            # Planned and translated in one call: one text per run of rows, run by the driver's
            # executemany.
            plan = self.registry.plan_insert_rows(self.db.backend, model, docs, self.clock(),
                                                  ids, ctx)
            for stmt in plan["stmts"]:
                yield RunMany(stmt["text"], stmt["rows"], stmt["types"], stmt["wide"])
            return plan["returns"]
        returns = yield from self._writing(model, body())
        hidden = self._hidden(model, ctx)
        if not hidden:
            return returns  # type: ignore[no-any-return]
        return [self._without(doc, hidden) for doc in returns]

    def _update(self, model: str, condition: dict | None, data: dict, ctx: dict | None,
                options: dict | None) -> Road[dict | None]:
        now = self.clock()

        def body() -> Road[list[dict]]:
            plan = yield from self._probed(lambda **probe: self.registry.plan_update(
                model, condition, data, options, now, ctx, **probe))
            docs, _ = yield from self._run_write(plan["command"])
            return docs
        docs = yield from self._writing(model, body())
        if not docs or not self._may_read(model, docs[0], ctx):
            return None
        return self._shown(model, self._finished(model, docs[0]), ctx)

    def _upsert(self, model: str, condition: dict, data: dict, ctx: dict | None,
                options: dict | None) -> Road[dict | None]:
        def body() -> Road[dict]:
            plan = self.registry.plan_upsert(model, condition, data, options, self.clock(),
                                             self.new_id(model), ctx)
            return (yield from self._upserted(model, plan["command"]))
        doc = yield from self._writing(model, body())
        if not self._may_read(model, doc, ctx):
            return None
        return self._shown(model, self._finished(model, doc), ctx)

    def _mutate(self, model: str, data: dict, ctx: dict | None) -> Road[dict]:
        # Each step takes at most one identifier, and every step is an object of the data.
        ids = [self.new_id(model) for _ in range(_objects_in(data))]
        written: list[Any] = []
        steps = []

        def body() -> Road[dict]:
            plan = self.registry.plan_mutation(model, data, self.clock(), ids, ctx)
            for step in plan["steps"]:
                command = fill_step_ids(step["command"], written)
                if command["kind"] == "insertOne":
                    yield from self._run_write(command)
                    doc = command["doc"]
                else:
                    doc = yield from self._upserted(step["model"], command)
                written.append(doc.get("_id"))
                steps.append({"model": step["model"], "doc": doc})
            return plan
        plan = yield from self._writing(model, body())
        return {"steps": [{"model": s["model"], "doc": self._shown(
                    s["model"], self._finished(s["model"], s["doc"]), ctx)
                    if self._may_read(s["model"], s["doc"], ctx) else None} for s in steps],
                "degraded": plan["degraded"]}

    def _upserted(self, model: str, command: Mapping[str, Any]) -> Road[dict]:
        docs, _ = yield from self._run_write(command)
        if not docs:
            # The stored document holding the key is not one the condition reaches.
            raise WriteError(model, None, "unique key conflict (the document holding the key "
                                          "does not match the condition)")
        return docs[0]

    def _finished(self, model: str, doc: Any) -> Any:
        finish = getattr(self.registry, "apply_write_defaults", None)
        return finish(model, doc) if finish is not None else doc

    def _update_many(self, model: str, condition: dict, data: dict,
                     ctx: dict | None) -> Road[int]:
        def body() -> Road[int]:
            plan = self.registry.plan_update_many(model, condition, data, self.clock(), ctx)
            _, count = yield from self._run_write(plan["command"])
            return count
        return (yield from self._writing(model, body()))

    def _remove(self, model: str, condition: dict, ctx: dict | None) -> Road[int]:
        def body() -> Road[int]:
            plan = yield from self._probed(lambda **probe: self.registry.plan_remove(
                model, condition, ctx, **probe))
            delete = plan["deleteCommand"]
            if plan["findCommand"] is None:
                return (yield from self._run_write(delete))[1]
            docs = yield from self._run_command(plan["findCommand"])
            archive = self.registry.plan_archive_docs(model, docs, self.clock())
            if archive["command"] is not None:
                yield from self._insert_batches(archive["command"])
            # Exactly the archived documents go: a row that began to match after the fetch
            # stays.
            ids = [doc["_id"] for doc in docs]
            deleted = 0
            for start in range(0, len(ids), _MAX_PARAMS // 2):
                part = {"_id": {"$in": ids[start:start + _MAX_PARAMS // 2]}}
                deleted += (yield from self._run_write(
                    {**delete, "filter": {"$and": [delete["filter"], part]}}))[1]
            return deleted
        return (yield from self._writing(model, body()))

    def _probed(self, plan_with: Callable[..., dict]) -> Road[dict]:
        """The creator probe protocol: run the probe the core asks for and plan again."""
        plan = plan_with()
        if "needsProbe" not in plan:
            return plan
        found = yield from self._run_command(plan["needsProbe"])
        return plan_with(probe_found=bool(found), probe_doc=found[0] if found else None)

    def _writing(self, model: str, body: Road[T]) -> Road[T]:
        try:
            return (yield from self._transaction(body))
        except DatabaseError as e:
            raise _write_error(model, e) from e

    @staticmethod
    def _transaction(body: Road[T]) -> Road[T]:
        level = yield Begin()
        try:
            result = yield from body
        except BaseException:
            yield End(level, False)
            raise
        yield End(level, True)
        return result

    def _run_write(self, command: Mapping[str, Any]) -> Road[tuple[list[dict], int]]:
        docs: list[dict] = []
        count = 0
        for stmt in self._translate(command)["stmts"]:
            rows, n = yield Run(stmt["text"], stmt["params"])
            if stmt["isWrite"]:
                count = n
            if stmt["rowShape"] is not None:
                docs.extend(self.registry.restore_rows(stmt["rowShape"], rows))
        return docs, count

    def _insert_batches(self, command: Mapping[str, Any]) -> Road[None]:
        docs = command["docs"]
        width = max((len(d) for d in docs), default=0) + 2
        step = max(1, _MAX_PARAMS // width)
        for start in range(0, len(docs), step):
            yield from self._run_write({**command, "docs": docs[start:start + step]})

    def _may_read(self, model: str, doc: Any, ctx: dict | None) -> bool:
        """Whether the caller may read this written document: a caller that may write a model
        it may not read, or only its own documents of, learns nothing of it."""
        if not self.registry.can_read(model, ctx):
            return False
        if ctx is not None and self.registry.should_inject_owner(model, ctx):
            return isinstance(doc, dict) and doc.get("createdBy") == ctx.get("userId")
        return True

    def _shown(self, model: str, doc: Any, ctx: dict | None) -> Any:
        """`doc` without the declared fields the caller may not read."""
        return self._without(doc, self._hidden(model, ctx))

    def _hidden(self, model: str, ctx: dict | None) -> frozenset[str]:
        readable = self.registry.readable_fields(model, ctx)
        if readable is None:
            return frozenset()
        return self._declared_fields(model) - set(readable)

    @staticmethod
    def _without(doc: Any, hidden: frozenset[str]) -> Any:
        if not hidden or not isinstance(doc, dict):
            return doc
        return {k: v for k, v in doc.items() if k not in hidden}

    def _declared_fields(self, model: str) -> frozenset[str]:
        if model not in self._declared:
            # The system context may write every declared field, so this lists them all.
            names = self.registry.writable_fields(model, tamarind_py.system_context()) or []
            self._declared[model] = frozenset(names)
        return self._declared[model]

    # -- finishing: defaults and synchronous columns, asynchronous columns, stripping

    def _finish(self, plan: Mapping[str, Any], items: list[dict],
                ctx: dict | None) -> Road[list[dict]]:
        return (yield from _finishing(self.registry, plan, items, ctx, self.async_fns))

    # -- plans and commands

    def _run_plan(self, plan: Mapping[str, Any]) -> Road[list[dict]]:
        commands = plan["commands"]
        if plan["mode"] != "two_phase":
            return (yield from self._run_command(commands[0]))
        ids = [doc.get("_id") for doc in (yield from self._run_command(commands[0]))]
        if not ids:
            return []
        items = yield from self._run_command(fill_phase1_ids(commands[1], ids))
        return self.registry.restore_sort_order(items, ids, plan["sort"])["items"]

    def _run_count(self, command: Mapping[str, Any]) -> Road[int]:
        stmt = self._translate(command)["stmts"][0]

        def body() -> Road[int]:
            rows, _ = yield Run(stmt["text"], stmt["params"])
            return int(next(iter(rows[0].values())))
        return (yield from self._guarded(body()))

    def _run_command(self, command: Mapping[str, Any]) -> Road[list[dict]]:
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
            return (yield from self._sort_then_page(command, sort_by, keys[:last + 1]))
        return (yield from self._execute(out))

    def _translate(self, command: Mapping[str, Any]) -> Mapping[str, Any]:
        out = self.registry.dialect_translate(self.db.backend, command)
        for text in out["warnings"]:
            warnings.warn(text, CoreWarning, stacklevel=4)
        return out

    def _execute(self, out: Mapping[str, Any]) -> Road[list[dict]]:
        def body() -> Road[list[dict]]:
            docs: list[dict] = []
            for stmt in out["stmts"]:
                shape = stmt["rowShape"]
                if shape is None:
                    yield Run(stmt["text"], stmt["params"])
                    continue
                (names, rows), _ = yield Run(stmt["text"], stmt["params"], tuples=True)
                # Rows are read by position when the columns come in the order it reads them.
                if names == slot_aliases(shape):
                    docs.extend(self.registry.restore_rows(shape, rows))
                else:
                    keyed = [dict(zip(names, row)) for row in rows]
                    docs.extend(self.registry.restore_rows(shape, keyed))
            return docs
        return (yield from self._guarded(body()))

    def _guarded(self, body: Road[T]) -> Road[T]:
        # Inside the caller's transaction a savepoint undoes a statement the database rejects:
        # PostgreSQL would otherwise refuse every later statement of that transaction.
        if self.db.in_transaction:
            return (yield from self._transaction(body))
        return (yield from body)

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
                        fields: list[str]) -> Road[list[dict]]:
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
        unsorted = yield from self._execute(self._translate({**command, "pipeline": stages}))
        docs = _host_sort(unsorted, sort_by)
        docs = docs[skip:] if limit is None else docs[skip:skip + limit]
        for doc in docs:
            for key, shared in added:
                _drop_path(doc, key.split(".") if shared else key.split(".")[:1])
        return docs


class Session(SessionRoad):
    """A registry and a database: the host side of every read and write the core plans.

    Synchronous computed columns run inside the core through the callables registered with
    `registry.set_fn`. Asynchronous ones are the host's: `async_fns` maps a column's fn_ref to a
    callable taking the document (after defaults, synchronous columns and trimming, with the data
    the column depends on) and returning the value, or an awaitable of it (`async def`). The
    value is stored under the fn_ref, which is the column's name unless the column declares
    another `fnRef`, and a function runs only when the query selects that name. `query` and
    friends await coroutines with `asyncio.run`; inside a running event loop use `aquery` and
    friends, which await them in that loop, or `asession.AsyncSession` over an asynchronous
    driver; all calls of one query run concurrently.
    """

    db: Database

    def __init__(self, registry: tamarind_py.Registry, db: Database,
                 async_fns: Mapping[str, AsyncFn] | None = None, *,
                 clock: Callable[[], int] | None = None,
                 new_id: Callable[[str], str] | None = None):
        """`clock` gives the current time as an int (epoch milliseconds by default); `new_id`
        a fresh identifier for a model's document (a random hex string by default)."""
        super().__init__(registry, db, async_fns, clock=clock, new_id=new_id)

    def _drive(self, road: Road[T]) -> T:
        return drive(self.db, road)

    # -- reads

    def query(self, gql: str, params: dict | None = None, ctx: dict | None = None) -> list[dict]:
        return self._drive(self._query(gql, params, ctx))

    def query_one(self, gql: str, params: dict | None = None,
                  ctx: dict | None = None) -> dict | None:
        return self._drive(self._query_one(gql, params, ctx))

    def query_with_count(self, gql: str, params: dict | None = None,
                         ctx: dict | None = None) -> dict:
        return self._drive(self._query_with_count(gql, params, ctx))

    async def aquery(self, gql: str, params: dict | None = None,
                     ctx: dict | None = None) -> list[dict]:
        plan = self.registry.plan_query(gql, params, ctx)
        return await self.finish(plan, self.run_plan(plan), ctx)

    async def aquery_one(self, gql: str, params: dict | None = None,
                         ctx: dict | None = None) -> dict | None:
        plan = self.registry.plan_query_one(gql, params, ctx)
        docs = await self.finish(plan, self.run_plan(plan), ctx)
        return docs[0] if docs else None

    async def aquery_with_count(self, gql: str, params: dict | None = None,
                                ctx: dict | None = None) -> dict:
        plan, total = self._drive(self._paged_plan(gql, params, ctx))
        return self._page(plan, total, await self.finish(plan, self.run_plan(plan), ctx))

    def count(self, model: str, filter: dict | None = None, ctx: dict | None = None) -> int:
        return self._drive(self._count(model, filter, ctx))

    def exists(self, model: str, condition: dict | None = None, ctx: dict | None = None) -> bool:
        return self._drive(self._exists(model, condition, ctx))

    # -- writes: each in one transaction, so a failure leaves nothing written

    def insert(self, model: str, data: dict, ctx: dict | None = None) -> dict:
        """Inserts one document; returns it as the caller sees it."""
        return self._drive(self._insert(model, data, ctx))

    def insert_many(self, model: str, docs: list[dict], ctx: dict | None = None) -> list[dict]:
        """Inserts the documents in one transaction; returns them as the caller sees them."""
        return self._drive(self._insert_many(model, docs, ctx))

    def update(self, model: str, condition: dict | None, data: dict, ctx: dict | None = None,
               options: dict | None = None) -> dict | None:
        """Updates the first document `condition` matches; returns it after the change, or
        None when nothing matched or the caller may not read it."""
        return self._drive(self._update(model, condition, data, ctx, options))

    def upsert(self, model: str, condition: dict, data: dict, ctx: dict | None = None,
               options: dict | None = None) -> dict | None:
        """Updates the document `condition` matches, or creates it; returns it after the
        write, or None when the caller may not read it."""
        return self._drive(self._upsert(model, condition, data, ctx, options))

    def mutate(self, model: str, data: dict, ctx: dict | None = None) -> dict:
        """Writes a document with the documents of its relations, all in one transaction: a
        failing step leaves nothing written. Returns {"steps": [{"model", "doc"}], "degraded"},
        each document as its caller sees it."""
        return self._drive(self._mutate(model, data, ctx))

    def update_many(self, model: str, condition: dict, data: dict,
                    ctx: dict | None = None) -> int:
        """Updates every document `condition` matches; returns the driver's count of rows
        changed."""
        return self._drive(self._update_many(model, condition, data, ctx))

    def remove(self, model: str, condition: dict, ctx: dict | None = None) -> int:
        """Deletes every document `condition` matches, copying them into the model's archive
        twin first when it has one; returns how many were deleted."""
        return self._drive(self._remove(model, condition, ctx))

    # -- the steps one at a time

    def run_write(self, command: Mapping[str, Any]) -> tuple[list[dict], int]:
        """Runs a write command's statements; the rows they hand back and the row count of the
        last writing statement."""
        return self._drive(self._run_write(command))

    async def finish(self, plan: Mapping[str, Any], items: list[dict],
                     ctx: dict | None = None) -> list[dict]:
        """The documents of a plan as the caller sees them, awaiting in the running loop."""
        return await adrive(None, self._finish(plan, items, ctx))

    def run_plan(self, plan: Mapping[str, Any]) -> list[dict]:
        return self._drive(self._run_plan(plan))

    def run_count(self, command: Mapping[str, Any]) -> int:
        return self._drive(self._run_count(command))

    def run_command(self, command: Mapping[str, Any]) -> list[dict]:
        return self._drive(self._run_command(command))
