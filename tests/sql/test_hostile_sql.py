"""Hostile names and values in commands stay data on every backend.

Each text below is used as a field name (declared, undeclared, a key inside a JSON object reached
by a dotted path, a sort key, a relation key), in the collection and namespace names, as filter
values and inside regular expressions. Every read must return the rows the command means, and a
sentinel table must survive.
"""

import re

import pytest

import tamarind_py
from models import scoped
from tamarind_host import ddl
from tamarind_host.db import DatabaseError
from tamarind_host.session import Session

# Every case runs on Session and on AsyncSession.
pytestmark = pytest.mark.usefixtures("session_kind")

HOSTILE = [
    pytest.param("it's", id="single-quote"),
    pytest.param('say "hi"', id="double-quote"),
    pytest.param("back`tick", id="backtick"),
    pytest.param("x'); DROP TABLE sentinel; --", id="semicolon"),
    pytest.param("a -- b", id="dash-comment"),
    pytest.param("/* c */ # h", id="block-comment"),
    pytest.param("what? ?", id="question-mark"),
    pytest.param("100% %s %(x)s %%", id="percent"),
    pytest.param("$1 $2", id="dollar"),
    pytest.param("back\\slash \\' \\", id="backslash"),
    pytest.param("new\nline\ttab", id="control"),
    pytest.param("a_b%c", id="like-wildcards"),
    pytest.param("{a,b} [0]", id="path-syntax"),
    pytest.param("Zürich 漢字 \u202e", id="non-ascii"),
]


def rx(text):
    """A pattern matching `text` literally in PCRE, PostgreSQL and Python alike."""
    return "".join("\\" + c if c in "\\^$.|?*+()[]{}" else c for c in text)


def q(db, name):
    return ddl.quote_ident(db.backend, name)


SENTINEL = {"name": "Sentinel", "collection": "sentinel", "timestamps": False,
            "fields": {"v": "string"}}


def sentinel_intact(db):
    return db.query(f"SELECT {q(db, 'v')} AS v FROM {q(db, 'sentinel')}") == [{"v": "kept"}]


class Hostile:
    """A collection, its namespace, a child collection and their fields, all named from text."""

    def __init__(self, db, text):
        self.db, self.text = db, text
        self.field = "k" + text        # declared
        self.undeclared = "u" + text   # a column the registry does not know
        self.path = "o." + text        # a key inside the object field o
        self.parent = "p" + text       # the child's key to its parent
        self.number = "n" + text       # a number field of the child
        ns = scoped("n" + text)
        base = {"name": "H", "collection": "h " + text, "namespace": ns, "timestamps": False,
                "fields": {self.field: "string", "o": "object", "rank": "int"},
                "relations": {"kids": {"model": "K", "type": "many", "localField": "_id",
                                       "foreignField": self.parent}},
                "computes": {"kidCount": {"agg": {"$count": "kids"}},
                             "kidSum": {"agg": {"$sum": "kids." + self.number}}}}
        self.model = base
        table = {**base, "fields": {**base["fields"], self.undeclared: "string"}}
        self.child = {"name": "K", "collection": "k " + text, "namespace": ns,
                      "timestamps": False,
                      "fields": {self.parent: "string", self.field: "string",
                                 self.number: "int"}}
        ddl.install(db, [SENTINEL, table, self.child])
        db.execute(*ddl.insert_document(db.backend, SENTINEL, {"_id": "s", "v": "kept"}))
        self.docs = {
            "h1": {"_id": "h1", self.field: text, self.undeclared: text, "o": {text: text},
                   "rank": 1},
            "h2": {"_id": "h2", self.field: "plain", self.undeclared: "plain",
                   "o": {text: "plain"}, "rank": 2},
            text: {"_id": text, self.field: text + "!", "o": {}, "rank": 3},
        }
        for doc in self.docs.values():
            db.execute(*ddl.insert_document(db.backend, table, doc))
        self.kids = [{"_id": "k1", self.parent: "h1", self.field: text, self.number: 5},
                     {"_id": "k2", self.parent: "h1", self.field: "plain", self.number: 7},
                     {"_id": text, self.parent: text, self.field: text, self.number: 1}]
        for doc in self.kids:
            db.execute(*ddl.insert_document(db.backend, self.child, doc))
        self.registry = tamarind_py.Registry()
        self.registry.register(self.model)
        self.registry.register(self.child)
        self.session = Session(self.registry, db)

    def command(self, kind, **rest):
        return {"kind": kind, "collection": "h " + self.text, "source": "default",
                "namespace": self.model["namespace"], **rest}

    def json_path_refused(self):
        """SQLite's JSON path syntax has no escapes: a key with a double quote, a backslash or a
        control character cannot be named in it."""
        if self.db.backend == "sqlite" and any(c in '"\\' or ord(c) < 0x20 for c in self.text):
            return ("SQLite 的 JSON 路径无法表达含双引号、反斜杠或控制字符的键 \"" + self.text +
                    "\"，拒绝翻译")
        return None


@pytest.fixture(params=HOSTILE)
def hostile(request, db):
    h = Hostile(db, request.param)
    yield h
    assert sentinel_intact(db)


def ranks(docs):
    return sorted(d["rank"] for d in docs)


# Conditions built from the text, and the ranks of the documents they match.
CONDITIONS = [
    pytest.param(lambda h: {h.field: h.text}, [1], id="declared-eq"),
    pytest.param(lambda h: {h.undeclared: h.text}, [1], id="undeclared-eq"),
    pytest.param(lambda h: {"_id": h.text}, [3], id="id-eq"),
    pytest.param(lambda h: {h.field: {"$in": [h.text, h.text + "?"]}}, [1], id="in"),
    pytest.param(lambda h: {h.field: {"$nin": [h.text]}}, [2, 3], id="nin"),
    # long lists are bound whole, as one JSON text, where the backend reads one
    pytest.param(lambda h: {h.field: {"$in": [h.text + "?"] * 70 + [h.text]}}, [1], id="in-long"),
    pytest.param(lambda h: {h.field: {"$nin": [h.text] * 70}}, [2, 3], id="nin-long"),
    pytest.param(lambda h: {"_id": {"$in": [h.text] * 70}}, [3], id="id-in-long"),
    pytest.param(lambda h: {h.field: {"$ne": h.text}}, [2, 3], id="ne"),
    pytest.param(lambda h: {h.field: {"$gt": h.text, "$lt": h.text + "!!"}}, [3], id="range"),
    pytest.param(lambda h: {h.field: {"$regex": "^" + rx(h.text) + "$"}}, [1], id="regex"),
    pytest.param(lambda h: {h.field: {"$regex": rx(h.text) + "!"}}, [3], id="regex-inside"),
    pytest.param(lambda h: {h.undeclared: {"$exists": True}}, [1, 2], id="exists-undeclared"),
    pytest.param(lambda h: {h.undeclared: {"$exists": False}}, [3], id="not-exists-undeclared"),
    pytest.param(lambda h: {h.field: None}, [], id="null"),
    pytest.param(lambda h: {"$or": [{h.field: h.text}, {"_id": h.text}]}, [1, 3], id="or"),
    pytest.param(lambda h: {"$nor": [{h.field: h.text}]}, [2, 3], id="nor"),
]


@pytest.mark.parametrize("condition, want", CONDITIONS)
def test_conditions(hostile, condition, want):
    got = hostile.session.query("H(condition: @c) { rank }", {"c": condition(hostile)})
    assert ranks(got) == want


@pytest.mark.parametrize("condition, want", [
    pytest.param(lambda h: {h.path: h.text}, [1], id="eq"),
    pytest.param(lambda h: {h.path: {"$ne": h.text}}, [2, 3], id="ne"),
    pytest.param(lambda h: {h.path: {"$in": ["plain", h.text]}}, [1, 2], id="in"),
    pytest.param(lambda h: {h.path: {"$exists": False}}, [3], id="not-exists"),
    pytest.param(lambda h: {h.path: {"$regex": "^" + rx(h.text)}}, [1], id="regex"),
])
def test_json_path_conditions(hostile, condition, want):
    refused = hostile.json_path_refused()
    call = lambda: hostile.session.query("H(condition: @c) { rank }",  # noqa: E731
                                         {"c": condition(hostile)})
    if refused:
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == refused
        return
    assert ranks(call()) == want


def byte_order(values):
    return sorted(values, key=lambda v: v.encode("utf-8"))


@pytest.mark.parametrize("key, direction", [
    pytest.param(lambda h: h.field, 1, id="declared-asc"),
    pytest.param(lambda h: h.field, -1, id="declared-desc"),
    pytest.param(lambda h: h.undeclared, -1, id="undeclared-desc"),
])
def test_sort_keys(hostile, key, direction):
    h = hostile
    got = h.session.query("H(sort: @s, limit: @l) { rank }", {"s": {key(h): direction}, "l": 5})
    values = {d["rank"]: d.get(key(h)) for d in h.docs.values()}
    present = byte_order([v for v in values.values() if v is not None])
    missing = [r for r, v in values.items() if v is None]
    order = [next(r for r, v in values.items() if v == p) for p in present]
    want = missing + order if direction == 1 else list(reversed(order)) + missing
    assert [d["rank"] for d in got] == want


def test_sort_by_json_path(hostile):
    h = hostile
    refused = h.json_path_refused()
    call = lambda: h.session.query("H(sort: @s) { rank }", {"s": {h.path: 1}})  # noqa: E731
    if refused:
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == refused
        return
    first = [1, 2] if h.text.encode() < b"plain" else [2, 1]
    assert [d["rank"] for d in call()] == [3] + first


def test_projection_of_hostile_fields(hostile):
    h = hostile
    projection = {h.field: 1, h.undeclared: 1, h.path: 1, "rank": 0}
    command = h.command("find", filter={"_id": {"$in": ["h1", h.text]}}, projection=projection)
    refused = h.json_path_refused()
    if refused:
        with pytest.raises(RuntimeError) as e:
            h.registry.dialect_translate(h.db.backend, command)
        assert str(e.value) == refused
        return
    got = sorted(h.session.run_command(command), key=lambda d: d["_id"] != "h1")
    assert got == [{"_id": "h1", h.field: h.text, h.undeclared: h.text, "o": {h.text: h.text}},
                   {"_id": h.text, h.field: h.text + "!", "o": {}}]


def test_relation_keyed_by_hostile_field(hostile):
    h = hostile
    got = h.session.query("H(sort: @s) { rank kidCount kidSum kids(sort: @ks) }",
                          {"s": {"rank": 1}, "ks": {h.number: -1}})
    kid = {k["_id"]: k for k in h.kids}
    assert got == [
        {"_id": "h1", "rank": 1, "kidCount": 2, "kidSum": 12, "kids": [kid["k2"], kid["k1"]]},
        {"_id": "h2", "rank": 2, "kidCount": 0, "kidSum": None, "kids": []},
        {"_id": h.text, "rank": 3, "kidCount": 1, "kidSum": 1, "kids": [kid[h.text]]},
    ]


def test_relation_condition_and_paging(hostile):
    h = hostile
    got = h.session.query("H(condition: @c, sort: @s, limit: @l) { rank "
                          "kids(condition: @kc, limit: @kl) }",
                          {"c": {"_id": {"$ne": "h2"}}, "s": {h.field: -1}, "l": 2,
                           "kc": {h.field: {"$ne": "plain"}}, "kl": 1})
    kid = {k["_id"]: k for k in h.kids}
    assert [(d["rank"], d["kids"]) for d in got] == [(3, [kid[h.text]]), (1, [kid["k1"]])]


def test_count_exists_and_delete(hostile):
    h = hostile
    s = h.session
    assert s.count("H", {h.field: h.text}) == 1
    assert s.exists("H", {h.field: h.text + "!"}) is True
    assert s.exists("H", {h.field: h.text + "?"}) is False
    out = h.registry.dialect_translate(h.db.backend,
                                       h.command("deleteMany", filter={h.field: {"$in": [
                                           h.text, h.text + "!"]}}))
    for stmt in out["stmts"]:
        h.db.execute(stmt["text"], stmt["params"])
    assert [d["_id"] for d in s.query("H { rank }")] == ["h2"]
    assert len(s.query("K")) == 3


def test_relation_predicates_over_hostile_names(hostile):
    h = hostile
    gql = "H(condition: @c, sort: @s) { rank }"
    for condition, want in [
        ({"kids": {"$sum": {"$of": h.number, "$gte": 6}}}, [1]),
        ({"kids": {"$filter": {h.field: h.text}, "$count": {"$eq": 1}}}, [1, 3]),
        ({"kids": {"$filter": {h.field: {"$ne": h.text}}, "$count": {"$lt": 1}}}, [2, 3]),
        ({"$not": {"kids": {"$exists": True}}}, [2]),
        ({"kids": {"agg": {"m": {"$max": h.number}}, "having": {"m": {"$ne": 7}}}}, [2, 3]),
    ]:
        assert ranks(h.session.query(gql, {"c": condition, "s": {"rank": 1}})) == want


# NUL: SQLite and MariaDB store it inside text; PostgreSQL text cannot hold it.
NUL_VALUE = "a\x00b"


@pytest.mark.parametrize("condition, want", [
    pytest.param({"v": NUL_VALUE}, ["n1"], id="eq"),
    pytest.param({"v": {"$ne": NUL_VALUE}}, ["n2"], id="ne"),
    pytest.param({"v": {"$in": [NUL_VALUE]}}, ["n1"], id="in"),
    pytest.param({"v": {"$regex": "^a\x00"}}, ["n1"], id="regex"),
])
def test_nul_in_values(db, condition, want):
    defn = {"name": "N", "collection": "nul", "timestamps": False,
            "fields": {"v": "string", "j": "object"}}
    ddl.install(db, [SENTINEL, defn])
    db.execute(*ddl.insert_document(db.backend, SENTINEL, {"_id": "s", "v": "kept"}))
    reg = tamarind_py.Registry()
    reg.register(defn)
    session = Session(reg, db)
    docs = [{"_id": "n1", "v": NUL_VALUE, "j": {"k": NUL_VALUE}}, {"_id": "n2", "v": "a"}]
    if db.backend == "postgres":
        with pytest.raises(DatabaseError) as e:
            session.query("N(condition: @c) { v }", {"c": condition})
        assert re.fullmatch(r"postgres SELECT statement failed: parameter \d+ holds a NUL "
                            r"character \(U\+0000\), which PostgreSQL text cannot store",
                            str(e.value))
    else:
        for doc in docs:
            db.execute(*ddl.insert_document(db.backend, defn, doc))
        got = session.query("N(condition: @c) { v }", {"c": condition})
        assert sorted(d["_id"] for d in got) == want
    assert sentinel_intact(db)


def test_nul_in_a_name_never_reaches_the_server(db):
    ddl.install(db, [SENTINEL])
    db.execute(*ddl.insert_document(db.backend, SENTINEL, {"_id": "s", "v": "kept"}))
    reg = tamarind_py.Registry()
    reg.register({"name": "S", "collection": "sentinel", "timestamps": False,
                  "fields": {"v": "string"}})
    with pytest.raises(DatabaseError) as e:
        Session(reg, db).query("S(condition: @c) { v }", {"c": {"v\x00; DROP TABLE x": 1}})
    assert str(e.value) == (f"{db.backend} SELECT statement failed: the statement text "
                            "contains a NUL character (U+0000)")
    assert sentinel_intact(db)


# 60 characters: a column name every backend keeps whole (MySQL allows 64, PostgreSQL 63 bytes).
LONG = "long_" + "x" * 55


def test_long_names_survive_column_aliases(db):
    # Aliases built from names (relation_index_field, a JSON path with "_" for ".") grow past
    # PostgreSQL's 63-byte identifiers; a cut alias no longer names its column in the shape.
    parent = {"name": "LP", "collection": "lp", "timestamps": False, "fields": {"o": "object"},
              "relations": {"kids": {"model": "LC", "type": "many", "localField": "_id",
                                     "foreignField": "pid"}}}
    child = {"name": "LC", "collection": "lc", "timestamps": False,
             "fields": {"pid": "string", LONG: "string"}}
    ddl.install(db, [parent, child])
    db.execute(*ddl.insert_document(db.backend, parent, {"_id": "p1", "o": {LONG + "yy": 1}}))
    db.execute(*ddl.insert_document(db.backend, child, {"_id": "c1", "pid": "p1", LONG: "v"}))
    reg = tamarind_py.Registry()
    reg.register(parent)
    reg.register(child)
    got = Session(reg, db).query(f"LP {{ o.{LONG}yy kids {{ _id {LONG} }} }}")
    assert got == [{"_id": "p1", "o": {LONG + "yy": 1}, "kids": [{"_id": "c1", LONG: "v"}]}]


@pytest.mark.parametrize("gql, want", [
    # The JSON path o.k and the field o_k.
    pytest.param("A { o.k o_k }", [{"_id": "a1", "o": {"k": "inner"}, "o_k": "outer"}],
                 id="json-path-alias"),
    # The joined column pid of relation kids (index 0) and the field kids_0_pid.
    pytest.param("A { kids_0_pid kids { _id pid } }",
                 [{"_id": "a1", "kids_0_pid": "outer", "kids": [{"_id": "c1", "pid": "a1"}]}],
                 id="join-alias"),
])
def test_generated_aliases_do_not_capture_fields(db, gql, want):
    parent = {"name": "A", "collection": "alias_a", "timestamps": False,
              "fields": {"o": "object", "o_k": "string", "kids_0_pid": "string"},
              "relations": {"kids": {"model": "AK", "type": "many", "localField": "_id",
                                     "foreignField": "pid"}}}
    child = {"name": "AK", "collection": "alias_k", "timestamps": False,
             "fields": {"pid": "string"}}
    ddl.install(db, [parent, child])
    db.execute(*ddl.insert_document(db.backend, parent, {"_id": "a1", "o": {"k": "inner"},
                                                         "o_k": "outer", "kids_0_pid": "outer"}))
    db.execute(*ddl.insert_document(db.backend, child, {"_id": "c1", "pid": "a1"}))
    reg = tamarind_py.Registry()
    reg.register(parent)
    reg.register(child)
    assert Session(reg, db).query(gql) == want


def test_group_by_hostile_names(hostile):
    h = hostile
    alias = "a" + h.text

    def stages(name):
        return [{"$match": {h.field: {"$ne": h.text + "?"}}},
                {"$group": {"_id": "$" + h.field, name: {"$sum": "$rank"}}},
                {"$match": {name: {"$gte": 1}, "_id": {"$ne": h.text + "?"}}},
                {"$sort": {name: -1}}, {"$project": {"_id": 0, h.field: "$_id", name: 1}}]

    command = h.command("aggregate", pipeline=stages(alias))
    got = h.session.run_command(command)
    assert got == [{h.field: h.text + "!", alias: 3}, {h.field: "plain", alias: 2},
                   {h.field: h.text, alias: 1}]
    # The alias is the documents' key, never part of the statement.
    text = h.registry.dialect_translate(h.db.backend, command)["stmts"][0]["text"]
    plain = h.command("aggregate", pipeline=stages("plain"))
    assert text == h.registry.dialect_translate(h.db.backend, plain)["stmts"][0]["text"]
    undeclared = h.command("aggregate", pipeline=[{"$group": {"_id": "$" + h.undeclared}}])
    with pytest.raises(RuntimeError) as e:
        h.registry.dialect_translate(h.db.backend, undeclared)
    assert str(e.value) == (f"SQL 后端无法把 $group 的 by 键 \"{h.undeclared}\" 映射到本表标量列"
                            "（object/array 点号路径未映射为列）")
@pytest.mark.parametrize("text", HOSTILE)
def test_hostile_names_from_a_catalogue_stay_names(db, text):
    """Tables and columns named from hostile text, made by plain SQL, read back through the
    catalogue: every statement treats the names as names."""
    from tamarind_host import catalogue

    parent, child = "t " + text, "c " + text
    key, col, ref = "id" + text, "v" + text, "p" + text
    ddl.install(db, [SENTINEL])
    db.execute(*ddl.insert_document(db.backend, SENTINEL, {"_id": "s", "v": "kept"}))
    fk = f"FOREIGN KEY ({q(db, ref)}) REFERENCES {q(db, parent)} ({q(db, key)})"
    db.execute(f"CREATE TABLE {q(db, parent)} ({q(db, key)} INTEGER PRIMARY KEY, "
               f"{q(db, col)} TEXT)")
    db.execute(f"CREATE TABLE {q(db, child)} ({q(db, key)} INTEGER PRIMARY KEY, "
               f"{q(db, ref)} INTEGER, {q(db, col)} TEXT, {fk})")
    mark = "$1" if db.backend == "postgres" else "?"
    db.execute(f"INSERT INTO {q(db, parent)} ({q(db, key)}, {q(db, col)}) VALUES (1, {mark})",
               [text])
    reg = tamarind_py.Registry()
    defs = {d["name"]: d for d in catalogue.models(reg, db)}
    assert defs[parent]["idColumn"] == key and col in defs[parent]["fields"]
    assert defs[child]["relations"][parent] == {"model": parent, "type": "one",
                                                "localField": ref, "foreignField": "_id"}
    for d in defs.values():
        reg.register(d)
    s = Session(reg, db)
    s.insert(child, {"_id": 7, ref: 1, col: text})
    assert s.count(child, {col: text, ref: 1}) == 1
    assert s.update(child, {"_id": 7}, {"$set": {col: text + "!"}})[col] == text + "!"
    found = s.run_command({"kind": "find", "collection": parent, "source": "default",
                           "namespace": None, "filter": {col: text}})
    assert found == [{"_id": 1, col: text}]
    assert s.remove(child, {ref: 1}) == 1
    assert sentinel_intact(db)
