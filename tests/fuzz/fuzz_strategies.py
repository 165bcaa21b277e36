"""Generators of hostile arguments for every Registry method, and the hostile objects they use.

Arguments are either hostile Python values (deep nesting, huge integers, nan/inf/-0.0, lone
surrogates, NUL, subclasses whose dunders misbehave, containers that change during conversion,
host code that calls back into registries) or real inputs - GQL text, commands, row shapes, rows
and schema definitions taken from real plans - with parts of them mutated.
"""
import copy
import math

from hypothesis import strategies as st

import tamarind_py


class EvilError(Exception):
    """Raised by the hostile objects' own code; it must come back to the caller unchanged."""


# Host code that hostile objects run in mid-conversion: set by the harness for each example.
HOOK = [None]


def run_hook():
    if HOOK[0] is not None:
        HOOK[0]()


# The dicts that mutating keys change, by key: a key holding its own dict would put the dict's
# reference count at the mercy of that key's life. The harness empties it after each example.
TARGETS = {}


class EvilKey:
    """A dict key whose str() misbehaves in one of several ways."""

    def __init__(self, how, target=None):
        self.how = how
        if target is not None:
            TARGETS[id(self)] = target

    def __repr__(self):
        return f"EvilKey({self.how!r})"

    def __hash__(self):
        return 7  # every EvilKey collides

    def __eq__(self, other):
        return self is other

    def __str__(self):
        how = self.how
        if how == "raise":
            raise EvilError("str")
        if how == "reenter":
            run_hook()
            return "reentered"
        target = TARGETS.get(id(self))
        if how == "grow" and target is not None:
            for i in range(20):
                target[f"grown{i}"] = i
        if how == "shrink" and target is not None:
            target.clear()
        if how == "surrogate":
            return "\udc00"
        if how == "nul":
            return "a\x00b"
        if how == "not-a-str":
            return 5
        if how == "str-subclass":
            return DyingStr("dying")
        return "evil"


class DyingStr(str):
    """A str that runs host code when it is released."""

    def __del__(self):
        try:
            run_hook()
        except Exception:  # noqa: BLE001 - a __del__ cannot raise
            pass


class EvilList(list):
    """A list whose iteration misbehaves; the conversion iterates list subclasses."""

    how = "plain"

    def __iter__(self):
        how = self.how
        if how == "raise":
            raise EvilError("iter")
        if how == "mutate":
            def gen():
                for i, item in enumerate(list.__iter__(self)):
                    if i < 10:
                        self.append(i)
                    yield item
            return gen()
        if how == "reenter":
            run_hook()
        if how == "extra":
            return iter(list(list.__iter__(self)) + [{"extra": math.nan}, "\x00"])
        if how == "not-an-iterator":
            return 5
        return list.__iter__(self)

    def __repr__(self):
        return f"EvilList({self.how!r}, {list.__repr__(self)})"


class EvilTuple(tuple):
    def __iter__(self):
        run_hook()
        return tuple.__iter__(self)


class EvilDict(dict):
    """A dict subclass whose own methods are never to be trusted or needed."""

    def __iter__(self):
        raise EvilError("dict iter")

    def items(self):
        raise EvilError("dict items")

    def keys(self):
        raise EvilError("dict keys")

    def __getitem__(self, key):
        raise EvilError("dict getitem")

    def __len__(self):
        return 10**9


class EvilStr(str):
    __slots__ = ()

    def __str__(self):
        raise EvilError("str of str")

    def __hash__(self):
        return 1

    def __eq__(self, other):
        # Only inside a call: generation and reporting compare values too.
        if HOOK[0] is not None:
            raise EvilError("eq")
        return str.__eq__(self, other)


class EvilInt(int):
    def __index__(self):
        raise EvilError("index")

    def __int__(self):
        raise EvilError("int")

    def __float__(self):
        raise EvilError("float")


class EvilFloat(float):
    def __float__(self):
        raise EvilError("float")


# Exceptions a call may raise: the documented ones and the hostile objects' own.
ALLOWED = (TypeError, ValueError, RuntimeError, OverflowError, MemoryError, EvilError)

# --- scalars -----------------------------------------------------------------------------------

BOUNDARY_INTS = [0, 1, -1, 2**31, 2**53 + 1, 2**63 - 1, 2**63, -(2**63), -(2**63) - 1, 2**64 - 1,
                 2**64, -(2**64), 10**308, 10**309, -(10**400), 10**400]
ints = st.one_of(st.sampled_from(BOUNDARY_INTS), st.integers(),
                 st.integers(min_value=-(2**70), max_value=2**70))
floats = st.one_of(st.sampled_from([math.nan, math.inf, -math.inf, -0.0, 0.0, 5e-324,
                                    1.7976931348623157e308, 1e21, 0.1]),
                   st.floats(allow_nan=True, allow_infinity=True))
texts = st.one_of(
    st.text(max_size=20),
    st.text(st.characters(codec=None, categories=["Cs", "Cc", "Lo", "So"]), max_size=10),
    st.sampled_from(["", "\x00", "a\x00b", "\ud800", "$where", "$gt", "_id", "__present", "'; --",
                     "\"", "\\", "x" * 300, "中文", "{{phase1.ids}}", "@c", "User", "Post"]),
)
scalars = st.one_of(st.none(), st.booleans(), ints, floats, texts)


@st.composite
def hostile_leaf(draw):
    kind = draw(st.sampled_from(["scalar", "scalar", "scalar", "evil-int", "evil-float", "evil-str",
                                 "bytes", "set", "object", "str-subclass-ok"]))
    if kind == "scalar":
        return draw(scalars)
    if kind == "evil-int":
        return EvilInt(draw(ints))
    if kind == "evil-float":
        return EvilFloat(draw(floats))
    if kind == "evil-str":
        return EvilStr(draw(texts))
    if kind == "bytes":
        return b"bytes"
    if kind == "set":
        return {1, 2}
    if kind == "object":
        return object()
    return type("Named", (str,), {})(draw(texts))


def nest(value, depth, how):
    for _ in range(depth):
        value = [value] if how == "list" else {"a": value}
    return value


@st.composite
def hostile_dict(draw, children):
    d = {}
    for key in draw(st.lists(st.one_of(texts, ints, st.none(), st.booleans(),
                                       st.tuples(st.integers(0, 3)), st.just("evil")),
                             max_size=5)):
        d[key] = draw(children)
    if draw(st.integers(0, 5)) == 0:
        d[EvilStr(draw(texts))] = draw(children)  # one only: two would compare on insertion
    if draw(st.integers(0, 3)) == 0:
        how = draw(st.sampled_from(["raise", "reenter", "grow", "shrink", "surrogate", "nul",
                                    "not-a-str", "str-subclass", "plain"]))
        d[EvilKey(how, d)] = draw(children)
        # Values after the hostile key are converted after its host code ran.
        d["after"] = draw(children)
    if draw(st.integers(0, 9)) == 0:
        sub = EvilDict()
        dict.update(sub, d)
        return sub
    return d


@st.composite
def hostile_list(draw, children):
    items = draw(st.lists(children, max_size=5))
    kind = draw(st.sampled_from(["list", "list", "tuple", "evil-list", "evil-tuple"]))
    if kind == "tuple":
        return tuple(items)
    if kind == "evil-tuple":
        return EvilTuple(items)
    if kind == "evil-list":
        v = EvilList(items)
        v.how = draw(st.sampled_from(["raise", "mutate", "reenter", "extra", "not-an-iterator",
                                      "plain"]))
        return v
    return items


hostile_values = st.recursive(
    hostile_leaf(),
    lambda children: st.one_of(hostile_dict(children), hostile_list(children)),
    max_leaves=25,
)


@st.composite
def hostile(draw):
    """Any hostile value; now and then one nested past every limit."""
    v = draw(hostile_values)
    if draw(st.integers(0, 15)) == 0:
        depth = draw(st.sampled_from([1023, 1024, 1025, 3000]))
        v = nest(v, depth, draw(st.sampled_from(["list", "dict"])))
    return v


# --- real inputs, mutated ------------------------------------------------------------------------

MODELS = [
    {"name": "User", "collection": "users",
     "fields": {"name": "string", "age": "number", "tags": "array", "active": "boolean",
                "address": {"type": "object", "fields": {"city": "string"}}},
     "relations": {"posts": {"model": "Post", "foreignField": "authorId"}},
     "read": ["creator", "member"], "write": ["creator"]},
    {"name": "Post", "collection": "posts",
     "fields": {"title": "string", "authorId": "string", "score": "number"}},
]

GQLS = [
    "User { name }",
    "User(condition: @c) { name age }",
    "User(condition: @c, sort: @s, limit: @n) { name posts { title } }",
    "User(condition: @c, skip: @k, limit: @n) { name address { city } }",
    "User(sort: @s) { name posts(sort: @ps, limit: @pn) { title score } }",
    "Post(condition: @c) { title }",
    "User(pipeline: @p) { name }",
    # Grouping: its group value, having, sort and paging are mutated like any parameter.
    "User(group: @g, having: @h, sort: @gs, skip: @k, limit: @n) { active n total }",
    "User(group: @wg, condition: @c) { n low }",
    "User(condition: @rp, sort: @s, limit: @n) { name posts { title } }",
]
PARAMS = {"c": {"age": {"$gte": 18}, "tags": {"$in": ["a", "b"]}, "name": {"$regex": "^a"}},
          "s": {"age": -1, "name": 1}, "n": 10, "k": 5, "ps": {"score": -1}, "pn": 3,
          "p": [{"$match": {"age": 1}}],
          "g": {"by": ["active"], "agg": {"n": {"$count": "*"}, "total": {"$sum": "age"}}},
          "h": {"$or": [{"n": {"$gt": 1}}, {"active": True}]}, "gs": {"total": -1},
          "wg": {"agg": {"n": {"$count": "name"}, "low": {"$min": "age"}}},
          "rp": {"age": {"$gt": 1}, "posts": {"$filter": {"title": "a$$b"},
                                              "$sum": {"$of": "score", "$lte": 9}},
                 "$not": {"posts": {"agg": {"n": {"$count": "*"}, "m": {"$max": "score"}},
                                    "having": {"$or": [{"n": {"$gt": 2}}, {"m": 1}]}}}}}
CONTEXTS = [None, {"userId": "u1", "roles": ["member"]}, {"internal": True}, {"userId": "u2"},
            {"roles": ["admin"]}, {"role": "admin"}]
BACKENDS = ["mysql", "postgres", "sqlite"]
PROBE_GQL = GQLS[2]


def make_registry():
    r = tamarind_py.Registry()
    for m in MODELS:
        r.register(m)
    return r


def real_commands():
    r = make_registry()
    cmds = []
    for gql in GQLS:
        for ctx in CONTEXTS[:2]:
            try:
                plan = r.plan_query(gql, PARAMS, ctx)
            except RuntimeError:
                continue
            cmds.extend(plan["commands"])
    cmds.append(r.plan_count("User", PARAMS["c"]))
    return cmds


def real_shapes():
    r = make_registry()
    shapes = []
    for cmd in COMMANDS:
        for b in BACKENDS:
            try:
                out = r.dialect_translate(b, cmd)
            except RuntimeError:
                continue
            for stmt in out["stmts"]:
                if stmt.get("rowShape"):
                    shapes.append(stmt["rowShape"])
    return shapes


def gql_tokens():
    return ["User", "Post", "{", "}", "(", ")", ":", ",", "@c", "@s", "@n", "@g", "@h", "@", "$c",
            "condition", "sort", "limit", "skip", "pipeline", "group", "having", "name", "posts", "title",
            "address", "city", "age", " ", "\n", "\x00", "\ud800", "中", "#", "\"", "..."]


@st.composite
def gql_text(draw):
    base = draw(st.sampled_from(GQLS))
    ops = draw(st.lists(st.tuples(st.sampled_from(["insert", "delete", "replace", "dup"]),
                                  st.integers(0, 200), st.sampled_from(gql_tokens())), max_size=4))
    text = base
    for op, at, tok in ops:
        at = at % (len(text) + 1)
        if op == "insert":
            text = text[:at] + tok + text[at:]
        elif op == "delete":
            text = text[:at] + text[at + 3:]
        elif op == "replace":
            text = text[:at] + tok + text[at + len(tok):]
        else:
            text = text + text[at:]
    if draw(st.integers(0, 20)) == 0:
        text = "User { " + "posts { " * draw(st.integers(50, 3000)) + "title"
    return text


def paths_of(value, prefix=()):
    yield prefix
    if len(prefix) > 8:
        return
    if type(value) is dict:
        for k, v in value.items():
            yield from paths_of(v, prefix + (k,))
    elif type(value) is list:
        for i, v in enumerate(value):
            yield from paths_of(v, prefix + (i,))


@st.composite
def mutated(draw, bases):
    """A deep copy of a real value with a few parts replaced, removed or duplicated."""
    value = copy.deepcopy(draw(st.sampled_from(bases)))
    for _ in range(draw(st.integers(0, 3))):
        paths = [p for p in paths_of(value) if p]
        if not paths:
            break
        path = draw(st.sampled_from(paths))
        parent = value
        for step in path[:-1]:
            parent = parent[step]
        op = draw(st.sampled_from(["replace", "replace", "drop", "scalar", "swap-type"]))
        last = path[-1]
        if op == "drop":
            del parent[last]
        elif op == "scalar":
            parent[last] = draw(scalars)
        elif op == "swap-type":
            v = parent[last]
            parent[last] = [v] if not isinstance(v, list) else {"x": v}
        else:
            parent[last] = draw(hostile())
    return value


COMMANDS = real_commands()
SHAPES = real_shapes()


@st.composite
def rows_for(draw, shape):
    columns = shape.get("columns") if type(shape) is dict else None
    aliases = [c.get("alias") for c in columns if type(c) is dict] if type(columns) is list else []
    aliases = [a for a in aliases if type(a) is str] or ["_id"]
    rows = []
    for _ in range(draw(st.integers(0, 4))):
        row = {}
        for a in aliases:
            if draw(st.integers(0, 5)):
                row[a] = draw(st.one_of(scalars, st.just('{"a": [1, 2]}'), st.just(",x,y,"),
                                        hostile()))
        if draw(st.integers(0, 5)) == 0:
            # A key that hashes and compares badly, its text one of the aliases.
            row[EvilStr(draw(st.sampled_from(aliases)))] = draw(scalars)
        rows.append(row)
    kind = draw(st.sampled_from(["list", "tuple", "evil-list", "other"]))
    if kind == "tuple":
        return tuple(rows)
    if kind == "evil-list":
        v = EvilList(rows)
        v.how = draw(st.sampled_from(["raise", "mutate", "reenter", "plain"]))
        return v
    if kind == "other":
        return draw(hostile())
    return rows


def schemas():
    return mutated(MODELS + [
        {"name": "Extra", "collection": "extra", "datasource": "pg1", "timestamps": "ms",
         "indexes": [{"fields": {"name": 1}}],
         "fields": {"name": {"type": "string", "default": "x"}},
         "computes": {"n": {"agg": {"$count": "posts"}}},
         "relations": {"posts": {"model": "Post", "localField": "_id", "foreignField": "authorId"}}},
    ])


def real_or_hostile(real):
    return st.one_of(real, real, hostile())


# Catalogue rows with the shapes that matter: keys, the reserved list, namespaces, references
# both ways and to themselves.
CATALOGUE = {
    "tables": [{"name": "users"}, {"name": "posts"}, {"name": "posts", "namespace": "n"}],
    "columns": [
        {"table": "users", "name": "id", "type": "INTEGER", "notnull": 1, "pk": 1},
        {"table": "users", "name": "boss", "type": "bigint", "notnull": 0, "pk": 0},
        {"table": "posts", "name": "author_id", "type": "int4range", "notnull": 1, "pk": 0},
        {"table": "posts", "name": "__present", "type": "TEXT", "notnull": 0, "pk": 0},
        {"table": "posts", "name": "meta_object", "type": "\ufb02oat", "pk": 2,
         "namespace": "n"},
        {"table": "posts", "name": "k", "type": "tinyint(1)", "pk": 1, "namespace": "n"},
    ],
    "fks": [{"table": "posts", "column": "author_id", "refTable": "users", "refColumn": "id"},
            {"table": "posts", "column": "author_id", "refTable": "users"},
            {"table": "users", "column": "boss", "refTable": "users", "refNamespace": "n"}],
    "indexes": [{"table": "users", "keys": ["id"]}],
}

RAW_SQL = [
    "SELECT * FROM t WHERE a = :a AND b = :c::int",
    "WITH x AS (SELECT :a) DELETE FROM t",
    "SELECT E'\\':a', $$:a$$, $q$ :a $q$, `:a`, [:a], 'x\\', :a -- :a",
    "/*! :a */ SELECT :a FOR UPDATE; SELECT /* /* :a */ */ :c # :a",
    "PRAGMA main.table_info(:a)",
    "(",
]

FED_PLANS = [
    {"v": 2, "kind": "federated", "root": "User", "maxRowsPerSource": 4,
     "sources": [{"key": "0", "source": "default"}, {"key": "1", "source": "pg1"},
                 {"key": "2", "source": "pg1"}],
     "join": {"type": "hash", "edges": [
         {"parent": "User", "rel": "posts", "local": "_id", "foreign": "authorId",
          "cardinality": "many", "path": [], "key": "1", "foreignAdded": True},
         {"parent": "Post", "rel": "author", "local": "tags", "foreign": "name",
          "cardinality": "one", "path": ["posts"], "key": "2", "localAdded": True}]}},
]
FED_RESULTS = [
    [[{"_id": 1, "name": "a"}, {"_id": "2"}, {"_id": {"$oid": "x"}}],
     [{"authorId": 1.0, "tags": ["a", 7]}, {"authorId": "x", "tags": "a"}, {}],
     [{"name": "a"}, {"name": 7.0}, {"name": None}]],
]
DS_CONFIGS = [{"sources": {"default": "sqlite", "pg1": "PG", "crm": "mongodb"}},
              {"sources": {"default": "mongo"}}]

# Strategies by parameter name; a parameter of no listed name is a hostile JSON value.
BY_NAME = {
    "gql": st.one_of(gql_text(), texts, hostile()),
    "model": st.one_of(st.sampled_from(["User", "Post", "UserDeleted", "Nope"]), texts, hostile()),
    "name": st.one_of(st.sampled_from(["User", "Post"]), texts, hostile()),
    "schema_name": st.one_of(st.sampled_from(["User", "Post", "Nope"]), texts, hostile()),
    "backend": st.one_of(st.sampled_from(BACKENDS + ["mongo", "oracle", "MYSQL"]), texts,
                         hostile()),
    "profile": st.one_of(st.sampled_from(["standard", "text2query"]), texts, hostile()),
    "fn_ref": st.one_of(texts, hostile()),
    "text": st.one_of(st.sampled_from(["SELECT 1", "SELECT * FROM users WHERE a = :a"] + RAW_SQL),
                      texts, hostile()),
    "catalogue": real_or_hostile(mutated([CATALOGUE])),
    "base": real_or_hostile(mutated([MODELS])),
    "overlay": real_or_hostile(mutated([MODELS[:1] + [{"name": "New", "fields": {"x": "string"}}]])),
    "now": st.one_of(ints, hostile()),
    "total": st.one_of(ints, floats, st.booleans(), hostile()),
    "require": st.one_of(st.booleans(), hostile()),
    "probe_found": st.one_of(st.booleans(), hostile()),
    "is_write": st.one_of(st.booleans(), hostile()),
    "new_id": st.one_of(texts, hostile()),
    "callback": st.one_of(st.just(len), st.just(None), hostile()),
    "params": real_or_hostile(mutated([PARAMS, {"a": 1, "c": [2]}, [1, "x"]])),
    "ctx": st.one_of(st.sampled_from(CONTEXTS), mutated([c for c in CONTEXTS if c]), hostile()),
    "condition": real_or_hostile(mutated([PARAMS["c"], {"_id": "x"}, {"$or": [{"a": 1}]}])),
    "filter": real_or_hostile(mutated([PARAMS["c"], {"$and": [{"age": 1}]}])),
    "sort": real_or_hostile(mutated([PARAMS["s"], {"posts.title": 1}])),
    "route_override": real_or_hostile(mutated([{"source": "pg1"}, {"namespace": "ns"}])),
    "cmd": real_or_hostile(mutated(COMMANDS)),
    "shape": real_or_hostile(mutated(SHAPES)),
    "defn": real_or_hostile(schemas()),
    "items": real_or_hostile(mutated([[{"_id": 1, "a": 1}, {"_id": 2}]])),
    "ids": real_or_hostile(mutated([[2, 1, 3]])),
    "plan": real_or_hostile(mutated(FED_PLANS)),
    "results": real_or_hostile(mutated(FED_RESULTS)),
    "ds_config": real_or_hostile(mutated(DS_CONFIGS)),
    "config": real_or_hostile(mutated(DS_CONFIGS)),
}
DEFAULT = hostile()

