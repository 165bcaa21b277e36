"""Reads whose answers once differed from MongoDB's on some backend, run on every backend.

A small fixture of its own: orgs with object fields (a trailing space, a number-like key, an array
under the object, a declared field whose name holds a dot) and members, some without the summed
field.
"""
import pytest

import tamarind_py
from tamarind_host import ddl
from tamarind_host.session import Session

# Every case runs on Session and on AsyncSession.
pytestmark = pytest.mark.usefixtures("session_kind")

ORG = {"name": "SOrg", "collection": "sem_orgs", "timestamps": False,
       "fields": {"name": "string", "profile": "object", "meta": "object", "score": "number",
                  "score.v": "string", "labels": "array"},
       "relations": {"members": {"model": "SMember", "type": "many", "localField": "_id",
                                 "foreignField": "orgId"}},
       "computes": {"nsum": {"agg": {"$sum": "members.n"}},
                    "ncount": {"agg": {"$count": "members"}}}}
MEMBER = {"name": "SMember", "collection": "sem_members", "timestamps": False,
          "fields": {"orgId": "string", "profile": "object", "n": "int", "title": "string"},
          "relations": {"org": {"model": "SOrg", "type": "one", "localField": "orgId",
                                "foreignField": "_id"}}}

ORGS = [
    {"_id": "o1", "name": "A", "profile": {"nick": "Ana ", "city": "X"},
     "meta": {"k": [10, 20], "flag": True}, "score": 1, "labels": ["b"]},
    {"_id": "o2", "name": "B", "profile": {"nick": "Ana"}, "meta": {"k": {"1": 20}, "flag": False},
     "score.v": "v", "score": 3, "labels": ["a", "c"]},
    {"_id": "o3", "name": "C", "profile": None, "meta": {"flag": True}},
]
MEMBERS = [
    {"_id": "m1", "orgId": "o1", "profile": {"city": "X", "nick": "n"}, "title": "t1"},
    {"_id": "m2", "orgId": "o1", "profile": None, "title": "t2"},
    {"_id": "m3", "orgId": "o2", "n": 3, "title": "t3"},
    {"_id": "m4", "orgId": "o3", "title": "t4"},
]


@pytest.fixture
def session(db):
    ddl.install(db, [ORG, MEMBER], replace=True)
    for defn, docs in ((ORG, ORGS), (MEMBER, MEMBERS)):
        for doc in docs:
            db.execute(*ddl.insert_document(db.backend, defn, doc))
    reg = tamarind_py.Registry()
    reg.register(ORG)
    reg.register(MEMBER)
    return Session(reg, db)


# Sorts the database cannot apply warn, and the host applies them.
@pytest.mark.filterwarnings("ignore::tamarind_host.session.CoreWarning")
@pytest.mark.parametrize("gql, params, want", [
    pytest.param("SOrg(sort: @s) { name nsum ncount }", {"s": {"name": 1}},
                 [{"_id": "o1", "name": "A", "nsum": 0, "ncount": 2},
                  {"_id": "o2", "name": "B", "nsum": 3, "ncount": 1},
                  {"_id": "o3", "name": "C", "nsum": 0, "ncount": 1}], id="sum-without-field-is-0"),
    pytest.param("SOrg(sort: @s, limit: @n) { name ncount }", {"s": {"ncount": -1, "score": 1},
                                                                "n": 2},
                 [{"_id": "o1", "name": "A", "ncount": 2}, {"_id": "o3", "name": "C", "ncount": 1}],
                 id="sort-by-computed-column-paged"),
    pytest.param("SOrg(sort: @s, skip: @k, limit: @n) { name nsum members { title } }",
                 {"s": {"nsum": -1, "score": 1}, "k": 1, "n": 2},
                 [{"_id": "o3", "name": "C", "nsum": 0, "members": [{"_id": "m4", "title": "t4"}]},
                  {"_id": "o1", "name": "A", "nsum": 0,
                   "members": [{"_id": "m1", "title": "t1"}, {"_id": "m2", "title": "t2"}]}],
                 id="sort-by-computed-column-paged-with-relation"),
    pytest.param("SOrg(condition: @c) { name }", {"c": {"_id": {"$gt": 1}}}, [],
                 id="id-gt-number"),
    pytest.param("SOrg(condition: @c) { name }", {"c": {"_id": {"$lt": 1}}}, [],
                 id="id-lt-number"),
    pytest.param("SOrg(condition: @c) { name }", {"c": {"_id": {"$in": [1, "o2"]}}},
                 [{"_id": "o2", "name": "B"}], id="id-in-mixed"),
    pytest.param("SOrg(condition: @c) { name }", {"c": {"profile.nick": "Ana"}},
                 [{"_id": "o2", "name": "B"}], id="path-string-trailing-space-eq"),
    pytest.param("SOrg(condition: @c) { name }", {"c": {"profile.nick": {"$gt": "Ana"}}},
                 [{"_id": "o1", "name": "A"}], id="path-string-trailing-space-gt"),
    pytest.param("SOrg(condition: @c) { name }", {"c": {"profile.nick": {"$regex": "^Ana$"}}},
                 [{"_id": "o2", "name": "B"}], id="path-regex"),
    pytest.param("SMember(sort: @s) { title org { name } }", {"s": {"org.score": -1, "title": 1}},
                 [{"_id": "m3", "title": "t3", "org": {"_id": "o2", "name": "B"}},
                  {"_id": "m1", "title": "t1", "org": {"_id": "o1", "name": "A"}},
                  {"_id": "m2", "title": "t2", "org": {"_id": "o1", "name": "A"}},
                  {"_id": "m4", "title": "t4", "org": {"_id": "o3", "name": "C"}}],
                 id="root-sort-by-unselected-relation-field"),
    pytest.param("SOrg(condition: @c) { name members { profile.city } }", {"c": {"_id": "o1"}},
                 [{"_id": "o1", "name": "A", "members": [{"_id": "m1", "profile": {"city": "X"}},
                                            {"_id": "m2", "profile": {}}]}],
                 id="relation-dotted-selection"),
    pytest.param("SOrg(condition: @c) { name }", {"c": {"score.v": "v"}},
                 [{"_id": "o2", "name": "B"}], id="dotted-column-string"),
    pytest.param("SOrg(condition: @c) { name }", {"c": {"score.v": 1}}, [],
                 id="dotted-column-number"),
    # The host sorts by an array field; the documents need it, though nobody selected it.
    pytest.param("SOrg(sort: @s) { name }", {"s": {"labels": -1}},
                 [{"_id": "o2", "name": "B"}, {"_id": "o1", "name": "A"},
                  {"_id": "o3", "name": "C"}], id="host-sort-by-unselected-array"),
    pytest.param("SOrg(sort: @s) { name score }", {"s": {"labels": 1, "name": -1}},
                 [{"_id": "o3", "name": "C"}, {"_id": "o2", "name": "B", "score": 3},
                  {"_id": "o1", "name": "A", "score": 1}], id="host-sort-then-database-order"),
    pytest.param("SOrg(sort: @s) { name }", {"s": {"meta.flag": -1, "name": -1}},
                 [{"_id": "o3", "name": "C"}, {"_id": "o1", "name": "A"},
                  {"_id": "o2", "name": "B"}], id="path-sort-booleans"),
])
def test_reads(session, gql, params, want):
    # Related documents carry their `_id` only when it is selected.
    assert session.query(gql, params) == [
        {k: without_id(v) for k, v in doc.items()} for doc in want]


def without_id(value):
    if isinstance(value, list):
        return [without_id(v) for v in value]
    if isinstance(value, dict):
        return {k: v for k, v in value.items() if k != "_id"}
    return value


@pytest.mark.parametrize("condition, message", [
    pytest.param({"meta.k.1": 20},
                 "JSON 路径 \"meta.k.1\" 的数字段 \"1\" 可能是数组下标，各后端数组索引语义不一致，拒绝翻译",
                 id="number-like-segment"),
    pytest.param({"meta.k": {"$in": 1}}, "$in/$nin 需要数组（字段 meta.k），拒绝静默丢弃该条件",
                 id="message-names-path"),
    pytest.param({"meta.k": {"$size": 1}},
                 "不支持的过滤条件操作符: $size（字段 meta.k；SQL 侧无法安全翻译，拒绝静默丢弃）",
                 id="message-names-path-operator"),
])
def test_refusals(session, condition, message):
    with pytest.raises(RuntimeError) as e:
        session.query("SOrg(condition: @c) { name }", {"c": condition})
    assert str(e.value) == message


def test_nul_in_a_json_path_value(session):
    """SQLite's JSON functions cut strings at U+0000: refused there; PostgreSQL stores none."""
    db = session.db
    gql, params = "SOrg(condition: @c) { name }", {"c": {"meta.z": "a\u0000b"}}
    if db.backend == "sqlite":
        with pytest.raises(RuntimeError, match="U\\+0000"):
            session.query(gql, params)
    elif db.backend == "mysql":
        db.execute(*ddl.insert_document(db.backend, ORG, {"_id": "o9", "meta": {"z": "a\u0000b"}}))
        assert session.query(gql, params) == [{"_id": "o9"}]
        assert session.query(gql, {"c": {"meta.z": {"$gt": "a"}}}) == [{"_id": "o9"}]
    else:
        with pytest.raises(Exception, match="NUL"):
            session.query(gql, params)
