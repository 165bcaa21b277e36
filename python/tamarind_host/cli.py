"""Command line of the reference host.

    python -m tamarind_host explain --models FILE --gql TEXT [--params JSON] [--ctx JSON]
                                    [--backend sqlite|postgres|mysql] [--profile P]
                                    [--phase1-ids JSON] [--json]
    python -m tamarind_host query   --models FILE --gql TEXT [--params JSON] [--ctx JSON]
                                    [--db URL] [--data FILE] [--profile P]
    python -m tamarind_host introspect --db URL [--overlay FILE]

`explain` prints the plan of a GQL query and the SQL statements (text and bound parameters) of each
of its commands for one backend; it needs no database. Phase 2 of a two-phase plan names the ids
that phase 1 returns by the placeholder "{{phase1.ids}}", and its SQL depends on how many there are
(one placeholder per id), so it is shown with example ids (`--phase1-ids`, by default two made-up
ones); a host substitutes the real ids before it translates phase 2.

`query` runs the query through a `Session` on the database `--db` names (an empty in-memory SQLite
database by default) and prints the documents as JSON. `--data` names a JSON object mapping model
names to lists of documents, inserted first (in one transaction) into tables created for the
models when missing. Tables are also created on an in-memory SQLite database without `--data`,
where nothing else could have made them; other databases are left as they are.

`introspect` reads the catalogue of the database `--db` names (its current namespace: the schema
on PostgreSQL's search path, the MySQL database in use, SQLite's main database) and prints its
models as JSON, in the form `--models` takes. `--overlay` names a JSON list of model definitions
laid over them with `Registry.merge_schema`: fields and relations are added or replaced by name,
`read`, `write`, `idPrefix`, `collection`, `idColumn`, `presence`, `archive`, `computes` and
`indexes` replaced; an overlay naming no table is appended.

The models file is JSON: a list of model definitions as `Registry.register` takes them. Python
files are not accepted, since loading one would run its code; a host whose models need Python
(computed-column callables) builds its `Registry` in its own code. `--gql`, `--params` and `--ctx`
take their text inline or from a file as @FILE; params and ctx are JSON objects.

Errors print one line on stderr, "error: ...", and exit with status 1: database errors, the
core's RuntimeError (its message unchanged), unreadable or malformed files and JSON. Command-line
usage errors exit with status 2. Passwords in database URLs are never printed.
"""

from __future__ import annotations

import argparse
import json
import re
import sys
import warnings
from typing import Any, NoReturn, Sequence
from urllib.parse import unquote, urlsplit

import tamarind_py

from . import catalogue, ddl
from .db import Database, DatabaseError, SqliteDatabase, connect
from .session import PHASE1_IDS, CoreWarning, Session, fill_phase1_ids

EXAMPLE_PHASE1_IDS = ["<phase1 id 1>", "<phase1 id 2>"]

_URL_PASSWORD = re.compile(r"(://[^/@:\s]*:)[^@\s]*@")


class UsageError(Exception):
    """Bad input the command line was given: a file, a JSON text or its shape."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        self.print_usage(sys.stderr)
        self.exit(2, f"{self.prog}: error: {_redact(message, [])}\n")


def _redact(text: str, secrets: list[str]) -> str:
    text = _URL_PASSWORD.sub(r"\1***@", text)
    for secret in secrets:
        if secret:
            text = text.replace(secret, "***")
    return text


def _url_secrets(url: str | None) -> list[str]:
    if not url:
        return []
    try:
        password = urlsplit(url).password
    except ValueError:
        return []
    if not password:
        return []
    return sorted({password, unquote(password)}, key=len, reverse=True)


# -- input -----------------------------------------------------------------------------------


def _read_file(option: str, path: str) -> str:
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except (OSError, UnicodeDecodeError) as e:
        detail = e.strerror if isinstance(e, OSError) and e.strerror else str(e)
        raise UsageError(f"{option}: cannot read {path}: {detail}") from None


def _text_arg(option: str, value: str) -> str:
    return _read_file(option, value[1:]) if value.startswith("@") else value


def _json(option: str, text: str) -> Any:
    try:
        return json.loads(text)
    except json.JSONDecodeError as e:
        raise UsageError(f"{option}: invalid JSON: {e}") from None


def _json_object_arg(option: str, value: str | None) -> dict[str, Any] | None:
    if value is None:
        return None
    data = _json(option, _text_arg(option, value))
    if data is not None and not isinstance(data, dict):
        raise UsageError(f"{option}: expected a JSON object, got {_json_kind(data)}")
    return data


def _json_kind(value: Any) -> str:
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, (int, float)):
        return "a number"
    if isinstance(value, str):
        return "a string"
    return "a list" if isinstance(value, list) else "an object"


def load_models(path: str) -> list[dict[str, Any]]:
    models = _json("--models", _read_file("--models", path))
    if not isinstance(models, list) or not all(isinstance(m, dict) for m in models):
        raise UsageError(f"--models: {path} must hold a JSON list of model definitions")
    return models


def make_registry(models: list[dict[str, Any]], profile: str) -> tamarind_py.Registry:
    reg = tamarind_py.Registry()
    reg.set_profile(profile)
    for i, defn in enumerate(models, 1):
        try:
            reg.register(defn)
        except RuntimeError as e:
            name = defn.get("name")
            label = repr(name) if isinstance(name, str) else f"#{i}"
            raise RuntimeError(f"model {label}: {e}") from None
    return reg


def load_data(path: str, models: list[dict[str, Any]]) -> list[tuple[dict[str, Any], dict]]:
    """(model definition, document) pairs of a data file, in file order."""
    data = _json("--data", _read_file("--data", path))
    if not isinstance(data, dict):
        raise UsageError(f"--data: {path} must hold a JSON object of document lists by model")
    by_name = {m.get("name"): m for m in models}
    out: list[tuple[dict[str, Any], dict]] = []
    for name, docs in data.items():
        if name not in by_name:
            raise UsageError(f"--data: unknown model {name!r} (not in --models)")
        if not isinstance(docs, list) or not all(isinstance(d, dict) for d in docs):
            raise UsageError(f"--data: the documents of {name} must be a list of objects")
        out.extend((by_name[name], doc) for doc in docs)
    return out


# -- explain ---------------------------------------------------------------------------------


def _plan(reg: tamarind_py.Registry, args: argparse.Namespace) -> dict[str, Any]:
    gql = _text_arg("--gql", args.gql).strip()
    params = _json_object_arg("--params", args.params)
    ctx = _json_object_arg("--ctx", args.ctx)
    return dict(reg.plan_query(gql, params, ctx))


def explain(reg: tamarind_py.Registry, plan: dict[str, Any], backend: str,
            phase1_ids: list[Any]) -> list[dict[str, Any]]:
    """Each command of the plan as run on `backend`: its phase, the command translated, the
    example ids in place of the phase-one placeholder, and `dialect_translate`'s output."""
    two_phase = plan["mode"] == "two_phase"
    out = []
    for i, command in enumerate(plan["commands"]):
        phase = i + 1 if two_phase else None
        ids = phase1_ids if phase == 2 else None
        if ids is not None:
            command = fill_phase1_ids(command, ids)
        translation = reg.dialect_translate(backend, command)
        out.append({"phase": phase, "phase1Ids": ids, "command": command,
                    "translation": translation})
    return out


def _compact(value: Any) -> str:
    return json.dumps(value, ensure_ascii=False, separators=(", ", ": "))


def _indent(text: str, prefix: str) -> str:
    return "\n".join(prefix + line for line in text.splitlines())


def format_explain(plan: dict[str, Any], backend: str, steps: list[dict[str, Any]]) -> str:
    lines = [f"mode: {plan['mode']}", f"collection: {plan['collection']}",
             f"sort: {_compact(plan['sort'])}", f"postprocess: {_compact(plan['postprocess'])}",
             f"backend: {backend}"]
    for n, (command, step) in enumerate(zip(plan["commands"], steps), 1):
        phase = f" (phase {step['phase']})" if step["phase"] else ""
        lines.append("")
        lines.append(f"command {n} of {len(steps)}{phase}: {command.get('kind')} on "
                     f"{command.get('collection')}")
        lines.append(f"  {_compact(command)}")
        if step["phase1Ids"] is not None:
            lines.append(f"  {PHASE1_IDS} stands for the _id values phase 1 returns; the host "
                         "substitutes them before translating. Shown with the example ids "
                         f"{_compact(step['phase1Ids'])}.")
        translation = step["translation"]
        for k, stmt in enumerate(translation["stmts"], 1):
            lines.append(f"  statement {k}:")
            lines.append(_indent(stmt["text"], "    "))
            lines.append(f"    params: {_compact(stmt['params'])}")
        for text in translation["warnings"]:
            lines.append(f"  warning: {text}")
        for item in translation["unsupported"]:
            lines.append(f"  unsupported: {_compact(item)}")
    return "\n".join(lines)


def _cmd_explain(args: argparse.Namespace) -> int:
    models = load_models(args.models)
    reg = make_registry(models, args.profile)
    plan = _plan(reg, args)
    ids = EXAMPLE_PHASE1_IDS
    if args.phase1_ids is not None:
        ids = _json("--phase1-ids", _text_arg("--phase1-ids", args.phase1_ids))
        if not isinstance(ids, list):
            raise UsageError(f"--phase1-ids: expected a JSON list, got {_json_kind(ids)}")
    steps = explain(reg, plan, args.backend, ids)
    if args.json:
        print(json.dumps({"backend": args.backend, "plan": plan, "commands": steps},
                         ensure_ascii=False, indent=2))
    else:
        print(format_explain(plan, args.backend, steps))
    return 0


# -- query -----------------------------------------------------------------------------------


def _in_memory(db: Database) -> bool:
    return isinstance(db, SqliteDatabase) and db.path in (":memory:", "")


def prepare(db: Database, models: list[dict[str, Any]],
            rows: list[tuple[dict[str, Any], dict]] | None) -> None:
    """Creates the models' tables when documents are to be loaded or the database is new, then
    inserts the documents in one transaction."""
    if rows is None and not _in_memory(db):
        return
    ddl.install(db, models)
    with db.transaction():
        for defn, doc in rows or ():
            db.execute(*ddl.insert_document(db.backend, defn, doc))


def _cmd_query(args: argparse.Namespace) -> int:
    models = load_models(args.models)
    rows = load_data(args.data, models) if args.data is not None else None
    reg = make_registry(models, args.profile)
    gql = _text_arg("--gql", args.gql).strip()
    params = _json_object_arg("--params", args.params)
    ctx = _json_object_arg("--ctx", args.ctx)
    with connect(args.db) as db:
        prepare(db, models, rows)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", CoreWarning)
            docs = Session(reg, db).query(gql, params, ctx)
    for w in caught:
        if issubclass(w.category, CoreWarning):
            print(f"warning: {w.message}", file=sys.stderr)
    print(json.dumps(docs, ensure_ascii=False, indent=2))
    return 0


# -- introspect ------------------------------------------------------------------------------


def load_overlay(path: str) -> list[dict[str, Any]]:
    overlay = _json("--overlay", _read_file("--overlay", path))
    if not isinstance(overlay, list) or not all(isinstance(m, dict) for m in overlay):
        raise UsageError(f"--overlay: {path} must hold a JSON list of model definitions")
    return overlay


def _cmd_introspect(args: argparse.Namespace) -> int:
    overlay = load_overlay(args.overlay) if args.overlay is not None else None
    reg = tamarind_py.Registry()
    with connect(args.db) as db:
        models: Any = catalogue.models(reg, db)
    if overlay is not None:
        models = reg.merge_schema(models, overlay)
    print(json.dumps(models, ensure_ascii=False, indent=2))
    return 0


# -- entry -----------------------------------------------------------------------------------


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="python -m tamarind_host",
                     description="Plan, translate and run GQL queries of the tamarind_py core.")
    sub = parser.add_subparsers(dest="command", required=True, parser_class=_Parser)

    def common(p: argparse.ArgumentParser) -> None:
        p.add_argument("--models", required=True, metavar="FILE",
                       help="JSON list of model definitions")
        p.add_argument("--gql", required=True, metavar="TEXT", help="GQL query, or @FILE")
        p.add_argument("--params", metavar="JSON", help="query parameters: JSON object or @FILE")
        p.add_argument("--ctx", metavar="JSON", help="caller context: JSON object or @FILE")
        p.add_argument("--profile", choices=("standard", "text2query"), default="standard")

    p = sub.add_parser("explain", help="print the plan and the SQL of a query")
    common(p)
    p.add_argument("--backend", choices=("sqlite", "postgres", "mysql"), default="sqlite")
    p.add_argument("--phase1-ids", metavar="JSON",
                   help=f"ids shown in place of {PHASE1_IDS} in phase 2 of a two-phase plan "
                   "(a JSON list or @FILE)")
    p.add_argument("--json", action="store_true", help="print one JSON document")
    p.set_defaults(run=_cmd_explain)

    p = sub.add_parser("query", help="run a query and print the documents as JSON")
    common(p)
    p.add_argument("--db", metavar="URL",
                   help="database URL (default: an in-memory SQLite database)")
    p.add_argument("--data", metavar="FILE", help="JSON object: model name -> documents to load")
    p.set_defaults(run=_cmd_query)

    p = sub.add_parser("introspect", help="print the models of an existing database as JSON")
    p.add_argument("--db", required=True, metavar="URL", help="database URL")
    p.add_argument("--overlay", metavar="FILE",
                   help="JSON list of model definitions laid over the derived ones")
    p.set_defaults(run=_cmd_introspect)
    return parser


def _one_line(text: str) -> str:
    return " ".join(part.strip() for part in text.splitlines() if part.strip())


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    secrets = _url_secrets(getattr(args, "db", None))
    try:
        return int(args.run(args))
    except (UsageError, DatabaseError, RuntimeError, ValueError, ImportError) as e:
        print(f"error: {_redact(_one_line(str(e)), secrets)}", file=sys.stderr)
        return 1
