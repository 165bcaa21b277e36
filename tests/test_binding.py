"""The module surface: signatures, argument kinds, settings, callables and the access guard."""
import gc
import inspect
import sys
import threading
import time
import weakref

import pytest

import tamarind_py
from tamarind_py import Registry

SIGNATURES = {
    "register": "($self, defn)",
    "has": "($self, name)",
    "list": "($self)",
    "set_fn": "($self, fn_ref, callback)",
    "clear_fns": "($self)",
    "set_require_context": "($self, require)",
    "require_context": "($self)",
    "set_profile": "($self, profile)",
    "profile": "($self)",
    "schema_datasource": "($self, schema_name)",
}

DOCS = {
    "register": "注册 schema（自动派生 `<Name>Deleted` 归档表；`timestamps` 非 false 时补时间戳字段）",
    "set_fn": "注册同步计算列回调（schema 里 `fn: true` 的 `fnRef`，缺省为计算列名）",
    "set_require_context": "开关「上下文强制」（默认关闭 = fail-open，保持 JS parity）。\n"
    "开启后：plan 入口遇 `ctx=None` 报 `ERR_NO_CONTEXT`（fail-secure），\n"
    "内部调用须显式传系统上下文 `system_context()`。",
    "require_context": "「上下文强制」开关当前值",
    "set_profile": "设置查询档位：`'standard'`（默认，功能最大化 + 跨 DB 对齐）/\n"
    "`'text2query'`（功能收缩 + 硬限制）。未知档位抛 `ValueError`（禁静默回落）。",
    "profile": "当前查询档位字符串（`'standard'` / `'text2query'`）",
    "schema_datasource": "schema 声明的数据源名（未声明 → `None`，语义为 `default`）",
    "has": "",
    "list": "",
    "clear_fns": "",
}


def test_module_objects():
    public = {n for n in dir(tamarind_py) if not n.startswith("_")}
    assert public == {"Registry", "system_context"}
    assert Registry.__module__ == "tamarind_py"
    assert Registry.__text_signature__ == "()"
    assert tamarind_py.system_context.__text_signature__ == "()"
    assert tamarind_py.system_context.__doc__ == (
        "系统内部调用上下文工厂：`{\"internal\": true}` —— 权限引擎全放行、不注入 owner\n"
        "条件。供 Host 的内部路径（索引创建、归档回填、后台任务等）显式表达「系统调用」，\n"
        "与 `None`（未传上下文，`require_context` 开启时报错）区分。"
    )


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_signature_and_doc(name):
    method = getattr(Registry, name)
    assert method.__text_signature__ == SIGNATURES[name]
    assert (method.__doc__ or "") == DOCS[name]
    inspect.signature(method)  # readable by tools


def test_new_registry_defaults(reg):
    assert reg.profile() == "standard"
    assert reg.require_context() is False
    assert reg.list() == []
    assert reg.has("anything") is False


def test_registry_takes_no_arguments():
    with pytest.raises(TypeError):
        Registry(1)
    with pytest.raises(TypeError):
        Registry(x=1)


def test_system_context_is_fresh_each_time():
    a = tamarind_py.system_context()
    assert a == {"internal": True}
    a["internal"] = False
    a["userId"] = "u"
    assert tamarind_py.system_context() == {"internal": True}


@pytest.mark.parametrize(
    "call, exc, fragment",
    [
        (lambda r: r.has(1), TypeError, "'name'"),
        (lambda r: r.has(None), TypeError, "'name'"),
        (lambda r: r.has(), TypeError, "'name'"),
        (lambda r: r.has("a", "b"), TypeError, "positional"),
        (lambda r: r.has(nme="a"), TypeError, "'nme'"),
        (lambda r: r.has("a", name="a"), TypeError, "'name'"),
        (lambda r: r.set_require_context(1), TypeError, "'require'"),
        (lambda r: r.set_require_context(None), TypeError, "'require'"),
        (lambda r: r.set_require_context(), TypeError, "'require'"),
        (lambda r: r.set_profile(b"standard"), TypeError, "'profile'"),
        (lambda r: r.set_fn(1, print), TypeError, "'fn_ref'"),
        (lambda r: r.set_fn("f"), TypeError, "'callback'"),
        (lambda r: r.schema_datasource(["A"]), TypeError, "'schema_name'"),
        (lambda r: r.register(), TypeError, "'defn'"),
        (lambda r: r.register({"name": "A", "x": {1, 2}}), TypeError, "不支持的 Python 类型"),
        (lambda r: r.list(1), TypeError, "positional"),
        # A keyword is its whole name: a parameter name with more after a NUL is unknown.
        (lambda r: r.has(**{"name\x00junk": "A"}), TypeError, "'name\\x00junk'"),
        (lambda r: r.has("A", **{"name\x00": "A"}), TypeError, "'name\\x00'"),
        (lambda r: r.register(**{"defn\x00x": {"name": "A"}}), TypeError, "'defn\\x00x'"),
        (lambda r: r.set_fn("f", **{"callback\x00": len}), TypeError, "'callback\\x00'"),
        (lambda r: r.plan_query("A { x }", **{"ctx\x00": None}), TypeError, "'ctx\\x00'"),
    ],
)
def test_argument_errors_name_the_parameter(reg, call, exc, fragment):
    with pytest.raises(exc) as e:
        call(reg)
    assert fragment in str(e.value)


def test_every_method_runs_its_own_binding(reg):
    # Each entry of the type's method table reaches its own parameters: an unknown keyword is
    # reported under the method's own name.
    names = [n for n in dir(Registry) if not n.startswith("_")]
    for name in names:
        with pytest.raises(TypeError) as e:
            getattr(reg, name)(__unknown__=1)
        assert str(e.value) == f"{name}() got an unexpected keyword argument '__unknown__'"


def test_keyword_arguments(reg):
    reg.register(defn={"name": "A"})
    assert reg.has(name="A")
    reg.set_require_context(require=True)
    assert reg.require_context()
    reg.set_fn(fn_ref="f", callback=len)


def test_str_subclass_is_text(reg):
    class Name(str):
        pass

    reg.register({"name": "A"})
    assert reg.has(Name("A")) is True


@pytest.mark.parametrize(
    "profile, ok", [("text2query", True), ("standard", True), ("Standard", False),
                    (" text2query", False), ("", False)]
)
def test_set_profile(reg, profile, ok):
    reg.set_profile("text2query")
    reg.set_profile("standard")
    if ok:
        reg.set_profile(profile)
        assert reg.profile() == profile
    else:
        with pytest.raises(ValueError) as e:
            reg.set_profile(profile)
        assert str(e.value) == f"未知 profile: {profile}（仅 standard / text2query）"
        assert reg.profile() == "standard"


def test_require_context_toggles(reg):
    reg.set_require_context(True)
    assert reg.require_context() is True
    reg.set_require_context(False)
    assert reg.require_context() is False


def test_core_error_is_runtime_error(reg):
    with pytest.raises(RuntimeError) as e:
        reg.schema_datasource("Nope")
    assert str(e.value) == "Schema 未注册: Nope"


class Callback:
    def __call__(self, doc):
        return doc


def test_set_fn_keeps_and_releases_callables(reg):
    first, second = Callback(), Callback()
    first_ref, second_ref = weakref.ref(first), weakref.ref(second)
    reg.set_fn("f", first)
    reg.set_fn("g", second)
    before = sys.getrefcount(second)
    reg.set_fn("g", second)  # same object again: no extra reference kept
    assert sys.getrefcount(second) == before
    del first, second
    assert first_ref() is not None and second_ref() is not None
    reg.set_fn("f", 42)  # replacing releases; nothing is checked about the callback
    assert first_ref() is None
    reg.clear_fns()
    assert second_ref() is None


def test_registry_cycle_through_a_callable_is_collected():
    reg = Registry()
    holder = Callback()
    holder.reg = reg
    reg.set_fn("f", holder)
    ref = weakref.ref(holder)
    del reg, holder
    gc.collect()
    assert ref() is None


def test_dropping_the_registry_releases_callables():
    reg = Registry()
    cb = Callback()
    ref = weakref.ref(cb)
    reg.set_fn("f", cb)
    del cb, reg
    assert ref() is None


class ReentrantKey:
    """A dict key whose str() calls back into the registry during conversion."""

    def __init__(self, action):
        self.action = action

    def __str__(self):
        self.action()
        return "k"


@pytest.mark.parametrize(
    "action",
    [
        lambda r: r.register({"name": "Other"}),
        lambda r: r.set_fn("f", len),
        lambda r: r.clear_fns(),
        lambda r: r.set_profile("text2query"),
        lambda r: r.set_require_context(True),
        lambda r: r.has("A"),
        lambda r: r.list(),
    ],
)
def test_reentrant_call_during_exclusive_access_fails(reg, action):
    reg.register({"name": "A"})
    names = reg.list()
    defn = {"name": "B", "fields": {ReentrantKey(lambda: action(reg)): "string"}}
    with pytest.raises(RuntimeError) as e:
        reg.register(defn)
    assert "in use" in str(e.value)
    assert reg.list() == names
    assert reg.profile() == "standard" and reg.require_context() is False
    # the guard is released afterwards
    reg.register({"name": "C"})
    assert reg.has("C")


KEPT_DEFS = [
    {"name": "Doc", "fields": {"title": "string",
                               "meta": {"type": "object", "fields": {"tags": "array"}}},
     "relations": {"notes": {"model": "Note", "foreignField": "docId"}},
     "computes": {"noteCount": {"agg": {"$count": "notes"}}}},
    {"name": "Note", "fields": {"docId": "string", "body": "string"}},
]
KEPT_QUERY = "Doc { title meta { tags } noteCount }"


def test_registration_inside_a_read_keeps_its_schema():
    # A read builds its values in memory that the next read reuses; a registration made from
    # host code running inside that read must not build its schema there.
    reader, other, fresh = Registry(), Registry(), Registry()
    reader.register({"name": "A", "fields": {"x": "number"}})
    for d in KEPT_DEFS:
        fresh.register(d)
    key = ReentrantKey(lambda: [other.register(d) for d in KEPT_DEFS])
    reader.plan_query("A(condition: @c) { x }", {"c": {key: 1}})
    for _ in range(50):
        reader.plan_query("A(condition: @c) { x }", {"c": {"x": [1, 2, 3, {"y": "z" * 40}]}})
    assert other.plan_query(KEPT_QUERY) == fresh.plan_query(KEPT_QUERY)


class YieldingKey:
    """A dict key whose str() lets other threads run in the middle of a conversion."""

    def __str__(self):
        time.sleep(0.0005)
        return "x"


def test_reads_interleaved_across_threads_keep_their_own_values():
    reg = Registry()
    reg.register({"name": "A", "fields": {"x": "number"}})
    gql = "A(condition: @c) { x }"
    expected = {i: reg.plan_query(gql, {"c": {"x": i}}) for i in range(4)}
    failures = []

    def reader(i):
        for _ in range(40):
            got = reg.plan_query(gql, {"c": {YieldingKey(): i}, "pad": [[i] * 8] * 8})
            if got != expected[i]:
                failures.append((i, got))

    threads = [threading.Thread(target=reader, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_arguments_are_copied_at_the_call(reg):
    defn = {"name": "A", "datasource": "pg1"}
    reg.register(defn)
    defn["datasource"] = "other"
    assert reg.schema_datasource("A") == "pg1"
