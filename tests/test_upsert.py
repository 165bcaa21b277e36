"""Upsert and nested-mutation planning, and the SQL forms of an upsert."""
import pytest

from tamarind_py import system_context

from checks import fails, registry_of, same

USER = {"name": "User", "collection": "users", "idPrefix": "u", "write": ["creator"],
        "fields": {"email": "string", "name": "string", "createdBy": "string",
                   "org": "string", "nick": "string", "role": {"type": "string", "write": ["admin"]}},
        "indexes": [{"keys": {"email": 1}, "options": {"unique": True}},
                    {"keys": {"org": 1, "nick": 1}, "options": {"unique": 1}},
                    {"keys": {"name": 1}}],
        "relations": {
            "posts": {"model": "Post", "type": "many", "foreignField": "userId"},
            "profile": {"model": "Profile", "type": "one", "foreignField": "userId"},
            "tags": {"model": "Tag", "type": "many", "localField": "email",
                     "foreignField": "owner"},
            "secrets": {"model": "Post", "type": "many", "foreignField": "userId",
                        "read": ["admin"]},
            "odd": {"model": "Post", "type": "graph", "foreignField": "userId"}}}
# The link is not the caller's to write.
POST = {"name": "Post", "collection": "posts", "idPrefix": "p", "timestamps": False,
        "fields": {"text": "string", "userId": {"type": "string", "write": ["admin"]}},
        "relations": {"notes": {"model": "Tag", "type": "many", "foreignField": "owner"}}}
PROFILE = {"name": "Profile", "collection": "profiles", "idPrefix": "f", "timestamps": False,
           "fields": {"bio": "string", "userId": "string"},
           "relations": {"tags": {"model": "Tag", "type": "many", "foreignField": "owner"}}}
TAG = {"name": "Tag", "collection": "tags", "idPrefix": "", "timestamps": False,
       "fields": {"label": "string", "owner": "string"}}
PLAIN = {"name": "Plain", "collection": "plain", "timestamps": False,
         "fields": {"createdAt": "number", "a": "string"}}
LOCKED = {"name": "Locked", "collection": "locked", "idPrefix": "l", "write": [],
          "fields": {"a": "string"}}

MEMBER = {"userId": "u1", "roles": ["member"]}
ANON = {"roles": ["member"]}
GUEST = {"userId": "g", "roles": ["guest"]}
ADMIN = {"userId": "root", "roles": ["admin"]}
NO_WRITE = "ERR_PERMISSION:无写入权限"
AFTER = {"returnDocument": "after", "upsert": True}
BRANCHES = ("upsert 条件的 $or 有多个分支：每个分支须恰为一个已声明唯一键的等值条件，且与插入的文档取值一致"
            "（拒绝静默降级）")


@pytest.fixture(scope="module")
def reg():
    return registry_of([USER, POST, PROFILE, TAG, PLAIN, LOCKED])


def upsert_cmd(collection, filter, update, options=AFTER):
    return {"collection": collection, "filter": filter, "kind": "findOneAndUpdate",
            "namespace": None, "options": options, "source": "default", "update": update}


# ---------------------------------------------------------------------------------------------
# plan_upsert


@pytest.mark.parametrize("model, condition, data, options, ctx, filter, update, opts", [
    ("User", {"email": "e"}, {"_id": "k1", "name": "a"}, None, None, {"email": "e"},
     {"$set": {"name": "a", "updatedAt": 9}, "$setOnInsert": {"_id": "k1", "createdAt": 9}},
     AFTER),
    # A blank _id is dropped and no identifier is generated in its place.
    ("User", {"email": "e"}, {"_id": "  ", "name": "a"}, None, None, {"email": "e"},
     {"$set": {"name": "a", "updatedAt": 9}, "$setOnInsert": {"createdAt": 9}}, AFTER),
    # The condition names the document: no identifier either.
    ("User", {"_id": "k9"}, {"name": "a"}, None, None, {"_id": "k9"},
     {"$set": {"name": "a", "updatedAt": 9}, "$setOnInsert": {"createdAt": 9}}, AFTER),
    ("User", {"email": "e"}, {"createdAt": 5, "name": None}, {"returnNew": False, "sort": 1},
     None, {"email": "e"},
     {"$set": {"updatedAt": 9}, "$setOnInsert": {"_id": "new", "createdAt": 5}},
     {"returnDocument": "before", "upsert": True}),
    # Without timestamps createdAt is an ordinary field and is written.
    ("Plain", {"_id": "x"}, {"createdAt": 5, "a": None}, None, None, {"_id": "x"},
     {"$set": {"createdAt": 5}}, AFTER),
    ("Plain", {"_id": "x"}, {"a": None}, None, None, {"_id": "x"}, {"$set": {}}, AFTER),
    # The created document is the caller's, never a value taken from an _id.
    ("User", {"email": "e"}, {"_id": "k1", "role": "boss"}, None, ADMIN, {"email": "e"},
     {"$set": {"role": "boss", "updatedAt": 9},
      "$setOnInsert": {"_id": "k1", "createdAt": 9, "createdBy": "root"}}, AFTER),
    ("User", {"_id": "k1"}, {"createdBy": "other"}, None, ADMIN, {"_id": "k1"},
     {"$set": {"createdBy": "other", "updatedAt": 9}, "$setOnInsert": {"createdAt": 9}}, AFTER),
    ("User", {"_id": "k1"}, {}, None, system_context(), {"_id": "k1"},
     {"$set": {"updatedAt": 9}, "$setOnInsert": {"createdAt": 9}}, AFTER),
    # An owner-only writer is held to its own documents.
    ("User", {"email": "e"}, {"name": "a", "role": "boss", "createdBy": "u1"}, None, MEMBER,
     {"$and": [{"email": "e"}, {"createdBy": "u1"}]},
     {"$set": {"name": "a", "updatedAt": 9},
      "$setOnInsert": {"_id": "new", "createdAt": 9, "createdBy": "u1"}}, AFTER),
])
def test_plan_upsert(reg, model, condition, data, options, ctx, filter, update, opts):
    got = reg.plan_upsert(model, condition, data, options, 9, "new", ctx)
    collection = {"User": "users", "Plain": "plain"}[model]
    same(got, {"command": upsert_cmd(collection, filter, update, opts)})


@pytest.mark.parametrize("model, condition, ctx, message", [
    ("User", {"email": "e"}, GUEST, NO_WRITE),
    ("User", {"email": "e"}, ANON, NO_WRITE),
    ("Locked", {"_id": "a"}, MEMBER, NO_WRITE),
    ("Nope", {"_id": "a"}, None, "Schema 未注册: Nope"),
    ("User", {"$where": "1"}, None, "条件包含被拒绝的操作符 $where（服务端执行类，命中拒绝名单）：请改用结构化条件"),
])
def test_plan_upsert_refusals(reg, model, condition, ctx, message):
    fails(lambda: reg.plan_upsert(model, condition, {"a": "x"}, None, 1, "n", ctx), message)


def test_upsert_context_gate():
    r = registry_of([USER], require_context=True)
    fails(lambda: r.plan_upsert("User", {"email": "e"}, {}, None, 1, "n"),
          "ERR_NO_CONTEXT:require_context 已开启，调用必须携带用户上下文（内部调用请传 "
          "{\"internal\": true}）")
    r = registry_of([USER], profile="text2query")
    fails(lambda: r.plan_mutation("User", {}, 1, []), "ERR_TEXT2QUERY:text2query 档必须携带用户上下文")


# ---------------------------------------------------------------------------------------------
# plan_mutation


def steps_of(plan):
    return [(s["model"], s["command"]["kind"], s["command"].get("filter"),
             s["command"].get("doc") or s["command"]["update"]) for s in plan["steps"]]


def test_mutation_expands_in_order_and_links_children(reg):
    plan = reg.plan_mutation("User", {
        "email": "e", "name": "n",
        "posts": [{"text": "a", "userId": "forged", "notes": {"label": "x", "_id": "t1"}},
                  None, 7],
        "profile": {"bio": "b", "tags": [{"label": "not expanded"}]},
        "tags": {"_id": "t2", "label": "l"},
    }, 3, ["u9", "p1", "p2", "f1"], MEMBER)
    same(plan["degraded"], [])
    same(steps_of(plan), [
        ("User", "findOneAndUpdate", {"$and": [{"$or": [{"email": "e"}]}, {"createdBy": "u1"}]},
         {"$set": {"email": "e", "name": "n", "updatedAt": 3},
          "$setOnInsert": {"_id": "u9", "createdAt": 3, "createdBy": "u1"}}),
        # The caller's own userId is dropped by its rights; the link is the core's.
        ("Post", "insertOne", None, {"_id": "p1", "text": "a", "userId": "{{step.0._id}}"}),
        ("Tag", "findOneAndUpdate", {"$or": [{"_id": "t1"}]},
         {"$set": {"label": "x", "owner": "{{step.1._id}}"}, "$setOnInsert": {"_id": "t1"}}),
        ("Post", "insertOne", None, {"_id": "p2", "userId": "{{step.0._id}}"}),
        ("Profile", "findOneAndUpdate", {"userId": "{{step.0._id}}"},
         {"$set": {"bio": "b", "userId": "{{step.0._id}}"}, "$setOnInsert": {"_id": "f1"}}),
        # Linked by the parent's email, which is known before anything runs.
        ("Tag", "findOneAndUpdate", {"$or": [{"_id": "t2"}]},
         {"$set": {"label": "l", "owner": "e"}, "$setOnInsert": {"_id": "t2"}}),
    ])


def test_mutation_candidates_and_identifiers(reg):
    plan = reg.plan_mutation("User", {"_id": "k", "email": "  ", "org": "o", "nick": "n",
                                      "name": "x"}, 1, [], None)
    same(plan["steps"][0]["command"]["filter"], {"$or": [{"_id": "k"}, {"nick": "n", "org": "o"}]})
    fails(lambda: reg.plan_mutation("User", {"posts": [{}, {}]}, 1, ["u1", "p1"], None),
          "Host 供给的 newId 数量不足")


def test_mutation_skips_unreadable_relations(reg):
    plan = reg.plan_mutation("User", {"email": "e", "secrets": [{"text": "s"}]}, 1, ["u"],
                             MEMBER)
    same(plan["degraded"], [{
        "code": "relationSkipped", "layer": "mutation",
        "message": "模型 User 的关系 \"secrets\" 不可读（read 权限不通过），其写入数据已跳过",
        "hint": "授予该关系 read 权限；如需该情形显式报错，请在应用层先校验权限"}])
    assert [s["model"] for s in plan["steps"]] == ["User"]


@pytest.mark.parametrize("data, ctx, message", [
    ([1], None, "mutation 数据必须是对象"),
    ({"odd": {}}, None,
     "关系 \"odd\" 的 rel_type \"graph\" 不被支持（仅支持 one / many；D2：绝不静默跳过）"),
    ({"tags": [{"label": "x"}]}, None,
     "模型 User 的关系 \"tags\" 以 email 关联，但父文档数据中没有 email 的值：无法关联子文档"),
    ({"posts": [{"text": "x"}]}, GUEST, NO_WRITE),
    ({"email": "e"}, ANON, NO_WRITE),
])
def test_mutation_refusals(reg, data, ctx, message):
    fails(lambda: reg.plan_mutation("User", data, 1, ["a", "b", "c"], ctx), message)


# ---------------------------------------------------------------------------------------------
# The SQL form of an upsert


def translated(reg, backend, filter, update):
    return reg.dialect_translate(backend, upsert_cmd("users", filter, update))["stmts"]


def test_upsert_sql_forms(reg):
    update = {"$set": {"name": "n"}, "$setOnInsert": {"_id": "k"}}
    pg = translated(reg, "postgres", {"email": "e"}, update)
    assert [s["text"] for s in pg] == [
        'INSERT INTO "users" AS t ("_id", "email", "name", "__present") VALUES ($1, $2, $3, $4) '
        'ON CONFLICT ("email") DO UPDATE SET "name" = $5, "__present" = REPLACE(COALESCE('
        "NULLIF(t.\"__present\", ',,'), ','), $6, ',') || $7 RETURNING \"_id\", \"createdAt\", "
        '"createdBy", "email", "name", "nick", "org", "role", "updatedAt", "__present"']
    same(pg[0]["params"], ["k", "e", "n", ",_id,email,name,", "n", ",name,", "name,"])
    sqlite = translated(reg, "sqlite", {"$or": [{"email": "e"}], "name": "m"}, update)
    assert sqlite[0]["text"].startswith(
        'INSERT INTO "users" AS t ("_id", "email", "name", "__present") VALUES (?, ?, ?, ?) '
        'ON CONFLICT ("email") DO UPDATE SET "name" = ?, ')
    # The rest of the condition guards the update of the stored row.
    assert " WHERE " in sqlite[0]["text"] and sqlite[0]["params"][-2:] == ["e", "m"]
    mysql = translated(reg, "mysql", {"_id": "k"}, update)
    assert [s["isWrite"] for s in mysql] == [False, True, False]
    assert mysql[1]["text"].startswith(
        "INSERT INTO `users` (`_id`, `name`, `__present`) VALUES (?, ?, ?) ON DUPLICATE KEY "
        "UPDATE `_id` = IF((@__tam_upserted := (`users`.`_id` = ?)), "
        "(@__tam_upserted_row := `_id`), `_id`), `name` = IF(@__tam_upserted, ?, `name`)")
    # Read back by primary key: the stored row's, or the inserted one's.
    assert mysql[2]["text"].endswith(
        "WHERE t.`_id` = COALESCE(@__tam_upserted_row, ?) AND @__tam_upserted = 1")
    same(mysql[2]["params"], ["k"])


@pytest.mark.parametrize("filter, update, message", [
    ([], {"$set": {"name": "n"}}, "upsert 需要条件对象"),
    ({"$text": "x"}, {"$set": {"name": "n"}}, "upsert 需要唯一键条件（_id 或 unique 索引字段）"),
    ({"email": {"$in": ["e"]}}, {"$set": {"name": "n"}}, "upsert 条件 email 需为等值（唯一键）条件"),
    ({"email": None}, {"$set": {"name": "n"}}, "upsert 条件 email 需为等值（唯一键）条件"),
    ({"org": "o"}, {"$set": {"name": "n"}},
     "upsert 条件 (org) 未覆盖任何已声明的唯一键（_id 或 unique 索引）：数据库无法以其判定冲突"),
    ({"name": "n"}, {"$set": {"email": "x"}},
     "upsert 条件 (name) 未覆盖任何已声明的唯一键（_id 或 unique 索引）：数据库无法以其判定冲突"),
    # Several branches: each one declared unique key, with the values the insert writes.
    ({"$or": [{"_id": "k"}, {"email": "e"}]}, {"$set": {"email": "x"}, "$setOnInsert": {"_id": "k"}},
     BRANCHES),
    ({"$or": [{"_id": "k"}, {"name": "n"}]}, {"$set": {"name": "n"}, "$setOnInsert": {"_id": "k"}},
     BRANCHES),
    ({"$or": [{"_id": "k"}, {"email": "e", "name": "n"}]},
     {"$set": {"name": "n", "email": "e"}, "$setOnInsert": {"_id": "k"}}, BRANCHES),
    ({"$or": [{"_id": "k"}, {"email": "e"}], "$and": [{"$or": [{"_id": "k"}, {"email": "e"}]}]},
     {"$set": {"email": "e"}, "$setOnInsert": {"_id": "k"}}, BRANCHES),
    ({"_id": "k"}, {"$setOnInsert": {"name": "n"}}, "upsert 无冲突更新字段"),
    ({"_id": "k"}, {"$set": {"name": "n"}, "$inc": {"n": 1}},
     "translate: upsert 仅支持 $set/$setOnInsert（$inc 拒绝静默丢弃）"),
    ({"email": "e"}, {"$set": {"email": "f"}, "$setOnInsert": {"_id": "k"}},
     "translate: upsert 不能改写冲突目标的唯一键 email"),
    ({"email": "e"}, {"$set": {"name": "n"}},
     "upsert 的插入分支没有 _id：请在条件或数据中提供 _id，或为 schema 配置 idPrefix"),
])
@pytest.mark.parametrize("backend", ["postgres", "mysql", "sqlite"])
def test_upsert_sql_refusals(reg, backend, filter, update, message):
    fails(lambda: translated(reg, backend, filter, update), message)


def test_unique_pair_is_a_target(reg):
    stmts = translated(reg, "postgres", {"org": "o", "nick": "n"},
                       {"$set": {"name": "x"}, "$setOnInsert": {"_id": "k"}})
    assert 'ON CONFLICT ("nick", "org")' in stmts[0]["text"]


def test_upsert_through_any_of_several_keys(reg):
    # The first stored document any branch matches is updated; when none was, the insert runs,
    # and a conflict of it writes nothing.
    update = {"$set": {"email": "e", "name": "n"}, "$setOnInsert": {"_id": "k"}}
    pg = translated(reg, "postgres", {"$or": [{"_id": "k"}, {"email": "e"}]}, update)
    assert [s["text"].split(" ")[0] for s in pg] == ["UPDATE", "INSERT"]
    assert 'WHERE (t."_id" = $7 OR t."email" = $8) LIMIT 1)' in pg[0]["text"]
    assert pg[1]["text"].startswith('INSERT INTO "users" ("_id", "email", "name", "__present") '
                                    "VALUES ($1, $2, $3, $4) ON CONFLICT DO NOTHING RETURNING ")
    mysql = translated(reg, "mysql", {"$or": [{"_id": "k"}, {"email": "e"}]}, update)
    assert mysql[3]["text"] == ("INSERT INTO `users` (`_id`, `email`, `name`, `__present`) "
                                "SELECT ?, ?, ?, ? FROM DUAL WHERE @__tam_row IS NULL")
    assert mysql[4]["text"].endswith("WHERE t.`_id` = ? AND @__tam_row IS NULL")
