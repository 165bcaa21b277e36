"""Tables for registered models: the one table definition the host and the SQL tests share.

Input is a model definition as passed to `Registry.register`; output is SQL text. A table has
`_id` (text primary key), one column per declared field (the timestamp fields the registry adds
included), and the `__present` text column, in that order; the declared fields in ascending
order of their names. A declared name containing dots names one column, dots included.

Column types by declared field type ("array" and "object" exactly, like the core's column
mapping; the others without regard to ASCII case):

| field type         | PostgreSQL       | MySQL / MariaDB | SQLite              |
|--------------------|------------------|-----------------|---------------------|
| string, text, other| TEXT COLLATE "C" | LONGTEXT        | TEXT                |
| number, date       | NUMERIC          | DECIMAL(65,30)  | (no type: BLOB affinity) |
| int, integer       | BIGINT           | BIGINT          | INTEGER             |
| boolean, bool      | BOOLEAN          | BOOLEAN (0/1)   | INTEGER (0/1)       |
| object, array      | JSONB            | JSON            | TEXT (JSON text)    |

Numbers keep what each backend can keep:
- PostgreSQL NUMERIC stores the exact decimal of every integer and float, and its scale tells
  1 from 1.0 (the adapter binds floats with a decimal point and loads NUMERIC without a fraction
  as int). JSONB numbers are exact too, but a float written in exponent form without fraction
  digits (1e300) comes back as an integer.
- SQLite columns without a type store integers and floats as given (1 and 1.0 stay distinct).
  Integers beyond the signed 64-bit range are stored as the nearest double.
- MySQL/MariaDB have no numeric type that keeps 1 apart from 1.0: DECIMAL(65,30) keeps every
  integer of up to 35 digits exact (all 64-bit ones) and fractions to 30 places; an integral
  value comes back as int (so 1.0 reads as 1), finer fractions are rounded to 30 places, and
  magnitudes from 1e35 up are refused by the server ("Out of range value").
"date" fields hold epoch milliseconds (the host's clock, like the timestamp fields) and are
stored as numbers.

Text compares by bytes everywhere (PostgreSQL COLLATE "C", MySQL a binary collation, SQLite's
default), as the document model orders strings.

Namespaces qualify the table: a schema on PostgreSQL (CREATE SCHEMA), a database on MySQL
(CREATE DATABASE), an attached database on SQLite (ATTACH, done by the adapter's
`ensure_namespace`, since an attachment belongs to a connection).
"""

from __future__ import annotations

import copy
import hashlib
import json
from typing import Any, Iterable, Iterator

_BACKENDS = {"mysql": "mysql", "pg": "postgres", "postgres": "postgres",
             "postgresql": "postgres", "sqlite": "sqlite"}

PRESENT = "__present"

_TYPES = {
    #            text,                numeric,          integer,  boolean,   json
    "postgres": ('TEXT COLLATE "C"', "NUMERIC", "BIGINT", "BOOLEAN", "JSONB"),
    "mysql": ("LONGTEXT", "DECIMAL(65,30)", "BIGINT", "BOOLEAN", "JSON"),
    # An untyped SQLite column has BLOB affinity: no conversion between 1 and 1.0.
    "sqlite": ("TEXT", "", "INTEGER", "INTEGER", "TEXT"),
}
_ID_TYPE = {"postgres": 'TEXT COLLATE "C"', "mysql": "VARCHAR(191)", "sqlite": "TEXT"}
_DEFAULT_MYSQL_COLLATION = "utf8mb4_bin"


def backend_name(backend: str) -> str:
    name = _BACKENDS.get(str(backend).lower())
    if name is None:
        raise ValueError(f"unsupported backend {backend!r} (use sqlite, postgres or mysql)")
    return name


def quote_ident(backend: str, name: str) -> str:
    q = "`" if backend_name(backend) == "mysql" else '"'
    return q + name.replace(q, q + q) + q


def table_ref(backend: str, collection: str, namespace: str | None = None) -> str:
    table = quote_ident(backend, collection)
    return f"{quote_ident(backend, namespace)}.{table}" if namespace else table


# -- model definitions -----------------------------------------------------------------------


def _name(defn: Any) -> str:
    if not isinstance(defn, dict) or not isinstance(defn.get("name"), str):
        raise ValueError("a model definition is an object with a string name")
    return defn["name"]


def collection_of(defn: dict) -> str:
    c = defn.get("collection")
    return c if isinstance(c, str) and c else _name(defn)


def namespace_of(defn: dict) -> str | None:
    ns = defn.get("namespace")
    return ns if isinstance(ns, str) and ns else None


def _timestamps_on(defn: dict) -> bool:
    ts = defn.get("timestamps")
    if ts is None or ts is True or ts in ("ms", "s"):
        return True
    if ts is False:
        return False
    raise ValueError(f"model {defn['name']!r}: timestamps must be true, false, 'ms' or 's', "
                     f"not {ts!r}")


def field_types(defn: dict) -> dict[str, str]:
    """Declared field name -> type text, as the registry normalises them (timestamps added)."""
    _name(defn)
    fields = defn.get("fields")
    out: dict[str, str] = {}
    for name, fd in (fields.items() if isinstance(fields, dict) else ()):
        if isinstance(fd, str):
            out[name] = fd
        elif isinstance(fd, dict):
            t = fd.get("type")
            out[name] = t if isinstance(t, str) else ""
        else:
            raise ValueError(f"model {defn['name']!r}: field {name!r} must be defined by a type "
                             "string or an object")
    if _timestamps_on(defn):
        for ts in ("createdAt", "updatedAt"):
            out.setdefault(ts, "number")
    return out


def _kind(type_text: str) -> int:
    """Index into a _TYPES row."""
    if type_text in ("object", "array"):
        return 4
    t = type_text.lower()
    if t in ("number", "date"):
        return 1
    if t in ("int", "integer"):
        return 2
    if t in ("boolean", "bool"):
        return 3
    return 0


def is_json_field(type_text: str) -> bool:
    return _kind(type_text) == 4


def columns(defn: dict) -> list[tuple[str, str]]:
    """(column name, field type) of the declared fields, `_id` and `__present` excluded."""
    cols = []
    for name, t in sorted(field_types(defn).items()):
        if name == "_id":
            continue
        if name == PRESENT:
            raise ValueError(f"model {defn['name']!r}: a field cannot be named {PRESENT}")
        if name == "":
            raise ValueError(f"model {defn['name']!r}: a field name cannot be empty")
        cols.append((name, t))
    return cols


def archive_twin(defn: dict) -> dict | None:
    """The definition of the archive model the registry derives, or None when it derives none."""
    name = _name(defn)
    flag = defn.get("_isArchive")
    if flag not in (None, False, 0, 0.0, "") or name.endswith("Deleted"):
        return None
    fields = copy.deepcopy(defn["fields"]) if isinstance(defn.get("fields"), dict) else {}
    fields["deletedAt"] = {"type": "number"}
    twin = {"name": name + "Deleted", "collection": collection_of(defn) + "_deleted",
            "idPrefix": "", "_isArchive": True, "fields": fields}
    for key in ("datasource", "namespace"):
        if key in defn:
            twin[key] = copy.deepcopy(defn[key])
    return twin


# -- statements ------------------------------------------------------------------------------


def create_namespace(backend: str, namespace: str, *, collation: str | None = None) -> list[str]:
    """Statements that make a namespace exist; none on SQLite (the adapter attaches it)."""
    b = backend_name(backend)
    if b == "postgres":
        return [f"CREATE SCHEMA IF NOT EXISTS {quote_ident(b, namespace)}"]
    if b == "mysql":
        return [f"CREATE DATABASE IF NOT EXISTS {quote_ident(b, namespace)} "
                f"CHARACTER SET utf8mb4 COLLATE {collation or _DEFAULT_MYSQL_COLLATION}"]
    return []


def create_table(backend: str, defn: dict, *, collation: str | None = None,
                 if_not_exists: bool = False) -> str:
    """CREATE TABLE for a model. `collation` is the MySQL table collation (binary by default)."""
    b = backend_name(backend)
    types = _TYPES[b]
    parts = [f"{quote_ident(b, '_id')} {_ID_TYPE[b]} NOT NULL PRIMARY KEY"]
    for name, t in columns(defn):
        parts.append(f"{quote_ident(b, name)} {types[_kind(t)]}".rstrip())
    parts.append(f"{quote_ident(b, PRESENT)} {types[0]}")
    head = "CREATE TABLE IF NOT EXISTS" if if_not_exists else "CREATE TABLE"
    text = f"{head} {table_ref(b, collection_of(defn), namespace_of(defn))} ({', '.join(parts)})"
    if b == "mysql":
        text += (f" ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 "
                 f"COLLATE={collation or _DEFAULT_MYSQL_COLLATION}")
    return text


def unique_keys(defn: dict) -> list[list[str]]:
    """The key fields of each unique index the model declares, in declaration order."""
    out = []
    for index in defn.get("indexes") or ():
        if not isinstance(index, dict) or not isinstance(index.get("keys"), dict):
            continue
        options = index.get("options")
        if isinstance(options, dict) and options.get("unique") not in (None, False, 0, 0.0, ""):
            if index["keys"]:
                out.append(list(index["keys"]))
    return out


def create_unique_indexes(backend: str, defn: dict) -> list[str]:
    """CREATE UNIQUE INDEX for each unique index the model declares: what an upsert's conflict
    target rests on. Keys name `_id` or declared scalar fields; a JSON field cannot be a key."""
    b = backend_name(backend)
    types = field_types(defn)
    coll, ns = collection_of(defn), namespace_of(defn)
    out = []
    for i, keys in enumerate(unique_keys(defn)):
        for key in keys:
            if key != "_id" and key not in types:
                raise ValueError(f"model {defn['name']!r}: unique index key {key!r} is not a "
                                 "declared field")
            if key != "_id" and is_json_field(types[key]):
                raise ValueError(f"model {defn['name']!r}: unique index key {key!r} is an "
                                 "object or array field")
        # Index names are unique per schema on PostgreSQL: the table's name is part of it. A
        # name beyond the servers' limit (63 bytes) would be cut, and two cut names could meet.
        name = f"{coll}__unique{i}"
        if len(name.encode()) > 60:
            digest = hashlib.sha1(coll.encode()).hexdigest()[:12]
            name = f"{coll.encode()[:24].decode(errors='ignore')}_{digest}__unique{i}"
        cols = ", ".join(quote_ident(b, k) for k in keys)
        if b == "sqlite":
            # SQLite names the index's database, and the table stays bare.
            index = f"{quote_ident(b, ns)}.{quote_ident(b, name)}" if ns else quote_ident(b, name)
            table = quote_ident(b, coll)
        else:
            index, table = quote_ident(b, name), table_ref(b, coll, ns)
        out.append(f"CREATE UNIQUE INDEX IF NOT EXISTS {index} ON {table} ({cols})")
    return out


def drop_table(backend: str, defn: dict) -> str:
    return f"DROP TABLE IF EXISTS {table_ref(backend, collection_of(defn), namespace_of(defn))}"


def json_text(value: Any) -> str:
    """Compact JSON text, keys in byte order, as JSON columns hold it."""
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), allow_nan=False,
                      sort_keys=True)


def present_list(defn: dict, doc: dict) -> str:
    """The `__present` text of a document: its `_id` and declared top-level keys."""
    declared = field_types(defn)
    keys = sorted(k for k in doc if k == "_id" or k in declared)
    return "," + ",".join(keys) + ","


def insert_document(backend: str, defn: dict, doc: dict) -> tuple[str, list[Any]]:
    """An INSERT of one document with bound parameters, as the core's writes lay rows out.

    Columns: `_id` and every declared field whose value is present and not null (JSON fields as
    compact JSON text), then `__present`. Keys that are not declared are not stored.
    """
    b = backend_name(backend)
    if not isinstance(doc, dict):
        raise ValueError("a document is an object")
    names: list[str] = []
    params: list[Any] = []
    if doc.get("_id") is not None:
        names.append("_id")
        params.append(doc["_id"])
    for name, t in columns(defn):
        value = doc.get(name)
        if value is None:
            continue
        names.append(name)
        params.append(json_text(value) if is_json_field(t) else value)
    names.append(PRESENT)
    params.append(present_list(defn, doc))
    if b == "postgres":
        marks = ", ".join(f"${i}" for i in range(1, len(params) + 1))
    else:
        marks = ", ".join("?" for _ in params)
    cols = ", ".join(quote_ident(b, n) for n in names)
    table = table_ref(b, collection_of(defn), namespace_of(defn))
    return f"INSERT INTO {table} ({cols}) VALUES ({marks})", params


def install(db: Any, defns: Iterable[dict], *, replace: bool = False,
            archive_twins: bool = False) -> None:
    """Creates the tables of `defns` on an adapter of `tamarind_host.db`.

    Namespaces are made to exist first. With `replace`, existing tables are dropped and created
    anew (their rows are lost); otherwise existing tables are left as they are. With
    `archive_twins`, the tables of the archive models the registry derives are made as well.
    """
    for kind, text in install_steps(db.backend, defns, collation=db.collation, replace=replace,
                                    archive_twins=archive_twins):
        if kind == "namespace":
            db.ensure_namespace(text)
        else:
            db.execute(text)


async def ainstall(db: Any, defns: Iterable[dict], *, replace: bool = False,
                   archive_twins: bool = False) -> None:
    """`install` on an asynchronous adapter of `tamarind_host.adb`."""
    for kind, text in install_steps(db.backend, defns, collation=db.collation, replace=replace,
                                    archive_twins=archive_twins):
        if kind == "namespace":
            await db.ensure_namespace(text)
        else:
            await db.execute(text)


def install_steps(backend: str, defns: Iterable[dict], *, collation: str | None = None,
                  replace: bool = False,
                  archive_twins: bool = False) -> Iterator[tuple[str, str]]:
    """What `install` does, in order: ("namespace", name) to make exist, ("sql", text) to run."""
    todo = list(defns)
    if archive_twins:
        todo += [t for t in (archive_twin(d) for d in todo) if t is not None]
    for defn in todo:
        ns = namespace_of(defn)
        if ns is not None:
            yield "namespace", ns
        if replace:
            yield "sql", drop_table(backend, defn)
        yield "sql", create_table(backend, defn, collation=collation, if_not_exists=not replace)
        for stmt in create_unique_indexes(backend, defn):
            yield "sql", stmt
