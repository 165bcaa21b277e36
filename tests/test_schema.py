"""Registration, lookup and settings through the module."""
import pytest

from tamarind_py import Registry


def registered(*defns):
    reg = Registry()
    for d in defns:
        reg.register(d)
    return reg


@pytest.mark.parametrize(
    "defn, msg",
    [
        ([], "schema 定义必须是对象"),
        ("Course", "schema 定义必须是对象"),
        (None, "schema 定义必须是对象"),
        ({}, "schema 缺少 name"),
        ({"name": 1}, "schema 缺少 name"),
        ({"name": None}, "schema 缺少 name"),
        ({"name": "A", "timestamps": "seconds"},
         "timestamps 仅支持 true/false/'ms'/'s'，实际 \"seconds\""),
        ({"name": "A", "timestamps": 1}, "timestamps 仅支持 true/false/'ms'/'s'，实际 1"),
        ({"name": "A", "timestamps": {"b": 1.5}},
         "timestamps 仅支持 true/false/'ms'/'s'，实际 {\"b\":1.5}"),
        ({"name": "A", "fields": {"z": 1, "b": 42, "a": "string"}},
         "字段 b 定义类型非法（须为类型字符串或对象）"),
        ({"name": "A", "computes": {"c": {"agg": {"$count": "lessons"}, "fn": True}}},
         "计算列 \"c\" 不能同时声明 agg 与 fn/asyncFn（二选一）"),
        ({"name": "A", "relations": {"lessons": {"model": "L"}},
          "computes": {"c": {"agg": {"$median": "lessons.d"}}}},
         "计算列 \"c\" 的 agg 算子 $median 不在白名单（$count/$sum/$avg/$min/$max）"),
        ({"name": "A", "computes": {"c": {"agg": {"$count": "lessons"}}}},
         "计算列 \"c\" 的 agg 引用的关系 \"lessons\" 未在 schema 中定义"),
    ],
)
def test_register_failures_change_nothing(defn, msg):
    reg = registered({"name": "Keep"})
    with pytest.raises(RuntimeError) as e:
        reg.register(defn)
    assert str(e.value) == msg
    assert reg.list() == ["Keep", "KeepDeleted"]


def test_register_names_and_twins():
    reg = registered({"name": "Course"})
    assert reg.list() == ["Course", "CourseDeleted"]
    assert reg.has("Course") and reg.has("CourseDeleted") and not reg.has("course")
    reg.register({"name": "Course", "fields": {"title": "string"}})
    assert reg.list() == ["Course", "CourseDeleted", "Course", "CourseDeleted"]


@pytest.mark.parametrize(
    "defn, twin",
    [
        ({"name": "LogDeleted"}, None),
        ({"name": "Log", "_isArchive": True}, None),
        ({"name": "Log", "_isArchive": 0}, "LogDeleted"),
        ({"name": "Log", "_isArchive": ""}, "LogDeleted"),
        ({"name": "Log", "_isArchive": []}, None),
        ({"name": ""}, "Deleted"),
    ],
)
def test_twin_rules(defn, twin):
    reg = registered(defn)
    assert reg.list() == [defn["name"]] + ([twin] if twin else [])


def test_location_conflict_names_the_holder():
    reg = registered({"name": "A", "collection": "shared"})
    with pytest.raises(RuntimeError) as e:
        reg.register({"name": "B", "collection": "shared"})
    assert str(e.value) == (
        "定位三元组冲突: (default, None, shared) 已被 schema `A`（collection = shared）占用"
    )
    assert not reg.has("B")
    reg.register({"name": "B", "collection": "shared", "namespace": "t\"1"})
    with pytest.raises(RuntimeError) as e:
        reg.register({"name": "C", "collection": "shared", "namespace": "t\"1"})
    assert str(e.value) == (
        "定位三元组冲突: (default, Some(\"t\\\"1\"), shared) 已被 schema `B`（collection = shared）占用"
    )


def test_twin_collision_keeps_the_source():
    reg = registered({"name": "Old", "collection": "X_deleted"})
    with pytest.raises(RuntimeError) as e:
        reg.register({"name": "X"})
    assert str(e.value) == (
        "定位三元组冲突: (default, None, X_deleted) 已被 schema `Old`（collection = X_deleted）占用"
    )
    assert reg.has("X") and not reg.has("XDeleted")
    assert reg.list() == ["Old", "OldDeleted", "X"]


def test_schema_datasource():
    reg = registered({"name": "A"}, {"name": "B", "datasource": "pg1"}, {"name": "C", "datasource": ""})
    assert reg.schema_datasource("A") is None
    assert reg.schema_datasource("B") == "pg1"
    assert reg.schema_datasource("BDeleted") == "pg1"
    assert reg.schema_datasource("C") is None
    with pytest.raises(RuntimeError) as e:
        reg.schema_datasource("Z")
    assert str(e.value) == "Schema 未注册: Z"


def located(reg, **where):
    """The table a command at that location reads, or the error text."""
    try:
        out = reg.dialect_translate("sqlite", {"kind": "countDocuments", **where})
    except RuntimeError as e:
        return str(e)
    return out["stmts"][0]["text"].removeprefix("SELECT COUNT(*) FROM ").removesuffix(" t")


NOT_LOCATED = "Schema 未定位（source = {}, namespace = {}, collection = {}）"
SEVERAL = ("命令定位 (default, {}, c) 存在多个结构 schema（多租户 override 需唯一的 "
           "(source, collection) 结构声明）")


@pytest.mark.parametrize("defns, where, expected", [
    # a model registered again moves: its old location is free and no longer found
    ([{"name": "A", "collection": "x"}, {"name": "A", "collection": "y"}],
     {"collection": "x"}, NOT_LOCATED.format("default", "None", "x")),
    ([{"name": "A", "collection": "x"}, {"name": "A", "collection": "y"}],
     {"collection": "y"}, '"y"'),
    ([{"name": "A", "collection": "x"}, {"name": "A", "collection": "y"},
      {"name": "B", "collection": "x"}, {"name": "B", "collection": "z"}],
     {"collection": "x"}, NOT_LOCATED.format("default", "None", "x")),
    # moving the structural declaration away leaves one tenant: it serves every namespace
    ([{"name": "S", "collection": "c"}, {"name": "T", "collection": "c", "namespace": "t"},
      {"name": "S", "collection": "other"}],
     {"collection": "c", "namespace": "u"}, '"u"."c"'),
    # two tenants left after the structural declaration moved: no fallback
    ([{"name": "S", "collection": "c"}, {"name": "T", "collection": "c", "namespace": "t"},
      {"name": "U", "collection": "c", "namespace": "u"}, {"name": "S", "collection": "d"}],
     {"collection": "c", "namespace": "v"}, SEVERAL.format('Some("v")')),
    ([{"name": "S", "collection": "c"}, {"name": "T", "collection": "c", "namespace": "t"},
      {"name": "U", "collection": "c", "namespace": "u"}],
     {"collection": "c", "namespace": "v"}, '"v"."c"'),
    # parts of a location never run into each other, whatever they hold
    ([{"name": "A", "collection": "b:c", "datasource": "a"}],
     {"collection": "c", "source": "a:b"}, NOT_LOCATED.format("a:b", "None", "c")),
    ([{"name": "A", "collection": "1:c", "datasource": "a"}],
     {"collection": "c", "source": "a1:"}, NOT_LOCATED.format("a1:", "None", "c")),
    ([{"name": "A", "collection": "c", "namespace": ""}],
     {"collection": "c"}, '"c"'),
], ids=["old place free", "new place found", "old place reused then left", "lone tenant",
        "several tenants", "structural stays", "source and collection", "length prefix",
        "empty namespace"])
def test_location_follows_registration(defns, where, expected):
    assert located(registered(*defns), **where) == expected


def test_registering_again_frees_the_old_location():
    reg = registered({"name": "A", "collection": "x"}, {"name": "A", "collection": "y"})
    reg.register({"name": "B", "collection": "x"})
    with pytest.raises(RuntimeError) as e:
        reg.register({"name": "C", "collection": "y"})
    assert str(e.value) == (
        "定位三元组冲突: (default, None, y) 已被 schema `A`（collection = y）占用")
