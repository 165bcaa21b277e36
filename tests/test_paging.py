"""Page numbers, single-document and paged plans, count and existence commands."""
import pytest
import tamarind_py

from checks import fails, registry_of, same

SCHEMAS = [
    {"name": "User", "collection": "users_c", "timestamps": False,
     "fields": {"name": "string", "tags": "array",
                "meta": {"type": "object", "fields": {"color": "string"}}},
     "relations": {"posts": {"model": "Post", "foreignField": "authorId"}}},
    {"name": "Post", "collection": "posts_c", "timestamps": False,
     "fields": {"title": "string", "authorId": "string"}},
    {"name": "Note", "timestamps": False, "read": ["creator"],
     "fields": {"text": "string", "status": "string"}},
    {"name": "Ledger", "timestamps": False, "read": ["finance"], "fields": {"sum": "number"}},
    {"name": "Remote", "timestamps": False, "datasource": "pg1", "namespace": "t1",
     "fields": {"name": "string"}},
]

MEMBER = {"userId": "u1", "roles": ["member"]}
OWNER = {"createdBy": "u1"}
REL_PREDICATE = {"posts": {"$count": {"$gt": 1}}}


def make(profile="standard", require_context=False):
    return registry_of(SCHEMAS, profile, require_context)


@pytest.fixture(scope="module")
def std():
    return make()


@pytest.fixture(scope="module")
def t2q():
    return make("text2query")


@pytest.fixture(scope="module")
def strict():
    return make(require_context=True)




def command(kind, collection, **keys):
    return {"kind": kind, "collection": collection, "source": "default", "namespace": None,
            **keys}


def pipeline(plan):
    (cmd,) = plan["commands"]
    return cmd["pipeline"]


# ---------------------------------------------------------------- resolve_page

@pytest.mark.parametrize("params, page, size", [
    ({"page": 2, "pageSize": 20}, 2, 20),
    ({"page": -3}, 0, 50),
    ({"pageSize": 6000}, 0, 5000),
    ({"page": 1}, 1, 50),
    ({"page": None}, 0, 50),
    ({"page": None, "pageSize": None}, 0, 50),
    ({"page": 2.9}, 2, 50),
    ({"pageSize": 10.7}, 0, 10),
    ({"pageSize": -5}, 0, -5),
    ({"pageSize": 0}, 0, 0),
    ({"page": " 3 "}, 3, 50),
    ({"page": "\u3000 7\u2003"}, 7, 50),
    ({"page": "+4", "pageSize": "+8"}, 4, 8),
    ({"page": "-0", "pageSize": "-0"}, 0, 0),
    ({"page": "2.5", "pageSize": "2.5"}, 2, 2.5),
    ({"page": "1e3", "pageSize": "1E2"}, 1000, 100),
    ({"page": "inf", "pageSize": "Infinity"}, 0, 5000),
    ({"pageSize": "-inf"}, 0, 0),
    ({"page": "NaN", "pageSize": "nan"}, 0, 0),
    ({"page": "99999999999999999999", "pageSize": "-99999999999999999999"}, 0, 0),
    ({"page": "abc", "pageSize": "ten"}, 0, 0),
    ({"page": "3abc", "pageSize": "0x10"}, 0, 0),
    ({"page": "", "pageSize": "  "}, 0, 0),
    ({"page": True, "pageSize": True}, 1, 1),
    ({"page": False, "pageSize": False}, 0, 0),
    ({"page": [3], "pageSize": [20]}, 0, 0),
    ({"page": {"n": 3}, "pageSize": {}}, 0, 0),
    # integers beyond 2^53 are floats; 2^53 itself and below stay integers
    ({"page": 2 ** 53}, 2 ** 53, 50),
    ({"page": "9007199254740993"}, 2 ** 53, 50),
    ({"page": 2 ** 53 + 2}, float(2 ** 53 + 2), 50),
    ({"page": "1e300"}, 1e300, 50),
    # page parameters win over skip/limit
    ({"page": 1, "s": 45, "l": 20}, 1, 50),
])
def test_resolve_page_from_page_parameters(std, params, page, size):
    same(std.resolve_page("User(skip: @s, limit: @l) { name }", params),
         {"page": page, "pageSize": size})


@pytest.mark.parametrize("gql, params, page, size", [
    ("User(skip: @s, limit: @l)", {"s": 45, "l": 20}, 2, 20),
    ("User($skip: $s, $limit: $l)", {"s": 45, "l": 20}, 2, 20),
    ("User(skip: @s, limit: @l)", {"s": "45", "l": "20"}, 2, 20),
    ("User(skip: @s, limit: @l)", {"s": 45, "l": 0}, 0, 0),
    ("User(skip: @s, limit: @l)", {"s": 45}, 0, 50),
    ("User(skip: @s, limit: @l)", {"s": 45, "l": None}, 0, 50),
    ("User(skip: @s, limit: @l)", {"l": 20}, 0, 20),
    ("User(skip: @s, limit: @l)", {"s": None, "l": 20}, 0, 20),
    ("User(skip: @s, limit: @l)", {"s": 45, "l": 7000}, 0, 5000),
    # no lower bound on this path
    ("User(skip: @s, limit: @l)", {"s": 45, "l": -20}, -3, -20),
    # a truthy limit that reads as 0: the division is not finite
    ("User(skip: @s, limit: @l)", {"s": 45, "l": "abc"}, 0, 0),
    ("User(skip: @s, limit: @l)", {"s": 5, "l": 0.5}, 0, 0),
    ("User(skip: @s, limit: @l)", {"s": 5, "l": "0.5"}, 10, 0.5),
    ("User(limit: @l)", {"l": 20}, 0, 20),
    ("User(condition: @c)", {"c": {}}, 0, 50),
    ("User { name }", {"s": 45, "l": 20}, 0, 50),
    ("User", {}, 0, 50),
])
def test_resolve_page_from_skip_and_limit(std, gql, params, page, size):
    same(std.resolve_page(gql, params), {"page": page, "pageSize": size})


def test_resolve_page_without_params_and_parse_error(std):
    same(std.resolve_page("User(skip: @s, limit: @l)"), {"page": 0, "pageSize": 50})
    same(std.resolve_page("User", ["page", 3]), {"page": 0, "pageSize": 50})
    fails(lambda: std.resolve_page("{ name }"), "期望 id(undefined) 实际 p({) 位置 0")


# ---------------------------------------------------------------- plan_query_one

@pytest.mark.parametrize("gql, params, stages", [
    ("User(condition: @c) { name }", {"c": {"name": "a"}},
     [{"$match": {"name": "a"}}, {"$limit": 1}, {"$project": {"_id": 1, "name": 1}}]),
    ("User(limit: @n) { name }", {"n": 5}, [{"$limit": 5}, {"$project": {"_id": 1, "name": 1}}]),
    # an explicit limit stays even when its parameter is missing
    ("User(limit: @n) { name }", {}, [{"$project": {"_id": 1, "name": 1}}]),
    ("User(pipeline: @p)", {"p": [{"$match": {"a": 1}}]}, [{"$match": {"a": 1}}]),
    # passthrough only for an array: an object parameter plans a normal query
    ("User(pipeline: @p)", {"p": {"a": 1}}, [{"$limit": 1}]),
    ("User(pipeline: @p)", {"p": None}, [{"$limit": 1}]),
])
def test_plan_query_one(std, gql, params, stages):
    plan = std.plan_query_one(gql, params)
    assert plan["mode"] == "aggregate"
    same(pipeline(plan), stages)


def test_plan_query_one_with_relation_is_two_phase(std):
    plan = std.plan_query_one("User { name posts { title } }")
    assert plan["mode"] == "two_phase"
    same(plan["commands"][0]["pipeline"], [{"$limit": 1}, {"$project": {"_id": 1}}])
    assert [next(iter(s)) for s in plan["commands"][1]["pipeline"]] == [
        "$match", "$lookup", "$project"]


def test_plan_query_one_limit_argument(std):
    ast = std.plan_query_one("User { name }")["postprocess"]["ast"]
    assert ast["params"] == {"limit": "@__core_one_limit__"}


def test_plan_query_one_gate_and_route(std, strict, t2q):
    fails(lambda: strict.plan_query_one("User { name }"),
          "ERR_NO_CONTEXT:require_context 已开启，调用必须携带用户上下文（内部调用请传 {\"internal\": true}）")
    fails(lambda: t2q.plan_query_one("User { name }"),
          "ERR_TEXT2QUERY:text2query 档必须携带用户上下文")
    same(pipeline(t2q.plan_query_one("User { name }", None, MEMBER)),
         [{"$limit": 1}, {"$project": {"_id": 1, "name": 1}}])
    plan = std.plan_query_one("User { name }", None, None, {"source": "pg2"})
    assert plan["commands"][0]["source"] == "pg2"


# ---------------------------------------------------------------- plan_query_with_count

def test_plan_query_with_count(std):
    plan = std.plan_query_with_count("User(condition: @c) { name }",
                                     {"c": {"name": "a"}, "page": 1, "pageSize": 10}, None, 25)
    same(plan, {
        "collection": "users_c",
        "mode": "aggregate",
        "commands": [command("aggregate", "users_c", pipeline=[
            {"$match": {"name": "a"}}, {"$skip": 10}, {"$limit": 10},
            {"$project": {"_id": 1, "name": 1}}])],
        "postprocess": plan["postprocess"],
        "sort": None,
        "countCommand": command("countDocuments", "users_c", filter={"name": "a"}),
        "page": 1,
        "pageSize": 10,
        "hasMore": True,
    })
    assert plan["postprocess"]["ast"]["params"] == {
        "condition": "@c", "skip": "@__core_page_skip__", "limit": "@__core_page_limit__"}


@pytest.mark.parametrize("total, has_more", [
    (25, True),
    (21, True),
    (20, False),
    (None, False),
    (20.5, True),
    (2 ** 70, True),
    (float("inf"), True),
    (float("nan"), False),
    (-1, False),
])
def test_has_more(std, total, has_more):
    plan = std.plan_query_with_count("User { name }", {"page": 1, "pageSize": 10}, None, total)
    assert plan["hasMore"] is has_more


@pytest.mark.parametrize("total, has_more", [(True, True), (False, False), (0, False)])
def test_has_more_with_empty_pages(std, total, has_more):
    # pageSize 0: any positive total means more
    plan = std.plan_query_with_count("User { name }", {"pageSize": 0}, None, total)
    assert plan["hasMore"] is has_more
    total_kw = std.plan_query_with_count("User { name }", {"pageSize": 0}, total=total)
    assert total_kw["hasMore"] is has_more


@pytest.mark.parametrize("total", ["25", b"25", [25], {"n": 25}, 2 + 0j, object()])
def test_total_of_wrong_type(std, total):
    with pytest.raises(TypeError) as e:
        std.plan_query_with_count("User { name }", {"page": 1}, None, total)
    assert "total" in str(e.value)


@pytest.mark.parametrize("gql, params, stages, page, size", [
    # explicit skip/limit are rewritten to page-aligned values
    ("User(skip: @s, limit: @l) { name }", {"s": 15, "l": 10},
     [{"$skip": 10}, {"$limit": 10}], 1, 10),
    ("User(skip: @s, limit: @l) { name }", {}, [{"$skip": 0}, {"$limit": 50}], 0, 50),
    ("User(skip: @s, limit: @l) { name }", {"s": 15, "l": 0}, [{"$skip": 0}, {"$limit": 0}], 0, 0),
    ("User(skip: @s) { name }", {"s": 99, "page": 2, "pageSize": 5},
     [{"$skip": 10}, {"$limit": 5}], 2, 5),
    ("User(limit: @l) { name }", {"l": 99, "page": 2, "pageSize": 5},
     [{"$skip": 10}, {"$limit": 5}], 2, 5),
    ("User(limit: @l) { name }", {"l": 7}, [{"$limit": 7}], 0, 7),
    ("User(skip: @s, limit: @l) { name }", {"s": 5, "l": "2.5"},
     [{"$skip": 5}, {"$limit": 2.5}], 2, 2.5),
    # no paging asked for: no arguments added
    ("User { name }", {}, [], 0, 50),
])
def test_paging_arguments(std, gql, params, stages, page, size):
    plan = std.plan_query_with_count(gql, params)
    same(pipeline(plan), stages + [{"$project": {"_id": 1, "name": 1}}])
    same([plan["page"], plan["pageSize"]], [page, size])


@pytest.mark.parametrize("cond, ctx, count_filter", [
    ({"status": "open"}, MEMBER, {"$and": [{"status": "open"}, OWNER]}),
    ({"status": "open"}, None, {"status": "open"}),
    ({}, MEMBER, {"$and": [{}, OWNER]}),
    ({}, None, {}),
    # a falsy condition counts as {}, and {} is a truthy condition to merge with
    (False, MEMBER, {"$and": [{}, OWNER]}),
    (False, None, {}),
    ("", MEMBER, {"$and": [{}, OWNER]}),
    ("", None, {}),
    (None, MEMBER, {"$and": [{}, OWNER]}),
    (0, None, {}),
    ({"status": "open"}, {"userId": "u1", "roles": ["admin"]}, {"status": "open"}),
])
def test_count_filter(std, cond, ctx, count_filter):
    plan = std.plan_query_with_count("Note(condition: @c) { text }", {"c": cond}, ctx)
    same(plan["countCommand"], command("countDocuments", "Note", filter=count_filter))


def test_count_filter_without_condition_argument(std):
    plan = std.plan_query_with_count("Note { text }", {"page": 0}, MEMBER)
    same(plan["countCommand"]["filter"], {"$and": [{}, OWNER]})
    same(pipeline(plan)[0], {"$match": OWNER})


@pytest.mark.parametrize("override, source, namespace", [
    ({"source": "pg2", "namespace": "t9"}, "pg2", "t9"),
    ({"namespace": None}, "pg1", None),
    ({"source": 7}, "pg1", "t1"),
    ({}, "pg1", "t1"),
    ("pg2", "pg1", "t1"),
])
def test_route_override_reaches_count_command(std, override, source, namespace):
    plan = std.plan_query_with_count("Remote { name }", {"page": 1}, None, None, override)
    for cmd in plan["commands"] + [plan["countCommand"]]:
        assert (cmd["source"], cmd["namespace"]) == (source, namespace)


def test_query_with_count_refusals(std, strict, t2q):
    fails(lambda: std.plan_query_with_count("User(condition: @c) { name }",
                                            {"c": {"$or": [{"name": "a"}, REL_PREDICATE]}}),
          "query_with_count 暂不支持关系聚合谓词条件（§9.6）：total 无法与 items 保持一致，"
          "请改用 query 并在调用方自行统计")
    fails(lambda: std.plan_query_with_count("Nobody { name }"), "Schema 未注册: Nobody")
    fails(lambda: std.plan_query_with_count("Ledger { sum }", None, MEMBER),
          "ERR_PERMISSION:无访问权限")
    fails(lambda: strict.plan_query_with_count("User { name }"),
          "ERR_NO_CONTEXT:require_context 已开启，调用必须携带用户上下文（内部调用请传 {\"internal\": true}）")
    fails(lambda: t2q.plan_query_with_count("User { name }", None, MEMBER, None, {"source": "x"}),
          "ERR_TEXT2QUERY:text2query 档禁用 route_override（受信参数，禁 AI 侧指定）")


# ---------------------------------------------------------------- plan_count / plan_exists

@pytest.mark.parametrize("model, flt, ctx, expected", [
    ("User", None, None, {}),
    ("User", {"name": "a"}, None, {"name": "a"}),
    ("Note", None, MEMBER, {"$and": [{}, OWNER]}),
    ("Note", None, None, {}),
    ("Note", {"status": "open"}, MEMBER, {"$and": [{"status": "open"}, OWNER]}),
    ("Note", {}, MEMBER, {"$and": [{}, OWNER]}),
    ("Ledger", {"sum": 1}, {"roles": ["finance"]}, {"sum": 1}),
])
def test_plan_count(std, model, flt, ctx, expected):
    collection = "users_c" if model == "User" else model
    same(std.plan_count(model, flt, ctx), command("countDocuments", collection, filter=expected))


NO_CONTEXT = ("ERR_NO_CONTEXT:require_context 已开启，调用必须携带用户上下文"
              "（内部调用请传 {\"internal\": true}）")


def test_count_and_exists_apply_the_gate(strict, t2q):
    for reg, msg in ((strict, NO_CONTEXT), (t2q, "ERR_TEXT2QUERY:text2query 档必须携带用户上下文")):
        fails(lambda: reg.plan_count("Note"), msg)
        fails(lambda: reg.plan_exists("Note"), msg)
        same(reg.plan_count("Note", None, tamarind_py.system_context()),
             command("countDocuments", "Note", filter={}))
        same(reg.plan_exists("Note", None, ctx=tamarind_py.system_context()),
             command("findOne", "Note", filter={}, projection={"_id": 1}))


@pytest.mark.parametrize("model, cond, ctx, expected", [
    # the model's read rule, as for a query
    ("Ledger", None, MEMBER, "ERR_PERMISSION:无访问权限"),
    ("Ledger", {"sum": 1}, {"roles": ["finance"]}, {"sum": 1}),
    ("Ledger", None, {"roles": ["finance"], "internal": "yes"}, {}),
    ("Ledger", None, {"roles": ["member"], "internal": "yes"}, "ERR_PERMISSION:无访问权限"),
    # a creator-only model without a usable userId is refused, never counted whole
    ("Note", None, {"roles": ["member"]}, "ERR_PERMISSION:无访问权限"),
    ("Note", None, {"userId": "", "roles": ["member"]}, "ERR_PERMISSION:无访问权限"),
    ("Note", None, {"userId": 7, "roles": ["member"]}, "ERR_PERMISSION:无访问权限"),
    ("Note", {"status": "open"}, MEMBER, {"$and": [{"status": "open"}, OWNER]}),
    # an administrator gets no owner condition
    ("Note", {"status": "open"}, {"userId": "u1", "roles": ["admin"]}, {"status": "open"}),
])
def test_count_and_exists_read_checks(std, model, cond, ctx, expected):
    count = lambda: std.plan_count(model, cond, ctx)
    exists = lambda: std.plan_exists(model, cond, ctx=ctx)
    if isinstance(expected, str):
        fails(count, expected)
        fails(exists, expected)
    else:
        assert count()["filter"] == expected
        assert exists()["filter"] == expected


@pytest.mark.parametrize("model, cond, expected", [
    ("User", None, {}),
    ("User", {"name": "a"}, {"name": "a"}),
    ("Note", {"status": "open"}, {"status": "open"}),
    ("Ledger", {}, {}),
])
def test_plan_exists(std, model, cond, expected):
    collection = "users_c" if model == "User" else model
    same(std.plan_exists(model, cond),
         command("findOne", collection, filter=expected, projection={"_id": 1}))


def test_envelope_and_route_override(std, t2q):
    same(std.plan_count("Remote"), {"kind": "countDocuments", "collection": "Remote",
                                    "filter": {}, "source": "pg1", "namespace": "t1"})
    same(std.plan_exists("Remote", None, {"source": "pg2", "namespace": None}),
         {"kind": "findOne", "collection": "Remote", "filter": {}, "projection": {"_id": 1},
          "source": "pg2", "namespace": None})
    same(std.plan_count("Remote", None, None, {"namespace": "t2"})["namespace"], "t2")
    for call in (lambda: t2q.plan_count("User", None, MEMBER, {"source": "x"}),
                 lambda: t2q.plan_exists("User", None, "x", MEMBER)):
        fails(call, "ERR_TEXT2QUERY:text2query 档禁用 route_override（受信参数，禁 AI 侧指定）")


COUNT_PREDICATE = ("count 不支持关系聚合谓词条件（§9.6）：标量计数无法表达关系谓词，"
                   "请改用 query 并在调用方自行统计")
EXISTS_PREDICATE = ("exists 不支持关系聚合谓词条件（§9.6）：标量查询无法表达关系谓词，"
                    "请改用 query 并自行判断是否有结果")
WHERE = "条件包含被拒绝的操作符 $where（服务端执行类，命中拒绝名单）：请改用结构化条件"
FUNCTION = "条件包含被拒绝的操作符 $function（服务端执行类，命中拒绝名单）：请改用结构化条件"
EMPTY_NOR = "$nor 逻辑组为空：拒绝生成无条件的全表查询（请在组内提供至少一个条件）"
ARRAY_INDEX = ("数组字段索引路径 \"tags.0\" 不支持过滤条件（各后端数组索引语义不一致；"
               "请改用整值过滤或对象点号路径）")


@pytest.mark.parametrize("profile, model, cond, count_msg, exists_msg", [
    ("standard", "User", {"$where": "1"}, WHERE, WHERE),
    ("standard", "User", {"name": {"$elemMatch": {"$function": {}}}}, FUNCTION, FUNCTION),
    ("standard", "User", {"$nor": []}, EMPTY_NOR, EMPTY_NOR),
    # the safety check runs before the model is looked up
    ("standard", "Nobody", {"$where": "1"}, WHERE, WHERE),
    ("standard", "Nobody", {"name": "a"}, "Schema 未注册: Nobody", "Schema 未注册: Nobody"),
    ("standard", "User", {"tags.0": "a"}, ARRAY_INDEX, ARRAY_INDEX),
    ("standard", "User", REL_PREDICATE, COUNT_PREDICATE, EXISTS_PREDICATE),
    ("standard", "User", {"$and": [{"name": "a"}, {"$not": REL_PREDICATE}]},
     COUNT_PREDICATE, EXISTS_PREDICATE),
    # the field check runs before the relation predicate test
    ("standard", "User", {**REL_PREDICATE, "tags.0": "a"}, ARRAY_INDEX, ARRAY_INDEX),
    ("text2query", "User", {"tags": "a"},
     "数组字段 \"tags\" 不支持过滤条件（U1/D2：text2query 档功能收缩）",
     "数组字段 \"tags\" 不支持过滤条件（U1/D2：text2query 档功能收缩）"),
    ("text2query", "User", {"$or": [{"meta.color": "red"}]},
     "对象点号路径 \"meta.color\" 不支持过滤条件（U3/D2：text2query 档功能收缩）",
     "对象点号路径 \"meta.color\" 不支持过滤条件（U3/D2：text2query 档功能收缩）"),
    ("text2query", "User", {"meta": {"color": "red"}},
     "对象字段 \"meta\" 不支持过滤条件（U2/D2：text2query 档功能收缩）",
     "对象字段 \"meta\" 不支持过滤条件（U2/D2：text2query 档功能收缩）"),
])
def test_count_and_exists_refusals(std, t2q, profile, model, cond, count_msg, exists_msg):
    reg, ctx = (std, None) if profile == "standard" else (t2q, MEMBER)
    fails(lambda: reg.plan_count(model, cond, ctx), count_msg)
    fails(lambda: reg.plan_exists(model, cond, ctx=ctx), exists_msg)


@pytest.mark.parametrize("cond", [
    {"name": {"posts": 1}},        # relation name under a field key is not a predicate
    {"meta.color": "red"},         # object paths pass in standard
    {"tags": "a"},
])
def test_count_and_exists_accept(std, cond):
    assert std.plan_count("User", cond)["filter"] == cond
    assert std.plan_exists("User", cond)["filter"] == cond
