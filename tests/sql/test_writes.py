"""Writes run on SQLite, PostgreSQL and MariaDB through the host: the rows they leave behind.

Each test builds its own small table; what is checked is what a later read (or the raw
`__present` column) shows, so every statement is judged by its effect, not its text.
"""
import pytest

import tamarind_py
from tamarind_host import ddl
from tamarind_host.session import Session, WriteError

# Every case runs on Session and on AsyncSession.
pytestmark = pytest.mark.usefixtures("session_kind")

from test_hostile_sql import HOSTILE, SENTINEL, q, sentinel_intact

TASK = {"name": "Task", "collection": "tasks", "idPrefix": "t", "timestamps": False,
        "write": ["creator"],
        "fields": {"title": "string", "status": "string", "n": "int", "score": "number",
                   "done": "boolean", "tags": "array", "meta": {"type": "object"},
                   "createdBy": "string"}}

ALICE = {"userId": "alice", "roles": ["member"]}
BOB = {"userId": "bob", "roles": ["member"]}

ROWS = [
    {"_id": "a1", "title": "one", "status": "open", "n": 1, "createdBy": "alice"},
    {"_id": "a2", "title": "two", "status": "open", "n": 2, "createdBy": "alice"},
    {"_id": "b1", "title": "three", "status": "open", "n": 3, "createdBy": "bob"},
]


def ids_counter():
    n = iter(range(1, 10**6))
    return lambda model: f"id{next(n)}"


@pytest.fixture
def session(db):
    reg = tamarind_py.Registry()
    reg.register(TASK)
    ddl.install(db, [TASK], replace=True, archive_twins=True)
    s = Session(reg, db, clock=lambda: 1000, new_id=ids_counter())
    s.insert_many("Task", ROWS)
    return s


def all_docs(s, model="Task"):
    docs = s.query(f"{model} {{ _id title status n score done tags meta createdBy }}")
    return sorted(docs, key=lambda d: d["_id"])


def present(s, _id):
    db = s.db
    rows = db.query(f"SELECT {q(db, '__present')} AS p FROM {q(db, 'tasks')} "
                    f"WHERE {q(db, '_id')} = {db.placeholder(1)}", [_id])
    return rows[0]["p"]


def test_insert_round_trip(session):
    doc = {"_id": "x", "title": "it's", "n": -5, "score": 1.5, "done": False, "tags": [1, "a"],
           "meta": {"k": [None, True]}, "status": None, "undeclared": 1}
    shown = session.insert("Task", doc)
    # As a read would show it: declared fields the data leaves out or null get their defaults.
    assert shown == session.registry.apply_write_defaults("Task", doc)
    stored = next(d for d in all_docs(session) if d["_id"] == "x")
    assert stored == {k: v for k, v in doc.items() if k != "undeclared"}
    assert present(session, "x") == ",_id,done,meta,n,score,status,tags,title,"


def test_single_update_changes_one_row_and_reads_it_back(session):
    # All three match; the update moves the one it changes out of the filter.
    got = session.update("Task", {"status": "open"}, {"$set": {"status": "closed"}})
    assert got["status"] == "closed"
    docs = all_docs(session)
    assert [d["status"] for d in docs].count("closed") == 1
    # An update's result carries the write-side defaults, as an insert's does.
    stored = next(d for d in docs if d["_id"] == got["_id"])
    assert got == session.registry.apply_write_defaults("Task", stored)
    assert session.update("Task", {"status": "gone"}, {"$set": {"n": 1}}) is None


def test_present_keeps_one_entry_per_field(session):
    for _ in range(3):
        session.update("Task", {"_id": "a1"}, {"$set": {"score": 2.5, "n": 4}})
    assert present(session, "a1") == ",_id,createdBy,status,title,n,score,"
    session.update("Task", {"_id": "a1"}, {"$unset": {"score": 1}, "$inc": {"n": 1}})
    assert present(session, "a1") == ",_id,createdBy,status,title,n,"
    doc = next(d for d in all_docs(session) if d["_id"] == "a1")
    assert doc["n"] == 5 and "score" not in doc


@pytest.mark.parametrize("update, message", [
    ({"$set": {"meta.k": 1}}, "translate: SQL 后端不支持写入嵌套路径 meta.k（拒绝静默丢弃）"),
    ({"$set": {"n": "x"}}, "写入 Task 的字段 n：值类型不符（声明 int，实际 string）"),
    ({"$set": {"n": 1.5}}, "写入 Task 的字段 n：值类型不符（声明 int，实际 number）"),
    ({"$set": {"n": 2**63}}, "写入 Task 的字段 n：整数超出 64 位有符号范围"),
    ({"$set": {"tags": {"a": 1}}}, "写入 Task 的字段 tags：值类型不符（声明 array，实际 object）"),
    ({"$inc": {"title": 1}}, "写入 Task 的字段 title：值类型不符（声明 string，实际 number）"),
    ({"$inc": {"n": "1"}}, "translate: $inc 的值必须是数字: n"),
    ({"$inc": {"meta": 1}},
     "SQL 后端不支持对 object/array 字段 \"meta\" 执行 $inc（JSON 列无法数值自增）"),
    ({"$push": {"tags": 1}}, "translate: 不支持的操作符 $push（写路径仅支持 $set/$inc/$unset）"),
    ({"$set": {"n": 1}, "$unset": {"n": 1}}, "translate: 字段 n 出现在多个更新操作符中"),
])
def test_bad_update_writes_nothing(session, update, message):
    before = all_docs(session)
    for call in (lambda: session.update("Task", {"_id": "a1"}, update),
                 lambda: session.update_many("Task", {"n": {"$gte": 0}}, update)):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == message
    assert all_docs(session) == before


@pytest.mark.parametrize("docs, error", [
    ([{"_id": "new", "n": "many"}], "写入 Task 的字段 n：值类型不符（声明 int，实际 string）"),
    ([{"_id": "new"}, {"_id": "new2", "done": 1}],
     "写入 Task 的字段 done：值类型不符（声明 boolean，实际 number）"),
    ([{"_id": "new"}, {"_id": 5}], "写入 Task 的字段 _id：值类型不符（需为字符串，实际 number）"),
    ([{"_id": "new"}, {"_id": "a1", "title": "dup"}], WriteError),
])
def test_bad_insert_writes_nothing(session, docs, error):
    before = all_docs(session)
    with pytest.raises(RuntimeError if isinstance(error, str) else error) as e:
        session.insert_many("Task", docs)
    if isinstance(error, str):
        assert str(e.value) == error
    else:
        assert e.value.model == "Task" and e.value.field == "_id"
        assert e.value.reason.startswith("unique key conflict")
    assert all_docs(session) == before


def test_set_of_null_is_skipped(session):
    # Kept as the SQL write translation defines it: null in $set assigns nothing.
    got = session.update("Task", {"_id": "a1"}, {"$set": {"title": None, "score": 3.5}})
    assert got["title"] == "one" and got["score"] == 3.5


def test_creator_writes_only_own_documents(session):
    # Bob's probe finds one of his own documents first when the condition reaches only his;
    # the write is then held to his documents.
    assert session.remove("Task", {"title": "three"}, BOB) == 1
    with pytest.raises(RuntimeError, match="ERR_PERMISSION:无删除权限"):
        session.remove("Task", {"status": "open"}, BOB)
    # Alice's probe meets her own document: only her rows go, however wide the condition.
    session.insert("Task", {"_id": "b2", "status": "open", "createdBy": "bob"})
    assert session.remove("Task", {"status": "open"}, ALICE) == 2
    assert [d["_id"] for d in all_docs(session)] == ["b2"]
    archived = all_docs(session, "TaskDeleted")
    assert [d["_id"] for d in archived] == ["a1", "a2", "b1"]
    with pytest.raises(RuntimeError, match="ERR_PERMISSION:无批量写入权限"):
        session.update_many("Task", {"status": "open"}, {"n": 9}, ALICE)


def test_update_by_creator_is_held_to_own_document(session):
    got = session.update("Task", {"n": {"$gte": 1}}, {"$set": {"title": "mine"}}, ALICE)
    assert got["createdBy"] == "alice"
    titles = {d["_id"]: d["title"] for d in all_docs(session)}
    assert titles["b1"] == "three"


def test_update_many_and_plain_updates(session):
    assert session.update_many("Task", {"createdBy": "alice"}, {"$inc": {"n": 10}}) == 2
    assert [d["n"] for d in all_docs(session)] == [11, 12, 3]
    got = session.update("Task", {"_id": "b1"}, {"title": "T", "_id": "zz", "status": None})
    assert got["_id"] == "b1" and got["title"] == "T" and got["status"] == "open"


def test_remove_archives_and_deletes_together(session):
    db = session.db
    with pytest.raises(RuntimeError, match="ERR_PERMISSION:无批量写入权限"):
        session.remove("Task", {})
    assert session.remove("Task", {"title": "missing"}) == 0
    db.execute(f"DROP TABLE {q(db, 'tasks_deleted')}")
    with pytest.raises(WriteError):
        session.remove("Task", {"status": "open"})
    # The archive copy failed, so nothing was deleted either.
    assert len(all_docs(session)) == 3


@pytest.mark.parametrize("text", HOSTILE)
def test_hostile_names_in_writes(db, text):
    field = "k" + text
    model = {"name": "H", "collection": "c" + text, "idPrefix": "h", "timestamps": False,
             "fields": {field: "string", "other": "string", "j": "object"}}
    reg = tamarind_py.Registry()
    reg.register(model)
    ddl.install(db, [model, SENTINEL], replace=True, archive_twins=True)
    db.execute(*ddl.insert_document(db.backend, SENTINEL, {"_id": "s", "v": "kept"}))
    s = Session(reg, db, clock=lambda: 1, new_id=ids_counter())
    rows = [{"_id": text, field: text, "other": "o", "j": {text: text}},
            {"_id": "2", field: "x", "other": "o2"}]
    if "," in text:
        # A comma cannot be told apart inside the list of present fields: refused, not mangled.
        with pytest.raises(RuntimeError, match="字段名含逗号"):
            s.insert_many("H", rows)
        assert sentinel_intact(db)
        return
    s.insert_many("H", rows)
    got = s.update("H", {field: text}, {"$set": {field: text + text, "j": {text: 1}},
                                        "$unset": {"other": 1}})
    # The unset field comes back with its write-side default, never with its old value.
    assert got == {"_id": text, field: text + text, "j": {text: 1}, "other": ""}
    assert s.update_many("H", {"_id": {"$in": ["2", text]}}, {"$set": {"other": text}}) == 2
    assert s.remove("H", {field: "x"}) == 1
    left = db.query(f"SELECT {q(db, '_id')} AS i, {q(db, 'other')} AS o, "
                    f"{q(db, '__present')} AS p FROM {q(db, 'c' + text)}")
    assert left == [{"i": text, "o": text, "p": f",_id,j,{field},other,"}]
    assert sentinel_intact(db)


CALC = {"name": "Calc", "collection": "calc", "idPrefix": "c", "timestamps": False,
        "fields": {"qty": {"type": "int", "default": 5}, "label": "string"},
        "computes": {"double": {"fn": True, "depends": ["qty"]}}}


def test_insert_returns_defaults_and_synchronous_columns(db):
    reg = tamarind_py.Registry()
    reg.register(CALC)
    reg.set_fn("double", lambda d: d["qty"] * 2)
    ddl.install(db, [CALC], replace=True)
    s = Session(reg, db, clock=lambda: 1000, new_id=ids_counter())
    one = s.insert("Calc", {})
    many = s.insert_many("Calc", [{"qty": 3}, {"_id": "own", "label": "x"}])
    assert one == {"_id": "id1", "qty": 5, "label": "", "double": 10}
    assert many == [{"_id": "id2", "qty": 3, "label": "", "double": 6},
                    {"_id": "own", "qty": 5, "label": "x", "double": 10}]
    # A later read agrees on the default and the column.
    read = s.query("Calc { _id qty double }")
    assert sorted((d["_id"], d["qty"], d["double"]) for d in read) == [
        ("id1", 5, 10), ("id2", 3, 6), ("own", 5, 10)]


# Members may write both, but read neither the sealed model nor another member's ledger rows.
SEALED = {"name": "Sealed", "collection": "sealed", "idPrefix": "s", "timestamps": False,
          "read": ["admin"], "write": ["member"], "fields": {"text": "string", "k": "string"},
          "indexes": [{"keys": {"k": 1}, "options": {"unique": True}}]}
LEDGER = {"name": "Ledger", "collection": "ledger", "idPrefix": "l", "timestamps": False,
          "read": ["creator"], "write": ["member", "creator"],
          "fields": {"text": "string", "createdBy": "string"}}


@pytest.fixture
def unreadable(db):
    reg = tamarind_py.Registry()
    for m in (SEALED, LEDGER):
        reg.register(m)
    ddl.install(db, [SEALED, LEDGER], replace=True)
    s = Session(reg, db, clock=lambda: 1000, new_id=ids_counter())
    s.insert_many("Sealed", [{"_id": "s1", "text": "secret", "k": "a"}])
    s.insert_many("Ledger", [{"_id": "l1", "text": "alice's", "createdBy": "alice"},
                             {"_id": "l2", "text": "bob's", "createdBy": "bob"}])
    return s


@pytest.mark.parametrize("write, shown", [
    (lambda s, ctx: s.update("Sealed", {"_id": "s1"}, {"$set": {"k": "b"}}, ctx), None),
    (lambda s, ctx: s.upsert("Sealed", {"k": "a"}, {"k": "a"}, ctx), None),
    (lambda s, ctx: s.upsert("Sealed", {"k": "z"}, {"k": "z", "text": "new"}, ctx), None),
    (lambda s, ctx: s.mutate("Sealed", {"k": "z"}, ctx)["steps"][0]["doc"], None),
    (lambda s, ctx: s.update("Ledger", {"_id": "l2"}, {"$set": {"text": "b"}}, ctx), None),
    (lambda s, ctx: s.upsert("Ledger", {"_id": "l2"}, {"text": "b"}, ctx), None),
    # The caller's own document comes back.
    (lambda s, ctx: s.update("Ledger", {"_id": "l1"}, {"$set": {"text": "a"}}, ctx),
     {"_id": "l1", "text": "a", "createdBy": "alice"}),
    (lambda s, ctx: s.upsert("Ledger", {"_id": "l9"}, {"text": "n"}, ctx),
     {"_id": "l9", "text": "n", "createdBy": "alice"}),
])
def test_a_write_returns_nothing_the_caller_may_not_read(unreadable, write, shown):
    assert write(unreadable, ALICE) == shown
    # The write itself happened, and the system context sees it.
    assert write(unreadable, tamarind_py.system_context()) is not None


# ---------------------------------------------------------------------------------------------
# insert_many runs one statement text over many rows; the rows it leaves and the documents it
# answers are those of the planned insertMany command run as multi-row INSERTs.

ROAD = {"name": "Road", "collection": "road", "idPrefix": "r",
        "read": ["member", "creator"], "write": ["member", "creator"],
        "fields": {"s": "string", "i": "int", "f": "number", "b": "boolean", "a": "array",
                   "o": "object", "d": "date", "createdBy": "string",
                   "q": {"type": "int", "default": 3},
                   "secret": {"type": "string", "read": ["admin"]}},
        "computes": {"twice": {"fn": True, "depends": ["q"]}}}
MEMBER = {"userId": "m1", "roles": ["member"]}
MULTI_ROW_LIMIT = 30000
WIDE = {f"extra{i}": i for i in range(MULTI_ROW_LIMIT // 3)}


def road_registry():
    reg = tamarind_py.Registry()
    reg.register(ROAD)
    reg.set_fn("twice", lambda d: (d.get("q") or 0) * 2)
    return reg


def by_command(db, reg, docs, ctx):
    """The insert as the planned command runs: plan_insert_many, its documents in multi-row
    INSERTs of at most MULTI_ROW_LIMIT bound values in one transaction, the returned documents
    without the fields the caller may not read."""
    new_id = ids_counter()
    ids = [new_id("Road") for d in docs if not (isinstance(d, dict) and d.get("_id"))]
    plan = reg.plan_insert_many("Road", docs, 1000, ids, ctx)
    command = plan["command"]
    with db.transaction():
        written = command["docs"] if command else []
        step = max(1, MULTI_ROW_LIMIT // (max(map(len, written), default=0) + 2))
        for at in range(0, len(written), step):
            out = reg.dialect_translate(db.backend, {**command, "docs": written[at:at + step]})
            for stmt in out["stmts"]:
                db.run(stmt["text"], stmt["params"])
    readable = reg.readable_fields("Road", ctx)
    hidden = set() if readable is None else set(ROAD["fields"]) - set(readable)
    return [{k: v for k, v in doc.items() if k not in hidden} for doc in plan["returns"]]


def stored(db):
    return db.query(f"SELECT * FROM {q(db, 'road')} ORDER BY {q(db, '_id')}")


@pytest.mark.parametrize("docs, ctx", [
    ([], None),
    ([{"s": "é\u2028'x\"", "i": -3, "f": 1.0, "b": True, "a": [1, "two", None, {"n": 1.5}],
       "o": {"k": {"z": [True]}, "": "empty key"}, "d": 1700000000000, "extra": [1]},
      {"_id": "own", "s": None, "i": 2**62, "f": 0.1, "b": False, "createdAt": 5},
      {"q": 0, "o": {}, "a": [], "f": -0.0},
      {"_id": "zz", "createdBy": "someone", "updatedAt": 1}, None],
     None),
    # A member: the secret is neither written nor answered, the member owns what it writes.
    ([{"s": "a", "secret": "x"}, {"_id": "m2", "createdBy": "", "i": 7}], MEMBER),
    # Runs of a few documents each, each run with the columns its own documents fill.
    ([{"_id": "w1", "s": "x", **WIDE}, {"_id": "w2", "b": True}, {"_id": "w3", "s": None},
      {"_id": "w4", **WIDE}, {"_id": "w5", "s": "y", "i": 1}], None),
])
def test_insert_many_stores_what_the_command_stores(db, docs, ctx):
    reg = road_registry()
    ddl.install(db, [ROAD], replace=True)
    want = by_command(db, reg, docs, ctx)
    want_rows = stored(db)
    ddl.install(db, [ROAD], replace=True)
    got = Session(reg, db, clock=lambda: 1000, new_id=ids_counter()).insert_many("Road", docs,
                                                                                  ctx)
    # repr, not ==: 1, 1.0 and True are different values in a row.
    assert repr(stored(db)) == repr(want_rows)
    assert repr(got) == repr(want)
    assert len(want_rows) == len(docs)


@pytest.mark.parametrize("docs", [
    [{"_id": "new"}, {"_id": "a1", "s": "dup"}],
    [{"_id": "x1"}, {"_id": "x2"}, {"_id": "x1"}],
    [{"_id": "y1"}, {"_id": "y2", "i": 1.5}],
    [{"_id": f"z{i}", **WIDE} for i in range(4)] + [{"_id": "a1"}],
])
def test_a_refused_insert_many_fails_as_the_command_does(db, docs):
    reg = road_registry()
    ddl.install(db, [ROAD], replace=True)
    db.execute(*ddl.insert_document(db.backend, ROAD, {"_id": "a1", "s": "kept"}))
    before = stored(db)
    with pytest.raises(Exception) as want:
        by_command(db, reg, docs, None)
    assert stored(db) == before
    with pytest.raises(Exception) as got:
        Session(reg, db, clock=lambda: 1000, new_id=ids_counter()).insert_many("Road", docs)
    assert stored(db) == before
    if isinstance(got.value, WriteError):
        # The database's own refusal, as the multi-row statement met it.
        assert got.value.field == "_id" and got.value.reason.startswith("unique key conflict")
        assert str(got.value.__cause__) == str(want.value)
    else:
        assert type(got.value) is type(want.value) and str(got.value) == str(want.value)
