"""A query across SQLite, PostgreSQL and MariaDB gives the documents that the same query gives
when all the data sits in one database: the fixture models split over three connections, read
by `FederatedSession` and by `AsyncFederatedSession` over twins of the same connections."""
import asyncio
import copy
import warnings

import pytest

import models
import sessions
from checks import registry_of, same
from tamarind_host import ddl
from tamarind_host.db import DatabaseError, connect
from tamarind_host.session import CoreWarning, Session

# Where each model lives in the split; the whole data sits in one SQLite database beside it.
PLACES = {"User": "default", "Org": "crm", "Tag": "crm", "Post": "reports", "Comment": "reports"}
CONNECTIONS = {"default": "sqlite_db", "reports": "pg_db", "crm": "mysql_db"}
MEMBER = {"userId": "u1", "roles": ["member"]}
ADMIN = {"userId": "u9", "roles": ["admin"]}


def definitions(owner_rules):
    defns = models.definitions(models.scoped)
    for d in defns:
        d["collection"] = "fedroad_" + d["collection"]
        if d["name"] in ("Post", "Comment"):
            d["fields"]["createdBy"] = "string"
        if d["name"] == "Post":
            d["computes"] = {"commentCount": {"agg": {"$count": "comments"}},
                             "topStars": {"agg": {"$max": "comments.stars"}},
                             "headline": {"asyncFn": True, "depends": ["title", "likes"]}}
            if owner_rules:
                d["read"] = ["creator", "admin"]
        if d["name"] == "Comment" and owner_rules:
            d["read"] = ["creator", "admin"]
    return defns


def documents():
    docs = copy.deepcopy(models.DOCS)
    for i, post in enumerate(docs["Post"]):
        post["createdBy"] = "u1" if i % 2 == 0 else "u2"
    for i, comment in enumerate(docs["Comment"]):
        comment["createdBy"] = "u2" if i == 1 else "u1"
    return docs


async def headline(post):
    await asyncio.sleep(0)
    return f"{post.get('title')} ({post.get('likes')})"


ASYNC_FNS = {"headline": headline}


def located(defns):
    return [{**d, "datasource": PLACES[d["name"]]} for d in defns]


@pytest.fixture(params=sessions.KINDS)
def session_kind(request):
    """The federated session's kind; the one-database reference stays a `Session`."""
    return request.param


@pytest.fixture
def federated(session_kind):
    maker = sessions.federated_maker(session_kind)
    yield maker
    if session_kind != "sync":
        maker.close()


@pytest.fixture(params=[False, True], ids=["open", "owner-rules"])
def roads(request, federated):
    owner_rules = request.param
    defns, docs = definitions(owner_rules), documents()
    whole = connect("sqlite://")
    models.load(whole, defns, docs)
    fed_defns = located(defns)
    dbs = {name: request.getfixturevalue(fixture) for name, fixture in CONNECTIONS.items()}
    for source, db in dbs.items():
        here = [d for d in fed_defns if d["datasource"] == source]
        models.load(db, here, {d["name"]: docs[d["name"]] for d in here})
    one = Session(registry_of(defns), whole, ASYNC_FNS)
    fed = federated(registry_of(fed_defns), dbs, ASYNC_FNS)
    yield one, fed
    whole.close()


BY_ID = {"_id": 1}

CASES = [
    # many, cut at the root
    ("User(sort: @s) { name posts(sort: @ps) { title likes } }",
     {"s": BY_ID, "ps": BY_ID}, None),
    # one, two cuts deep: PostgreSQL -> SQLite -> MariaDB
    ("Post(sort: @s) { title author { name org { name address } } }", {"s": BY_ID}, None),
    # an array local field
    ("User(sort: @s) { name tagList(sort: @ts) { name color } }", {"s": BY_ID, "ts": BY_ID}, None),
    # every field of the root and of a cut relation, whose asynchronous column adds nothing
    ("User(sort: @s) { posts(sort: @ps) { } }", {"s": BY_ID, "ps": BY_ID}, None),
    # conditions on cut relations, a relation kept in its database with a sort and a limit
    ("Org(sort: @s) { name members(condition: @c, sort: @ms) { name age "
     "posts(sort: @ps) { title comments(sort: @cs, limit: @cl) { text stars } } } }",
     {"s": BY_ID, "c": {"age": {"$gte": 20}}, "ms": {"name": -1}, "ps": {"likes": -1},
      "cs": {"stars": -1}, "cl": 1}, None),
    # a root condition, sort and limit beside a cut relation
    ("User(condition: @c, sort: @s, limit: @l) { name posts(sort: @ps) { title } }",
     {"c": {"active": {"$ne": False}}, "s": {"name": 1}, "l": 3, "ps": BY_ID}, None),
    # computed aggregate columns of a unit over its own database's relation
    ("User(sort: @s) { name posts(sort: @ps) { title commentCount topStars } }",
     {"s": BY_ID, "ps": BY_ID}, None),
    # ... and of the root, beside a cut relation; a paged root with a relation kept in its
    # database runs in two phases
    ("Post(sort: @s) { title commentCount topStars author { name } }", {"s": BY_ID}, None),
    ("Post(sort: @s, skip: @k, limit: @l) { title comments(sort: @cs) { text } author { name } }",
     {"s": {"likes": -1}, "k": 1, "l": 2, "cs": BY_ID}, None),
    # an asynchronous column of the root, and of a cut relation
    ("Post(sort: @s) { headline author { name } }", {"s": BY_ID}, None),
    ("User(sort: @s) { name posts(sort: @ps) { headline } }", {"s": BY_ID, "ps": BY_ID}, None),
    # a cut below a relation its database kept
    ("Comment(sort: @s) { text post { title author { name } } }", {"s": BY_ID}, None),
    # a relation joined back the other way, one per child
    ("Post(sort: @s) { title comments(sort: @cs) { text post { title } } }",
     {"s": BY_ID, "cs": BY_ID}, None),
    # contexts: owner conditions on the root and on cut relations
    ("User(sort: @s) { name posts(sort: @ps) { title comments(sort: @cs) { text } } }",
     {"s": BY_ID, "ps": BY_ID, "cs": BY_ID}, MEMBER),
    ("Post(sort: @s) { title author { name } comments(sort: @cs) { text } }",
     {"s": BY_ID, "cs": BY_ID}, MEMBER),
    ("Post(sort: @s) { title author { name } }", {"s": BY_ID}, ADMIN),
    ("Org(sort: @s) { name members(sort: @ms) { name posts(sort: @ps) { title } } }",
     {"s": BY_ID, "ms": BY_ID, "ps": BY_ID}, {"internal": True}),
]


@pytest.mark.parametrize("gql, params, ctx", CASES)
def test_split_data_reads_like_one_database(roads, gql, params, ctx):
    one, fed = roads
    want = one.query(gql, params, ctx)
    with warnings.catch_warnings():
        # a sorted cut relation is reported, though grouping sorted rows keeps each order
        warnings.simplefilter("ignore", CoreWarning)
        got = fed.query(gql, params, ctx)
    same(got, want)
    assert want, "the case reads nothing: it would show no difference"


@pytest.mark.filterwarnings("ignore:跨源关系 User.posts 的 \\$sort")
def test_paging_of_a_cut_relation_is_reported(roads):
    one, fed = roads
    gql = "User(sort: @s) { name posts(sort: @ps, limit: @pl) { title } }"
    params = {"s": BY_ID, "ps": BY_ID, "pl": 100}
    with pytest.warns(CoreWarning, match="跨源关系 User.posts 的 \\$limit 无法按父下推"):
        got = fed.query(gql, params)
    # a limit above every parent's rows takes nothing away
    same(got, one.query(gql, params))


def test_units_of_one_query_run_on_their_own_connections(roads):
    _, fed = roads
    plan = fed.plan("Post(sort: @s) { title author { name org { name } } }", {"s": BY_ID})
    ran = []
    target = getattr(fed, "inner", fed)
    run_unit = target.run_unit
    target.run_unit = lambda source, unit: ran.append((source, unit["model"])) or run_unit(
        source, unit)
    fed.run_units(plan)
    assert sorted(ran) == [("crm", "Org"), ("default", "User"), ("reports", "Post")]


def test_a_source_without_connection_is_named(roads):
    _, fed = roads
    del fed.sessions["crm"]
    with pytest.raises(LookupError, match="no connection named 'crm'"):
        fed.query("User { name tagList { name } }")


def test_a_failing_unit_leaves_every_connection_usable(roads, mysql_db):
    one, fed = roads
    gql, params = "Post(sort: @s) { title author { name org { name } } }", {"s": BY_ID}
    table = ddl.quote_ident("mysql", "fedroad_orgs")
    mysql_db.execute(f"ALTER TABLE {table} RENAME TO {ddl.quote_ident('mysql', 'fedroad_gone')}")
    with pytest.raises(DatabaseError):
        fed.query(gql, params)
    mysql_db.execute(f"ALTER TABLE {ddl.quote_ident('mysql', 'fedroad_gone')} RENAME TO {table}")
    # the units of the other connections were over before the error came out
    same(fed.query(gql, params), one.query(gql, params))

