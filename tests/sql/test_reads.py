"""Reads planned from GQL, run by the host Session on every backend, compared with the documents
MongoDB returns for the same plan.

Expected documents are written from models.DOCS. Roots keep explicit nulls (their `__present`
list says so) and lack missing fields; related documents hold `_id` and what their selection
names. Order is compared where the query sorts (ties left open with Tie), as multisets otherwise;
related documents of a relation without sort are compared as multisets too (Bag).
"""

import json
import warnings

import pytest

import models
import tamarind_py
from models import DOCS, INT64_MAX, INT64_MIN, UINT64_MAX
from tamarind_host import ddl
from tamarind_host.session import CoreWarning, Session

# Every case runs on Session and on AsyncSession.
pytestmark = pytest.mark.usefixtures("session_kind")

# -- comparing documents ----------------------------------------------------------------------


class Tie(list):
    """Documents a sort leaves in no particular order among themselves."""


class Bag(list):
    """Related documents of a relation whose order the query leaves open."""


def typed(v):
    """A value in which True, 1 and 1.0 differ."""
    if isinstance(v, bool):
        return ["bool", v]
    if isinstance(v, int):
        return ["int", v]
    if isinstance(v, float):
        return ["float", repr(v)]
    if isinstance(v, list):
        return [typed(x) for x in v]
    if isinstance(v, dict):
        return {k: typed(x) for k, x in v.items()}
    return v


def text(v):
    return json.dumps(v, sort_keys=True, ensure_ascii=False)


def canon(value, like):
    """`value` typed, with every list that `like` marks as a Bag sorted."""
    if isinstance(value, dict) and isinstance(like, dict):
        return {k: canon(v, like.get(k)) for k, v in value.items()}
    if isinstance(value, list) and isinstance(like, Bag):
        template = like[0] if like else None
        return sorted((canon(v, template) for v in value), key=text)
    if isinstance(value, list) and isinstance(like, list):
        return [canon(v, like[i] if i < len(like) else None) for i, v in enumerate(value)]
    return typed(value)


def template_for(doc, want):
    by_id = {w.get("_id"): w for w in want if isinstance(w, dict)}
    return by_id.get(doc.get("_id") if isinstance(doc, dict) else None)


def assert_docs(got, want, ordered=False):
    flat = [d for w in want for d in (w if isinstance(w, Tie) else [w])]
    got_c = [canon(d, template_for(d, flat)) for d in got]
    want_c = [canon(d, d) for d in flat]
    if not ordered:
        assert sorted(got_c, key=text) == sorted(want_c, key=text)
        return
    assert len(got_c) == len(want_c), got
    pos = 0
    for group in want:
        size = len(group) if isinstance(group, Tie) else 1
        chunk, expected = got_c[pos:pos + size], want_c[pos:pos + size]
        assert sorted(chunk, key=text) == sorted(expected, key=text), (pos, got)
        pos += size


def per_backend(value, backend):
    """A value that may differ by backend: {"*": default, "<backend>": ...}."""
    if isinstance(value, dict) and "*" in value:
        return value.get(backend, value["*"])
    return value


def collect(call, want_warnings):
    """Runs `call`; the CoreWarnings it raises must be exactly `want_warnings`."""
    if want_warnings:
        with pytest.warns(CoreWarning) as rec:
            out = call()
        assert [str(w.message) for w in rec if issubclass(w.category, CoreWarning)] == \
            want_warnings
        return out
    with warnings.catch_warnings():
        warnings.simplefilter("error", CoreWarning)
        return call()


# -- expected documents ------------------------------------------------------------------------

_BY_ID = {model: {d["_id"]: d for d in docs} for model, docs in DOCS.items()}
_DEFNS = {d["name"]: d for d in models.MODELS}


def pick(model, _id, *fields, **related):
    """The document as a selection of `fields` returns it: present fields (nulls included)."""
    doc = _BY_ID[model][_id]
    out = {"_id": _id}
    out.update({f: doc[f] for f in fields if f in doc})
    out.update(related)
    return out


def stored(model, _id):
    """The whole document as stored: `_id` and its declared fields."""
    declared = ddl.field_types(_DEFNS[model])
    return {k: v for k, v in _BY_ID[model][_id].items() if k == "_id" or k in declared}


def users(*ids, fields=("name",)):
    return [pick("User", i, *fields) for i in ids]


def of(model):
    return lambda _id, *fields, **related: pick(model, _id, *fields, **related)


U, P, C, T, O = (of(m) for m in ("User", "Post", "Comment", "Tag", "Org"))

ALL_USERS = ("u1", "u2", "u3", "u4", "u5")


def u2_warning(field, backend):
    return (f"对象字段 \"{field}\" 的整值等值（U2）存在跨后端语义差异：{backend} 的对象比较键序无关，"
            "而 MongoDB 字段顺序敏感 / SQLite 保留键序 —— 可能命中更多行；不建议用于业务查询，"
            "建议改用对象点号路径（U3）")


SQLITE_I = ("$regex 的 $options 含后端 sqlite 无法表达的 flags（i），相应语义无法生效"
            "（字段 name）")

# -- fixtures ---------------------------------------------------------------------------------


def registry_of(defns):
    reg = tamarind_py.Registry()
    for d in defns:
        reg.register(d)
    return reg


@pytest.fixture
def registry(model_defns):
    return registry_of(model_defns)


@pytest.fixture
def session(loaded, registry):
    return Session(registry, loaded)


# -- find: one table, conditions --------------------------------------------------------------

CONDITIONS = [
    pytest.param({"name": "Bob"}, ["u2"], id="string"),
    pytest.param({"name": "李雷 🚀"}, ["u4"], id="string-non-ascii"),
    pytest.param({"meta.color": "red"}, ["u1"], id="dotted-column"),
    pytest.param({"active": True}, ["u1", "u4"], id="bool-true"),
    pytest.param({"active": False}, ["u2"], id="bool-false"),
    pytest.param({"active": {"$ne": True}}, ["u2", "u3", "u5"], id="bool-ne-keeps-null-missing"),
    pytest.param({"age": {"$gte": 25, "$lt": 31}}, ["u1", "u2"], id="number-range"),
    pytest.param({"score": {"$gt": 88.25}}, ["u1"], id="number-float-bound"),
    pytest.param({"score": {"$lt": 0}}, ["u4"], id="number-negative-float"),
    pytest.param({"age": 2**53 + 1}, ["u4"], id="number-above-2^53"),
    pytest.param({"age": 2**53}, [], id="number-2^53-is-not-2^53+1"),
    pytest.param({"big": INT64_MAX}, ["u1"], id="int64-max"),
    pytest.param({"big": INT64_MIN}, ["u4"], id="int64-min"),
    pytest.param({"joined": {"$gte": 1700000000000}}, ["u1"], id="date"),
    # JSON arrays: a scalar tests membership, an array the whole value (order matters).
    pytest.param({"tags": "dev"}, ["u1"], id="array-member"),
    pytest.param({"tags": "🚀"}, ["u4"], id="array-member-non-ascii"),
    pytest.param({"tags": 'it\'s "quoted"'}, ["u4"], id="array-member-quotes"),
    pytest.param({"tagIds": "t2"}, ["u1", "u2"], id="array-member-shared"),
    pytest.param({"tags": ["admin", "dev"]}, ["u1"], id="array-whole"),
    pytest.param({"tags": ["dev", "admin"]}, [], id="array-whole-other-order"),
    pytest.param({"tagIds": []}, ["u4"], id="array-whole-empty"),
    pytest.param({"tags": {"$ne": "dev"}}, ["u2", "u3", "u4", "u5"], id="array-ne-member"),
    pytest.param({"tags": {"$exists": True}}, ["u1", "u3", "u4"], id="array-exists"),
    # Paths into the JSON object profile compare by JSON type: numbers as numbers.
    pytest.param({"profile.geo.lat": {"$gt": 0}}, ["u1"], id="path-number-gt"),
    pytest.param({"profile.geo.lat": {"$gt": 6}}, ["u1"], id="path-number-not-as-text"),
    pytest.param({"profile.geo.lat": {"$lt": 0}}, ["u4"], id="path-number-lt"),
    pytest.param({"profile.geo.lat": -33.5}, ["u4"], id="path-number-eq"),
    pytest.param({"profile.f": 1}, ["u4"], id="path-float-1.0-equals-1"),
    pytest.param({"profile.geo.lat": {"$ne": 52.52}}, ["u2", "u3", "u4", "u5"],
                 id="path-ne-keeps-missing"),
    pytest.param({"profile.city": "Paris"}, ["u2"], id="path-string"),
    pytest.param({"profile.city": {"$gte": "P"}}, ["u2", "u4"], id="path-string-gte"),
    pytest.param({"profile.city": {"$lt": "Paris"}}, ["u1"], id="path-string-lt"),
    pytest.param({"profile.city": {"$gt": 0}}, [], id="path-string-vs-number"),
    pytest.param({"profile.note": "back\\slash"}, ["u4"], id="path-backslash-value"),
    pytest.param({"profile.city": {"$in": ["Paris", "Berlin"]}}, ["u1", "u2"], id="path-in"),
    pytest.param({"profile.city": {"$nin": ["Paris"]}}, ["u1", "u3", "u4", "u5"],
                 id="path-nin-keeps-missing"),
    pytest.param({"profile.geo": {"$exists": True}}, ["u1", "u4"], id="path-exists"),
    pytest.param({"profile.geo.lat": {"$exists": False}}, ["u2", "u3", "u5"],
                 id="path-not-exists"),
    pytest.param({"profile.city": {"$regex": "^Z"}}, ["u4"], id="path-regex"),
    # Membership.
    pytest.param({"name": {"$in": ["Alice", "Dan", "nobody"]}}, ["u1", "u5"], id="in"),
    pytest.param({"name": {"$in": []}}, [], id="in-empty"),
    pytest.param({"name": {"$nin": []}}, list(ALL_USERS), id="nin-empty"),
    pytest.param({"nickname": {"$nin": ["Al"]}}, ["u2", "u3", "u4", "u5"],
                 id="nin-keeps-null-missing"),
    # Like {field: null} below: a null element matches a present null only (u5 lacks orgId).
    pytest.param({"orgId": {"$in": ["o2", None]}}, ["u3", "u4"], id="in-null-present-only"),
    # Negations keep documents whose field is missing or null, as MongoDB does.
    pytest.param({"email": {"$ne": "alice@example.com"}}, ["u2", "u3", "u4", "u5"],
                 id="ne-keeps-null-missing"),
    pytest.param({"nickname": {"$ne": None}}, ["u1"], id="ne-null"),
    pytest.param({"age": {"$not": {"$gte": 26}}}, ["u2", "u3", "u5"], id="not"),
    pytest.param({"nickname": {"$not": {"$regex": "^A"}}}, ["u2", "u3", "u4", "u5"],
                 id="not-regex"),
    pytest.param({"$nor": [{"active": True}, {"age": {"$lt": 26}}]}, ["u3", "u5"], id="nor"),
    pytest.param({"$or": [{"age": {"$gt": 26}}, {"email": {"$exists": True}}]},
                 ["u1", "u3", "u4"], id="or"),
    pytest.param({"$and": [{"active": True}, {"score": {"$lt": 0}}]}, ["u4"], id="and"),
    # Presence reads __present: a present null exists, a missing field does not.
    pytest.param({"email": {"$exists": True}}, ["u1", "u3"], id="exists"),
    pytest.param({"email": {"$exists": False}}, ["u2", "u4", "u5"], id="not-exists"),
    pytest.param({"meta.color": {"$exists": True}}, ["u1", "u3"], id="exists-dotted-column"),
    # Regular expressions; case matters unless "i" is given (MariaDB's collation must not
    # decide).
    pytest.param({"name": {"$regex": "^[A-C]"}}, ["u1", "u2", "u3"], id="regex"),
    pytest.param({"name": {"$regex": "^b"}}, [], id="regex-case-sensitive"),
    pytest.param({"name": {"$regex": "ALICE"}}, [], id="regex-case-sensitive-upper"),
    pytest.param({"email": {"$regex": "example\\.com$"}}, ["u1"], id="regex-escaped-dot"),
    pytest.param({"name": {"$regex": "🚀$"}}, ["u4"], id="regex-non-ascii"),
    # A value of another type than the field's matches nothing, as in MongoDB.
    pytest.param({"age": "30"}, [], id="number-field-string-value"),
    pytest.param({"age": {"$gt": "2"}}, [], id="number-field-string-bound"),
    pytest.param({"name": 30}, [], id="string-field-number-value"),
    pytest.param({"active": 1}, [], id="bool-field-number-value"),
    pytest.param({"age": True}, [], id="number-field-bool-value"),
    pytest.param({"age": {"$regex": "^3"}}, [], id="regex-on-number-field"),
    pytest.param({"tags": 1}, [], id="array-member-other-type"),
    # The stated divergence: {field: null} matches a present null only, not a missing field
    # (MongoDB would add u2, u4 and u5).
    pytest.param({"email": None}, ["u3"], id="null-present-only"),
    pytest.param({"orgId": {"$eq": None}}, ["u3"], id="eq-null-present-only"),
]


@pytest.mark.parametrize("condition, ids", CONDITIONS)
def test_find_conditions(session, condition, ids):
    plan = session.registry.plan_query("User(condition: @c) { name }", {"c": condition})
    assert plan["mode"] == "find"
    assert_docs(collect(lambda: session.run_plan(plan), []), users(*ids))


@pytest.mark.parametrize("condition, want", [
    pytest.param({"name": {"$regex": "^b", "$options": "i"}}, {"*": ["u2"], "sqlite": []},
                 id="i"),
    pytest.param({"name": {"$regex": "^CH", "$options": "i"}}, {"*": ["u3"], "sqlite": []},
                 id="i-non-ascii-subject"),
])
def test_find_case_insensitive_regex(session, condition, want):
    # SQLite has no case-insensitive REGEXP: the flag is reported and the match stays exact.
    backend = session.db.backend
    got = collect(lambda: session.query("User(condition: @c) { name }", {"c": condition}),
                  [SQLITE_I] if backend == "sqlite" else [])
    assert_docs(got, users(*per_backend(want, backend)))


@pytest.mark.parametrize("gql, condition, want, field", [
    pytest.param("Org(condition: @c) { name }", {"address": {"city": "Berlin", "street": "Main 1"}},
                 [O("o1", "name")], "address", id="org-address"),
    pytest.param("Org(condition: @c) { name }", {"address": {"city": "Berlin"}}, [], "address",
                 id="org-address-partial"),
    pytest.param("User(condition: @c) { name }", {"profile": {"city": "Paris"}}, [U("u2", "name")],
                 "profile", id="user-profile"),
    pytest.param("User(condition: @c) { name }", {"profile.geo": {"$eq": {"lat": -33.5}}},
                 [U("u4", "name")], "profile.geo", id="json-path"),
])
def test_find_object_whole_value_warns(session, gql, condition, want, field):
    got = collect(lambda: session.query(gql, {"c": condition}),
                  [u2_warning(field, session.db.backend)])
    assert_docs(got, want)


# -- find: projections ------------------------------------------------------------------------

@pytest.mark.parametrize("gql, condition, want", [
    pytest.param("User(condition: @c) { name email age nickname orgId }",
                 {"_id": {"$in": ["u3", "u5"]}},
                 [U("u3", "name", "email", "age", "nickname", "orgId"), U("u5", "name")],
                 id="explicit-null-kept-missing-absent"),
    pytest.param("User(condition: @c)", {"_id": {"$in": ["u1", "u2", "u3", "u4", "u5"]}},
                 [stored("User", i) for i in ALL_USERS], id="whole-documents"),
    pytest.param("Org(condition: @c)", {}, [stored("Org", i) for i in ("o1", "o2", "o3")],
                 id="whole-documents-org"),
    pytest.param("Tag(condition: @c)", {}, [stored("Tag", i) for i in ("t1", "t2", "t3")],
                 id="namespaced"),
    pytest.param("User(condition: @c) { profile.city profile.geo.lat big }",
                 {"_id": {"$in": ["u1", "u4"]}},
                 [{"_id": "u1", "profile": {"city": "Berlin", "geo": {"lat": 52.52}},
                   "big": INT64_MAX},
                  {"_id": "u4", "profile": {"city": "Zürich", "geo": {"lat": -33.5}},
                   "big": INT64_MIN}],
                 id="json-paths-keep-json-types"),
    pytest.param("User(condition: @c) { profile.n profile.f profile.note }", {"_id": "u4"},
                 [{"_id": "u4", "profile": {"n": UINT64_MAX, "f": 1.0, "note": "back\\slash"}}],
                 id="json-paths-number-kinds"),
    pytest.param("Post(condition: @c) { title published labels }", {},
                 [P("p1", "title", "published", "labels"), P("p2", "title", "published"),
                  P("p3", "title", "published", "labels"), P("p4", "title")],
                 id="booleans-and-arrays"),
])
def test_find_projections(session, gql, condition, want):
    plan = session.registry.plan_query(gql, {"c": condition})
    assert plan["mode"] == "find"
    assert_docs(session.run_plan(plan), want)


# -- aggregate: sort, skip, limit -------------------------------------------------------------

SORTED = [
    # Null and missing sort first ascending and last descending, as in MongoDB.
    pytest.param("User(sort: @s) { name age }", {"s": {"age": 1, "name": 1}},
                 users("u3", "u5", "u2", "u1", "u4", fields=("name", "age")), id="asc-nulls-first"),
    pytest.param("User(sort: @s) { name age }", {"s": {"age": -1, "name": 1}},
                 users("u4", "u1", "u2", "u3", "u5", fields=("name", "age")), id="desc-nulls-last"),
    pytest.param("User(sort: @s) { name active }", {"s": {"active": -1, "name": 1}},
                 users("u1", "u4", "u2", "u3", "u5", fields=("name", "active")), id="bool-desc"),
    pytest.param("User(sort: @s) { name active }", {"s": {"active": 1, "name": -1}},
                 users("u5", "u3", "u2", "u4", "u1", fields=("name", "active")), id="bool-asc"),
    pytest.param("User(sort: @s) { name }", {"s": {"name": 1}},
                 users("u1", "u2", "u3", "u5", "u4"), id="string-bytes"),
    pytest.param("User(sort: @s, skip: @k, limit: @l) { name }",
                 {"s": {"name": 1}, "k": 1, "l": 2}, users("u2", "u3"), id="skip-limit"),
    pytest.param("User(sort: @s, skip: @k) { name }", {"s": {"name": 1}, "k": 3},
                 users("u5", "u4"), id="skip-without-limit"),
    pytest.param("User(sort: @s, limit: @l) { name }", {"s": {"score": -1}, "l": 2},
                 users("u1", "u4"), id="limit-float-desc"),
    pytest.param("User(condition: @c, sort: @s, limit: @l) { name }",
                 {"c": {"age": {"$ne": None}}, "s": {"age": -1}, "l": 10},
                 users("u4", "u1", "u2"), id="condition-sort-limit"),
    pytest.param("User(sort: @s) { name }", {"s": {"profile.geo.lat": -1}},
                 users("u1", "u4") + [Tie(users("u2", "u3", "u5"))], id="json-path-desc"),
    pytest.param("User(sort: @s) { name }", {"s": {"profile.geo.lat": 1}},
                 [Tie(users("u2", "u3", "u5"))] + users("u4", "u1"), id="json-path-asc"),
    pytest.param("Tag(sort: @s) { name weight }", {"s": {"weight": 1}},
                 [T("t3", "name"), T("t1", "name", "weight"), T("t2", "name", "weight")],
                 id="namespaced"),
]


@pytest.mark.parametrize("gql, params, want", SORTED)
def test_sorted_and_paged(session, gql, params, want):
    assert_docs(collect(lambda: session.query(gql, params), []), want, ordered=True)


def test_sort_by_json_path_compares_numbers_as_numbers(db):
    # Compared as text, 10 and 100 would come before 2.5 and 9.
    gauge = {"name": "Gauge", "collection": "gauges", "timestamps": False,
             "fields": {"label": "string", "data": "object"}}
    docs = [{"_id": "g1", "data": {"v": 10}}, {"_id": "g2", "data": {"v": 9}},
            {"_id": "g3", "data": {"v": -1}}, {"_id": "g4", "data": {"v": 2.5}},
            {"_id": "g5", "data": {}}, {"_id": "g6"}, {"_id": "g7", "data": {"v": 100}},
            {"_id": "g8", "data": {"v": None}}]
    models.load(db, [gauge], {"Gauge": docs})
    session = Session(registry_of([gauge]), db)
    ids = lambda *i: [{"_id": x} for x in i]  # noqa: E731
    got = session.query("Gauge(sort: @s) { label }", {"s": {"data.v": 1}})
    assert_docs(got, [Tie(ids("g5", "g6", "g8"))] + ids("g3", "g4", "g2", "g1", "g7"),
                ordered=True)
    got = session.query("Gauge(sort: @s, limit: @l) { label }", {"s": {"data.v": -1}, "l": 3})
    assert_docs(got, ids("g7", "g1", "g2"), ordered=True)


# -- relations --------------------------------------------------------------------------------

U123 = {"_id": {"$in": ["u1", "u2", "u3"]}}

RELATIONS = [
    pytest.param("User(condition: @c) { name posts { title likes } }", {"c": U123},
                 [U("u1", "name", posts=Bag([P("p1", "title", "likes"),
                                             P("p2", "title", "likes")])),
                  U("u2", "name", posts=Bag([P("p3", "title", "likes")])),
                  U("u3", "name", posts=Bag())],
                 id="many"),
    pytest.param("User(condition: @c) { name posts(sort: @ps) { title } }",
                 {"c": U123, "ps": {"likes": -1}},
                 [U("u1", "name", posts=[P("p1", "title"), P("p2", "title")]),
                  U("u2", "name", posts=[P("p3", "title")]), U("u3", "name", posts=[])],
                 id="many-sorted-desc"),
    pytest.param("User(condition: @c) { name posts(sort: @ps) { title } }",
                 {"c": U123, "ps": {"likes": 1}},
                 [U("u1", "name", posts=[P("p2", "title"), P("p1", "title")]),
                  U("u2", "name", posts=[P("p3", "title")]), U("u3", "name", posts=[])],
                 id="many-sorted-asc"),
    pytest.param("User(condition: @c) { name posts(sort: @ps) { title } }",
                 {"c": U123, "ps": {"rating": 1}},
                 [U("u1", "name", posts=[P("p2", "title"), P("p1", "title")]),
                  U("u2", "name", posts=[P("p3", "title")]), U("u3", "name", posts=[])],
                 id="many-sorted-missing-first"),
    pytest.param("User(condition: @c) { name posts(condition: @pc, sort: @ps, limit: @pl) "
                 "{ title } }",
                 {"c": U123, "pc": {"published": True}, "ps": {"likes": -1}, "pl": 1},
                 [U("u1", "name", posts=[P("p1", "title")]),
                  U("u2", "name", posts=[P("p3", "title")]), U("u3", "name", posts=[])],
                 id="many-condition-sort-limit"),
    pytest.param("User(condition: @c) { name posts(sort: @ps, skip: @pk, limit: @pl) { title } }",
                 {"c": U123, "ps": {"likes": 1}, "pk": 1, "pl": 1},
                 [U("u1", "name", posts=[P("p1", "title")]), U("u2", "name", posts=[]),
                  U("u3", "name", posts=[])],
                 id="many-skip-limit"),
    pytest.param("User(condition: @c) { name posts(sort: @ps, limit: @pl) { title } }",
                 {"c": U123, "ps": {"rating": 1}, "pl": 1},
                 [U("u1", "name", posts=[P("p2", "title")]),
                  U("u2", "name", posts=[P("p3", "title")]), U("u3", "name", posts=[])],
                 id="many-limit-missing-first"),
    pytest.param("User(condition: @c) { name posts(sort: @ps, limit: @pl) { title } }",
                 {"c": U123, "ps": {"rating": -1}, "pl": 1},
                 [U("u1", "name", posts=[P("p1", "title")]),
                  U("u2", "name", posts=[P("p3", "title")]), U("u3", "name", posts=[])],
                 id="many-limit-desc-missing-last"),
    pytest.param("User(condition: @c) { name posts(skip: @pk) { title } }",
                 {"c": U123, "pk": 1},
                 [U("u1", "name", posts=[P("p2", "title")]), U("u2", "name", posts=[]),
                  U("u3", "name", posts=[])],
                 id="many-skip-without-sort-orders-by-id"),
    pytest.param("User(condition: @c) { name posts(sort: @ps, limit: @pl) { title "
                 "comments(sort: @cs, limit: @cl) { text } } }",
                 {"c": U123, "ps": {"likes": -1}, "pl": 1, "cs": {"stars": -1}, "cl": 1},
                 [U("u1", "name", posts=[P("p1", "title", comments=[C("c1", "text")])]),
                  U("u2", "name", posts=[P("p3", "title", comments=[C("c3", "text")])]),
                  U("u3", "name", posts=[])],
                 id="nested-paged"),
    pytest.param("User(condition: @c) { name posts(condition: @pc) { title } }",
                 {"c": U123, "pc": {"rating": {"$exists": False}}},
                 [U("u1", "name", posts=[P("p2", "title")]),
                  U("u2", "name", posts=[P("p3", "title")]), U("u3", "name", posts=[])],
                 id="many-condition-not-exists"),
    pytest.param("User(condition: @c) { name posts(condition: @pc, limit: @pl) { title } }",
                 {"c": U123, "pc": {"rating": {"$ne": 4.5}}, "pl": 5},
                 [U("u1", "name", posts=[P("p2", "title")]),
                  U("u2", "name", posts=[P("p3", "title")]), U("u3", "name", posts=[])],
                 id="many-paged-condition-ne-keeps-missing"),
    # Sorting children by a field of their own relation: by the largest stars descending.
    pytest.param("User(condition: @c) { name posts(sort: @ps) { title comments { stars } } }",
                 {"c": U123, "ps": {"comments.stars": -1}},
                 [U("u1", "name", posts=[
                     P("p1", "title", comments=Bag([C("c1", "stars"), C("c2", "stars")])),
                     P("p2", "title", comments=[])]),
                  U("u2", "name", posts=[P("p3", "title", comments=[C("c3", "stars")])]),
                  U("u3", "name", posts=[])],
                 id="many-sorted-by-nested-relation"),
    pytest.param("User(condition: @c) { name posts(sort: @ps, limit: @pl) { title "
                 "comments { stars } } }",
                 {"c": U123, "ps": {"comments.stars": -1}, "pl": 1},
                 [U("u1", "name", posts=[
                     P("p1", "title", comments=Bag([C("c1", "stars"), C("c2", "stars")]))]),
                  U("u2", "name", posts=[P("p3", "title", comments=[C("c3", "stars")])]),
                  U("u3", "name", posts=[])],
                 id="many-paged-sorted-by-nested-relation"),
    pytest.param("User(condition: @c) { name posts { title labels published } }",
                 {"c": {"_id": "u1"}},
                 [U("u1", "name", posts=Bag([P("p1", "title", "labels", "published"),
                                             P("p2", "title", "published")]))],
                 id="many-json-and-bool-fields"),
    # A one-relation without a match leaves its key out, as $unwind with
    # preserveNullAndEmptyArrays does.
    pytest.param("Post { title author { name age } }", {},
                 [P("p1", "title", author=U("u1", "name", "age")),
                  P("p2", "title", author=U("u1", "name", "age")),
                  P("p3", "title", author=U("u2", "name", "age")),
                  P("p4", "title")],
                 id="one-unwind"),
    pytest.param("Post { title author(condition: @ac) { name } }", {"ac": {"active": True}},
                 [P("p1", "title", author=U("u1", "name")),
                  P("p2", "title", author=U("u1", "name")),
                  P("p3", "title"), P("p4", "title")],
                 id="one-condition"),
    pytest.param("User(condition: @c) { name org { name founded address } }",
                 {"c": {"_id": {"$in": ["u1", "u3", "u5"]}}},
                 [U("u1", "name", org=O("o1", "name", "founded", "address")),
                  U("u3", "name"), U("u5", "name")],
                 id="one-with-object-field"),
    pytest.param("Org { name members(sort: @s) { name tags profile } }", {"s": {"name": 1}},
                 [O("o1", "name", members=[U("u1", "name", "tags", "profile"),
                                           U("u2", "name", "profile")]),
                  O("o2", "name", members=[U("u4", "name", "tags", "profile")]),
                  O("o3", "name", members=[])],
                 id="many-json-children"),
    pytest.param("User(condition: @c) { name posts(sort: @ps) { title comments(sort: @cs) "
                 "{ text stars } } }",
                 {"c": U123, "ps": {"likes": -1}, "cs": {"stars": 1}},
                 [U("u1", "name", posts=[
                     P("p1", "title", comments=[C("c2", "text", "stars"),
                                                C("c1", "text", "stars")]),
                     P("p2", "title", comments=[])]),
                  U("u2", "name", posts=[P("p3", "title", comments=[C("c3", "text", "stars")])]),
                  U("u3", "name", posts=[])],
                 id="nested"),
    pytest.param("Org(condition: @c) { name members { name posts { title } } }",
                 {"c": {"_id": "o1"}},
                 [O("o1", "name", members=Bag([
                     U("u1", "name", posts=Bag([P("p1", "title"), P("p2", "title")])),
                     U("u2", "name", posts=Bag([P("p3", "title")]))]))],
                 id="nested-many-many"),
    # p1's author has two posts and p1 two comments: four joined rows, two children each.
    pytest.param("Post(condition: @c) { title author { name posts { title } } comments { text } }",
                 {"c": {"_id": "p1"}},
                 [P("p1", "title",
                    author=U("u1", "name", posts=Bag([P("p1", "title"), P("p2", "title")])),
                    comments=Bag([C("c1", "text"), C("c2", "text")]))],
                 id="multiplied-rows-one-child-each"),
    pytest.param("Comment { text post { title author { name } } }", {},
                 [C("c1", "text", post=P("p1", "title", author=U("u1", "name"))),
                  C("c2", "text", post=P("p1", "title", author=U("u1", "name"))),
                  C("c3", "text", post=P("p3", "title", author=U("u2", "name")))],
                 id="one-one"),
    # tagIds holds the keys: every tag whose _id is in the array, in the namespaced tags table.
    pytest.param("User(condition: @c) { name tagList { name color } }",
                 {"c": {"_id": {"$in": ["u1", "u2", "u3", "u4"]}}},
                 [U("u1", "name", tagList=Bag([T("t1", "name", "color"),
                                               T("t2", "name", "color")])),
                  U("u2", "name", tagList=Bag([T("t2", "name", "color")])),
                  U("u3", "name", tagList=Bag()), U("u4", "name", tagList=Bag())],
                 id="array-keyed-namespaced"),
    pytest.param("User(condition: @c) { name tagList(sort: @ts) { name } }",
                 {"c": {"_id": "u1"}, "ts": {"weight": -1}},
                 [U("u1", "name", tagList=[T("t2", "name"), T("t1", "name")])],
                 id="array-keyed-sorted"),
]


@pytest.mark.parametrize("gql, params, want", RELATIONS)
def test_relations(session, gql, params, want):
    plan = session.registry.plan_query(gql, params)
    assert plan["mode"] == "aggregate"
    assert_docs(collect(lambda: session.run_plan(plan), []), want)


# The same reads with the three roots named among 100,000 ids, as phase 2 of a large page names
# them: more than PostgreSQL and SQLite take as placeholders.
LONG_U123 = {"_id": {"$in": [f"absent{i}" for i in range(99_997)] + ["u3", "u1", "u2"]}}


@pytest.mark.parametrize("gql, params, want", [
    p for p in RELATIONS if p.values[1].get("c") == U123 and p.id in (
        "many", "many-condition-sort-limit", "many-skip-limit", "nested-paged")])
def test_relations_of_roots_named_by_a_long_list(session, gql, params, want):
    plan = session.registry.plan_query(gql, {**params, "c": LONG_U123})
    assert_docs(collect(lambda: session.run_plan(plan), []), want)


@pytest.mark.parametrize("direction, order", [
    # Ascending ranks by each user's smallest likes, descending by the largest; no posts first.
    pytest.param(1, ["u3", "u2", "u1"], id="asc"),
    pytest.param(-1, ["u1", "u2", "u3"], id="desc"),
])
def test_root_sorted_by_relation_field(session, direction, order):
    got = session.query("User(condition: @c, sort: @s) { name posts { likes } }",
                        {"c": U123, "s": {"posts.likes": direction}})
    assert [d["_id"] for d in got] == order


def test_root_sorted_by_relation_field_and_paged_is_refused(session):
    # Joined rows are not documents: the page would count rows, so the translation refuses.
    with pytest.raises(RuntimeError) as e:
        session.query("User(sort: @s, limit: @l) { name posts { title } }",
                      {"s": {"posts.likes": -1}, "l": 2})
    assert str(e.value) == ("SQL 后端无法在按关系字段 posts.likes 排序的同时对根文档分页"
                            "（JOIN 行数不等于文档数），拒绝翻译")


# -- two-phase plans: the root page counts documents ------------------------------------------

TWO_PHASE = [
    pytest.param("User(sort: @s, limit: @l) { name posts { title } }",
                 {"s": {"name": 1}, "l": 2},
                 [U("u1", "name", posts=Bag([P("p1", "title"), P("p2", "title")])),
                  U("u2", "name", posts=Bag([P("p3", "title")]))],
                 id="limit"),
    pytest.param("User(sort: @s, skip: @k, limit: @l) { name posts { title } }",
                 {"s": {"name": 1}, "k": 1, "l": 2},
                 [U("u2", "name", posts=Bag([P("p3", "title")])), U("u3", "name", posts=Bag())],
                 id="skip-limit"),
    pytest.param("User(sort: @s, skip: @k) { name posts { title } }",
                 {"s": {"name": -1}, "k": 3},
                 [U("u2", "name", posts=Bag([P("p3", "title")])),
                  U("u1", "name", posts=Bag([P("p1", "title"), P("p2", "title")]))],
                 id="skip-without-limit"),
    pytest.param("User(sort: @s, limit: @l) { name posts(sort: @ps) { title } }",
                 {"s": {"age": -1}, "l": 2, "ps": {"likes": 1}},
                 [U("u4", "name", posts=[]),
                  U("u1", "name", posts=[P("p2", "title"), P("p1", "title")])],
                 id="desc-with-child-order"),
    pytest.param("User(condition: @c, sort: @s, limit: @l) { name org { name } }",
                 {"c": {"active": {"$ne": False}}, "s": {"age": 1, "name": 1}, "l": 3},
                 [U("u3", "name"), U("u5", "name"),
                  U("u1", "name", org=O("o1", "name"))],
                 id="condition-nulls-first"),
    pytest.param("Post(sort: @s, limit: @l) { title comments(sort: @cs) { text } }",
                 {"s": {"likes": -1}, "l": 1, "cs": {"flagged": -1}},
                 [P("p1", "title", comments=[C("c2", "text"), C("c1", "text")])],
                 id="one-document-many-rows"),
]


@pytest.mark.parametrize("gql, params, want", TWO_PHASE)
def test_two_phase(session, gql, params, want):
    plan = session.registry.plan_query(gql, params)
    assert plan["mode"] == "two_phase"
    assert_docs(collect(lambda: session.run_plan(plan), []), want, ordered=True)


@pytest.mark.parametrize("gql, params, want", [
    pytest.param("User(condition: @c) { name posts { _id title } }", {"c": {"_id": "u1"}},
                 U("u1", "name", posts=Bag([P("p1", "title"), P("p2", "title")])),
                 id="relation-one-document"),
    pytest.param("User(condition: @c, sort: @s) { name }",
                 {"c": {"active": {"$ne": False}}, "s": {"age": -1}}, U("u4", "name"),
                 id="sorted"),
    pytest.param("User(condition: @c) { name }", {"c": {"name": "nobody"}}, None, id="none"),
])
def test_query_one(session, gql, params, want):
    got = session.query_one(gql, params)
    if want is None:
        assert got is None
    else:
        assert_docs([got], [want])


def test_aggregate_root_limit_counts_documents_not_joined_rows(session):
    # One statement with a lookup and a root $limit: u1 has two posts, yet two users come back.
    plan = session.registry.plan_query("User(sort: @s) { name posts { title } }",
                                       {"s": {"name": 1}})
    command = plan["commands"][0]
    stages = command["pipeline"]
    project = stages.index(next(s for s in stages if "$project" in s))
    command = {**command, "pipeline": stages[:project] + [{"$skip": 0}, {"$limit": 2}]
               + stages[project:]}
    assert_docs(session.run_command(command),
                [U("u1", "name", posts=Bag([P("p1", "title"), P("p2", "title")])),
                 U("u2", "name", posts=Bag([P("p3", "title")]))], ordered=True)


# -- computed aggregate columns ---------------------------------------------------------------

USER_WITH_COMPUTES = {**models.USER, "computes": {
    "postCount": {"agg": {"$count": "posts"}},
    "likeSum": {"agg": {"$sum": "posts.likes"}},
    "likeAvg": {"agg": {"$avg": "posts.likes"}},
    "likeMin": {"agg": {"$min": "posts.likes"}},
    "likeMax": {"agg": {"$max": "posts.likes"}},
}}

AGGS = ("postCount", "likeSum", "likeAvg", "likeMin", "likeMax")
NO_POSTS = {"postCount": 0, "likeSum": None, "likeAvg": None, "likeMin": None, "likeMax": None}


def with_aggs(_id, **values):
    return {"_id": _id, "name": _BY_ID["User"][_id]["name"], **NO_POSTS, **values}


@pytest.mark.parametrize("gql, params, want, mode", [
    pytest.param("User(sort: @s) { name postCount likeSum likeAvg likeMin likeMax }",
                 {"s": {"name": 1}},
                 [with_aggs("u1", postCount=2, likeSum=19, likeAvg=9.5, likeMin=9, likeMax=10),
                  with_aggs("u2", postCount=1, likeSum=0, likeAvg=0.0, likeMin=0, likeMax=0),
                  with_aggs("u3"), with_aggs("u5"), with_aggs("u4")],
                 "aggregate", id="all-operators"),
    pytest.param("User(sort: @s, skip: @k, limit: @l) { name postCount }",
                 {"s": {"name": 1}, "k": 1, "l": 2},
                 [{"_id": "u2", "name": "Bob", "postCount": 1},
                  {"_id": "u3", "name": "Chloé", "postCount": 0}],
                 "two_phase", id="paged"),
    pytest.param("User(condition: @c, sort: @s) { name likeSum posts(sort: @ps) { likes } }",
                 {"c": {"active": {"$ne": None}}, "s": {"name": 1}, "ps": {"likes": 1}},
                 [{"_id": "u1", "name": "Alice", "likeSum": 19,
                   "posts": [P("p2", "likes"), P("p1", "likes")]},
                  {"_id": "u2", "name": "Bob", "likeSum": 0, "posts": [P("p3", "likes")]},
                  {"_id": "u4", "name": "李雷 🚀", "likeSum": None, "posts": []}],
                 "aggregate", id="with-relation"),
])
def test_computed_aggregates(loaded, model_defns, gql, params, want, mode):
    defns = [USER_WITH_COMPUTES if d["name"] == "User" else d for d in model_defns]
    session = Session(registry_of(defns), loaded)
    plan = session.registry.plan_query(gql, params)
    assert plan["mode"] == mode
    assert_docs(collect(lambda: session.run_plan(plan), []), want, ordered=True)


# -- paging with a total, count, exists -------------------------------------------------------

@pytest.mark.parametrize("gql, params, items, total, has_more", [
    pytest.param("User(sort: @s) { name }", {"s": {"name": 1}, "page": 1, "pageSize": 2},
                 users("u3", "u5"), 5, True, id="middle-page"),
    pytest.param("User(sort: @s) { name }", {"s": {"name": 1}, "page": 2, "pageSize": 2},
                 users("u4"), 5, False, id="last-page"),
    pytest.param("User(condition: @c, sort: @s) { name posts { _id title } }",
                 {"c": {"age": {"$gt": 20}}, "s": {"name": 1}, "page": 0, "pageSize": 2},
                 [U("u1", "name", posts=Bag([P("p1", "title"), P("p2", "title")])),
                  U("u2", "name", posts=Bag([P("p3", "title")]))], 3, True,
                 id="relation-page-counts-documents"),
    pytest.param("User(condition: @c, sort: @s) { name }",
                 {"c": {"active": {"$ne": True}}, "s": {"name": 1}, "page": 0, "pageSize": 5},
                 users("u2", "u3", "u5"), 3, False, id="negation-total"),
    pytest.param("Tag(condition: @c, sort: @s) { name }",
                 {"c": {"weight": {"$exists": True}}, "s": {"weight": -1}, "page": 0,
                  "pageSize": 1},
                 [T("t2", "name")], 2, True, id="namespaced"),
])
def test_query_with_count(session, gql, params, items, total, has_more):
    got = collect(lambda: session.query_with_count(gql, params), [])
    assert (got["total"], got["hasMore"], got["page"], got["pageSize"]) == \
        (total, has_more, params["page"], params["pageSize"])
    assert_docs(got["items"], items, ordered=True)


@pytest.mark.parametrize("model, condition, count, exists", [
    pytest.param("User", None, 5, True, id="all"),
    pytest.param("User", {"active": {"$ne": True}}, 3, True, id="negation"),
    pytest.param("User", {"tags": "dev"}, 1, True, id="array-member"),
    pytest.param("User", {"profile.geo.lat": {"$gt": 6}}, 1, True, id="json-path"),
    pytest.param("User", {"email": None}, 1, True, id="null-present-only"),
    pytest.param("User", {"name": "bob"}, 0, False, id="none-case-sensitive"),
    pytest.param("User", {"name": {"$in": []}}, 0, False, id="in-empty"),
    pytest.param("Post", {"title": {"$ne": "Hello"}}, 3, True, id="ne-keeps-null"),
    pytest.param("Tag", {"weight": {"$gte": 1.5}}, 2, True, id="namespaced"),
])
def test_count_and_exists(session, model, condition, count, exists):
    assert session.count(model, condition) == count
    assert session.exists(model, condition) is exists


# -- owner permissions ------------------------------------------------------------------------

NOTE = {"name": "Note", "collection": "notes", "timestamps": False, "read": ["creator"],
        "fields": {"title": "string", "createdBy": "string", "boardId": "string"}}
BOARD = {"name": "Board", "collection": "boards", "timestamps": False,
         "fields": {"title": "string"},
         "relations": {"notes": {"model": "Note", "type": "many", "localField": "_id",
                                 "foreignField": "boardId"}},
         "computes": {"noteCount": {"agg": {"$count": "notes"}}}}
NOTES = {
    "Note": [{"_id": "n1", "title": "a1", "createdBy": "alice", "boardId": "b1"},
             {"_id": "n2", "title": "b1", "createdBy": "bob", "boardId": "b1"},
             {"_id": "n3", "title": "a2", "createdBy": "alice", "boardId": "b2"},
             {"_id": "n4", "title": "c1", "createdBy": "carol", "boardId": "b1"}],
    "Board": [{"_id": "b1", "title": "one"}, {"_id": "b2", "title": "two"}],
}
ALICE = {"userId": "alice", "roles": ["member"]}
BOB = {"userId": "bob", "roles": ["member"]}
ADMIN = {"userId": "root", "roles": ["admin"]}


def note(_id):
    return {"_id": _id, "title": next(n["title"] for n in NOTES["Note"] if n["_id"] == _id)}


def board(_id, **rest):
    return {"_id": _id, "title": {"b1": "one", "b2": "two"}[_id], **rest}


@pytest.fixture
def notes(db):
    models.load(db, [NOTE, BOARD], NOTES)
    return Session(registry_of([NOTE, BOARD]), db)


@pytest.mark.parametrize("gql, params, ctx, want", [
    pytest.param("Note(sort: @s) { title }", {"s": {"title": 1}}, ALICE,
                 [note("n1"), note("n3")], id="alice"),
    pytest.param("Note(sort: @s) { title }", {"s": {"title": 1}}, BOB, [note("n2")], id="bob"),
    pytest.param("Note(sort: @s) { title }", {"s": {"title": 1}}, ADMIN,
                 [note("n1"), note("n3"), note("n2"), note("n4")], id="admin"),
    pytest.param("Note(condition: @c) { title }", {"c": {"boardId": "b1"}}, ALICE,
                 [note("n1")], id="alice-condition"),
    pytest.param("Note(condition: @c) { title }", {"c": {"createdBy": "bob"}}, ALICE, [],
                 id="alice-asks-for-bob"),
    pytest.param("Board(sort: @s) { title notes(sort: @ns) { _id title } }",
                 {"s": {"title": 1}, "ns": {"title": 1}}, ALICE,
                 [board("b1", notes=[note("n1")]), board("b2", notes=[note("n3")])],
                 id="alice-relation"),
    pytest.param("Board(sort: @s, limit: @l) { title notes(sort: @ns) { _id title } }",
                 {"s": {"title": 1}, "l": 2, "ns": {"title": 1}}, BOB,
                 [board("b1", notes=[note("n2")]), board("b2", notes=[])],
                 id="bob-relation-two-phase"),
    pytest.param("Board(sort: @s) { title noteCount }", {"s": {"title": 1}}, BOB,
                 [board("b1", noteCount=1), board("b2", noteCount=0)], id="bob-computed"),
    pytest.param("Board(sort: @s) { title noteCount }", {"s": {"title": 1}}, ADMIN,
                 [board("b1", noteCount=3), board("b2", noteCount=1)], id="admin-computed"),
])
def test_owner_permissions(notes, gql, params, ctx, want):
    assert_docs(collect(lambda: notes.query(gql, params, ctx), []), want, ordered=True)


@pytest.mark.parametrize("ctx, total, first", [
    pytest.param(ALICE, 2, "n1", id="alice"),
    pytest.param(BOB, 1, "n2", id="bob"),
])
def test_owner_count_and_page(notes, ctx, total, first):
    assert notes.count("Note", None, ctx) == total
    page = notes.query_with_count("Note(sort: @s) { title }",
                                  {"s": {"title": 1}, "page": 0, "pageSize": 1}, ctx)
    assert (page["total"], page["hasMore"]) == (total, total > 1)
    assert_docs(page["items"], [note(first)])


# -- text2query profile -----------------------------------------------------------------------

@pytest.mark.parametrize("gql, params, want, mode", [
    pytest.param("User(condition: @c, sort: @s) { name }",
                 {"c": {"active": True}, "s": {"name": -1}}, users("u4", "u1"), "aggregate",
                 id="default-limit"),
    pytest.param("User(sort: @s, limit: @l) { name }", {"s": {"name": 1}, "l": 5000},
                 users("u1", "u2", "u3", "u5", "u4"), "aggregate", id="limit-capped"),
    pytest.param("User(sort: @s, limit: @l) { name posts(sort: @ps, limit: @pl) { title } }",
                 {"s": {"name": 1}, "l": 2.7, "ps": {"likes": 1}, "pl": 1},
                 [U("u1", "name", posts=[P("p2", "title")]),
                  U("u2", "name", posts=[P("p3", "title")])],
                 "two_phase", id="relation-two-phase"),
    pytest.param("User(condition: @c, sort: @s) { name }",
                 {"c": {"$nor": [{"nickname": "Al"}]}, "s": {"name": 1}},
                 users("u2", "u3", "u5", "u4"), "aggregate", id="nor-keeps-missing"),
])
def test_text2query(session, gql, params, want, mode):
    session.registry.set_profile("text2query")
    ctx = {"userId": "u1", "roles": ["member"]}
    plan = session.registry.plan_query(gql, params, ctx)
    assert plan["mode"] == mode
    assert_docs(collect(lambda: session.run_plan(plan), []), want, ordered=True)


# -- deleteMany -------------------------------------------------------------------------------

ALL_IDS = {m: [d["_id"] for d in docs] for m, docs in DOCS.items()}


def without(model, *ids):
    return [i for i in ALL_IDS[model] if i not in ids]


# A DELETE has no warnings list: a caveat refuses it (a string below is the error).
@pytest.mark.parametrize("model, condition, remaining", [
    pytest.param("User", {"_id": "u1"}, without("User", "u1"), id="by-id"),
    pytest.param("User", {"active": {"$ne": True}}, ["u1", "u4"], id="ne-takes-null-missing"),
    pytest.param("User", {"email": None}, without("User", "u3"), id="null-present-only"),
    pytest.param("User", {"tags": "dev"}, without("User", "u1"), id="array-member"),
    pytest.param("User", {"tagIds": []}, without("User", "u4"), id="array-whole"),
    pytest.param("User", {"profile.geo.lat": {"$gt": 6}}, without("User", "u1"),
                 id="json-path-number"),
    pytest.param("User", {"$nor": [{"age": {"$gt": 20}}]}, ["u1", "u2", "u4"], id="nor"),
    pytest.param("User", {"name": {"$in": []}}, ALL_IDS["User"], id="in-empty"),
    pytest.param("User", {"name": {"$nin": []}}, [], id="nin-empty"),
    pytest.param("User", {"name": {"$regex": "^[a-c]"}}, ALL_IDS["User"], id="regex"),
    pytest.param("User", {"name": {"$regex": "^[a-c]", "$options": "i"}},
                 {"*": ["u4", "u5"], "sqlite": SQLITE_I}, id="regex-i"),
    pytest.param("User", {"email": {"$exists": False}}, ["u1", "u3"], id="not-exists"),
    pytest.param("Org", {"address": {"city": "Berlin", "street": "Main 1"}},
                 {"*": "u2:address"}, id="object-equality"),
    pytest.param("Tag", {"color": "red"}, ["t2", "t3"], id="namespaced"),
    pytest.param("Post", {}, [], id="everything"),
    pytest.param("Post", None, [], id="no-filter"),
])
def test_delete_many(session, model_defns, model, condition, remaining):
    backend = session.db.backend
    remaining = per_backend(remaining, backend)
    defn = next(d for d in model_defns if d["name"] == model)
    command = {"kind": "deleteMany", "collection": ddl.collection_of(defn), "source": "default",
               "namespace": ddl.namespace_of(defn), "filter": condition}
    if isinstance(remaining, str):
        message = u2_warning("address", backend) if remaining == "u2:address" else remaining
        with pytest.raises(RuntimeError) as e:
            session.registry.dialect_translate(backend, command)
        assert str(e.value) == message
        return
    out = session.registry.dialect_translate(backend, command)
    assert (out["warnings"], out["unsupported"]) == ([], [])
    with session.db.transaction():
        for stmt in out["stmts"]:
            session.db.execute(stmt["text"], stmt["params"])
    got = session.query(f"{model} {{ _id }}")
    assert sorted(d["_id"] for d in got) == sorted(remaining)
    if model != "User":
        assert len(session.query("User { _id }")) == 5
