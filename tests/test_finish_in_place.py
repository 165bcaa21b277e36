"""Finishing a query result on the caller's own documents: prepare_query writes defaults, the
synchronous columns' results and its trimming into the dicts it was given and hands those same
dicts back. Documents that cannot stand for their converted value go through a converted copy,
whose outcome is written back into the same dicts: both roads must agree."""
import copy
import math
import sys

import pytest

from checks import fails, registry_of, same

ARTICLE = {
    "name": "Article", "timestamps": False,
    "fields": {
        "title": {"type": "string", "default": "untitled"},
        "body": "string", "views": "int", "createdBy": "string", "authorId": "string",
        "address": {"type": "object", "fields": {
            "city": {"type": "string", "default": "Lisbon"}, "zip": "string"}},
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
        "yell": {"fn": True, "type": "string"},
        "words": {"fn": True, "type": "int", "fnRef": "countWords", "depends": ["body"]},
        "mine": {"fn": True, "type": "boolean", "read": ["creator"]},
    },
}
PERSON = {"name": "Person", "timestamps": False,
          "fields": {"name": "string", "email": {"type": "string", "read": ["admin"]},
                     "nick": {"type": "string", "default": "anon"}},
          "relations": {"notes": {"model": "Remark", "foreignField": "personId"}},
          "computes": {"initial": {"fn": True, "type": "string", "depends": ["name"]}}}
REMARK = {"name": "Remark", "timestamps": False,
          "fields": {"articleId": "string", "text": "string", "personId": "string",
                     "tone": {"type": "string", "default": "plain"}},
          "computes": {"loud": {"fn": True, "type": "string", "depends": ["text"]}}}

MEMBER = {"userId": "u1", "roles": ["member"]}
HR = {"userId": "u2", "roles": ["hr"]}
AUDITOR = {"userId": "u3", "roles": ["auditor"]}


def get(d, key):
    # Items of any kind reach the functions; only documents have fields.
    return d.get(key) if isinstance(d, dict) else None


def functions():
    return {
        "shout": lambda d: str(get(d, "title")).upper(),
        # Reads the column before it: the document it is given is the one being finished.
        "yell": lambda d: "yell " + str(get(d, "shout")),
        "countWords": lambda d: None if get(d, "body") is None else len(d["body"].split()),
        "mine": lambda d: True,
        "initial": lambda d: (get(d, "name") or "?")[0],
        "loud": lambda d: str(get(d, "text")).upper() + "!",
    }


@pytest.fixture
def reg():
    r = registry_of([ARTICLE, PERSON, REMARK])
    for name, fn in functions().items():
        r.set_fn(name, fn)
    return r


class Text(str):
    """Converts to the same text, but is not a str itself: a document holding one is finished in
    place and the value replaced where it stands."""


class Doc(dict):
    """Not a dict itself: the document takes the converted road, the core finishing a converted
    copy that is written back into it."""


def article(**changes):
    out = {"_id": "a1", "title": "Hi there", "body": "one two", "views": 3, "createdBy": "u1",
           "authorId": "p1", "address": {"city": "Porto", "zip": "4000"},
           "salary": {"amount": 10, "currency": "USD"}}
    out.update(changes)
    return {k: v for k, v in out.items() if v is not ...}


NOTES = [{"_id": "n1", "text": "hey", "personId": "p1"}, {"_id": "n2", "text": None}]
COMMENTS = [{"_id": "r1", "text": "first", "articleId": "a1"}, None, 5,
            {"_id": "r2", "articleId": "a1", "tone": None}]

CASES = [
    pytest.param("Article { title views }", [article(title=..., views=None), article(_id="a2")],
                 None, id="defaults"),
    pytest.param("Article { shout yell words }", [article(title=None, body=...)], None,
                 id="columns-see-earlier-columns-and-zeros"),
    pytest.param("Article { address.city }", [article(address={"zip": "1"}), article()], None,
                 id="dotted-group-and-nested-default"),
    pytest.param("Article { address { city } title }", [article(), article(address=None)], None,
                 id="object-sub-selection"),
    pytest.param("Article { address address.city }", [article()], None,
                 id="whole-field-beside-its-path"),
    pytest.param("Article { author { name initial nick notes { text loud } } "
                 "comments { text tone } }",
                 [article(author={"_id": "p1", "name": "Ana", "x": 1, "notes": NOTES},
                          comments=COMMENTS),
                  article(_id="a2"), article(_id="a3", author={"name": None, "notes": None})],
                 None, id="nested-relations"),
    pytest.param("Article { author { _id name } comments { _id } }",
                 [article(author={"_id": "p1", "name": "Ana"}, comments=COMMENTS)], None,
                 id="relations-keep-selected-id"),
    pytest.param("Article { mine title }", [article(), article(createdBy="u9"),
                                            article(createdBy=None), article(createdBy=7)],
                 MEMBER, id="owner-rule-per-document"),
    pytest.param("Article { salary salary.currency title }", [article(), article(salary=None)],
                 MEMBER, id="unreadable-field-and-head-of-path"),
    pytest.param("Article { salary.currency }", [article(), article(salary={})], HR,
                 id="readable-head-of-path"),
    pytest.param("Article { audit { text } author { name email } title }",
                 [article(audit=[{"_id": "r", "text": "x"}],
                          author={"name": "Ana", "email": "a@x"})], MEMBER,
                 id="unreadable-relation-and-related-field"),
    pytest.param("Article { audit { text } }", [article(audit=[{"_id": "r", "text": "x"}])],
                 AUDITOR, id="readable-relation"),
    pytest.param("Article { title }", [None, 7, "text", [1, 2], article()], None,
                 id="items-of-any-kind"),
    # The columns read none of these values: on the fast road they see them unconverted.
    pytest.param("Article { title views body address { city zip } }",
                 [article(title=float("nan"), views=2 ** 70, body=Text("b"),
                          address={"city": float("-inf"), "zip": (1, {"k": float("nan")})}),
                  article(views=-(2 ** 64), address=Doc(zip="z"), tags=[(1,), Text("t")]),
                  {**article(title="t", views=2 ** 64 - 1), 7: "seven"}],
                 None, id="odd-values-in-documents"),
    pytest.param("Article { author { name notes { text } } comments { text } }",
                 [article(author=float("nan"), comments=({"_id": "r1", "text": float("nan")},)),
                  article(author=Doc(name=Text("Ana"), notes=[{1: "x", "text": "n"}]),
                          comments=[{"_id": "r1", "text": 5}, (1, 2), Doc(text="d")]),
                  article(comments=float("inf"))],
                 None, id="odd-values-in-relations"),
]


def plain(d):
    return d


def converted_road(d):
    return Doc(d)


def odd_id(d):
    return dict(d, _id=Text(d["_id"])) if "_id" in d else d


def finish(reg, gql, docs, ctx, road):
    """prepare_query on a deep copy of docs, each dict made ready for its road by road(i)."""
    items = copy.deepcopy(docs)
    items = [road(i)(d) if type(d) is dict else d for i, d in enumerate(items)]
    given = list(items)
    got = reg.prepare_query(reg.plan_query(gql)["postprocess"], items, ctx)
    assert got["items"] is items
    assert all(a is b for a, b in zip(got["items"], given) if isinstance(b, dict))
    return got


@pytest.mark.parametrize("gql, docs, ctx", CASES)
def test_both_roads_agree_with_each_other_and_with_process_node(reg, gql, docs, ctx):
    quick = finish(reg, gql, docs, ctx, road=lambda i: plain)
    same(quick, finish(reg, gql, docs, ctx, road=lambda i: converted_road))
    same(quick, finish(reg, gql, docs, ctx, road=lambda i: odd_id))
    same(quick, finish(reg, gql, docs, ctx,
                       road=lambda i: (plain, converted_road, odd_id)[i % 3]))
    one_at_a_time = [reg.process_node(gql, copy.deepcopy(d), ctx)["doc"] for d in docs]
    same(quick["items"], one_at_a_time)


def test_items_are_the_callers_documents(reg):
    seen = []

    def grab(d):
        seen.append(d)
        d["views"] = 99  # the function's change is part of the result
        return "x"
    reg.set_fn("yell", grab)
    docs = [article(), article(_id="a2")]
    author = {"_id": "p1", "name": "Bo"}
    docs[0]["author"] = author
    pp = reg.plan_query("Article { shout yell views author { name initial } }")["postprocess"]
    got = reg.prepare_query(pp, docs)
    assert got["items"] is docs
    assert [d is e for d, e in zip(seen, docs)] == [True, True]
    assert docs[0]["author"] is author
    same(docs, [
        {"_id": "a1", "shout": "HI THERE", "yell": "x", "views": 99,
         "author": {"name": "Bo", "initial": "B"}},
        {"_id": "a2", "shout": "HI THERE", "yell": "x", "views": 99, "author": None}])


@pytest.mark.parametrize("result, want", [
    pytest.param(float("nan"), "", id="nan-is-null-then-zero"),
    pytest.param(2 ** 70, float(2 ** 70), id="past-64-bits-is-a-float"),
    pytest.param((1, "a"), [1, "a"], id="tuple-is-a-list"),
    pytest.param(Text("t"), "t", id="str-subclass-is-a-str"),
    pytest.param({"k": [True, None, 1.5]}, {"k": [True, None, 1.5]}, id="container"),
    pytest.param(-(2 ** 63), -(2 ** 63), id="smallest-integer"),
    pytest.param(2 ** 64 - 1, 2 ** 64 - 1, id="largest-unsigned"),
    pytest.param("é", "é", id="non-ascii"),
])
def test_results_are_stored_as_converted(reg, result, want):
    reg.set_fn("yell", lambda d: result)
    docs = [article()]
    reg.prepare_query(reg.plan_query("Article { yell }")["postprocess"], docs)
    got = docs[0]["yell"]
    same(got, want)
    assert type(got) is type(want)
    if isinstance(result, (tuple, dict)):
        assert got is not result


@pytest.mark.parametrize("result, message", [
    pytest.param({1, 2}, "TypeError: 不支持的 Python 类型（需为 None/bool/int/float/str/list/tuple/dict）",
                 id="set"),
    pytest.param("\ud800", "UnicodeEncodeError: 'utf-8' codec can't encode character '\\ud800' "
                 "in position 0: surrogates not allowed", id="lone-surrogate"),
])
def test_unconvertible_results_fail_as_the_bridge_does(reg, result, message):
    reg.set_fn("yell", lambda d: result)
    pp = reg.plan_query("Article { yell }")["postprocess"]
    fails(lambda: reg.prepare_query(pp, [article()]), message)
    fails(lambda: reg.prepare_query(pp, [article(_id=Text("a1"))]), message)


@pytest.mark.parametrize("bad, exc", [
    pytest.param({"a": {1, 2}}, TypeError, id="set-in-a-document"),
    pytest.param({"a": "\ud800"}, UnicodeEncodeError, id="lone-surrogate"),
    pytest.param({"a": object()}, TypeError, id="object"),
    pytest.param({"a": 10 ** 400}, TypeError, id="integer-past-float"),
    pytest.param({"a": [1, {"b": b"x"}]}, TypeError, id="bytes-deep-in-a-value"),
])
def test_an_unconvertible_value_fails_the_call_at_its_document(reg, bad, exc):
    # A document is checked in the same pass that trims it, after its own columns ran: the
    # documents after it are never reached.
    calls = []
    reg.set_fn("shout", calls.append)
    items = [bad, article()]
    with pytest.raises(exc):
        reg.prepare_query(reg.plan_query("Article { shout }")["postprocess"], items)
    assert [c is bad for c in calls] == [True]
    # Any other item, and the whole argument when there is no plan, is checked before anything
    # runs, before the postprocess object is even read, and before a later argument's fault.
    calls.clear()
    with pytest.raises(exc):
        reg.prepare_query(reg.plan_query("Article { shout }")["postprocess"], [(1, bad)])
    assert calls == []
    with pytest.raises(exc) as first:
        reg.prepare_query({"inject": None}, [bad])
    with pytest.raises(exc) as before_ctx:
        reg.prepare_query(None, [bad], "not a context")
    assert str(before_ctx.value) == str(first.value)


def test_columns_see_the_documents_own_values_before_conversion(reg):
    seen = []
    reg.set_fn("shout", lambda d: seen.append((type(d["title"]), d["views"])) or "s")
    docs = [article(title=Text("t"), views=float("nan"))]
    reg.prepare_query(reg.plan_query("Article { title views }")["postprocess"], docs)
    assert len(seen) == 1 and seen[0][0] is Text and math.isnan(seen[0][1])
    same(docs, [{"_id": "a1", "title": "t", "views": None}])
    assert type(docs[0]["title"]) is str


@pytest.mark.parametrize("yell, shout", [
    pytest.param(lambda d: d.pop("shout") and "y", "", id="deletes"),
    pytest.param(lambda d: d.update(shout=float("nan")) or "y", "", id="stores-nan"),
    pytest.param(lambda d: d.update(shout=None) or "y", "", id="stores-none"),
    pytest.param(lambda d: d.update(shout="kept") or "y", "kept", id="rewrites"),
])
def test_zero_values_read_what_later_columns_left(reg, yell, shout):
    # shout's own result was not null; yell, run after it, changes it
    reg.set_fn("yell", yell)
    reg.set_fn("mine", lambda d: None)  # the last column: null, so its zero value
    docs = [article()]
    reg.prepare_query(reg.plan_query("Article { shout yell mine }")["postprocess"], docs)
    same(docs, [{"_id": "a1", "shout": shout, "yell": "y", "mine": False}])


def test_values_that_convert_to_something_else_are_converted_where_they_stand(reg):
    docs = [{"_id": "a1", "views": float("nan"), "title": Text("t"), 1: "one"},
            {"_id": "a2", "views": 2 ** 70, "tags": (1, 2)}]
    pp = reg.plan_query("Article { views title }")["postprocess"]
    first, second = docs
    got = reg.prepare_query(pp, docs)
    assert got["items"] is docs and docs[0] is first and docs[1] is second
    same(docs, [{"_id": "a1", "views": None, "title": "t"},
                {"_id": "a2", "views": float(2 ** 70), "title": "untitled"}])
    assert type(docs[0]["title"]) is str


# -- host code that works against the call -------------------------------------------------------

def test_a_function_clearing_its_document(reg):
    def wipe(d):
        d.clear()
        return "w"
    reg.set_fn("shout", wipe)
    docs = [article(author={"name": "A"}), article()]
    pp = reg.plan_query("Article { title shout yell author { name } }")["postprocess"]
    reg.prepare_query(pp, docs)
    same(docs, [{"shout": "w", "yell": "yell w", "author": None}] * 2)


def test_a_function_deleting_keys_and_replacing_relations(reg):
    def meddle(d):
        d.pop("title", None)
        d["author"] = [{"_id": "p9", "name": "Zed", "email": "z@x"}]
        d["comments"] = "gone"
        return None
    reg.set_fn("shout", meddle)
    docs = [article(author={"name": "A"}, comments=[{"text": "t"}])]
    pp = reg.plan_query("Article { title shout author { name } comments { text } }")[
        "postprocess"]
    reg.prepare_query(pp, docs)
    same(docs, [{"_id": "a1", "shout": "", "author": [{"name": "Zed"}], "comments": "gone"}])


def test_a_function_emptying_the_lists_being_walked(reg):
    items = []

    def empty(d):
        items.clear()
        parent["comments"].clear()
        return str(d.get("text"))
    reg.set_fn("loud", empty)
    parent = article(comments=[{"text": "a"}, {"text": "b"}, {"text": "c"}])
    items.extend([parent, article(_id="a2"), article(_id="a3")])
    kept = list(items)
    pp = reg.plan_query("Article { comments { text loud } }")["postprocess"]
    got = reg.prepare_query(pp, items)
    assert got["items"] is items and items == []
    same(kept[0], {"_id": "a1", "comments": []})
    assert "comments" not in kept[1]  # never reached


def test_a_raising_function_fails_the_call_and_keeps_its_exception(reg):
    def boom(d):
        if d["_id"] == "a2":
            raise KeyError("x")
        return "ok"
    reg.set_fn("shout", boom)
    pp = reg.plan_query("Article { shout }")["postprocess"]
    with pytest.raises(RuntimeError) as e:
        reg.prepare_query(pp, [article(), article(_id="a2"), article(_id="a3")])
    assert str(e.value) == "KeyError: 'x'"
    assert isinstance(e.value.__cause__, KeyError)
    # An interrupt is not wrapped, and the registry stays usable after it.
    reg.set_fn("shout", lambda d: (_ for _ in ()).throw(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        reg.prepare_query(pp, [article()])
    reg.set_fn("shout", lambda d: "ok")
    same(reg.prepare_query(pp, [article()])["items"], [{"_id": "a1", "shout": "ok"}])


def test_a_function_calling_back_into_the_registry(reg):
    pp = reg.plan_query("Article { shout title }")["postprocess"]
    inner = reg.plan_query("Person { name initial }")["postprocess"]
    seen = []

    def reenter(d):
        got = reg.prepare_query(inner, [{"_id": "p", "name": d["title"], "x": 1}])
        seen.append(got["items"])
        with pytest.raises(RuntimeError, match="in use by another call"):
            reg.register(REMARK)
        with pytest.raises(RuntimeError, match="in use by another call"):
            reg.set_fn("shout", len)
        # the same document, finished again from inside: its own call runs this function too
        if len(seen) == 1:
            reg.prepare_query(pp, [d])
        return "r"
    reg.set_fn("shout", reenter)
    docs = [article()]
    reg.prepare_query(pp, docs)
    same(docs, [{"_id": "a1", "shout": "r", "title": "Hi there"}])
    same(seen, [[{"_id": "p", "name": "Hi there", "initial": "H"}]] * 2)
    reg.register(REMARK)  # usable again


def test_an_unregistered_function_fails_when_its_turn_comes():
    r = registry_of([ARTICLE, PERSON, REMARK])
    calls = []
    for name, fn in functions().items():
        if name != "yell":
            r.set_fn(name, fn)
    r.set_fn("shout", lambda d: calls.append(d["_id"]) or "s")
    docs = [article()]
    pp = r.plan_query("Article { shout yell }")["postprocess"]
    fails(lambda: r.prepare_query(pp, docs), "计算列 yell 未注册同步实现")
    assert calls == ["a1"]


def test_calls_keep_no_references(reg):
    def raising(d):
        if d["_id"] == "bad":
            raise ValueError("no")
        return [d["_id"]]
    reg.set_fn("yell", raising)
    pp = reg.plan_query("Article { yell author { name notes { text loud } } }")["postprocess"]
    notes = [{"_id": "n", "text": "t"}]
    author = {"name": "A", "notes": notes}
    docs = [article(author=author), article(_id="a2")]
    for _ in range(3):
        reg.prepare_query(pp, docs)
    before = [sys.getrefcount(o) for o in (docs, docs[0], docs[1], author, notes, notes[0])]
    for _ in range(100):
        reg.prepare_query(pp, docs)
        with pytest.raises(RuntimeError):
            reg.prepare_query(pp, [docs[0], {"_id": "bad"}])
    after = [sys.getrefcount(o) for o in (docs, docs[0], docs[1], author, notes, notes[0])]
    assert after == before


# -- the shapes of a document's table ------------------------------------------------------------
# Trimming walks a document's members straight from the dict's table where it knows its layout:
# every shape that table takes must come out as the core's own run makes it.

class Attrs:
    pass


def instance_dict(**members):
    """An object's attribute dict: its keys are shared with others of the class."""
    o = Attrs()
    for k, v in members.items():
        setattr(o, k, v)
    return vars(o)


def with_holes():
    d = article(x1=1, x2=2)
    del d["x1"], d["title"]
    d["title"] = "back"
    return d


SHAPES = [
    pytest.param(lambda: article(), id="plain"),
    pytest.param(with_holes, id="deleted-members"),
    pytest.param(lambda: article(**{f"f{i}": i for i in range(200)}), id="two-byte-index"),
    pytest.param(lambda: article(**{f"f{i}": i for i in range(50_000)}), id="four-byte-index"),
    pytest.param(lambda: instance_dict(**article()), id="shared-keys"),
    pytest.param(lambda: article(title=float("nan"), views=2 ** 70, a=(1, 2), b=Text("t"), c=1.5,
                                 d="é", e=-(2 ** 40), f=None, g=True, h=[float("inf")]),
                 id="values-to-convert-between-plain-ones"),
]


@pytest.mark.parametrize("make", SHAPES)
@pytest.mark.parametrize("gql", ["Article { title views shout }", "Article { views a b c d e }"])
def test_every_shape_of_table_finishes_as_the_core_does(reg, make, gql):
    docs = [make(), make()]
    got = reg.prepare_query(reg.plan_query(gql)["postprocess"], docs)
    assert got["items"] is docs
    same(docs, [reg.process_node(gql, dict(make()))["doc"] for _ in range(2)])


class Meddler:
    """A key whose str(), read while its dict is checked, changes the document holding it."""

    def __init__(self, doc, change):
        self.doc, self.change = doc, change

    def __str__(self):
        self.change(self.doc)
        return "k"


def grow(d):
    for i in range(100):  # past the table's room: the members move to a new one
        d[f"added{i}"] = float("nan")


@pytest.mark.parametrize("change, want", [
    pytest.param(grow, {"_id": "a1", "title": "Hi there", "views": 3}, id="grows-the-table"),
    pytest.param(lambda d: d.pop("views", None), {"_id": "a1", "title": "Hi there"},
                 id="removes-a-member-not-yet-reached"),
    pytest.param(lambda d: d.update(views=(7,)), {"_id": "a1", "title": "Hi there", "views": [7]},
                 id="replaces-a-value-not-yet-reached"),
    pytest.param(dict.clear, {}, id="clears-it"),
])
def test_a_value_whose_check_changes_its_document(reg, change, want):
    doc = {"meta": None, **article()}
    doc["meta"] = {Meddler(doc, change): 1}
    reg.prepare_query(reg.plan_query("Article { title views }")["postprocess"], [doc])
    same(doc, want)
