"""Database adapters: run one statement (text, params) and return rows keyed by column alias.

Each adapter takes the SQL text exactly as the core writes it for its backend (`?` placeholders on
SQLite and MySQL, `$1..` on PostgreSQL) and parameters as JSON-like Python values (None, bool, int,
float, str, list, dict), which it adapts to its driver. Drivers are imported only when an adapter
is created, so this package imports without them.

Settings come from a URL or from keyword arguments:

    sqlite://  sqlite:///:memory:        in-memory database (the default of `connect()`)
    sqlite:///relative/path.db           a file, relative to the working directory
    sqlite:////absolute/path.db          a file, absolute
    postgresql://user:pass@host:port/db  PostgreSQL via psycopg 3 (also postgres://); query
                                         options (e.g. ?sslmode=require) go to libpq
    mysql://user:pass@host:port/db       MySQL or MariaDB via PyMySQL (also mariadb://)

User names and passwords in URLs are percent-decoded. A password is held in a wrapper that prints
as "***": it never appears in repr(), str() or the messages of errors raised here.
"""

from __future__ import annotations

import contextlib
import decimal
import functools
import itertools
import re
import sqlite3
from pathlib import Path
from typing import AbstractSet, Any, Iterable, Iterator, NoReturn
from urllib.parse import parse_qsl, quote, unquote, urlsplit

from . import ddl

Row = dict[str, Any]


class DatabaseError(Exception):
    """A statement or connection the database (or its driver) refused.

    `backend` is "sqlite", "postgres" or "mysql"; `kind` the statement's first keyword in upper
    case ("SELECT", "INSERT", ...), or "CONNECT"; `statement` the SQL text (None for connections).
    """

    def __init__(self, message: str, *, backend: str, kind: str, statement: str | None = None):
        super().__init__(message)
        self.backend = backend
        self.kind = kind
        self.statement = statement


class _Secret:
    """A password that never prints."""

    __slots__ = ("_value",)

    def __init__(self, value: str | None):
        self._value = value or ""

    def reveal(self) -> str:
        return self._value

    def __bool__(self) -> bool:
        return bool(self._value)

    def __repr__(self) -> str:
        return "***" if self._value else "''"

    __str__ = __repr__


def statement_kind(text: str) -> str:
    m = re.match(r"\s*([A-Za-z]+)", text)
    return m.group(1).upper() if m else "?"


_PARAM_TYPES = "None, bool, int, float, str, list or dict"
_INT64_MIN, _INT64_MAX = -(2**63), 2**63 - 1


def _check_param(i: int, value: Any) -> None:
    if value is None or isinstance(value, (bool, int, float, str, list, tuple, dict)):
        return
    raise TypeError(f"parameter {i}: unsupported type {type(value).__name__} "
                    f"(need {_PARAM_TYPES})")


class Adapter:
    """What every adapter does the same way, whether it calls its driver blocking or awaiting:
    the checks and adaptation of a statement's parameters, its error messages, the statements
    of transactions. Subclasses set `backend` and implement the hooks."""

    backend = ""

    def __init__(self) -> None:
        self._conn: Any = None
        self._depth = 0  # transaction nesting; levels below the first are savepoints

    @property
    def in_transaction(self) -> bool:
        return self._depth > 0

    def placeholder(self, n: int) -> str:
        """The text of the n-th (1-based) placeholder of a statement on this backend."""
        return "?"

    @property
    def collation(self) -> str | None:
        """The text collation the DDL gives tables on this server (MySQL only)."""
        return None

    def __repr__(self) -> str:
        return f"<{type(self).__name__} {self.url}>"

    @property
    def url(self) -> str:
        """The connection URL with any password shown as ***."""
        raise NotImplementedError

    # -- shared machinery --------------------------------------------------------------------

    _begin_sql = "BEGIN"
    # Statements around a read that must not write: the server refuses a write between them.
    _read_only_begin = "BEGIN READ ONLY"
    _read_only_end = "ROLLBACK"

    def _open_sql(self, level: int) -> str:
        return self._begin_sql if level == 0 else f"SAVEPOINT tam_sp{level}"

    @staticmethod
    def _close_sql(level: int, commit: bool) -> list[str]:
        if level == 0:
            return ["COMMIT" if commit else "ROLLBACK"]
        if commit:
            return [f"RELEASE SAVEPOINT tam_sp{level}"]
        return [f"ROLLBACK TO SAVEPOINT tam_sp{level}", f"RELEASE SAVEPOINT tam_sp{level}"]

    def _prepared(self, text: str, params: list[Any]) -> list[Any]:
        """The parameters as the driver takes them, after the checks every statement gets."""
        if self._conn is None:
            raise DatabaseError(f"{self.backend} {statement_kind(text)} statement failed: "
                                "the connection is closed",
                                backend=self.backend, kind=statement_kind(text), statement=text)
        if "\x00" in text:
            # The server reads the text as a C string and would run only what precedes the NUL.
            self._fail(text, "the statement text contains a NUL character (U+0000)")
        plain = self._plain_types
        kinds = set(map(type, params))
        if kinds <= plain and not _wide_ints(params, kinds):
            # The common case, a large insert above all: nothing to adapt, so no per-value pass.
            adapted = list(params)
        else:
            adapted = self._adapted(text, params, 1)
        return adapted

    def _adapted(self, text: str, params: Iterable[Any], first: int) -> list[Any]:
        """Each value as the driver takes it; `first` numbers the first one in messages."""
        plain = self._plain_types
        return [p if type(p) in plain and (type(p) is not int or _INT64_MIN <= p <= _INT64_MAX)
                else self._checked(i, p, text) for i, p in enumerate(params, first)]

    def _prepared_rows(self, text: str, rows: list[tuple[Any, ...]],
                       types: frozenset[type] | None, wide: bool) -> list[tuple[Any, ...]]:
        """The rows of a statement run once per row, as the driver takes them: each value
        checked and adapted as `_prepared` does it, numbered as in one statement holding every
        row's values one row after the other."""
        self._prepared(text, [])
        if types is None:
            values = list(itertools.chain.from_iterable(rows))
            types = frozenset(map(type, values))
            wide = _wide_ints(values, types)
        plain = self._plain_types
        if types <= plain and not wide:
            return rows
        return [tuple(self._adapted(text, row, r * len(row) + 1)) for r, row in enumerate(rows)]

    def _fail(self, text: str, detail: str, cause: BaseException | None = None) -> NoReturn:
        kind = statement_kind(text)
        err = DatabaseError(f"{self.backend} {kind} statement failed: {detail}",
                            backend=self.backend, kind=kind, statement=text)
        raise err from cause

    def _connect_failed(self, target: str, detail: str, secret: _Secret) -> NoReturn:
        if secret:
            detail = detail.replace(secret.reveal(), "***")
        detail = " ".join(detail.split())
        raise DatabaseError(f"{self.backend}: cannot connect to {target}: {detail}",
                            backend=self.backend, kind="CONNECT")

    def _checked(self, i: int, value: Any, text: str) -> Any:
        _check_param(i, value)
        return self._adapt(i, value, text)

    # Hooks.
    # Parameters of these exact types (ints within 64 bits) every driver takes as they are.
    _plain_types: frozenset[type] = frozenset({str, int, type(None)})

    def _adapt(self, i: int, value: Any, text: str) -> Any:
        raise NotImplementedError

    def _driver_errors(self) -> tuple[type[BaseException], ...]:
        raise NotImplementedError

    def _describe(self, e: BaseException) -> str:
        return str(e)


class Database(Adapter):
    """Base of the blocking adapters. Subclasses set `backend` and implement the driver hooks."""

    # -- the adapter's one job ---------------------------------------------------------------

    def query(self, text: str, params: Iterable[Any] = ()) -> list[Row]:
        """Runs one statement and returns its rows (an empty list when it yields none)."""
        rows, _ = self._run(text, list(params))
        return rows

    def query_tuples(self, text: str,
                     params: Iterable[Any] = ()) -> tuple[list[str], list[tuple[Any, ...]]]:
        """Runs one statement and returns its column names and its rows as tuples in that order,
        as the driver gives them (no dict is built per row)."""
        (names, rows), _ = self._run(text, list(params), tuples=True)
        return names, rows

    def execute(self, text: str, params: Iterable[Any] = ()) -> int:
        """Runs one statement that yields no rows; returns the driver's row count."""
        _, count = self._run(text, list(params))
        return count

    def run(self, text: str, params: Iterable[Any] = ()) -> tuple[list[Row], int]:
        """Runs one statement; returns its rows and the driver's row count."""
        return self._run(text, list(params))

    def run_many(self, text: str, rows: list[tuple[Any, ...]],
                 types: frozenset[type] | None = None, wide: bool = True) -> int:
        """Runs one statement that yields no rows once per row of parameters (the driver's
        executemany); returns the driver's row count. `types` and `wide` as `road.RunMany`."""
        adapted = self._prepared_rows(text, rows, types, wide)
        try:
            return self._driver_run_many(text, adapted)
        except self._driver_errors() as e:
            self._fail(text, self._describe(e), e)

    def run_all(self, statements: Iterable[Any]) -> list[list[Row]]:
        """Runs statements in one transaction: all take effect or none does.

        Each statement is a (text, params) pair or a dict with "text" and "params" (the
        statements `dialect_translate` returns). Returns the rows of each statement.
        MySQL commits implicitly before DDL, so DDL there is not undone by a rollback.
        """
        out = []
        with self.transaction():
            for stmt in statements:
                if isinstance(stmt, dict):
                    text, params = stmt["text"], stmt.get("params") or ()
                else:
                    text, params = stmt
                out.append(self.query(text, params))
        return out

    @contextlib.contextmanager
    def transaction(self) -> Iterator["Database"]:
        """A transaction; nested uses become savepoints. Rolls back when the block raises."""
        level = self.begin()
        try:
            yield self
        except BaseException:
            self.end(level, False)
            raise
        self.end(level, True)

    def begin(self) -> int:
        """Opens a transaction, or a savepoint inside one; returns the level `end` takes."""
        level = self._depth
        self._control(self._open_sql(level))
        self._depth += 1
        return level

    def end(self, level: int, commit: bool) -> None:
        """Commits or rolls back what `begin` opened at `level`."""
        self._depth = level
        for text in self._close_sql(level, commit):
            self._control(text)

    def ensure_namespace(self, namespace: str) -> None:
        """Makes `namespace` usable as a table qualifier (see `ddl.create_namespace`)."""
        for text in ddl.create_namespace(self.backend, namespace, collation=self.collation):
            self.execute(text)

    def close(self) -> None:
        if self._conn is not None:
            self._conn.close()
            self._conn = None

    def __enter__(self) -> "Database":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def _control(self, text: str) -> None:
        self._run(text, [])

    def _run(self, text: str, params: list[Any], tuples: bool = False) -> tuple[Any, int]:
        adapted = self._prepared(text, params)
        try:
            return self._driver_run(text, adapted, tuples)
        except self._driver_errors() as e:
            self._fail(text, self._describe(e), e)

    def _driver_run(self, text: str, params: list[Any], tuples: bool) -> tuple[Any, int]:
        """The rows (dicts, or with `tuples` the column names and the rows as tuples) and the
        driver's row count."""
        raise NotImplementedError

    def _driver_run_many(self, text: str, rows: list[tuple[Any, ...]]) -> int:
        raise NotImplementedError


def _wide_ints(values: list[Any], kinds: AbstractSet[type]) -> bool:
    """Whether an int among the values lies outside signed 64 bits."""
    ints = [p for p in values if type(p) is int] if int in kinds else []
    return bool(ints) and not (_INT64_MIN <= min(ints) and max(ints) <= _INT64_MAX)


def _fetched(cur: Any, tuples: bool) -> Any:
    """A DB-API cursor's rows: dicts keyed by column name, or the names and the tuples."""
    if cur.description is None:
        return ([], []) if tuples else []
    names = [d[0] for d in cur.description]
    rows = cur.fetchall()
    if tuples:
        return names, rows if isinstance(rows, list) else list(rows)
    return [dict(zip(names, row)) for row in rows]


# -- SQLite ----------------------------------------------------------------------------------

@functools.lru_cache(maxsize=256)
def _compiled(pattern: str) -> re.Pattern[str]:
    return re.compile(pattern)


def _sqlite_regexp(pattern: Any, value: Any) -> int | None:
    """`value REGEXP pattern`: Python `re` search semantics; only strings can match."""
    if pattern is None or value is None:
        return None
    if not isinstance(pattern, str):
        raise ValueError("REGEXP pattern must be text")
    if not isinstance(value, str):
        return 0
    return 1 if _compiled(pattern).search(value) else 0


class _SqliteRules(Adapter):
    """SQLite's parameters, values and messages, whichever way the driver is called."""

    path: str
    _namespaces: dict[str, str]

    backend = "sqlite"
    _plain_types = frozenset({str, int, float, type(None)})
    _read_only_begin = "PRAGMA query_only = ON"
    _read_only_end = "PRAGMA query_only = OFF"

    def _regexp(self) -> Any:
        # sqlite3 reports only "user-defined function raised exception"; keep the reason.
        self._udf_error: str | None = None

        def regexp(pattern: Any, value: Any) -> int | None:
            try:
                return _sqlite_regexp(pattern, value)
            except (re.error, ValueError) as e:
                self._udf_error = f"REGEXP: {e}"
                raise

        return regexp

    @property
    def url(self) -> str:
        return "sqlite://" if self.path == ":memory:" else f"sqlite:///{self.path}"

    def _attach(self, namespace: str) -> tuple[str, list[Any]]:
        path = self._namespaces.get(namespace)
        if path is None:
            if self.path == ":memory:" or self.path == "":
                path = ":memory:"
            else:
                main = Path(self.path)
                path = str(main.with_name(f"{main.stem}.{quote(namespace, safe='')}{main.suffix}"))
        return f"ATTACH DATABASE ? AS {ddl.quote_ident('sqlite', namespace)}", [path]

    def _adapt(self, i: int, value: Any, text: str) -> Any:
        if isinstance(value, bool):
            return int(value)
        if isinstance(value, int) and not _INT64_MIN <= value <= _INT64_MAX:
            # SQLite integers are 64-bit signed; beyond that the nearest double is stored.
            return float(value)
        if isinstance(value, (list, tuple, dict)):
            return ddl.json_text(value)
        return value

    def _driver_errors(self) -> tuple[type[BaseException], ...]:
        return (sqlite3.Error, ValueError, OverflowError)

    def _describe(self, e: BaseException) -> str:
        return f"{e} ({self._udf_error})" if self._udf_error else str(e)


class SqliteDatabase(_SqliteRules, Database):
    """SQLite through the standard library.

    `path` is a file or ":memory:" (the default). A REGEXP function is registered, so
    `x REGEXP ?` works, with Python `re` syntax and search semantics (a match anywhere).
    Namespaces are attached databases: ":memory:" ones beside an in-memory main database, else
    files beside the main file named "<stem>.<namespace, percent-encoded><suffix>", unless
    `namespaces` maps a namespace to a path of its own.
    """

    def __init__(self, path: str = ":memory:", *, namespaces: dict[str, str] | None = None):
        super().__init__()
        self.path = str(path)
        self._namespaces = dict(namespaces or {})
        failure = None
        try:
            # isolation_level=None: autocommit; transaction() issues BEGIN itself.
            self._conn = sqlite3.connect(self.path, isolation_level=None)
        except sqlite3.Error as e:
            failure = str(e)
        if failure is not None:
            self._connect_failed(self.path, failure, _Secret(None))
        self._conn.create_function("REGEXP", 2, self._regexp(), deterministic=True)

    def ensure_namespace(self, namespace: str) -> None:
        attached = {row["name"] for row in self.query("PRAGMA database_list")}
        if namespace not in attached:
            self.execute(*self._attach(namespace))

    def _driver_run(self, text: str, params: list[Any], tuples: bool) -> tuple[Any, int]:
        self._udf_error = None
        cur = self._conn.execute(text, params)
        try:
            return _fetched(cur, tuples), cur.rowcount
        finally:
            cur.close()

    def _driver_run_many(self, text: str, rows: list[tuple[Any, ...]]) -> int:
        self._udf_error = None
        cur = self._conn.executemany(text, rows)
        try:
            return int(cur.rowcount)
        finally:
            cur.close()


# -- PostgreSQL ------------------------------------------------------------------------------


def _import_driver(module: str, extra: str) -> Any:
    try:
        return __import__(module)
    except ImportError as e:
        raise ImportError(f"the {extra} adapter needs the {module} package: "
                          f"pip install 'tamarind_py[{extra}]'") from e


def _float_as_decimal(value: float) -> decimal.Decimal:
    # Fixed-point text with a decimal point: a NUMERIC column then keeps both the exact value
    # and the fact that it was a float (1.0 stays 1.0; 1e300 does not turn into an integer).
    text = format(decimal.Decimal(repr(value)), "f")
    return decimal.Decimal(text if "." in text else text + ".0")


def _numeric_loader(psycopg: Any) -> type:
    class NumericLoader(psycopg.adapt.Loader):
        """numeric -> int when the text has no fraction, else float."""

        def load(self, data: Any) -> int | float:
            text = bytes(data).decode("ascii")
            if "." in text or "e" in text or "E" in text or text.lstrip("-")[:1].isalpha():
                return float(text)
            return int(text)

    return NumericLoader


# Dates, times, intervals, uuids, network addresses and ranges.
_PG_TEXT_TYPES = ("date", "time", "timetz", "timestamp", "timestamptz", "interval", "uuid",
                  "inet", "cidr", "macaddr", "int4range", "int8range", "numrange", "daterange",
                  "tsrange", "tstzrange")


def _register_loaders(conn: Any, psycopg: Any) -> None:
    conn.adapters.register_loader("numeric", _numeric_loader(psycopg))
    # Values without a JSON form come back as their text, as a document holds them.
    for name in _PG_TEXT_TYPES:
        conn.adapters.register_loader(name, psycopg.types.string.TextLoader)


class _PostgresRules(Adapter):
    """PostgreSQL's parameters, values and messages, whichever way the driver is called."""

    host: str
    port: int
    user: str
    dbname: str
    extra: dict[str, str]
    _password: _Secret
    _psycopg: Any

    backend = "postgres"
    # Text goes through _adapt: a NUL character is refused there.
    _plain_types = frozenset({int, type(None)})

    def _target(self) -> str:
        return f"{self.user}@{self.host}:{self.port}/{self.dbname}"

    @property
    def url(self) -> str:
        auth = quote(self.user, safe="") + (":***" if self._password else "")
        query = "".join(f"{'&' if i else '?'}{k}={quote(str(v), safe='')}"
                        for i, (k, v) in enumerate(sorted(self.extra.items())))
        return f"postgresql://{auth}@{self.host}:{self.port}/{quote(self.dbname, safe='')}{query}"

    def placeholder(self, n: int) -> str:
        return f"${n}"

    def _adapt(self, i: int, value: Any, text: str) -> Any:
        if isinstance(value, str):
            if "\x00" in value:
                self._nul(i, text)
            return value
        if isinstance(value, float):
            return _float_as_decimal(value)
        if isinstance(value, (list, tuple)):
            if all(isinstance(v, str) for v in value):
                if any("\x00" in v for v in value):
                    self._nul(i, text)
                return list(value)
            return self._psycopg.types.json.Jsonb(list(value), dumps=ddl.json_text)
        if isinstance(value, dict):
            return self._psycopg.types.json.Jsonb(value, dumps=ddl.json_text)
        return value

    def _nul(self, i: int, text: str) -> NoReturn:
        self._fail(text, f"parameter {i} holds a NUL character (U+0000), "
                         "which PostgreSQL text cannot store")

    def _driver_errors(self) -> tuple[type[BaseException], ...]:
        return (self._psycopg.Error,)

    def _describe(self, e: BaseException) -> str:
        diag = getattr(e, "diag", None)
        primary = getattr(diag, "message_primary", None) if diag is not None else None
        return primary or str(e).strip()


class PostgresDatabase(_PostgresRules, Database):
    """PostgreSQL through psycopg 3, with `$1` placeholders run as they are (RawCursor).

    Parameters: a list of strings binds as a text array (JSON path segments); any other list
    and every dict bind as jsonb; floats bind as exact NUMERIC text (see `ddl`); text holding a
    NUL character is refused here, because PostgreSQL text cannot store it. NUMERIC results come
    back as int when they have no fraction and as float otherwise; jsonb comes back parsed.
    """

    def __init__(self, *, host: str = "127.0.0.1", port: int = 5432, user: str = "postgres",
                 password: str | None = None, dbname: str = "postgres",
                 extra: dict[str, str] | None = None):
        super().__init__()
        psycopg = _import_driver("psycopg", "postgres")
        from psycopg.rows import dict_row

        self.host, self.port, self.user, self.dbname = host, int(port), user, dbname
        self.extra = dict(extra or {})  # further libpq keywords, e.g. sslmode
        self._password = _Secret(password)
        del password
        self._psycopg = psycopg
        failure = None
        try:
            self._conn = psycopg.connect(
                host=host, port=self.port, user=user, dbname=dbname,
                password=self._password.reveal() or None, autocommit=True,
                cursor_factory=psycopg.RawCursor, row_factory=dict_row, **self.extra)
        except psycopg.Error as e:
            failure = str(e).strip()
        if failure is not None:  # raised here, so no driver frame rides along as context
            self._connect_failed(self._target(), failure, self._password)
        _register_loaders(self._conn, psycopg)

    def _driver_run(self, text: str, params: list[Any], tuples: bool) -> tuple[Any, int]:
        factory = self._psycopg.rows.tuple_row if tuples else self._psycopg.rows.dict_row
        with self._conn.cursor(row_factory=factory) as cur:
            cur.execute(text, params)
            if cur.description is None:
                return ([], []) if tuples else [], cur.rowcount
            if tuples:
                return ([d.name for d in cur.description], cur.fetchall()), cur.rowcount
            return cur.fetchall(), cur.rowcount

    def _driver_run_many(self, text: str, rows: list[tuple[Any, ...]]) -> int:
        with self._conn.cursor() as cur:
            cur.executemany(text, rows)
            return int(cur.rowcount)


# -- MySQL / MariaDB -------------------------------------------------------------------------


def mysql_pyformat(text: str, *, backslash_escapes: bool = True) -> tuple[str, int]:
    """Rewrites `?` placeholders as `%s` and doubles every `%`, for PyMySQL's interpolation.

    Question marks inside backtick-quoted identifiers, single- or double-quoted sections and
    comments stay as they are. Returns the new text and the number of placeholders.
    """
    out: list[str] = []
    count = 0
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c in "`'\"":
            j = i + 1
            while j < n:
                if text[j] == "\\" and c != "`" and backslash_escapes:
                    j += 2
                    continue
                if text[j] == c:
                    if j + 1 < n and text[j + 1] == c:  # doubled quote
                        j += 2
                        continue
                    break
                j += 1
            j = min(j + 1, n)
            out.append(text[i:j].replace("%", "%%"))
            i = j
            continue
        if c == "#" or (text.startswith("--", i) and (i + 2 >= n or text[i + 2] in " \t\r\n\f\v")):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(text[i:j].replace("%", "%%"))
            i = j
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(text[i:j].replace("%", "%%"))
            i = j
            continue
        if c == "?":
            out.append("%s")
            count += 1
        elif c == "%":
            out.append("%%")
        else:
            out.append(c)
        i += 1
    return "".join(out), count


def _mysql_decimal(text: str) -> int | float:
    # DECIMAL results: an integral value is an int (DECIMAL keeps no float/int distinction).
    d = decimal.Decimal(text)
    return int(d) if d == d.to_integral_value() else float(text)


def _mysql_conversions(pymysql: Any) -> dict[Any, Any]:
    from pymysql.constants import FIELD_TYPE

    conv = dict(pymysql.converters.conversions)
    conv[FIELD_TYPE.NEWDECIMAL] = conv[FIELD_TYPE.DECIMAL] = _mysql_decimal
    # Dates and times come back as their text, as a document holds them.
    for t in (FIELD_TYPE.DATE, FIELD_TYPE.DATETIME, FIELD_TYPE.TIMESTAMP, FIELD_TYPE.TIME):
        conv[t] = str
    return conv


def _mysql_collation(version: str) -> str:
    if "MariaDB" in version:
        return "utf8mb4_nopad_bin"
    if int(version.split(".")[0]) >= 8:
        return "utf8mb4_0900_bin"
    return "utf8mb4_bin"


class _MysqlRules(Adapter):
    """MySQL's parameters, values and messages, whichever way the driver is called."""

    host: str
    port: int
    user: str
    database: str | None
    _password: _Secret
    _pymysql: Any
    _collation: str

    backend = "mysql"
    _plain_types = frozenset({str, int, float, type(None)})

    def _target(self) -> str:
        return f"{self.user}@{self.host}:{self.port}/{self.database or ''}"

    @property
    def url(self) -> str:
        auth = quote(self.user, safe="") + (":***" if self._password else "")
        return f"mysql://{auth}@{self.host}:{self.port}/{quote(self.database or '', safe='')}"

    @property
    def collation(self) -> str:
        """Binary, and NO PAD where the server has it: 'a' != 'A' and 'a' != 'a '."""
        return self._collation

    _begin_sql = "START TRANSACTION"
    _read_only_begin = "START TRANSACTION READ ONLY"

    @property
    def backslash_escapes(self) -> bool:
        """Whether a backslash escapes inside quotes on this session (no NO_BACKSLASH_ESCAPES)."""
        from pymysql.constants import SERVER_STATUS

        return not self._conn.server_status & SERVER_STATUS.SERVER_STATUS_NO_BACKSLASH_ESCAPES

    def _adapt(self, i: int, value: Any, text: str) -> Any:
        if isinstance(value, (list, tuple, dict)):
            return ddl.json_text(value)
        return value

    def _formatted(self, text: str, params: list[Any]) -> str:
        from pymysql.constants import SERVER_STATUS

        escapes = not (self._conn.server_status & SERVER_STATUS.SERVER_STATUS_NO_BACKSLASH_ESCAPES)
        formatted, count = mysql_pyformat(text, backslash_escapes=escapes)
        if count != len(params):
            self._fail(text, f"the statement has {count} placeholder(s) for "
                             f"{len(params)} parameter(s)")
        return formatted

    def _driver_errors(self) -> tuple[type[BaseException], ...]:
        return (self._pymysql.Error,)

    def _describe(self, e: BaseException) -> str:
        args = getattr(e, "args", ())
        if len(args) == 2 and isinstance(args[0], int):
            return f"({args[0]}) {args[1]}"
        return str(e)


class MysqlDatabase(_MysqlRules, Database):
    """MySQL or MariaDB through PyMySQL.

    PyMySQL interpolates parameters on the client with `%s`, so `?` placeholders are rewritten
    by `mysql_pyformat` (quote- and comment-aware) and the count is checked against the
    parameters. Lists and dicts bind as JSON text. DECIMAL results come back as int when
    integral and as float otherwise.
    """

    def __init__(self, *, host: str = "127.0.0.1", port: int = 3306, user: str = "root",
                 password: str | None = None, database: str | None = None,
                 unix_socket: str | None = None):
        super().__init__()
        pymysql = _import_driver("pymysql", "mysql")

        self.host, self.port, self.user, self.database = host, int(port), user, database
        self.unix_socket = unix_socket
        self._password = _Secret(password)
        del password
        self._pymysql = pymysql
        conv = _mysql_conversions(pymysql)
        failure = None
        try:
            self._conn = pymysql.connect(
                host=host, port=self.port, user=user, password=self._password.reveal(),
                database=database, unix_socket=unix_socket, charset="utf8mb4", autocommit=True,
                conv=conv)
        except pymysql.Error as e:
            failure = self._describe(e)
        if failure is not None:
            self._connect_failed(self._target(), failure, self._password)
        self._collation = _mysql_collation(self._conn.get_server_info())

    def _driver_run(self, text: str, params: list[Any], tuples: bool) -> tuple[Any, int]:
        formatted = self._formatted(text, params)
        with self._conn.cursor() as cur:
            cur.execute(formatted, tuple(params))
            return _fetched(cur, tuples), cur.rowcount

    def _driver_run_many(self, text: str, rows: list[tuple[Any, ...]]) -> int:
        formatted = self._formatted(text, list(rows[0]) if rows else [])
        with self._conn.cursor() as cur:
            return int(cur.executemany(formatted, rows) or 0)


# -- SQL text of the caller's own ----------------------------------------------------------


class ReadOnlyError(Exception):
    """A statement refused on a read-only path because it may change data."""


def run_raw(db: Database, registry: Any, text: str, params: Any = None, *,
            read_only: bool = False) -> tuple[list[Row], int]:
    """Runs SQL text of the caller's own: `Registry.raw_stmt_compile` binds its `:name` or
    positional parameters for this backend and tells whether it may write.

    With `read_only`, a statement the core does not answer as a read is refused before it runs
    (the core answers "write" whenever it is unsure), and a read runs with the server set to
    refuse writes where that is possible (outside a transaction of the caller's): a function
    that writes, which no scan of the text can see, fails there.
    """
    if (db.backend == "mysql" and not getattr(db, "backslash_escapes", True)
            and "\\" in text):
        # The core reads a backslash inside quotes as an escape, as MySQL does by default.
        raise ValueError("raw SQL holding backslashes needs backslash escapes on this session "
                         "(NO_BACKSLASH_ESCAPES is set)")
    stmt = registry.raw_stmt_compile(db.backend, text, params)
    if read_only and stmt["isWrite"]:
        raise ReadOnlyError(f"{statement_kind(text)} statement refused: it may change data "
                            "and the path is read-only")
    if not read_only or db.in_transaction:
        return db.run(stmt["sql"], stmt["params"])
    db.execute(db._read_only_begin)
    try:
        return db.run(stmt["sql"], stmt["params"])
    finally:
        db.execute(db._read_only_end)


# -- URLs ------------------------------------------------------------------------------------

_SCHEMES = {
    "sqlite": SqliteDatabase,
    "postgresql": PostgresDatabase,
    "postgres": PostgresDatabase,
    "mysql": MysqlDatabase,
    "mariadb": MysqlDatabase,
}


def parse_url(url: str) -> tuple[type[Database], dict[str, Any]]:
    """The adapter class and its keyword arguments for a database URL."""
    parts = urlsplit(url)
    scheme = parts.scheme.lower()
    cls = _SCHEMES.get(scheme)
    if cls is None:
        raise ValueError(f"unsupported database URL scheme {parts.scheme!r} "
                         "(use sqlite, postgresql or mysql)")
    options = dict(parse_qsl(parts.query, keep_blank_values=True))
    if cls is SqliteDatabase:
        if parts.netloc:
            raise ValueError("a sqlite URL names a path, not a host: sqlite:///path")
        path = unquote(parts.path[1:]) if parts.path.startswith("/") else unquote(parts.path)
        kwargs: dict[str, Any] = {"path": path or ":memory:"}
        if options:
            raise ValueError(f"unknown sqlite URL option {sorted(options)[0]!r}")
        return cls, kwargs
    kwargs = {}
    if parts.hostname:
        kwargs["host"] = parts.hostname
    try:
        port = parts.port
    except ValueError:
        raise ValueError("the database URL has an invalid port") from None
    if port is not None:
        kwargs["port"] = port
    if parts.username is not None:
        kwargs["user"] = unquote(parts.username)
    if parts.password is not None:
        kwargs["password"] = unquote(parts.password)
    name = unquote(parts.path[1:]) if parts.path.startswith("/") else ""
    if cls is PostgresDatabase:
        if name:
            kwargs["dbname"] = name
        if options:
            kwargs["extra"] = options
    else:
        if name:
            kwargs["database"] = name
        if "unix_socket" in options:
            kwargs["unix_socket"] = options.pop("unix_socket")
        if options:
            raise ValueError(f"unknown mysql URL option {sorted(options)[0]!r}")
    return cls, kwargs


def connect(url: str | None = None, **kwargs: Any) -> Database:
    """Opens the database a URL names (an in-memory SQLite database when there is none).

    Keyword arguments add to or override what the URL gives.
    """
    if url is None:
        cls: type[Database] = SqliteDatabase
        settings: dict[str, Any] = {}
    else:
        cls, settings = parse_url(url)
    settings.update(kwargs)
    return cls(**settings)
