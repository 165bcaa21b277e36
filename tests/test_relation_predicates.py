"""Relation aggregate predicates: the lookups a root condition on related documents plans, the
messages of every refusal, and the subqueries the SQL backends get. What the rows are is checked
against the oracle and the databases in tests/conformance (the "pred-" cases)."""
import copy

import pytest

from tamarind_py import Registry

USER = {
    "name": "User", "collection": "users",
    "fields": {"name": "string", "status": "string", "tagIds": "array",
               "profile": {"type": "object"}},
    "relations": {
        "posts": {"model": "Post", "localField": "_id", "foreignField": "authorId"},
        "tagList": {"model": "Tag", "localField": "tagIds", "foreignField": "_id"},
        "secrets": {"model": "Secret", "foreignField": "ownerId"},
        "notes": {"model": "Note", "foreignField": "ownerId", "read": ["admin"]},
        "ghosts": {"model": "Ghost", "foreignField": "ownerId"},
    },
}
POST = {
    "name": "Post", "collection": "posts", "read": ["creator", "admin"],
    "fields": {"title": "string", "authorId": "string", "likes": "int", "score": "number",
               "labels": "array", "meta": {"type": "object"}, "createdBy": "string",
               "published": "boolean",
               "salary": {"type": "number", "read": ["hr"]}},
    "relations": {
        "comments": {"model": "Comment", "localField": "_id", "foreignField": "postId"},
        "author": {"model": "User", "type": "one", "localField": "authorId",
                   "foreignField": "_id"},
    },
}
COMMENT = {"name": "Comment", "collection": "comments",
           "fields": {"postId": "string", "stars": "int", "body": "string",
                      "hidden": {"type": "string", "read": ["hr"]}},
           "relations": {"post": {"model": "Post", "type": "one", "localField": "postId",
                                  "foreignField": "_id"}}}
TAG = {"name": "Tag", "collection": "tags", "fields": {"name": "string"}}
SECRET = {"name": "Secret", "collection": "secrets", "read": ["admin"],
          "fields": {"amount": "number", "ownerId": "string"}}
NOTE = {"name": "Note", "collection": "notes", "fields": {"ownerId": "string"}}

MEMBER = {"userId": "u1", "roles": ["member"]}
HR = {"userId": "u2", "roles": ["hr", "member"]}
DENIED = "ERR_PERMISSION:无访问权限"


def registry(profile="standard"):
    reg = Registry()
    for m in (USER, POST, COMMENT, TAG, SECRET, NOTE):
        reg.register(copy.deepcopy(m))
    reg.set_profile(profile)
    return reg


def pipeline(condition, ctx=None, profile="standard", gql="User(condition: @c) { name }"):
    return registry(profile).build_pipeline(gql, {"c": condition}, ctx)["pipeline"]


def error(condition, ctx=None, profile="standard", gql="User(condition: @c) { name }"):
    with pytest.raises(RuntimeError) as e:
        registry(profile).build_pipeline(gql, {"c": condition}, ctx)
    return str(e.value)


JOIN = {"$expr": {"$eq": ["$authorId", "$$rel__id"]}}


def one_row(aggregates, defaults, having):
    return [
        {"$group": {"_id": None, **aggregates}},
        {"$facet": {"__rows": [{"$match": {}}]}},
        {"$replaceRoot": {"newRoot": {"$ifNull": [{"$arrayElemAt": ["$__rows", 0]},
                                                  {"_id": None, **defaults}]}}},
        {"$match": having},
    ]


def posts_lookup(match, aggregates, defaults, having, index=0, before=()):
    return {"$lookup": {
        "from": "posts", "as": f"__rp{index}__posts",
        "let": {"rel__id": {"$ifNull": ["$_id", None]}},
        "pipeline": [*before, {"$match": match}, *one_row(aggregates, defaults, having)]}}


COUNT = {"n": {"$sum": 1}}


def test_count_predicate_becomes_a_one_row_lookup_and_a_proxy():
    got = pipeline({"status": "active", "posts": {"$count": {"$gt": 5}}})
    assert got == [
        posts_lookup(JOIN, COUNT, {"n": 0}, {"n": {"$gt": 5}}),
        {"$match": {"__rp0__posts.0": {"$exists": True}, "status": "active"}},
    ]


@pytest.mark.parametrize("condition", [
    {"$not": {"posts": {"$exists": True}}},
    {"posts": {"$exists": False}},
])
def test_users_without_posts(condition):
    got = pipeline(condition)
    assert got[-1] == {"$match": {"__rp0__posts.0": {"$exists": False}}}
    assert got[0]["$lookup"]["pipeline"][-1] == {"$match": {"n": {"$gt": 0}}}


def test_not_around_exists_false_inverts_twice():
    assert pipeline({"$not": {"posts": {"$exists": False}}})[-1] == \
        {"$match": {"__rp0__posts.0": {"$exists": True}}}


@pytest.mark.parametrize("op, accumulator, default", [
    ("$sum", {"$sum": "$likes"}, 0),
    ("$avg", {"$avg": "$likes"}, None),
    ("$min", {"$min": "$likes"}, None),
    ("$max", {"$max": "$likes"}, None),
])
def test_value_predicates_use_alias_v(op, accumulator, default):
    got = pipeline({"posts": {op: {"$of": "likes", "$gte": 100}}})
    assert got[0] == posts_lookup(JOIN, {"v": accumulator}, {"v": default},
                                  {"v": {"$gte": 100}})


def test_count_of_a_field_counts_present_values():
    got = pipeline({"posts": {"$count": {"$of": "score", "$lte": 1}}})
    counted = {"$sum": {"$cond": [{"$eq": [{"$ifNull": ["$score", None]}, None]}, 0, 1]}}
    assert got[0] == posts_lookup(JOIN, {"n": counted}, {"n": 0}, {"n": {"$lte": 1}})


def test_main_form_computes_only_what_having_reads():
    got = pipeline({"posts": {"filter": {"title": "x"},
                              "agg": {"a": {"$count": "*"}, "b": {"$max": "likes"}},
                              "having": {"a": {"$gt": 1}}}})
    assert got[0] == posts_lookup({"$and": [JOIN, {"title": "x"}]}, {"a": {"$sum": 1}},
                                  {"a": 0}, {"a": {"$gt": 1}})


def test_predicates_are_numbered_in_key_order():
    got = pipeline({"posts": {"$exists": True},
                    "$or": [{"tagList": {"$count": {"$gt": 1}}}, {"status": "x"}]})
    assert [s["$lookup"]["as"] for s in got[:-1]] == ["__rp0__tagList", "__rp1__posts"]
    assert got[-1] == {"$match": {"$or": [{"__rp0__tagList.0": {"$exists": True}},
                                          {"status": "x"}],
                                  "__rp1__posts.0": {"$exists": True}}}


def test_an_array_local_field_joins_by_membership_and_counts_one_parent_together():
    lookup = pipeline({"tagList": {"$count": {"$gte": 2}}})[0]["$lookup"]
    assert lookup["let"] == {"rel_tagIds": {"$cond": [{"$isArray": "$tagIds"}, "$tagIds", []]}}
    assert lookup["pipeline"][0] == {"$match": {"$expr": {"$in": ["$_id", "$$rel_tagIds"]}}}
    assert lookup["pipeline"][1]["$group"]["_id"] is None


def test_nested_relation_conditions_become_a_nested_lookup():
    got = pipeline({"posts": {"$filter": {"$and": [{"comments.body": "x"}, {"likes": 1}],
                                          "comments.stars": {"$gt": 3}},
                              "$exists": True}})
    nested = {"$lookup": {"from": "comments", "as": "__rn0__comments",
                          "let": {"nrel__id": {"$ifNull": ["$_id", None]}},
                          "pipeline": [{"$match": {"$expr": {"$eq": ["$postId", "$$nrel__id"]}}}]}}
    match = {"$and": [JOIN, {"$and": [{}, {"likes": 1}]},
                      {"$and": [{"__rn0__comments.body": "x"},
                                {"__rn0__comments.stars": {"$gt": 3}}]}]}
    assert got[0] == posts_lookup(match, COUNT, {"n": 0}, {"n": {"$gt": 0}}, before=[nested])


def test_owner_conditions_decide_which_related_documents_count():
    got = pipeline({"posts": {"$filter": {"comments.stars": 5}, "$count": {"$lt": 2}}}, MEMBER)
    lookup = got[0]["$lookup"]["pipeline"]
    assert lookup[1] == {"$match": {"$and": [JOIN, {"__rn0__comments.stars": 5},
                                             {"createdBy": "u1"}]}}


def test_a_group_query_refuses_predicates():
    with pytest.raises(RuntimeError) as e:
        registry().build_pipeline("User(condition: @c, group: @g) { n }",
                                  {"c": {"posts": {"$exists": True}},
                                   "g": {"agg": {"n": {"$count": "*"}}}}, None)
    assert str(e.value) == \
        "$group 查询暂不支持关系聚合谓词（§9.6 属 $condition 段，与分组终结路径暂未互通）"


def pred(text):
    return f'关系聚合谓词 "posts" {text}'


@pytest.mark.parametrize("condition, message", [
    ({"$and": {"status": "open"}}, "$and 需要数组"),
    ({"$not": 1}, "$not 需要对象（仅支持包裹单个关系聚合谓词）"),
    ({"$not": {}}, "$not 仅支持包裹单个关系聚合谓词（否定 = anti-join）"),
    ({"$not": {"status": "x"}}, '$not 仅支持包裹关系聚合谓词（否定 = anti-join），收到键 "status"'),
    ({"posts.title": "x"}, '二级关系路径 "posts.title" 首批不支持（关系聚合谓词仅支持一级关系）'),
    ({"posts": 3}, pred("必须是对象（主形式 filter/agg/having 或简写形式）")),
    ({"posts": {"having": {"n": 1}, "by": 1}}, pred('主形式仅支持 filter/agg/having，收到 "by"')),
    ({"posts": {"agg": {"n": {"$count": "*"}}}}, pred("主形式必须提供 having")),
    ({"posts": {"agg": {}, "having": None}}, pred("主形式必须提供 having")),
    ({"posts": {"having": [1]}}, pred("的 having 必须是条件对象")),
    ({"posts": {"having": {"n": 1}}}, pred("省略 agg 时无法推导 having 引用的聚合（请显式声明 agg）")),
    ({"posts": {"agg": [], "having": {"n": 1}}},
     pred("的 agg 非法: $group.agg 必须是对象 { 别名: { 算子: 字段 } }")),
    ({"posts": {"agg": {}, "having": {"n": 1}}},
     pred("的 agg 非法: $group 至少需要 by 键或 agg 别名之一")),
    ({"posts": {"agg": {"n": {"$push": "likes"}}, "having": {"n": 1}}},
     pred('的 agg 非法: $group.agg "n" 的算子 $push 不在白名单（$count/$sum/$avg/$min/$max）')),
    ({"posts": {"agg": {"n": {"$sum": "labels"}}, "having": {"n": 1}}},
     pred('的 agg 非法: $group 的 agg "n"（$sum）字段 "labels" 必须是标量字段')),
    ({"posts": {"agg": {"n": {"$sum": "comments"}}, "having": {"n": 1}}},
     pred('的 agg 非法: $group 的 agg "n"（$sum）引用了关系 "comments"（仅支持标量字段）')),
    ({"posts": {"agg": {"n": {"$count": "*"}}, "having": {"m": 1}}},
     pred('的 having 非法: $having 引用了未声明的字段 "m"（仅可引用 by 键 / agg 别名）')),
    ({"posts": {"agg": {"n": {"$count": "*"}}, "having": {"$expr": 1}}},
     pred("的 having 非法: $having 不支持操作符 $expr（仅可引用 by 键 / agg 别名，支持 $and/$or/$nor）")),
    ({"posts": {"agg": {"n": {"$count": "*"}}, "having": {"$or": 1}}},
     pred("的 having 非法: $having 的 $or 需要数组")),
    ({"posts": {"agg": {"n": {"$count": "*"}}, "having": {"$or": [1]}}},
     pred("的 having 未引用任何 agg 别名")),
    ({"posts": {"$count": {"$gt": 1}, "$size": 1}},
     pred('简写形式不支持的键 "$size"（仅 $filter ＋ 恰好一个聚合谓词）')),
    ({"posts": {"$filter": {"title": "x"}}},
     pred("简写形式必须恰有一个聚合谓词（$exists/$count/$sum/$avg/$min/$max；多谓词请用主形式 having）")),
    ({"posts": {"$count": {"$gt": 1}, "$exists": True}},
     pred("简写形式必须恰有一个聚合谓词（$exists/$count/$sum/$avg/$min/$max；多谓词请用主形式 having）")),
    ({"posts": {"$exists": 1}}, pred("的 $exists 必须是布尔")),
    ({"posts": {"$count": 5}}, pred("的 $count 值必须是对象")),
    ({"posts": {"$sum": {"$of": "likes", "$in": [1]}}},
     pred('的 $sum 不支持的键 "$in"（仅 $of ＋ 一个比较算子）')),
    ({"posts": {"$sum": {"$of": "likes", "$gt": 1, "$lt": 9}}},
     pred("的 $sum 仅允许一个比较算子（多谓词请用主形式 having）")),
    ({"posts": {"$max": {"$of": "likes"}}},
     pred("的 $max 缺少比较算子（$gt/$gte/$lt/$lte/$eq/$ne）")),
    ({"posts": {"$sum": {"$gte": 100}}}, pred("的 $sum 必须带 $of 字段")),
    ({"posts": {"$avg": {"$of": 1, "$gt": 1}}}, pred("的 $of 必须是字段名")),
    ({"posts": {"$avg": {"$of": "meta", "$gt": 1}}},
     pred('字段 "meta" 是对象字段（U2/D2：仅支持标量域）')),
    ({"posts": {"$avg": {"$of": "labels", "$gt": 1}}},
     pred('字段 "labels" 是数组字段（U1/D2：仅支持标量域）')),
    ({"posts": {"$avg": {"$of": "meta.x", "$gt": 1}}},
     pred('字段 "meta.x" 不可为点号路径（仅支持标量字段）')),
    ({"posts": {"$avg": {"$of": "comments", "$gt": 1}}},
     pred('引用了关系字段 "comments"（仅支持一级关系的标量字段；二级路径首批不支持）')),
    ({"posts": {"$avg": {"$of": "nope", "$gt": 1}}}, pred('引用了 schema 外字段 "nope"')),
    ({"posts": {"$filter": 1, "$exists": True}}, pred("的 filter 必须是对象")),
    ({"posts": {"$filter": {"$or": [1]}, "$exists": True}}, pred("的 filter 必须是对象")),
    ({"posts": {"$filter": {"$or": {}}, "$exists": True}}, pred("的 filter 中 $or 需要数组")),
    ({"posts": {"$filter": {"$expr": {}}, "$exists": True}},
     pred('的 filter 不支持操作符 "$expr"（仅字段条件）')),
    ({"posts": {"$filter": {"$or": [{"comments.stars": 1}, {"likes": 1}]}, "$exists": True}},
     pred('字段 "comments.stars" 是嵌套关系路径（不支持出现在 $or/$nor 内：两端下推语义无法逐字节对齐）')),
    ({"posts": {"$filter": {"comments": 1}, "$exists": True}},
     pred('字段 "comments" 是关系引用（须写成 关系名.字段 形式，如 "comments.<字段>"）')),
    ({"posts": {"$filter": {"comments.post.title": 1}, "$exists": True}},
     pred('字段 "comments.post.title" 是三级关系路径（本轮仅支持一层嵌套关系下钻）')),
    ({"posts": {"$filter": {"comments.nope": 1}, "$exists": True}},
     pred('引用了 schema 外字段 "nope"')),
    ({"posts": {"$filter": {"nope.x": 1}, "$exists": True}}, pred('引用了 schema 外字段 "nope"')),
    ({"posts": {"$filter": {"labels.0": "x"}, "$exists": True}},
     pred('字段 "labels.0" 是数组字段索引路径（各后端数组索引语义不一致；请改用整值过滤或对象点号路径）')),
    ({"ghosts": {"$exists": True}}, "Schema 未注册: Ghost"),
])
def test_refusals(condition, message):
    assert error(condition) == message


@pytest.mark.parametrize("condition, message", [
    ({"posts": {"$filter": {"comments.stars": 1}, "$exists": True}},
     pred('字段 "comments.stars" 是嵌套关系路径（8c-2：text2query 档功能收缩）')),
    ({"posts": {"$filter": {"labels": "x"}, "$exists": True}},
     pred('字段 "labels" 是数组字段（U1/D2：text2query 档功能收缩）')),
    ({"posts": {"$filter": {"meta": {}}, "$exists": True}},
     pred('字段 "meta" 是对象字段（U2/D2：text2query 档功能收缩）')),
    ({"posts": {"$filter": {"meta.a": 1}, "$exists": True}},
     pred('字段 "meta.a" 是对象点号路径（U3/D2：text2query 档功能收缩）')),
])
def test_text2query_refusals(condition, message):
    assert error(condition, profile="text2query") == message
    pipeline(condition)  # the standard profile takes it


@pytest.mark.parametrize("condition, ctx", [
    # The target's read rule: a member learns nothing about secrets it may not read.
    ({"secrets": {"$max": {"$of": "amount", "$gt": 100000}}}, MEMBER),
    ({"secrets": {"$exists": True}}, MEMBER),
    ({"$not": {"secrets": {"$exists": True}}}, MEMBER),
    ({"$or": [{"status": "x"}, {"secrets": {"$count": {"$gt": 0}}}]}, MEMBER),
    # The relation's own rule.
    ({"notes": {"$exists": True}}, MEMBER),
    # Fields read by the filter, the aggregate and the main form's agg.
    ({"posts": {"$filter": {"salary": {"$gt": 1}}, "$exists": True}}, MEMBER),
    ({"posts": {"$filter": {"$and": [{"salary": 1}]}, "$exists": True}}, MEMBER),
    ({"posts": {"$sum": {"$of": "salary", "$gt": 1}}}, MEMBER),
    ({"posts": {"agg": {"s": {"$max": "salary"}}, "having": {"s": {"$gt": 1}}}}, MEMBER),
    # Nested fields.
    ({"posts": {"$filter": {"comments.hidden": "x"}, "$exists": True}}, MEMBER),
])
def test_permission_refusals(condition, ctx):
    assert error(condition, ctx) == DENIED
    # Planned the same way, the refusal comes before anything is read.
    with pytest.raises(RuntimeError) as e:
        registry().plan_query("User(condition: @c) { name }", {"c": condition}, ctx)
    assert str(e.value) == DENIED


@pytest.mark.parametrize("condition", [
    {"posts": {"$filter": {"salary": {"$gt": 1}}, "$exists": True}},
    {"posts": {"$filter": {"comments.hidden": "x"}, "$exists": True}},
    {"posts": {"$sum": {"$of": "salary", "$gt": 1}}},
])
def test_permitted_reads_plan(condition):
    assert pipeline(condition, HR)[-1] == {"$match": {"__rp0__posts.0": {"$exists": True}}}
    assert pipeline(condition, {"internal": True})[-1] == \
        {"$match": {"__rp0__posts.0": {"$exists": True}}}
    assert pipeline(condition)[-1] == {"$match": {"__rp0__posts.0": {"$exists": True}}}


def test_a_readable_predicate_on_a_target_hiding_other_fields_plans():
    # Post hides salary from a member; a count of posts reads no hidden field.
    plan = registry().plan_query("User(condition: @c) { name }",
                                 {"c": {"posts": {"$count": {"$gt": 1}}}}, MEMBER)
    assert plan["mode"] == "aggregate"
    assert plan["commands"][0]["pipeline"][0]["$lookup"]["as"] == "__rp0__posts"


def test_predicate_lookups_are_no_joins_of_a_two_phase_plan():
    plan = registry().plan_query(
        "User(condition: @c, sort: @s, limit: @l) { name posts { title } }",
        {"c": {"posts": {"$count": {"$lt": 3}}}, "s": {"name": 1}, "l": 2})
    assert plan["mode"] == "two_phase"
    phase1 = plan["commands"][0]["pipeline"]
    assert phase1[0]["$lookup"]["as"] == "__rp0__posts"
    assert phase1[1] == {"$match": {"__rp0__posts.0": {"$exists": True}}}
    assert all(s.get("$lookup", {}).get("as") != "__rp0__posts"
               for s in plan["commands"][1]["pipeline"])


# ---------------------------------------------------------------- SQL


def sql(condition, backend="sqlite", ctx=None, gql="User(condition: @c) { name }"):
    reg = registry()
    plan = reg.plan_query(gql, {"c": condition}, ctx)
    stmt = reg.dialect_translate(backend, plan["commands"][0])["stmts"][0]
    where = stmt["text"].split(" WHERE ", 1)[1]
    return where, stmt["params"]


@pytest.mark.parametrize("condition, where, params", [
    ({"status": "active", "posts": {"$count": {"$gt": 5}}},
     '(EXISTS (SELECT COUNT(*) FROM "posts" c WHERE c."authorId" = t."_id" HAVING COUNT(*) > ?) '
     'AND t."status" = ?)', [5, "active"]),
    ({"posts": {"$count": {"$lt": 5}}},
     'EXISTS (SELECT COUNT(*) FROM "posts" c WHERE c."authorId" = t."_id" HAVING COUNT(*) < ?)',
     [5]),
    ({"$not": {"posts": {"$count": {"$gt": 5}}}},
     'NOT EXISTS (SELECT COUNT(*) FROM "posts" c WHERE c."authorId" = t."_id" HAVING COUNT(*) > ?)',
     [5]),
    # An existence test stops at the first related row.
    ({"posts": {"$exists": True}}, 'EXISTS (SELECT 1 FROM "posts" c WHERE c."authorId" = t."_id")',
     []),
    ({"posts": {"$exists": False}},
     'NOT EXISTS (SELECT 1 FROM "posts" c WHERE c."authorId" = t."_id")', []),
    ({"posts": {"$filter": {"title": "a$$b"}, "$count": {"$gte": 2}}},
     'EXISTS (SELECT COUNT(*) FROM "posts" c WHERE c."authorId" = t."_id" AND c."title" = ? '
     'HAVING COUNT(*) >= ?)', ["a$$b", 2]),
    ({"posts": {"$sum": {"$of": "likes", "$eq": 0}}},
     'EXISTS (SELECT COUNT(*) FROM "posts" c WHERE c."authorId" = t."_id" '
     'HAVING COALESCE(SUM(c."likes"), 0) = ?)', [0]),
    ({"posts": {"$avg": {"$of": "likes", "$gt": 1}}},
     'EXISTS (SELECT COUNT(*) FROM "posts" c WHERE c."authorId" = t."_id" '
     'HAVING AVG(CAST(c."likes" AS REAL)) > ?)', [1]),
    ({"posts": {"$count": {"$of": "score", "$ne": 1}}},
     'EXISTS (SELECT COUNT(*) FROM "posts" c WHERE c."authorId" = t."_id" '
     'HAVING NOT COALESCE(COUNT(c."score") = ?, FALSE))', [1]),
    ({"posts": {"$max": {"$of": "title", "$gt": 1}}},
     'EXISTS (SELECT COUNT(*) FROM "posts" c WHERE c."authorId" = t."_id" HAVING (1 = 0))', []),
    ({"posts": {"$filter": {"comments.stars": {"$gt": 3}, "comments.body": "x"},
                "$count": {"$gt": 1}}},
     'EXISTS (SELECT COUNT(*) FROM "posts" c WHERE c."authorId" = t."_id" AND '
     'EXISTS (SELECT 1 FROM "comments" n0 WHERE n0."postId" = c."_id" AND n0."body" = ?) AND '
     'EXISTS (SELECT 1 FROM "comments" n0 WHERE n0."postId" = c."_id" AND n0."stars" > ?) '
     'HAVING COUNT(*) > ?)', ["x", 3, 1]),
    # A negation on a nested relation holds when no nested document meets its positive form.
    ({"posts": {"$filter": {"comments.stars": {"$ne": 5, "$gt": 1}}, "$exists": True}},
     'EXISTS (SELECT 1 FROM "posts" c WHERE c."authorId" = t."_id" AND '
     'EXISTS (SELECT 1 FROM "comments" n0 WHERE n0."postId" = c."_id" AND n0."stars" > ?) AND '
     'NOT EXISTS (SELECT 1 FROM "comments" n0 WHERE n0."postId" = c."_id" AND n0."stars" = ?))',
     [1, 5]),
    ({"posts": {"$filter": {"comments.body": {"$not": {"$regex": "^a", "$options": "i"}}},
                "$exists": True}},
     'EXISTS (SELECT 1 FROM "posts" c WHERE c."authorId" = t."_id" AND '
     'NOT EXISTS (SELECT 1 FROM "comments" n0 WHERE n0."postId" = c."_id" AND '
     'n0."body" REGEXP ?))', ["^a"]),
    ({"$or": [{"posts": {"$exists": True}}, {"status": "x"}]},
     '(EXISTS (SELECT 1 FROM "posts" c WHERE c."authorId" = t."_id") OR t."status" = ?)', ["x"]),
])
def test_sqlite_subqueries(condition, where, params):
    assert sql(condition) == (where, params)


NESTED_NULL = ('嵌套关系条件 "stars" 含 null 比较或多算子否定，SQL 下推无法与 Mongo 语义逐字节对齐'
               '（拒绝翻译）')


@pytest.mark.parametrize("nested", [
    None, {"$eq": None}, {"$in": [1, None]}, {"$ne": None},
    {"$not": {"$gt": 1, "$lt": 3}}, {"$not": {"$ne": 1}}, {"$not": 5},
])
def test_nested_conditions_without_an_array_form_are_refused(nested):
    with pytest.raises(RuntimeError) as e:
        sql({"posts": {"$filter": {"comments.stars": nested}, "$exists": True}})
    assert str(e.value) == NESTED_NULL


def test_owner_conditions_reach_the_subquery():
    where, params = sql({"posts": {"$filter": {"comments.stars": 5}, "$count": {"$lt": 2}}},
                        ctx=MEMBER)
    assert where == ('EXISTS (SELECT COUNT(*) FROM "posts" c WHERE c."authorId" = t."_id" AND '
                     'c."createdBy" = ? AND EXISTS (SELECT 1 FROM "comments" n0 WHERE '
                     'n0."postId" = c."_id" AND n0."stars" = ?) HAVING COUNT(*) < ?)')
    assert params == ["u1", 5, 2]


@pytest.mark.parametrize("backend, where", [
    ("postgres", 'EXISTS (SELECT COUNT(*) FROM "posts" c WHERE c."authorId" = t."_id" '
                 'HAVING AVG(CAST(c."likes" AS DOUBLE PRECISION)) > $1)'),
    ("mysql", "EXISTS (SELECT COUNT(*) FROM `posts` c WHERE c.`authorId` = t.`_id` "
              "HAVING AVG(CAST(c.`likes` AS DOUBLE)) > ?)"),
])
def test_server_dialects(backend, where):
    assert sql({"posts": {"$avg": {"$of": "likes", "$gt": 1}}}, backend) == (where, [1])


def rp_lookup(as_="__rp0__posts", pipeline_=None, **extra):
    body = {"from": "posts", "as": as_, **extra}
    if pipeline_ is not None:
        body["pipeline"] = pipeline_
    return {"$lookup": body}


GROUP = {"$group": {"_id": None, "n": {"$sum": 1}}}
HAVING = {"$match": {"n": {"$gt": 1}}}
PROXY = {"$match": {"__rp0__posts.0": {"$exists": True}}}


def translate(stages, backend="sqlite"):
    cmd = {"kind": "aggregate", "collection": "users", "pipeline": stages}
    return registry().dialect_translate(backend, cmd)


@pytest.mark.parametrize("stages, message", [
    ([rp_lookup("__rp0posts")], '关系聚合谓词 $lookup.as "__rp0posts" 形态非法'),
    ([rp_lookup("__rp0__nope")], '关系聚合谓词引用的关系 "nope" 未在 schema "User" 中定义'),
    ([rp_lookup(pipeline_=[HAVING])], "关系聚合谓词 $lookup 子 pipeline 缺少 $group"),
    ([rp_lookup(pipeline_=[{"$lookup": {"as": "x"}}, GROUP, HAVING])],
     '关系聚合谓词内层 $lookup.as "x" 形态非法（应为 __rn{序号}__{关系名}）'),
    ([rp_lookup(pipeline_=[{"$lookup": {"as": "__rn0__nope"}}, GROUP, HAVING])],
     '关系聚合谓词嵌套关系 "nope" 未在 schema "Post" 中定义'),
    ([rp_lookup(pipeline_=[{"$lookup": {"as": "__rn0__comments"}},
                           {"$match": {"$or": [{"__rn0__comments.stars": 1}, {"likes": 1}]}},
                           GROUP, HAVING])],
     '嵌套关系条件 "__rn0__comments.stars" 出现在逻辑组（$or/$nor）内，SQL 下推无法与 Mongo '
     '语义逐字节对齐（内部不变量破裂）'),
    ([rp_lookup(pipeline_=[GROUP])], "关系聚合谓词 $lookup 子 pipeline 缺少 $group 之后的 $match（having）"),
    ([rp_lookup(pipeline_=[{"$group": 1}, HAVING])], "关系聚合谓词 $group 阶段必须是对象"),
    ([rp_lookup(pipeline_=[{"$group": {"_id": None}}, HAVING])], "关系聚合谓词 $group 没有聚合列"),
    ([rp_lookup(pipeline_=[{"$group": {"n": 1}}, HAVING])], "关系聚合谓词累积器必须恰有一个算子键"),
    ([rp_lookup(pipeline_=[{"$group": {"n": {"$sum": 1, "$max": 1}}}, HAVING])],
     "关系聚合谓词累积器必须恰有一个算子键（内部不变量破裂）"),
    ([rp_lookup(pipeline_=[{"$group": {"n": {"$count": {}}}}, HAVING])],
     "关系聚合谓词不支持的累积器 $count（白名单 $count/$sum/$avg/$min/$max）"),
    ([rp_lookup(pipeline_=[{"$group": {"n": {"$sum": 2}}}, HAVING])],
     "关系聚合谓词无法翻译 $sum 累积器 2"),
    ([rp_lookup(pipeline_=[{"$group": {"n": {"$sum": 1.0}}}, HAVING])],
     "关系聚合谓词无法翻译 $sum 累积器 1.0"),
    ([rp_lookup(pipeline_=[{"$group": {"n": {"$max": 1}}}, HAVING])],
     "关系聚合谓词 $max 累积器必须带字段引用"),
    ([rp_lookup(pipeline_=[{"$group": {"n": {"$sum": "$title"}}}, HAVING])],
     '关系聚合谓词 $sum 累积器字段 "title" 不是数值列（MongoDB 跳过非数值，SQL 会将其转换为数值）：拒绝翻译'),
    ([rp_lookup(pipeline_=[{"$group": {"n": {"$avg": "title"}}}, HAVING])],
     '关系聚合谓词 $avg 累积器字段 "title" 不是数值列（MongoDB 跳过非数值，SQL 会将其转换为数值）：拒绝翻译'),
    ([rp_lookup(pipeline_=[{"$group": {"n": {"$min": "$published"}}}, HAVING])],
     '关系聚合谓词 $min 累积器字段 "published" 是布尔列（各后端无一致的最值语义）：拒绝翻译'),
    ([rp_lookup(pipeline_=[{"$group": {"n": {"$max": "$labels"}}}, HAVING])],
     '关系聚合谓词聚合字段 "labels" 无法映射到标量列'),
    ([rp_lookup(pipeline_=[GROUP, HAVING]), {"$match": {"__rp9__posts.0": {"$exists": True}}}],
     '关系聚合谓词代理字段 "__rp9__posts.0" 没有对应的 $lookup'),
    ([rp_lookup(pipeline_=[GROUP, HAVING]), {"$match": {"__rp0__posts.0": {"$exists": 1}}}],
     '关系聚合谓词代理字段 "__rp0__posts.0" 的条件非法（须为 {"$exists": bool}）'),
    ([rp_lookup(pipeline_=[GROUP, {"$match": {}}]), PROXY],
     '关系聚合谓词 "posts" 的 having 未翻译出任何条件（规划与翻译口径不一致）'),
    ([rp_lookup("__rp0__tagList", pipeline_=[GROUP, HAVING]),
      {"$match": {"__rp0__tagList.0": {"$exists": True}}}],
     '关系聚合谓词 "tagList" 的本地键 "tagIds" 无法映射到根表标量列'),
])
def test_translation_refusals(stages, message):
    with pytest.raises(RuntimeError) as e:
        translate(stages)
    assert str(e.value) == message


def test_a_sum_field_without_dollar_reads_the_same_column():
    stages = [rp_lookup(pipeline_=[{"$group": {"v": {"$sum": "likes"}}}, {"$match": {"v": 1}}]),
              PROXY]
    with_dollar = copy.deepcopy(stages)
    with_dollar[0]["$lookup"]["pipeline"][0]["$group"]["v"] = {"$sum": "$likes"}
    assert translate(stages)["stmts"] == translate(with_dollar)["stmts"]
    assert 'COALESCE(SUM(c."likes"), 0) = ?' in translate(stages)["stmts"][0]["text"]


def test_a_condition_holding_dollars_is_kept_not_taken_for_the_join():
    # Only an $expr over a pipeline variable is the join the subquery rebuilds.
    stages = [rp_lookup(pipeline_=[{"$match": {"$and": [
        {"$expr": {"$eq": ["$authorId", "$$rel__id"]}}, {"title": "a$$b"},
        {"createdBy": "$$u"}]}}, GROUP, HAVING]), PROXY]
    stmt = translate(stages)["stmts"][0]
    assert 'c."title" = ? AND c."createdBy" = ?' in stmt["text"]
    assert stmt["params"] == ["a$$b", "$$u", 1]
    # A condition beside the join in the same object stays too.
    beside = translate([rp_lookup(pipeline_=[{"$match": {
        "$expr": {"$eq": ["$authorId", "$$rel__id"]}, "title": "t"}}, GROUP, HAVING]), PROXY])
    assert 'c."title" = ?' in beside["stmts"][0]["text"]
    with pytest.raises(RuntimeError) as e:
        translate([rp_lookup(pipeline_=[{"$match": {"$expr": {"$gt": ["$likes", 1]}}}, GROUP,
                                        HAVING]), PROXY])
    assert "$expr" in str(e.value)
