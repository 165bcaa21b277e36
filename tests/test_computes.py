"""Finishing of documents: defaults, synchronous columns through the host's callables, trimming,
and the bookkeeping of asynchronous columns (list, injection, stripping)."""
import pytest

from checks import fails, registry_of, same
from tamarind_py import Registry

SIGNATURES = {
    "apply_write_defaults": ("($self, model, doc)",
                             "写路径结果回喂：对 findOneAndUpdate 返回文档补默认值 / 同步计算列\n"
                             "（对齐 JS `applyDefaultsAndComputes(result, s)`）"),
    "process_node": ("($self, gql, doc, ctx=None)",
                     "逐条后处理文档（默认值 → 同步 fn → 递归下钻 → 权限裁剪），返回 `{doc}`"),
    "async_fn_refs": ("($self, model, ctx=None)",
                      "需由 Host 异步执行的计算列 `fn_ref` 列表（已按 `comp.read` 权限过滤）"),
    "inject_depends": ("($self, gql)", "收集关系依赖并注入 AST，返回 `{relDeps, ast, injectInfo}`"),
    "strip_dep_injected": ("($self, inject_info, items)",
                           "剥离 asyncFn 依赖注入的字段，返回 `{items}`"),
    "prepare_query": ("($self, postprocess, items, ctx=None)",
                      "finalize 第一阶段：逐条 `process_node`，返回 `{items, fnRefs}`"),
    # ctx is an addition: asynchronous results are trimmed by the caller's read rules.
    "strip_query": ("($self, postprocess, items, ctx=None)",
                    "finalize 第三阶段：剥离 asyncFn 依赖注入的字段，返回 `{items}`"),
}


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_signature_and_doc(name):
    method = getattr(Registry, name)
    assert (method.__text_signature__, method.__doc__) == SIGNATURES[name]


ARTICLE = {
    "name": "Article", "timestamps": False,
    "fields": {
        "title": {"type": "string", "default": "untitled"},
        "body": "string", "views": "int", "score": "number", "flag": "boolean",
        "tags": "array", "createdBy": "string", "authorId": "string",
        "address": {"type": "object", "fields": {
            "city": {"type": "string", "default": "Lisbon"}, "zip": "string",
            "geo": {"type": "object", "fields": {"lat": "double"}}}},
        "salary": {"type": "object", "read": ["hr"],
                   "fields": {"currency": {"type": "string", "default": "EUR"}}},
    },
    "relations": {
        "author": {"model": "Person", "type": "one", "localField": "authorId",
                   "foreignField": "_id"},
        "comments": {"model": "Remark", "foreignField": "articleId"},
        "audit": {"model": "Remark", "foreignField": "articleId", "read": ["auditor"]},
    },
    "computes": {
        "shout": {"fn": True, "type": "string", "depends": ["title"]},
        "words": {"fn": True, "type": "int", "fnRef": "countWords", "depends": ["body"]},
        "mine": {"fn": True, "type": "boolean", "read": ["creator"]},
        "summary": {"asyncFn": True, "depends": ["body", "author { name }"]},
        "audited": {"asyncFn": True, "read": ["auditor"], "fnRef": "auditFn"},
    },
}
PERSON = {"name": "Person", "timestamps": False,
          "fields": {"name": "string", "email": {"type": "string", "read": ["admin"]},
                     "nick": {"type": "string", "default": "anon"},
                     "home": {"type": "object", "fields": {"city": "string", "zip": "string"}},
                     "vault": {"type": "object", "read": ["staff"], "fields": {"code": "int"}}},
          "computes": {"initial": {"fn": True, "type": "string", "depends": ["name"]}}}
REMARK = {"name": "Remark", "timestamps": False,
          "fields": {"articleId": "string", "text": "string"}}


def shout(doc):
    return str(doc.get("title")).upper()


def count_words(doc):
    return None if doc.get("body") is None else len(doc["body"].split())


@pytest.fixture
def reg():
    r = registry_of([ARTICLE, PERSON, REMARK])
    r.set_fn("shout", shout)
    r.set_fn("countWords", count_words)
    r.set_fn("mine", lambda d: True)
    r.set_fn("initial", lambda d: (d.get("name") or "?")[0])
    return r


MEMBER = {"userId": "u1", "roles": ["member"]}
HR = {"userId": "u2", "roles": ["hr"]}


# -- the write path ------------------------------------------------------------------------------

@pytest.mark.parametrize("model, doc, want", [
    pytest.param("Remark", {"_id": "r1"}, {"_id": "r1", "articleId": "", "text": ""},
                 id="zero-values"),
    pytest.param("Remark", {"text": None, "articleId": "a"}, {"articleId": "a", "text": ""},
                 id="null-is-filled"),
    pytest.param("Person", {"name": "Ana"},
                 {"email": "", "home": {"city": "", "zip": ""}, "initial": "A", "name": "Ana",
                  "nick": "anon", "vault": {"code": 0}},
                 id="default-then-column"),
    pytest.param("Article", {"title": None, "body": "a b c", "address": {"zip": "1"}},
                 {"address": {"city": "Lisbon", "geo": {"lat": 0}, "zip": "1"}, "authorId": "",
                  "body": "a b c", "createdBy": "", "flag": False, "mine": True,
                  "salary": {"currency": "EUR"}, "shout": "UNTITLED", "tags": [],
                  "title": "untitled", "views": 0, "words": 3},
                 id="nested-defaults-and-every-column"),
    pytest.param("Article", {"address": {"geo": {}}, "salary": {}, "body": "x"},
                 {"address": {"city": "Lisbon", "geo": {"lat": 0}, "zip": ""}, "authorId": "",
                  "body": "x", "createdBy": "", "flag": False, "mine": True,
                  "salary": {"currency": "EUR"}, "shout": "UNTITLED", "tags": [],
                  "title": "untitled", "views": 0, "words": 1},
                 id="nested-object-recurses"),
    pytest.param("Remark", [1, 2], [1, 2], id="non-object-unchanged"),
])
def test_apply_write_defaults(reg, model, doc, want):
    same(reg.apply_write_defaults(model, doc), want)


@pytest.mark.parametrize("call, message", [
    (lambda r: r.apply_write_defaults("Nope", {}), "Schema 未注册: Nope"),
    (lambda r: Registry.apply_write_defaults(registry_of([PERSON]), "Person", {}),
     "计算列 initial 未注册同步实现"),
])
def test_apply_write_defaults_errors(reg, call, message):
    fails(lambda: call(reg), message)


# -- one document of a query ---------------------------------------------------------------------

FULL = {"_id": "a1", "title": "Hi there", "body": "one two", "views": 3, "createdBy": "u1",
        "authorId": "p1", "address": {"city": "Porto", "zip": "4000"},
        "salary": {"amount": 10, "currency": "USD"}}


def doc(**changes):
    out = dict(FULL)
    out.update(changes)
    return {k: v for k, v in out.items() if v is not ...}


@pytest.mark.parametrize("gql, document, ctx, want", [
    pytest.param("Article { title }", FULL, None, {"_id": "a1", "title": "Hi there"},
                 id="selection-only"),
    pytest.param("Article { title views }", doc(title=..., views=None), None,
                 {"_id": "a1", "title": "untitled", "views": None},
                 id="explicit-defaults-only"),
    pytest.param("Article { shout words }", doc(title=None, body=...), None,
                 {"_id": "a1", "shout": "UNTITLED", "words": 0},
                 id="depends-get-defaults-and-null-gets-zero"),
    pytest.param("Article { address.city }", doc(address={"zip": "1"}), None,
                 {"_id": "a1", "address": {"city": "Lisbon"}}, id="dotted-path-default"),
    pytest.param("Article { address { city } }", FULL, None,
                 {"_id": "a1", "address": {"city": "Porto"}}, id="object-sub-selection"),
    pytest.param("Article { address address.city }", FULL, None,
                 {"_id": "a1", "address": {"city": "Porto", "zip": "4000"}},
                 id="whole-field-beside-its-path"),
    pytest.param("Article { author { name } }", doc(author={"_id": "p1", "name": "Ana"}), None,
                 {"_id": "a1", "author": {"name": "Ana"}}, id="relation-drops-id"),
    pytest.param("Article { author { _id name } }", doc(author={"_id": "p1", "name": "Ana"}),
                 None, {"_id": "a1", "author": {"_id": "p1", "name": "Ana"}},
                 id="relation-keeps-selected-id"),
    pytest.param("Article { author { name initial nick } comments { text } }", FULL, None,
                 {"_id": "a1", "author": None, "comments": []}, id="missing-relations"),
    pytest.param("Article { author { initial nick } }", doc(author={"name": "Bo", "x": 1}),
                 None, {"_id": "a1", "author": {"initial": "B", "nick": "anon"}},
                 id="relation-level-columns-and-defaults"),
    pytest.param("Article { comments { text } }",
                 doc(comments=[{"_id": "r1", "text": "t", "articleId": "a1"}, None, 5]), None,
                 {"_id": "a1", "comments": [{"text": "t"}, None, 5]},
                 id="relation-elements-of-any-kind"),
    pytest.param("Article { mine title }", FULL, MEMBER,
                 {"_id": "a1", "mine": True, "title": "Hi there"}, id="owner-sees-column"),
    pytest.param("Article { mine title }", doc(createdBy="u9"), MEMBER,
                 {"_id": "a1", "title": "Hi there"}, id="non-owner-loses-column"),
    pytest.param("Article { salary title }", FULL, MEMBER, {"_id": "a1", "title": "Hi there"},
                 id="unreadable-field"),
    pytest.param("Article { salary.currency title }", FULL, MEMBER,
                 {"_id": "a1", "title": "Hi there"}, id="unreadable-head-of-path"),
    pytest.param("Article { salary.currency }", FULL, HR,
                 {"_id": "a1", "salary": {"currency": "USD"}}, id="readable-head-of-path"),
    pytest.param("Article { audit { text } title }", doc(audit=[{"text": "x"}]), MEMBER,
                 {"_id": "a1", "title": "Hi there"}, id="unreadable-relation-removed"),
    pytest.param("Article { audit { text } }", doc(audit=[{"_id": "r", "text": "x"}]),
                 {"roles": ["auditor"]}, {"_id": "a1", "audit": [{"text": "x"}]},
                 id="readable-relation-kept"),
    pytest.param("Article { author { name email } }",
                 doc(author={"name": "Ana", "email": "a@x"}), MEMBER,
                 {"_id": "a1", "author": {"name": "Ana"}}, id="related-field-trimmed"),
    pytest.param("Article { author { home { city } } }",
                 doc(author={"home": {"city": "P", "zip": "1"}, "nick": "n"}), None,
                 {"_id": "a1", "author": {"home": {"city": "P"}}},
                 id="object-sub-selection-inside-a-relation"),
    pytest.param("Article { author { vault { code } name } }",
                 doc(author={"vault": {"code": 7}, "name": "Ana"}), MEMBER,
                 {"_id": "a1", "author": {"name": "Ana"}},
                 id="unreadable-object-field-inside-a-relation"),
    pytest.param("Article { author { vault { code } } }", doc(author={"vault": {"code": 7}}),
                 {"roles": ["staff"]}, {"_id": "a1", "author": {"vault": {"code": 7}}},
                 id="readable-object-field-inside-a-relation"),
    pytest.param("Article { title }", None, None, None, id="null-document"),
])
def test_process_node(reg, gql, document, ctx, want):
    same(reg.process_node(gql, document, ctx), {"doc": want})


def test_process_node_passes_other_values_to_the_functions(reg):
    seen = []
    for fn_ref in ("mine", "shout", "countWords"):
        reg.set_fn(fn_ref, seen.append)
    assert reg.process_node("Article { title }", "text") == {"doc": "text"}
    assert seen == ["text"] * 3


@pytest.mark.parametrize("gql, message", [
    ("Nope { a }", "Schema 未注册: Nope"),
    ("Article { author { name } }", "Schema 未注册: Person"),
])
def test_process_node_unknown_models(gql, message):
    r = registry_of([ARTICLE])
    r.set_fn("shout", shout)
    r.set_fn("countWords", count_words)
    r.set_fn("mine", lambda d: True)
    fails(lambda: r.process_node(gql, {"_id": 1}), message)


# -- finalize phases -----------------------------------------------------------------------------

def test_prepare_query_runs_every_item_and_lists_async_functions(reg):
    plan = reg.plan_query("Article { title summary }", None, MEMBER)
    items = [doc(author={"_id": "p1", "name": "Ana", "email": "e"}), doc(title=None)]
    got = reg.prepare_query(plan["postprocess"], items, MEMBER)
    same(got, {"fnRefs": ["summary"], "items": [
        {"_id": "a1", "author": {"name": "Ana"}, "body": "one two", "title": "Hi there"},
        {"_id": "a1", "author": None, "body": "one two", "title": "untitled"}]})


@pytest.mark.parametrize("postprocess, items, message", [
    ({"inject": None}, [], "postprocess 缺少 ast"),
    ("text", [], "postprocess 缺少 ast"),
    ({"ast": 3}, [], "Ast 必须是对象"),
    ({"ast": {"model": "Nope"}}, [], "Schema 未注册: Nope"),
])
def test_prepare_query_errors(reg, postprocess, items, message):
    fails(lambda: reg.prepare_query(postprocess, items), message)


def test_prepare_query_without_postprocess_leaves_items_alone(reg):
    items = [{"b": 1, "a": {"z": 2}}, 7]
    same(reg.prepare_query(None, items), {"fnRefs": [], "items": items})


def test_prepare_query_fails_on_the_first_failing_item(reg):
    seen = []

    def picky(d):
        seen.append(d["_id"])
        if d["_id"] == 2:
            raise ValueError("no 2")
        return "ok"
    reg.set_fn("shout", picky)
    pp = reg.plan_query("Article { shout }")["postprocess"]
    fails(lambda: reg.prepare_query(pp, [{"_id": 1}, {"_id": 2}, {"_id": 3}]),
          "ValueError: no 2")
    assert seen == [1, 2]


@pytest.mark.parametrize("model, ctx, want", [
    ("Article", None, ["auditFn", "summary"]),
    ("Article", MEMBER, ["summary"]),
    ("Article", {"roles": ["auditor"]}, ["auditFn", "summary"]),
    # no read rule on summary: nothing restricts it beyond the model's own rule
    ("Article", {"roles": ["guest"]}, ["summary"]),
    ("Person", None, []),
])
def test_async_fn_refs(reg, model, ctx, want):
    assert reg.async_fn_refs(model, ctx) == want


def test_async_fn_refs_unknown_model(reg):
    fails(lambda: reg.async_fn_refs("Nope"), "Schema 未注册: Nope")


def dep_model(depends, name="Post"):
    return {"name": name, "timestamps": False, "fields": {"title": "string", "authorId": "string"},
            "relations": {"author": {"model": "Person", "type": "one", "localField": "authorId",
                                     "foreignField": "_id"},
                          "tags": {"model": "Remark"}},
            "computes": {"calc": {"asyncFn": True, "depends": depends},
                         "sync": {"fn": True, "depends": ["tags"]}}}


@pytest.mark.parametrize("depends, gql, rel_deps, relations, info", [
    pytest.param(["author { name avatar }"], "Post { title author { name } }",
                 [{"fields": ["name", "avatar"], "name": "author"}],
                 {"author": ["name", "avatar"]}, {"relations": {"author": ["avatar"]}},
                 id="fields-added-to-a-selection"),
    pytest.param(["author { name avatar }"], "Post { title }",
                 [{"fields": ["name", "avatar"], "name": "author"}],
                 {"author": ["name", "avatar"]}, {"relations": {"author": "__all__"}},
                 id="relation-added"),
    pytest.param(["author", " author { _id name } ", "tags"], "Post { title author { name } }",
                 [{"fields": ["name"], "name": "author"}, {"fields": [], "name": "tags"}],
                 {"author": ["name"], "tags": []}, {"relations": {"tags": "__all__"}},
                 id="plain-names-and-selections-merge"),
    pytest.param(["_id", "title", "  ", "nothing { a }"], "Post { title }", [], {}, {},
                 id="nothing-to-inject"),
])
def test_inject_depends(depends, gql, rel_deps, relations, info):
    r = registry_of([dep_model(depends), PERSON, REMARK])
    got = r.inject_depends(gql)
    assert got["relDeps"] == rel_deps
    assert {k: v["fields"] for k, v in got["ast"]["relations"].items()} == relations
    assert got["injectInfo"] == {"inject": info}


def test_inject_depends_without_async_columns_and_errors():
    r = registry_of([PERSON, dep_model(["author { name"])])
    same(r.inject_depends("Person { name }")["injectInfo"], {"inject": {}})
    assert r.inject_depends("Person { name }")["relDeps"] == []
    fails(lambda: r.inject_depends("Nope { a }"), "Schema 未注册: Nope")
    with pytest.raises(RuntimeError):
        r.inject_depends("Post { title }")


def test_plan_injects_root_field_dependencies_and_strip_query_removes_them():
    r = registry_of([dep_model(["title", "authorId", "author { name }"]), PERSON, REMARK])
    r.set_fn("sync", lambda d: 1)
    plan = r.plan_query("Post { title calc }")
    assert plan["postprocess"]["inject"] == {"inject": {
        "fields": ["authorId"], "relations": {"author": "__all__"}}}
    items = [{"_id": 1, "title": "t", "authorId": "p1", "author": {"name": "A"}, "calc": 5}]
    same(r.strip_query(plan["postprocess"], items), {"items": [{"_id": 1, "calc": 5,
                                                                 "title": "t"}]})


ITEMS = [{"_id": 1, "a": 1, "tags": [{"x": 1, "y": 2}, 3], "author": {"x": 1, "y": 2}},
         {"_id": 2, "tags": {"x": 1, "y": 2}}, "not a document"]


@pytest.mark.parametrize("info, want", [
    pytest.param({"inject": {"relations": {"tags": "__all__"}}},
                 [{"_id": 1, "a": 1, "author": {"x": 1, "y": 2}}, {"_id": 2}, "not a document"],
                 id="whole-relation"),
    pytest.param({"relations": {"tags": "__all__"}},
                 [{"_id": 1, "a": 1, "author": {"x": 1, "y": 2}}, {"_id": 2}, "not a document"],
                 id="inner-object-alone"),
    pytest.param({"inject": {"relations": {"tags": ["x", 7], "author": ["y"]}, "fields": ["a"]}},
                 [{"_id": 1, "tags": [{"y": 2}, 3], "author": {"x": 1}},
                  {"_id": 2, "tags": {"y": 2}}, "not a document"],
                 id="fields-of-arrays-objects-and-root"),
    pytest.param({"inject": {"relations": {"tags": "all", "author": 3}, "fields": "a"}}, ITEMS,
                 id="unreadable-entries-ignored"),
    pytest.param({"inject": {"relations": ["tags"]}}, ITEMS, id="relations-not-an-object"),
    pytest.param(None, ITEMS, id="null"),
])
def test_strip_dep_injected(reg, info, want):
    same(reg.strip_dep_injected(info, ITEMS), {"items": want})


def test_strip_query_without_injection_leaves_items_alone(reg):
    for pp in (None, {"ast": {"model": "Article"}, "inject": None}, {"ast": None}):
        same(reg.strip_query(pp, ITEMS), {"items": ITEMS})


ASYNC = {"name": "Job", "timestamps": False, "fields": {"createdBy": "string", "t": "string"},
         "computes": {"price": {"asyncFn": True, "read": ["creator"], "depends": ["t"]},
                      "open": {"asyncFn": True}}}


@pytest.mark.parametrize("ctx, want", [
    pytest.param(None, [{"_id": 1, "createdBy": "u1", "open": 1, "price": 9},
                        {"_id": 2, "createdBy": "u2", "open": 1, "price": 9}], id="no-context"),
    pytest.param(MEMBER, [{"_id": 1, "createdBy": "u1", "open": 1, "price": 9},
                          {"_id": 2, "createdBy": "u2", "open": 1}], id="owner-only"),
    pytest.param({"roles": ["admin"]}, [{"_id": 1, "createdBy": "u1", "open": 1, "price": 9},
                                        {"_id": 2, "createdBy": "u2", "open": 1, "price": 9}],
                 id="admin"),
    pytest.param({"roles": ["guest"]}, [{"_id": 1, "createdBy": "u1", "open": 1},
                                        {"_id": 2, "createdBy": "u2", "open": 1}], id="guest"),
])
def test_strip_query_trims_asynchronous_results_by_context(ctx, want):
    r = registry_of([ASYNC])
    plan = r.plan_query("Job { createdBy price open }")
    items = [{"_id": i, "createdBy": f"u{i}", "t": "x", "price": 9, "open": 1} for i in (1, 2)]
    same(r.strip_query(plan["postprocess"], items, ctx), {"items": want})


def test_strip_query_with_context_needs_the_model(reg):
    fails(lambda: reg.strip_query({"inject": None}, [], MEMBER), "postprocess 缺少 ast")


# -- the bridge to the host's callables -----------------------------------------------------------

class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


class Outer:
    class Inner(Exception):
        pass


def raise_(exc):
    def fn(doc):
        raise exc
    return fn


@pytest.mark.parametrize("fn, message, cause", [
    (raise_(ValueError("bad input")), "ValueError: bad input", ValueError),
    (raise_(KeyError("x")), "KeyError: 'x'", KeyError),
    (raise_(Unprintable()), "Unprintable: <exception str() failed>", Unprintable),
    (raise_(Outer.Inner("deep")), "Outer.Inner: deep", Outer.Inner),
    (lambda d: {1, 2},
     "TypeError: 不支持的 Python 类型（需为 None/bool/int/float/str/list/tuple/dict）", TypeError),
    (lambda d: 10 ** 400, "TypeError: 整数超出 valuekit 可表示范围", TypeError),
    (lambda: None, None, TypeError),
    (42, "TypeError: 'int' object is not callable", TypeError),
])
def test_callback_failures(reg, fn, message, cause):
    reg.set_fn("shout", fn)
    calls = [lambda: reg.process_node("Article { shout }", {"_id": 1}),
             lambda: reg.apply_write_defaults("Article", {}),
             lambda: reg.prepare_query(reg.plan_query("Article { shout }")["postprocess"],
                                       [{"_id": 1}])]
    for call in calls:
        with pytest.raises(RuntimeError) as e:
            call()
        if message is not None:
            assert str(e.value) == message
        assert type(e.value.__cause__) is cause
        assert str(e.value) == f"{type(e.value.__cause__).__qualname__}: " + \
            (message.split(": ", 1)[1] if message else str(e.value.__cause__))
    # the registry stays usable
    reg.set_fn("shout", shout)
    assert reg.process_node("Article { shout }", {"_id": 1}) == {"doc": {"_id": 1,
                                                                        "shout": "UNTITLED"}}


def test_unregistered_function(reg):
    reg.clear_fns()
    fails(lambda: reg.process_node("Article { title }", {"_id": 1}), "计算列 mine 未注册同步实现")
    reg.set_fn("mine", bool)
    reg.set_fn("shout", shout)
    fails(lambda: reg.process_node("Article { title }", {"_id": 1}),
          "计算列 countWords 未注册同步实现")


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_interrupts_pass_through_as_themselves(reg, exc):
    reg.set_fn("shout", raise_(exc()))
    with pytest.raises(exc):
        reg.process_node("Article { shout }", {"_id": 1})


def test_callback_gets_plain_values_and_its_result_is_converted(reg):
    seen = []

    def spy(d):
        seen.append(d)
        d["title"] = "mutated"      # a callback's copy is its own
        d["address"]["city"] = "X"
        return ({2: "b", "1": (1.0, True)}, None)

    reg.set_fn("shout", spy)
    got = reg.process_node("Article { title shout address }",
                           {"_id": 1, "title": "t", "address": {"zip": "9", "city": "c"}})
    assert type(seen[0]) is dict and list(seen[0]) == ["_id", "address", "mine", "title"]
    same(got, {"doc": {"_id": 1, "address": {"city": "c", "zip": "9"},
                       "shout": [{"1": [1.0, True], "2": "b"}, None], "title": "t"}})


def test_later_columns_see_earlier_results(reg):
    reg.set_fn("shout", lambda d: "S")
    reg.set_fn("countWords", lambda d: d["shout"] + "!")  # "words" runs after "shout"
    got = reg.process_node("Article { words }", {"_id": 1})
    assert got == {"doc": {"_id": 1, "words": "S!"}}


@pytest.mark.parametrize("action", [
    lambda r: r.register({"name": "Other"}),
    lambda r: r.set_fn("f", len),
    lambda r: r.clear_fns(),
    lambda r: r.set_profile("text2query"),
    lambda r: r.set_require_context(True),
])
def test_exclusive_calls_inside_a_callback_fail_at_once(reg, action):
    def meddle(d):
        action(reg)
        return "done"
    reg.set_fn("shout", meddle)
    with pytest.raises(RuntimeError) as e:
        reg.process_node("Article { shout }", {"_id": 1})
    assert str(e.value).startswith("RuntimeError: ") and "in use" in str(e.value)
    assert isinstance(e.value.__cause__, RuntimeError)
    # nothing changed, and the guard is free again
    assert not reg.has("Other") and reg.profile() == "standard"
    assert reg.require_context() is False
    reg.register({"name": "Other"})
    assert reg.has("Other")


def test_shared_calls_inside_a_callback_nest(reg):
    other = registry_of([PERSON])
    other.set_fn("initial", lambda d: "I")

    def nested(d):
        assert reg.can_read("Article", MEMBER)
        inner = reg.process_node("Person { initial }", {"_id": "p"})["doc"]
        # a writer on another registry, from inside this registry's call
        other.register({"name": "Fresh"})
        third = other.process_node("Person { initial }", {"_id": "q"})["doc"]
        return [inner, third, d["title"]]

    reg.set_fn("shout", nested)
    got = reg.prepare_query(reg.plan_query("Article { shout }")["postprocess"],
                            [{"_id": 1, "title": "a"}, {"_id": 2, "title": "b"}])
    same(got["items"], [
        {"_id": i, "author": None, "shout": [{"_id": "p", "initial": "?"}, {"_id": "q", "initial": "I"}, t]}
        for i, t in ((1, "a"), (2, "b"))])
    assert other.has("Fresh")
