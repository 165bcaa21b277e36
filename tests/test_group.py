"""Grouping queries: the checks of a group value, the pipeline they build, and the plan."""
import pytest

from checks import fails, registry_of, same

TASK = {
    "name": "Task",
    "collection": "tasks",
    "fields": {
        "_id": "string",
        "status": "string",
        "owner": "string",
        "amount": "number",
        "price": "number",
        "deletedAt": "date",
        "tags": "array",
        "meta": {"type": "object", "fields": {"kind": "string"}},
        "salary": {"type": "number", "read": ["hr"]},
        "address": {"type": "object", "read": ["hr"], "fields": {"city": "string"}},
    },
    "relations": {"project": {"model": "Project", "type": "one", "localField": "projectId",
                              "foreignField": "_id"}},
}
PROJECT = {"name": "Project", "collection": "projects", "fields": {"title": "string"}}
HIDDEN = {"name": "Hidden", "collection": "hidden", "read": ["admin"],
          "fields": {"status": "string"}}

MEMBER = {"userId": "u1", "roles": ["member"]}
HR = {"userId": "u2", "roles": ["hr"]}
DENIED = "ERR_PERMISSION:无访问权限"
COUNT = {"n": {"$count": "*"}}


def registry(profile="standard"):
    return registry_of((TASK, PROJECT, HIDDEN), profile)


@pytest.fixture
def std():
    return registry()


def build(reg, fields, group, ctx=None, **args):
    names = " ".join(fields)
    refs = ", ".join(f"{k}: @{k}" for k in ["group", *args])
    return reg.build_pipeline(f"Task({refs}) {{ {names} }}", {"group": group, **args},
                              ctx)["pipeline"]


def count_field(f):
    return {"$sum": {"$cond": [{"$eq": [{"$ifNull": [f"${f}", None]}, None]}, 0, 1]}}


# ---------------------------------------------------------------- pipelines

WHOLE = [{"$facet": {"__rows": [{"$match": {}}]}}]


def whole(defaults):
    return [*WHOLE, {"$replaceRoot": {"newRoot": {
        "$ifNull": [{"$arrayElemAt": ["$__rows", 0]}, {"_id": None, **defaults}]}}}]


PIPELINES = [
    pytest.param(
        ["status", "n"], {"by": ["status"], "agg": COUNT}, {"sort": {"n": -1}},
        [{"$group": {"_id": "$status", "n": {"$sum": 1}}}, {"$sort": {"n": -1}},
         {"$project": {"_id": 0, "status": "$_id", "n": 1}}], id="one-key-count-sorted"),
    pytest.param(
        ["status", "owner"], {"by": ["status", "owner"]}, {"sort": {"status": 1}},
        [{"$group": {"_id": {"owner": "$owner", "status": "$status"}}},
         {"$sort": {"_id.status": 1}},
         {"$project": {"_id": 0, "status": "$_id.status", "owner": "$_id.owner"}}],
        id="two-keys"),
    pytest.param(
        ["total"], {"agg": {"total": {"$sum": "amount"}}}, {},
        [{"$group": {"_id": None, "total": {"$sum": "$amount"}}},
         *whole({"total": 0}), {"$project": {"_id": 0, "total": 1}}], id="whole-sum"),
    pytest.param(
        ["n", "hi"], {"agg": {"n": {"$count": "*"}, "hi": {"$max": "price"}}}, {},
        [{"$group": {"_id": None, "hi": {"$max": "$price"}, "n": {"$sum": 1}}},
         *whole({"hi": None, "n": 0}), {"$project": {"_id": 0, "hi": 1, "n": 1}}],
        id="whole-count-max"),
    pytest.param(
        ["status"], {"by": ["status"], "agg": {"n": {"$count": "*"}, "s": {"$sum": "amount"}}},
        {"having": {"n": {"$gt": 1}}},
        [{"$group": {"_id": "$status", "n": {"$sum": 1}}}, {"$match": {"n": {"$gt": 1}}},
         {"$project": {"_id": 0, "status": "$_id"}}], id="having-only-alias-computed"),
    pytest.param(
        ["status"], {"by": ["status"], "agg": {"n": {"$count": "*"}, "s": {"$sum": "amount"}}},
        {"sort": {"s": -1}},
        [{"$group": {"_id": "$status", "s": {"$sum": "$amount"}}}, {"$sort": {"s": -1}},
         {"$project": {"_id": 0, "status": "$_id"}}], id="sort-only-alias-computed"),
    pytest.param(
        ["status", "n"], {"by": ["status"], "agg": COUNT},
        {"having": {"$or": [{"n": {"$gt": 5}}, {"status": "open"}]}},
        [{"$group": {"_id": "$status", "n": {"$sum": 1}}},
         {"$match": {"$or": [{"n": {"$gt": 5}}, {"_id": "open"}]}},
         {"$project": {"_id": 0, "status": "$_id", "n": 1}}], id="having-rewritten"),
    pytest.param(
        ["d"], {"agg": {"d": {"$count": "deletedAt"}}}, {"condition": {"owner": "a"}},
        [{"$match": {"owner": "a"}}, {"$group": {"_id": None, "d": count_field("deletedAt")}},
         *whole({"d": 0}), {"$project": {"_id": 0, "d": 1}}], id="count-field"),
    pytest.param(
        ["meta.kind", "owner", "a"], {"by": ["meta.kind", "owner"],
                                      "agg": {"a": {"$avg": "price"}}},
        {"sort": {"owner": -1}, "skip": 2, "limit": 3},
        [{"$group": {"_id": {"meta": {"kind": "$meta.kind"}, "owner": "$owner"},
                     "a": {"$avg": "$price"}}},
         {"$sort": {"_id.owner": -1}}, {"$skip": 2}, {"$limit": 3},
         {"$project": {"_id": 0, "meta.kind": "$_id.meta.kind", "owner": "$_id.owner",
                       "a": 1}}], id="dotted-key-paged"),
    pytest.param(
        ["_id", "n"], {"by": ["_id"], "agg": COUNT}, {},
        [{"$group": {"_id": "$_id", "n": {"$sum": 1}}}, {"$project": {"_id": 1, "n": 1}}],
        id="by-id"),
    pytest.param(
        ["_id", "owner"], {"by": ["owner", "_id"]}, {},
        [{"$group": {"_id": {"_id": "$_id", "owner": "$owner"}}},
         {"$project": {"_id": "$_id._id", "owner": "$_id.owner"}}], id="by-id-of-two"),
    pytest.param(
        ["status", "total"], {"by": ["status"], "agg": {"total": {"$sum": "amount"}}},
        {"sort": {"status": 1, "total": -1}},
        [{"$group": {"_id": "$status", "total": {"$sum": "$amount"}}},
         {"$sort": {"_id": 1, "total": -1}},
         {"$project": {"_id": 0, "status": "$_id", "total": 1}}], id="key-then-alias-sorted"),
    pytest.param(
        ["n"], {"by": [], "agg": COUNT}, {"having": None, "sort": None},
        [{"$group": {"_id": None, "n": {"$sum": 1}}}, *whole({"n": 0}),
         {"$project": {"_id": 0, "n": 1}}], id="empty-by-null-args"),
]


@pytest.mark.parametrize("fields, group, args, want", PIPELINES)
def test_group_pipeline(std, fields, group, args, want):
    same(build(std, fields, group, **args), want)


def test_text2query_limit_reaches_the_groups():
    got = build(registry("text2query"), ["status"], {"by": ["status"]})
    assert got[-2:] == [{"$limit": 1000}, {"$project": {"_id": 0, "status": "$_id"}}]


def test_plan_is_an_aggregate_without_postprocess(std):
    plan = std.plan_query("Task(group: @g, condition: @c) { status n }",
                          {"g": {"by": ["status"], "agg": COUNT}, "c": {"owner": "a"}})
    assert plan["mode"] == "aggregate" and plan["postprocess"] is None
    stages = plan["commands"][0]["pipeline"]
    assert stages[0] == {"$match": {"owner": "a"}}
    assert stages[-1] == {"$project": {"_id": 0, "status": "$_id", "n": 1}}


# ---------------------------------------------------------------- refusals


def obj_key(k):
    return f"$group 的 by 键 \"{k}\" 是对象字段（须用点号路径指明子字段，如 \"{k}.<子字段>\")"


MESSAGES = [
    (["status"], "x", {}, "$group 参数必须是对象 { by, agg }"),
    (["status"], {"by": "status"}, {}, "$group.by 必须是字段名数组（省略 / [] = 全表单组）"),
    (["status"], {"by": [1]}, {}, "$group.by 的元素必须是字段名字符串"),
    (["status"], {"by": ["project"]}, {},
     "$group 的 by 键 \"project\" 是关系名（分组键仅支持标量域，不支持关系字段）"),
    (["status"], {"by": ["nope.x"]}, {}, "$group 的 by 键 \"nope.x\" 引用了 schema 外字段 \"nope\""),
    (["status"], {"by": ["tags"]}, {}, "$group 的 by 键 \"tags\" 是数组字段（分组键仅支持标量域）"),
    (["status"], {"by": ["meta"]}, {}, obj_key("meta")),
    (["status"], {"by": ["status", "status"]}, {}, "$group.by 存在重复键 \"status\""),
    (["status"], {"by": ["status"], "agg": []}, {}, "$group.agg 必须是对象 { 别名: { 算子: 字段 } }"),
    (["status"], {"agg": {"": COUNT["n"]}}, {}, "$group.agg 的别名不能为空"),
    (["status"], {"by": ["status"], "agg": {"status": COUNT["n"]}}, {},
     "$group.agg 别名 \"status\" 与 by 键冲突"),
    (["n"], {"by": ["status"], "agg": {"_id": COUNT["n"]}}, {},
     "$group.agg 别名 \"_id\" 与分组键输出名 _id 冲突（_id 保留给分组键）"),
    (["n"], {"agg": {"a.b": COUNT["n"]}}, {}, "$group.agg 别名 \"a.b\" 不可含点号或以 $ 开头"),
    (["n"], {"agg": {"$where": COUNT["n"]}}, {}, "$group.agg 别名 \"$where\" 不可含点号或以 $ 开头"),
    (["n"], {"agg": {"n": "*"}}, {}, "$group.agg \"n\" 的定义必须是对象"),
    (["n"], {"agg": {"n": {"$sum": "amount", "$max": "amount"}}}, {},
     "$group.agg \"n\" 必须恰有一个算子键"),
    (["n"], {"agg": {"n": {"$first": "amount"}}}, {},
     "$group.agg \"n\" 的算子 $first 不在白名单（$count/$sum/$avg/$min/$max）"),
    (["n"], {"agg": {"n": {"$sum": 1}}}, {}, "$group.agg \"n\"（$sum）必须带标量字段名（$count 可用 \"*\"）"),
    (["n"], {"agg": {"n": {"$sum": "*"}}}, {}, "$group 的 agg \"n\"（$sum）引用了 schema 外字段 \"*\""),
    (["n"], {"agg": {"n": {"$max": "project"}}}, {},
     "$group 的 agg \"n\"（$max）引用了关系 \"project\"（仅支持标量字段）"),
    (["n"], {"agg": {"n": {"$min": "meta.kind"}}}, {},
     "$group 的 agg \"n\"（$min）字段 \"meta.kind\" 不可为点号路径（仅支持标量字段）"),
    (["n"], {"agg": {"n": {"$avg": "nope"}}}, {}, "$group 的 agg \"n\"（$avg）引用了 schema 外字段 \"nope\""),
    (["n"], {"agg": {"n": {"$sum": "tags"}}}, {}, "$group 的 agg \"n\"（$sum）字段 \"tags\" 必须是标量字段"),
    (["n"], {"by": [], "agg": None}, {}, "$group 至少需要 by 键或 agg 别名之一"),
    (["n"], {}, {}, "$group 至少需要 by 键或 agg 别名之一"),
    ([], {"by": ["status"]}, {}, "$group 查询必须显式选择输出字段（by 键 / agg 别名）"),
    (["status", "owner"], {"by": ["status"]}, {},
     "选择集字段 \"owner\" 未在 $group 的 by 键 / agg 别名中声明"),
    (["status"], {"by": ["status"]}, {"having": [1]}, "$having 必须是条件对象"),
    (["status"], {"by": ["status"]}, {"having": {"$or": {"status": 1}}}, "$having 的 $or 需要数组"),
    (["status"], {"by": ["status"]}, {"having": {"$expr": {"$gt": ["$n", 1]}}},
     "$having 不支持操作符 $expr（仅可引用 by 键 / agg 别名，支持 $and/$or/$nor）"),
    (["status"], {"by": ["status"]}, {"having": {"$nor": [{"owner": "a"}]}},
     "$having 引用了未声明的字段 \"owner\"（仅可引用 by 键 / agg 别名）"),
    (["status"], {"by": ["status"]}, {"sort": [1]}, "$sort 必须是对象"),
    (["status"], {"by": ["status"]}, {"sort": {"amount": 1}},
     "$sort 键 \"amount\" 不在 $group 的 by 键 / agg 别名域内"),
    # A key that the rewriting would move ahead of an earlier one would change the order.
    (["status", "n"], {"by": ["status"], "agg": COUNT}, {"sort": {"n": -1, "status": 1}},
     "$sort 键 \"status\" 在分组后改写为 \"_id\"，将先于 \"n\" 排序而改变优先级（拒绝静默改变排序）"),
    (["a", "owner"], {"by": ["status", "owner"], "agg": {"a": COUNT["n"]}},
     {"sort": {"a": 1, "owner": 1}},
     "$sort 键 \"owner\" 在分组后改写为 \"_id.owner\"，将先于 \"a\" 排序而改变优先级（拒绝静默改变排序）"),
    # The checks run in order: the selection before having, having before sort.
    (["owner"], {"by": ["status"]}, {"having": {"x": 1}, "sort": {"y": 1}},
     "选择集字段 \"owner\" 未在 $group 的 by 键 / agg 别名中声明"),
    (["status"], {"by": ["status"]}, {"having": {"x": 1}, "sort": {"y": 1}},
     "$having 引用了未声明的字段 \"x\"（仅可引用 by 键 / agg 别名）"),
]


@pytest.mark.parametrize("fields, group, args, message", MESSAGES)
def test_group_refusals(std, fields, group, args, message):
    fails(lambda: build(std, fields, group, **args), message)


def test_relation_selection_is_refused(std):
    fails(lambda: std.build_pipeline("Task(group: @g) { status project { title } }",
                                     {"g": {"by": ["status"]}}),
          "$group 查询不支持关系字段（选择集仅可为 by 键 / agg 别名，无关系下钻）")


def test_dotted_object_key_is_gated_under_text2query(std):
    group = {"by": ["meta.kind"]}
    assert build(std, ["meta.kind"], group)[0] == {"$group": {"_id": "$meta.kind"}}
    fails(lambda: build(registry("text2query"), ["meta.kind"], group),
          "ERR_TEXT2QUERY:text2query 档禁用 [$group.by object 点号路径]（功能收缩）")


def test_deny_listed_operators_in_having_and_condition(std):
    message = "条件包含被拒绝的操作符 $where（服务端执行类，命中拒绝名单）：请改用结构化条件"
    fails(lambda: build(std, ["n"], {"agg": COUNT}, having={"n": {"$where": "1"}}), message)
    fails(lambda: build(std, ["n"], {"agg": COUNT}, condition={"$where": "1"}), message)


def test_having_without_group_and_group_with_predicates():
    reg = registry()
    fails(lambda: reg.build_pipeline("Task(having: @h) { status }", {"h": {"n": 1}}),
          "$having 需要与 $group 同时使用（无 $group 时没有分组结果可过滤）")
    fails(lambda: reg.build_pipeline(
        "Task(group: @g, condition: @c) { n }",
        {"g": {"agg": COUNT}, "c": {"project": {"$count": {"$gt": 1}}}}),
        "$group 查询暂不支持关系聚合谓词（§9.6 属 $condition 段，与分组终结路径暂未互通）")


def test_query_with_count_refuses_groups(std):
    fails(lambda: std.plan_query_with_count("Task(group: @g) { status }",
                                            {"g": {"by": ["status"]}, "page": 0}),
          "query_with_count 暂不支持 $group 分组查询：total 为文档数而非分组数，请改用 query "
          "并在调用方自行统计")


# ---------------------------------------------------------------- permissions

READS = [
    pytest.param({"by": ["salary"]}, ["salary"], MEMBER, DENIED, id="by-hidden"),
    pytest.param({"agg": {"s": {"$sum": "salary"}}}, ["s"], MEMBER, DENIED, id="agg-hidden"),
    pytest.param({"by": ["address.city"]}, ["address.city"], MEMBER, DENIED,
                 id="dotted-below-hidden"),
    pytest.param({"agg": {"s": {"$sum": "salary"}}}, ["s"], HR, None, id="hr-reads"),
    pytest.param({"agg": {"s": {"$count": "*"}}}, ["s"], MEMBER, None, id="count-all"),
    pytest.param({"agg": {"s": {"$sum": "salary"}}}, ["s"], {"internal": True}, None,
                 id="internal"),
]


@pytest.mark.parametrize("group, fields, ctx, message", READS)
def test_group_reads(std, group, fields, ctx, message):
    gql = f"Task(group: @g) {{ {' '.join(fields)} }}"
    if message:
        fails(lambda: std.plan_query(gql, {"g": group}, ctx), message)
    else:
        assert std.plan_query(gql, {"g": group}, ctx)["mode"] == "aggregate"


def test_unreadable_model_is_refused_before_the_group(std):
    fails(lambda: std.plan_query("Hidden(group: @g) { status }", {"g": {"by": ["nope"]}}, MEMBER),
          DENIED)


def test_alias_named_like_a_hidden_field_is_no_field_read(std):
    # Sorting by an alias reads the aggregate, not the hidden field it happens to be named after.
    plan = std.plan_query("Task(group: @g, sort: @s) { salary }",
                          {"g": {"agg": {"salary": {"$count": "*"}}}, "s": {"salary": 1}}, MEMBER)
    assert plan["commands"][0]["pipeline"][0] == {"$group": {"_id": None, "salary": {"$sum": 1}}}


# Once refused as not built: now the group value's own checks answer, for any caller.
@pytest.mark.parametrize("gql, params, message", [
    ("Task(group: @g) { status }", {"g": {"by": "status"}},
     "$group.by 必须是字段名数组（省略 / [] = 全表单组）"),
    ("Task(group: @g, having: @h) { status }", {"g": {"by": "status"}, "h": {"n": 1}},
     "$group.by 必须是字段名数组（省略 / [] = 全表单组）"),
    ("Task(group: @g)", {"g": {}}, "$group 至少需要 by 键或 agg 别名之一"),
])
@pytest.mark.parametrize("profile, ctx", [("standard", None), ("standard", MEMBER),
                                          ("text2query", MEMBER)])
def test_plan_refusals_for_any_caller(profile, ctx, gql, params, message):
    fails(lambda: registry(profile).plan_query(gql, params, ctx), message)
