"""Grouping queries run through the host on SQLite, PostgreSQL and MariaDB.

Every answer is compared with the groups computed here from the same documents the way MongoDB
forms them: a missing and a null key fall in one group, $sum skips what is not a number (0 when
nothing is left), $avg/$min/$max skip missing and null values, a field count counts the
documents holding a value that is not null.
"""
import functools
import json

import pytest

import tamarind_py
from tamarind_host import ddl
from tamarind_host.session import Session

SALE = {
    "name": "GrpSale", "collection": "grp_sales", "timestamps": False,
    "fields": {"region": "string", "rep": "string", "amount": "int", "price": "number",
               "shipped": "boolean", "note": "string",
               "secret": {"type": "number", "read": ["hr"]}},
}
LOCKED = {"name": "GrpLocked", "collection": "grp_locked", "timestamps": False,
          "read": ["admin"], "fields": {"region": "string"}}

DOCS = [
    {"_id": "s1", "region": "north", "rep": "ann", "amount": 10, "price": 2.5, "shipped": True,
     "secret": 1},
    {"_id": "s2", "region": "north", "rep": "bob", "amount": 5, "price": 1.5, "shipped": False,
     "secret": 2},
    {"_id": "s3", "region": "south", "rep": "ann", "amount": 7, "shipped": True},
    {"_id": "s4", "region": "south", "rep": "cy", "amount": 3, "price": None},
    {"_id": "s5", "region": None, "rep": "bob", "amount": 1, "price": 4.25, "note": "x"},
    {"_id": "s6", "rep": "dee", "price": 0.5},
    # A group whose amounts are all missing: its sum is 0, as in MongoDB.
    {"_id": "s7", "region": "east", "rep": "ann"},
    {"_id": "s8", "region": "east", "rep": "eve", "amount": None, "note": "y"},
]

MEMBER = {"userId": "u1", "roles": ["member"]}
HR = {"userId": "u2", "roles": ["hr"]}


@pytest.fixture
def session(db):
    ddl.install(db, [SALE, LOCKED], replace=True)
    with db.transaction():
        for doc in DOCS:
            db.execute(*ddl.insert_document(db.backend, SALE, doc))
    reg = tamarind_py.Registry()
    reg.register(SALE)
    reg.register(LOCKED)
    return Session(reg, db)


# -- the groups as MongoDB forms them ----------------------------------------------------------

def _num(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def _accumulate(op, field, docs):
    if op == "$count":
        return len(docs) if field == "*" else sum(1 for d in docs if d.get(field) is not None)
    values = [d.get(field) for d in docs if d.get(field) is not None]
    if op == "$sum":
        return sum(v for v in values if _num(v))
    if not values:
        return None
    if op == "$avg":
        nums = [v for v in values if _num(v)]
        return sum(nums) / len(nums) if nums else None
    return min(values) if op == "$min" else max(values)


def _mongo_order(a, b, keys):
    for key, direction in keys:
        x, y = a.get(key), b.get(key)
        if x == y:
            continue
        if x is None or y is None:
            less = x is None
        else:
            less = x < y
        return (-1 if less else 1) * direction
    return 0


def reference(group, fields, having=None, sort=None, skip=0, limit=None, docs=DOCS):
    by, agg = group.get("by") or [], group.get("agg") or {}
    groups = {}
    for d in docs:
        groups.setdefault(tuple(d.get(k) for k in by), []).append(d)
    if not by and not groups:
        groups[()] = []
    rows = []
    for key, members in groups.items():
        row = dict(zip(by, key))
        for alias, spec in agg.items():
            (op, field), = spec.items()
            row[alias] = _accumulate(op, field, members)
        rows.append(row)
    if having:
        rows = [r for r in rows if having(r)]
    if sort:
        rows.sort(key=functools.cmp_to_key(lambda a, b: _mongo_order(a, b, sort)))
    rows = rows[skip:] if limit is None else rows[skip:skip + limit]
    return [{f: r[f] for f in fields} for r in rows]


def canon(rows, ordered):
    out = [json.dumps({k: (round(v, 9) if isinstance(v, float) else v) for k, v in r.items()},
                      sort_keys=True) for r in rows]
    return out if ordered else sorted(out)


def run(session, group, fields, having=None, sort=None, skip=None, limit=None, ctx=None):
    args = {"g": group, "h": having, "s": sort, "k": skip, "l": limit}
    names = {"g": "group", "h": "having", "s": "sort", "k": "skip", "l": "limit"}
    refs = ", ".join(f"{names[k]}: @{k}" for k, v in args.items() if v is not None)
    return session.query(f"GrpSale({refs}) {{ {' '.join(fields)} }}",
                         {k: v for k, v in args.items() if v is not None}, ctx)


ALL_OPS = {"n": {"$count": "*"}, "notes": {"$count": "note"}, "total": {"$sum": "amount"},
           "mean": {"$avg": "price"}, "lo": {"$min": "amount"}, "hi": {"$max": "price"},
           "first": {"$min": "rep"}}

# (group, fields, having (for the query, for the reference), sort, skip, limit)
QUERIES = [
    pytest.param({"by": ["region"], "agg": ALL_OPS}, ["region", *ALL_OPS], None, None, None,
                 None, id="every-accumulator"),
    pytest.param({"agg": ALL_OPS}, list(ALL_OPS), None, None, None, None, id="whole-table"),
    pytest.param({"by": ["region", "rep"], "agg": {"n": {"$count": "*"}}},
                 ["region", "rep", "n"], None, {"region": 1, "rep": -1}, None, None,
                 id="two-keys-sorted"),
    pytest.param({"by": ["region"], "agg": {"n": {"$count": "*"}, "t": {"$sum": "amount"}}},
                 ["region", "t"], ({"n": {"$gte": 2}}, lambda r: r["n"] >= 2), None, None,
                 None, id="having-on-unselected-alias"),
    pytest.param({"by": ["region"], "agg": {"n": {"$count": "*"}, "t": {"$sum": "amount"}}},
                 ["region", "n"],
                 ({"$or": [{"t": 0}, {"region": "north"}]},
                  lambda r: r["t"] == 0 or r["region"] == "north"),
                 {"region": 1}, None, None, id="having-or-key"),
    # Sorting by an alias that is not selected: the groups come in that alias's order.
    pytest.param({"by": ["region"], "agg": {"t": {"$sum": "amount"}, "n": {"$count": "*"}}},
                 ["region", "n"], None, {"t": -1}, None, None, id="sort-by-unselected-alias"),
    pytest.param({"by": ["region"]}, ["region"], None, {"region": 1}, 1, 2,
                 id="paged-null-group-first"),
    pytest.param({"by": ["region"]}, ["region"], None, {"region": -1}, None, None,
                 id="null-group-last-descending"),
    pytest.param({"by": ["shipped"], "agg": {"n": {"$count": "*"}}}, ["shipped", "n"], None,
                 {"shipped": 1}, None, None, id="boolean-key"),
    pytest.param({"by": ["region"], "agg": {"n": {"$count": "*"}}}, ["region", "n"],
                 ({"n": {"$gt": 99}}, lambda r: r["n"] > 99), None, None, None,
                 id="having-keeps-nothing"),
    # The smallest and largest of booleans are booleans (false before true).
    pytest.param({"by": ["region"],
                  "agg": {"lo": {"$min": "shipped"}, "hi": {"$max": "shipped"}}},
                 ["region", "lo", "hi"], ({"hi": True}, lambda r: r["hi"] is True), None, None,
                 None, id="boolean-min-max"),
]


@pytest.mark.parametrize("group, fields, having, sort, skip, limit", QUERIES)
def test_groups_agree_with_mongodb_semantics(session, group, fields, having, sort, skip, limit):
    got = run(session, group, fields, having and having[0], sort, skip, limit)
    want = reference(group, fields, having and having[1],
                     sort and [(k, -1 if v < 0 else 1) for k, v in sorted(sort.items())],
                     skip or 0, limit)
    assert canon(got, bool(sort)) == canon(want, bool(sort))


def test_whole_table_group_over_no_document(session):
    got = run(session, {"agg": {"n": {"$count": "*"}, "t": {"$sum": "amount"},
                                "m": {"$max": "price"}}}, ["n", "t", "m"])
    assert got == reference({"agg": {"n": {"$count": "*"}, "t": {"$sum": "amount"},
                                     "m": {"$max": "price"}}}, ["n", "t", "m"], docs=DOCS)
    empty = session.query("GrpSale(group: @g, condition: @c) { n t m }",
                          {"g": {"agg": {"n": {"$count": "*"}, "t": {"$sum": "amount"},
                                         "m": {"$max": "price"}}},
                           "c": {"rep": "nobody"}})
    assert empty == [{"n": 0, "t": 0, "m": None}]


def test_condition_filters_before_grouping(session):
    got = session.query("GrpSale(group: @g, condition: @c, sort: @s) { rep n }",
                        {"g": {"by": ["rep"], "agg": {"n": {"$count": "*"}}},
                         "c": {"amount": {"$gte": 3}}, "s": {"rep": 1}})
    assert got == reference({"by": ["rep"], "agg": {"n": {"$count": "*"}}}, ["rep", "n"],
                            sort=[("rep", 1)],
                            docs=[d for d in DOCS if (d.get("amount") or 0) >= 3])


# A hand-written pipeline is run as MongoDB runs it, or refused: never read differently.
PASSTHROUGH = [
    pytest.param([{"$group": {"_id": "$region", "n": {"$sum": 1}}},
                  {"$match": {"n": {"$gte": 2}}}, {"$match": {"_id": {"$ne": "north"}}},
                  {"$project": {"_id": 0, "region": "$_id", "n": 1}}],
                 [{"region": "south"}, {"region": "east"}, {"region": None}],
                 id="two-matches"),
    pytest.param([{"$group": {"_id": "$region", "n": {"$sum": 1}}}, {"$sort": {"_id": 1}},
                  {"$limit": 2}, {"$limit": 3},
                  {"$project": {"_id": 0, "region": "$_id"}}],
                 [{"region": None}, {"region": "east"}], id="two-limits"),
    pytest.param([{"$group": {"_id": "$region", "n": {"$sum": 1}}}, {"$sort": {"_id": 1}},
                  {"$limit": 3}, {"$skip": 2},
                  {"$project": {"_id": 0, "region": "$_id"}}],
                 [{"region": "north"}], id="skip-after-limit"),
]


@pytest.mark.parametrize("stages, want", PASSTHROUGH)
def test_passthrough_group_stages(session, stages, want):
    got = session.query("GrpSale(pipeline: @p) { region }", {"p": stages})
    ordered = any("$sort" in s for s in stages)
    assert canon(got, ordered) == canon(want, ordered)


def test_passthrough_paging_before_group_is_refused(session):
    with pytest.raises(RuntimeError) as e:
        session.query("GrpSale(pipeline: @p) { region }",
                      {"p": [{"$limit": 2}, {"$group": {"_id": "$region"}}]})
    assert str(e.value) == ("SQL 后端无法翻译 $group 之前的 $limit 阶段"
                            "（分组只读取根表经 $match 过滤的行），拒绝静默忽略")


# -- permissions: a member learns nothing through a group about what it may not read ------------

DENIED = "ERR_PERMISSION:无访问权限"
READS = [
    pytest.param("GrpSale(group: @g) { s }", {"g": {"agg": {"s": {"$sum": "secret"}}}}, MEMBER,
                 DENIED, id="sum-of-hidden"),
    pytest.param("GrpSale(group: @g) { secret }", {"g": {"by": ["secret"]}}, MEMBER, DENIED,
                 id="by-hidden"),
    pytest.param("GrpSale(group: @g) { n }", {"g": {"agg": {"n": {"$count": "secret"}}}},
                 MEMBER, DENIED, id="count-of-hidden"),
    pytest.param("GrpLocked(group: @g) { n }", {"g": {"agg": {"n": {"$count": "*"}}}}, MEMBER,
                 DENIED, id="unreadable-model"),
    pytest.param("GrpSale(group: @g, condition: @c) { n }",
                 {"g": {"agg": {"n": {"$count": "*"}}}, "c": {"secret": {"$gt": 1}}}, MEMBER,
                 DENIED, id="condition-on-hidden"),
    pytest.param("GrpSale(group: @g) { s }", {"g": {"agg": {"s": {"$sum": "secret"}}}}, HR,
                 [{"s": 3}], id="hr-reads-the-sum"),
]


@pytest.mark.parametrize("gql, params, ctx, want", READS)
def test_group_reads(session, gql, params, ctx, want):
    if want == DENIED:
        with pytest.raises(RuntimeError) as e:
            session.query(gql, params, ctx)
        assert str(e.value).startswith("ERR_PERMISSION:")
    else:
        assert session.query(gql, params, ctx) == want
