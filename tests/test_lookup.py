"""Relation lookups, nesting limits, computed aggregate columns and two-phase query plans."""

import pytest

from checks import fails, registry_of, same

SCHEMAS = [
    {
        "name": "User",
        "collection": "users_c",
        "timestamps": False,
        "fields": {
            "name": "string",
            "managerId": "string",
            "postIds": "array",
            "profile": {"type": "object", "fields": {"city": "string"}},
        },
        "relations": {
            "posts": {"model": "Post", "foreignField": "authorId"},
            "favs": {"model": "Post", "localField": "postIds", "foreignField": "_id"},
            "manager": {"model": "User", "type": "one", "localField": "managerId",
                        "foreignField": "_id"},
            "notes": {"model": "Note", "foreignField": "userId"},
            "orders": {"model": "Order", "foreignField": "userId"},
            "ledgers": {"model": "Ledger", "foreignField": "userId"},
            "hiddenPosts": {"model": "Post", "foreignField": "authorId", "read": ["boss"]},
            "ghost": {"model": "Nobody"},
        },
        "computes": {
            "postCount": {"agg": {"$count": "posts"}},
            "favCount": {"agg": {"$count": "favs"}},
            "noteCount": {"agg": {"$count": "notes"}},
            "secretCount": {"agg": {"$count": "posts"}, "read": ["auditor"]},
            "hiddenCount": {"agg": {"$count": "hiddenPosts"}},
            "ledgerCount": {"agg": {"$count": "ledgers"}},
            "ghostCount": {"agg": {"$count": "ghost"}},
            "totalAmount": {"agg": {"$sum": "orders.amount"}},
            "avgAmount": {"agg": {"$avg": "orders.amount"}},
            "minAmount": {"agg": {"$min": "orders.amount"}},
            "maxAmount": {"agg": {"$max": "orders.amount"}},
        },
    },
    {
        "name": "Post",
        "collection": "posts_c",
        "timestamps": False,
        "fields": {
            "title": "string",
            "body": "string",
            "status": "string",
            "authorId": "string",
            "tags": "array",
            "meta": {"type": "object", "fields": {"color": "string"}},
        },
        "relations": {
            "comments": {"model": "Comment", "foreignField": "postId"},
            "author": {"model": "User", "type": "one", "localField": "authorId",
                       "foreignField": "_id"},
        },
        "computes": {
            "summary": {"fn": True, "depends": ["body", "status"]},
            "score": {"asyncFn": True, "depends": ["title"]},
        },
    },
    {"name": "Comment", "collection": "comments_c", "timestamps": False,
     "fields": {"body": "string", "postId": "string", "createdAt": "number"}},
    {"name": "Note", "timestamps": False, "read": ["creator"],
     "fields": {"text": "string", "status": "string", "userId": "string"}},
    {"name": "Order", "timestamps": False,
     "fields": {"amount": {"type": "number", "read": ["finance"]}, "userId": "string"}},
    {"name": "Ledger", "timestamps": False, "read": ["finance"], "fields": {"userId": "string"}},
    {"name": "Node", "timestamps": False, "fields": {"name": "string", "parentId": "string"},
     "relations": {"child": {"model": "Node", "foreignField": "parentId"}}},
]

MEMBER = {"userId": "u1", "roles": ["member"]}
ADMIN = {"userId": "u1", "roles": ["admin"]}


def make(profile="standard"):
    return registry_of(SCHEMAS, profile)


@pytest.fixture(scope="module")
def std():
    return make()


@pytest.fixture(scope="module")
def t2q():
    return make("text2query")




def let_scalar(lf):
    return {"$ifNull": ["$" + lf, None]}


def let_array(lf):
    return {"$cond": [{"$isArray": "$" + lf}, "$" + lf, []]}


def eq_join(ff, var):
    return {"$expr": {"$eq": ["$" + ff, "$$" + var]}}


def lookup(frm, var, let, sub, as_):
    return {"$lookup": {"from": frm, "let": {var: let}, "pipeline": sub, "as": as_}}


def unwind(rel):
    return {"$unwind": {"path": "$" + rel, "preserveNullAndEmptyArrays": True}}


POSTS_JOIN = eq_join("authorId", "rel__id")
NOTES_JOIN = eq_join("userId", "rel__id")
COMMENTS_JOIN = eq_join("postId", "rel__id")
OWNER = {"createdBy": "u1"}


def posts(sub):
    return lookup("posts_c", "rel__id", let_scalar("_id"), sub, "posts")


def comments(sub):
    return lookup("comments_c", "rel__id", let_scalar("_id"), sub, "comments")


def sub_pipeline(reg, gql, params=None, ctx=None):
    """The sub-pipeline of the first stage, a relation lookup."""
    return reg.build_pipeline(gql, params, ctx)["pipeline"][0]["$lookup"]["pipeline"]


# ---------------------------------------------------------------- lookup shapes

def test_scalar_local_field_lookup_and_root_projection(std):
    out = std.build_pipeline("User { name posts { title } }")
    same(out["pipeline"], [{"$lookup": {
        "from": "posts_c",
        "let": {"rel__id": {"$ifNull": ["$_id", None]}},
        "pipeline": [{"$match": {"$expr": {"$eq": ["$authorId", "$$rel__id"]}}},
                     {"$project": {"_id": 1, "title": 1}}],
        "as": "posts",
    }}])
    same(out["projection"], {"_id": 1, "name": 1, "posts": 1})


def test_array_local_field_uses_in_join(std):
    same(std.build_pipeline("User { favs { title } }")["pipeline"], [lookup(
        "posts_c", "rel_postIds", let_array("postIds"),
        [{"$match": {"$expr": {"$in": ["$_id", "$$rel_postIds"]}}},
         {"$project": {"_id": 1, "title": 1}}],
        "favs")])


def test_one_relation_is_unwound_at_root_and_nested(std):
    manager = lookup("users_c", "rel_managerId", let_scalar("managerId"),
                     [{"$match": eq_join("_id", "rel_managerId")},
                      {"$project": {"_id": 1, "name": 1}}], "manager")
    author = lookup("users_c", "rel_authorId", let_scalar("authorId"),
                    [{"$match": eq_join("_id", "rel_authorId")},
                     {"$project": {"_id": 1, "name": 1}}], "author")
    out = std.build_pipeline("User { manager { name } posts { title author { name } } }")
    same(out["pipeline"],
         [manager, unwind("manager"),
          posts([{"$match": POSTS_JOIN}, author, unwind("author"),
                 {"$project": {"_id": 1, "title": 1, "author": 1}}])])


@pytest.mark.parametrize("cond, ctx, match", [
    (None, None, POSTS_JOIN),
    ({"status": "open"}, None, {"$and": [POSTS_JOIN, {"status": "open"}]}),
    # present and not null: a non-object condition is kept as written
    (False, None, {"$and": [POSTS_JOIN, False]}),
    ({}, None, {"$and": [POSTS_JOIN, {}]}),
    # the owner condition belongs to the target (Note), not to the root (User)
    ({"status": "open"}, MEMBER, {"$and": [POSTS_JOIN, {"status": "open"}]}),
])
def test_relation_condition_in_match(std, cond, ctx, match):
    same(sub_pipeline(std, "User { posts(condition: @c) { title } }", {"c": cond}, ctx)[0],
         {"$match": match})


@pytest.mark.parametrize("cond, ctx, match", [
    ({"status": "open"}, MEMBER, {"$and": [NOTES_JOIN, {"status": "open"}, OWNER]}),
    (None, MEMBER, {"$and": [NOTES_JOIN, OWNER]}),
    ({"status": "open"}, None, {"$and": [NOTES_JOIN, {"status": "open"}]}),
    (None, ADMIN, NOTES_JOIN),
    (None, {"roles": ["member"]}, NOTES_JOIN),
    (None, {"userId": "u1", "internal": True}, NOTES_JOIN),
])
def test_owner_condition_of_the_target(std, cond, ctx, match):
    same(sub_pipeline(std, "User { notes(condition: @c) { text } }", {"c": cond}, ctx)[0],
         {"$match": match})


@pytest.mark.parametrize("profile, cond, message", [
    ("standard", {"$where": "1"},
     "条件包含被拒绝的操作符 $where（服务端执行类，命中拒绝名单）：请改用结构化条件"),
    ("standard", {"tags": {"$elemMatch": {"$expr": {"$function": {}}}}},
     "条件包含被拒绝的操作符 $function（服务端执行类，命中拒绝名单）：请改用结构化条件"),
    ("standard", {"$or": []},
     "$or 逻辑组为空：拒绝生成无条件的全表查询（请在组内提供至少一个条件）"),
    ("standard", {"tags.0": "a"},
     "数组字段索引路径 \"tags.0\" 不支持过滤条件（各后端数组索引语义不一致；请改用整值过滤或对象点号路径）"),
    # the safety check runs before the field check
    ("standard", {"tags.0": "a", "x": {"$accumulator": {}}},
     "条件包含被拒绝的操作符 $accumulator（服务端执行类，命中拒绝名单）：请改用结构化条件"),
    ("text2query", {"$and": [{"status": "a"}, {"tags": "a"}]},
     "数组字段 \"tags\" 不支持过滤条件（U1/D2：text2query 档功能收缩）"),
    ("text2query", {"meta": {"color": "red"}},
     "对象字段 \"meta\" 不支持过滤条件（U2/D2：text2query 档功能收缩）"),
    ("text2query", {"meta.color": "red"},
     "对象点号路径 \"meta.color\" 不支持过滤条件（U3/D2：text2query 档功能收缩）"),
])
def test_relation_condition_checks(std, t2q, profile, cond, message):
    reg = std if profile == "standard" else t2q
    fails(lambda: reg.build_pipeline("User { posts(condition: @c) { title } }", {"c": cond}),
          message)


@pytest.mark.parametrize("profile, cond", [
    # checked against the target (Post), where these heads are not fields
    ("standard", {"postIds.0": 1}),
    ("text2query", {"profile.city": "x"}),
    ("text2query", {"postIds": "p1"}),
    ("text2query", {"$not": {"tags": "a"}}),
])
def test_relation_condition_checked_against_target(std, t2q, profile, cond):
    reg = std if profile == "standard" else t2q
    same(sub_pipeline(reg, "User { posts(condition: @c) { title } }", {"c": cond})[0],
         {"$match": {"$and": [POSTS_JOIN, cond]}})


def test_relation_sort_restriction(std, t2q):
    gql = "User { posts(sort: @s) { title } }"
    fails(lambda: t2q.build_pipeline(gql, {"s": {"meta.color": 1}}),
          "对象点号路径 \"meta.color\" 不支持排序（U4/D2：text2query 档功能收缩）")
    for reg, s in [(std, {"meta.color": 1}), (t2q, {"profile.city": 1}), (t2q, {"meta": 1})]:
        assert {"$sort": s} in sub_pipeline(reg, gql, {"s": s})


@pytest.mark.parametrize("params, sub", [
    ({"s": {"title": 1}, "k": 5, "l": 10},
     [{"$match": POSTS_JOIN}, {"$sort": {"title": 1}}, {"$skip": 5}, {"$limit": 10},
      comments([{"$match": COMMENTS_JOIN}, {"$project": {"_id": 1, "body": 1}}]),
      {"$project": {"_id": 1, "title": 1, "comments": 1}}]),
    # a dotted key may name a field of a nested relation: paging waits for the nested lookups
    ({"s": {"comments.createdAt": -1}, "k": 5, "l": 10},
     [{"$match": POSTS_JOIN},
      comments([{"$match": COMMENTS_JOIN}, {"$project": {"_id": 1, "body": 1}}]),
      {"$sort": {"comments.createdAt": -1}}, {"$skip": 5}, {"$limit": 10},
      {"$project": {"_id": 1, "title": 1, "comments": 1}}]),
    ({"s": {"comments.createdAt": -1, "title": 1}, "l": 3},
     [{"$match": POSTS_JOIN},
      comments([{"$match": COMMENTS_JOIN}, {"$project": {"_id": 1, "body": 1}}]),
      {"$sort": {"comments.createdAt": -1, "title": 1}}, {"$limit": 3},
      {"$project": {"_id": 1, "title": 1, "comments": 1}}]),
    ({"s": None, "k": None, "l": None},
     [{"$match": POSTS_JOIN},
      comments([{"$match": COMMENTS_JOIN}, {"$project": {"_id": 1, "body": 1}}]),
      {"$project": {"_id": 1, "title": 1, "comments": 1}}]),
    ({"k": 0, "l": "7"},
     [{"$match": POSTS_JOIN}, {"$skip": 0}, {"$limit": "7"},
      comments([{"$match": COMMENTS_JOIN}, {"$project": {"_id": 1, "body": 1}}]),
      {"$project": {"_id": 1, "title": 1, "comments": 1}}]),
])
def test_relation_sort_and_paging(std, params, sub):
    gql = "User { posts(sort: @s, skip: @k, limit: @l) { title comments { body } } }"
    same(sub_pipeline(std, gql, params), sub)


@pytest.mark.parametrize("selection, project", [
    ("title", {"_id": 1, "title": 1}),
    # no check against the schema, dotted entries included
    ("title bogus meta.color", {"_id": 1, "title": 1, "bogus": 1, "meta.color": 1}),
    ("summary", {"_id": 1, "summary": 1, "body": 1, "status": 1}),
    ("score", {"_id": 1, "score": 1}),
    ("title comments { body }", {"_id": 1, "title": 1, "comments": 1}),
    ("comments { body }", None),
])
def test_relation_projection(std, selection, project):
    sub = sub_pipeline(std, "User { posts { %s } }" % selection)
    if project is None:
        assert [next(iter(stage)) for stage in sub] == ["$match", "$lookup"]
    else:
        same(sub[-1], {"$project": project})


@pytest.mark.parametrize("selection, sort, project, removed", [
    ("title", {"author.name": -1}, {"_id": 1, "title": 1, "name": 1}, {"author.name": 0}),
    ("title name", {"author.name": 1}, {"_id": 1, "title": 1, "name": 1}, None),
    ("profile.city", {"author.profile.zip": 1},
     {"_id": 1, "profile.city": 1, "profile.zip": 1}, {"author.profile.zip": 0}),
    ("title", {"author.profile.zip": 1}, {"_id": 1, "title": 1, "profile": 1},
     {"author.profile": 0}),
    ("title", {"title": 1}, {"_id": 1, "title": 1}, None),
])
def test_root_sort_keeps_the_relation_field_it_sorts_by(std, selection, sort, project, removed):
    # The relation's $project runs before the root $sort: the sorted field stays until the sort
    # is done, then goes, so the caller gets what was selected in the order asked for.
    stages = std.build_pipeline("Post(sort: @s) { title author { %s } }" % selection,
                                {"s": sort})["pipeline"]
    same(stages[0]["$lookup"]["pipeline"][-1], {"$project": project})
    kinds = [next(iter(stage)) for stage in stages]
    assert kinds == ["$lookup", "$unwind", "$sort"] + (["$project"] if removed else [])
    if removed:
        same(stages[-1], {"$project": removed})


@pytest.mark.parametrize("args, params", [
    ("sort: @s, limit: @l", {"s": {"postCount": -1}, "l": 2}),
    ("sort: @s", {"s": {"name": 1, "postCount": -1}}),
])
def test_sort_by_a_computed_column_follows_its_computation(std, args, params):
    gql = "User(%s) { name postCount posts { title } }" % args
    stages = std.build_pipeline(gql, params)["pipeline"]
    kinds = [next(iter(stage)) for stage in stages]
    paging = ["$sort", "$limit"] if "l" in params else ["$sort"]
    assert kinds == ["$lookup", "$lookup", "$addFields"] + paging
    # Phase one of a two-phase plan would sort without the column: one aggregate instead.
    assert std.plan_query(gql, params)["mode"] == "aggregate"


def test_relation_with_arguments_only_has_no_project(std):
    same(sub_pipeline(std, "User { posts(limit: @l) }", {"l": 2}),
         [{"$match": POSTS_JOIN}, {"$limit": 2}])


@pytest.mark.parametrize("gql, message", [
    ("User { nope { x } }", "关系 \"nope\" 未在 schema \"User\" 中定义"),
    ("User { name nope(limit: @l) }", "关系 \"nope\" 未在 schema \"User\" 中定义"),
    ("User { posts { title nope { x } } }", "关系 \"nope\" 未在 schema \"Post\" 中定义"),
    ("User { posts { comments { post { x } } } }", "关系 \"post\" 未在 schema \"Comment\" 中定义"),
    ("User { ghost { x } }", "Schema 未注册: Nobody"),
    ("User { posts { author { ghost { x } } } }", "Schema 未注册: Nobody"),
])
def test_undefined_relation_and_unregistered_target(std, gql, message):
    fails(lambda: std.build_pipeline(gql, {}), message)
    fails(lambda: std.plan_query(gql, {}), message)


# ---------------------------------------------------------------- nesting limits

PARAMS = {"l": 5, "z": 0, "n": None}
PAGED, SKIPPED, NULL_LIMIT, PLAIN = "(limit: @l)", "(skip: @z)", "(limit: @n)", ""


def chain(*levels, root=""):
    """Node query with one nested `child` selection per entry (its argument text)."""
    text = "name"
    for args in reversed(levels):
        text = "child%s { %s }" % (args, text)
    return "Node%s { %s }" % (root, text)


def lookup_levels(pipeline):
    depth = 0
    while pipeline and "$lookup" in pipeline[0]:
        depth += 1
        pipeline = pipeline[0]["$lookup"]["pipeline"]
        pipeline = [s for s in pipeline if "$lookup" in s]
    return depth


def std_nesting(depth, paging):
    return "关系嵌套超限（深度 %d ≥ 10 / 分页深度 %d ≥ 4）——拒绝静默降级" % (depth, paging)


def t2q_nesting(depth, paging):
    return "ERR_TEXT2QUERY:text2query 档关系嵌套超限（深度 %d ≥ 3 / 分页深度 %d ≥ 4）" % (
        depth, paging)


@pytest.mark.parametrize("profile, gql, message", [
    ("standard", chain(*[PLAIN] * 10), None),
    ("standard", chain(*[PLAIN] * 11), std_nesting(10, 0)),
    ("standard", chain(PAGED, *[PLAIN] * 10), std_nesting(10, 1)),
    ("standard", chain(*[PAGED] * 4), None),
    ("standard", chain(*[PAGED] * 4, root="(limit: @l)"), None),
    ("standard", chain(*[PAGED] * 5), std_nesting(4, 4)),
    ("standard", chain(*[PAGED] * 4, SKIPPED), std_nesting(4, 4)),
    ("standard", chain(*[PAGED] * 4, PLAIN), None),
    ("standard", chain(*[PAGED] * 4, NULL_LIMIT), None),
    ("standard", chain(*[NULL_LIMIT] * 9), None),
    ("standard", chain(PAGED, PLAIN, SKIPPED, PAGED, PAGED, PLAIN), None),
    ("standard", chain(PAGED, PLAIN, SKIPPED, PAGED, PAGED, PLAIN, PAGED), std_nesting(6, 4)),
    ("text2query", chain(PAGED, PAGED, PAGED), None),
    ("text2query", chain(*[PLAIN] * 4), t2q_nesting(3, 0)),
    ("text2query", chain(*[PAGED] * 4), t2q_nesting(3, 3)),
])
def test_nesting_limits(std, t2q, profile, gql, message):
    reg = std if profile == "standard" else t2q
    if message is None:
        assert lookup_levels(reg.build_pipeline(gql, PARAMS)["pipeline"]) == gql.count("child")
    else:
        fails(lambda: reg.build_pipeline(gql, PARAMS), message)


@pytest.mark.parametrize("limit, stages", [
    (5000, [{"$limit": 1000}]),
    (20.9, [{"$limit": 20}]),
    (12, [{"$limit": 12}]),
    ("7", [{"$limit": "7"}]),
    (None, []),
])
def test_text2query_relation_limit(t2q, limit, stages):
    out = t2q.build_pipeline("User { posts(limit: @l) { title } }", {"l": limit})
    same(out["pipeline"], [
        posts([{"$match": POSTS_JOIN}, *stages, {"$project": {"_id": 1, "title": 1}}]),
        {"$limit": 1000},
    ])


@pytest.mark.parametrize("limit", [-3.5, -1, -(2**63)])
def test_text2query_refuses_negative_relation_limit(t2q, limit):
    # SQLite reads a negative LIMIT as no limit at all, which would defeat the row cap.
    fails(lambda: t2q.build_pipeline("User { posts(limit: @l) { title } }", {"l": limit}),
          "ERR_TEXT2QUERY:text2query 档禁用 [负数 limit]（功能收缩）")


def test_text2query_absent_relation_limit_stays_absent(t2q):
    same(sub_pipeline(t2q, "User { posts { title } }"),
         [{"$match": POSTS_JOIN}, {"$project": {"_id": 1, "title": 1}}])


def test_standard_relation_limit_unchanged(std):
    same(sub_pipeline(std, "User { posts(limit: @l) { title } }", {"l": 5000})[1],
         {"$limit": 5000})


# ---------------------------------------------------------------- computed aggregate columns

def agg_lookup(frm, let, ff, column, extra=None, array=False):
    join = {"$expr": {"$in" if array else "$eq": ["$" + ff, "$$aggv"]}}
    match = {"$and": [join, extra]} if extra else join
    return lookup(frm, "aggv", let, [{"$match": match}], "_" + column)


def related(column):
    return {"$ifNull": ["$_" + column, []]}


POST_COUNT = agg_lookup("posts_c", let_scalar("_id"), "authorId", "postCount")
POST_COUNT_VALUE = {"$size": related("postCount")}


def orders(column):
    return agg_lookup("Order", let_scalar("_id"), "userId", column)


@pytest.mark.parametrize("column, stage, value", [
    ("postCount", POST_COUNT, POST_COUNT_VALUE),
    ("favCount", agg_lookup("posts_c", let_array("postIds"), "_id", "favCount", array=True),
     {"$size": related("favCount")}),
    ("totalAmount", orders("totalAmount"),
     {"$cond": [{"$eq": [{"$size": related("totalAmount")}, 0]}, None,
                {"$sum": "$_totalAmount.amount"}]}),
    ("avgAmount", orders("avgAmount"), {"$avg": "$_avgAmount.amount"}),
    ("minAmount", orders("minAmount"), {"$min": "$_minAmount.amount"}),
    ("maxAmount", orders("maxAmount"), {"$max": "$_maxAmount.amount"}),
])
def test_aggregate_column_shapes(std, column, stage, value):
    out = std.build_pipeline("User { name %s }" % column)
    same(out["pipeline"], [stage, {"$addFields": {column: value}}])
    same(out["projection"], {"_id": 1, "name": 1, column: 1})


def test_two_columns_in_declaration_order_and_one_add_fields(std):
    same(std.build_pipeline("User { postCount avgAmount }")["pipeline"], [
        orders("avgAmount"),
        POST_COUNT,
        {"$addFields": {"avgAmount": {"$avg": "$_avgAmount.amount"},
                        "postCount": POST_COUNT_VALUE}},
    ])


def test_aggregate_columns_follow_relations_and_paging(std):
    out = std.build_pipeline("User(sort: @s, limit: @l) { name postCount posts { title } }",
                             {"s": {"name": 1}, "l": 3})
    same(out["pipeline"], [
        posts([{"$match": POSTS_JOIN}, {"$project": {"_id": 1, "title": 1}}]),
        {"$sort": {"name": 1}}, {"$limit": 3},
        POST_COUNT, {"$addFields": {"postCount": POST_COUNT_VALUE}},
    ])


@pytest.mark.parametrize("selection, ctx, pipeline", [
    ("name", None, []),
    ("name postCountX", None, []),
    ("name postCount.x", None, [POST_COUNT, {"$addFields": {"postCount": POST_COUNT_VALUE}}]),
    # the column's read roles are not met: skipped without error
    ("name secretCount", MEMBER, []),
    ("name secretCount", {"userId": "u1", "roles": ["auditor"]}, [
        agg_lookup("posts_c", let_scalar("_id"), "authorId", "secretCount"),
        {"$addFields": {"secretCount": {"$size": related("secretCount")}}}]),
    ("name noteCount", MEMBER, [
        agg_lookup("Note", let_scalar("_id"), "userId", "noteCount", extra=OWNER),
        {"$addFields": {"noteCount": {"$size": related("noteCount")}}}]),
    ("name noteCount", None, [
        agg_lookup("Note", let_scalar("_id"), "userId", "noteCount"),
        {"$addFields": {"noteCount": {"$size": related("noteCount")}}}]),
    ("name noteCount", ADMIN, [
        agg_lookup("Note", let_scalar("_id"), "userId", "noteCount"),
        {"$addFields": {"noteCount": {"$size": related("noteCount")}}}]),
])
def test_aggregate_column_selection_and_context(std, selection, ctx, pipeline):
    same(std.build_pipeline("User { %s }" % selection, None, ctx)["pipeline"], pipeline)


@pytest.mark.parametrize("column, ctx", [
    ("ledgerCount", MEMBER),      # target model not readable
    ("hiddenCount", MEMBER),      # relation not readable
    ("totalAmount", MEMBER),      # related field not readable
])
def test_aggregate_column_permission(std, column, ctx):
    fails(lambda: std.build_pipeline("User { name %s }" % column, None, ctx),
          "ERR_PERMISSION:无访问权限")


@pytest.mark.parametrize("column, ctx", [
    ("ledgerCount", {"userId": "u1", "roles": ["finance"]}),
    ("hiddenCount", {"userId": "u1", "roles": ["boss"]}),
    ("totalAmount", {"userId": "u1", "roles": ["finance"]}),
    ("ledgerCount", None),
])
def test_aggregate_column_permission_granted(std, column, ctx):
    stages = std.build_pipeline("User { name %s }" % column, None, ctx)["pipeline"]
    assert [s["$lookup"]["as"] for s in stages[:-1]] == ["_" + column]
    assert list(stages[-1]["$addFields"]) == [column]


def test_aggregate_column_with_unregistered_target(std):
    fails(lambda: std.build_pipeline("User { ghostCount }"), "Schema 未注册: Nobody")


# ---------------------------------------------------------------- two-phase plans

def aggregate(collection, pipeline):
    return {"kind": "aggregate", "collection": collection, "pipeline": pipeline,
            "source": "default", "namespace": None}


IDS_MATCH = {"$match": {"_id": {"$in": "{{phase1.ids}}"}}}
POSTS_TITLE = posts([{"$match": POSTS_JOIN}, {"$project": {"_id": 1, "title": 1}}])


def test_two_phase_plan(std):
    gql = "User(condition: @c, sort: @s, skip: @k, limit: @l) { name posts { title } }"
    plan = std.plan_query(gql, {"c": {"name": "a"}, "s": {"name": -1}, "k": 10, "l": 5})
    same(plan, {
        "collection": "users_c",
        "mode": "two_phase",
        "commands": [
            aggregate("users_c", [{"$match": {"name": "a"}}, {"$sort": {"name": -1}},
                                  {"$skip": 10}, {"$limit": 5}, {"$project": {"_id": 1}}]),
            aggregate("users_c", [IDS_MATCH, POSTS_TITLE,
                                  {"$project": {"_id": 1, "name": 1, "posts": 1}}]),
        ],
        "postprocess": {
            "ast": {"fields": ["name"], "model": "User",
                    "params": {"condition": "@c", "limit": "@l", "skip": "@k", "sort": "@s"},
                    "relations": {"posts": {"fields": ["title"], "params": {},
                                            "relations": {}}}},
            "inject": None,
        },
        "sort": {"$sort": {"name": -1}},
    })


def test_two_phase_without_sort_or_projection(std):
    plan = std.plan_query("User(limit: @l) { posts { title } }", {"l": 5})
    assert plan["mode"] == "two_phase"
    assert plan["sort"] is None
    same([c["pipeline"] for c in plan["commands"]],
         [[{"$limit": 5}, {"$project": {"_id": 1}}], [IDS_MATCH, POSTS_TITLE]])


@pytest.mark.parametrize("gql, params", [
    ("User(sort: @s, limit: @l) { name posts { title } }", {"s": {"posts.title": 1}, "l": 5}),
    ("User(sort: @s) { name posts { title } }", {"s": {"name": 1}}),
    ("User(limit: @l) { name posts { title } }", {"l": None}),
    ("User { name posts { title } }", {}),
])
def test_relation_queries_planned_as_one_aggregate(std, gql, params):
    built = std.build_pipeline(gql, params)["pipeline"]
    same(std.plan_query(gql, params), {
        "collection": "users_c",
        "mode": "aggregate",
        "commands": [aggregate("users_c",
                               built + [{"$project": {"_id": 1, "name": 1, "posts": 1}}])],
        "postprocess": {"ast": std.build_pipeline(gql, params)["ast"], "inject": None},
        "sort": None,
    })


def test_aggregate_column_and_relation_two_phase(std):
    plan = std.plan_query("User(limit: @l) { name postCount posts { title } }", {"l": 4})
    assert plan["mode"] == "two_phase"
    same([c["pipeline"] for c in plan["commands"]], [
        [{"$limit": 4}, {"$project": {"_id": 1}}],
        [IDS_MATCH, POSTS_TITLE, POST_COUNT, {"$addFields": {"postCount": POST_COUNT_VALUE}},
         {"$project": {"_id": 1, "name": 1, "postCount": 1, "posts": 1}}],
    ])


# The computed-aggregate lookup counts as a relation lookup, so a paged root that selects one is
# split; its paging stages precede the lookup and must reach phase 1 once, not twice.
@pytest.mark.parametrize("args, params, phase1, sort", [
    ("sort: @s, skip: @k, limit: @l", {"s": {"name": 1}, "k": 20, "l": 10},
     [{"$sort": {"name": 1}}, {"$skip": 20}, {"$limit": 10}], {"$sort": {"name": 1}}),
    ("condition: @c, skip: @k, limit: @l", {"c": {"name": "a"}, "k": 20, "l": 10},
     [{"$match": {"name": "a"}}, {"$skip": 20}, {"$limit": 10}], None),
    ("skip: @k", {"k": 20}, [{"$skip": 20}], None),
])
def test_aggregate_column_with_root_paging_is_two_phase(std, args, params, phase1, sort):
    plan = std.plan_query("User(%s) { name postCount }" % args, params)
    same(plan, {
        "collection": "users_c",
        "mode": "two_phase",
        "commands": [
            aggregate("users_c", phase1 + [{"$project": {"_id": 1}}]),
            aggregate("users_c", [IDS_MATCH, POST_COUNT,
                                  {"$addFields": {"postCount": POST_COUNT_VALUE}},
                                  {"$project": {"_id": 1, "name": 1, "postCount": 1}}]),
        ],
        "postprocess": plan["postprocess"],
        "sort": sort,
    })


def test_aggregate_column_without_paging_is_aggregate(std):
    plan = std.plan_query("User { name postCount }")
    assert plan["mode"] == "aggregate"
    same(plan["commands"][0]["pipeline"], [
        POST_COUNT, {"$addFields": {"postCount": POST_COUNT_VALUE}},
        {"$project": {"_id": 1, "name": 1, "postCount": 1}}])


def test_plan_query_relation_owner_condition(std):
    plan = std.plan_query("User(limit: @l) { notes { text } }", {"l": 2}, MEMBER)
    phase2 = plan["commands"][1]["pipeline"]
    same(phase2[1]["$lookup"]["pipeline"][0], {"$match": {"$and": [NOTES_JOIN, OWNER]}})
