"""Upserts and nested mutations run on SQLite, PostgreSQL and MariaDB through the host."""
import pytest

import tamarind_py
from tamarind_host import ddl
from tamarind_host.session import Session, WriteError

# Every case runs on Session and on AsyncSession.
pytestmark = pytest.mark.usefixtures("session_kind")

from test_hostile_sql import HOSTILE, SENTINEL, q, sentinel_intact
from test_writes import ids_counter

MEMBER = {"name": "Member", "collection": "members", "idPrefix": "m", "write": ["creator"],
          "fields": {"email": "string", "name": "string", "code": "string",
                     "createdBy": "string"},
          "indexes": [{"keys": {"email": 1}, "options": {"unique": True}}],
          "relations": {
              "notes": {"model": "Note", "type": "many", "localField": "_id",
                        "foreignField": "memberId"},
              "badges": {"model": "Badge", "type": "many", "localField": "code",
                         "foreignField": "memberCode"},
              "profile": {"model": "Profile", "type": "one", "localField": "_id",
                          "foreignField": "memberId"}}}
# Callers other than admins cannot set the link themselves.
NOTE = {"name": "Note", "collection": "notes", "idPrefix": "n", "timestamps": False,
        "fields": {"text": "string", "memberId": {"type": "string", "write": ["admin"]}}}
BADGE = {"name": "Badge", "collection": "badges", "idPrefix": "b", "timestamps": False,
         "fields": {"label": "string", "memberCode": "string"}}
PROFILE = {"name": "Profile", "collection": "profiles", "idPrefix": "p", "timestamps": False,
           "fields": {"bio": "string", "memberId": "string"},
           "indexes": [{"keys": {"memberId": 1}, "options": {"unique": True}}]}
MODELS = [MEMBER, NOTE, BADGE, PROFILE]

ALICE = {"userId": "alice", "roles": ["member"]}
BOB = {"userId": "bob", "roles": ["member"]}


@pytest.fixture
def session(db):
    reg = tamarind_py.Registry()
    for m in MODELS:
        reg.register(m)
    ddl.install(db, MODELS, replace=True)
    clock = iter(range(1000, 10**6))
    return Session(reg, db, clock=lambda: next(clock), new_id=ids_counter())


def rows(s, model, fields):
    docs = s.query(f"{model} {{ _id {fields} }}")
    return sorted(docs, key=lambda d: d["_id"])


def present(s, table, _id):
    db = s.db
    q = lambda n: ddl.quote_ident(db.backend, n)  # noqa: E731
    got = db.query(f"SELECT {q('__present')} AS p FROM {q(table)} "
                   f"WHERE {q('_id')} = {db.placeholder(1)}", [_id])
    return got[0]["p"]


def test_upsert_creates_then_updates(session):
    made = session.upsert("Member", {"email": "a@x"}, {"email": "a@x", "name": "Ann"}, ALICE)
    # What an upsert returns carries the write-side defaults of the fields it lacks.
    assert made == session.registry.apply_write_defaults("Member", {
        "_id": "id1", "email": "a@x", "name": "Ann", "createdBy": "alice", "createdAt": 1000,
        "updatedAt": 1000})
    # The created row lists its fields: presence tests and nulls depend on it.
    assert present(session, "members", "id1") == ",_id,createdAt,createdBy,email,name,updatedAt,"
    again = session.upsert("Member", {"email": "a@x"}, {"email": "a@x", "name": "Anna"}, ALICE)
    assert again == {**made, "name": "Anna", "updatedAt": 1001}
    assert rows(session, "Member", "email name createdAt") == [
        {"_id": "id1", "email": "a@x", "name": "Anna", "createdAt": 1000}]
    assert session.count("Member", {"name": {"$exists": True}}) == 1


def test_owner_only_upsert_cannot_take_another_owners_document(session):
    session.upsert("Member", {"email": "a@x"}, {"email": "a@x", "name": "Ann"}, ALICE)
    with pytest.raises(WriteError) as e:
        session.upsert("Member", {"email": "a@x"}, {"email": "a@x", "name": "Bob's"}, BOB)
    assert e.value.reason.startswith("unique key conflict")
    assert rows(session, "Member", "name createdBy") == [
        {"_id": "id1", "name": "Ann", "createdBy": "alice"}]
    # Nor can it name another owner for the document it creates.
    with pytest.raises(RuntimeError, match="^ERR_PERMISSION:createdBy"):
        session.upsert("Member", {"email": "b@x"}, {"email": "b@x", "createdBy": "alice"}, BOB)
    mine = session.upsert("Member", {"email": "b@x"}, {"email": "b@x", "createdBy": "bob"}, BOB)
    assert mine["createdBy"] == "bob"


@pytest.mark.parametrize("condition, message", [
    ({"name": "Ann"}, "upsert 条件 (name) 未覆盖任何已声明的唯一键（_id 或 unique 索引）："
                      "数据库无法以其判定冲突"),
    # The created document would get a generated _id that the first branch does not name.
    ({"$or": [{"_id": "m1"}, {"email": "a@x"}]},
     "upsert 条件的 $or 有多个分支：每个分支须恰为一个已声明唯一键的等值条件，且与插入的文档取值一致"
     "（拒绝静默降级）"),
    ({"email": {"$gt": "a"}}, "upsert 条件 email 需为等值（唯一键）条件"),
])
def test_unjudgeable_conflict_targets_are_refused(session, condition, message):
    with pytest.raises(RuntimeError) as e:
        session.upsert("Member", condition, {"name": "x"})
    assert str(e.value) == message
    assert rows(session, "Member", "name") == []


def test_condition_beyond_the_key_guards_the_update(session):
    session.upsert("Member", {"email": "a@x"}, {"email": "a@x", "name": "Ann"})
    # The stored row holds the key but not the rest of the condition: MongoDB would insert and
    # hit the unique key.
    with pytest.raises(WriteError):
        session.upsert("Member", {"email": "a@x", "name": "Zed"}, {"code": "c"})
    got = session.upsert("Member", {"$or": [{"email": "a@x"}], "name": "Ann"}, {"code": "c"})
    assert got["code"] == "c" and got["_id"] == "id1"


def test_replacement_by_id_is_the_same_everywhere(session):
    reg = session.registry
    for doc in ({"_id": "n1", "text": "old", "memberId": "m1"}, {"_id": "n1", "text": "new"}):
        command = reg.plan_archive_docs("Note", [doc], 5)["command"]
        command = {**command, "collection": "notes"}
        session.run_write(command)
    assert present(session, "notes", "n1") == ",_id,text,"
    stored = session.db.query(f"SELECT * FROM {ddl.quote_ident(session.db.backend, 'notes')}")
    assert [(r["_id"], r["text"], r["memberId"]) for r in stored] == [("n1", "new", None)]


def test_replacement_by_id_never_overwrites_another_key(session):
    session.upsert("Member", {"email": "a@x"}, {"email": "a@x", "name": "Ann"})
    command = {**session.registry.plan_insert_many("Member", [{"_id": "m2", "email": "a@x"}],
                                                   1)["command"], "upsertById": True}
    with pytest.raises(WriteError):
        session._drive(session._writing("Member", session._run_write(command)))
    assert rows(session, "Member", "email name") == [{"_id": "id1", "email": "a@x", "name": "Ann"}]


def test_mutate_links_children_and_returns_every_step(session):
    out = session.mutate("Member", {
        "email": "a@x", "name": "Ann", "code": "C7",
        "notes": [{"text": "one", "memberId": "forged"}, {"text": "two"}],
        "badges": {"label": "gold"},
        "profile": {"bio": "hi"},
    }, ALICE)
    assert [s["model"] for s in out["steps"]] == ["Member", "Badge", "Note", "Note", "Profile"]
    member = out["steps"][0]["doc"]["_id"]
    # The caller may not write the link; the core sets it after the caller's data is filtered.
    assert rows(session, "Note", "text memberId") == [
        {"_id": "id3", "text": "one", "memberId": member},
        {"_id": "id4", "text": "two", "memberId": member}]
    assert rows(session, "Badge", "label memberCode") == [
        {"_id": "id2", "label": "gold", "memberCode": "C7"}]
    assert rows(session, "Profile", "bio memberId") == [
        {"_id": "id5", "bio": "hi", "memberId": member}]
    # Again with the same key: the member and its profile are updated, not duplicated.
    session.mutate("Member", {"email": "a@x", "name": "Anna", "profile": {"bio": "yo"}}, ALICE)
    assert rows(session, "Member", "name") == [{"_id": member, "name": "Anna"}]
    assert rows(session, "Profile", "bio memberId") == [
        {"_id": "id5", "bio": "yo", "memberId": member}]


@pytest.mark.parametrize("second, error", [
    # The database refuses it: its table holds a unique key the model does not declare.
    ("two", WriteError),
    # The translation refuses it.
    (2, RuntimeError),
])
def test_mutate_rolls_everything_back_when_a_step_fails(session, second, error):
    db = session.db
    strict = {**NOTE, "indexes": [{"keys": {"text": 1}, "options": {"unique": True}}]}
    ddl.install(db, [strict], replace=True)
    db.execute(*ddl.insert_document(db.backend, NOTE, {"_id": "taken", "text": "two"}))
    before = {m["name"]: rows(session, m["name"], "") for m in MODELS}
    with pytest.raises(error):
        # Steps: the member, note one, note two (refused), note three.
        session.mutate("Member", {"email": "a@x", "notes": [
            {"text": "one"}, {"text": second}, {"text": "three"}]})
    assert {m["name"]: rows(session, m["name"], "") for m in MODELS} == before


def test_mutate_refuses_a_link_whose_value_is_unknown(session):
    with pytest.raises(RuntimeError) as e:
        session.mutate("Member", {"email": "a@x", "badges": [{"label": "gold"}]})
    assert str(e.value) == ("模型 Member 的关系 \"badges\" 以 code 关联，但父文档数据中没有 code "
                            "的值：无法关联子文档")
    assert rows(session, "Member", "") == []


@pytest.mark.parametrize("text", [t for t in HOSTILE if "," not in t.values[0]])
def test_hostile_names_and_values_in_upserts(db, text):
    key = "k" + text
    parent = {"name": "H", "collection": "c" + text, "idPrefix": "h", "timestamps": False,
              "fields": {key: "string", "other": "string"},
              "indexes": [{"keys": {key: 1}, "options": {"unique": True}}],
              "relations": {"kids": {"model": "K", "type": "many", "localField": key,
                                     "foreignField": "up" + text}}}
    kid = {"name": "K", "collection": "d" + text, "idPrefix": "k", "timestamps": False,
           "fields": {"up" + text: "string", "v": "string"}}
    reg = tamarind_py.Registry()
    reg.register(parent)
    reg.register(kid)
    ddl.install(db, [parent, kid, SENTINEL], replace=True)
    db.execute(*ddl.insert_document(db.backend, SENTINEL, {"_id": "s", "v": "kept"}))
    s = Session(reg, db, clock=lambda: 1, new_id=ids_counter())
    made = s.upsert("H", {key: text}, {key: text, "other": text})
    assert made == {"_id": "id1", key: text, "other": text}
    assert s.upsert("H", {"$or": [{key: text}], "other": text}, {"other": text + "!"}) == {
        **made, "other": text + "!"}
    s.mutate("H", {key: text, "kids": [{"v": text}, {"_id": text, "v": text}]})
    assert rows(s, "K", "v") == sorted(
        [{"_id": "id4", "v": text}, {"_id": text, "v": text}], key=lambda d: d["_id"])
    linked = db.query(f"SELECT {q(db, 'up' + text)} AS u FROM {q(db, 'd' + text)}")
    assert linked == [{"u": text}, {"u": text}]
    assert s.query("H { _id other }") == [{"_id": "id1", "other": text + "!"}]
    assert sentinel_intact(db)


def test_declared_unique_indexes_are_created_even_with_long_names(db):
    model = {"name": "L", "collection": "l" * 58, "idPrefix": "l", "timestamps": False,
             "fields": {"a": "string", "b": "int", "j": "object"},
             "indexes": [{"keys": {"a": 1}, "options": {"unique": True}},
                         {"keys": {"b": 1}, "options": {"unique": True}},
                         {"keys": {"a": 1, "b": 1}}]}
    reg = tamarind_py.Registry()
    reg.register(model)
    ddl.install(db, [model], replace=True)
    s = Session(reg, db, new_id=ids_counter())
    s.insert("L", {"a": "x", "b": 1})
    for dup in ({"a": "x", "b": 2}, {"a": "y", "b": 1}):
        with pytest.raises(WriteError):
            s.insert("L", dup)
    assert s.upsert("L", {"b": 3}, {"a": "z"}) == reg.apply_write_defaults(
        "L", {"_id": "id4", "a": "z", "b": 3})
    with pytest.raises(ValueError, match="'j' is an object or array field"):
        ddl.create_unique_indexes(db.backend, {**model, "indexes": [
            {"keys": {"j": 1}, "options": {"unique": True}}]})


def test_mutate_supplies_identifiers_for_non_object_elements(session):
    out = session.mutate("Member", {"email": "a@x", "notes": [7, None, "x"]})
    member = out["steps"][0]["doc"]["_id"]
    assert [s["model"] for s in out["steps"]] == ["Member", "Note", "Note"]
    assert [n["memberId"] for n in rows(session, "Note", "memberId")] == [member, member]


def test_mutate_by_id_and_unique_key(session):
    made = session.mutate("Member", {"_id": "m1", "email": "a@x", "name": "Ann"}, ALICE)
    assert made["steps"][0]["doc"]["_id"] == "m1"
    # Matched through either key: the stored document is updated, nothing is added.
    session.mutate("Member", {"_id": "m1", "email": "a@x", "name": "Anna"}, ALICE)
    session.mutate("Member", {"_id": "m9", "email": "a@x", "code": "c"}, ALICE)
    assert rows(session, "Member", "email name code") == [
        {"_id": "m1", "email": "a@x", "name": "Anna", "code": "c"}]
    # Another owner's document holds the key: nothing is written.
    with pytest.raises(WriteError):
        session.mutate("Member", {"_id": "m2", "email": "a@x", "name": "Bob"}, BOB)
    session.mutate("Member", {"_id": "m2", "email": "b@x"}, BOB)
    assert rows(session, "Member", "email name createdBy") == [
        {"_id": "m1", "email": "a@x", "name": "Anna", "createdBy": "alice"},
        {"_id": "m2", "email": "b@x", "createdBy": "bob"}]
