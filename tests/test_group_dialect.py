"""Grouping pipelines translated to GROUP BY statements: each backend's text, params and shape.

What the statements return on the real databases is tested in tests/sql/test_grouping.py.
"""
import re

import pytest

from checks import fails, registry_of, same

TASK = {"name": "Task", "collection": "tasks", "timestamps": False,
        "fields": {"status": "string", "owner": "string", "amount": "number", "price": "number",
                   "deletedAt": "date", "done": "boolean", "meta": "object", "a": "number",
                   "b": "number", "tags": "array", "x.y": "string"}}


@pytest.fixture(scope="module")
def reg():
    return registry_of([TASK])


def agg(*stages):
    return {"kind": "aggregate", "collection": "tasks", "pipeline": list(stages)}


def stmt_of(reg, backend, *stages):
    out = reg.dialect_translate(backend, agg(*stages))
    assert len(out["stmts"]) == 1
    return out["stmts"][0]


def col(alias, path, bool_=False):
    return {"alias": alias, "always": True, "bool": bool_, "isArray": False, "json": False,
            "one": False, "ones": [], "path": path, "subShape": None}


def pg(text):
    """The PostgreSQL text with SQLite's quoting and placeholders turned into its own."""
    n = iter(range(1, 100))
    return re.sub(r"\?", lambda _: f"${next(n)}", text)


def my(text):
    return text.replace('"', "`")


COUNT_BY_STATUS = {"$group": {"_id": "$status", "n": {"$sum": 1}}}
PROJECT_STATUS_N = {"$project": {"_id": 0, "status": "$_id", "n": 1}}
WHOLE = [{"$facet": {"__rows": [{"$match": {}}]}},
         {"$replaceRoot": {"newRoot": {"$ifNull": [{"$arrayElemAt": ["$__rows", 0]},
                                                   {"_id": None, "total": 0}]}}}]
COUNT_FIELD = {"$sum": {"$cond": [{"$eq": [{"$ifNull": ["$deletedAt", None]}, None]}, 0, 1]}}

# (stages, SQLite text, params); PostgreSQL and MySQL texts follow from it where they differ
# only in quoting and placeholders.
TEXTS = [
    pytest.param(
        [COUNT_BY_STATUS, {"$sort": {"n": -1}}, PROJECT_STATUS_N],
        'SELECT t."status" AS "b0", COUNT(*) AS "a0" FROM "tasks" t GROUP BY t."status" '
        'ORDER BY COUNT(*) DESC', [], id="count-sorted"),
    pytest.param(
        [{"$group": {"_id": {"owner": "$owner", "status": "$status"}}},
         {"$match": {"_id.status": "open"}}, {"$sort": {"_id.owner": 1}}],
        'SELECT t."owner" AS "b0", t."status" AS "b1" FROM "tasks" t '
        'GROUP BY t."owner", t."status" HAVING t."status" = ? ORDER BY t."owner" ASC',
        ["open"], id="two-keys-having"),
    pytest.param(
        [{"$group": {"_id": None, "total": {"$sum": "$amount"}}}, *WHOLE,
         {"$project": {"_id": 0, "total": 1}}],
        'SELECT COALESCE(SUM(t."amount"), 0) AS "a0" FROM "tasks" t', [], id="whole-sum"),
    pytest.param(
        [{"$group": {"_id": None, "d": COUNT_FIELD, "hi": {"$max": "$price"},
                     "lo": {"$min": "$price"}}}],
        'SELECT COUNT(t."deletedAt") AS "a0", MAX(t."price") AS "a1", MIN(t."price") AS "a2" '
        'FROM "tasks" t', [], id="count-field-min-max"),
    pytest.param(
        [{"$match": {"a": 1}}, {"$match": {"b": 2}}, COUNT_BY_STATUS,
         {"$match": {"n": {"$gt": 3}}}],
        'SELECT t."status" AS "b0", COUNT(*) AS "a0" FROM "tasks" t WHERE t."a" = ? '
        'AND t."b" = ? GROUP BY t."status" HAVING COUNT(*) > ?', [1, 2, 3],
        id="placeholders-in-order"),
    pytest.param(
        [COUNT_BY_STATUS, {"$project": {"_id": 0, "n": 1}}],
        'SELECT COUNT(*) AS "a0" FROM "tasks" t GROUP BY t."status"', [], id="key-unselected"),
    # A later projection that only keeps names narrows the earlier one.
    pytest.param(
        [COUNT_BY_STATUS, PROJECT_STATUS_N, {"$project": {"_id": 1, "n": 1}}],
        'SELECT COUNT(*) AS "a0" FROM "tasks" t GROUP BY t."status"', [], id="kept-names"),
    pytest.param(
        [{"$group": {"_id": {"a": {"b": "$a"}, "c": "$status"}, "n": {"$sum": 1}}},
         {"$project": {"_id": 0, "a.b": "$_id.a.b", "n": 1}}],
        'SELECT t."a" AS "b0", COUNT(*) AS "a0" FROM "tasks" t GROUP BY t."a", t."status"',
        [], id="nested-key-gap"),
    # Two $match stages after the $group both hold; the later does not replace the earlier.
    pytest.param(
        [COUNT_BY_STATUS, {"$match": {"n": {"$gt": 1}}}, {"$match": {"n": {"$lt": 9}}}],
        'SELECT t."status" AS "b0", COUNT(*) AS "a0" FROM "tasks" t GROUP BY t."status" '
        'HAVING (COUNT(*) > ? AND COUNT(*) < ?)', [1, 9], id="having-stages-combine"),
    # A later $sort leads; the earlier one breaks its ties.
    pytest.param(
        [COUNT_BY_STATUS, {"$sort": {"_id": 1}}, {"$sort": {"n": -1}}],
        'SELECT t."status" AS "b0", COUNT(*) AS "a0" FROM "tasks" t GROUP BY t."status" '
        'ORDER BY COUNT(*) DESC, t."status" ASC', [], id="later-sort-leads"),
    # $limit 5 then $limit 10 keeps 5; $limit 10 then $skip 4 keeps rows 5..10.
    pytest.param(
        [COUNT_BY_STATUS, {"$limit": 5}, {"$limit": 10}],
        'SELECT t."status" AS "b0", COUNT(*) AS "a0" FROM "tasks" t GROUP BY t."status" '
        'LIMIT ?', [5], id="smaller-limit-holds"),
    pytest.param(
        [COUNT_BY_STATUS, {"$limit": 10}, {"$skip": 4}],
        'SELECT t."status" AS "b0", COUNT(*) AS "a0" FROM "tasks" t GROUP BY t."status" '
        'LIMIT ? OFFSET ?', [6, 4], id="skip-after-limit"),
    pytest.param(
        [COUNT_BY_STATUS, {"$skip": 20}, {"$limit": 10}],
        'SELECT t."status" AS "b0", COUNT(*) AS "a0" FROM "tasks" t GROUP BY t."status" '
        'LIMIT ? OFFSET ?', [10, 20], id="skip-limit"),
    # Ordering before the $group changes no group.
    pytest.param(
        [{"$sort": {"amount": 1}}, COUNT_BY_STATUS],
        'SELECT t."status" AS "b0", COUNT(*) AS "a0" FROM "tasks" t GROUP BY t."status"', [],
        id="sort-before-group"),
    pytest.param(
        [{"$group": {"_id": "$x.y", "n": {"$sum": 1}}}],
        'SELECT t."x.y" AS "b0", COUNT(*) AS "a0" FROM "tasks" t GROUP BY t."x.y"', [],
        id="declared-dotted-column"),
]


@pytest.mark.parametrize("stages, text, params", TEXTS)
@pytest.mark.parametrize("backend", ["sqlite", "postgres", "mysql"])
def test_group_text(reg, backend, stages, text, params):
    got = stmt_of(reg, backend, *stages)
    want = {"sqlite": text, "postgres": pg(text), "mysql": my(text)}[backend]
    # PostgreSQL orders null groups as MongoDB does (first ascending, last descending).
    if backend == "postgres":
        want = want.replace(" ASC", " ASC NULLS FIRST").replace(" DESC", " DESC NULLS LAST")
    assert got["text"] == want
    same(got["params"], params)
    assert got["returning"] == [] and got["isWrite"] is False


def test_avg_cast_per_backend(reg):
    stages = [{"$group": {"_id": None, "a": {"$avg": "$price"}}}]
    assert stmt_of(reg, "postgres", *stages)["text"] == \
        'SELECT AVG(CAST(t."price" AS DOUBLE PRECISION)) AS "a0" FROM "tasks" t'
    assert stmt_of(reg, "mysql", *stages)["text"] == \
        'SELECT AVG(CAST(t.`price` AS DOUBLE)) AS `a0` FROM `tasks` t'
    assert stmt_of(reg, "sqlite", *stages)["text"] == \
        'SELECT AVG(CAST(t."price" AS REAL)) AS "a0" FROM "tasks" t'


def test_row_shape(reg):
    stmt = stmt_of(reg, "sqlite",
                   {"$group": {"_id": {"done": "$done", "o": {"w": "$owner"}},
                               "n": {"$sum": 1}, "lo": {"$min": "$done"}}})
    same(stmt["rowShape"], {"columns": [
        col("b0", ["done"], bool_=True), col("b1", ["o", "w"]),
        col("a0", ["lo"], bool_=True), col("a1", ["n"])], "present": ""})


def test_mysql_paging_params_follow_where_and_having(reg):
    stmt = stmt_of(reg, "mysql", {"$match": {"a": 1}}, COUNT_BY_STATUS,
                   {"$match": {"n": 2}}, {"$skip": 20}, {"$limit": 10})
    assert stmt["text"].endswith(" LIMIT ? OFFSET ?")
    same(stmt["params"], [1, 2, 10, 20])


SUM = "SQL 后端无法翻译 $group 的 $sum 累积器 "
AFTER = "（仅支持依次的 $match、$sort、$skip/$limit、$project），拒绝静默改变结果"


def after(stage):
    return f"SQL 后端无法翻译 $group 之后的 {stage} 阶段" + AFTER


def before(stage):
    return f"SQL 后端无法翻译 $group 之前的 {stage} 阶段（分组只读取根表经 $match 过滤的行），拒绝静默忽略"


REFUSALS = [
    ([{"$group": 5}], "$group 阶段必须是对象"),
    ([{"$group": {"_id": "status"}}], "$group._id 仅支持字段引用，收到 status"),
    ([{"$group": {"_id": 5}}], "$group._id 仅支持字段引用 / 字段嵌套对象 / null，收到 5"),
    ([{"$group": {"_id": {"a": None}}}], "$group._id 仅支持字段引用 / 字段嵌套对象 / null，收到 null"),
    ([{"$group": {"_id": {"a": [1, "x"]}}}],
     "$group._id 仅支持字段引用 / 字段嵌套对象 / null，收到 [1,\"x\"]"),
    ([{"$group": {"_id": None, "n": 1}}], "$group 累积器必须恰有一个算子键"),
    ([{"$group": {"_id": None, "n": {"$sum": 1, "$max": 1}}}], "$group 累积器必须恰有一个算子键"),
    ([{"$group": {"_id": None, "n": {"$count": {}}}}],
     "SQL 后端不支持的 $group 累积器 $count（白名单 $count/$sum/$avg/$min/$max）"),
    ([{"$group": {"_id": None, "n": {"$sum": "amount"}}}], "$group 累积器仅支持字段引用，收到 amount"),
    ([{"$group": {"_id": None, "n": {"$sum": 2}}}], SUM + "2"),
    ([{"$group": {"_id": None, "n": {"$sum": 1.0}}}], SUM + "1.0"),
    ([{"$group": {"_id": None, "n": {"$sum": {"$cond": [
        {"$eq": [{"$ifNull": ["$deletedAt", None]}, None]}, 0, 2]}}}}],
     SUM + '{"$cond":[{"$eq":[{"$ifNull":["$deletedAt",null]},null]},0,2]}'),
    ([{"$group": {"_id": None, "n": {"$avg": 1}}}], "$group 的 $avg 累积器必须带字段引用"),
    ([{"$group": {"_id": None, "n": {"$max": ""}}}], "$group 累积器仅支持字段引用，收到 "),
    ([{"$group": {"_id": "$meta.kind"}}],
     "SQL 后端无法把 $group 的 by 键 \"meta.kind\" 映射到本表标量列（object/array 点号路径未映射为列）"),
    ([{"$group": {"_id": "$nope"}}],
     "SQL 后端无法把 $group 的 by 键 \"nope\" 映射到本表标量列（object/array 点号路径未映射为列）"),
    ([{"$group": {"_id": None, "s": {"$sum": "$tags"}}}],
     "$group 聚合字段 \"tags\" 无法映射到本表标量列（\"s\"）"),
    ([COUNT_BY_STATUS, {"$project": {"_id": 0}}], "$group 查询没有可输出的分组键 / 聚合列"),
    ([COUNT_BY_STATUS, {"$match": {"owner": "a"}}],
     "SQL 后端无法翻译字段 \"owner\" 的过滤条件（复杂 JSON 或未声明字段）：拒绝静默丢弃后返回全表"),
    ([COUNT_BY_STATUS, {"$sort": {"amount": 1}}],
     "$sort 键 \"amount\" 不在 $group 的 by 键 / agg 别名域内"),
    ([COUNT_BY_STATUS, {"$limit": -1}], "$limit 不能为负数（收到 -1）：拒绝翻译"),
    ([COUNT_BY_STATUS, {"$skip": -1}], "$skip 不能为负数（收到 -1）：拒绝翻译"),
    # Stages MongoDB would run but the statement could not honour.
    ([{"$limit": 5}, COUNT_BY_STATUS], before("$limit")),
    ([{"$skip": 5}, COUNT_BY_STATUS], before("$skip")),
    ([{"$project": {"status": 1}}, COUNT_BY_STATUS], before("$project")),
    ([{"$addFields": {"x": 1}}, COUNT_BY_STATUS],
     "SQL 后端暂不支持的聚合阶段 $addFields：拒绝静默忽略后返回未聚合的原始行"),
    ([{"$facet": {}}, COUNT_BY_STATUS], "SQL 后端暂不支持的聚合阶段 $facet"),
    ([COUNT_BY_STATUS, COUNT_BY_STATUS], after("$group")),
    ([COUNT_BY_STATUS, {"$facet": {}}], after("$facet")),
    ([COUNT_BY_STATUS, {"$facet": {"__rows": [{"$limit": 1}]}}], after("$facet")),
    ([COUNT_BY_STATUS, {"$replaceRoot": {"newRoot": "$x"}}], after("$replaceRoot")),
    ([COUNT_BY_STATUS, {"$limit": 1}, {"$match": {"n": 1}}], after("$match")),
    ([COUNT_BY_STATUS, {"$limit": 1}, {"$sort": {"n": 1}}], after("$sort")),
    ([COUNT_BY_STATUS, PROJECT_STATUS_N, {"$sort": {"n": 1}}], after("$sort")),
    ([COUNT_BY_STATUS, PROJECT_STATUS_N, PROJECT_STATUS_N], after("$project")),
    ([COUNT_BY_STATUS, {"$lookup": {"from": "x", "as": "y"}}], after("$lookup")),
    ([COUNT_BY_STATUS, {"$unwind": "$x"}], after("$unwind")),
    ([COUNT_BY_STATUS, {"$out": "x"}], after("?")),
]


@pytest.mark.parametrize("stages, message", REFUSALS)
def test_group_refusals(reg, stages, message):
    fails(lambda: reg.dialect_translate("sqlite", agg(*stages)), message)


@pytest.mark.parametrize("backend, text", [
    ("postgres", 'SELECT bool_or(t."done") AS "a0", bool_and(t."done") AS "a1" FROM "tasks" t'),
    ("sqlite", 'SELECT MAX(t."done") AS "a0", MIN(t."done") AS "a1" FROM "tasks" t'),
    ("mysql", 'SELECT MAX(t.`done`) AS `a0`, MIN(t.`done`) AS `a1` FROM `tasks` t'),
])
def test_min_max_of_booleans(reg, backend, text):
    stages = [{"$group": {"_id": None, "lo": {"$min": "$done"}, "hi": {"$max": "$done"}}}]
    assert stmt_of(reg, backend, *stages)["text"] == text
