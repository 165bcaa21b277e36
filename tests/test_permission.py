"""Read and write decisions per model, field and relation, owner conditions, payload filtering."""
import pytest

from tamarind_py import Registry, system_context

ALL = {"Open", "Closed", "Own", "Shared", "Doc"}
DOC_FIELDS = ["audit", "lobby", "mine", "payroll", "plain", "sealed"]
DOC_RELATIONS = ["authored", "board", "notes", "salaries"]


def declared(read, write):
    return {"read": read, "write": write}


@pytest.fixture(scope="module")
def reg():
    r = Registry()
    r.register({"name": "Open", "timestamps": False})
    r.register({"name": "Closed", "timestamps": False, "read": [], "write": []})
    r.register({"name": "Own", "timestamps": False, "read": ["creator"], "write": ["creator"]})
    r.register({"name": "Shared", "timestamps": False,
                "read": ["creator", "member"], "write": ["creator", "member"]})
    r.register({
        "name": "Doc",
        "timestamps": False,
        "read": ["member"],
        "write": ["member"],
        "fields": {
            "plain": "string",
            "sealed": {"type": "string", **declared([], [])},
            "mine": {"type": "string", **declared(["creator"], ["creator"])},
            "payroll": {"type": "number", **declared(["hr"], ["hr"])},
            "lobby": {"type": "string", **declared(["guest"], ["guest"])},
            "audit": {"type": "string", **declared(["admin"], ["admin"])},
        },
        "relations": {
            "notes": {"model": "Open", "foreignField": "docId"},
            "board": {"model": "Open", "foreignField": "docId", "read": []},
            "authored": {"model": "Own", "foreignField": "docId", "read": ["creator"]},
            "salaries": {"model": "Open", "foreignField": "docId", "read": ["hr"]},
        },
    })
    return r


def case(ctx, read, write, owner, fields, relations, writable, id):
    return pytest.param(ctx, read, write, owner, fields, relations, writable, id=id)


FAIL_OPEN = dict(read=ALL, write=ALL, owner=set(), fields=None, relations=None, writable=None)
SEES_ALL = dict(read=ALL, owner=set(), fields=DOC_FIELDS, relations=DOC_RELATIONS)
# A caller with a userId and no role declared anywhere: owner of its own documents only.
OWNER_ONLY = dict(read={"Open", "Closed", "Own", "Shared"}, write={"Open", "Own", "Shared"},
                  owner={"Own", "Shared"}, fields=["mine", "plain", "sealed"],
                  relations=["authored", "board", "notes"], writable=["mine", "sealed"])
ANONYMOUS = dict(read={"Open", "Closed"}, write={"Open"}, owner=set(), fields=["plain", "sealed"],
                 relations=["board", "notes"], writable=["sealed"])
MEMBER = dict(read=ALL, write=ALL - {"Closed"}, owner={"Own"}, fields=["mine", "plain", "sealed"],
              relations=["authored", "board", "notes"], writable=["mine", "plain", "sealed"])

# read/write/owner: the models for which can_read, can_write and should_inject_owner hold;
# fields/relations/writable: readable_fields, readable_relations and writable_fields of Doc.
CASES = [
    case(None, **FAIL_OPEN, id="no context"),
    case({"internal": True}, write=ALL, writable=DOC_FIELDS, **SEES_ALL, id="internal"),
    # Only the boolean True is internal: a truthy value a caller can set opens nothing.
    case({"internal": 1, "userId": "u1", "roles": ["viewer"]}, **OWNER_ONLY,
         id="internal 1 with user"),
    case({"internal": "no", "roles": ["viewer"]}, **ANONYMOUS, id="internal 'no'"),
    case({"internal": "false", "roles": ["viewer"]}, **ANONYMOUS, id="internal 'false'"),
    case({"internal": "0", "roles": ["viewer"]}, **ANONYMOUS, id="internal '0'"),
    case({"internal": "true", "roles": ["viewer"]}, **ANONYMOUS, id="internal 'true'"),
    case({"internal": [], "roles": ["viewer"]}, **ANONYMOUS, id="internal []"),
    case({"internal": {"a": 1}, "roles": ["viewer"]}, **ANONYMOUS, id="internal object"),
    # Guest is refused any model write even when internal; field declarations still pass.
    case({"internal": True, "roles": ["guest"]}, write=set(),
         writable=["audit", "lobby", "mine", "payroll", "sealed"], **SEES_ALL,
         id="internal guest"),
    case({"internal": 0, "userId": "u1"}, **OWNER_ONLY, id="internal falsy, userId only"),
    case({"userId": "u1", "roles": ["guest"]}, read={"Own", "Shared"}, write=set(),
         owner={"Own", "Shared"}, fields=["lobby", "mine", "plain"],
         relations=["authored", "notes"], writable=["lobby", "mine"], id="guest via roles"),
    case({"userId": "u1", "role": "guest"}, read={"Open", "Closed", "Own", "Shared"},
         write={"Open", "Own", "Shared"}, owner={"Own", "Shared"},
         fields=["lobby", "mine", "plain", "sealed"], relations=["authored", "board", "notes"],
         writable=["lobby", "mine", "sealed"], id="guest via role only"),
    case({"userId": "u1", "roles": ["guest", "admin"]}, read={"Own", "Shared", "Doc"},
         write=set(), owner=set(), fields=["audit", "lobby", "mine", "payroll", "plain"],
         relations=["authored", "notes", "salaries"],
         writable=["audit", "lobby", "mine", "payroll"],
         id="guest and admin via roles"),
    case({"userId": "u1", "roles": ["admin"]}, write=ALL, writable=DOC_FIELDS, **SEES_ALL,
         id="admin via roles"),
    case({"roles": ["viewer", "super_admin"]}, write=ALL, writable=DOC_FIELDS, **SEES_ALL,
         id="super_admin via roles, no userId"),
    case({"userId": "u1", "role": "admin"}, read={"Open", "Closed", "Own", "Shared"},
         write={"Open", "Own", "Shared"}, owner={"Own", "Shared"},
         fields=["audit", "mine", "plain", "sealed"], relations=["authored", "board", "notes"],
         writable=["audit", "mine", "sealed"], id="admin via role only"),
    case({"userId": "u1", "roles": ["member"]}, **MEMBER, id="member with userId"),
    case({"roles": ["member"]}, read={"Open", "Closed", "Shared", "Doc"},
         write={"Open", "Shared", "Doc"}, owner=set(), fields=["plain", "sealed"],
         relations=["board", "notes"], writable=["plain", "sealed"], id="member without userId"),
    case({"userId": "u1", "roles": ["viewer"]}, **OWNER_ONLY, id="unmatched role with userId"),
    case({"roles": ["viewer"]}, **ANONYMOUS, id="unmatched role without userId"),
    case({"userId": "", "roles": ["viewer"]}, **ANONYMOUS, id="empty userId"),
    case({"userId": 7, "roles": ["viewer"]}, **ANONYMOUS, id="non-string userId"),
    case({}, **ANONYMOUS, id="empty context"),
    # `roles` that is not a list is ignored, so `role` decides.
    case({"userId": "u1", "roles": "member", "role": "hr"}, read={"Open", "Closed", "Own", "Shared"},
         write={"Open", "Own", "Shared"}, owner={"Own", "Shared"},
         fields=["mine", "payroll", "plain", "sealed"],
         relations=["authored", "board", "notes", "salaries"],
         writable=["mine", "payroll", "sealed"], id="roles not a list, role hr"),
    case({"userId": "u1", "roles": [1, None, "member", {"r": "admin"}]}, **MEMBER,
         id="roles with non-strings"),
    case({"userId": "u1", "roles": [1, True], "role": "member"}, **MEMBER,
         id="roles without strings fall back to role"),
    # "creator" is the owner of a document, not a role name a caller can present.
    case({"roles": ["creator"]}, **ANONYMOUS, id="creator as a role, no userId"),
    case({"role": "creator"}, **ANONYMOUS, id="creator as role text, no userId"),
    case({"userId": "u1", "roles": ["creator"]}, **OWNER_ONLY, id="creator as a role with userId"),
]


@pytest.mark.parametrize("ctx, read, write, owner, fields, relations, writable", CASES)
def test_permission_table(reg, ctx, read, write, owner, fields, relations, writable):
    for model in sorted(ALL):
        assert reg.can_read(model, ctx) is (model in read), model
        assert reg.can_write(model, ctx) is (model in write), model
        assert reg.should_inject_owner(model, ctx) is (model in owner), model
        merged = reg.merge_owner_condition(model, ctx, {"status": "open"})
        if model in owner:
            assert merged == {"$and": [{"status": "open"}, {"createdBy": "u1"}]}, model
        else:
            assert merged == {"status": "open"}, model
    assert reg.readable_fields("Doc", ctx) == fields
    assert reg.readable_relations("Doc", ctx) == relations
    assert reg.writable_fields("Doc", ctx) == writable
    data = {"_id": 9, "extra": 1, **{f: f.upper() for f in DOC_FIELDS}}
    kept = data if writable is None else {"_id": 9, **{f: f.upper() for f in writable}}
    assert reg.filter_writable_data("Doc", ctx, data) == kept


CTX_METHODS = [
    lambda r, ctx: r.can_read("Doc", ctx),
    lambda r, ctx: r.can_write("Doc", ctx),
    lambda r, ctx: r.should_inject_owner("Doc", ctx),
    lambda r, ctx: r.merge_owner_condition("Doc", ctx, {"a": 1}),
    lambda r, ctx: r.readable_fields("Doc", ctx),
    lambda r, ctx: r.readable_relations("Doc", ctx),
    lambda r, ctx: r.writable_fields("Doc", ctx),
    lambda r, ctx: r.filter_writable_data("Doc", ctx, {"plain": 1}),
    lambda r, ctx: r.build_pipeline("Doc { plain }", None, ctx),
    lambda r, ctx: r.plan_query("Doc { plain }", None, ctx),
    lambda r, ctx: r.plan_query_one("Doc { plain }", None, ctx),
    lambda r, ctx: r.plan_query_with_count("Doc { plain }", None, ctx),
    lambda r, ctx: r.plan_count("Doc", None, ctx),
    lambda r, ctx: r.plan_exists("Doc", None, ctx=ctx),
    lambda r, ctx: r.plan_insert("Doc", {"_id": "d1"}, 0, "", ctx),
    lambda r, ctx: r.plan_insert_many("Doc", [{"_id": "d1"}], 0, None, ctx),
    lambda r, ctx: r.plan_insert_rows("sqlite", "Doc", [{"_id": "d1"}], 0, None, ctx),
    lambda r, ctx: r.plan_update("Doc", {"_id": "d1"}, {"$set": {"plain": 1}}, None, 0, ctx),
    lambda r, ctx: r.plan_update_many("Doc", {"_id": "d1"}, {"$set": {"plain": 1}}, 0, ctx),
    lambda r, ctx: r.plan_remove("Doc", {"_id": "d1"}, ctx),
    lambda r, ctx: r.plan_upsert("Doc", {"_id": "d1"}, {"$set": {"plain": 1}}, None, 0, "", ctx),
    lambda r, ctx: r.plan_mutation("Doc", {"_id": "d1"}, 0, None, ctx),
    lambda r, ctx: r.process_node("Doc { plain }", {"_id": "d1"}, ctx),
    lambda r, ctx: r.async_fn_refs("Doc", ctx),
    lambda r, ctx: r.prepare_query(None, [], ctx),
    lambda r, ctx: r.strip_query(None, [], ctx),
]


# A context that is not a dict would be no context at all and pass every check.
@pytest.mark.parametrize("ctx", ["u1", ["u1"], 5, ("admin",), True, 1.5])
@pytest.mark.parametrize("call", CTX_METHODS)
def test_non_dict_context_is_a_type_error(reg, call, ctx):
    with pytest.raises(TypeError, match=r"argument 'ctx' must be dict or None, not "):
        call(reg, ctx)


@pytest.mark.parametrize("ctx, read, write, owner, fields, relations, writable", CASES)
def test_upsert_and_mutation_follow_the_table(reg, ctx, read, write, owner, fields, relations,
                                              writable):
    for model in sorted(ALL):
        calls = [lambda: reg.plan_upsert(model, {"_id": "x"}, {}, None, 1, "n", ctx)["command"],
                 lambda: reg.plan_mutation(model, {"_id": "x"}, 1, [], ctx)["steps"][0]["command"]]
        for call in calls:
            if model not in write:
                with pytest.raises(RuntimeError, match="^ERR_PERMISSION:无写入权限$"):
                    call()
                continue
            # A grant that rests on ownership reaches the caller's own documents only.
            mine = {"createdBy": "u1"}
            want = {"_id": "x"} if call is calls[0] else {"$or": [{"_id": "x"}]}
            assert call()["filter"] == ({"$and": [want, mine]} if model in owner else want), model
    if "Doc" not in write:
        return
    data = {"_id": "d", **{f: f.upper() for f in DOC_FIELDS},
            **{r: {"_id": r} for r in ("board", "notes", "salaries")}}
    plan = reg.plan_mutation("Doc", data, 1, [], ctx)
    kept = DOC_FIELDS if writable is None else writable
    assert sorted(plan["steps"][0]["command"]["update"]["$set"]) == kept
    skipped = [] if relations is None else sorted({"board", "notes", "salaries"} - set(relations))
    assert [d["message"].split('"')[1] for d in plan["degraded"]] == skipped
    assert [s["command"]["filter"] for s in plan["steps"][1:]] == [
        {"$or": [{"_id": r}]} for r in ("board", "notes", "salaries") if r not in skipped]


def test_system_context_passes_everything(reg):
    ctx = system_context()
    assert all(reg.can_read(m, ctx) and reg.can_write(m, ctx) for m in ALL)
    assert not any(reg.should_inject_owner(m, ctx) for m in ALL)
    assert reg.writable_fields("Doc", ctx) == DOC_FIELDS


@pytest.mark.parametrize(
    "ctx, condition, expected",
    [
        ({"userId": "u1"}, None, {"createdBy": "u1"}),
        ({"userId": "u1"}, False, {"createdBy": "u1"}),
        ({"userId": "u1"}, 0, {"createdBy": "u1"}),
        ({"userId": "u1"}, 0.0, {"createdBy": "u1"}),
        ({"userId": "u1"}, "", {"createdBy": "u1"}),
        ({"userId": "u1"}, {}, {"$and": [{}, {"createdBy": "u1"}]}),
        ({"userId": "u1"}, [], {"$and": [[], {"createdBy": "u1"}]}),
        ({"userId": "u1"}, "x", {"$and": ["x", {"createdBy": "u1"}]}),
        ({"userId": "u1"}, {"$or": [{"a": 1}, {"b": 2}]},
         {"$and": [{"$or": [{"a": 1}, {"b": 2}]}, {"createdBy": "u1"}]}),
        # The caller's own owner clause is not deduplicated.
        ({"userId": "u1"}, {"createdBy": "u2"},
         {"$and": [{"createdBy": "u2"}, {"createdBy": "u1"}]}),
        (None, None, None),
        (None, {"a": 1}, {"a": 1}),
        ({"roles": ["member"]}, None, None),
        ({"roles": ["member"]}, 0, 0),
        ({"userId": "u1", "roles": ["admin"]}, False, False),
        ({"internal": True, "userId": "u1"}, {"a": 1}, {"a": 1}),
    ],
)
def test_merge_owner_condition(reg, ctx, condition, expected):
    result = reg.merge_owner_condition("Own", ctx, condition)
    assert result == expected and type(result) is type(expected)


def test_merge_owner_condition_without_condition_argument(reg):
    assert reg.merge_owner_condition("Own", {"userId": "u1"}) == {"createdBy": "u1"}
    assert reg.merge_owner_condition("Own", {"roles": ["member"]}) is None
    assert reg.merge_owner_condition("Own") is None


@pytest.fixture(scope="module")
def titled():
    r = Registry()
    r.register({
        "name": "Post",
        "timestamps": False,
        "write": ["editor"],
        "fields": {"title": "string", "owner": "string",
                   "salary": {"type": "number", "write": ["hr"]}},
    })
    return r


@pytest.mark.parametrize(
    "ctx, writable",
    [
        ({"roles": ["editor"]}, ["owner", "title"]),
        ({"roles": ["hr"]}, ["salary"]),
        ({"role": "hr"}, ["salary"]),
        ({"roles": ["viewer"]}, []),
        ({"roles": ["guest", "hr"]}, ["salary"]),
    ],
)
def test_field_write_declaration_replaces_model_rule(titled, ctx, writable):
    assert titled.can_write("Post", ctx) is ("owner" in writable)
    assert titled.writable_fields("Post", ctx) == writable


PAYLOAD = {"_id": 1, "title": "x", "title.sub": 2, "titles": 3, "owner": "y", "salary": 5}


@pytest.mark.parametrize(
    "ctx, data, expected",
    [
        ({"role": "hr"}, {"_id": 1, "salary": 1, "salary.gross": {"a": [1, None]}, "x": 2},
         {"_id": 1, "salary": 1, "salary.gross": {"a": [1, None]}}),
        ({"roles": ["editor"]}, PAYLOAD, {"_id": 1, "title": "x", "title.sub": 2, "owner": "y"}),
        ({"roles": ["viewer"]}, PAYLOAD, {"_id": 1}),
        ({"roles": ["viewer"]}, {"title": "x"}, {}),
        # Without a context nothing is filtered, not even keys that are no fields.
        (None, PAYLOAD, PAYLOAD),
        ({"roles": ["viewer"]}, ["title", {"owner": 1}], ["title", {"owner": 1}]),
        ({"roles": ["viewer"]}, "title", "title"),
        ({"roles": ["viewer"]}, 7, 7),
        ({"roles": ["viewer"]}, None, None),
    ],
)
def test_filter_writable_data(titled, ctx, data, expected):
    result = titled.filter_writable_data("Post", ctx, data)
    assert result == expected and type(result) is type(expected)


def test_filter_writable_data_returns_a_new_object_in_key_order(titled):
    ctx = {"roles": ["editor"]}
    data = {"zeta": 0, "title": "t", "_id": "i", "owner": "o", "Title": 1}
    result = titled.filter_writable_data("Post", ctx, data)
    assert list(result) == ["_id", "owner", "title"]
    assert data == {"zeta": 0, "title": "t", "_id": "i", "owner": "o", "Title": 1}
    assert titled.filter_writable_data("Post", ctx) is None


def test_names_are_sorted_by_bytes():
    r = Registry()
    names = ["é", "alpha", "_x", "Zeta", "a.b", "Ab"]
    r.register({"name": "N", "timestamps": False, "fields": {n: "string" for n in names},
                "relations": {n: {"model": "N", "foreignField": "f"} for n in names}})
    expected = sorted(names, key=lambda n: n.encode())
    assert expected == ["Ab", "Zeta", "_x", "a.b", "alpha", "é"]
    ctx = {"roles": ["viewer"]}
    assert r.readable_fields("N", ctx) == expected
    assert r.readable_relations("N", ctx) == expected
    assert r.writable_fields("N", ctx) == expected


def test_model_without_fields_or_relations_gives_empty_lists():
    r = Registry()
    r.register({"name": "Bare", "timestamps": False})
    ctx = {"roles": ["viewer"]}
    assert r.readable_fields("Bare", ctx) == []
    assert r.readable_relations("Bare", ctx) == []
    assert r.writable_fields("Bare", ctx) == []


CALLS = {
    "can_read": lambda r, m: r.can_read(m, {"roles": ["admin"]}),
    "can_write": lambda r, m: r.can_write(m, None),
    "should_inject_owner": lambda r, m: r.should_inject_owner(m),
    "merge_owner_condition": lambda r, m: r.merge_owner_condition(m, None, {"a": 1}),
    "readable_fields": lambda r, m: r.readable_fields(m, {"internal": True}),
    "readable_relations": lambda r, m: r.readable_relations(m),
    "writable_fields": lambda r, m: r.writable_fields(m, {"userId": "u1"}),
    "filter_writable_data": lambda r, m: r.filter_writable_data(m, None, {"a": 1}),
}


@pytest.mark.parametrize("name", sorted(CALLS))
def test_unknown_model(reg, name):
    with pytest.raises(RuntimeError) as e:
        CALLS[name](reg, "Nope")
    assert str(e.value) == "Schema 未注册: Nope"


SIGNATURES = {
    "can_read": "($self, model, ctx=None)",
    "can_write": "($self, model, ctx=None)",
    "should_inject_owner": "($self, model, ctx=None)",
    "merge_owner_condition": "($self, model, ctx=None, condition=None)",
    "readable_fields": "($self, model, ctx=None)",
    "readable_relations": "($self, model, ctx=None)",
    "writable_fields": "($self, model, ctx=None)",
    "filter_writable_data": "($self, model, ctx=None, data=None)",
}


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_signature_and_doc(name):
    method = getattr(Registry, name)
    assert method.__text_signature__ == SIGNATURES[name]
    doc = "非 admin 用户只看自己数据时叠加 owner 条件；无上下文时原样返回"
    assert (method.__doc__ or "") == (doc if name == "merge_owner_condition" else "")


def test_keyword_arguments(reg):
    ctx = {"userId": "u1"}
    assert reg.merge_owner_condition(condition={"a": 1}, ctx=ctx, model="Own") == {
        "$and": [{"a": 1}, {"createdBy": "u1"}]}
    assert reg.filter_writable_data(data={"mine": 1, "plain": 2}, model="Doc", ctx=ctx) == {
        "mine": 1}
    assert reg.can_read(model="Own", ctx={"roles": ["member"]}) is False


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda r: r.can_read(1), TypeError),
        (lambda r: r.can_read(None), TypeError),
        (lambda r: r.can_read(), TypeError),
        (lambda r: r.can_write("Doc", {"roles": {1, 2}}), TypeError),
        (lambda r: r.merge_owner_condition("Own", None, {"a": object()}), TypeError),
        (lambda r: r.filter_writable_data("Doc", None, None, None), TypeError),
        (lambda r: r.readable_fields("Doc", context=None), TypeError),
    ],
)
def test_argument_errors(reg, call, exc):
    with pytest.raises(exc):
        call(reg)


def test_archive_twin_carries_no_restriction(reg):
    ctx = {"roles": ["viewer"]}
    assert reg.can_read("OwnDeleted", ctx) is True
    assert reg.should_inject_owner("OwnDeleted", {"userId": "u1"}) is False
    assert reg.can_write("ClosedDeleted", ctx) is True


def _admits_every_owner(ctx):
    """Whether a per-document "creator" rule lets this caller see documents of others."""
    if not isinstance(ctx, dict) or ctx.get("internal") is True:
        return True
    roles = ctx.get("roles")
    return isinstance(roles, list) and bool({"admin", "super_admin"} & {
        r for r in roles if isinstance(r, str)})


@pytest.mark.parametrize("ctx, read, write, owner, fields, relations, writable", CASES)
@pytest.mark.parametrize("creator", ["u1", "u2"])
def test_finished_document_shows_what_the_rules_allow(reg, ctx, read, write, owner, fields,
                                                      relations, writable, creator):
    doc = {"_id": 1, "createdBy": creator, **{f: f.upper() for f in DOC_FIELDS},
           "audit": {"deep": 1, "other": 2},
           **{r: [{"_id": "x", "t": 1}] for r in DOC_RELATIONS}}
    gql = ("Doc { " + " ".join(f for f in DOC_FIELDS if f != "audit") + " audit.deep "
           + " ".join(f"{r} {{ t }}" for r in DOC_RELATIONS) + " }")
    got = reg.process_node(gql, doc, ctx)["doc"]

    seen_fields = DOC_FIELDS if fields is None else fields
    seen_relations = DOC_RELATIONS if relations is None else relations
    owns = isinstance(ctx, dict) and ctx.get("userId") == creator
    if not (owns or _admits_every_owner(ctx)):
        # "authored" is readable by the creator of each document only
        seen_relations = [r for r in seen_relations if r != "authored"]
    want = {"_id": 1, **{f: doc[f] for f in seen_fields if f != "audit"},
            **{r: [{"t": 1}] for r in seen_relations}}
    if "audit" in seen_fields:  # a path shows only when its head field may be read
        want["audit"] = {"deep": 1}
    assert got == want


# ---------------------------------------------------------------------------------------------
# Who a written document names as its owner

LEDGER = {"name": "Ledger", "collection": "ledger", "idPrefix": "l", "timestamps": False,
          "read": ["creator"], "write": ["creator", "member"],
          "fields": {"text": "string", "createdBy": "string"}}
REFUSED = "ERR_PERMISSION:createdBy 只能是调用者自己的 userId"
U1 = {"userId": "u1", "roles": ["member"]}


def written_owner(plan):
    """The createdBy the plan's command writes (insert, insert_many, upsert or mutation)."""
    cmd = plan["steps"][0]["command"] if "steps" in plan else plan["command"]
    if "doc" in cmd:
        return cmd["doc"].get("createdBy")
    if "docs" in cmd:
        return cmd["docs"][0].get("createdBy")
    update = cmd["update"]
    return update["$set"].get("createdBy", update.get("$setOnInsert", {}).get("createdBy"))


def row_as_command(plan):
    """The first row plan_insert_rows writes, keyed by its columns, as a command's document."""
    stmt = plan["stmts"][0]
    columns = stmt["text"].split(" (", 1)[1].split(") VALUES", 1)[0].split(", ")
    row = dict(zip((c.strip('"') for c in columns), stmt["rows"][0]))
    assert plan["returns"][0].get("createdBy") == row.get("createdBy")
    return {"command": {"docs": [row]}}


WRITES = {
    "insert": lambda r, data, ctx: r.plan_insert("Ledger", data, 1, "l1", ctx),
    "insert_many": lambda r, data, ctx: r.plan_insert_many("Ledger", [data], 1, ["l1"], ctx),
    "insert_rows": lambda r, data, ctx: row_as_command(r.plan_insert_rows(
        "postgres", "Ledger", [data], 1, ["l1"], ctx)),
    "upsert": lambda r, data, ctx: r.plan_upsert("Ledger", {"_id": "l1"}, data, None, 1, "l1",
                                                 ctx),
    "mutation": lambda r, data, ctx: r.plan_mutation("Ledger", data, 1, ["l1"], ctx),
}


@pytest.mark.parametrize("write", sorted(WRITES))
@pytest.mark.parametrize("ctx, given, owner", [
    # Left out or empty: the caller's own id.
    (U1, None, "u1"),
    (U1, "", "u1"),
    (U1, "u1", "u1"),
    # Another user's id, or anything not the caller's id, is refused.
    (U1, "u2", REFUSED),
    (U1, 5, REFUSED),
    (U1, ["u1"], REFUSED),
    ({"userId": "u1", "roles": ["member"], "internal": "yes"}, "u2", REFUSED),
    ({"userId": "u1", "role": "admin"}, "u2", REFUSED),
    ({"roles": ["member"]}, "u2", REFUSED),
    # Administrators, the system context and no context at all may record anyone.
    ({"userId": "root", "roles": ["admin"]}, "u2", "u2"),
    ({"userId": "root", "roles": ["super_admin"]}, "u2", "u2"),
    (system_context(), "u2", "u2"),
    (None, "u2", "u2"),
])
def test_only_a_privileged_caller_names_another_owner(ctx, given, owner, write):
    r = Registry()
    r.register(LEDGER)
    data = {"text": "t"} if given is None else {"text": "t", "createdBy": given}
    if owner == REFUSED:
        with pytest.raises(RuntimeError) as e:
            WRITES[write](r, data, ctx)
        assert str(e.value) == REFUSED
    else:
        assert written_owner(WRITES[write](r, data, ctx)) == owner
