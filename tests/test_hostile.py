"""Hostile host values: never a crash, never a half-changed registry."""
import math
import os

import pytest

from tamarind_host.ddl import quote_ident
from tamarind_py import Registry

UNSUPPORTED = "不支持的 Python 类型（需为 None/bool/int/float/str/list/tuple/dict）"


def nested_list(depth):
    v = []
    for _ in range(depth):
        v = [v]
    return v


def nested_dict(depth):
    v = {}
    for _ in range(depth):
        v = {"a": v}
    return v


class Grower:
    """A key whose str() adds entries to the dict being converted."""

    def __init__(self, target):
        self.target = target

    def __str__(self):
        for i in range(100):
            self.target[f"added{i}"] = i
        return "grower"


class Shrinker:
    def __init__(self, target):
        self.target = target

    def __str__(self):
        self.target.clear()
        return "shrinker"


class RaisingStr:
    def __str__(self):
        raise ValueError("str failed")


def growing_dict():
    d = {}
    d[Grower(d)] = 1
    return d


def shrinking_dict():
    d = {"x": 1}
    d[Shrinker(d)] = 1
    d["y"] = 2
    return d


HOSTILE = [
    pytest.param(lambda: nested_list(100_000), RecursionError, None, id="deep-list"),
    pytest.param(lambda: nested_dict(100_000), RecursionError, None, id="deep-dict"),
    pytest.param(lambda: {"fields": {"f": nested_list(100_000)}}, RecursionError, None,
                 id="deep-inside"),
    pytest.param(growing_dict, RuntimeError, "dictionary changed size during iteration",
                 id="dict-grows"),
    pytest.param(shrinking_dict, RuntimeError, "dictionary changed size during iteration",
                 id="dict-shrinks"),
    pytest.param(lambda: {RaisingStr(): 1}, ValueError, "str failed", id="str-raises"),
    pytest.param(lambda: ["\ud800"], UnicodeEncodeError, None, id="surrogate"),
    pytest.param(lambda: {"\udc80": 1}, UnicodeEncodeError, None, id="surrogate-key"),
    pytest.param(lambda: {"a": [1, {"b": 10**400}]}, TypeError,
                 "整数超出 valuekit 可表示范围", id="huge-int"),
    pytest.param(lambda: {"a": [{"b": {1, 2}}]}, TypeError, UNSUPPORTED, id="set-deep"),
    pytest.param(lambda: {"a": [{"b": b"bytes"}]}, TypeError, UNSUPPORTED, id="bytes-deep"),
    pytest.param(lambda: {"a": bytearray(b"x")}, TypeError, UNSUPPORTED, id="bytearray"),
]


@pytest.mark.parametrize("make, exc, msg", HOSTILE)
def test_callable_returning_hostile_values_fails_the_call_cleanly(make, exc, msg):
    reg = Registry()
    reg.register({"name": "C", "timestamps": False, "computes": {"v": {"fn": True}}})
    reg.set_fn("v", lambda doc: make())
    for call in (lambda: reg.process_node("C { v }", {"_id": 1}),
                 lambda: reg.apply_write_defaults("C", {}),
                 lambda: reg.prepare_query(reg.plan_query("C { v }")["postprocess"], [{}])):
        with pytest.raises(RuntimeError) as e:
            call()
        assert type(e.value.__cause__) is exc
        if msg is not None:
            assert str(e.value) == f"{exc.__name__}: {msg}"
    reg.set_fn("v", lambda doc: 1)
    assert reg.process_node("C { v }", {"_id": 1}) == {"doc": {"_id": 1, "v": 1}}


@pytest.mark.parametrize("make, exc, msg", HOSTILE)
@pytest.mark.parametrize("slot", ["defn", "fields", "timestamps", "indexes"])
def test_register_rejects_hostile_values_without_change(make, exc, msg, slot):
    reg = Registry()
    reg.register({"name": "Keep", "collection": "keep"})
    before = reg.list()
    value = make()
    defn = value if slot == "defn" else {"name": "New", slot: value}
    with pytest.raises(exc) as e:
        reg.register(defn)
    if msg is not None:
        assert str(e.value) == msg
    assert reg.list() == before
    assert not reg.has("New")


def test_nan_is_null_not_a_crash():
    reg = Registry()
    reg.register({"name": "A", "timestamps": math.nan})  # null: timestamps on
    assert reg.has("A")


@pytest.mark.parametrize("method", ["has", "schema_datasource", "set_profile"])
@pytest.mark.parametrize(
    "arg, exc",
    [("\ud800", UnicodeEncodeError), (nested_list(10), TypeError), (10**400, TypeError),
     (b"A", TypeError)],
)
def test_text_parameters_reject_hostile_values(method, arg, exc):
    reg = Registry()
    with pytest.raises(exc):
        getattr(reg, method)(arg)
    assert reg.profile() == "standard"


def test_huge_and_odd_names_are_data():
    reg = Registry()
    name = "x" * 1_000_000
    reg.register({"name": name})
    assert reg.has(name) and reg.has(name + "Deleted")
    odd = "a\x00b'\";--中"
    reg.register({"name": odd})
    assert reg.has(odd) and not reg.has("a")


def test_nesting_is_capped_even_with_a_raised_recursion_limit():
    # Run apart: a crash must fail this test, not the whole session.
    import subprocess
    import sys

    code = (
        "import sys\n"
        "sys.setrecursionlimit(200_000)\n"
        "from tamarind_py import Registry\n"
        "v = []\n"
        "for _ in range(50_000): v = [v]\n"
        "try:\n"
        "    Registry().register({'name': 'A', 'indexes': v})\n"
        "except RecursionError as e:\n"
        "    print(e)\n"
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.strip() == "maximum nesting depth of 1024 exceeded while converting a value"


class DictSub(dict):
    pass


def guarded_registry():
    reg = Registry()
    reg.register({"name": "Secret", "timestamps": False, "read": ["admin"],
                  "fields": {"code": "string", "pin": {"type": "int", "read": ["admin"]}}})
    return reg


@pytest.mark.parametrize("make, exc", [
    (lambda: nested_dict(100_000), RecursionError),
    (lambda: {"roles": nested_list(100_000)}, RecursionError),
    (growing_dict, RuntimeError),
    (lambda: "u1", TypeError),
    (lambda: b"u1", TypeError),
    (lambda: ["u1"], TypeError),
    (lambda: ("admin",), TypeError),
    (lambda: 5, TypeError),
    (lambda: object(), TypeError),
])
def test_hostile_contexts_plan_nothing(make, exc):
    reg = guarded_registry()
    for call in (lambda ctx: reg.plan_query("Secret { code }", None, ctx),
                 lambda ctx: reg.plan_count("Secret", None, ctx),
                 lambda ctx: reg.plan_exists("Secret", None, ctx=ctx)):
        with pytest.raises(exc):
            call(make())


def test_a_dict_subclass_is_a_context():
    reg = guarded_registry()
    assert reg.can_read("Secret", DictSub(internal=True))
    assert not reg.can_read("Secret", DictSub(internal="yes", roles=["member"]))


@pytest.mark.parametrize("condition", [
    # a hidden key beside, under or after deep nesting
    {"code": "x", "$and": [nested_dict(300) | {"pin": 1}]},
    {"$or": [{"$and": [{"$nor": [{"pin": {"$gt": 1}}]}]}] * 1000},
    {"$expr": {"$and": [nested_list(400), "$pin"]}},
])
def test_deep_conditions_still_find_hidden_keys(condition):
    reg = guarded_registry()
    ctx = {"userId": "u1", "roles": ["member"]}
    reg.register({"name": "Open", "timestamps": False,
                  "fields": {"code": "string", "pin": {"type": "int", "read": ["admin"]}}})
    for call in (lambda: reg.plan_query("Open(condition: @c) { code }", {"c": condition}, ctx),
                 lambda: reg.plan_count("Open", condition, ctx)):
        with pytest.raises(RuntimeError, match="^ERR_PERMISSION:.* pin "):
            call()


def predicate_registry():
    reg = guarded_registry()
    reg.register({"name": "Owner", "timestamps": False, "fields": {"code": "string"},
                  "relations": {"secrets": {"model": "Secret", "foreignField": "code"},
                                "opens": {"model": "Open", "foreignField": "code"}}})
    reg.register({"name": "Open", "timestamps": False,
                  "fields": {"code": "string", "pin": {"type": "int", "read": ["admin"]}}})
    return reg


@pytest.mark.parametrize("condition", [
    # a hidden key deep inside a predicate's filter, a predicate deep inside the condition
    {"opens": {"$filter": {"$and": [{"$and": [{"code": "x"}, {"pin": 1}]}] * 200},
               "$exists": True}},
    {"$or": [{"$and": [{"$nor": [{"opens": {"$sum": {"$of": "pin", "$gt": 1}}}]}]}] * 300},
    {"$and": [{"$and": [{"$and": [{"secrets": {"$count": {"$lt": 1}}}]}]}]},
    {"$not": {"secrets": {"agg": {"n": {"$count": "*"}}, "having": {"n": 0}}}},
])
def test_deep_predicates_still_find_what_a_member_may_not_read(condition):
    reg = predicate_registry()
    with pytest.raises(RuntimeError) as e:
        reg.plan_query("Owner(condition: @c) { code }", {"c": condition},
                       {"userId": "u1", "roles": ["member"]})
    assert str(e.value) == "ERR_PERMISSION:无访问权限"
    reg.plan_query("Owner(condition: @c) { code }", {"c": condition}, {"internal": True})


@pytest.mark.parametrize("make, exc, msg", HOSTILE)
@pytest.mark.parametrize("slot", ["filter", "value", "having"])
def test_predicates_reject_hostile_values(make, exc, msg, slot):
    reg = predicate_registry()
    predicate = {"filter": {"code": "x"}, "agg": {"n": {"$count": "*"}}, "having": {"n": 1}}
    predicate[slot if slot != "value" else "filter"] = (
        {"code": make()} if slot == "value" else make())
    with pytest.raises(exc) as e:
        reg.plan_query("Owner(condition: @c) { code }", {"c": {"opens": predicate}})
    if msg is not None:
        assert str(e.value) == msg


def test_wide_predicates_plan_and_translate():
    # Many predicates with a long list each: each is one subquery, the list one parameter where
    # the backend binds a list as one.
    reg = predicate_registry()
    wide = {"$and": [{"opens": {"$filter": {"code": {"$in": [str(i) for i in range(5000)]}},
                                "$count": {"$gte": i}}} for i in range(200)]}
    plan = reg.plan_query("Owner(condition: @c) { code }", {"c": wide})
    lookups = plan["commands"][0]["pipeline"][:-2]
    assert [s["$lookup"]["as"] for s in lookups] == [f"__rp{i}__opens" for i in range(200)]
    for backend in ("postgres", "sqlite"):
        stmt = reg.dialect_translate(backend, plan["commands"][0])["stmts"][0]
        assert stmt["text"].count("EXISTS (SELECT") == 200
        assert len(stmt["params"]) == 200 * 2 - 1


WRITE_CALLS = {
    "upsert-condition": lambda r, v: r.plan_upsert("W", v, {"a": "x"}, None, 1, "w1"),
    "upsert-data": lambda r, v: r.plan_upsert("W", {"_id": "a"}, {"a": v}, None, 1, "w1"),
    "upsert-options": lambda r, v: r.plan_upsert("W", {"_id": "a"}, {}, v, 1, "w1"),
    "mutation-data": lambda r, v: r.plan_mutation("W", {"a": "x", "subs": [{"a": v}]}, 1, ["w"]),
    "mutation-new-ids": lambda r, v: r.plan_mutation("W", {"a": "x"}, 1, [v]),
    "insert-rows-docs": lambda r, v: r.plan_insert_rows("sqlite", "W", [{"a": "x"}, {"a": v}],
                                                        1, ["w1", "w2"]),
    "insert-rows-new-ids": lambda r, v: r.plan_insert_rows("postgres", "W", [{"a": "x"}], 1,
                                                           [v]),
    "insert-rows-ctx": lambda r, v: r.plan_insert_rows("mysql", "W", [{"a": "x"}], 1, ["w1"],
                                                       {"userId": v}),
}


@pytest.mark.parametrize("make, exc, msg", HOSTILE)
@pytest.mark.parametrize("call", WRITE_CALLS)
def test_write_planners_reject_hostile_arguments(make, exc, msg, call):
    reg = Registry()
    reg.register({"name": "W", "idPrefix": "w", "fields": {"a": "string"},
                  "relations": {"subs": {"model": "W", "type": "many", "foreignField": "a"}}})
    with pytest.raises(exc) as e:
        WRITE_CALLS[call](reg, make())
    if msg is not None:
        assert str(e.value) == msg


ALLOCATION_FAILURES = [
    pytest.param("r.plan_query('A(condition: @c) { x }', {'c': {'x': {'$in': big}}})", id="read"),
    pytest.param("r.register({'name': 'B', 'indexes': big})", id="write"),
    pytest.param("r.dialect_translate('sqlite', {'kind': 'find', 'collection': 'a', "
                 "'filter': {'x': {'$in': big}}})", id="translate"),
]


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer runtime reserves more address space than any limit")
@pytest.mark.parametrize("call", ALLOCATION_FAILURES)
def test_allocation_failure_is_memory_error(call):
    # Run apart under an address-space limit that the core's copy of a large argument exceeds.
    code = f"""
import resource
from tamarind_host.ddl import quote_ident
from tamarind_py import Registry
r = Registry()
r.register({{"name": "A", "collection": "a", "fields": {{"x": "number"}}}})
probe = r.plan_query("A(condition: @c) {{ x }}", {{"c": {{"x": 1}}}})
big = [0] * 20_000_000
with open("/proc/self/status") as f:
    size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + 64 * 2**20, resource.RLIM_INFINITY))
try:
    {call}
    print("no error")
except MemoryError:
    print("MemoryError")
del big
assert r.plan_query("A(condition: @c) {{ x }}", {{"c": {{"x": 1}}}}) == probe
assert not r.has("B")
"""
    import subprocess
    import sys

    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.strip() == "MemoryError"


# ---------------------------------------------------------------- grouping

GROUP_MODEL = {"name": "Gh", "collection": "gh", "timestamps": False,
               "fields": {"status": "string", "amount": "number"}}
HOSTILE_ALIASES = ["x'); DROP TABLE gh; --", '"', "`", "a\x00b", "中 \u202e", "x" * 10_000,
                   "__rows", "__present", "b0", "a0", "?", "1$", "%s", "1e9", "[0]"]


@pytest.mark.parametrize("alias", HOSTILE_ALIASES)
@pytest.mark.parametrize("backend", ["mysql", "postgres", "sqlite"])
def test_hostile_group_aliases_never_change_the_sql(alias, backend):
    reg = Registry()
    reg.register(GROUP_MODEL)

    def statement(name):
        plan = reg.plan_query("Gh(group: @g, having: @h, sort: @s) { status }", {
            "g": {"by": ["status"], "agg": {name: {"$sum": "amount"}}},
            "h": {"$or": [{name: {"$gt": 5}}, {"status": alias}]}, "s": {name: -1}})
        return reg.dialect_translate(backend, plan["commands"][0])["stmts"][0]

    plain, hostile = statement("plain"), statement(alias)
    assert hostile["text"] == plain["text"]
    assert hostile["params"] == plain["params"] == [5, alias]


@pytest.mark.parametrize("alias, message", [
    ("$where", "$group.agg 别名 \"$where\" 不可含点号或以 $ 开头"),
    ("a.b", "$group.agg 别名 \"a.b\" 不可含点号或以 $ 开头"),
    ("_id", "$group.agg 别名 \"_id\" 与分组键输出名 _id 冲突（_id 保留给分组键）"),
])
def test_group_aliases_that_would_act_are_refused(alias, message):
    reg = Registry()
    reg.register(GROUP_MODEL)
    with pytest.raises(RuntimeError) as e:
        reg.plan_query("Gh(group: @g, sort: @s) { status }",
                       {"g": {"by": ["status"], "agg": {alias: {"$count": "*"}}},
                        "s": {alias: 1}})
    assert str(e.value) == message


def test_deep_or_many_group_keys_never_crash():
    reg = Registry()
    reg.register({"name": "Gd", "collection": "gds",
                  "fields": {"m": {"type": "object"}, "n": "string",
                             **{f"f{i}": "string" for i in range(5000)}}})
    with pytest.raises(RuntimeError) as e:
        reg.build_pipeline("Gd(group: @g) { n }", {"g": {"by": ["m" + ".a" * 200_000, "n"]}})
    assert str(e.value) == "$group 的 by 键路径层级过深（上限 100 段）"
    # A path just under the limit nests the group id that deep, and comes back whole.
    key = "m" + ".a" * 99
    stages = reg.build_pipeline("Gd(group: @g) { n }", {"g": {"by": [key, "n"]}})["pipeline"]
    node = stages[0]["$group"]["_id"]
    for _ in range(100):
        node = node.get("m") or node["a"]
    assert node == "$" + key
    many = [f"f{i}" for i in range(5000)]
    stages = reg.build_pipeline(f"Gd(group: @g) {{ {' '.join(many)} }}",
                                {"g": {"by": many}})["pipeline"]
    assert len(stages[0]["$group"]["_id"]) == 5000
    assert len(reg.dialect_translate("sqlite", {"kind": "aggregate", "collection": "gds",
                                                "pipeline": stages})["stmts"]) == 1
CATALOGUE_CALLS = {
    "rows": lambda r, v: r.schema_from_rows(v, "sqlite"),
    "rows-inside": lambda r, v: r.schema_from_rows({"tables": [{"name": "t"}],
                                                    "columns": [{"table": "t", "name": v}]},
                                                   "sqlite"),
    "merge-base": lambda r, v: r.merge_schema([{"name": "a", "fields": v}], []),
    "merge-overlay": lambda r, v: r.merge_schema([], [v]),
    "raw-params": lambda r, v: r.raw_stmt_compile("sqlite", "SELECT :a", {"a": v}),
}


@pytest.mark.parametrize("make, exc, msg", HOSTILE)
@pytest.mark.parametrize("call", CATALOGUE_CALLS)
def test_catalogue_methods_reject_hostile_arguments(make, exc, msg, call):
    reg = Registry()
    with pytest.raises(exc) as e:
        CATALOGUE_CALLS[call](reg, make())
    if msg is not None:
        assert str(e.value) == msg
    assert reg.raw_stmt_compile("sqlite", "SELECT :a", {"a": 1})["params"] == [1]


@pytest.mark.parametrize("name", ["t\"; DROP TABLE x; --", "a`b", "x' OR '1'='1", "__present",
                                  "_id", "\u202e", "a,b", "` FROM y; --"])
def test_hostile_catalogue_names_are_names(name):
    # Names from a catalogue come back as names: a key column that holds `_id`, a field, or
    # nothing for the reserved list.
    reg = Registry()
    rows = {"tables": [{"name": "t" + name}],
            "columns": [{"table": "t" + name, "name": name, "type": "TEXT", "pk": 1},
                        {"table": "t" + name, "name": name + "v", "type": name}]}
    [d] = reg.schema_from_rows(rows, "mysql")
    assert d["collection"] == "t" + name
    if name == "__present":
        assert d["fields"] == {name + "v": {"type": "string", "required": False}}
        assert "presence" not in d
    else:
        assert d["fields"]["_id"] == {"type": "string", "required": True}
        assert d.get("idColumn", "_id") == name
    reg.register(d)
    sql = reg.dialect_translate("mysql", {"kind": "find", "collection": "t" + name,
                                          "source": "default", "namespace": None,
                                          "filter": {"_id": "x"}})["stmts"][0]["text"]
    # Every name is a quoted identifier, its quotes doubled.
    assert quote_ident("mysql", "t" + name) in sql
    assert quote_ident("mysql", d.get("idColumn", "_id")) in sql


def federated_registry():
    reg = Registry()
    reg.register({"name": "F", "fields": {"a": "string"},
                  "relations": {"g": {"model": "G", "foreignField": "fId"}}})
    reg.register({"name": "G", "datasource": "far", "fields": {"fId": "string"}})
    return reg


MERGE_PLAN = {"sources": [{"key": "0"}, {"key": "1"}],
              "join": {"edges": [{"rel": "g", "local": "_id", "foreign": "fId",
                                  "cardinality": "many", "key": "1", "path": []}]}}

FEDERATION_CALLS = {
    "plan-params": lambda r, v: r.plan_federated("F { a g { fId } }", {"x": v}),
    "plan-ctx": lambda r, v: r.plan_federated("F { a }", None, {"roles": v}),
    "plan-config": lambda r, v: r.plan_federated("F { a }", None, None, {"sources": v}),
    "merge-plan": lambda r, v: r.merge_federated({**MERGE_PLAN, "extra": v}, [[], []]),
    "merge-row": lambda r, v: r.merge_federated(MERGE_PLAN, [[{"_id": "x"}], [{"fId": v}]]),
    "merge-rows": lambda r, v: r.merge_federated(MERGE_PLAN, [[], v]),
    "resolve-config": lambda r, v: r.resolve_datasource("G", {"sources": {"far": v}}),
}


@pytest.mark.parametrize("make, exc, msg", HOSTILE)
@pytest.mark.parametrize("call", FEDERATION_CALLS)
def test_federation_rejects_hostile_arguments(make, exc, msg, call):
    reg = federated_registry()
    with pytest.raises(exc) as e:
        FEDERATION_CALLS[call](reg, make())
    if msg is not None:
        assert str(e.value) == msg


@pytest.mark.parametrize("plan, results, want", [
    # a path far longer than any document is deep stops where the documents end
    ({**MERGE_PLAN, "join": {"edges": [{**MERGE_PLAN["join"]["edges"][0],
                                        "path": ["x"] * 100_000}]}},
     [[{"_id": "a", "x": {"x": {}}}], []], [{"_id": "a", "x": {"x": {}}}]),
    # many edges into one unit, each a pass over its rows
    ({**MERGE_PLAN, "join": {"edges": [{**MERGE_PLAN["join"]["edges"][0], "rel": f"r{i}"}
                                       for i in range(2_000)]}},
     [[{"_id": "a"}], [{"fId": "a"}]], None),
    # join keys that are deep or huge values
    (MERGE_PLAN, [[{"_id": nested_dict(200)}], [{"fId": nested_dict(200)}]], None),
    (MERGE_PLAN, [[{"_id": "k" * 1_000_000}], [{"fId": "k" * 1_000_000}]], None),
])
def test_federation_merges_odd_plans_in_linear_time(plan, results, want):
    out = federated_registry().merge_federated(plan, results)
    if want is not None:
        assert out == want
    else:
        rels = [k for k in out[0] if k != "_id"]
        assert rels and all(out[0][k] == results[1] for k in rels)


class ListClearer:
    """A key whose str() empties a list the host handed over earlier in the same call."""

    def __init__(self, target):
        self.target = target

    def __str__(self):
        self.target.clear()
        return "c"


def test_merge_keeps_rows_of_a_list_emptied_by_a_later_conversion():
    plan = {"sources": [{"key": "0"}, {"key": "1"}, {"key": "2"}],
            "join": {"edges": [{**MERGE_PLAN["join"]["edges"][0]},
                               {"rel": "h", "local": "_id", "foreign": "x", "key": "2",
                                "cardinality": "many", "path": []}]}}
    children = [{"fId": "a", "n": i} for i in range(3)]
    out = Registry().merge_federated(plan, [[{"_id": "a"}], children, [{ListClearer(children): 1}]])
    assert children == []
    assert out == [{"_id": "a", "g": [{"fId": "a", "n": 0}, {"fId": "a", "n": 1},
                                      {"fId": "a", "n": 2}], "h": []}]


def test_federated_plans_of_deep_queries_stay_linear():
    reg = Registry()
    reg.register({"name": "F", "fields": {"a": "string", "gId": "string"},
                  "relations": {"g": {"model": "G", "foreignField": "fId"}}})
    reg.register({"name": "G", "datasource": "far", "fields": {"fId": "string"},
                  "relations": {"f": {"model": "F", "type": "one", "localField": "fId",
                                      "foreignField": "_id"}}})
    depth = 200
    gql = "F { a " + "g { fId f { a " * (depth // 2) + "} }" * (depth // 2) + " }"
    plan = reg.plan_federated(gql, {"c": nested_dict(300)})
    assert len(plan["sources"]) == depth + 1
    assert [len(e["path"]) for e in plan["join"]["edges"]] == list(range(depth))
    rows = [[{"_id": "x", "a": "1"}]] + [[] for _ in range(depth)]
    assert reg.merge_federated(plan, rows) == [{"_id": "x", "a": "1", "g": []}]
