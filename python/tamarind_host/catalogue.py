"""Models of an existing database, read from its catalogue.

`catalogue_rows(db)` reads the tables, columns, primary keys and foreign keys of the database a
`tamarind_host.db` adapter is connected to, in its current namespace (the PostgreSQL schema on
the search path, the MySQL/MariaDB database in use, SQLite's main database), into the rows that
`Registry.schema_from_rows` takes. `models(registry, db)` turns them into model definitions ready
for `Registry.register`.

Every catalogue query binds the names it compares; no table or column name from the catalogue is
ever written into SQL text.

What the rows carry per backend:
- PostgreSQL: `information_schema` for tables, columns (their `data_type`, or the `udt_name` of a
  user-defined type) and primary keys; foreign keys from `pg_constraint`, which ties each key
  to its own table (constraint names are unique per table only).
- MySQL/MariaDB: `information_schema` throughout. MariaDB reports a JSON column as `longtext`
  with a `json_valid()` check: such a column is passed on as type "json".
- SQLite: `sqlite_master` and the `pragma_table_info` / `pragma_foreign_key_list` functions; a
  key without a referenced column names the referenced table's primary key.

A foreign key over several columns, or one that refers to a table in another namespace, gives no
relation: the model says so in its `notes`.
"""

from __future__ import annotations

from typing import Any

import tamarind_py

from .db import Database

Rows = dict[str, list[dict[str, Any]]]

_PG_TABLES = """
SELECT table_name AS name FROM information_schema.tables
WHERE table_schema = current_schema() AND table_type = 'BASE TABLE'
ORDER BY table_name"""

_PG_COLUMNS = """
SELECT c.table_name AS "table", c.column_name AS name,
       CASE WHEN c.data_type = 'USER-DEFINED' THEN c.udt_name ELSE c.data_type END AS type,
       CASE WHEN c.is_nullable = 'NO' THEN 1 ELSE 0 END AS notnull,
       CASE WHEN k.column_name IS NULL THEN 0 ELSE 1 END AS pk
FROM information_schema.columns c
JOIN information_schema.tables t
  ON t.table_schema = c.table_schema AND t.table_name = c.table_name
 AND t.table_type = 'BASE TABLE'
LEFT JOIN information_schema.table_constraints tc
  ON tc.table_schema = c.table_schema AND tc.table_name = c.table_name
 AND tc.constraint_type = 'PRIMARY KEY'
LEFT JOIN information_schema.key_column_usage k
  ON k.constraint_schema = tc.constraint_schema AND k.constraint_name = tc.constraint_name
 AND k.table_name = c.table_name AND k.column_name = c.column_name
WHERE c.table_schema = current_schema()
ORDER BY c.table_name, c.ordinal_position"""

_PG_FKS = """
SELECT src.relname AS "table", sa.attname AS "column", dst.relname AS ref_table,
       da.attname AS ref_column, c.oid::bigint AS id,
       array_length(c.conkey, 1) AS width, dn.nspname = current_schema() AS local
FROM pg_catalog.pg_constraint c
JOIN pg_catalog.pg_class src ON src.oid = c.conrelid
JOIN pg_catalog.pg_namespace sn ON sn.oid = src.relnamespace
JOIN pg_catalog.pg_class dst ON dst.oid = c.confrelid
JOIN pg_catalog.pg_namespace dn ON dn.oid = dst.relnamespace
JOIN pg_catalog.pg_attribute sa ON sa.attrelid = c.conrelid AND sa.attnum = c.conkey[1]
JOIN pg_catalog.pg_attribute da ON da.attrelid = c.confrelid AND da.attnum = c.confkey[1]
WHERE c.contype = 'f' AND sn.nspname = current_schema()
ORDER BY src.relname, c.conname"""

_MY_TABLES = """
SELECT TABLE_NAME AS name FROM information_schema.TABLES
WHERE TABLE_SCHEMA = DATABASE() AND TABLE_TYPE = 'BASE TABLE'
ORDER BY TABLE_NAME"""

_MY_COLUMNS = """
SELECT c.TABLE_NAME AS `table`, c.COLUMN_NAME AS name, c.COLUMN_TYPE AS type,
       CASE WHEN c.IS_NULLABLE = 'NO' THEN 1 ELSE 0 END AS `notnull`,
       CASE WHEN k.COLUMN_NAME IS NULL THEN 0 ELSE 1 END AS pk
FROM information_schema.COLUMNS c
JOIN information_schema.TABLES t
  ON t.TABLE_SCHEMA = c.TABLE_SCHEMA AND t.TABLE_NAME = c.TABLE_NAME
 AND t.TABLE_TYPE = 'BASE TABLE'
LEFT JOIN information_schema.KEY_COLUMN_USAGE k
  ON k.TABLE_SCHEMA = c.TABLE_SCHEMA AND k.TABLE_NAME = c.TABLE_NAME
 AND k.COLUMN_NAME = c.COLUMN_NAME AND k.CONSTRAINT_NAME = 'PRIMARY'
WHERE c.TABLE_SCHEMA = DATABASE()
ORDER BY c.TABLE_NAME, c.ORDINAL_POSITION"""

# MariaDB keeps JSON as LONGTEXT with a json_valid() check on the column.
_MY_JSON_CHECKS = """
SELECT TABLE_NAME AS `table`, CHECK_CLAUSE AS clause FROM information_schema.CHECK_CONSTRAINTS
WHERE CONSTRAINT_SCHEMA = DATABASE()"""

_MY_FKS = """
SELECT TABLE_NAME AS `table`, COLUMN_NAME AS `column`, CONSTRAINT_NAME AS id,
       REFERENCED_TABLE_NAME AS ref_table, REFERENCED_COLUMN_NAME AS ref_column,
       REFERENCED_TABLE_SCHEMA = DATABASE() AS local
FROM information_schema.KEY_COLUMN_USAGE
WHERE TABLE_SCHEMA = DATABASE() AND REFERENCED_TABLE_NAME IS NOT NULL
ORDER BY TABLE_NAME, CONSTRAINT_NAME, ORDINAL_POSITION"""

_SQLITE_TABLES = """
SELECT name FROM sqlite_master
WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'
ORDER BY name"""

_SQLITE_COLUMNS = """
SELECT m.name AS "table", p.name AS name, p.type AS type, p."notnull" AS "notnull",
       p.pk AS pk
FROM sqlite_master m JOIN pragma_table_info(m.name) p
WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite\\_%' ESCAPE '\\'
ORDER BY m.name, p.cid"""

_SQLITE_FKS = """
SELECT m.name AS "table", f."from" AS "column", f.id AS id, f."table" AS ref_table,
       f."to" AS ref_column, 1 AS local
FROM sqlite_master m JOIN pragma_foreign_key_list(m.name) f
WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite\\_%' ESCAPE '\\'
ORDER BY m.name, f.id, f.seq"""


def _json_column(clause: str) -> str | None:
    """The column a MariaDB `json_valid(`col`)` check is about, or None."""
    text = clause.strip()
    head, tail = "json_valid(`", "`)"
    if not (text.lower().startswith(head) and text.endswith(tail)):
        return None
    name = text[len(head):-len(tail)]
    if "`" in name.replace("``", ""):
        return None
    return name.replace("``", "`")


def _fks(rows: list[dict[str, Any]]) -> tuple[list[dict[str, Any]], list[tuple[str, str]]]:
    """Single-column keys as rows; the others as (table, reason) notes."""
    by_key: dict[tuple[Any, Any], list[dict[str, Any]]] = {}
    for r in rows:
        by_key.setdefault((r["table"], r["id"]), []).append(r)
    out, skipped = [], []
    for (table, _), parts in by_key.items():
        first = parts[0]
        width = first.get("width") or len(parts)
        columns = ", ".join(str(p["column"]) for p in parts)
        if width > 1:
            skipped.append((table, f"foreign key ({columns}) -> {first['ref_table']} skipped: "
                                   "it spans several columns"))
        elif not first["local"]:
            skipped.append((table, f"foreign key {columns} -> {first['ref_table']} skipped: "
                                   "the referenced table is in another namespace"))
        else:
            fk = {"table": table, "column": first["column"], "refTable": first["ref_table"]}
            if first["ref_column"] is not None:
                fk["refColumn"] = first["ref_column"]
            out.append(fk)
    return out, skipped


def _read(db: Database) -> tuple[Rows, list[tuple[str, str]]]:
    if db.backend == "postgres":
        queries = (_PG_TABLES, _PG_COLUMNS, _PG_FKS)
    elif db.backend == "mysql":
        queries = (_MY_TABLES, _MY_COLUMNS, _MY_FKS)
    else:
        queries = (_SQLITE_TABLES, _SQLITE_COLUMNS, _SQLITE_FKS)
    tables = [{"name": r["name"]} for r in db.query(queries[0])]
    columns = [{"table": r["table"], "name": r["name"], "type": r["type"] or "",
                "notnull": int(r["notnull"]), "pk": int(r["pk"])} for r in db.query(queries[1])]
    if db.backend == "mysql":
        json_columns = set()
        for r in db.query(_MY_JSON_CHECKS):
            name = _json_column(r["clause"] or "")
            if name is not None:
                json_columns.add((r["table"], name))
        for c in columns:
            if (c["table"], c["name"]) in json_columns:
                c["type"] = "json"
    fks, skipped = _fks(db.query(queries[2]))
    return {"tables": tables, "columns": columns, "fks": fks, "indexes": []}, skipped


def catalogue_rows(db: Database) -> Rows:
    """The catalogue of the database's current namespace as `schema_from_rows` rows."""
    return _read(db)[0]


def models(registry: tamarind_py.Registry, db: Database) -> list[dict[str, Any]]:
    """Model definitions of every table in the database's current namespace.

    Each has `idColumn` (the primary-key column that holds `_id`, when it is not named `_id`),
    `presence: false` (the table keeps no `__present` list) and `archive: false` (no archive
    model is derived beside it); `notes` says what could not be kept.
    """
    rows, skipped = _read(db)
    defs = registry.schema_from_rows(rows, db.backend)
    by_collection = {d["collection"]: d for d in defs}
    for table, note in skipped:
        d = by_collection.get(table)
        if d is not None:
            d.setdefault("notes", []).append(note)
    return defs
