"""Write planning: inserts, updates, removes, archive copies and the creator probe."""
import json

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from tamarind_py import system_context

from checks import fails, registry_of, same

NOTE = {"name": "Note", "collection": "notes", "idPrefix": "n", "write": ["creator"],
        "fields": {"title": "string", "status": "string", "n": "int", "createdBy": "string",
                   "salary": {"type": "number", "write": ["hr"]}}}
# Members may write any document; the owner's own grant is not needed.
BOARD = {"name": "Board", "collection": "boards", "idPrefix": "b", "write": ["member", "creator"],
         "fields": {"title": "string"}}
PLAIN = {"name": "Plain", "collection": "plain", "timestamps": False, "fields": {"a": "string"}}
ADMINS = {"name": "Locked", "collection": "locked", "idPrefix": "l", "write": [],
          "fields": {"a": "string"}}

MEMBER = {"userId": "u1", "roles": ["member"]}
OTHER = {"userId": "u2", "roles": ["member"]}
GUEST = {"userId": "g", "roles": ["guest"]}
ADMIN = {"userId": "root", "roles": ["admin"]}
HR = {"userId": "h", "roles": ["hr"]}

NO_WRITE = "ERR_PERMISSION:无写入权限"
NO_DELETE = "ERR_PERMISSION:无删除权限"
NO_BULK = "ERR_PERMISSION:无批量写入权限"
NO_ID = ("schema \"Plain\" 未配置 idPrefix 且未提供有效 _id：请显式提供 _id，或为 schema 配置 "
         "idPrefix")


@pytest.fixture(scope="module")
def reg():
    return registry_of([NOTE, BOARD, PLAIN, ADMINS])


def envelope(collection, kind, **keys):
    return {"collection": collection, "kind": kind, "namespace": None, "source": "default",
            **keys}


# ---------------------------------------------------------------------------------------------
# Inserts


@pytest.mark.parametrize("data, new_id, ctx, doc", [
    (None, "n1", None, {"_id": "n1", "createdAt": 7, "updatedAt": 7}),
    ([1], "n1", None, {"_id": "n1", "createdAt": 7, "updatedAt": 7}),
    ({"_id": 0, "title": "t"}, "n1", None,
     {"_id": "n1", "createdAt": 7, "title": "t", "updatedAt": 7}),
    ({"_id": []}, "n1", None, {"_id": [], "createdAt": 7, "updatedAt": 7}),
    ({"createdAt": 5, "updatedAt": 5}, "", None, {"_id": "", "createdAt": 5, "updatedAt": 7}),
    # A context keeps only the fields it may write, and the owner is the caller.
    ({"title": "t", "salary": 9, "extra": 1}, "n1", MEMBER,
     {"_id": "n1", "createdAt": 7, "createdBy": "u1", "title": "t", "updatedAt": 7}),
    ({"createdBy": ""}, "n1", MEMBER,
     {"_id": "n1", "createdAt": 7, "createdBy": "u1", "updatedAt": 7}),
    ({"salary": 9}, "n1", HR,
     {"_id": "n1", "createdAt": 7, "createdBy": "h", "salary": 9, "updatedAt": 7}),
])
def test_plan_insert(reg, data, new_id, ctx, doc):
    plan = reg.plan_insert("Note", data, 7, new_id, ctx)
    same(plan, {"command": envelope("notes", "insertOne", doc=doc),
                "returns": reg.apply_write_defaults("Note", doc)})


@pytest.mark.parametrize("call, message", [
    (lambda r: r.plan_insert("Plain", {"a": "x"}), NO_ID),
    (lambda r: r.plan_insert("Nope", {}), "Schema 未注册: Nope"),
    (lambda r: r.plan_insert("Note", {}, 0, "x", GUEST), NO_WRITE),
    (lambda r: r.plan_insert("Locked", {}, 0, "x", MEMBER), NO_WRITE),
    (lambda r: r.plan_insert_many("Note", [{}, {}], 0, ["a"]), "Host 供给的 newId 数量不足"),
    (lambda r: r.plan_insert_many("Plain", [{"_id": "a"}, {}]), NO_ID),
    (lambda r: r.plan_insert_many("Note", [{}], 0, ["a"], GUEST), NO_WRITE),
    (lambda r: r.plan_insert_rows("sqlite", "Note", [{}, {}], 0, ["a"]),
     "Host 供给的 newId 数量不足"),
    (lambda r: r.plan_insert_rows("mysql", "Plain", [{"_id": "a"}, {}]), NO_ID),
    (lambda r: r.plan_insert_rows("postgres", "Note", [{}], 0, ["a"], GUEST), NO_WRITE),
    (lambda r: r.plan_insert_rows("postgres", "Locked", [{}], 0, ["a"], MEMBER), NO_WRITE),
    (lambda r: r.plan_insert_rows("sqlite", "Nope", [{}]), "Schema 未注册: Nope"),
    (lambda r: r.plan_insert_rows("sqlite", "Note", [{"_id": "a", "n": "x"}]),
     "写入 Note 的字段 n：值类型不符（声明 int，实际 string）"),
])
def test_insert_refused(reg, call, message):
    fails(lambda: call(reg), message)


def test_plan_insert_many_consumes_ids_on_demand(reg):
    plan = reg.plan_insert_many("Note", [{"title": "a"}, {"_id": "own"}, {}], 3, ["A", "B", "C"])
    ids = [d["_id"] for d in plan["command"]["docs"]]
    assert ids == ["A", "own", "B"]
    same(plan["returns"], [reg.apply_write_defaults("Note", d) for d in plan["command"]["docs"]])
    same(reg.plan_insert_many("Nope", []), {"command": None, "returns": []})


# Defaults, type zero values and synchronous columns: what a read of the document would show.
CALC = {"name": "Calc", "collection": "calc", "idPrefix": "c", "timestamps": False,
        "fields": {"qty": {"type": "int", "default": 5}, "label": "string", "ratio": "number",
                   "opts": {"type": "object", "fields": {"on": "boolean"}}},
        "computes": {"double": {"fn": True}, "tag": {"fn": True, "fnRef": "tagOf"}}}
BROKEN = {"name": "Broken", "collection": "broken", "idPrefix": "k", "timestamps": False,
          "fields": {"a": "string"}, "computes": {"bad": {"fn": True}}}
UNSET = {"name": "Unset", "collection": "unset", "idPrefix": "x", "timestamps": False,
         "fields": {"a": "string"}, "computes": {"nobody": {"fn": True}}}


@pytest.fixture(scope="module")
def calc():
    r = registry_of([CALC, BROKEN, UNSET])
    r.set_fn("double", lambda d: d["qty"] * 2)
    r.set_fn("tagOf", lambda d: d["label"] or "none")

    def bad(d):
        raise ValueError("bad column")

    r.set_fn("bad", bad)
    return r


@pytest.mark.parametrize("data, returns", [
    # The default and the zero values fill what is missing or null; columns see them.
    ({}, {"_id": "c1", "qty": 5, "label": "", "opts": {"on": False}, "double": 10,
          "tag": "none"}),
    ({"qty": None, "label": None, "opts": {}}, {"_id": "c1", "qty": 5, "label": "",
                                                 "opts": {"on": False}, "double": 10,
                                                 "tag": "none"}),
    # Given values stay; a column computes from them.
    ({"qty": 0, "label": "x", "ratio": 0.5, "opts": {"on": True}},
     {"_id": "c1", "qty": 0, "label": "x", "ratio": 0.5, "opts": {"on": True}, "double": 0,
      "tag": "x"}),
    # A caller cannot set a computed column's value.
    ({"qty": 2, "double": 99}, {"_id": "c1", "qty": 2, "label": "", "opts": {"on": False},
                                "double": 4, "tag": "none"}),
])
def test_insert_returns_defaults_and_synchronous_columns(calc, data, returns):
    one = calc.plan_insert("Calc", data, 1, "c1")
    same(one["returns"], returns)
    # Only the answer gains them: the command writes the data as given.
    same(one["command"]["doc"], {**data, "_id": "c1"})
    many = calc.plan_insert_many("Calc", [data, {**data, "_id": "c2"}], 1, ["c1"])
    same(many["returns"], [returns, {**returns, "_id": "c2"}])


@pytest.mark.parametrize("call, message", [
    (lambda r: r.plan_insert("Broken", {"a": "x"}, 1, "k1"), "ValueError: bad column"),
    (lambda r: r.plan_insert_many("Broken", [{"a": "x"}], 1, ["k1"]), "ValueError: bad column"),
    (lambda r: r.plan_insert("Unset", {}, 1, "x1"), "计算列 nobody 未注册同步实现"),
    (lambda r: r.plan_insert_many("Unset", [{}], 1, ["x1"]), "计算列 nobody 未注册同步实现"),
    (lambda r: r.plan_insert_rows("sqlite", "Broken", [{"a": "x"}], 1, ["k1"]),
     "ValueError: bad column"),
    (lambda r: r.plan_insert_rows("mysql", "Unset", [{}], 1, ["x1"]),
     "计算列 nobody 未注册同步实现"),
])
def test_a_failing_synchronous_column_fails_the_insert_plan(calc, call, message):
    with pytest.raises(RuntimeError) as e:
        call(calc)
    assert str(e.value) == message
    if message.startswith("ValueError"):
        assert isinstance(e.value.__cause__, ValueError)


def test_context_gate_comes_first():
    r = registry_of([NOTE], require_context=True)
    gate = ("ERR_NO_CONTEXT:require_context 已开启，调用必须携带用户上下文（内部调用请传 "
            "{\"internal\": true}）")
    for call in (lambda: r.plan_insert("Nope"), lambda: r.plan_insert_many("Note", []),
                 lambda: r.plan_insert_rows("sqlite", "Note", []),
                 lambda: r.plan_update("Note", {"a": 1}, {"a": 1}),
                 lambda: r.plan_update_many("Note", {"a": 1}, {"a": 1}),
                 lambda: r.plan_remove("Note", {"a": 1})):
        fails(call, gate)
    assert r.plan_archive_docs("Note", [{"_id": "a"}])["command"]["kind"] == "insertMany"


# ---------------------------------------------------------------------------------------------
# Update documents


@pytest.mark.parametrize("data, ctx, update", [
    ({"title": "t", "status": None, "_id": "x"}, None,
     {"$set": {"title": "t", "updatedAt": 9}}),
    ({"$inc": {"n": 1}}, None, {"$inc": {"n": 1}, "$set": {"updatedAt": 9}}),
    ({"$set": None, "$inc": {"n": 1}}, None, {"$inc": {"n": 1}, "$set": {"updatedAt": 9}}),
    # Without a context a null in $set stays; with one it goes.
    ({"$set": {"title": None}}, None, {"$set": {"title": None, "updatedAt": 9}}),
    ({"$set": {"title": None, "status": "s"}}, ADMIN, {"$set": {"status": "s", "updatedAt": 9}}),
    # `_id` is never rewritten, whatever the operator.
    ({"$set": {"_id": "new", "title": "t"}, "$unset": {"_id": 1}}, None,
     {"$set": {"title": "t", "updatedAt": 9}, "$unset": {}}),
    # Every operator's fields pass the caller's field rights, not only $set's.
    ({"$inc": {"salary": 100, "n": 1}, "$unset": {"salary": 1}, "$push": {"salary": 1}}, ADMIN,
     {"$inc": {"n": 1, "salary": 100}, "$push": {"salary": 1}, "$set": {"updatedAt": 9},
      "$unset": {"salary": 1}}),
])
def test_update_document(reg, data, ctx, update):
    plan = reg.plan_update("Note", {"title": "a"}, data, None, 9, ctx)
    same(plan["command"]["update"], update)


def test_every_operator_respects_field_rights():
    sheet = {"name": "Sheet", "write": ["member"], "timestamps": False,
             "fields": {"n": "int", "salary": {"type": "number", "write": ["hr"]}}}
    r = registry_of([sheet])
    data = {"$inc": {"salary": 100, "n": 1}, "$unset": {"salary": 1}, "$push": {"salary": 1},
            "$set": {"salary": 5}}
    for plan in (r.plan_update("Sheet", {"n": 1}, data, None, 0, MEMBER),
                 r.plan_update_many("Sheet", {"n": 1}, data, 0, MEMBER)):
        same(plan["command"]["update"], {"$inc": {"n": 1}, "$push": {}, "$set": {}, "$unset": {}})


@pytest.mark.parametrize("data, message", [
    ({"title": None, "_id": "x"}, "没有提供要更新的字段"),
    (None, "没有提供要更新的字段"),
    ({"$set": {"a": 1}, "title": "x"}, "更新文档不能混用操作符与普通字段: title"),
])
def test_update_document_refused(reg, data, message):
    fails(lambda: reg.plan_update("Note", {"title": "a"}, data, None, 9), message)


def test_update_options_and_envelope(reg):
    plan = reg.plan_update("Plain", {"a": "x"}, {"a": "y"}, {"returnDocument": "before",
                                                             "upsert": True})
    same(plan, {"command": envelope("plain", "findOneAndUpdate", filter={"a": "x"},
                                    options={"returnDocument": "before", "upsert": True},
                                    update={"$set": {"a": "y"}})})
    routed = reg.plan_update("Plain", {"a": "x"}, {"a": "y"}, None, 0, None, None, None,
                             {"source": "pg2"})
    assert routed["command"]["source"] == "pg2"


# ---------------------------------------------------------------------------------------------
# The creator probe


PROBE = envelope("notes", "findOne", filter={"status": "open"},
                 projection={"_id": 1, "createdBy": 1})
OWNED = {"$and": [{"status": "open"}, {"createdBy": "u1"}]}


@pytest.mark.parametrize("plan", [
    lambda r, **p: r.plan_update("Note", {"status": "open"}, {"title": "t"}, None, 0, MEMBER, **p),
    lambda r, **p: r.plan_remove("Note", {"status": "open"}, MEMBER, **p),
])
def test_creator_grant_goes_through_the_probe(reg, plan):
    # A member whose only grant is "creator" never writes without the probe.
    same(plan(reg), {"needsProbe": PROBE})
    found = plan(reg, probe_found=True, probe_doc={"_id": "n1", "createdBy": "u1"})
    command = found.get("command") or found["deleteCommand"]
    # What the probe vouched for is what is written: the caller's own documents.
    same(command["filter"], OWNED)
    if "findCommand" in found:
        same(found["findCommand"]["filter"], OWNED)


@pytest.mark.parametrize("probe_found, probe_doc", [
    (True, {"_id": "n1", "createdBy": "u2"}),
    (True, {"_id": "n1"}),
    (True, None),
    (False, {"_id": "n1", "createdBy": "u1"}),
])
def test_probe_refusals(reg, probe_found, probe_doc):
    fails(lambda: reg.plan_update("Note", {"status": "open"}, {"title": "t"}, None, 0, MEMBER,
                                  probe_found, probe_doc), NO_WRITE)
    fails(lambda: reg.plan_remove("Note", {"status": "open"}, MEMBER, probe_found, probe_doc),
          NO_DELETE)


@pytest.mark.parametrize("model, ctx, condition, expect", [
    ("Note", None, {"status": "open"}, "command"),
    ("Note", system_context(), {"status": "open"}, "command"),
    ("Note", ADMIN, {"status": "open"}, "command"),
    ("Board", MEMBER, {"status": "open"}, "command"),
    ("Note", MEMBER, None, NO_WRITE),
    ("Note", MEMBER, 0, NO_WRITE),
    ("Note", GUEST, {"status": "open"}, NO_WRITE),
    ("Note", {"roles": ["member"]}, {"status": "open"}, "needsProbe"),
    ("Note", {"userId": "", "roles": ["member"]}, {"status": "open"}, "needsProbe"),
    ("Locked", MEMBER, {"a": "x"}, NO_WRITE),
])
def test_update_access(reg, model, ctx, condition, expect):
    call = lambda: reg.plan_update(model, condition, {"title": "t"}, None, 0, ctx)  # noqa: E731
    if expect.startswith("ERR_"):
        fails(call, expect)
    else:
        plan = call()
        assert list(plan) == [expect]
        if expect == "command":
            same(plan["command"]["filter"], condition)


def test_probe_of_a_caller_without_identity_never_allows(reg):
    ctx = {"roles": ["member"]}
    fails(lambda: reg.plan_update("Note", {"a": 1}, {"title": "t"}, None, 0, ctx, True,
                                  {"createdBy": ""}), NO_WRITE)


# ---------------------------------------------------------------------------------------------
# Bulk updates and removes


@pytest.mark.parametrize("condition", [None, {}, [], {"$and": []}, {"$or": [], "$and": []}])
@pytest.mark.parametrize("ctx", [None, system_context(), ADMIN])
def test_empty_condition_refused(reg, condition, ctx):
    fails(lambda: reg.plan_update_many("Note", condition, {"title": "t"}, 0, ctx), NO_BULK)
    fails(lambda: reg.plan_remove("Note", condition, ctx), NO_BULK)


@pytest.mark.parametrize("model, ctx, allowed", [
    ("Note", MEMBER, False),      # a creator-only grant reaches only the caller's documents
    ("Note", GUEST, False),
    ("Note", ADMIN, True),
    ("Note", None, True),
    ("Board", MEMBER, True),
    ("Locked", MEMBER, False),
])
def test_update_many_access(reg, model, ctx, allowed):
    call = lambda: reg.plan_update_many(model, {"a": "x"}, {"$set": {"title": "t"}}, 4, ctx)  # noqa
    if not allowed:
        fails(call, NO_BULK)
        return
    plan = call()
    assert plan["command"]["kind"] == "updateMany"
    same(plan["command"]["filter"], {"a": "x"})


def test_update_many_keeps_an_empty_set(reg):
    plan = reg.plan_update_many("Plain", {"a": "x"}, {"a": None})
    same(plan["command"]["update"], {"$set": {}})


def test_remove_plans(reg):
    plan = reg.plan_remove("Note", {"status": "x"})
    same(plan, {
        "archiveCollection": "notes_deleted",
        "findCommand": envelope("notes", "find", filter={"status": "x"}, projection=None),
        "deleteCommand": envelope("notes", "deleteMany", filter={"status": "x"}),
    })
    twin = reg.plan_remove("NoteDeleted", {"status": "x"})
    assert twin["archiveCollection"] is None and twin["findCommand"] is None


@pytest.mark.parametrize("docs, command", [
    ([{"_id": 1, "deletedAt": 5}, 7],
     envelope("notes_deleted", "insertMany", docs=[{"_id": 1, "deletedAt": 9}, {"deletedAt": 9}],
              upsertById=True)),
    # Nothing removed: nothing to copy, and no statement a backend would refuse.
    ([], None),
    (None, None),
])
def test_plan_archive_docs(reg, docs, command):
    same(reg.plan_archive_docs("Note", docs, 9), {"command": command})


def test_archive_of_a_model_without_twin(reg):
    fails(lambda: reg.plan_archive_docs("NoteDeleted", []), "Schema 未注册: NoteDeletedDeleted")


def test_condition_checks_apply(reg):
    for call in (lambda: reg.plan_update("Note", {"$where": "1"}, {"title": "t"}),
                 lambda: reg.plan_update_many("Note", {"$where": "1"}, {"title": "t"}),
                 lambda: reg.plan_remove("Note", {"$where": "1"})):
        with pytest.raises(RuntimeError):
            call()


def test_signatures(reg):
    assert reg.plan_update.__text_signature__ == (
        "($self, model, condition=None, data=None, options=None, now=0, ctx=None, "
        "probe_found=None, probe_doc=None, route_override=None)")
    assert reg.plan_archive_docs.__text_signature__ == (
        "($self, model, docs=None, now=0, route_override=None)")
    with pytest.raises(TypeError):
        reg.plan_insert("Note", {}, None)
    with pytest.raises(TypeError):
        reg.plan_update("Note", {"a": 1}, {"a": 1}, None, 0, None, "yes")


# ---------------------------------------------------------------------------------------------
# Inserts planned and translated in one call

KINDS = {"name": "Kinds", "collection": "kinds", "idPrefix": "k", "read": ["creator"],
         "fields": {"s": "string", "i": "int", "f": "number", "b": "boolean", "a": "array",
                    "o": "object", "d": "date", "x": "json", "createdBy": "string",
                    "q": {"type": "int", "default": 3}},
         "computes": {"twice": {"fn": True}}}
# No synchronous column: documents of one shape are assembled from two planned probes.
SHAPED = {"name": "Shaped", "collection": "shaped", "idPrefix": "s",
          "fields": {"s": "string", "i": "int", "f": "number", "b": "boolean",
                     "a": {"type": "array", "default": []},
                     "o": {"type": "object", "default": {"k": 1}},
                     "n": {"type": "int", "default": 7}}}
# One column of the INSERT per run of documents a multi-row statement of at most this many
# bound values would hold.
MULTI_ROW_LIMIT = 30000


@pytest.fixture(scope="module")
def kinds():
    r = registry_of([KINDS, NOTE, PLAIN, SHAPED])
    r.set_fn("twice", lambda d: (d.get("q") or 0) * 2)
    return r


def by_command(r, backend, model, docs, now, ids, ctx):
    """What plan_insert_rows must answer, from plan_insert_many and dialect_translate: the
    documents in the batches of multi-row INSERTs, each batch's text cut after its first row and
    its parameters cut into rows."""
    plan = r.plan_insert_many(model, docs, now, ids, ctx)
    stmts = []
    if plan["command"] is not None:
        written = plan["command"]["docs"]
        step = max(1, MULTI_ROW_LIMIT // (max(len(d) for d in written) + 2))
        for at in range(0, len(written), step):
            batch = written[at:at + step]
            stmt, = r.dialect_translate(backend, {**plan["command"], "docs": batch})["stmts"]
            width = len(stmt["params"]) // len(batch)
            rows = [tuple(stmt["params"][k:k + width])
                    for k in range(0, len(stmt["params"]), width)]
            head, values = stmt["text"].split(" VALUES ", 1)
            first = values[:values.index(")") + 1]
            assert values == first or values.startswith(first + ", (")
            values = [v for row in rows for v in row]
            stmts.append({"text": f"{head} VALUES {first}", "rows": rows,
                          "types": frozenset(map(type, values)),
                          "wide": any(type(v) is int and v >= 2**63 for v in values)})
    return {"returns": plan["returns"], "stmts": stmts}


WIDE = {f"extra{i}": i for i in range(MULTI_ROW_LIMIT // 3)}


@pytest.mark.parametrize("model, docs, ids, ctx", [
    ("Kinds", [], [], None),
    # Every kind of column, nulls, absent fields and fields the schema does not declare.
    ("Kinds", [{"s": "é\u2028x", "i": -3, "f": 1.0, "b": True, "a": [1, "two", None],
                "o": {"k": {"z": [True]}}, "d": 1700000000000, "x": "j", "extra": [1]},
               {"_id": "own", "s": None, "i": 2**63 - 1, "f": 2**63, "b": False},
               {"q": 0, "o": {}, "a": []}, None, "not a document"],
     ["k1", "k2", "k3", "k4"], None),
    # A caller's context: fields it may not write are dropped, it becomes the owner.
    ("Note", [{"title": "t", "salary": 9}, {"_id": "mine", "n": 4, "createdBy": ""}], ["n1"],
     MEMBER),
    ("Note", [{"salary": 1.5, "createdAt": 3}], ["n1"], HR),
    # Documents wide enough that each multi-row statement holds a few, each with the columns
    # its own documents fill.
    ("Plain", [{"_id": "w1", "a": "x", **WIDE}, {"_id": "w2"}, {"_id": "w3", "a": None},
               {"_id": "w4", **WIDE}, {"_id": "w5", "a": "y"}], [], None),
    # Shapes: the same keys in another order, falsy values (an empty `_id` takes an identifier,
    # a falsy createdAt is replaced), nulls filled by defaults, integers at the 64-bit ends.
    ("Shaped", [{"s": "x", "i": 1, "f": 0.5, "b": True}, {"s": "y", "i": 2, "f": 1.5, "b": True},
                {"i": 2, "s": "y"}, {"s": "z", "i": 3, "f": -7.25, "b": True},
                {"_id": "own", "s": "", "i": 0, "f": 0.0, "b": False, "extra": 1},
                {"_id": "", "s": "z"}, {"_id": None, "i": -2**63, "f": -2.5},
                {"i": 2**63 - 1, "f": 2.0, "createdAt": 0}, {"_id": "", "s": "w"},
                {"createdAt": 5, "updatedAt": 1, "n": None, "a": None, "o": None},
                {"f": 12, "i": -1}, {"f": -0.0}, {}, {"_id": "mine", "s": "v"},
                {"createdAt": 0}, {"createdAt": 4}],
     [f"s{k}" for k in range(20)], None),
    # Key objects of their own in every document.
    ("Shaped", [json.loads('{"s": "a", "i": 1}') for _ in range(3)], ["s1", "s2", "s3"], None),
    # What the probes cannot vouch for goes the ordinary road: a float too large to change by a
    # half, a str subclass, an identifier that is not a str, more
    # shapes than a run can mark.
    ("Shaped", [{"f": 1e300}, {"s": "x"}], ["s1", "s2"], None),
    ("Shaped", [{"s": type("Text", (str,), {})("x")}, {"s": "y"}], ["s1", "s2"], None),
    ("Shaped", [{"s": "x"}], [5], None),
    ("Shaped", [{f"k{j}": j} for j in range(70)], [f"s{j}" for j in range(70)], None),
    # Shapes split over several statements.
    ("Shaped", [{"s": "a", **WIDE}, {"s": None}, {"i": 4, **WIDE}, {"b": True}, {"s": "e"}],
     ["s1", "s2", "s3", "s4", "s5"], None),
])
@pytest.mark.parametrize("backend", ["sqlite", "postgres", "mysql"])
def test_insert_rows_are_the_planned_command_translated(kinds, backend, model, docs, ids, ctx):
    got = kinds.plan_insert_rows(backend, model, docs, 9, ids, ctx)
    same({**got, "stmts": [{**s, "types": sorted(t.__name__ for t in s["types"])}
                           for s in got["stmts"]]},
         {**(want := by_command(kinds, backend, model, docs, 9, ids, ctx)),
          "stmts": [{**s, "types": sorted(t.__name__ for t in s["types"])}
                    for s in want["stmts"]]})
    assert all(type(row) is tuple for s in got["stmts"] for row in s["rows"])


SCALARS = st.one_of(
    # A falsy and a truthy value of each type, so that one shape meets both.
    st.sampled_from([None, False, True, "", "x", 0, 5, 0.0, 2.5]),
    st.sampled_from(["é", -1, 2**63 - 1, -2**63, 2**63, -0.0, 2.0, 1e300, float("nan")]),
    st.integers(-2**63, 2**63 - 1), st.floats(), st.text(max_size=3))
KEYS = st.sampled_from(["_id", "s", "i", "f", "b", "a", "o", "n", "createdAt", "updatedAt",
                        "extra"])


@st.composite
def shaped_docs(draw):
    """Documents of a few key lists, so that shapes repeat with other values."""
    shapes = draw(st.lists(st.lists(KEYS, unique=True, max_size=4), min_size=1, max_size=3))
    return [{k: draw(SCALARS) for k in draw(st.sampled_from(shapes))}
            for _ in range(draw(st.integers(0, 12)))]


def canonical(v):
    """A value compared exactly: key order aside, types and float signs count."""
    if isinstance(v, dict):
        return sorted((k, canonical(x)) for k, x in v.items())
    if isinstance(v, (list, tuple)):
        return (type(v).__name__, [canonical(x) for x in v])
    if isinstance(v, frozenset):
        return sorted(t.__name__ for t in v)
    return (type(v).__name__, repr(v))


def outcome(call):
    try:
        return canonical(call())
    except RuntimeError as e:
        return ("error", str(e))


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(docs=shaped_docs(), spare=st.integers(-2, 2))
def test_random_shaped_inserts_match_the_planned_command(kinds, docs, spare):
    ids = [f"s{k}" for k in range(max(0, len(docs) + spare))]
    got = outcome(lambda: kinds.plan_insert_rows("sqlite", "Shaped", docs, 9, ids))
    want = outcome(lambda: by_command(kinds, "sqlite", "Shaped", docs, 9, ids, None))
    assert got == want


def test_shaped_inserts_fail_and_fill_as_one_document_does(kinds):
    # A later document's value is refused though the first document passed.
    fails(lambda: kinds.plan_insert_rows("sqlite", "Shaped", [{"i": 2}, {"i": 2.5}], 0,
                                         ["s1", "s2"]),
          "写入 Shaped 的字段 i：值类型不符（声明 int，实际 number）")
    fails(lambda: kinds.plan_insert_rows("sqlite", "Shaped", [{}, {}], 0, ["s1"]),
          "Host 供给的 newId 数量不足")
    # Each shown document has containers of its own.
    first, second = kinds.plan_insert_rows("sqlite", "Shaped", [{}, {}], 0, ["s1", "s2"])["returns"]
    first["a"].append(1)
    first["o"]["k"] = 2
    assert second["a"] == [] and second["o"] == {"k": 1}
