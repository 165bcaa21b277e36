"""Queries across databases: data sources, fetch units and join edges, and the in-memory join."""
import json
import random

import pytest

from checks import fails, registry_of, same

USER = {"name": "User", "collection": "users",
        "fields": {"name": "string", "orgId": "string", "tagIds": "array"},
        "relations": {
            "orders": {"model": "Order", "type": "many", "localField": "_id",
                       "foreignField": "userId"},
            "org": {"model": "Org", "type": "one", "localField": "orgId", "foreignField": "_id"},
            "notes": {"model": "Note", "type": "many", "localField": "_id",
                      "foreignField": "userId"},
            "bad": {"model": "Order", "type": "hasMany", "localField": "_id",
                    "foreignField": "userId"},
            "secret": {"model": "Order", "type": "many", "localField": "_id",
                       "foreignField": "userId", "read": ["admin"]},
        },
        "computes": {"orderCount": {"agg": {"$count": "orders"}},
                     "noteCount": {"agg": {"$count": "notes"}}}}
ORDER = {"name": "Order", "collection": "orders", "datasource": "reports", "read": ["creator"],
         "fields": {"userId": "string", "total": "number", "code": "string"},
         "relations": {"items": {"model": "Item", "type": "many", "localField": "code",
                                 "foreignField": "orderCode"}}}
ITEM = {"name": "Item", "collection": "items", "datasource": "crm",
        "fields": {"orderCode": "string", "sku": "string"}}
ORG = {"name": "Org", "collection": "orgs", "namespace": "other", "fields": {"name": "string"}}
NOTE = {"name": "Note", "collection": "notes", "fields": {"userId": "string", "body": "string"}}
DEFNS = [USER, ORDER, ITEM, ORG, NOTE]
CONFIG = {"sources": {"default": "mongo", "reports": "postgres", "crm": "mysql"}}
MEMBER = {"userId": "u1", "roles": ["member"]}
PERM = "ERR_PERMISSION:无访问权限"


@pytest.fixture
def reg():
    return registry_of(DEFNS)


def units(plan):
    return [(u["key"], u["model"]) for u in plan["sources"]]


def edges(plan):
    return [(e["rel"], e["path"], e["key"]) for e in plan["join"]["edges"]]


def pipeline_of(unit):
    cmd = unit["commands"][-1]
    return cmd.get("pipeline") or [{"$match": cmd.get("filter")}, {"$project": cmd.get("projection")}]


def projection_of(unit):
    cmd = unit["commands"][-1]
    if "projection" in cmd:
        return cmd["projection"]
    return next((s["$project"] for s in cmd["pipeline"][::-1] if "$project" in s), None)


@pytest.mark.parametrize("schema, config, want", [
    ("User", None, "mongo"),
    ("User", {"sources": {"default": "SQLite"}}, "sqlite"),
    ("User", {"sources": {"default": "MongoDB"}}, "mongo"),
    ("User", {"sources": []}, "mongo"),
    ("User", {"sources": {"other": "pg"}}, "mongo"),
    ("Order", {"sources": {"reports": "PostgreSQL"}}, "postgres"),
    ("Item", {"sources": {"crm": "mysql"}}, "mysql"),
])
def test_resolve_datasource(reg, schema, config, want):
    assert reg.resolve_datasource(schema, config) == want


@pytest.mark.parametrize("schema, config, message", [
    ("Order", None, "schema 绑定的数据源未在配置中声明: reports"),
    ("Order", {"sources": {"default": "pg"}}, "schema 绑定的数据源未在配置中声明: reports"),
    ("User", {"sources": {"default": 5}}, "数据源 default 的 kind 必须是字符串"),
    ("User", {"sources": {"default": "Oracle"}}, "不支持的后端: oracle"),
    ("Nope", None, "Schema 未注册: Nope"),
])
def test_resolve_datasource_failures(reg, schema, config, message):
    fails(lambda: reg.resolve_datasource(schema, config), message)


def test_worked_example(reg):
    plan = reg.plan_federated("User { name orders { total } }", None, None, CONFIG)
    assert (plan["v"], plan["kind"], plan["root"], plan["maxRowsPerSource"]) == (
        2, "federated", "User", 100000)
    root, orders = plan["sources"]
    assert projection_of(root) == {"_id": 1, "name": 1}
    assert projection_of(orders) == {"_id": 1, "total": 1, "userId": 1}
    assert (orders["key"], orders["source"], orders["namespace"], orders["model"]) == (
        "1", "reports", None, "Order")
    assert plan["join"] == {"type": "hash", "edges": [{
        "parent": "User", "rel": "orders", "local": "_id", "foreign": "userId",
        "cardinality": "many", "path": [], "key": "1", "localAdded": False,
        "foreignAdded": True}]}
    assert plan["degraded"] == []
    assert set(plan["postprocess"]["ast"]["relations"]) == {"orders"}


@pytest.mark.parametrize("gql, config, want_units", [
    # no configuration: Mongo, same database when the namespaces match
    ("User { name notes { body } }", None, [("0", "User")]),
    ("User { name org { name } }", None, [("0", "User"), ("1", "Org")]),
    # SQL: one data source is one database whatever the namespaces
    ("User { name org { name } }", {"sources": {"default": "mysql"}}, [("0", "User")]),
    # another data source is cut whatever the configuration says, declared or not
    ("User { name orders { total } }", None, [("0", "User"), ("1", "Order")]),
    ("User { name orders { total } }", {"sources": {"default": "sqlite", "reports": "sqlite"}},
     [("0", "User"), ("1", "Order")]),
])
def test_what_is_cut(reg, gql, config, want_units):
    assert units(reg.plan_federated(gql, None, None, config)) == want_units


def test_nested_cuts_order_units_by_depth_and_edges_by_path(reg):
    plan = reg.plan_federated("User { name orders { total items { sku } } }", None, None, CONFIG)
    assert units(plan) == [("0", "User"), ("2", "Order"), ("1", "Item")]
    assert edges(plan) == [("orders", [], "2"), ("items", ["orders"], "1")]
    # the order unit also fetches what its items are joined by, and says it was added
    assert projection_of(plan["sources"][1]) == {"_id": 1, "code": 1, "total": 1, "userId": 1}
    assert plan["join"]["edges"][1]["localAdded"] is True


@pytest.mark.parametrize("gql, root_fields, child_projection", [
    # an empty field list is every field: adding the join field would narrow it
    ("User { orders { total } }", None, {"_id": 1, "total": 1, "userId": 1}),
    ("User { name orders { } }", {"_id": 1, "name": 1}, None),
])
def test_join_fields_join_only_lists_that_name_fields(reg, gql, root_fields, child_projection):
    plan = reg.plan_federated(gql, None, None, CONFIG)
    assert projection_of(plan["sources"][0]) == root_fields
    assert projection_of(plan["sources"][1]) == child_projection


@pytest.mark.parametrize("gql, params, codes", [
    ("User { name orders(limit: $l) { total } }", {"l": 5}, ["crossSourceChildPaging"]),
    ("User { name orders(limit: $l) { total } }", {"l": None}, []),
    ("User { name orders(sort: $s, skip: $k, limit: $l) { total } }",
     {"s": {"total": 1}, "k": 1, "l": 2}, ["crossSourceChildPaging"] * 3),
    ("User(sort: $s) { name orders { total } }", {"s": {"orders.total": -1, "name": 1}},
     ["crossSourceSort"]),
])
def test_degraded_entries(reg, gql, params, codes):
    plan = reg.plan_federated(gql, params, None, CONFIG)
    assert [d["code"] for d in plan["degraded"]] == codes
    assert all(d["layer"] == "federation" and d["hint"] for d in plan["degraded"])


def test_degraded_messages(reg):
    plan = reg.plan_federated("User(sort: $s) { name orders(limit: $l) { total } }",
                              {"s": {"orders.total": -1, "name": 1}, "l": 5}, None, CONFIG)
    assert [d["message"] for d in plan["degraded"]] == [
        "跨源关系 User.orders 的 $limit 无法按父下推", "跨源排序无法下推: orders.total"]


def stage_value(unit, key):
    return next((s[key] for s in pipeline_of(unit) if key in s), None)


@pytest.mark.parametrize("limit, unit_limit, capped", [
    # a relation has no default limit: its unit must not get the root's 1000
    (None, None, False),
    (5, 5, False),
    (5000, 1000, True),
])
def test_text2query_child_units_follow_relation_limits(limit, unit_limit, capped):
    reg = registry_of(DEFNS, profile="text2query")
    params = {} if limit is None else {"l": limit}
    gql = "User { name orders(limit: $l) { total } }" if limit else "User { name orders { total } }"
    plan = reg.plan_federated(gql, params, {"internal": True}, CONFIG)
    assert plan["maxRowsPerSource"] == 10000
    assert stage_value(plan["sources"][0], "$limit") == 1000
    assert stage_value(plan["sources"][1], "$limit") == unit_limit
    codes = [d["code"] for d in plan["degraded"]]
    assert ("crossSourceChildLimitCapped" in codes) == capped


def test_owner_condition_reaches_every_unit_of_its_model():
    note = {**NOTE, "read": ["creator"]}
    user = {**USER, "read": ["creator"]}
    reg = registry_of([user, ORDER, ITEM, ORG, note])
    for gql, params in [("User { name orders { total } }", None),
                        ("User(condition: $c) { name orders { total } }", {"c": {"name": "a"}})]:
        plan = reg.plan_federated(gql, params, MEMBER, CONFIG)
        for unit in plan["sources"]:
            assert '"createdBy":"u1"' in json.dumps(unit["commands"], separators=(",", ":"))


@pytest.mark.parametrize("gql, params, ctx, message", [
    ("User { name bad { total } }", None, None,
     "跨源关系 User.bad 的 cardinality 非法（须为 one/many，实际 hasMany）"),
    ("User(pipeline: $p) { name orders { total } }", {"p": []}, None,
     "联邦查询不支持用户 $pipeline（无法跨源下推）"),
    ("User(pipeline: $p) { name }", {"p": [{"$lookup": {
        "from": "orders", "localField": "_id", "foreignField": "userId", "as": "orders"}}]},
     None, "联邦查询不支持用户 $pipeline（无法跨源下推）"),
    # group rows have no key to join a cut relation by
    ("User(group: $g) { name orders { total } }", {"g": {"by": ["name"]}}, None,
     "$group 查询不支持关系字段（选择集仅可为 by 键 / agg 别名，无关系下钻）"),
    ("User { name orderCount }", None, None,
     "计算列 User.orderCount 聚合跨源关系 orders，联邦查询无法在源内计算（拒绝静默降级）"),
    ("User { name secret { total } }", None, MEMBER, PERM),
    ("Item { sku }", None, {"userId": "u1", "roles": ["nobody"]}, None),
    ("Nope { x }", None, None, "Schema 未注册: Nope"),
    ("User { name }", None, None, None),
])
def test_refusals(reg, gql, params, ctx, message):
    if message is None:
        reg.plan_federated(gql, params, ctx, CONFIG)
    else:
        fails(lambda: reg.plan_federated(gql, params, ctx, CONFIG), message)


def test_aggregate_over_a_relation_in_the_same_database_is_planned(reg):
    plan = reg.plan_federated("User { name noteCount }", None, None, CONFIG)
    assert units(plan) == [("0", "User")]
    assert any("$addFields" in s for s in pipeline_of(plan["sources"][0]))


def test_relation_units_evaluate_no_aggregate_columns():
    # a relation selection never evaluates them, whichever database holds it
    order = {**ORDER, "computes": {"itemCount": {"agg": {"$count": "items"}}}}
    reg = registry_of([USER, order, ITEM, ORG, NOTE])
    plan = reg.plan_federated("User { name orders { total itemCount } }", None, None, CONFIG)
    assert not any("$addFields" in s or "$lookup" in s for s in pipeline_of(plan["sources"][1]))


def test_pipeline_without_cut_is_planned_normally(reg):
    plan = reg.plan_federated("User(pipeline: $p) { name }", {"p": []}, None, CONFIG)
    assert units(plan) == [("0", "User")] and plan["postprocess"] is None


@pytest.mark.parametrize("profile, require, message", [
    ("standard", True, "ERR_NO_CONTEXT:require_context 已开启，调用必须携带用户上下文"
                       "（内部调用请传 {\"internal\": true}）"),
    ("text2query", False, "ERR_TEXT2QUERY:text2query 档必须携带用户上下文"),
])
def test_context_gate(profile, require, message):
    reg = registry_of(DEFNS, profile=profile, require_context=require)
    fails(lambda: reg.plan_federated("User { name }", None, None, CONFIG), message)


def test_unreadable_root_and_child_models():
    reg = registry_of([{**USER, "read": ["admin"]}, ORDER, ITEM, ORG, NOTE])
    fails(lambda: reg.plan_federated("User { name }", None, MEMBER, CONFIG), PERM)
    reg = registry_of([USER, {**ORDER, "read": ["admin"]}, ITEM, ORG, NOTE])
    fails(lambda: reg.plan_federated("User { name orders { total } }", None, MEMBER, CONFIG),
          PERM)


@pytest.mark.parametrize("config, message", [
    ({"sources": {"default": True}}, "数据源 default 的 kind 必须是字符串"),
    ({"sources": {"crm": "DB2"}}, "不支持的后端: db2"),
])
def test_bad_configuration_fails_the_plan(reg, config, message):
    fails(lambda: reg.plan_federated("User { name }", None, None, config), message)


# -- merge

def plan_of(n_units, edge_list, **extra):
    return {"sources": [{"key": str(i)} for i in range(n_units)],
            "join": {"type": "hash", "edges": edge_list}, **extra}


def edge(rel, local, foreign, card="many", key="1", path=(), **extra):
    return {"rel": rel, "local": local, "foreign": foreign, "cardinality": card, "key": key,
            "path": list(path), **extra}


@pytest.mark.parametrize("parent, children, card, want", [
    # no children: many is [], one is null
    ({"_id": 1}, [], "many", []),
    ({"_id": 1}, [], "one", None),
    # a missing local field meets missing or null foreign fields
    ({}, [{"x": 1}, {"k": None}, {"k": 0}], "many", [{"x": 1}, {"k": None}]),
    ({"_id": {"$oid": "abc"}}, [{"k": "abc"}, {"k": {"$oid": "abc"}}], "many",
     [{"k": "abc"}, {"k": {"$oid": "abc"}}]),
    # equal numbers join whatever their representation
    ({"_id": 1}, [{"k": 1.0}, {"k": 1}, {"k": "1"}, {"k": True}], "many",
     [{"k": 1.0}, {"k": 1}]),
    ({"_id": 1.0}, [{"k": 1}], "one", {"k": 1}),
    ({"_id": -0.0}, [{"k": 0}], "one", {"k": 0}),
    ({"_id": 2**64 - 1}, [{"k": 2**64 - 1}, {"k": 2**63}], "many", [{"k": 2**64 - 1}]),
    ({"_id": -2**63}, [{"k": float(-2**63)}], "many", [{"k": float(-2**63)}]),
    ({"_id": 0.5}, [{"k": 0.5}, {"k": 0}], "many", [{"k": 0.5}]),
    # the number 7 and the string "7" differ, and so do true and 1
    ({"_id": 7}, [{"k": "7"}], "many", []),
    ({"_id": "7"}, [{"k": 7}], "many", []),
    ({"_id": True}, [{"k": 1}, {"k": True}], "many", [{"k": True}]),
    ({"_id": None}, [{"k": "null"}], "many", []),
    # texts join on every byte, whatever their length or alphabet
    ({"_id": "x" * 20 + "a"}, [{"k": "x" * 20 + "b"}, {"k": "".join(["x" * 20, "a"])}], "many",
     [{"k": "x" * 20 + "a"}]),
    ({"_id": "ab"}, [{"k": "ab\x00"}, {"k": "a"}, {"k": "ab"}, {"k": "AB"}], "many", [{"k": "ab"}]),
    ({"_id": "é"}, [{"k": "é"}, {"k": "e"}, {"k": {"$oid": "é"}}], "many",
     [{"k": "é"}, {"k": {"$oid": "é"}}]),
    # an array local field matches what its elements match, each row once, in row order
    ({"_id": ["b", "a", "b"]}, [{"k": "a"}, {"k": "c"}, {"k": "b"}, {"k": "a"}], "many",
     [{"k": "a"}, {"k": "b"}, {"k": "a"}]),
    ({"_id": ["b", "a"]}, [{"k": "a"}, {"k": "b"}], "one", {"k": "a"}),
    ({"_id": []}, [{"k": []}, {"k": None}], "many", []),
    # structured values meet equal structures, numbers compared as numbers
    ({"_id": {"a": [1, 2.0]}}, [{"k": {"a": [1.0, 2]}}, {"k": {"a": [2, 1]}}], "many",
     [{"k": {"a": [1.0, 2]}}]),
])
def test_merge_keys(reg, parent, children, card, want):
    out = reg.merge_federated(plan_of(2, [edge("r", "_id", "k", card)]), [[parent], children])
    same(out[0]["r"], want)


@pytest.mark.parametrize("n_parents, n_children, width", [(3000, 9000, 5), (700, 2000, 30)])
def test_merge_many_text_keys(reg, n_parents, n_children, width):
    # keys made afresh per row (equal texts, distinct objects), enough of them to fill any table
    rnd = random.Random(n_parents)
    key = lambda i: f"{i:0{width}d}"
    parents = [{"_id": key(i)} for i in range(n_parents)]
    children = [{"k": key(rnd.randrange(n_parents + 50)), "n": i} for i in range(n_children)]
    out = reg.merge_federated(plan_of(2, [edge("r", "_id", "k")]), [parents, children])
    want = {}
    for c in children:
        want.setdefault(c["k"], []).append(c)
    assert [o["r"] for o in out] == [want.get(p["_id"], []) for p in parents]


def test_merge_copies_child_rows_and_follows_paths(reg):
    orders = [{"_id": "o1", "u": "a"}, {"_id": "o2", "u": "a"}, {"_id": "o3", "u": "b"}]
    items = [{"o": "o1", "sku": "x"}, {"o": "o1", "sku": "y"}, {"o": "o3", "sku": "z"}]
    addr = [{"id": "o3", "city": "Oslo"}]
    roots = [{"_id": "a", "orders": "replaced"}, {"_id": "b"}, {"_id": "c"}, 5]
    plan = plan_of(4, [edge("orders", "_id", "u"), edge("items", "_id", "o", key="2",
                                                          path=["orders"]),
                       edge("addr", "_id", "id", "one", key="3", path=["orders"])])
    out = reg.merge_federated(plan, [roots, orders, items, addr])
    same(out, [
        {"_id": "a", "orders": [
            {"_id": "o1", "u": "a", "items": [{"o": "o1", "sku": "x"}, {"o": "o1", "sku": "y"}],
             "addr": None},
            {"_id": "o2", "u": "a", "items": [], "addr": None}]},
        {"_id": "b", "orders": [{"_id": "o3", "u": "b", "items": [{"o": "o3", "sku": "z"}],
                                 "addr": {"id": "o3", "city": "Oslo"}}]},
        {"_id": "c", "orders": []},
        5])
    assert "items" not in orders[0]


def test_merge_path_through_an_object_and_missing_members(reg):
    roots = [{"_id": "a", "best": {"_id": "o1"}}, {"_id": "b"}, {"_id": "c", "best": None}]
    plan = plan_of(2, [edge("items", "_id", "o", path=["best"])])
    out = reg.merge_federated(plan, [roots, [{"o": "o1"}]])
    same(out, [{"_id": "a", "best": {"_id": "o1", "items": [{"o": "o1"}]}}, {"_id": "b"},
               {"_id": "c", "best": None}])


def test_merge_removes_join_fields_the_caller_did_not_select(reg):
    roots = [{"_id": "a", "code": "k1", "name": "A"}]
    orders = [{"_id": "o1", "userId": "a", "code": "c1"}]
    items = [{"_id": "i1", "orderCode": "c1"}]
    plan = plan_of(3, [
        edge("orders", "_id", "userId", foreignAdded=True, localAdded=False),
        edge("items", "code", "orderCode", key="2", path=["orders"], localAdded=True,
             foreignAdded=True)])
    out = reg.merge_federated(plan, [roots, orders, items])
    same(out, [{"_id": "a", "code": "k1", "name": "A",
                "orders": [{"_id": "o1", "items": [{"_id": "i1"}]}]}])


@pytest.mark.parametrize("max_rows, rows, message", [
    (2, 2, None),
    (2, 3, "第 1 个取数单元返回 3 行，超过联邦内存 join 上限 2（拒绝静默全表拉取）"),
    (0, 1, "第 1 个取数单元返回 1 行，超过联邦内存 join 上限 0（拒绝静默全表拉取）"),
    (-1, 100001, "第 1 个取数单元返回 100001 行，超过联邦内存 join 上限 100000（拒绝静默全表拉取）"),
    (2.5, 100000, None),
    ("3", 100001, "第 1 个取数单元返回 100001 行，超过联邦内存 join 上限 100000（拒绝静默全表拉取）"),
])
def test_merge_row_limit(reg, max_rows, rows, message):
    plan = plan_of(2, [], maxRowsPerSource=max_rows)
    results = [[], [{}] * rows]
    if message is None:
        assert reg.merge_federated(plan, results) == []
    else:
        fails(lambda: reg.merge_federated(plan, results), message)


@pytest.mark.parametrize("plan, results, message", [
    ({}, [], "联邦计划缺少 sources"),
    ([], [], "联邦计划缺少 sources"),
    ({"sources": {}}, [], "联邦计划缺少 sources"),
    ({"sources": [{"key": "0"}]}, [], "联邦结果数与取数单元数不一致: results = 0, sources = 1"),
    ({"sources": [{"key": "0"}]}, {"a": []}, "联邦结果数与取数单元数不一致: results = 0, sources = 1"),
    ({"sources": [{"key": "0"}, {"key": "1"}]}, [[], {}], "第 1 个取数单元的结果必须是数组"),
    ({"sources": [{"key": "0"}]}, [None], "第 0 个取数单元的结果必须是数组"),
    (plan_of(2, [edge("", "a", "b")]), [[], []], "非法 join 边：缺少 rel / cardinality"),
    (plan_of(2, [edge("r", "a", "b", card=None)]), [[], []], "非法 join 边：缺少 rel / cardinality"),
    (plan_of(2, [edge("r", "a", "b", key="9")]), [[], []], "join 边引用了不存在的取数单元 key: 9"),
    (plan_of(2, [edge("r", "a", "b", key=1)]), [[], []], "join 边引用了不存在的取数单元 key: "),
])
def test_merge_failures(reg, plan, results, message):
    fails(lambda: reg.merge_federated(plan, results), message)


@pytest.mark.parametrize("plan, results, want", [
    ({"sources": []}, {"not": "a list"}, []),
    ({"sources": [{"key": "0"}]}, [[{"a": 1}]], [{"a": 1}]),
    # without edges the root rows come back as they are
    ({"sources": [{"key": "0"}, {"key": "1"}], "join": []}, [[{"a": 1}], [{"b": 2}]], [{"a": 1}]),
    # of two units with one key, the later one is joined
    ({"sources": [{"key": "0"}, {"key": "1"}, {"key": "1"}, 7],
      "join": {"edges": [edge("r", "_id", "k")]}},
     [[{"_id": 1}], [{"k": 1, "n": "first"}], [{"k": 1, "n": "second"}], []],
     [{"_id": 1, "r": [{"k": 1, "n": "second"}]}]),
])
def test_merge_shapes(reg, plan, results, want):
    same(reg.merge_federated(plan, results), want)


def ordered(value):
    """The value with every dict as its list of items, so that key order counts."""
    if isinstance(value, dict):
        return [(k, ordered(v)) for k, v in value.items()]
    if isinstance(value, list):
        return [ordered(v) for v in value]
    return value


class Num(int):
    pass


@pytest.mark.parametrize("parent, child", [
    ({"z": 1, "_id": "a", "m": float("nan")}, {"k": "a", "b": (1, 2.5), "a": Num(3)}),
    ({"_id": "a", 2: "two", "x": {"y": [float("inf")], "b": 1}}, {"zz": True, "k": "a"}),
    ({"_id": "a", "big": 2**70}, {"k": "a", "": None, "é": "ü", "e": "🚀"}),
])
def test_merged_documents_are_what_the_core_gives_back(reg, parent, child):
    # the core's own round trip of a document: restore_sort_order without ids keeps the items
    def core(doc):
        return reg.restore_sort_order([doc], [], None)["items"][0]

    out = reg.merge_federated(plan_of(2, [edge("r", "_id", "k"), edge("o", "_id", "k", "one")]),
                              [[parent], [child]])
    want = {**core(parent), "o": core(child), "r": [core(child)]}
    assert ordered(out) == ordered([dict(sorted(want.items()))])
    out[0]["r"][0]["mutated"] = 1
    assert "mutated" not in out[0]["o"] and "mutated" not in child
