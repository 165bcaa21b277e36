"""What a caller reads equals what its rules allow, on every read route and every backend.

Each route runs once with the internal context (everything) and once with the caller's; the
caller's expected documents are the internal ones cut down in plain Python by the rules declared
below (`allowed`), so the engine is checked against a second, independent reading of the rules.
A refusal is expected exactly where the rules leave nothing to answer with, and carries its code.
"""

import json

import pytest

import tamarind_py
from tamarind_host import ddl
from tamarind_host.session import Session

# Every case runs on Session and on AsyncSession.
pytestmark = pytest.mark.usefixtures("session_kind")

HR, ADMIN, CREATOR = ["hr"], ["admin"], ["creator"]

USER = {
    "name": "User", "collection": "pm_users", "timestamps": False,
    "fields": {"name": "string", "email": "string",
               "salary": {"type": "number", "read": HR},
               "meta": {"type": "object", "read": ADMIN, "fields": {"pin": "int"}}},
    "relations": {
        "posts": {"model": "Post", "type": "many", "localField": "_id",
                  "foreignField": "authorId"},
        "hidden": {"model": "Post", "type": "many", "localField": "_id",
                   "foreignField": "authorId", "read": ADMIN},
    },
    "computes": {"postCount": {"agg": {"$count": "posts"}},
                 "scoreSum": {"agg": {"$sum": "posts.score"}},
                 "adminCount": {"agg": {"$count": "posts"}, "read": ADMIN}},
}
POST = {
    "name": "Post", "collection": "pm_posts", "timestamps": False, "read": CREATOR,
    "fields": {"title": "string", "authorId": "string", "createdBy": "string",
               "score": {"type": "number", "read": ADMIN}},
    "relations": {
        "author": {"model": "User", "type": "one", "localField": "authorId",
                   "foreignField": "_id"},
        "comments": {"model": "Comment", "type": "many", "localField": "_id",
                     "foreignField": "postId"},
    },
}
COMMENT = {
    "name": "Comment", "collection": "pm_comments", "timestamps": False,
    "fields": {"postId": "string", "text": "string", "note": {"type": "string", "read": HR}},
}
SECRET = {"name": "Secret", "collection": "pm_secrets", "timestamps": False, "read": ADMIN,
          "fields": {"code": "string"}}
MODELS = [USER, POST, COMMENT, SECRET]
RULES = {m["name"]: m for m in MODELS}

DOCS = {
    "User": [
        {"_id": "u1", "name": "Alice", "email": "a@x", "salary": 100, "meta": {"pin": 1111}},
        {"_id": "u2", "name": "Bob", "email": "b@x", "salary": 900, "meta": {"pin": 2222}},
        {"_id": "u3", "name": "Carol", "salary": 500},
        # a caller's own value equal to the phase-one marker
        {"_id": "u6", "name": "{{phase1.ids}}", "salary": 50},
    ],
    "Post": [
        {"_id": "p1", "title": "A1", "authorId": "u1", "createdBy": "u1", "score": 5},
        {"_id": "p2", "title": "A2", "authorId": "u1", "createdBy": "u1", "score": 7},
        {"_id": "p3", "title": "B1", "authorId": "u2", "createdBy": "u2", "score": 9},
        {"_id": "p4", "title": "C1", "authorId": "u3", "createdBy": "u3", "score": 1},
        # written by u2 about u1: the owner is the creator, not the author
        {"_id": "p5", "title": "B2", "authorId": "u1", "createdBy": "u2", "score": 3},
        {"_id": "p6", "title": "{{phase1.ids}}", "authorId": "u1", "createdBy": "u1", "score": 2},
    ],
    "Comment": [
        {"_id": "c1", "postId": "p1", "text": "x", "note": "n1"},
        {"_id": "c2", "postId": "p3", "text": "y", "note": "n2"},
        {"_id": "c3", "postId": "p5", "text": "z", "note": "n3"},
    ],
    "Secret": [{"_id": "s1", "code": "TOPSECRET"}],
}

INTERNAL = tamarind_py.system_context()
MEMBER = {"userId": "u1", "roles": ["member"]}
CONTEXTS = [
    pytest.param({"userId": "g1", "roles": ["guest"]}, id="guest"),
    pytest.param(MEMBER, id="member"),
    pytest.param({"userId": "u2", "roles": ["member"]}, id="owner u2"),
    pytest.param({"userId": "u3", "roles": ["hr"]}, id="hr"),
    pytest.param({"userId": "a9", "roles": ["admin"]}, id="admin"),
    pytest.param(INTERNAL, id="internal"),
    pytest.param({"userId": 7, "roles": ["member"]}, id="userId number"),
    pytest.param({"userId": "", "roles": ["member"]}, id="userId empty"),
    pytest.param({"userId": ["u1"], "roles": ["hr"]}, id="userId list"),
    pytest.param({"userId": "u1", "roles": ["member"], "internal": "no"}, id="internal 'no'"),
    pytest.param({"userId": "u1", "roles": ["member"], "internal": "false"},
                 id="internal 'false'"),
    pytest.param({"userId": "u1", "roles": ["member"], "internal": 1}, id="internal 1"),
    pytest.param({"userId": "u1", "roles": ["member"], "internal": []}, id="internal []"),
]


# -- the rules, read a second time in plain Python ------------------------------------------------

def allowed(ctx, rule, doc=None):
    if ctx.get("internal") is True:
        return True
    roles = [r for r in ctx["roles"] if isinstance(r, str)] if isinstance(
        ctx.get("roles"), list) else []
    if not rule:
        return "guest" not in roles
    if "admin" in roles or "super_admin" in roles:
        return True
    if any(r in roles for r in rule if r != "creator"):
        return True
    uid = ctx.get("userId") if isinstance(ctx.get("userId"), str) else ""
    return "creator" in rule and uid != "" and (doc is None or doc.get("createdBy") == uid)


def model_readable(ctx, model):
    return allowed(ctx, RULES[model].get("read"))


def field_readable(ctx, model, field):
    decl = RULES[model]["fields"].get(field.split(".")[0])
    return not isinstance(decl, dict) or decl.get("read") is None or allowed(ctx, decl["read"])


def stored(model, doc):
    """The document as loaded: a read may not carry the `createdBy` its owner rule needs."""
    return next((d for d in DOCS[model] if d["_id"] == doc.get("_id")), doc)


def trim(ctx, model, doc, nested=None):
    """The document as `ctx` may see it; `nested` maps relation names to their models."""
    out = {}
    for key, value in doc.items():
        if nested and key in nested:
            target = nested[key]
            if isinstance(value, list):
                out[key] = [trim(ctx, target[0], d, target[1]) for d in value
                            if allowed(ctx, RULES[target[0]].get("read"), stored(target[0], d))]
            elif value is not None and allowed(ctx, RULES[target[0]].get("read"),
                                               stored(target[0], value)):
                out[key] = trim(ctx, target[0], value, target[1])
        elif key == "_id" or field_readable(ctx, model, key):
            out[key] = value
    return out


def unordered(value):
    """Related documents come in no defined order: compare them as multisets."""
    if isinstance(value, dict):
        return {k: unordered(v) for k, v in value.items()}
    if isinstance(value, list):
        return sorted((unordered(v) for v in value), key=lambda d: json.dumps(d, sort_keys=True))
    return value


def by_id(docs):
    return unordered(list(docs))


PERM = "ERR_PERMISSION:"


def outcome(call):
    """The documents a call returns, or the code its refusal carries."""
    try:
        return call()
    except RuntimeError as e:
        assert str(e).startswith(PERM), str(e)
        return PERM


@pytest.fixture
def session(db):
    reg = tamarind_py.Registry()
    for m in MODELS:
        reg.register(m)
    ddl.install(db, MODELS, replace=True)
    with db.transaction():
        for name, docs in DOCS.items():
            for doc in docs:
                db.execute(*ddl.insert_document(db.backend, RULES[name], doc))
    return Session(reg, db)


# -- routes whose documents are the internal ones, cut down ------------------------------------

ROUTES = [
    # (gql, params, root model, nested relation models)
    ("User { name email salary meta.pin }", None, "User", None),
    ("User { name meta { pin } }", None, "User", None),
    # no plain field: every field the caller may read, never the whole row
    ("User { posts { title } }", None, "User", {"posts": ("Post", None)}),
    ("User { name posts { title score } }", None, "User", {"posts": ("Post", None)}),
    ("User { name posts { _id } }", None, "User", {"posts": ("Post", None)}),
    ("User { name posts { title comments { text note } } }", None, "User",
     {"posts": ("Post", {"comments": ("Comment", None)})}),
    ("Post { title author { name salary meta.pin } }", None, "Post",
     {"author": ("User", None)}),
    ("Post { title comments { } }", None, "Post", {"comments": ("Comment", None)}),
    # paged root with relations: the two-phase road
    ("User(sort: @s, limit: @l) { name salary posts { title score } }",
     {"s": {"name": 1}, "l": 3}, "User", {"posts": ("Post", None)}),
    ("User(condition: @c) { name salary }", {"c": {"name": {"$in": ["Alice", "Bob"]}}}, "User",
     None),
    ("Secret { code }", None, "Secret", None),
    # a passthrough $lookup that is exactly a relation gets that relation's rules
    ("User(pipeline: @p) { _id }",
     {"p": [{"$lookup": {"from": "pm_posts", "localField": "_id", "foreignField": "authorId",
                         "as": "posts"}}]}, "User", {"posts": ("Post", None)}),
]


def expected_docs(full, ctx, model, nested):
    if not model_readable(ctx, model):
        return PERM
    if nested and any(not model_readable(ctx, m) for m, _ in nested.values()):
        return PERM
    if nested:
        inner = [n for _, n in nested.values() if n]
        if any(not model_readable(ctx, m) for n in inner for m, _ in n.values()):
            return PERM
    return by_id(trim(ctx, model, d, nested) for d in full
                 if allowed(ctx, RULES[model].get("read"), stored(model, d)))


def fetched(session, gql, params, ctx):
    """The documents as the database hands them over, before finishing trims them: what the
    plan and its SQL read is what must hold nothing hidden."""
    return session.run_plan(session.registry.plan_query(gql, params, ctx))


@pytest.mark.parametrize("ctx", CONTEXTS)
@pytest.mark.parametrize("gql, params, model, nested", ROUTES)
def test_query_equals_what_the_rules_allow(session, ctx, gql, params, model, nested):
    full = fetched(session, gql, params, INTERNAL)
    got = outcome(lambda: fetched(session, gql, params, ctx))
    want = expected_docs(full, ctx, model, nested)
    assert (got if got == PERM else by_id(got)) == want
    # Finishing adds defaults at most: never a stored value the fetched documents lack (every
    # hidden value in the fixture differs from a type's zero).
    finished = outcome(lambda: session.query(gql, params, ctx))
    assert (finished == PERM) == (got == PERM)
    if got != PERM:
        added = leaves(finished) - leaves(got)
        assert all(v in ZEROS for _, v in added), added


ZEROS = {"0", '""', "false", "null"}


def leaves(value, path=""):
    """Every (path, scalar) a value holds, list positions left out."""
    if isinstance(value, dict):
        return set().union(*(leaves(v, f"{path}.{k}") for k, v in value.items()))
    if isinstance(value, list):
        return set().union(*(leaves(v, path) for v in value))
    return {(path, json.dumps(value))}


@pytest.mark.parametrize("ctx", CONTEXTS)
def test_query_one_and_with_count(session, ctx):
    gql = "Post(condition: @c, sort: @s) { title score }"
    params = {"c": {"title": {"$ne": "zz"}}, "s": {"title": -1}}
    full = session.query(gql, params, INTERNAL)
    want = expected_docs(full, ctx, "Post", None)
    if want == PERM:
        assert outcome(lambda: session.query_one(gql, params, ctx)) == PERM
        assert outcome(lambda: session.query_with_count(gql, params, ctx)) == PERM
        return
    ordered = [trim(ctx, "Post", d) for d in full if allowed(ctx, POST["read"], stored("Post", d))]
    assert session.query_one(gql, params, ctx) == (ordered[0] if ordered else None)
    page = session.query_with_count(gql, {**params, "page": 0, "pageSize": 2}, ctx)
    assert page["items"] == ordered[:2]
    assert page["total"] == len(ordered)
    assert page["hasMore"] == (len(ordered) > 2)


@pytest.mark.parametrize("ctx", CONTEXTS)
@pytest.mark.parametrize("model, condition", [
    ("Post", None),
    ("Post", {"title": {"$regex": "^A"}}),
    ("Secret", {"code": "TOPSECRET"}),
    ("Secret", None),
    ("User", {"name": "Bob"}),
])
def test_count_and_exists(session, ctx, model, condition):
    rows = [d for d in DOCS[model] if all(d.get(k) == v for k, v in (condition or {}).items()
                                          if isinstance(v, str))]
    if condition and "$regex" in str(condition):
        rows = [d for d in DOCS[model] if d["title"].startswith("A")]
    if not model_readable(ctx, model):
        assert outcome(lambda: session.count(model, condition, ctx)) == PERM
        assert outcome(lambda: session.exists(model, condition, ctx)) == PERM
        return
    visible = [d for d in rows if allowed(ctx, RULES[model].get("read"), d)]
    assert session.count(model, condition, ctx) == len(visible)
    assert session.exists(model, condition, ctx) == bool(visible)


@pytest.mark.parametrize("ctx", CONTEXTS)
@pytest.mark.parametrize("column, relation_field", [("postCount", None),
                                                    ("scoreSum", "score")])
def test_computed_aggregate_columns(session, ctx, column, relation_field):
    gql = f"User {{ name {column} }}"
    got = outcome(lambda: session.query(gql, None, ctx))
    if not model_readable(ctx, "User") or not model_readable(ctx, "Post") or (
            relation_field and not field_readable(ctx, "Post", relation_field)):
        assert got == PERM
        return
    want = {}
    for user in DOCS["User"]:
        posts = [p for p in DOCS["Post"] if p["authorId"] == user["_id"]
                 and allowed(ctx, POST["read"], p)]
        want[user["_id"]] = (len(posts) if column == "postCount"
                             else sum(p["score"] for p in posts) if posts else None)
    assert {d["_id"]: d.get(column) for d in got} == want
    # the related rows an aggregate reads never come back themselves
    assert all(set(d) <= {"_id", "name", "email", "salary", "meta", column} for d in got)


# -- refusals: what the caller writes may not read what its rules hide -------------------------

HIDDEN = [
    # (route, gql or model, params or condition) -- every one names salary/meta/score/hidden
    ("query", "User(condition: @c) { name }", {"c": {"salary": {"$gt": 500}}}, "salary"),
    ("query", "User(condition: @c) { name }",
     {"c": {"$or": [{"name": "x"}, {"salary": {"$gt": 500}}]}}, "salary"),
    ("query", "User(condition: @c) { name }", {"c": {"$nor": [{"salary": 100}]}}, "salary"),
    ("query", "User(condition: @c) { name }",
     {"c": {"$and": [{"name": {"$ne": "x"}}, {"meta.pin": {"$gt": 2000}}]}}, "meta.pin"),
    ("query", "User(condition: @c) { name }", {"c": {"salary": {"$not": {"$lt": 500}}}}, "salary"),
    ("query", "User(condition: @c) { name }", {"c": {"email": "a@x", "meta": {"pin": 1}}},
     "meta"),
    ("query", "User(condition: @c) { name }",
     {"c": {"$expr": {"$gt": ["$salary", 500]}}}, "salary"),
    ("query", "User(sort: @s) { name }", {"s": {"salary": -1}}, "salary"),
    ("query", "User(sort: @s) { name }", {"s": {"meta.pin": 1}}, "meta.pin"),
    ("query", "User(sort: @s) { name adminCount }", {"s": {"adminCount": -1}}, "adminCount"),
    ("query", "Post(sort: @s) { title }", {"s": {"author.salary": 1}}, "salary"),
    ("query", "User { name posts(sort: @s) { title } }", {"s": {"score": -1}}, "score"),
    ("query", "User { name posts(condition: @c) { title } }", {"c": {"score": {"$gt": 4}}},
     "score"),
    ("query", "Post { title author(condition: @c) { name } }",
     {"c": {"$or": [{"salary": {"$gt": 1}}]}}, "salary"),
    ("query", "User(pipeline: @p) { name }", {"p": [{"$match": {"salary": {"$gt": 500}}}]},
     "salary"),
    ("query", "User(pipeline: @p) { name }", {"p": [{"$sort": {"salary": 1}}]}, "salary"),
    ("query", "User(condition: @c) { name }",
     {"c": {"$expr": {"$gt": [{"$size": "$hidden"}, 0]}}}, "hidden"),
    ("query_with_count", "User(condition: @c) { name }", {"c": {"salary": {"$gt": 500}}},
     "salary"),
    ("query_one", "User(condition: @c) { name }", {"c": {"salary": 900}}, "salary"),
    ("count", "User", {"salary": {"$gt": 500}}, "salary"),
    ("count", "User", {"$or": [{"meta.pin": 2222}]}, "meta.pin"),
    ("exists", "User", {"salary": 900}, "salary"),
    # passthrough stages that read another collection or cannot be checked
    ("query", "User(pipeline: @p) { name }",
     {"p": [{"$lookup": {"from": "pm_secrets", "as": "loot", "pipeline": []}}]}, "$lookup"),
    ("query", "User(pipeline: @p) { name }",
     {"p": [{"$lookup": {"from": "pm_posts", "localField": "_id", "foreignField": "authorId",
                         "as": "hidden"}}]}, "hidden"),
    ("query", "User(pipeline: @p) { name }",
     {"p": [{"$lookup": {"from": "pm_posts", "as": "posts", "pipeline": []}}]}, "$lookup"),
    ("query", "User(pipeline: @p) { name }",
     {"p": [{"$lookup": {"from": "pm_posts", "localField": "_id", "foreignField": "authorId",
                         "as": "_postCount"}}, {"$addFields": {"postCount": 1}}]}, "$lookup"),
    ("query", "User(pipeline: @p) { name }",
     {"p": [{"$unionWith": {"coll": "pm_secrets"}}]}, "$unionWith"),
    ("query", "User(pipeline: @p) { name }",
     {"p": [{"$graphLookup": {"from": "pm_secrets"}}]}, "$graphLookup"),
    ("query", "User(pipeline: @p) { name }",
     {"p": [{"$addFields": {"name": "$salary"}}]}, "$addFields"),
    ("query", "User(pipeline: @p) { name }", {"p": [{"$facet": {"a": []}}]}, "$facet"),
]


POSTS_LOOKUP = {"$lookup": {"from": "pm_posts", "localField": "_id", "foreignField": "authorId",
                            "as": "posts"}}

# Keys through a relation; the SQL backends cannot run these at all yet, so they only refuse.
HIDDEN_THROUGH_RELATIONS = [
    ("query", "User(pipeline: @p) { name }",
     {"p": [POSTS_LOOKUP, {"$match": {"posts.score": {"$gt": 4}}}]}, "score"),
    ("query", "Post(condition: @c) { title }", {"c": {"author.meta.pin": 1111}}, "meta.pin"),
    ("query", "User(pipeline: @p) { name }",
     {"p": [POSTS_LOOKUP, {"$match": {"posts": {"$elemMatch": {"score": {"$gt": 4}}}}}]},
     "score"),
    # whole related documents hold hidden fields: comparing or ordering by them reads those
    ("query", "User(pipeline: @p) { name }",
     {"p": [POSTS_LOOKUP, {"$match": {"posts": {"_id": "p1", "title": "A1", "score": 5}}}]},
     "posts"),
    ("query", "User(pipeline: @p) { name }",
     {"p": [POSTS_LOOKUP, {"$match": {"posts": {"$in": [{"_id": "p1", "score": 5}]}}}]}, "posts"),
    ("query", "User(pipeline: @p) { name }", {"p": [POSTS_LOOKUP, {"$sort": {"posts": 1}}]},
     "posts"),
]


@pytest.mark.parametrize("stage", [
    {"$match": {"posts": {"$size": 2}}},
    {"$match": {"posts": {"$elemMatch": {"title": "A1"}}}},
    {"$match": {"posts.title": "A1"}},
    {"$unwind": "$posts"},
])
def test_reads_through_a_readable_relation_plan(session, stage):
    plan = session.registry.plan_query("User(pipeline: @p) { name }",
                                       {"p": [POSTS_LOOKUP, stage]}, MEMBER)
    assert stage in plan["commands"][0]["pipeline"]


def run_route(session, route, what, args, ctx):
    if route == "count":
        return session.count(what, args, ctx)
    if route == "exists":
        return session.exists(what, args, ctx)
    return getattr(session, route)(what, args, ctx)


@pytest.mark.parametrize("route, what, args, name", HIDDEN + HIDDEN_THROUGH_RELATIONS)
def test_hidden_keys_are_refused_by_name(session, route, what, args, name):
    with pytest.raises(RuntimeError) as e:
        run_route(session, route, what, args, MEMBER)
    assert str(e.value).startswith(PERM) and name in str(e.value)


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("route, what, args, name", HIDDEN)
def test_hidden_keys_answer_the_internal_context(session, route, what, args, name):
    # the same requests are sound: they fail only for the caller who may not read the keys
    # (SQL backends refuse some stages outright; those refusals carry no permission code)
    try:
        run_route(session, route, what, args, INTERNAL)
    except RuntimeError as e:
        assert not str(e).startswith(PERM)


@pytest.mark.parametrize("gql, params, want", [
    ("User(condition: @c) { name }", {"c": {"salary": {"$gt": 400}}}, ["u2", "u3"]),
    ("User(sort: @s) { name }", {"s": {"salary": -1}}, ["u2", "u3", "u1", "u6"]),
    ("User { name posts(condition: @c) { title } }", {"c": {"title": "A1"}}, None),
])
def test_a_reader_of_the_field_may_use_it(session, gql, params, want):
    hr = {"userId": "u3", "roles": ["hr"]}
    got = session.query(gql, params, hr)
    if want is not None:
        assert [d["_id"] for d in got] == want if "sort" in gql else sorted(
            d["_id"] for d in got) == want
    else:
        # hr owns only p4, so the relation condition finds nothing of u1's
        assert all(d["posts"] == [] for d in got)


def test_relation_form_lookup_gets_the_relation_rules(session):
    p = [{"$lookup": {"from": "pm_posts", "localField": "_id", "foreignField": "authorId",
                      "as": "posts"}}]
    plan = session.registry.plan_query("User(pipeline: @p) { _id }", {"p": p}, MEMBER)
    stages = plan["commands"][0]["pipeline"]
    lookup = next(s["$lookup"] for s in stages if "$lookup" in s)
    assert lookup["as"] == "posts" and lookup["from"] == "pm_posts"
    sub = lookup["pipeline"]
    assert {"createdBy": "u1"} in sub[0]["$match"]["$and"]
    assert sub[-1] == {"$project": {"_id": 1, "authorId": 1, "createdBy": 1, "title": 1}}


@pytest.mark.parametrize("ctx", [INTERNAL, MEMBER])
def test_the_phase_one_marker_is_not_forgeable(session, ctx):
    # Paging the root makes the plan two-phase: the relation condition sits in phase 2, where
    # only the planner's own slot may take the ids.
    gql = "User(condition: @c{}) {{ name posts(condition: @pc) {{ title }} }}"
    params = {"c": {"_id": {"$in": ["u1", "u6"]}}, "pc": {"title": "{{phase1.ids}}"}, "l": 5}
    paged = session.query(gql.format(", limit: @l"), params, ctx)
    whole = session.query(gql.format(""), params, ctx)
    assert session.registry.plan_query(gql.format(", limit: @l"), params, ctx)["mode"] == \
        "two_phase"
    marked = [{"title": "{{phase1.ids}}"}]
    assert by_id(paged) == by_id(whole) == by_id([
        {"_id": "u1", "name": "Alice", "posts": marked},
        {"_id": "u6", "name": "{{phase1.ids}}", "posts": []}])


@pytest.mark.parametrize("ctx", ["u1", ["u1"], 5])
def test_a_context_that_is_not_a_dict_is_refused(session, ctx):
    for call in (lambda: session.query("Secret { code }", None, ctx),
                 lambda: session.count("Secret", None, ctx),
                 lambda: session.exists("Secret", {"code": "TOPSECRET"}, ctx)):
        with pytest.raises(TypeError, match="ctx"):
            call()


# -- grouping: the groups of the documents the caller may read, or a refusal --------------------

GROUPS = [
    # (model, group, selected); every aggregate field and key follows its read rule
    ("Post", {"by": ["authorId"], "agg": {"n": {"$count": "*"}}}, ["authorId", "n"]),
    ("Post", {"agg": {"n": {"$count": "*"}, "top": {"$max": "score"}}}, ["n", "top"]),
    ("Post", {"by": ["score"]}, ["score"]),
    ("User", {"by": ["name"], "agg": {"s": {"$sum": "salary"}}}, ["name", "s"]),
    ("User", {"agg": {"n": {"$count": "*"}}}, ["n"]),
    ("Secret", {"by": ["code"]}, ["code"]),
]


def expected_groups(ctx, model, group, selected):
    fields = [*(group.get("by") or []),
              *(f for acc in (group.get("agg") or {}).values() for f in acc.values())]
    if not model_readable(ctx, model) or any(
            f != "*" and not field_readable(ctx, model, f) for f in fields):
        return PERM
    docs = [d for d in DOCS[model] if allowed(ctx, RULES[model].get("read"), d)]
    by = group.get("by") or []
    groups = {}
    for d in docs:
        groups.setdefault(tuple(d.get(k) for k in by), []).append(d)
    if not by and not groups:
        groups[()] = []
    rows = []
    for key, members in groups.items():
        row = dict(zip(by, key))
        for alias, spec in (group.get("agg") or {}).items():
            (op, field), = spec.items()
            values = members if field == "*" else \
                [m[field] for m in members if m.get(field) is not None]
            fold = {"$count": len, "$sum": sum, "$max": lambda v: max(v, default=None)}[op]
            row[alias] = fold(values)
        rows.append({k: row[k] for k in selected})
    return unordered(rows)


@pytest.mark.parametrize("ctx", CONTEXTS)
@pytest.mark.parametrize("model, group, selected", GROUPS)
def test_groups_equal_what_the_rules_allow(session, ctx, model, group, selected):
    gql = f"{model}(group: @g) {{ {' '.join(selected)} }}"
    got = outcome(lambda: session.query(gql, {"g": group}, ctx))
    assert (got if got == PERM else unordered(got)) == \
        expected_groups(ctx, model, group, selected)
# -- models of an existing database, with rules laid over them ----------------------------------

EXISTING = ["CREATE TABLE pm_staff (id INTEGER PRIMARY KEY, name TEXT, salary INTEGER)",
            "CREATE TABLE pm_vault (id INTEGER PRIMARY KEY, code TEXT)",
            "INSERT INTO pm_staff (id, name, salary) VALUES (1, 'Ann', 700), (2, 'Bo', NULL)",
            "INSERT INTO pm_vault (id, code) VALUES (1, 'TOPSECRET')"]
OVERLAY = [{"name": "pm_staff", "fields": {"salary": {"type": "number", "read": HR}}},
           {"name": "pm_vault", "read": ADMIN}]


@pytest.mark.parametrize("ctx", CONTEXTS)
@pytest.mark.parametrize("model, gql", [("pm_staff", "pm_staff { name salary }"),
                                        ("pm_staff", "pm_staff(condition: @c) { name }"),
                                        ("pm_vault", "pm_vault { code }")])
def test_existing_tables_follow_their_overlay(db, ctx, model, gql):
    from tamarind_host import catalogue

    for text in EXISTING:
        db.execute(text)
    reg = tamarind_py.Registry()
    defs = reg.merge_schema(catalogue.models(reg, db), OVERLAY)
    for d in defs:
        reg.register(d)
    rules = {d["name"]: d for d in defs}
    s = Session(reg, db)
    params = {"c": {"salary": {"$gt": 100}}}
    full = s.run_plan(reg.plan_query(gql, params, INTERNAL))
    got = outcome(lambda: s.run_plan(reg.plan_query(gql, params, ctx)))
    if not allowed(ctx, rules[model].get("read")):
        want = PERM
    elif "condition" in gql and not allowed(ctx, HR):
        # A condition on a field the caller may not read is refused, not answered.
        want = PERM
    else:
        fields = rules[model]["fields"]
        want = by_id({k: v for k, v in d.items() if not isinstance(fields.get(k), dict)
                      or fields[k].get("read") is None or allowed(ctx, fields[k]["read"])}
                     for d in full)
    assert (got if got == PERM else by_id(got)) == want
# -- the same routes with the posts and comments in another database ---------------------------

@pytest.fixture
def federated(db):
    from tamarind_host.db import connect
    from tamarind_host.federation import FederatedSession

    apart = {"Post", "Comment"}
    located = [{**m, "datasource": "reports"} if m["name"] in apart else m for m in MODELS]
    reg = tamarind_py.Registry()
    for m in located:
        reg.register(m)
    reports = connect("sqlite://")
    for target, names in ((db, set(RULES) - apart), (reports, apart)):
        ddl.install(target, [RULES[n] for n in names], replace=True)
        with target.transaction():
            for name in names:
                for doc in DOCS[name]:
                    target.execute(*ddl.insert_document(target.backend, RULES[name], doc))
    yield FederatedSession(reg, {"default": db, "reports": reports})
    reports.close()


def fetched_apart(fed, gql, params, ctx):
    """The joined documents before finishing: what the units read and the merge attached."""
    plan = fed.plan(gql, params, ctx)
    return fed.registry.merge_federated(plan, fed.run_units(plan))


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("ctx", CONTEXTS)
# (a passthrough $lookup into the other database is refused outright)
@pytest.mark.parametrize("gql, params, model, nested", [r for r in ROUTES if "pipeline" not in r[0]])
def test_federated_query_equals_what_the_rules_allow(federated, ctx, gql, params, model, nested):
    full = fetched_apart(federated, gql, params, INTERNAL)
    got = outcome(lambda: fetched_apart(federated, gql, params, ctx))
    assert (got if got == PERM else by_id(got)) == expected_docs(full, ctx, model, nested)
    finished = outcome(lambda: federated.query(gql, params, ctx))
    assert (finished == PERM) == (got == PERM)
    if got != PERM:
        added = leaves(finished) - leaves(got)
        assert all(v in ZEROS for _, v in added), added


@pytest.mark.parametrize("route, what, args, name",
                         [h for h in HIDDEN if h[0] == "query"] + HIDDEN_THROUGH_RELATIONS)
def test_federated_hidden_keys_are_refused_by_name(federated, route, what, args, name):
    with pytest.raises(RuntimeError) as e:
        federated.plan(what, args, MEMBER)
    assert str(e.value).startswith(PERM) and name in str(e.value)
# -- relation aggregate predicates: facts about related documents --------------------------------

def _visible_posts(ctx, user):
    return [p for p in DOCS["Post"] if p["authorId"] == user["_id"]
            and allowed(ctx, POST["read"], p)]


def _comments(ctx, post):
    return [c for c in DOCS["Comment"] if c["postId"] == post["_id"]
            and allowed(ctx, COMMENT.get("read"), c)]


# (condition, what it reads as (model, field) pairs, the relations it reads, the test on the
# posts the caller may count)
PREDICATES = [
    ({"posts": {"$count": {"$gte": 2}}}, [], ["posts"], lambda ctx, ps: len(ps) >= 2),
    ({"posts": {"$count": {"$eq": 0}}}, [], ["posts"], lambda ctx, ps: not ps),
    ({"$not": {"posts": {"$exists": True}}}, [], ["posts"], lambda ctx, ps: not ps),
    ({"posts": {"$filter": {"title": {"$regex": "^A"}}, "$count": {"$lt": 2}}},
     [("Post", "title")], ["posts"],
     lambda ctx, ps: sum(p["title"].startswith("A") for p in ps) < 2),
    ({"posts": {"$sum": {"$of": "score", "$gt": 6}}}, [("Post", "score")], ["posts"],
     lambda ctx, ps: sum(p["score"] for p in ps) > 6),
    ({"posts": {"agg": {"m": {"$max": "score"}}, "having": {"m": {"$gte": 7}}}},
     [("Post", "score")], ["posts"], lambda ctx, ps: max((p["score"] for p in ps), default=0) >= 7),
    ({"hidden": {"$exists": True}}, [], ["hidden"], lambda ctx, ps: bool(ps)),
    ({"posts": {"$filter": {"comments.note": "n1"}, "$exists": True}},
     [("Comment", "note")], ["posts", "comments"],
     lambda ctx, ps: any(c["note"] == "n1" for p in ps for c in _comments(ctx, p))),
    ({"posts": {"$filter": {"comments.text": {"$ne": "zz"}}, "$count": {"$eq": 1}}},
     [("Comment", "text")], ["posts", "comments"],
     # no comment of the post says "zz": also a post without comments, as MongoDB reads it
     lambda ctx, ps: sum(all(c["text"] != "zz" for c in _comments(ctx, p)) for p in ps) == 1),
]
RELATION_RULES = {"posts": None, "hidden": ADMIN, "comments": None}


@pytest.mark.parametrize("ctx", CONTEXTS)
@pytest.mark.parametrize("condition, reads, relations, holds", PREDICATES)
def test_relation_predicates_count_what_the_rules_allow(session, ctx, condition, reads,
                                                        relations, holds):
    gql = "User(condition: @c) { name }"
    got = outcome(lambda: fetched(session, gql, {"c": condition}, ctx))
    readable = (model_readable(ctx, "User") and model_readable(ctx, "Post")
                and all(allowed(ctx, RELATION_RULES[r]) or RELATION_RULES[r] is None
                        for r in relations)
                and ("comments" not in relations or model_readable(ctx, "Comment"))
                and all(field_readable(ctx, m, f) for m, f in reads))
    if not readable:
        assert got == PERM
        return
    want = sorted(u["_id"] for u in DOCS["User"] if holds(ctx, _visible_posts(ctx, u)))
    assert sorted(d["_id"] for d in got) == want
