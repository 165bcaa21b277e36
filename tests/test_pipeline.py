"""Pipeline and projection building through Registry.build_pipeline."""
import subprocess
import sys

import pytest

from tamarind_py import Registry

from checks import registry_of

PERSON = {
    "name": "Person",
    "collection": "people",
    "fields": {
        "name": "string",
        "age": "number",
        "address": {"type": "object", "fields": {"city": "string", "zip": "string"}},
        "meta": {"type": "object"},
        "tags": "array",
        "salary": {"type": "object", "fields": {"currency": "string"}, "read": ["hr"]},
    },
    "relations": {
        "posts": {"model": "Post", "foreignField": "authorId"},
        "boss": {"model": "Person", "type": "one", "localField": "bossId", "foreignField": "_id"},
    },
    "computes": {
        "postCount": {"agg": {"$count": "posts"}},
        "shout": {"type": "string"},
    },
}
POST = {"name": "Post", "collection": "posts", "fields": {"title": "string", "authorId": "string"}}
# Dependencies of fn/asyncFn columns reach the projection whether the column is selected or not.
CARD = {
    "name": "Card",
    "fields": {
        "title": "string",
        "body": "string",
        "address": {"type": "object", "fields": {"city": "string"}},
        "secret": {"type": "string", "read": ["hr"]},
    },
    "relations": {"posts": {"model": "Post"}},
    "computes": {
        "summary": {"fn": True, "depends": ["title", "address", " { stray }"]},
        "score": {"asyncFn": True, "depends": ["secret", "  posts { title } ", "_id"]},
    },
}
NOTE = {"name": "Note", "read": ["creator"], "fields": {"body": "string"}}
SECRET = {"name": "Secret", "read": ["admin"], "fields": {"x": "string"}}

MEMBER = {"userId": "u1", "roles": ["member"]}
HR = {"userId": "u2", "roles": ["hr"]}

NOT_BUILT = "暂不支持：尚未实现（拒绝静默丢弃）"
NOT_ONE_PREDICATE = "$not 仅支持包裹单个关系聚合谓词（否定 = anti-join）"
PASSTHROUGH_T2Q = "ERR_TEXT2QUERY:text2query 档禁用 [$pipeline 直通]（功能收缩）"
HAVING_ALONE = "$having 需要与 $group 同时使用（无 $group 时没有分组结果可过滤）"
LIMIT_1000 = {"$limit": 1000}


def empty_group(key):
    return f"{key} 逻辑组为空：拒绝生成无条件的全表查询（请在组内提供至少一个条件）"


def denied(key):
    return f"条件包含被拒绝的操作符 {key}（服务端执行类，命中拒绝名单）：请改用结构化条件"


def array_index(key):
    return f"数组字段索引路径 \"{key}\" 不支持过滤条件（各后端数组索引语义不一致；请改用整值过滤或对象点号路径）"


def u1(key):
    return f"数组字段 \"{key}\" 不支持过滤条件（U1/D2：text2query 档功能收缩）"


def u2(key):
    return f"对象字段 \"{key}\" 不支持过滤条件（U2/D2：text2query 档功能收缩）"


def u3(key):
    return f"对象点号路径 \"{key}\" 不支持过滤条件（U3/D2：text2query 档功能收缩）"


def u4(key):
    return f"对象点号路径 \"{key}\" 不支持排序（U4/D2：text2query 档功能收缩）"


def passthrough_relation(name):
    return f"`$pipeline` 直通模式不支持关系字段 [{name}]（自定义 pipeline 与关系下推不能并用）"


def registry(profile="standard"):
    return registry_of((PERSON, POST, CARD, NOTE, SECRET), profile)


@pytest.fixture
def std():
    return registry()


@pytest.fixture
def t2q():
    return registry("text2query")


def pipeline_or_error(reg, gql, params=None, ctx=None):
    try:
        return reg.build_pipeline(gql, params, ctx)["pipeline"]
    except RuntimeError as e:
        return str(e)


def same(a, b):
    """Equality that tells 1 from 1.0 and True from 1."""
    return type(a) is type(b) and a == b and repr(a) == repr(b)


# ---------------------------------------------------------------- root arguments


@pytest.mark.parametrize(
    "gql, params, expected",
    [
        ("Person(condition: @c) { name }", None, []),
        ("Person(condition: @c) { name }", {}, []),
        ("Person(condition: @c) { name }", {"c": None}, []),
        ("Person(condition: @c) { name }", {"d": {"age": 1}}, []),
        ("Person(condition: @c) { name }", {"c": {"age": 1}}, [{"$match": {"age": 1}}]),
        ("Person(condition: $c) { name }", {"c": {"age": 1}}, [{"$match": {"age": 1}}]),
        # the first character is dropped whatever it is
        ("Person(condition: cond) { name }", {"ond": {"age": 1}}, [{"$match": {"age": 1}}]),
        ("Person(condition: cond) { name }", {"cond": {"age": 1}}, []),
        ("Person(condition: @) { name }", {"": {"age": 1}}, [{"$match": {"age": 1}}]),
        ("Person($condition: @c)", {"c": {}}, [{"$match": {}}]),
        ("Person(where: @c, filter: @c, match: @c)", {"c": {"age": 1}}, []),
        ("Person(limit: @l, skip: @k, sort: @s)", {"s": {"age": 1}, "k": 2, "l": 3},
         [{"$sort": {"age": 1}}, {"$skip": 2}, {"$limit": 3}]),
        ("Person(condition: @c, limit: @l, skip: @k, sort: @s)",
         {"c": {"age": 1}, "s": None, "k": None, "l": None}, [{"$match": {"age": 1}}]),
        ("Person(skip: @k, limit: @k)", {"k": 0}, [{"$skip": 0}, {"$limit": 0}]),
        ("Person(limit: @l)", {"l": "7"}, [{"$limit": "7"}]),
        ("Person(limit: @l)", {"l": {"a": 1}}, [{"$limit": {"a": 1}}]),
        ("Person(skip: @k)", {"k": "x"}, [{"$skip": "x"}]),
        ("Person(sort: @s)", {"s": [["age", 1]]}, [{"$sort": [["age", 1]]}]),
        ("Person(sort: @s)", {"s": "age"}, [{"$sort": "age"}]),
        ("Person(condition: @c)", {"c": "x"}, [{"$match": "x"}]),
        ("Person(condition: @c)", {"c": 5}, [{"$match": 5}]),
        ("Person(condition: @c)", {"c": False}, [{"$match": False}]),
        ("Person(condition: @c)", {"c": []}, [{"$match": []}]),
        # params that are not an object are no params
        ("Person(condition: @c, limit: @l)", ["c", "l"], []),
        ("Person(condition: @c, limit: @l)", "c", []),
        ("Person(condition: @c, limit: @l)", 3, []),
        ("Person(having: @h)", {"h": None}, []),
        ("Person(having: @h)", {"h": {"n": 1}}, HAVING_ALONE),
        ("Person(having: @h, condition: @c, limit: @l)",
         {"h": {}, "c": {"age": 1}, "l": 2}, HAVING_ALONE),
        # condition checks run before the having check
        ("Person(having: @h, condition: @c)", {"h": {}, "c": {"$or": []}}, empty_group("$or")),
    ],
)
def test_root_arguments(std, gql, params, expected):
    assert pipeline_or_error(std, gql, params) == expected


def test_sort_keys_follow_byte_order(std):
    out = std.build_pipeline("Person(sort: @s)", {"s": {"b": 1, "_z": 1, "a.b": -1, "a_b": 1,
                                                      "Z": 1}})
    assert list(out["pipeline"][0]["$sort"]) == ["Z", "_z", "a.b", "a_b", "b"]


def test_params_are_not_changed(std):
    params = {"c": {"$or": [{"age": 1}]}, "s": {"age": -1}}
    std.build_pipeline("Person(condition: @c, sort: @s) { address { city } }", params)
    assert params == {"c": {"$or": [{"age": 1}]}, "s": {"age": -1}}


# ---------------------------------------------------------------- limits


@pytest.mark.parametrize(
    "params, t2q_limit, std_limit",
    [
        ({}, 1000, None),
        ({"l": None}, 1000, None),
        ({"l": 3}, 3, 3),
        ({"l": 0}, 0, 0),
        ({"l": 1000}, 1000, 1000),
        ({"l": 1001}, 1000, 1001),
        ({"l": 5000}, 1000, 5000),
        ({"l": 20.9}, 20, 20.9),
        ({"l": 2.7}, 2, 2.7),
        ({"l": 1000.0}, 1000, 1000.0),
        ({"l": 1e308}, 1000, 1e308),
        ({"l": 2**63}, 1000, 2**63),
        ({"l": 2**64 - 1}, 1000, 2**64 - 1),
        ({"l": 2**64}, 1000, float(2**64)),
        ({"l": float("inf")}, 1000, None),
        ({"l": "7"}, 1000, "7"),
        ({"l": True}, 1000, True),
        ({"l": [5]}, 1000, [5]),
        ({"l": {"n": 5}}, 1000, {"n": 5}),
    ],
)
def test_root_limit(std, t2q, params, t2q_limit, std_limit):
    gql = "Person(limit: @l) { name }"
    got = t2q.build_pipeline(gql, params)["pipeline"]
    assert len(got) == 1 and list(got[0]) == ["$limit"]
    assert same(got[0]["$limit"], t2q_limit)
    got = std.build_pipeline(gql, params)["pipeline"]
    if std_limit is None:
        assert got == []
    else:
        assert len(got) == 1 and same(got[0]["$limit"], std_limit)


@pytest.mark.parametrize("limit", [-1, -0.5, -2.7, -(2**63), -1e308])
def test_text2query_refuses_a_negative_limit(std, t2q, limit):
    gql = "Person(limit: @l) { name }"
    assert pipeline_or_error(t2q, gql, {"l": limit}) == \
        "ERR_TEXT2QUERY:text2query 档禁用 [负数 limit]（功能收缩）"
    assert std.build_pipeline(gql, {"l": limit})["pipeline"] == [{"$limit": limit}]


def test_text2query_limit_closes_the_pipeline(t2q):
    got = t2q.build_pipeline("Person(condition: @c, sort: @s, skip: @k) { name }",
                             {"c": {"age": 1}, "s": {"age": 1}, "k": None})
    assert got["pipeline"] == [{"$match": {"age": 1}}, {"$sort": {"age": 1}}, LIMIT_1000]


# ---------------------------------------------------------------- passthrough

P_GQL = "Person(pipeline: @p, condition: @c, sort: @s, skip: @k, limit: @l, group: @g, having: @h)"


@pytest.mark.parametrize(
    "params, expected",
    [
        ({"p": [{"$match": {"a": 1}}, {"$limit": 5}], "c": {"b": 2}, "l": 10},
         [{"$match": {"b": 2}}, {"$limit": 10}]),
        ({"p": [{"$match": {"a": 1}}], "s": {"x": -1}},
         [{"$match": {"a": 1}}, {"$sort": {"x": -1}}]),
        ({"p": [{"$skip": 1}, {"$match": {}}], "k": 5}, [{"$skip": 5}, {"$match": {}}]),
        ({"p": [{"$limit": 1}, {"$limit": 2}], "l": 9}, [{"$limit": 9}, {"$limit": 2}]),
        ({"p": [], "c": {"a": 1}, "s": {"a": 1}, "k": 1, "l": 2},
         [{"$match": {"a": 1}}, {"$sort": {"a": 1}}, {"$skip": 1}, {"$limit": 2}]),
        ({"p": [], "c": None, "s": None, "k": None, "l": None}, []),
        ({"p": [], "l": "7"}, [{"$limit": "7"}]),
        # non-object elements are skipped by the scan; a matched element is replaced whole
        ({"p": [1, "x", [{"$match": 1}], {"$match": {"a": 1}, "$limit": 3}], "c": {"b": 1},
          "l": 2},
         [1, "x", [{"$match": 1}], {"$match": {"b": 1}}, {"$limit": 2}]),
        # supplied stages are copied without validation; group and having are ignored
        ({"p": [{"$out": "copy"}, {"$match": {"$where": "1"}}], "g": {"by": "a"}, "h": {"n": 1}},
         [{"$out": "copy"}, {"$match": {"$where": "1"}}]),
        # only the safety check guards the condition here, not the field filter rules
        ({"p": [], "c": {"tags.0": "x"}}, [{"$match": {"tags.0": "x"}}]),
        ({"p": [], "c": {"$where": "x"}}, denied("$where")),
        ({"p": [{"$sort": {"a": 1}}], "c": {"a": {"$in": [1]}, "$or": []}}, empty_group("$or")),
        # a pipeline parameter that is not an array means normal mode
        ({"p": {"$match": {"a": 1}}, "c": {"a": 1}}, [{"$match": {"a": 1}}]),
        ({"p": "x", "l": 4}, [{"$limit": 4}]),
        ({"p": None, "h": {"n": 1}}, HAVING_ALONE),
        ({"p": {}, "h": {"n": 1}}, HAVING_ALONE),
    ],
)
def test_passthrough(std, params, expected):
    assert pipeline_or_error(std, P_GQL, params) == expected


@pytest.mark.parametrize(
    "gql, expected_std",
    [
        ("Person(pipeline: @p) { name posts { title } }", passthrough_relation("posts")),
        ("Person(pipeline: @p) { ghost { x } posts(limit: @l) }", passthrough_relation("posts")),
        ("Person(pipeline: @p) { address { city } ghost { x } meta { y } }", [{"$limit": 1}]),
    ],
)
def test_passthrough_selections(std, t2q, gql, expected_std):
    params = {"p": [{"$limit": 1}]}
    assert pipeline_or_error(std, gql, params) == expected_std
    assert pipeline_or_error(t2q, gql, params) == PASSTHROUGH_T2Q


@pytest.mark.parametrize("p", [{}, "x", {"$match": {"a": 1}}, 0])
def test_non_array_pipeline_is_not_refused_under_text2query(t2q, p):
    out = t2q.build_pipeline("Person(pipeline: @p, condition: @c) { name }",
                             {"p": p, "c": {"name": "a"}})
    assert out["pipeline"] == [{"$match": {"name": "a"}}, LIMIT_1000]


# ---------------------------------------------------------------- validators

CONDITIONS = [
    # (condition, standard outcome, text2query outcome); an outcome is the $match value
    # (passed unchanged) or the message
    ({}, "ok", "ok"),
    ({"$or": []}, empty_group("$or"), empty_group("$or")),
    ({"$and": []}, empty_group("$and"), empty_group("$and")),
    ({"$nor": [], "name": "a"}, empty_group("$nor"), empty_group("$nor")),
    ({"$or": [{"name": "a"}, {"$and": []}]}, empty_group("$and"), empty_group("$and")),
    ({"$and": [{}]}, "ok", "ok"),
    # Every root condition is walked for relation predicates: a logical key needs an array.
    ({"$and": {}}, "$and 需要数组", "$and 需要数组"),
    ({"$and": [], "$where": "1"}, empty_group("$and"), empty_group("$and")),
    ({"age": {"$gt": 1}, "$where": "1"}, denied("$where"), denied("$where")),
    ({"$where": None}, denied("$where"), denied("$where")),
    ({"$expr": {"$gt": [{"$function": {"body": "x"}}, 1]}}, denied("$function"),
     denied("$function")),
    ({"name": {"$elemMatch": {"x": {"$accumulator": {}}}}}, denied("$accumulator"),
     denied("$accumulator")),
    ({"$or": [[{"$where": 1}]]}, denied("$where"), denied("$where")),
    ({"note": "$where", "name": ["$function"]}, "ok", "ok"),
    ({"$WHERE": 1, "$Function": 1}, "ok", "ok"),
    # field filter rules
    ({"tags": "red"}, "ok", u1("tags")),
    ({"tags.0": "red"}, array_index("tags.0"), array_index("tags.0")),
    ({"tags.x.y": 1}, array_index("tags.x.y"), array_index("tags.x.y")),
    ({"address.city": "x"}, "ok", u3("address.city")),
    ({"meta.color": "red"}, "ok", u3("meta.color")),
    ({"meta": {"color": "red"}}, "ok", u2("meta")),
    ({"address": None}, "ok", u2("address")),
    ({"salary.currency": "EUR"}, "ok", u3("salary.currency")),
    ({"address": 1, "tags": 1}, "ok", u2("address")),
    ({"$or": [{"name": "a"}, {"tags.1": "x"}]}, array_index("tags.1"), array_index("tags.1")),
    ({"$nor": [{"$and": [5, {"meta": 1}]}]}, "ok", u2("meta")),
    ({"$or": [{"name": "a"}, {"tags": 1}]}, "ok", u1("tags")),
    # not examined by the field rules: $not bodies, operator objects, logical groups that are
    # not arrays; the relation predicate walk then refuses the $not and the $or
    ({"$not": {"tags.0": 1, "meta": 1}}, NOT_ONE_PREDICATE, NOT_ONE_PREDICATE),
    ({"name": {"tags.0": 1, "meta": 1}}, "ok", "ok"),
    ({"$or": {"tags.0": 1}}, "$or 需要数组", "$or 需要数组"),
    ({"ghost.x": 1, "ghost": 2, "age": 3, "createdAt": 4}, "ok", "ok"),
    # the field rules run before the safety check, whatever the key order
    ({"$where": "x", "tags.0": 1}, array_index("tags.0"), array_index("tags.0")),
    ({"$where": "x", "tags": 1}, denied("$where"), u1("tags")),
]


@pytest.mark.parametrize("condition, std_out, t2q_out", CONDITIONS)
def test_condition_checks(std, t2q, condition, std_out, t2q_out):
    gql = "Person(condition: @c) { name }"
    for reg, out, tail in ((std, std_out, []), (t2q, t2q_out, [LIMIT_1000])):
        expected = [{"$match": condition}] + tail if out == "ok" else out
        assert pipeline_or_error(reg, gql, {"c": condition}) == expected


@pytest.mark.parametrize(
    "sort, t2q_out",
    [
        ({"address.city": 1}, u4("address.city")),
        ({"meta.a.b": -1}, u4("meta.a.b")),
        ({"age": 1, "address.zip": 1}, u4("address.zip")),
        ({"address": 1}, "ok"),
        ({"tags.0": 1}, "ok"),
        ({"ghost.x": 1}, "ok"),
        ({"posts.title": 1}, "ok"),
        ([["address.city", 1]], "ok"),
    ],
)
def test_sort_checks(std, t2q, sort, t2q_out):
    gql = "Person(sort: @s) { name }"
    assert pipeline_or_error(std, gql, {"s": sort}) == [{"$sort": sort}]
    expected = [{"$sort": sort}, LIMIT_1000] if t2q_out == "ok" else t2q_out
    assert pipeline_or_error(t2q, gql, {"s": sort}) == expected


def test_having_check_precedes_sort_check(t2q):
    got = pipeline_or_error(t2q, "Person(having: @h, sort: @s)",
                            {"h": {}, "s": {"address.city": 1}})
    assert got == HAVING_ALONE


def test_relation_selection_undefined(std):
    assert pipeline_or_error(std, "Person { name ghost { x } }") == \
        "关系 \"ghost\" 未在 schema \"Person\" 中定义"


# ---------------------------------------------------------------- projection


@pytest.mark.parametrize(
    "gql, ctx, projection",
    [
        ("Person", None, None),
        ("Person { nickname }", None, None),
        ("Person { nickname.x shout }", None, None),
        ("Person { _id }", None, None),
        ("Person { name nickname }", None, {"_id": 1, "name": 1}),
        ("Person { name name shout }", None, {"_id": 1, "name": 1}),
        ("Person { address.city address }", None, {"_id": 1, "address": 1}),
        ("Person { address address.city }", None, {"_id": 1, "address": 1}),
        ("Person { address { city } address }", None, {"_id": 1, "address": 1}),
        ("Person { address { city zip } }", None,
         {"_id": 1, "address.city": 1, "address.zip": 1}),
        ("Person { address { zip city { deep } } }", None, {"_id": 1, "address.zip": 1}),
        ("Person { address(limit: @l) { city } }", None, {"_id": 1, "address.city": 1}),
        ("Person { meta.color tags.0 createdAt }", None,
         {"_id": 1, "meta.color": 1, "tags.0": 1, "createdAt": 1}),
        ("Person { name salary }", MEMBER, {"_id": 1, "name": 1}),
        ("Person { name salary }", HR, {"_id": 1, "name": 1, "salary": 1}),
        ("Person { name salary }", {"roles": ["admin"]}, {"_id": 1, "name": 1, "salary": 1}),
        ("Person { name salary }", {"internal": True}, {"_id": 1, "name": 1, "salary": 1}),
        ("Person { name salary }", {"internal": 1}, {"_id": 1, "name": 1}),
        # the head's rule governs every path below it
        ("Person { salary { currency } }", MEMBER, {"_id": 1}),
        ("Person { salary.currency }", MEMBER, {"_id": 1}),
        ("Person { salary.currency }", HR, {"_id": 1, "salary.currency": 1}),
        ("Person { salary salary.currency }", MEMBER, {"_id": 1}),
        # computed columns are never fetched; dependencies of fn/asyncFn columns always are
        ("Card { summary score }", None, None),
        ("Card { body }", None,
         {"_id": 1, "body": 1, "title": 1, "address": 1, "secret": 1, "posts": 1}),
        ("Card { body summary }", MEMBER,
         {"_id": 1, "body": 1, "title": 1, "address": 1, "posts": 1}),
        ("Card { address { city } }", None,
         {"_id": 1, "address.city": 1, "title": 1, "secret": 1, "posts": 1}),
        ("Card { address.city address }", None,
         {"_id": 1, "address": 1, "title": 1, "secret": 1, "posts": 1}),
        # the read check and owner condition are not applied here
        ("Note { body }", MEMBER, {"_id": 1, "body": 1}),
        ("Secret { x }", MEMBER, {"_id": 1, "x": 1}),
    ],
)
def test_projection(std, gql, ctx, projection):
    out = std.build_pipeline(gql, None, ctx)
    assert out["projection"] == projection
    assert out["pipeline"] == []


def test_wide_projection():
    # Sub-paths before and after their whole field, unreadable fields, names repeated, in an
    # order unlike the key order.
    n = 2000
    fields = {f"f{i}": ({"type": "object", "read": ["hr"]} if i % 3 == 0 else "object")
              for i in range(n)}
    reg = Registry()
    reg.register({"name": "Wide", "fields": fields, "timestamps": False})
    picks = []
    for i in reversed(range(n)):
        picks += [f"f{i}.x", f"f{i}"] if i % 2 else [f"f{i}.y"]
        if i % 5 == 0:
            picks.append(f"f{i}.z")
    expected = {"_id": 1}
    for i in range(n):
        if i % 2:
            if i % 3:
                expected[f"f{i}"] = 1
        elif i % 3:  # a path follows its head field's read rule
            expected[f"f{i}.y"] = 1
            if i % 5 == 0:
                expected[f"f{i}.z"] = 1
    out = reg.build_pipeline("Wide { " + " ".join(picks) + " }", None, MEMBER)["projection"]
    assert out == expected
    assert list(out) == sorted(expected, key=str.encode)


# Relations and agg columns; passthrough lets a selection naming no relation through.
@pytest.mark.parametrize(
    "gql, projection",
    [
        ("Person { boss { name } }", None),
        ("Person { name boss { name } posts(limit: @l) posts { title } }",
         {"_id": 1, "name": 1, "boss": 1, "posts": 1}),
        ("Person { name postCount }", {"_id": 1, "name": 1, "postCount": 1}),
        ("Person { postCount }", None),
        ("Person { name postCount.x }", {"_id": 1, "name": 1}),
        ("Person(pipeline: @p) { ghost { x } }", None),
        ("Person(pipeline: @p) { name ghost { x } meta { y } }",
         {"_id": 1, "name": 1, "ghost": 1, "meta": 1}),
        ("Person(pipeline: @p) { name ghost(limit: @l) }", {"_id": 1, "name": 1, "ghost": 1}),
        ("Person(pipeline: @p) { address { city } name }",
         {"_id": 1, "name": 1, "address.city": 1}),
    ],
)
def test_projection_adds_selection_names(std, gql, projection):
    assert std.build_pipeline(gql, {"p": [], "l": 1})["projection"] == projection


def test_normal_mode_stage_order(std):
    out = std.build_pipeline(
        "Person(condition: @c, sort: @s, skip: @k, limit: @l)"
        " { name postCount boss { name } posts { title } }",
        {"c": {"age": 1}, "s": {"age": -1}, "k": 1, "l": 2})
    stages = out["pipeline"]
    assert [next(iter(st)) for st in stages] == [
        "$match", "$lookup", "$unwind", "$lookup", "$sort", "$skip", "$limit", "$lookup",
        "$addFields"]
    assert stages[0] == {"$match": {"age": 1}}
    assert [st["$lookup"]["as"] for st in stages if "$lookup" in st] == \
        ["boss", "posts", "_postCount"]
    assert stages[2] == {"$unwind": {"path": "$boss", "preserveNullAndEmptyArrays": True}}
    assert stages[4:7] == [{"$sort": {"age": -1}}, {"$skip": 1}, {"$limit": 2}]


def test_build_applies_no_read_check_or_owner_condition(std):
    out = std.build_pipeline("Note(condition: @c) { body }", {"c": {"a": 1}}, MEMBER)
    assert out["pipeline"] == [{"$match": {"a": 1}}]
    out = std.build_pipeline("Secret { x }", None, {"roles": ["guest"]})
    assert out["pipeline"] == []


# ---------------------------------------------------------------- hostile input


def nested_and(depth):
    c = {"age": 1}
    for _ in range(depth):
        c = {"$and": [c]}
    return c


@pytest.mark.parametrize("limit", [None, 100_000])
def test_deeply_nested_condition_never_crashes(limit):
    # Run apart: a crash must fail this test, not the whole session.
    code = (
        "import sys\n"
        "from tamarind_py import Registry\n"
        f"if {limit!r}: sys.setrecursionlimit({limit!r})\n"
        "c = {'age': 1}\n"
        "for _ in range(5000): c = {'$and': [c]}\n"
        "r = Registry()\n"
        "r.register({'name': 'P', 'fields': {'age': 'number'}})\n"
        "try:\n"
        "    out = r.build_pipeline('P(condition: @c)', {'c': c})\n"
        "    print('ok', out['pipeline'] == [{'$match': c}])\n"
        "except (RuntimeError, RecursionError) as e:\n"
        "    print(type(e).__name__, bool(str(e)))\n"
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.strip() in {"ok True", "RuntimeError True", "RecursionError True"}


def test_nested_condition_within_limits_is_kept(std):
    c = nested_and(200)
    assert std.build_pipeline("Person(condition: @c)", {"c": c})["pipeline"] == [{"$match": c}]
    bad = nested_and(200)
    inner = bad
    for _ in range(199):
        inner = inner["$and"][0]
    inner["$and"][0] = {"$where": "1"}
    assert pipeline_or_error(std, "Person(condition: @c)", {"c": bad}) == denied("$where")
