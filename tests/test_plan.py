"""Query planning: modes, envelope, context gate, permissions, route override, sort restore."""
import pytest

from tamarind_py import system_context

from checks import registry_of

PERSON = {
    "name": "Person",
    "collection": "people",
    "fields": {
        "name": "string",
        "age": "number",
        "address": {"type": "object", "fields": {"city": "string"}},
        "tags": "array",
        "salary": {"type": "number", "read": ["hr"]},
    },
    "relations": {
        "posts": {"model": "Post", "foreignField": "authorId"},
        "drafts": {"model": "Post", "foreignField": "authorId", "read": ["editor"]},
        "vault": {"model": "Secret", "foreignField": "ownerId"},
        "ghosts": {"model": "Nope"},
        "notes": {"model": "Note", "foreignField": "personId"},
    },
    "computes": {"postCount": {"agg": {"$count": "posts"}}},
}
POST = {
    "name": "Post",
    "collection": "posts",
    "fields": {"title": "string", "authorId": "string"},
    "relations": {"vault": {"model": "Secret", "foreignField": "postId"}},
}
ORDER = {"name": "Order", "collection": "orders", "datasource": "pg1", "namespace": "tenant1",
         "fields": {"total": "number"}}
NOTE = {"name": "Note", "read": ["creator"], "fields": {"body": "string", "status": "string"}}
SECRET = {"name": "Secret", "read": ["admin"], "fields": {"x": "string"}}
CARD = {
    "name": "Card",
    "fields": {"title": "string", "body": "string",
               "address": {"type": "object", "fields": {"city": "string"}}},
    "computes": {"score": {"asyncFn": True, "depends": ["body", "_id", "title"]}},
}

MEMBER = {"userId": "u1", "roles": ["member"]}
OWNER = {"createdBy": "u1"}

NO_CTX = ("ERR_NO_CONTEXT:require_context 已开启，调用必须携带用户上下文"
          "（内部调用请传 {\"internal\": true}）")
T2Q_CTX = "ERR_TEXT2QUERY:text2query 档必须携带用户上下文"
T2Q_ROUTE = "ERR_TEXT2QUERY:text2query 档禁用 route_override（受信参数，禁 AI 侧指定）"
T2Q_NEG_LIMIT = "ERR_TEXT2QUERY:text2query 档禁用 [负数 limit]（功能收缩）"
PERM = "ERR_PERMISSION:无访问权限"
HAVING_ALONE = "$having 需要与 $group 同时使用（无 $group 时没有分组结果可过滤）"
NOT_BUILT = "暂不支持：尚未实现（拒绝静默丢弃）"
PHASE2_MATCH = {"$match": {"_id": {"$in": "{{phase1.ids}}"}}}
POSTS_LOOKUP = {"$lookup": {
    "from": "posts",
    "let": {"rel__id": {"$ifNull": ["$_id", None]}},
    "pipeline": [{"$match": {"$expr": {"$eq": ["$authorId", "$$rel__id"]}}},
                 {"$project": {"_id": 1, "title": 1}}],
    "as": "posts",
}}


def write_stage(key):
    return f"聚合阶段 {key}（写副作用）被拒绝：不允许在查询/聚合中写落盘"


def registry(profile="standard", require=False):
    return registry_of((PERSON, POST, ORDER, NOTE, SECRET, CARD), profile, require)


@pytest.fixture
def std():
    return registry()


@pytest.fixture
def t2q():
    return registry("text2query")


def plan_or_error(reg, *args, **kw):
    try:
        return reg.plan_query(*args, **kw)
    except RuntimeError as e:
        return str(e)


def find(filter, projection, collection="people", source="default", namespace=None):
    return {"kind": "find", "collection": collection, "source": source, "namespace": namespace,
            "filter": filter, "projection": projection}


def aggregate(pipeline, collection="people", source="default", namespace=None):
    return {"kind": "aggregate", "collection": collection, "source": source,
            "namespace": namespace, "pipeline": pipeline}


def ast(model, fields=(), params=None, relations=None):
    return {"fields": list(fields), "model": model, "params": params or {},
            "relations": relations or {}}


def plan(mode, commands, post=None, sort=None, collection="people"):
    return {"collection": collection, "mode": mode, "commands": commands, "postprocess": post,
            "sort": sort}


def post(ast_json, inject=None):
    return {"ast": ast_json, "inject": inject}


# ---------------------------------------------------------------- modes and envelope

NAME = {"_id": 1, "name": 1}


@pytest.mark.parametrize(
    "gql, params, expected",
    [
        ("Person(condition: @c) { name }", {"c": {"age": 3}},
         plan("find", [find({"age": 3}, NAME)],
              post(ast("Person", ["name"], {"condition": "@c"})))),
        ("Person(condition: @c)", {"c": {}},
         plan("find", [find({}, None)], post(ast("Person", params={"condition": "@c"})))),
        ("Person(condition: @c, limit: @l) { name }", {"c": {"age": 3}, "l": 5},
         plan("aggregate",
              [aggregate([{"$match": {"age": 3}}, {"$limit": 5}, {"$project": NAME}])],
              post(ast("Person", ["name"], {"condition": "@c", "limit": "@l"})))),
        ("Person { name }", None,
         plan("aggregate", [aggregate([{"$project": NAME}])], post(ast("Person", ["name"])))),
        ("Person", None, plan("aggregate", [aggregate([])], post(ast("Person")))),
        ("Person(sort: @s)", {"s": {"age": 1}},
         plan("aggregate", [aggregate([{"$sort": {"age": 1}}])],
              post(ast("Person", params={"sort": "@s"})))),
        ("Person(condition: @c, limit: @l) { name }", {"c": {"age": 3}, "l": None},
         plan("find", [find({"age": 3}, NAME)],
              post(ast("Person", ["name"], {"condition": "@c", "limit": "@l"})))),
        # the plan's ast is flattened, the command's projection follows it
        ("Person(condition: @c) { address { city } }", {"c": {"age": 3}},
         plan("find", [find({"age": 3}, {"_id": 1, "address.city": 1})],
              post(ast("Person", ["address.city"], {"condition": "@c"})))),
        ("Order(condition: @c) { total }", {"c": {"total": 1}},
         plan("find", [find({"total": 1}, {"_id": 1, "total": 1}, "orders", "pg1", "tenant1")],
              post(ast("Order", ["total"], {"condition": "@c"})), collection="orders")),
        ("Order { total }", None,
         plan("aggregate",
              [aggregate([{"$project": {"_id": 1, "total": 1}}], "orders", "pg1", "tenant1")],
              post(ast("Order", ["total"])), collection="orders")),
    ],
)
def test_find_and_aggregate(std, gql, params, expected):
    assert std.plan_query(gql, params) == expected


def test_two_phase(std):
    got = std.plan_query("Person(sort: @s, limit: @l) { name posts { title } }",
                         {"s": {"age": -1}, "l": 10})
    projection = {"_id": 1, "name": 1, "posts": 1}
    assert got == plan(
        "two_phase",
        [aggregate([{"$sort": {"age": -1}}, {"$limit": 10}, {"$project": {"_id": 1}}]),
         aggregate([PHASE2_MATCH, POSTS_LOOKUP, {"$project": projection}])],
        post(ast("Person", ["name"], {"sort": "@s", "limit": "@l"},
                 {"posts": {"fields": ["title"], "params": {}, "relations": {}}})),
        sort={"$sort": {"age": -1}})


def test_two_phase_keeps_the_filter_in_phase_one(std):
    got = std.plan_query("Person(condition: @c, skip: @k) { posts { title } }",
                         {"c": {"age": 3}, "k": 20})
    assert got["mode"] == "two_phase" and got["sort"] is None
    assert got["commands"] == [
        aggregate([{"$match": {"age": 3}}, {"$skip": 20}, {"$project": {"_id": 1}}]),
        aggregate([PHASE2_MATCH, POSTS_LOOKUP]),
    ]


def test_two_phase_with_a_computed_aggregate(std):
    got = std.plan_query("Person(skip: @k, limit: @l, sort: @s) { name postCount }",
                         {"k": 5, "l": 2, "s": {"age": 1}})
    count_lookup = {"$lookup": {
        "from": "posts",
        "let": {"aggv": {"$ifNull": ["$_id", None]}},
        "pipeline": [{"$match": {"$expr": {"$eq": ["$authorId", "$$aggv"]}}}],
        "as": "_postCount",
    }}
    add = {"$addFields": {"postCount": {"$size": {"$ifNull": ["$_postCount", []]}}}}
    # the paging stages sit before the aggregate lookup; phase one pages exactly once
    assert got == plan(
        "two_phase",
        [aggregate([{"$sort": {"age": 1}}, {"$skip": 5}, {"$limit": 2},
                    {"$project": {"_id": 1}}]),
         aggregate([PHASE2_MATCH, count_lookup, add,
                    {"$project": {"_id": 1, "name": 1, "postCount": 1}}])],
        post(ast("Person", ["name", "postCount"], {"skip": "@k", "limit": "@l", "sort": "@s"})),
        sort={"$sort": {"age": 1}})


@pytest.mark.parametrize(
    "gql, params, pipeline",
    [
        ("Person(sort: @s, limit: @l) { name posts { title } }",
         {"s": {"address.city": 1}, "l": 10},
         [POSTS_LOOKUP, {"$sort": {"address.city": 1}}, {"$limit": 10},
          {"$project": {"_id": 1, "name": 1, "posts": 1}}]),
        ("Person { name posts { title } }", None,
         [POSTS_LOOKUP, {"$project": {"_id": 1, "name": 1, "posts": 1}}]),
    ],
)
def test_relations_that_cannot_split(std, gql, params, pipeline):
    got = std.plan_query(gql, params)
    assert got["mode"] == "aggregate" and got["sort"] is None
    assert got["commands"] == [aggregate(pipeline)]


# ---------------------------------------------------------------- context gate and reads


@pytest.mark.parametrize(
    "profile, require, ctx, expected",
    [
        ("standard", True, None, NO_CTX),
        ("text2query", True, None, NO_CTX),
        ("text2query", False, None, T2Q_CTX),
        ("standard", True, {"internal": "yes"}, "ok"),
        ("standard", True, {}, "ok"),
        ("standard", True, system_context(), "ok"),
        ("text2query", True, MEMBER, "ok"),
        ("standard", False, None, "ok"),
    ],
)
def test_context_gate(profile, require, ctx, expected):
    reg = registry(profile, require)
    got = plan_or_error(reg, "Person(condition: @c) { name }", {"c": {"age": 1}}, ctx)
    assert (got if isinstance(got, str) else "ok") == expected


@pytest.mark.parametrize(
    "gql, expected",
    [
        ("", "期望 id(undefined) 但已到达末尾"),
        ("Nope { name }", NO_CTX),
    ],
)
def test_gate_runs_after_parsing_and_before_lookup(gql, expected):
    assert plan_or_error(registry(require=True), gql) == expected


@pytest.mark.parametrize(
    "gql, ctx, expected",
    [
        ("Secret { x }", MEMBER, PERM),
        ("Secret { x }", {"roles": ["admin"]}, "ok"),
        ("Secret { x }", system_context(), "ok"),
        ("Secret { x }", None, "ok"),
        ("Secret { x }", {"internal": "true"}, PERM),
        ("Secret { x }", {"internal": 1, "roles": ["member"]}, PERM),
        ("Person { name }", {"userId": "u1", "roles": ["guest"]}, PERM),
        ("Person { name drafts { title } }", MEMBER, PERM),
        ("Person { name drafts { title } }", {"userId": "u1", "roles": ["editor"]}, "ok"),
        ("Person { name vault { x } }", MEMBER, PERM),
        ("Person { name posts { title vault { x } } }", MEMBER, PERM),
        ("Person { name posts { title vault { x } } }", {"roles": ["admin"]}, "ok"),
        ("Person { name ghosts { x } }", MEMBER, "Schema 未注册: Nope"),
        ("Person { name nothing { x } }", MEMBER, "关系 \"nothing\" 未在 schema \"Person\" 中定义"),
        ("Nope { x }", MEMBER, "Schema 未注册: Nope"),
        # a creator rule admits a caller only with a non-empty userId
        ("Note { body }", {"roles": ["member"]}, PERM),
        ("Note { body }", {"userId": "", "roles": ["member"]}, PERM),
        ("Note { body }", {"userId": 7, "roles": ["member"]}, PERM),
        ("Note { body }", MEMBER, "ok"),
        ("Person { name notes { body } }", {"roles": ["member"]}, PERM),
        ("Person { name notes { body } }", MEMBER, "ok"),
    ],
)
def test_read_checks(std, gql, ctx, expected):
    got = plan_or_error(std, gql, None, ctx)
    assert (got if isinstance(got, str) else "ok") == expected


@pytest.mark.parametrize("require", [False, True])
def test_ctx_that_is_not_an_object_is_refused(require):
    reg = registry("standard", require)
    for gql in ("Secret { x }", "Note(condition: @c) { body }", "Person { name salary }"):
        for ctx in ("abc", ["admin"], 1, True):
            with pytest.raises(TypeError, match="argument 'ctx' must be dict or None"):
                reg.plan_query(gql, {"c": {"a": 1}}, ctx)


@pytest.mark.parametrize("params", [["c"], "c", 1, None, ("c", {"age": 1})])
def test_params_that_are_not_an_object_are_no_params(std, params):
    gql = "Person(condition: @c, limit: @c) { name }"
    assert std.plan_query(gql, params) == std.plan_query(gql)


def test_projection_is_trimmed_by_ctx(std):
    got = std.plan_query("Person(condition: @c) { name salary }", {"c": {}}, MEMBER)
    assert got["commands"] == [find({}, NAME)]
    got = std.plan_query("Person(condition: @c) { name salary }", {"c": {}},
                         {"userId": "u2", "roles": ["hr"]})
    assert got["commands"] == [find({}, {"_id": 1, "name": 1, "salary": 1})]


# ---------------------------------------------------------------- owner condition


@pytest.mark.parametrize(
    "gql, params, filter",
    [
        ("Note { body }", None, OWNER),
        ("Note(condition: @c) { body }", {"c": {"status": "open"}},
         {"$and": [{"status": "open"}, OWNER]}),
        ("Note(condition: $c) { body }", {"c": {"status": "open"}},
         {"$and": [{"status": "open"}, OWNER]}),
        ("Note(condition: @c) { body }", {"c": {}}, {"$and": [{}, OWNER]}),
        ("Note(condition: @c) { body }", {"c": None}, OWNER),
        ("Note(condition: @c) { body }", {"c": False}, OWNER),
        ("Note(condition: @c) { body }", {}, OWNER),
        ("Note(condition: @c) { body }", None, OWNER),
    ],
)
def test_owner_condition(std, gql, params, filter):
    got = std.plan_query(gql, params, MEMBER)
    assert got["mode"] == "find"
    assert got["commands"] == [find(filter, {"_id": 1, "body": 1}, "Note")]


def test_owner_condition_through_reserved_argument(std):
    got = std.plan_query("Note { body }", None, MEMBER)
    assert got["postprocess"] == post(ast("Note", ["body"], {"condition": "@__core_owner__"}))


def test_owner_condition_in_aggregate_and_passthrough(std):
    params = {"c": {"status": "open"}, "l": 3, "p": [{"$limit": 3}]}
    got = std.plan_query("Note(condition: @c, limit: @l) { body }", params, MEMBER)
    assert got["commands"] == [aggregate(
        [{"$match": {"$and": [{"status": "open"}, OWNER]}}, {"$limit": 3},
         {"$project": {"_id": 1, "body": 1}}], "Note")]
    # the owner condition also comes first: the caller's $limit must not page over other rows
    got = std.plan_query("Note(pipeline: @p) { body }", params, MEMBER)
    assert got["commands"] == [aggregate(
        [{"$match": OWNER}, {"$limit": 3}, {"$match": OWNER}, {"$project": {"_id": 1, "body": 1}}],
        "Note")]
    assert params == {"c": {"status": "open"}, "l": 3, "p": [{"$limit": 3}]}
    # the owner condition takes the place of the caller's own $match stage
    got = std.plan_query("Note(pipeline: @p)", {"p": [{"$match": {"status": "x"}}]}, MEMBER)
    assert got["commands"] == [aggregate([{"$match": OWNER}], "Note")]


@pytest.mark.parametrize("ctx", [None, {"roles": ["admin"]}, {"internal": True}])
def test_no_owner_condition(std, ctx):
    got = std.plan_query("Note(condition: @c) { body }", {"c": {"status": "open"}}, ctx)
    assert got["commands"] == [find({"status": "open"}, {"_id": 1, "body": 1}, "Note")]


# ---------------------------------------------------------------- passthrough


@pytest.mark.parametrize(
    "stages, expected",
    [
        ([{"$match": {"a": 1}}, {"$out": "copy"}], write_stage("$out")),
        ([{"$merge": {"into": "x"}, "$match": {}}], write_stage("$merge")),
        ([{"$facet": {"a": [{"$merge": "x"}]}}], "ok"),
        ([{"$facet": {"a": [{"$match": {"$where": "1"}}]}}],
         "条件包含被拒绝的操作符 $where（服务端执行类，命中拒绝名单）：请改用结构化条件"),
        ([[{"$or": []}]],
         "$or 逻辑组为空：拒绝生成无条件的全表查询（请在组内提供至少一个条件）"),
        ([5, "x", None, {"$OUT": 1}], "ok"),
    ],
)
def test_passthrough_stage_checks(std, stages, expected):
    got = plan_or_error(std, "Person(pipeline: @p)", {"p": stages})
    assert (got if isinstance(got, str) else "ok") == expected
    if expected == "ok":
        assert got == plan("aggregate", [aggregate(stages)])


def test_passthrough_plan(std):
    got = std.plan_query("Person(pipeline: @p) { name ghost _id salary }",
                         {"p": [{"$match": {"a": 1}}]}, MEMBER)
    # the host's stages run as given, but the final projection still honours field read rules
    assert got == plan("aggregate", [aggregate(
        [{"$match": {"a": 1}}, {"$project": {"_id": 1, "name": 1}}])])
    got = std.plan_query("Person(pipeline: @p) { salary }", {"p": []}, MEMBER)
    assert got == plan("aggregate", [aggregate([{"$project": {"_id": 1}}])])
    got = std.plan_query("Person(pipeline: @p) { name salary }", {"p": []})
    assert got == plan("aggregate", [aggregate([{"$project": {"_id": 1, "name": 1, "salary": 1}}])])


@pytest.mark.parametrize("p", [{}, "x", {"$match": {"a": 1}}, 3])
def test_pipeline_parameter_that_is_not_an_array_plans_normally(std, t2q, p):
    gql = "Person(pipeline: @p, condition: @c) { name salary }"
    params = {"p": p, "c": {"age": 1}}
    expected_post = post(ast("Person", ["name", "salary"], {"pipeline": "@p", "condition": "@c"}))
    assert std.plan_query(gql, params, MEMBER) == plan(
        "find", [find({"age": 1}, NAME)], expected_post)
    assert t2q.plan_query(gql, params, MEMBER) == plan(
        "aggregate",
        [aggregate([{"$match": {"age": 1}}, {"$limit": 1000}, {"$project": NAME}])],
        expected_post)


# ---------------------------------------------------------------- text2query limits


@pytest.mark.parametrize(
    "limit, t2q_out, std_out",
    [
        (-1, T2Q_NEG_LIMIT, -1),
        (-2.7, T2Q_NEG_LIMIT, -2.7),
        (-(2**63), T2Q_NEG_LIMIT, -(2**63)),
        (-1e308, T2Q_NEG_LIMIT, -1e308),
        (2**64 - 1, 1000, 2**64 - 1),
        (1e308, 1000, 1e308),
        (20.9, 20, 20.9),
    ],
)
def test_root_limit_planning(std, t2q, limit, t2q_out, std_out):
    gql = "Person(limit: @l) { name }"
    for reg, out in ((t2q, t2q_out), (std, std_out)):
        got = plan_or_error(reg, gql, {"l": limit}, MEMBER)
        if isinstance(out, str):
            assert got == out
        else:
            stages = got["commands"][0]["pipeline"]
            assert stages == [{"$limit": out}, {"$project": NAME}]
            assert type(stages[0]["$limit"]) is type(out)


# ---------------------------------------------------------------- injected dependencies


@pytest.mark.parametrize(
    "gql, fields, injected, command",
    [
        ("Card { title }", ["title", "body"], ["body"],
         aggregate([{"$project": {"_id": 1, "title": 1, "body": 1}}], "Card")),
        ("Card(condition: @c) { body title }", ["body", "title"], None,
         find({}, {"_id": 1, "title": 1, "body": 1}, "Card")),
        ("Card(condition: @c)", ["body", "title"], ["body", "title"],
         find({}, {"_id": 1, "title": 1, "body": 1}, "Card")),
        ("Card(condition: @c) { address { city } }", ["body", "title", "address.city"],
         ["body", "title"],
         find({}, {"_id": 1, "title": 1, "body": 1, "address.city": 1}, "Card")),
    ],
)
def test_async_dependencies_are_injected(std, gql, fields, injected, command):
    got = std.plan_query(gql, {"c": {}})
    assert got["commands"] == [command]
    assert got["postprocess"]["ast"]["fields"] == fields
    assert got["postprocess"]["inject"] == (None if injected is None
                                            else {"inject": {"fields": injected}})


@pytest.mark.parametrize(
    "gql",
    ["Person(condition: @c) { name posts { title } }", "Card(condition: @c) { address { city } }"],
)
def test_planning_a_text_again_is_unchanged_by_earlier_plans(std, gql):
    # Planners add arguments and dependencies to their own copy of the parsed query; a text seen
    # before must not come back with those additions.
    first = std.plan_query(gql, {"c": {}}, MEMBER)
    std.plan_query_one(gql, {"c": {}}, MEMBER)
    std.plan_query_with_count(gql, {"c": {}, "page": 2, "pageSize": 5}, MEMBER)
    assert std.plan_query(gql, {"c": {}}, MEMBER) == first


def test_passthrough_injects_nothing(std):
    got = std.plan_query("Card(pipeline: @p) { title }", {"p": []})
    assert got == plan("aggregate", [aggregate([{"$project": {"_id": 1, "title": 1}}], "Card")],
                       collection="Card")


# ---------------------------------------------------------------- route override

ORDER_GQL = "Order(condition: @c) { total }"


def order_find(source="pg1", namespace="tenant1"):
    return [find({}, {"_id": 1, "total": 1}, "orders", source, namespace)]


@pytest.mark.parametrize(
    "route, commands",
    [
        ({"source": "pg2"}, order_find("pg2")),
        ({"namespace": None}, order_find(namespace=None)),
        ({"namespace": "t9", "source": 5}, order_find(namespace="t9")),
        ({"source": "pg2", "namespace": {"x": [1]}}, order_find("pg2", {"x": [1]})),
        ({"source": ""}, order_find("")),
        ({"other": 1}, order_find()),
        ({}, order_find()),
        ("pg2", order_find()),
        ([{"source": "pg2"}], order_find()),
        (0, order_find()),
        (None, order_find()),
    ],
)
def test_route_override(std, route, commands):
    got = std.plan_query(ORDER_GQL, {"c": {}}, None, route)
    assert got == plan("find", commands, post(ast("Order", ["total"], {"condition": "@c"})),
                       collection="orders")


def test_route_override_reaches_every_command(std):
    got = std.plan_query("Person(limit: @l) { posts { title } }", {"l": 2}, None,
                         {"source": "pg2", "namespace": "n"})
    assert got["mode"] == "two_phase"
    assert [(c["source"], c["namespace"]) for c in got["commands"]] == [("pg2", "n")] * 2


@pytest.mark.parametrize(
    "gql, params, ctx, route, expected",
    [
        (ORDER_GQL, {"c": {}}, MEMBER, {"source": "pg2"}, T2Q_ROUTE),
        (ORDER_GQL, {"c": {}}, MEMBER, {}, T2Q_ROUTE),
        (ORDER_GQL, {"c": {}}, MEMBER, "pg2", T2Q_ROUTE),
        (ORDER_GQL, {"c": {}}, MEMBER, [], T2Q_ROUTE),
        (ORDER_GQL, {"c": {}}, MEMBER, None, "ok"),
        # a planning failure wins over the route refusal
        ("Nope { x }", None, MEMBER, {"source": "pg2"}, "Schema 未注册: Nope"),
        (ORDER_GQL, {"c": {}}, None, {"source": "pg2"}, T2Q_CTX),
        ("Secret { x }", None, MEMBER, {"source": "pg2"}, PERM),
        ("Order(having: @h)", {"h": {}}, MEMBER, {"source": "pg2"}, HAVING_ALONE),
        ("Order(limit: @l)", {"l": -1}, MEMBER, {"source": "pg2"}, T2Q_NEG_LIMIT),
        ("Order(pipeline: @p)", {"p": []}, MEMBER, {"source": "pg2"},
         "ERR_TEXT2QUERY:text2query 档禁用 [$pipeline 直通]（功能收缩）"),
        ("Order(group: @g)", {"g": {"by": "total"}}, MEMBER, {"source": "pg2"},
         "$group.by 必须是字段名数组（省略 / [] = 全表单组）"),
    ],
)
def test_route_override_under_text2query(t2q, gql, params, ctx, route, expected):
    got = plan_or_error(t2q, gql, params, ctx, route)
    if not isinstance(got, str):
        got = "ok"
    if expected == NOT_BUILT:
        assert got.endswith(NOT_BUILT)
    else:
        assert got == expected


# ---------------------------------------------------------------- sort restoration


@pytest.mark.parametrize(
    "sort, expected",
    [
        ({"$sort": {"a.b": 1}}, True),
        ({"$sort": {"a": 1, "x.y": -1}, "$limit": 3}, True),
        ({"$sort": {".": 1}}, True),
        ({"$sort": {"a": 1, "b": -1}}, False),
        ({"$sort": {}}, False),
        ({"$sort": {"a": {"b.c": 1}}}, False),
        ({"$sort": "a.b"}, False),
        ({"$sort": ["a.b"]}, False),
        ({"sort": {"a.b": 1}}, False),
        ({"a.b": 1}, False),
        ([{"$sort": {"a.b": 1}}], False),
        ("a.b", False),
        (None, False),
    ],
)
def test_sorts_by_relation(std, sort, expected):
    assert std.sorts_by_relation(sort) is expected


def test_sorts_by_relation_default(std):
    assert std.sorts_by_relation() is False


SORT = {"$sort": {"age": 1}}


def i(v, **kw):
    return {"_id": v, **kw}


@pytest.mark.parametrize(
    "items, ids, sort, expected",
    [
        # keys compare as text: numbers by their JSON text, strings as they are
        ([i("1"), i("2"), i("3")], [3, 1, 2], SORT, [i("3"), i("1"), i("2")]),
        ([i(1), i(2), i(3)], ["3", "1", "2"], SORT, [i(3), i(1), i(2)]),
        ([i(1.0), i(1)], [1, 1.0], SORT, [i(1), i(1.0)]),
        ([i(1), i(1.0)], [1.0, 1], SORT, [i(1.0), i(1)]),
        ([{"n": "a"}, i(2), "str", i(1), {"n": "b"}, i(9)], [1, 2], SORT,
         [i(1), i(2), {"n": "a"}, "str", {"n": "b"}, i(9)]),
        ([i(9, n=1), i(1), i(9, n=2), i(2, n=1), i(2, n=2)], [2, 1], SORT,
         [i(2, n=1), i(2, n=2), i(1), i(9, n=1), i(9, n=2)]),
        ([i(1), i(2)], [2, 1, 2], SORT, [i(2), i(1)]),
        # null, booleans, arrays and objects
        ([i(1), {"x": 1}, i(None)], ["null", 1], SORT, [{"x": 1}, i(None), i(1)]),
        ([i("true"), i(True), i(False)], [False, True], SORT, [i(False), i("true"), i(True)]),
        ([i([3]), i([1, 2])], [[1, 2], "[3]"], SORT, [i([1, 2]), i([3])]),
        ([i({"$oid": "a"}), i({"$oid": "b"})], [{"$oid": "b"}, "a"], SORT,
         [i({"$oid": "b"}), i({"$oid": "a"})]),
        ([i("a"), i({"$oid": "b"})], [{"$oid": "b"}, {"$oid": "a"}], SORT,
         [i({"$oid": "b"}), i("a")]),
        ([i({"b": 1, "a": "x"}), i({"$oid": 1})], ['{"$oid":1}', '{"a":"x","b":1}'], SORT,
         [i({"$oid": 1}), i({"a": "x", "b": 1})]),
        ([i(0.5), i(1e21), i(1.0), i(2**64 - 1), i(-5)],
         [-5, "1.0", "18446744073709551615", "1e21", "0.5"], SORT,
         [i(-5), i(1.0), i(2**64 - 1), i(1e21), i(0.5)]),
        ([i("\u4e2d"), i("x\"y")], ["x\"y", "\u4e2d"], SORT, [i("x\"y"), i("\u4e2d")]),
        # any present sort enables reordering; its content is not used
        ([i(1), i(2)], [2, 1], {}, [i(2), i(1)]),
        ([i(1), i(2)], [2, 1], False, [i(2), i(1)]),
        ([i(1), i(2)], [2, 1], "x", [i(2), i(1)]),
        # no reordering
        ([i(1), i(2)], [2, 1], None, [i(1), i(2)]),
        ([i(1), i(2)], [2], SORT, [i(1), i(2)]),
        ([i(1), i(2)], [], SORT, [i(1), i(2)]),
        ([i(1), i(2)], "21", SORT, [i(1), i(2)]),
        ([i(1), i(2)], {"a": 2, "b": 1}, SORT, [i(1), i(2)]),
        ("items", [1, 2], SORT, []),
        ({"_id": 1}, [1, 2], None, []),
        (None, [1, 2], SORT, []),
    ],
)
def test_restore_sort_order(std, items, ids, sort, expected):
    got = std.restore_sort_order(items, ids, sort)
    assert list(got) == ["items"]
    assert repr(got["items"]) == repr(expected)


def test_restore_sort_order_default_sort(std):
    assert std.restore_sort_order([i(1), i(2)], [2, 1]) == {"items": [i(1), i(2)]}
