"""Calls keep no references to their arguments and leak none of their own."""
import gc
import sys
import weakref

import pytest

from tamarind_py import Registry, system_context


class D(dict):
    pass


class L(list):
    pass


@pytest.fixture
def reg():
    r = Registry()
    r.register({"name": "User", "fields": {"name": "string", "age": "number"},
                "relations": {"posts": {"model": "Post", "foreignField": "authorId"}},
                "read": ["creator", "member"]})
    r.register({"name": "Post", "fields": {"title": "string"}})
    return r


CALLS = [
    ("plan_query", lambda r, p, c: r.plan_query("User(condition: @c, limit: @n) { name posts { title } }", p, c)),
    ("build_pipeline", lambda r, p, c: r.build_pipeline("User(condition: @c) { name }", p, c)),
    ("plan_query_with_count", lambda r, p, c: r.plan_query_with_count("User(condition: @c) { name }", p, c, 10)),
    ("plan_count", lambda r, p, c: r.plan_count("User", p["c"], c)),
    ("merge_owner_condition", lambda r, p, c: r.merge_owner_condition("User", c, p["c"])),
    ("restore_sort_order", lambda r, p, c: r.restore_sort_order(L([D(_id=1)]), L([1, 2]), p)),
    ("dialect_translate", lambda r, p, c: r.dialect_translate(
        "sqlite", D(kind="find", collection="User", filter=p["c"]))),
    ("restore_rows", lambda r, p, c: r.restore_rows(
        D(columns=L([D(alias="_id", path=L(["_id"]))]), present=""), L([D(_id=1)]))),
]


@pytest.mark.parametrize("name, call", CALLS, ids=[c[0] for c in CALLS])
def test_arguments_are_released(reg, name, call):
    params = D(c=D(age=D({"$gt": 1})), n=5)
    ctx = D(userId="u1", roles=L(["viewer"]))
    call(reg, params, ctx)  # warm caches
    before = (sys.getrefcount(params), sys.getrefcount(ctx), sys.getrefcount(params["c"]))
    for _ in range(100):
        call(reg, params, ctx)
    assert (sys.getrefcount(params), sys.getrefcount(ctx), sys.getrefcount(params["c"])) == before
    refs = [weakref.ref(params), weakref.ref(ctx), weakref.ref(params["c"])]
    del params, ctx
    gc.collect()
    assert all(r() is None for r in refs)


def test_errors_release_arguments(reg):
    params = D(c=D({"$where": "1"}))
    ref = weakref.ref(params)
    before = sys.getrefcount(params)
    for _ in range(50):
        with pytest.raises(RuntimeError):
            reg.plan_query("User(condition: @c) { name }", params)
    assert sys.getrefcount(params) == before
    del params
    assert ref() is None


def test_results_are_fresh_objects(reg):
    a = system_context()
    b = system_context()
    assert a is not b
    plan = reg.plan_query("User { name }")
    assert sys.getrefcount(plan) == 2  # only `plan` and the call's argument
