"""Commands translated to SQL: one table per construct with each backend's exact text and params.

A refusal is an expected outcome like any other and is compared with its full message. What the
SQL returns on real databases is tested in tests/sql/; here the text itself is the contract.
"""
import json
import re

import pytest

from checks import fails, registry_of, same

SCHEMAS = [
    {"name": "User", "collection": "users", "timestamps": False,
     "fields": {"name": "string", "age": "number", "active": "boolean", "tags": "array",
                "profile": "object", "orgId": "string", "tagIds": "array"},
     "relations": {
         "org": {"model": "Org", "type": "one", "localField": "orgId", "foreignField": "_id"},
         "posts": {"model": "Post", "foreignField": "authorId"},
         "tagList": {"model": "Tag", "localField": "tagIds", "foreignField": "_id"},
         "ghost": {"model": "Nowhere", "foreignField": "userId"},
     },
     "computes": {
         "postCount": {"agg": {"$count": "posts"}},
         "likeSum": {"agg": {"$sum": "posts.likes"}},
         "likeAvg": {"agg": {"$avg": "posts.likes"}},
         "likeMin": {"agg": {"$min": "posts.likes"}},
         "metaSum": {"agg": {"$sum": "posts.meta"}},
         "ghostCount": {"agg": {"$count": "ghost"}},
         "label": {"fn": True},
     }},
    {"name": "Post", "collection": "posts", "timestamps": False,
     "fields": {"title": "string", "likes": "int", "published": "bool", "authorId": "string",
                "meta": "object"},
     "relations": {
         "author": {"model": "User", "type": "one", "localField": "authorId",
                    "foreignField": "_id"},
         "comments": {"model": "Comment", "foreignField": "postId"},
     }},
    {"name": "Comment", "collection": "comments", "timestamps": False,
     "fields": {"body": "string", "postId": "string"}},
    # Type names other than "array"/"object" are plain columns; "bool" matches in any case.
    {"name": "Org", "collection": "orgs", "timestamps": False,
     "fields": {"name": "string", "verified": "Boolean", "extra": "Object"}},
    {"name": "Tag", "collection": "tags", "namespace": "lib", "timestamps": False,
     "fields": {"label": "string"}},
    # One structural schema and one tenant schema on the same collection.
    {"name": "Doc", "collection": "docs", "timestamps": False, "fields": {"x": "string"}},
    {"name": "Doc2", "collection": "docs", "namespace": "t2", "timestamps": False,
     "fields": {"y": "string"}},
    # Only tenant schemas: no structural declaration to fall back on.
    {"name": "Shared1", "collection": "shared", "namespace": "n1", "timestamps": False},
    {"name": "Shared2", "collection": "shared", "namespace": "n2", "timestamps": False},
    {"name": "Odd", "collection": 'we"ir`d', "timestamps": False,
     "fields": {'co"l': "string", "c`l": "string"}},
    {"name": "Remote", "collection": "users", "datasource": "pg1", "namespace": 'sch"ema',
     "timestamps": False, "fields": {"r": "string"}},
]

BACKENDS = ["mysql", "postgres", "sqlite"]
UNSUPPORTED_TYPE = "不支持的 Python 类型（需为 None/bool/int/float/str/list/tuple/dict）"
NO_KIND = "translate: 未支持的命令 kind = "
STAGE = "SQL 后端暂不支持的聚合阶段 "
SORT_REASON = "$sort 字段无法映射到有效列，需 Host 侧兜底排序"


@pytest.fixture(scope="module")
def registry():
    return registry_of(SCHEMAS)




def one(registry, backend, cmd):
    out = registry.dialect_translate(backend, cmd)
    assert len(out["stmts"]) == 1
    return out["stmts"][0], out


def check(registry, backend, cmd, text, params=()):
    stmt, out = one(registry, backend, cmd)
    assert stmt["text"] == text
    same(stmt["params"], list(params))
    return out


def by_backend(mysql, postgres, sqlite=None):
    """Expected values per backend; SQLite defaults to the PostgreSQL text with ? placeholders."""
    if sqlite is None:
        sqlite = re.sub(r"\$\d+", "?", postgres)
    return {"mysql": mysql, "postgres": postgres, "sqlite": sqlite}


def users(**cmd):
    return {"collection": "users", **cmd}


def agg(*stages, **cmd):
    return {"kind": "aggregate", "collection": "users", "pipeline": list(stages), **cmd}


def lookup(frm, as_, *pipeline):
    stage = {"from": frm, "as": as_}
    if pipeline:
        stage["pipeline"] = list(pipeline)
    return {"$lookup": stage}


def column(alias, path, *, is_array=False, one=False, ones=(), always=False, bool_=False,
           json_=False):
    return {"alias": alias, "always": always, "bool": bool_, "isArray": is_array, "json": json_,
            "one": one, "ones": list(ones), "path": list(path), "subShape": None}


def sort_notes(*keys):
    warnings = [f"$sort 字段 {k} 无法映射到有效列（未知字段 / object·array 字段 / 无对应 $lookup），"
                "未下推排序" for k in keys]
    unsupported = [{"code": "sortField", "field": k, "reason": SORT_REASON} for k in keys]
    return warnings, unsupported


# ---------------------------------------------------------------------------------------------
# Backend names

@pytest.mark.parametrize("backend, canonical", [
    ("mysql", "mysql"), ("MySQL", "mysql"), ("MYSQL", "mysql"),
    ("pg", "postgres"), ("PG", "postgres"), ("pG", "postgres"),
    ("postgres", "postgres"), ("Postgres", "postgres"),
    ("postgresql", "postgres"), ("PostgreSQL", "postgres"), ("POSTGRESQL", "postgres"),
    ("sqlite", "sqlite"), ("SQLite", "sqlite"), ("SQLITE", "sqlite"),
])
def test_backend_spellings(registry, backend, canonical):
    class Name(str):
        pass

    want = by_backend("SELECT COUNT(*) FROM `users` t", 'SELECT COUNT(*) FROM "users" t')
    for name in (backend, Name(backend)):
        out = check(registry, name, users(kind="countDocuments"), want[canonical])
        assert out["backend"] == canonical


@pytest.mark.parametrize("backend", [
    "mongo", "MONGO", "mariadb", "postgre", "sqlite3", "", " pg", "pg ", "ＰＧ", "İ", "my sql",
])
def test_unknown_backend_is_named_as_given(registry, backend):
    fails(lambda: registry.dialect_translate(backend, users(kind="find")),
          f"不支持的后端: {backend}")


@pytest.mark.parametrize("backend", [None, 1, b"pg", ["pg"], 1.5])
def test_backend_must_be_text(registry, backend):
    with pytest.raises(TypeError) as e:
        registry.dialect_translate(backend, users(kind="find"))
    assert "backend" in str(e.value)


@pytest.mark.parametrize("backend, cmd, exc, message", [
    # the backend is parsed before the command is converted or dispatched
    ("mongo", {1, 2}, RuntimeError, "不支持的后端: mongo"),
    ("mongo", {"kind": "find", "filter": {"a": {1}}}, RuntimeError, "不支持的后端: mongo"),
    ("mongo", {"kind": "insertOne"}, RuntimeError, "不支持的后端: mongo"),
    ("mongo", None, RuntimeError, "不支持的后端: mongo"),
    ("pg", {1, 2}, TypeError, UNSUPPORTED_TYPE),
    ("pg", users(kind="find", filter={"name": b"x"}), TypeError, UNSUPPORTED_TYPE),
    ("pg", users(kind="find", filter={"age": 10 ** 400}), TypeError, "整数超出 valuekit 可表示范围"),
])
def test_backend_checked_before_command(registry, backend, cmd, exc, message):
    fails(lambda: registry.dialect_translate(backend, cmd), message, exc)


# ---------------------------------------------------------------------------------------------
# The output object

@pytest.mark.parametrize("backend", BACKENDS)
def test_output_of_count_and_delete(registry, backend):
    table = by_backend("`users`", '"users"')[backend]
    delete = by_backend("DELETE t FROM `users` AS t", 'DELETE FROM "users" AS t')[backend]
    for cmd, stmt in [
        (users(kind="countDocuments"),
         {"isWrite": False, "params": [], "returning": [],
          "rowShape": {"columns": [], "present": ""},
          "text": f"SELECT COUNT(*) FROM {table} t"}),
        (users(kind="deleteMany"),
         {"isWrite": True, "params": [], "returning": [], "rowShape": None, "text": delete}),
    ]:
        out = registry.dialect_translate(backend, cmd)
        same(out, {"backend": backend, "stmts": [stmt], "unsupported": [], "warnings": []})
        assert list(out) == ["backend", "stmts", "unsupported", "warnings"]
        assert list(out["stmts"][0]) == ["isWrite", "params", "returning", "rowShape", "text"]


def test_find_row_shape(registry):
    stmt, out = one(registry, "sqlite", users(
        kind="find", projection={"name": 1, "active": 1, "tags": 1, "profile.city": 1}))
    assert stmt["text"] == ('SELECT t."_id", t."active", t."name", (t."profile" -> ?) AS '
                            '"profile_city", t."tags", t.__present AS __present FROM "users" t')
    same(stmt["params"], ['$."city"'])
    assert stmt["isWrite"] is False and stmt["returning"] == []
    same(stmt["rowShape"], {"columns": [
        column("_id", ["_id"]),
        column("active", ["active"], bool_=True),
        column("name", ["name"]),
        column("profile_city", ["profile", "city"], json_=True),
        column("tags", ["tags"], json_=True),
    ], "present": "__present"})
    assert list(stmt["rowShape"]["columns"][0]) == [
        "alias", "always", "bool", "isArray", "json", "one", "ones", "path", "subShape"]
    assert out["warnings"] == [] and out["unsupported"] == []


def test_aggregate_row_shape(registry):
    stmt, _ = one(registry, "sqlite", agg(
        {"$project": {"name": 1}},
        lookup("orgs", "org"),
        lookup("posts", "posts", lookup("comments", "comments")),
        lookup("posts", "_postCount")))
    assert stmt["text"] == (
        'SELECT t."_id", t."name", r0."_id" AS "org_0__id", r0."extra" AS "org_0_extra", '
        'r0."name" AS "org_0_name", r0."verified" AS "org_0_verified", '
        'r0."__present" AS "org_0___present", r1."_id" AS "posts_1__id", '
        'r1."authorId" AS "posts_1_authorId", r1."likes" AS "posts_1_likes", '
        'r1."meta" AS "posts_1_meta", r1."published" AS "posts_1_published", '
        'r1."title" AS "posts_1_title", r1."__present" AS "posts_1___present", '
        'r2."_id" AS "comments_2__id", r2."body" AS "comments_2_body", '
        'r2."postId" AS "comments_2_postId", r2."__present" AS "comments_2___present", '
        'COALESCE(a0."v", 0) AS "postCount", t.__present AS __present FROM "users" t '
        'LEFT JOIN "orgs" r0 ON r0."_id" = t."orgId" '
        'LEFT JOIN "posts" r1 ON r1."authorId" = t."_id" '
        'LEFT JOIN "comments" r2 ON r2."postId" = r1."_id" '
        'LEFT JOIN (SELECT c."authorId" AS "fk", COUNT(*) AS "v" FROM "posts" c '
        'GROUP BY c."authorId") a0 ON a0."fk" = t."_id"')
    org = {"is_array": True, "one": True, "ones": [True]}
    posts = {"is_array": True, "ones": [False]}
    comments = {"is_array": True, "ones": [False, False]}
    same(stmt["rowShape"], {"columns": [
        column("_id", ["_id"]),
        column("name", ["name"]),
        column("org_0__id", ["org", "_id"], **org),
        column("org_0_extra", ["org", "extra"], **org),
        column("org_0_name", ["org", "name"], **org),
        column("org_0_verified", ["org", "verified"], bool_=True, **org),
        column("org_0___present", ["org", "__present"], **org),
        column("posts_1__id", ["posts", "_id"], **posts),
        column("posts_1_authorId", ["posts", "authorId"], **posts),
        column("posts_1_likes", ["posts", "likes"], **posts),
        column("posts_1_meta", ["posts", "meta"], json_=True, **posts),
        column("posts_1_published", ["posts", "published"], bool_=True, **posts),
        column("posts_1_title", ["posts", "title"], **posts),
        column("posts_1___present", ["posts", "__present"], **posts),
        column("comments_2__id", ["posts", "comments", "_id"], **comments),
        column("comments_2_body", ["posts", "comments", "body"], **comments),
        column("comments_2_postId", ["posts", "comments", "postId"], **comments),
        column("comments_2___present", ["posts", "comments", "__present"], **comments),
        column("postCount", ["postCount"], always=True),
    ], "present": "__present"})


# ---------------------------------------------------------------------------------------------
# Command dispatch and bad commands

NO_UPDATE = "没有提供要更新的字段"
UNLOCATED = "Schema 未定位（source = default, namespace = None, collection = ）"


@pytest.mark.parametrize("cmd, message", [
    ([], NO_KIND),
    ([{"kind": "find"}], NO_KIND),
    ("find", NO_KIND),
    (None, NO_KIND),
    (5, NO_KIND),
    (1.5, NO_KIND),
    (True, NO_KIND),
    ({}, NO_KIND),
    (users(), NO_KIND),
    (users(kind=None), NO_KIND),
    (users(kind=5), NO_KIND),
    (users(kind=["find"]), NO_KIND),
    (users(kind=""), NO_KIND),
    (users(kind="remove"), NO_KIND + "remove"),
    (users(kind="Find"), NO_KIND + "Find"),
    (users(kind="find "), NO_KIND + "find "),
    (users(kind="count"), NO_KIND + "count"),
    (users(kind="updateOne"), NO_KIND + "updateOne"),
    (users(kind="deleteOne"), NO_KIND + "deleteOne"),
    (users(kind="insertMany", docs=[]), "insertMany 无文档"),
    (users(kind="insertMany"), "insertMany 无文档"),
    (users(kind="insertMany", docs=[{"nope": 1}]), "insertMany 无标量可写字段"),
    (users(kind="updateMany", filter={}, update={}), NO_UPDATE),
    (users(kind="updateMany", filter={}, update=[]), "update 必须是对象"),
    (users(kind="findOneAndUpdate"), NO_UPDATE),
    ({"kind": "insertOne"}, UNLOCATED),
])
def test_command_kind_refused(registry, cmd, message):
    fails(lambda: registry.dialect_translate("sqlite", cmd), message)


@pytest.mark.parametrize("kind", ["find", "findOne", "countDocuments", "aggregate", "deleteMany"])
@pytest.mark.parametrize("where, message", [
    ({}, "Schema 未定位（source = default, namespace = None, collection = ）"),
    ({"collection": 5}, "Schema 未定位（source = default, namespace = None, collection = ）"),
    ({"collection": ["users"]}, "Schema 未定位（source = default, namespace = None, collection = ）"),
    ({"collection": "Users"}, "Schema 未定位（source = default, namespace = None, collection = Users）"),
    ({"collection": "users", "source": "nope"},
     "Schema 未定位（source = nope, namespace = None, collection = users）"),
    ({"collection": "docs", "source": "pg1", "namespace": "t2"},
     'Schema 未定位（source = pg1, namespace = Some("t2"), collection = docs）'),
    ({"collection": "nothing", "namespace": 'a"b\\c'},
     'Schema 未定位（source = default, namespace = Some("a\\"b\\\\c"), collection = nothing）'),
    ({"collection": "shared"},
     "命令定位 (default, None, shared) 存在多个结构 schema（多租户 override 需唯一的 "
     "(source, collection) 结构声明）"),
    ({"collection": "shared", "namespace": "n3"},
     '命令定位 (default, Some("n3"), shared) 存在多个结构 schema（多租户 override 需唯一的 '
     "(source, collection) 结构声明）"),
    ({"collection": "shared", "namespace": ""},
     "命令定位 (default, None, shared) 存在多个结构 schema（多租户 override 需唯一的 "
     "(source, collection) 结构声明）"),
])
def test_command_not_located(registry, kind, where, message):
    fails(lambda: registry.dialect_translate("pg", {"kind": kind, **where}), message)


@pytest.mark.parametrize("kind", ["find", "findOne", "countDocuments", "deleteMany"])
@pytest.mark.parametrize("value, type_name", [
    (5, "number"), (1.5, "number"), ("name", "string"), ([], "array"), ([{"name": "a"}], "array"),
    (True, "bool"),
])
def test_filter_must_be_object_or_null(registry, kind, value, type_name):
    fails(lambda: registry.dialect_translate("mysql", users(kind=kind, filter=value)),
          f"filter 必须是对象或 null，收到 {type_name}（拒绝静默按「无过滤」处理）")


def test_match_stage_must_be_object_or_null(registry):
    fails(lambda: registry.dialect_translate("pg", agg({"$match": "x"})),
          "filter 必须是对象或 null，收到 string（拒绝静默按「无过滤」处理）")


USERS_ALL = ('t."_id", t."active", t."age", t."name", t."orgId", t."profile", t."tagIds", '
             't."tags"')


@pytest.mark.parametrize("cmd, select", [
    # a projection that is not an object selects every declared field
    (users(kind="find"), USERS_ALL),
    (users(kind="find", projection=None), USERS_ALL),
    (users(kind="find", projection=["name"]), USERS_ALL),
    (users(kind="find", projection="name"), USERS_ALL),
    (users(kind="find", projection=1), USERS_ALL),
    (users(kind="find", filter=None), USERS_ALL),
    # a pipeline that is not an array is an empty pipeline
    (agg(), USERS_ALL),
    (users(kind="aggregate"), USERS_ALL),
    (users(kind="aggregate", pipeline={"$match": {"name": "a"}}), USERS_ALL),
    (users(kind="aggregate", pipeline="[]"), USERS_ALL),
    (users(kind="aggregate", pipeline=None), USERS_ALL),
])
def test_non_object_parts_read_as_absent(registry, cmd, select):
    check(registry, "postgres", cmd,
          f'SELECT {select}, t.__present AS __present FROM "users" t')


# ---------------------------------------------------------------------------------------------
# Quoting and table names

@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("where, mysql, other", [
    ({"collection": "users"}, "`users`", '"users"'),
    ({"collection": "users", "source": 5}, "`users`", '"users"'),
    ({"collection": "users", "source": "default"}, "`users`", '"users"'),
    # the command's namespace names the physical schema; an empty one removes it
    ({"collection": "users", "namespace": "tenant1"}, "`tenant1`.`users`", '"tenant1"."users"'),
    ({"collection": "users", "namespace": ""}, "`users`", '"users"'),
    ({"collection": "users", "namespace": 5}, "`users`", '"users"'),
    ({"collection": "users", "namespace": None}, "`users`", '"users"'),
    ({"collection": "tags"}, "`lib`.`tags`", '"lib"."tags"'),
    ({"collection": "tags", "namespace": "lib"}, "`lib`.`tags`", '"lib"."tags"'),
    ({"collection": "tags", "namespace": ""}, "`tags`", '"tags"'),
    ({"collection": "tags", "namespace": ["lib2"]}, "`lib`.`tags`", '"lib"."tags"'),
    ({"collection": "tags", "namespace": "lib2"}, "`lib2`.`tags`", '"lib2"."tags"'),
    ({"collection": "docs", "namespace": "t2"}, "`t2`.`docs`", '"t2"."docs"'),
    ({"collection": "docs", "namespace": "t9"}, "`t9`.`docs`", '"t9"."docs"'),
    ({"collection": "shared", "namespace": "n2"}, "`n2`.`shared`", '"n2"."shared"'),
    ({"collection": 'we"ir`d'}, '`we"ir``d`', '"we""ir`d"'),
    ({"collection": "users", "namespace": 'a"b`c'}, '`a"b``c`.`users`', '"a""b`c"."users"'),
    ({"collection": "users", "source": "pg1"}, '`sch"ema`.`users`', '"sch""ema"."users"'),
    ({"collection": "users", "source": "pg1", "namespace": ""}, "`users`", '"users"'),
])
def test_table_reference(registry, backend, where, mysql, other):
    table = mysql if backend == "mysql" else other
    check(registry, backend, {"kind": "countDocuments", **where},
          f"SELECT COUNT(*) FROM {table} t")
    delete = f"DELETE t FROM {table} AS t" if backend == "mysql" else f"DELETE FROM {table} AS t"
    check(registry, backend, {"kind": "deleteMany", **where}, delete)


@pytest.mark.parametrize("namespace, text", [
    (None, 'SELECT t."_id", t."x", t.__present AS __present FROM "docs" t'),
    ("t2", 'SELECT t."_id", t."y", t.__present AS __present FROM "t2"."docs" t'),
    # an unknown tenant uses the structural schema under its own namespace
    ("t9", 'SELECT t."_id", t."x", t.__present AS __present FROM "t9"."docs" t'),
    ("", 'SELECT t."_id", t."x", t.__present AS __present FROM "docs" t'),
])
def test_tenant_picks_the_schema(registry, namespace, text):
    cmd = {"kind": "find", "collection": "docs"}
    if namespace is not None:
        cmd["namespace"] = namespace
    check(registry, "postgres", cmd, text)


def test_quoted_columns(registry):
    cmd = {"kind": "find", "collection": 'we"ir`d', "filter": {'co"l': "v"}}
    want = by_backend(
        'SELECT t.`_id`, t.`c``l`, t.`co"l`, t.__present AS __present FROM `we"ir``d` t '
        'WHERE t.`co"l` = ?',
        'SELECT t."_id", t."c`l", t."co""l", t.__present AS __present FROM "we""ir`d" t '
        'WHERE t."co""l" = $1')
    for backend in BACKENDS:
        check(registry, backend, cmd, want[backend], ["v"])


# ---------------------------------------------------------------------------------------------
# LIMIT and OFFSET

PROJECT_NAME = {"$project": {"name": 1}}
NAME_ONLY = by_backend(
    "SELECT t.`_id`, t.`name`, t.__present AS __present FROM `users` t",
    'SELECT t."_id", t."name", t.__present AS __present FROM "users" t')


@pytest.mark.parametrize("stages, mysql, postgres, sqlite, params", [
    ([{"$limit": 10}], " LIMIT ?", " LIMIT $1", " LIMIT ?", [10]),
    ([{"$skip": 20}], " LIMIT 18446744073709551615 OFFSET ?", " OFFSET $1", " LIMIT -1 OFFSET ?",
     [20]),
    ([{"$limit": 10}, {"$skip": 20}], " LIMIT ? OFFSET ?", " LIMIT $1 OFFSET $2",
     " LIMIT ? OFFSET ?", [10, 20]),
    ([{"$skip": 20}, {"$limit": 10}], " LIMIT ? OFFSET ?", " LIMIT $1 OFFSET $2",
     " LIMIT ? OFFSET ?", [10, 20]),
    ([], "", "", "", []),
    ([{"$skip": 0}], "", "", "", []),
    ([{"$skip": -3}], "", "", "", []),
    ([{"$skip": 0}, {"$limit": 0}], " LIMIT ?", " LIMIT $1", " LIMIT ?", [0]),
    ([{"$skip": 1}], " LIMIT 18446744073709551615 OFFSET ?", " OFFSET $1", " LIMIT -1 OFFSET ?",
     [1]),
    # later stages win; a value that is not a 64-bit signed integer resets
    ([{"$limit": 5}, {"$limit": 8}], " LIMIT ?", " LIMIT $1", " LIMIT ?", [8]),
    ([{"$limit": 5}, {"$limit": 5.0}], "", "", "", []),
    ([{"$limit": 5}, {"$limit": "5"}], "", "", "", []),
    ([{"$limit": 5}, {"$limit": None}], "", "", "", []),
    ([{"$limit": 5}, {"$limit": 2 ** 64 - 1}], "", "", "", []),
    ([{"$limit": 5}, {"$limit": 2 ** 63}], "", "", "", []),
    ([{"$limit": 2 ** 63 - 1}], " LIMIT ?", " LIMIT $1", " LIMIT ?", [2 ** 63 - 1]),
    ([{"$skip": 5}, {"$skip": 2.0}], "", "", "", []),
    ([{"$skip": 5}, {"$skip": True}], "", "", "", []),
    ([{"$skip": 5}, {"$limit": 3}, {"$skip": [1]}], " LIMIT ?", " LIMIT $1", " LIMIT ?", [3]),
])
def test_limit_offset(registry, stages, mysql, postgres, sqlite, params):
    tail = {"mysql": mysql, "postgres": postgres, "sqlite": sqlite}
    for backend in BACKENDS:
        check(registry, backend, agg(PROJECT_NAME, *stages), NAME_ONLY[backend] + tail[backend],
              params)


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("limit", [-1, -2 ** 63])
def test_negative_limit_refused(registry, backend, limit):
    fails(lambda: registry.dialect_translate(backend, agg(PROJECT_NAME, {"$limit": limit})),
          f"$limit 不能为负数（收到 {limit}）：拒绝翻译")
    # a relation's own $limit too: MongoDB refuses both
    fails(lambda: registry.dialect_translate(
        backend, agg(lookup("posts", "posts", {"$limit": limit}))),
        f"$limit 不能为负数（收到 {limit}）：拒绝翻译")


def test_match_sort_skip_limit_in_order(registry):
    cmd = {"kind": "aggregate", "collection": "users", "pipeline": [
        {"$project": {"name": 1}}, {"$match": {"a": 1}}, {"$sort": {"b": -1}}, {"$skip": 10},
        {"$limit": 5}]}
    want = by_backend(
        NAME_ONLY["mysql"] + " WHERE t.`a` = ? ORDER BY t.`b` DESC LIMIT ? OFFSET ?",
        NAME_ONLY["postgres"] + ' WHERE t."a" = $1 ORDER BY t."b" DESC NULLS LAST LIMIT $2 '
        "OFFSET $3",
        NAME_ONLY["sqlite"] + ' WHERE t."a" = ? ORDER BY t."b" DESC LIMIT ? OFFSET ?')
    for backend in BACKENDS:
        check(registry, backend, cmd, want[backend], [1, 5, 10])


# ---------------------------------------------------------------------------------------------
# find, findOne, countDocuments

@pytest.mark.parametrize("projection, select", [
    ({}, USERS_ALL),
    ({"name": 1}, 't."_id", t."name"'),
    ({"name": True}, 't."_id", t."name"'),
    ({"name": 2, "age": -1}, 't."_id", t."age", t."name"'),
    ({"_id": 0, "name": 1}, 't."name"'),
    ({"_id": False, "name": True}, 't."name"'),
    ({"_id": 0}, USERS_ALL[len('t."_id", '):]),
    # only the integer 0 and false leave _id out
    ({"_id": 0.0, "name": 1}, 't."_id", t."name"'),
    ({"_id": None, "name": 1}, 't."_id", t."name"'),
    ({"_id": 1, "name": 1}, 't."_id", t."name"'),
    # a listed _id keeps its place in key order
    ({"B": 1, "_id": 1}, 't."B", t."_id"'),
    # exclusions and non-integer values select nothing, so every field is selected
    ({"name": 0}, USERS_ALL),
    ({"name": 1.0}, USERS_ALL),
    ({"name": "yes", "age": 1}, 't."_id", t."age"'),
    # computed columns are not columns of the table
    ({"name": 1, "postCount": 1, "label": 1}, 't."_id", t."name"'),
    ({"label": 1}, 't."_id"'),
    # undeclared keys map like any field: a dotted one whose head is no JSON field is a column
    ({"x.y": 1, "Zed": 1}, 't."_id", t."Zed", t."x.y"'),
    ({"tags": 1, "profile": 1}, 't."_id", t."profile", t."tags"'),
])
def test_find_projection(registry, projection, select):
    check(registry, "postgres", users(kind="find", projection=projection),
          f'SELECT {select}, t.__present AS __present FROM "users" t')


def test_find_json_paths_bind_their_path(registry):
    cmd = users(kind="find", projection={"tags": 1, "profile.city": 1, "profile.geo.lat": 1},
                filter={"name": "a"})
    want = by_backend(
        "SELECT t.`_id`, JSON_EXTRACT(t.`profile`, ?) AS `profile_city`, "
        "JSON_EXTRACT(t.`profile`, ?) AS `profile_geo_lat`, t.`tags`, t.__present AS __present "
        "FROM `users` t WHERE t.`name` = ?",
        'SELECT t."_id", ((t."profile" #> $1::text[])::text) AS "profile_city", '
        '((t."profile" #> $2::text[])::text) AS "profile_geo_lat", t."tags", '
        't.__present AS __present FROM "users" t WHERE t."name" = $3',
        'SELECT t."_id", (t."profile" -> ?) AS "profile_city", (t."profile" -> ?) AS '
        '"profile_geo_lat", t."tags", t.__present AS __present FROM "users" t WHERE t."name" = ?')
    params = by_backend(['$."city"', '$."geo"."lat"', "a"], [["city"], ["geo", "lat"], "a"],
                        ['$."city"', '$."geo"."lat"', "a"])
    for backend in BACKENDS:
        check(registry, backend, cmd, want[backend], params[backend])


@pytest.mark.parametrize("projection, select, aliases", [
    ({"profile.city": 1, "profile_city": 1},
     '((t."profile" #> $1::text[])::text) AS "profile_city", t."profile_city" AS "__c2"',
     ["profile_city", "__c2"]),
    # 63 bytes is the longest alias every backend keeps
    ({"x" * 63: 1, "y" * 64: 1}, f't."{"x" * 63}", t."{"y" * 64}" AS "__c2"', ["x" * 63, "__c2"]),
    ({"名" * 21: 1, "名" * 22: 1}, f't."{"名" * 21}", t."{"名" * 22}" AS "__c2"',
     ["名" * 21, "__c2"]),
])
def test_find_alias_renamed_when_repeated_or_long(registry, projection, select, aliases):
    stmt, _ = one(registry, "postgres", users(kind="find", projection=projection))
    assert stmt["text"] == (f'SELECT t."_id", {select}, t.__present AS __present '
                            'FROM "users" t')
    assert [c["alias"] for c in stmt["rowShape"]["columns"]] == ["_id", *aliases]


@pytest.mark.parametrize("backend", BACKENDS)
def test_find_one_is_find(registry, backend):
    cmd = users(filter={"name": "a"}, projection={"name": 1, "profile.city": 1})
    find = registry.dialect_translate(backend, {**cmd, "kind": "find"})
    same(registry.dialect_translate(backend, {**cmd, "kind": "findOne"}), find)
    assert "LIMIT" not in find["stmts"][0]["text"]


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("cmd, text, params", [
    (users(filter={}), by_backend("SELECT COUNT(*) FROM `users` t",
                                  'SELECT COUNT(*) FROM "users" t'), []),
    # a projection has no place in a count
    (users(filter={"name": "a", "age": {"$gte": 18}}, projection={"name": 1}),
     by_backend("SELECT COUNT(*) FROM `users` t WHERE (t.`age` >= ? AND t.`name` = ?)",
                'SELECT COUNT(*) FROM "users" t WHERE (t."age" >= $1 AND t."name" = $2)'),
     [18, "a"]),
])
def test_count(registry, backend, cmd, text, params):
    out = check(registry, backend, {**cmd, "kind": "countDocuments"}, text[backend], params)
    same(out["stmts"][0]["rowShape"], {"columns": [], "present": ""})


U2 = ('对象字段 "profile" 的整值等值（U2）存在跨后端语义差异：{} 的对象比较键序无关，而 MongoDB 字段'
      "顺序敏感 / SQLite 保留键序 —— 可能命中更多行；不建议用于业务查询，建议改用对象点号路径（U3）")
REGEX_FLAGS = "$regex 的 $options 含后端 {} 无法表达的 flags（{}），相应语义无法生效（字段 {}）"
LONE_OPTIONS = "$options 出现在没有 $regex 的条件中（字段 {}），该修饰符无法生效"


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("kind", ["find", "countDocuments"])
def test_read_caveats_are_warnings(registry, backend, kind):
    cmd = users(kind=kind, projection={"name": 1},
                filter={"name": {"$regex": "a", "$options": "x"}, "profile": {"a": 1}})
    out = registry.dialect_translate(backend, cmd)
    assert out["warnings"] == [REGEX_FLAGS.format(backend, "x", "name"),
                               U2.format(backend)]
    assert out["unsupported"] == []


# ---------------------------------------------------------------------------------------------
# Aggregate: the stage walk

@pytest.mark.parametrize("stages, message", [
    ([{"$facet": {}}], STAGE + "$facet"),
    ([{"$replaceRoot": {"newRoot": "$org"}}], STAGE + "$replaceRoot"),
    ([{"$bucket": {}}], STAGE + "$bucket"),
    ([{"$count": "n"}], STAGE + "$count"),
    ([{"$zzz": 1, "$aaa": 2}], STAGE + "$aaa"),
    ([{}], STAGE + "?"),
    ([5], STAGE + "?"),
    (["$match"], STAGE + "?"),
    ([None], STAGE + "?"),
    ([[{"$match": {}}]], STAGE + "?"),
    ([PROJECT_NAME, {"$limit": 1}, {"$out": "x"}], STAGE + "$out"),
    ([{"$group": {"_id": "name"}}], "$group._id 仅支持字段引用，收到 name"),
    ([{"$group": {"_id": None}}, {"$facet": {}}],
     "SQL 后端无法翻译 $group 之后的 $facet 阶段（仅支持依次的 $match、$sort、$skip/$limit、$project），"
     "拒绝静默改变结果"),
    ([lookup("posts", "__rp0")], '关系聚合谓词 $lookup.as "__rp0" 形态非法'),
    # $unwind: only a top-level one-relation join, named by the path as written (a stage
    # without a string path names the empty path)
    ([lookup("orgs", "org"), {"$unwind": "$org"}],
     "SQL 后端不支持的 $unwind 路径 （非 one 关系 $lookup 产物）"),
    ([lookup("posts", "posts"), {"$unwind": {"path": "$posts"}}],
     "SQL 后端不支持的 $unwind 路径 $posts（非 one 关系 $lookup 产物）"),
    ([{"$unwind": {"path": "$org"}}, lookup("orgs", "org")],
     "SQL 后端不支持的 $unwind 路径 $org（非 one 关系 $lookup 产物）"),
    ([lookup("posts", "posts", lookup("users", "author")), {"$unwind": {"path": "$author"}}],
     "SQL 后端不支持的 $unwind 路径 $author（非 one 关系 $lookup 产物）"),
    ([lookup("orgs", "org"), {"$unwind": {"path": "$$org"}}],
     "SQL 后端不支持的 $unwind 路径 $$org（非 one 关系 $lookup 产物）"),
    ([lookup("orgs", "org"), {"$unwind": {"path": 5}}],
     "SQL 后端不支持的 $unwind 路径 （非 one 关系 $lookup 产物）"),
    # $addFields: only the columns of computed aggregate lookups
    ([{"$addFields": {}}], STAGE + "$addFields：拒绝静默忽略后返回未聚合的原始行"),
    ([{"$addFields": 5}], STAGE + "$addFields：拒绝静默忽略后返回未聚合的原始行"),
    ([{"$addFields": {"postCount": 1}}], STAGE + "$addFields：拒绝静默忽略后返回未聚合的原始行"),
    ([lookup("posts", "_postCount"), {"$addFields": {"postCount": 1, "x": 1}}],
     STAGE + "$addFields：拒绝静默忽略后返回未聚合的原始行"),
    ([{"$addFields": {"postCount": 1}}, lookup("posts", "_postCount")],
     STAGE + "$addFields：拒绝静默忽略后返回未聚合的原始行"),
    # joins and computed aggregates that cannot be built
    ([lookup("posts", "posts", {"$sort": {"meta": 1}}, {"$limit": 3})],
     "$lookup 关系 posts 的子 $sort 字段 meta 无法映射到本层标量列，窗口函数下推不支持"),
    ([lookup("posts", "posts", {"$sort": {"likes": 1, "meta.a": -1}}, {"$skip": 1})],
     "$lookup 关系 posts 的子 $sort 字段 meta.a 无法映射到本层标量列，窗口函数下推不支持"),
    ([lookup("x", "_ghostCount")],
     '计算列 "ghostCount" 的聚合关系 "ghost" 目标不可定位: Schema 未注册: Nowhere'),
    ([lookup("x", "_metaSum")], '计算列 "metaSum" 的聚合字段 meta 无法映射到关系 posts 的标量列'),
    # paging the root while sorting by a joined field would count joined rows
    ([lookup("orgs", "org"), {"$sort": {"org.name": 1}}, {"$limit": 2}],
     "SQL 后端无法在按关系字段 org.name 排序的同时对根文档分页（JOIN 行数不等于文档数），拒绝翻译"),
    ([lookup("posts", "posts"), {"$sort": {"posts.likes": -1}}, {"$skip": 2}],
     "SQL 后端无法在按关系字段 posts.likes 排序的同时对根文档分页（JOIN 行数不等于文档数），拒绝翻译"),
    ([lookup("tags", "tagList", {"$limit": 2})],
     "$lookup 关系 tagList 以数组字段关联，SQL 后端无法对其分页（窗口函数按子表键分区），拒绝翻译"),
])
def test_stage_refused(registry, stages, message):
    fails(lambda: registry.dialect_translate("mysql", agg(*stages)), message)


ORG_JOIN = ('SELECT t."_id", t."name", r0."_id" AS "org_0__id", r0."extra" AS "org_0_extra", '
            'r0."name" AS "org_0_name", r0."verified" AS "org_0_verified", r0."__present" AS '
            '"org_0___present", t.__present AS __present FROM "users" t LEFT JOIN "orgs" r0 ON '
            'r0."_id" = t."orgId"')


@pytest.mark.parametrize("stages, text, params", [
    # a stage is the first known key it holds, in a fixed order
    ([{"$sort": {"name": 1}, "$match": {"name": "a"}}],
     NAME_ONLY["postgres"] + ' WHERE t."name" = $1', ["a"]),
    ([{"$limit": 1, "$zzz": 1}], NAME_ONLY["postgres"] + " LIMIT $1", [1]),
    # $unwind of a top-level one-relation adds nothing
    ([lookup("orgs", "org"), {"$unwind": {"path": "$org", "preserveNullAndEmptyArrays": True}}],
     ORG_JOIN, []),
    ([lookup("orgs", "org"), {"$unwind": {"path": "org"}}], ORG_JOIN, []),
    # matches: every one in stage order, empty ones dropped, no added parentheses
    ([{"$match": {"name": "a"}}, {"$match": {}}, {"$match": None},
      {"$match": {"age": {"$gt": 1, "$lt": 9}}}],
     NAME_ONLY["postgres"] + ' WHERE t."name" = $1 AND (t."age" > $2 AND t."age" < $3)',
     ["a", 1, 9]),
    # a later $project replaces an earlier one; relations and lookup columns are not columns
    ([{"$project": {"age": 1}}, {"$project": {"name": 1, "posts": 1}}], NAME_ONLY["postgres"],
     []),
    ([{"$sort": 5}], NAME_ONLY["postgres"], []),
])
def test_stage_accepted(registry, stages, text, params):
    out = check(registry, "postgres", agg(PROJECT_NAME, *stages), text, params)
    assert out["warnings"] == [] and out["unsupported"] == []


# ---------------------------------------------------------------------------------------------
# Aggregate: sorting

@pytest.mark.parametrize("direction, word", [
    (-1, "DESC NULLS LAST"), (-5, "DESC NULLS LAST"), (-2 ** 63, "DESC NULLS LAST"),
    (1, "ASC NULLS FIRST"), (0, "ASC NULLS FIRST"), (-1.0, "ASC NULLS FIRST"),
    (-0.5, "ASC NULLS FIRST"), ("desc", "ASC NULLS FIRST"), ("-1", "ASC NULLS FIRST"),
    (True, "ASC NULLS FIRST"), (None, "ASC NULLS FIRST"), (2 ** 64 - 1, "ASC NULLS FIRST"),
    ({"$meta": "textScore"}, "ASC NULLS FIRST"),
])
def test_sort_direction(registry, direction, word):
    check(registry, "postgres", agg(PROJECT_NAME, {"$sort": {"age": direction}}),
          NAME_ONLY["postgres"] + f' ORDER BY t."age" {word}')


@pytest.mark.parametrize("stages, order, unpushed", [
    ([{"$sort": {"name": -1, "age": 1}}], 't."age" ASC NULLS FIRST, t."name" DESC NULLS LAST',
     []),
    ([{"$sort": {"zeta": 1}}], 't."zeta" ASC NULLS FIRST', []),
    ([{"$sort": {"a.b": 1}}], "", ["a.b"]),
    ([{"$sort": {"tags": 1}}], "", ["tags"]),
    ([{"$sort": {"profile": -1}}], "", ["profile"]),
    ([{"$sort": {"posts": 1}}], "", ["posts"]),
    # a relation not looked up holds nothing when the sort runs: the key orders nothing
    ([{"$sort": {"org.name": 1}}], "", []),
    ([{"$sort": {"tags": 1, "name": 1, "posts": -1}}], 't."name" ASC NULLS FIRST',
     ["posts", "tags"]),
    ([{"$sort": {"tags": 1}}, {"$sort": {"profile": 1}}], "", ["tags", "profile"]),
])
def test_sort_push_down(registry, stages, order, unpushed):
    out = check(registry, "postgres", agg(PROJECT_NAME, *stages),
                NAME_ONLY["postgres"] + (f" ORDER BY {order}" if order else ""))
    warnings, unsupported = sort_notes(*unpushed)
    assert out["warnings"] == warnings
    same(out["unsupported"], unsupported)


@pytest.mark.parametrize("sort, order, unpushed", [
    ({"org.name": -1, "org.x.y": 1},
     'r0."name" DESC NULLS LAST, r0."x.y" ASC NULLS FIRST', []),
    ({"org.extra": 1}, 'r0."extra" ASC NULLS FIRST', []),
    ({"org": 1, "org.name": 1}, 'r0."name" ASC NULLS FIRST', ["org"]),
])
def test_sort_by_joined_field(registry, sort, order, unpushed):
    out = check(registry, "postgres", agg(PROJECT_NAME, lookup("orgs", "org"), {"$sort": sort}),
                ORG_JOIN + f" ORDER BY {order}")
    warnings, unsupported = sort_notes(*unpushed)
    assert out["warnings"] == warnings
    same(out["unsupported"], unsupported)


def test_sort_by_joined_json_field_is_not_pushed(registry):
    out = registry.dialect_translate("postgres", agg(
        PROJECT_NAME, lookup("posts", "posts"), {"$sort": {"posts.meta": 1}}))
    assert "ORDER BY" not in out["stmts"][0]["text"]
    warnings, unsupported = sort_notes("posts.meta")
    assert out["warnings"] == warnings
    same(out["unsupported"], unsupported)


def test_sort_per_backend(registry):
    cmd = agg(PROJECT_NAME, {"$sort": {"name": -1, "tags": 1, "age": 1}})
    want = by_backend(" ORDER BY t.`age` ASC, t.`name` DESC",
                      ' ORDER BY t."age" ASC NULLS FIRST, t."name" DESC NULLS LAST',
                      ' ORDER BY t."age" ASC, t."name" DESC')
    warnings, unsupported = sort_notes("tags")
    for backend in BACKENDS:
        out = check(registry, backend, cmd, NAME_ONLY[backend] + want[backend])
        assert out["warnings"] == warnings
        same(out["unsupported"], unsupported)


# ---------------------------------------------------------------------------------------------
# Aggregate: joins

POSTS_COLUMNS = ('r0."_id" AS "posts_0__id", r0."authorId" AS "posts_0_authorId", '
                 'r0."likes" AS "posts_0_likes", r0."meta" AS "posts_0_meta", '
                 'r0."published" AS "posts_0_published", r0."title" AS "posts_0_title", '
                 'r0."__present" AS "posts_0___present"')
POSTS_JOIN = f'SELECT t."_id", t."name", {POSTS_COLUMNS}, t.__present AS __present FROM "users" t'
PAGED_ORDER = ' ORDER BY t."_id" ASC NULLS FIRST, r0."__rn" ASC NULLS FIRST'


def window(order='c."_id" ASC NULLS FIRST', where=""):
    return ('SELECT c.*, ROW_NUMBER() OVER (PARTITION BY c."authorId" ORDER BY '
            f'{order}) AS "__rn" FROM "posts" c{where}')


def lateral(tail, order='c."_id" ASC NULLS FIRST', where=""):
    return (f'LATERAL (SELECT c.*, ROW_NUMBER() OVER (ORDER BY {order}) AS "__rn" FROM "posts" c '
            f'WHERE c."authorId" = t."_id"{where} ORDER BY {order}{tail})')


def without_nulls_order(text):
    return text.replace(" NULLS FIRST", "").replace(" NULLS LAST", "")


LIKES_TITLE = 'c."likes" DESC NULLS LAST, c."title" ASC NULLS FIRST'


# Each case: the relation's sub-pipeline, its source numbering rows per parent key (MySQL,
# SQLite), its source reading each parent's rows (PostgreSQL), its params.
@pytest.mark.parametrize("sub, source, lateral_source, params", [
    ([{"$limit": 3}], f'(SELECT * FROM ({window()}) w WHERE w."__rn" <= 3)', lateral(" LIMIT 3"),
     []),
    ([{"$skip": 2}, {"$limit": 3}],
     f'(SELECT * FROM ({window()}) w WHERE w."__rn" > 2 AND w."__rn" <= 5)',
     lateral(" LIMIT 3 OFFSET 2"), []),
    ([{"$limit": 3}, {"$skip": 2}],
     f'(SELECT * FROM ({window()}) w WHERE w."__rn" > 2 AND w."__rn" <= 5)',
     lateral(" LIMIT 3 OFFSET 2"), []),
    ([{"$skip": 2}], f'(SELECT * FROM ({window()}) w WHERE w."__rn" > 2)', lateral(" OFFSET 2"),
     []),
    ([{"$skip": 0}], f"({window()})", lateral(""), []),
    ([{"$skip": 0}, {"$limit": 4}], f'(SELECT * FROM ({window()}) w WHERE w."__rn" <= 4)',
     lateral(" LIMIT 4"), []),
    # the first stage that carries an integer counts
    ([{"$limit": 1.5}, {"$limit": 4}, {"$limit": 9}],
     f'(SELECT * FROM ({window()}) w WHERE w."__rn" <= 4)', lateral(" LIMIT 4"), []),
    ([{"$limit": 2 ** 63 - 1}],
     f'(SELECT * FROM ({window()}) w WHERE w."__rn" <= 9223372036854775807)',
     lateral(" LIMIT 9223372036854775807"), []),
    # the upper bound is the limit plus the skip, whatever their size
    ([{"$skip": 2}, {"$limit": 2 ** 63 - 1}],
     f'(SELECT * FROM ({window()}) w WHERE w."__rn" > 2 AND w."__rn" <= 9223372036854775809)',
     lateral(" LIMIT 9223372036854775807 OFFSET 2"), []),
    ([{"$sort": {"likes": -1, "title": 1}}, {"$limit": 3}],
     "(SELECT * FROM (" + window(LIKES_TITLE) + ') w WHERE w."__rn" <= 3)',
     lateral(" LIMIT 3", LIKES_TITLE), []),
    # the first $sort counts, and only negative integers sort descending
    ([{"$sort": {"likes": -1.0}}, {"$sort": {"title": 1}}, {"$limit": 3}],
     "(SELECT * FROM (" + window('c."likes" ASC NULLS FIRST') + ') w WHERE w."__rn" <= 3)',
     lateral(" LIMIT 3", 'c."likes" ASC NULLS FIRST'), []),
    ([{"$match": {"title": "x"}}, {"$limit": 2}],
     "(SELECT * FROM (" + window(where=' WHERE c."title" = ?') + ') w WHERE w."__rn" <= 2)',
     lateral(" LIMIT 2", where=' AND c."title" = $1'), ["x"]),
], ids=["limit", "skip-limit", "limit-skip", "skip", "skip-0", "skip-0-limit", "first-integer",
         "max-limit", "skip-plus-max-limit", "sort", "first-sort", "filter"])
def test_join_window_paging(registry, sub, source, lateral_source, params):
    cmd = agg(PROJECT_NAME, lookup("posts", "posts", *sub))
    join = ' r0 ON r0."authorId" = t."_id"'
    check(registry, "sqlite", cmd,
          without_nulls_order(f"{POSTS_JOIN} LEFT JOIN {source}{join}{PAGED_ORDER}"), params)
    check(registry, "postgres", cmd, f"{POSTS_JOIN} LEFT JOIN {lateral_source}{join}{PAGED_ORDER}",
          params)


def test_join_window_paging_per_backend(registry):
    cmd = agg(PROJECT_NAME, lookup("posts", "posts", {"$match": {"likes": {"$gt": 1.5}}},
                                   {"$sort": {"likes": -1}}, {"$skip": 2}, {"$limit": 3}))
    sqlite = without_nulls_order(
        f"{POSTS_JOIN} LEFT JOIN (SELECT * FROM (SELECT c.*, ROW_NUMBER() OVER "
        '(PARTITION BY c."authorId" ORDER BY c."likes" DESC) AS "__rn" FROM '
        '"posts" c WHERE c."likes" > ?) w WHERE w."__rn" > 2 '
        'AND w."__rn" <= 5) r0 ON r0."authorId" = t."_id"' + PAGED_ORDER)
    postgres = (f"{POSTS_JOIN} LEFT JOIN "
                + lateral(" LIMIT 3 OFFSET 2", 'c."likes" DESC NULLS LAST',
                          ' AND c."likes" > CAST($1 AS double precision)')
                + ' r0 ON r0."authorId" = t."_id"' + PAGED_ORDER)
    want = by_backend(sqlite.replace('"', "`"), postgres, sqlite)
    for backend in BACKENDS:
        check(registry, backend, cmd, want[backend], [1.5])


@pytest.mark.parametrize("stages, joins, params, warnings", [
    # the sub-pipeline's filter goes into ON; the correlation ($expr over $$) is rebuilt
    ([lookup("posts", "posts", {"$match": {"likes": {"$gt": 1}, "published": True}})],
     ' LEFT JOIN "posts" r0 ON r0."authorId" = t."_id" AND (r0."likes" > $1 AND '
     'r0."published" = $2)', [1, True], []),
    ([lookup("posts", "posts",
             {"$match": {"$expr": {"$eq": ["$authorId", "$$id"]}}},
             {"$match": {"$and": [{"$expr": {"$eq": ["$authorId", "$$id"]}},
                                  {"published": True}]}})],
     ' LEFT JOIN "posts" r0 ON r0."authorId" = t."_id" AND r0."published" = $1', [True], []),
    # a condition beside the correlation in one object still holds
    ([lookup("posts", "posts",
             {"$match": {"$expr": {"$eq": ["$authorId", "$$id"]}, "title": "a$$b"}})],
     ' LEFT JOIN "posts" r0 ON r0."authorId" = t."_id" AND r0."title" = $1', ["a$$b"], []),
    ([lookup("posts", "posts", {"$match": {"$and": [{"title": "a"}, {"likes": 2}]}})],
     ' LEFT JOIN "posts" r0 ON r0."authorId" = t."_id" AND (r0."title" = $1 AND '
     'r0."likes" = $2)', ["a", 2], []),
    # an unsorted, unpaged join adds no ORDER BY
    ([lookup("posts", "posts")],
     ' LEFT JOIN "posts" r0 ON r0."authorId" = t."_id"', [], []),
])
def test_join_conditions(registry, stages, joins, params, warnings):
    out = registry.dialect_translate("postgres", agg(PROJECT_NAME, *stages))
    stmt = out["stmts"][0]
    assert stmt["text"].endswith(' FROM "users" t' + joins)
    same(stmt["params"], params)
    assert out["warnings"] == warnings


@pytest.mark.parametrize("stage, text, warnings", [
    # the relation named by `as`, else by `from` (target model name or collection)
    (lookup("whatever", "org"), ORG_JOIN, []),
    (lookup("Org", "company"), ORG_JOIN.replace('"org_0_', '"company_0_'), []),
    (lookup("orgs", "company"), ORG_JOIN.replace('"org_0_', '"company_0_'), []),
    (lookup("nothing", "zz"), NAME_ONLY["postgres"], ["$lookup 关系 zz 无法匹配 schema，跳过 JOIN"]),
    ({"$lookup": 5}, NAME_ONLY["postgres"], ["$lookup 关系  无法匹配 schema，跳过 JOIN"]),
    # a `_` prefix without a computed aggregate column is a relation lookup
    (lookup("orgs", "_label"), ORG_JOIN.replace('"org_0_', '"_label_0_'), []),
    (lookup("Nowhere", "ghost"), NAME_ONLY["postgres"],
     ["$lookup 关系 ghost 目标不可定位，跳过 JOIN: Schema 未注册: Nowhere"]),
])
def test_lookup_matching(registry, stage, text, warnings):
    out = check(registry, "postgres", agg(PROJECT_NAME, stage), text)
    assert out["warnings"] == warnings


def test_unlocatable_join_leaves_the_rest_unchanged(registry):
    out = check(registry, "postgres",
                agg(PROJECT_NAME, lookup("Nowhere", "ghost"), {"$match": {"name": "a"}},
                    {"$limit": 3}),
                NAME_ONLY["postgres"] + ' WHERE t."name" = $1 LIMIT $2', ["a", 3])
    assert out["warnings"] == ["$lookup 关系 ghost 目标不可定位，跳过 JOIN: Schema 未注册: Nowhere"]


def test_array_keyed_join(registry):
    cmd = agg(PROJECT_NAME, lookup("tags", "tagList"))
    head = ('SELECT t."_id", t."name", r0."_id" AS "tagList_0__id", r0."label" AS '
            '"tagList_0_label", r0."__present" AS "tagList_0___present", t.__present AS '
            '__present FROM "users" t LEFT JOIN "lib"."tags" r0 ON ')
    want = by_backend(
        head.replace('"', "`") + "JSON_CONTAINS(t.`tagIds`, JSON_ARRAY(r0.`_id`))",
        head + 't."tagIds" @> jsonb_build_array(r0."_id")',
        head + 'EXISTS (SELECT 1 FROM json_each(t."tagIds") WHERE json_each.value = r0."_id")')
    for backend in BACKENDS:
        check(registry, backend, cmd, want[backend])


# ---------------------------------------------------------------------------------------------
# Aggregate: computed aggregate columns

def test_computed_aggregates_per_backend(registry):
    cmd = agg({"$project": {"name": 1, "postCount": 1}},
              lookup("posts", "_postCount", {"$match": {"published": True}}),
              lookup("posts", "_likeAvg"))
    postgres = ('SELECT t."_id", t."name", COALESCE(a0."v", 0) AS "postCount", a1."v" AS '
                '"likeAvg", t.__present AS __present FROM "users" t LEFT JOIN (SELECT '
                'c."authorId" AS "fk", COUNT(*) AS "v" FROM "posts" c WHERE c."published" = $1 '
                'GROUP BY c."authorId") a0 ON a0."fk" = t."_id" LEFT JOIN (SELECT c."authorId" '
                'AS "fk", AVG(CAST(c."likes" AS DOUBLE PRECISION)) AS "v" FROM "posts" c GROUP BY '
                'c."authorId") a1 ON a1."fk" = t."_id"')
    want = by_backend(postgres.replace('"', "`").replace("$1", "?")
                      .replace("DOUBLE PRECISION", "DOUBLE"),
                      postgres, postgres.replace("$1", "?").replace("DOUBLE PRECISION", "REAL"))
    for backend in BACKENDS:
        out = check(registry, backend, cmd, want[backend], [True])
        assert out["warnings"] == []


@pytest.mark.parametrize("column, value, expr", [
    ("postCount", 'COALESCE(a0."v", 0)', "COUNT(*)"),
    ("likeSum", 'a0."v"', 'COALESCE(SUM(c."likes"), 0)'),
    ("likeMin", 'a0."v"', 'MIN(c."likes")'),
    ("likeAvg", 'a0."v"', 'AVG(CAST(c."likes" AS DOUBLE PRECISION))'),
])
def test_computed_aggregate_operators(registry, column, value, expr):
    # an $addFields that only names lookup columns adds nothing
    cmd = agg(PROJECT_NAME, lookup("posts", "_" + column),
              {"$addFields": {column: {"$size": "$_" + column}}})
    check(registry, "postgres", cmd,
          f'SELECT t."_id", t."name", {value} AS "{column}", t.__present AS __present FROM '
          f'"users" t LEFT JOIN (SELECT c."authorId" AS "fk", {expr} AS "v" FROM "posts" c '
          f'GROUP BY c."authorId") a0 ON a0."fk" = t."_id"')


# ---------------------------------------------------------------------------------------------
# Placeholders: one counter per statement, numbered left to right

NUMBERING_PIPELINE = [
    {"$project": {"name": 1, "profile.city": 1}},
    lookup("posts", "posts",
           {"$match": {"$expr": {"$eq": ["$authorId", "$$id"]}}}, {"$match": {"title": "x"}},
           {"$sort": {"likes": -1}}, {"$skip": 1}, {"$limit": 2},
           lookup("comments", "comments", {"$match": {"body": "b"}})),
    lookup("posts", "_postCount", {"$match": {"published": True}}),
    lookup("posts", "_likeSum", {"$match": {"likes": {"$gt": 0.5}}}),
    {"$match": {"name": "a"}}, {"$match": {"age": {"$gt": 2.5}}}, {"$match": {}},
    {"$sort": {"age": 1}},
]
NUMBERING_SELECT = (
    'SELECT t."_id", t."name", ((t."profile" #> $1::text[])::text) AS "profile_city", '
    f'{POSTS_COLUMNS}, r1."_id" AS "comments_1__id", r1."body" AS "comments_1_body", '
    'r1."postId" AS "comments_1_postId", r1."__present" AS "comments_1___present", '
    'COALESCE(a0."v", 0) AS "postCount", a1."v" AS "likeSum", t.__present AS __present FROM ')


def parents(n):
    """The restriction of a related table to the children of the root rows read."""
    return ('c."authorId" IN (SELECT t."_id" FROM "users" t WHERE '
            + ROOT_WHERE.format(n, n + 1).removeprefix("WHERE ") + ")")


def numbering_joins(n):
    return (
        'LEFT JOIN LATERAL (SELECT c.*, ROW_NUMBER() OVER (ORDER BY c."likes" DESC NULLS LAST) '
        'AS "__rn" FROM "posts" c WHERE c."authorId" = t."_id" AND '
        f'c."title" = ${n} ORDER BY c."likes" DESC NULLS LAST LIMIT 2 OFFSET 1) r0 '
        'ON r0."authorId" = t."_id" LEFT JOIN '
        f'"comments" r1 ON r1."postId" = r0."_id" AND r1."body" = ${n + 1} LEFT JOIN (SELECT '
        f'c."authorId" AS "fk", COUNT(*) AS "v" FROM "posts" c WHERE {parents(n + 2)} AND '
        f'c."published" = ${n + 4} GROUP BY c."authorId") a0 ON a0."fk" = t."_id" LEFT JOIN '
        f'(SELECT c."authorId" AS "fk", COALESCE(SUM(c."likes"), 0) AS "v" FROM "posts" c WHERE '
        f'{parents(n + 5)} AND c."likes" > CAST(${n + 7} AS double precision) GROUP BY '
        'c."authorId") a1 ON a1."fk" = t."_id"')


ROOT_WHERE = 'WHERE t."name" = ${} AND t."age" > CAST(${} AS double precision)'
NUMBERING_ORDER = (' ORDER BY t."age" ASC NULLS FIRST, t."_id" ASC NULLS FIRST, '
                   'r0."__rn" ASC NULLS FIRST')


def test_placeholders_number_joins_aggregates_where(registry):
    check(registry, "postgres", agg(*NUMBERING_PIPELINE),
          NUMBERING_SELECT + '"users" t ' + numbering_joins(2) + " " + ROOT_WHERE.format(10, 11)
          + NUMBERING_ORDER,
          [["city"], "x", "b", "a", 2.5, True, "a", 2.5, 0.5, "a", 2.5])


def test_placeholders_number_a_paged_root_before_its_joins(registry):
    # the root is paged in a derived table, so its WHERE and LIMIT come before the joins
    check(registry, "postgres", agg(*NUMBERING_PIPELINE, {"$skip": 4}, {"$limit": 7}),
          NUMBERING_SELECT + '(SELECT t.* FROM "users" t ' + ROOT_WHERE.format(2, 3)
          + ' ORDER BY t."age" ASC NULLS FIRST LIMIT $4 OFFSET $5) t ' + numbering_joins(6)
          + NUMBERING_ORDER,
          [["city"], "a", 2.5, 7, 4, "x", "b", "a", 2.5, True, "a", 2.5, 0.5])


def test_placeholders_number_aggregates_where_limit(registry):
    # computed aggregates do not multiply rows, so the root is paged in place
    check(registry, "postgres",
          agg(PROJECT_NAME, lookup("posts", "_likeSum", {"$match": {"title": "x"}}),
              {"$match": {"name": "a"}}, {"$skip": 3}, {"$limit": 2}),
          'SELECT t."_id", t."name", a0."v" AS "likeSum", t.__present AS __present FROM '
          '"users" t LEFT JOIN (SELECT c."authorId" AS "fk", COALESCE(SUM(c."likes"), 0) AS "v" FROM "posts" c '
          'WHERE c."authorId" IN (SELECT t."_id" FROM "users" t WHERE t."name" = $1) AND '
          'c."title" = $2 GROUP BY c."authorId") a0 ON a0."fk" = t."_id" WHERE t."name" = $3'
          " LIMIT $4 OFFSET $5",
          ["a", "x", "a", 2, 3])


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("cmd", [
    agg(*NUMBERING_PIPELINE),
    agg(*NUMBERING_PIPELINE, {"$skip": 4}, {"$limit": 7}),
    agg({"$project": {"profile.city": 1, "profile.geo.lat": 1}},
        {"$match": {"profile.city": "x", "age": {"$in": [1, 2.5]}}},
        {"$sort": {"profile.city": -1}}, {"$skip": 3}, {"$limit": 4}),
    agg({"$project": {"profile.city": 1}},
        lookup("posts", "posts", {"$match": {"meta.k": 1.5}}, {"$limit": 2}),
        {"$match": {"profile.city": "x"}}, {"$sort": {"profile.city": -1}}, {"$skip": 3}),
    agg(lookup("posts", "_postCount", {"$match": {"meta.k": {"$exists": True}}}),
        lookup("orgs", "org", {"$match": {"name": "n"}}),
        {"$match": {"name": None, "tags": "x", "profile": {"$exists": False}}},
        {"$sort": {"org.name": 1}}),
    users(kind="find", projection={"profile.city": 1}, filter={"profile.geo.lat": {"$gt": 1}}),
])
def test_placeholders_match_params(registry, backend, cmd):
    stmt, _ = one(registry, backend, cmd)
    if backend == "postgres":
        numbers = [int(n) for n in re.findall(r"\$(\d+)", stmt["text"])]
        assert numbers == list(range(1, len(stmt["params"]) + 1))
    else:
        assert "$" not in re.sub(r"'[^']*'", "", stmt["text"])
        assert stmt["text"].count("?") == len(stmt["params"])


@pytest.mark.parametrize("condition, sql, params", [
    ({"age": 1.5}, 't."age" = CAST($1 AS double precision)', [1.5]),
    ({"age": 1.0}, 't."age" = CAST($1 AS double precision)', [1.0]),
    ({"age": 1}, 't."age" = $1', [1]),
    ({"age": 2 ** 64 - 1}, 't."age" = $1', [2 ** 64 - 1]),
    ({"age": -2 ** 63}, 't."age" = $1', [-2 ** 63]),
    ({"age": {"$in": [1, 2.5]}}, 't."age" IN ($1, CAST($2 AS double precision))', [1, 2.5]),
    ({"age": {"$gte": 0.5, "$lt": 2}},
     '(t."age" >= CAST($1 AS double precision) AND t."age" < $2)', [0.5, 2]),
])
def test_float_params_cast_on_postgres(registry, condition, sql, params):
    cmd = users(kind="countDocuments", filter=condition)
    check(registry, "postgres", cmd, f'SELECT COUNT(*) FROM "users" t WHERE {sql}', params)
    for backend in ("mysql", "sqlite"):
        stmt, _ = one(registry, backend, cmd)
        assert "CAST" not in stmt["text"]
        same(stmt["params"], params)


# ---------------------------------------------------------------------------------------------
# deleteMany

@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("cmd, where, params", [
    (users(), by_backend("", ""), []),
    (users(filter=None), by_backend("", ""), []),
    (users(filter={}), by_backend("", ""), []),
    (users(filter={"name": "a", "age": {"$gte": 1.5, "$lt": 65}}),
     by_backend(" WHERE ((t.`age` >= ? AND t.`age` < ?) AND t.`name` = ?)",
                ' WHERE ((t."age" >= CAST($1 AS double precision) AND t."age" < $2) AND '
                't."name" = $3)',
                ' WHERE ((t."age" >= ? AND t."age" < ?) AND t."name" = ?)'),
     [1.5, 65, "a"]),
    (users(filter={"$or": [{"name": "a"}, {"name": "b"}], "age": 3}),
     by_backend(" WHERE ((t.`name` = ? OR t.`name` = ?) AND t.`age` = ?)",
                ' WHERE ((t."name" = $1 OR t."name" = $2) AND t."age" = $3)'),
     ["a", "b", 3]),
    # projection and pipeline have no place in a delete
    (users(filter={"name": "a"}, projection={"age": 1}, pipeline=[{"$limit": 1}]),
     by_backend(" WHERE t.`name` = ?", ' WHERE t."name" = $1'), ["a"]),
])
def test_delete(registry, backend, cmd, where, params):
    head = by_backend("DELETE t FROM `users` AS t", 'DELETE FROM "users" AS t')
    out = check(registry, backend, {**cmd, "kind": "deleteMany"}, head[backend] + where[backend],
                params)
    stmt = out["stmts"][0]
    assert stmt["isWrite"] is True and stmt["rowShape"] is None and stmt["returning"] == []
    assert out["warnings"] == [] and out["unsupported"] == []


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("condition, message", [
    # without a warnings list every caveat refuses the delete
    ({"profile": {"a": 1}}, lambda b: U2.format(b)),
    ({"name": {"$regex": "^a", "$options": "x"}},
     lambda b: REGEX_FLAGS.format(b, "x", "name")),
    ({"name": {"$options": "i"}}, lambda b: LONE_OPTIONS.format("name")),
    ({"$where": "1"}, lambda b: "不支持的过滤条件操作符: $where（SQL 侧无法安全翻译，拒绝静默丢弃）"),
    ({"$nor": []}, lambda b: "$nor 需要非空数组"),
])
def test_delete_refuses_caveats(registry, backend, condition, message):
    fails(lambda: registry.dialect_translate(backend, users(kind="deleteMany", filter=condition)),
          message(backend))


def test_delete_case_insensitive_regex(registry):
    cmd = users(kind="deleteMany", filter={"name": {"$regex": "^a", "$options": "i"}})
    check(registry, "postgres", cmd, 'DELETE FROM "users" AS t WHERE t."name" ~* $1', ["^a"])
    fails(lambda: registry.dialect_translate("sqlite", cmd),
          REGEX_FLAGS.format("sqlite", "i", "name"))


# ---------------------------------------------------------------------------------------------
# Related rows numbered or grouped only for the parents read

NAME_A = {"$match": {"name": "a"}}
USERS_A = 'SELECT t."_id" FROM "users" t WHERE t."name" = ?'


@pytest.mark.parametrize("stages, source, params", [
    # a paged relation numbers only the children of the root rows its filter reads
    ([NAME_A, lookup("posts", "posts", {"$limit": 2})],
     f'FROM "posts" c WHERE c."authorId" IN ({USERS_A})) w', ["a", "a"]),
    # its own filter follows the restriction
    ([NAME_A, lookup("posts", "posts", {"$match": {"title": "x"}}, {"$limit": 2})],
     f'FROM "posts" c WHERE c."authorId" IN ({USERS_A}) AND c."title" = ?) w', ["a", "x", "a"]),
    # nested: through the keys of the rows its parent relation can join
    ([NAME_A, lookup("posts", "posts", lookup("comments", "comments", {"$limit": 2}))],
     'FROM "comments" c WHERE c."postId" IN (SELECT k."_id" FROM "posts" k WHERE k."authorId" '
     f'IN ({USERS_A}))) w', ["a", "a"]),
    # a paged root: its filter alone, as a page taken twice may differ where its order ties
    ([NAME_A, lookup("posts", "posts", {"$limit": 2}), {"$limit": 5}],
     f'FROM "posts" c WHERE c."authorId" IN ({USERS_A})) w', ["a", 5, "a"]),
    # grouped aggregates too
    ([{"$project": {"name": 1, "postCount": 1}}, NAME_A, lookup("posts", "_postCount")],
     f'FROM "posts" c WHERE c."authorId" IN ({USERS_A}) GROUP BY', ["a", "a"]),
    # nothing to restrict by: every row of the table may have a parent
    ([lookup("posts", "posts", {"$limit": 2})], 'FROM "posts" c) w', []),
    ([{"$match": {}}, lookup("posts", "posts", {"$limit": 2})], 'FROM "posts" c) w', []),
    # an unpaged join is read through the key index already
    ([NAME_A, lookup("posts", "posts")],
     'LEFT JOIN "posts" r0 ON r0."authorId" = t."_id" WHERE', ["a"]),
], ids=["paged", "paged with filter", "nested", "paged root", "aggregate", "no filter",
        "empty filter", "unpaged"])
def test_related_rows_restricted_to_parents_read(registry, stages, source, params):
    stmt = registry.dialect_translate("sqlite", agg(PROJECT_NAME, *stages))["stmts"][0]
    assert source in stmt["text"]
    assert stmt["params"] == params


def test_restriction_reports_caveats_once(registry):
    cmd = agg(PROJECT_NAME, {"$match": {"name": {"$regex": "a", "$options": "x"}}},
              lookup("posts", "posts", {"$limit": 2}))
    out = registry.dialect_translate("sqlite", cmd)
    assert out["stmts"][0]["params"] == ["a", "a"]
    assert out["warnings"] == [
        '$regex 的 $options 含后端 sqlite 无法表达的 flags（x），相应语义无法生效（字段 name）']


# ---------------------------------------------------------------------------------------------
# Long lists: bound as one JSON array per JSON type where the backend reads one (MySQL keeps one
# placeholder per value)

def where_of(registry, backend, flt):
    stmt = registry.dialect_translate(backend, users(kind="find", filter=flt,
                                                     projection={"name": 1}))["stmts"][0]
    return stmt["text"].split(" WHERE ", 1)[1], stmt["params"]


def pg_elements(n, cast=None):
    text = f"jsonb_array_elements_text(CAST(${n} AS jsonb))"
    return f"CAST({text} AS {cast})" if cast else text


def json_list(values):
    return json.dumps(values, separators=(",", ":"))


SQLITE_PRESENT = "instr(COALESCE(t.__present, ','), ?) > 0"


def pg_present(n):
    return f"strpos(COALESCE(t.__present, ','), ${n}) > 0"


@pytest.mark.parametrize("flt, sqlite, postgres, params", [
    ({"name": {"$in": ["a"] * 63}}, 't."name" IN (' + ", ".join(["?"] * 63) + ")",
     't."name" IN (' + ", ".join(f"${i}" for i in range(1, 64)) + ")", ["a"] * 63),
    ({"name": {"$in": ["a"] * 64}}, 't."name" IN (SELECT value FROM json_each(?))',
     f't."name" IN (SELECT {pg_elements(1)})', [json_list(["a"] * 64)]),
    # values of another type than the declared column's are left out
    ({"age": {"$nin": [True, 2.5, "b", 7] * 16}},
     'NOT COALESCE(t."age" IN (SELECT value FROM json_each(?)), FALSE)',
     f'NOT COALESCE(t."age" IN (SELECT {pg_elements(1, "numeric")}), FALSE)',
     [json_list([2.5, 7] * 16)]),
    # one list per JSON type on an undeclared column
    ({"nick": {"$in": [True, 2, "b"] * 30}},
     '((t."nick" IN (SELECT value FROM json_each(?)) OR t."nick" IN (SELECT value FROM '
     'json_each(?))) OR t."nick" IN (SELECT value FROM json_each(?)))',
     f'((t."nick" IN (SELECT {pg_elements(1, "boolean")}) OR t."nick" IN (SELECT '
     f'{pg_elements(2, "numeric")})) OR t."nick" IN (SELECT {pg_elements(3)}))',
     [json_list([True] * 30), json_list([2] * 30), json_list(["b"] * 30)]),
    # a null takes the null equality
    ({"name": {"$in": ["b", None] * 32}},
     f'(t."name" IN (SELECT value FROM json_each(?)) OR (t."name" IS NULL AND {SQLITE_PRESENT}))',
     f'(t."name" IN (SELECT {pg_elements(1)}) OR (t."name" IS NULL AND {pg_present(2)}))',
     [json_list(["b"] * 32), ",name,"]),
    ({"name": {"$in": [1, None] * 32}},
     f'(t."name" IS NULL AND {SQLITE_PRESENT})', f'(t."name" IS NULL AND {pg_present(1)})',
     [",name,"]),
    ({"name": {"$in": [1, 2] * 32}}, "(1 = 0)", "(1 = 0)", []),
], ids=["short", "long", "declared type", "types", "null", "only null", "no value of the type"])
def test_long_in_lists(registry, flt, sqlite, postgres, params):
    for backend, text in (("sqlite", sqlite), ("postgres", postgres)):
        assert where_of(registry, backend, flt) == (text, params)


def test_long_in_lists_stay_placeholders_on_mysql(registry):
    text, params = where_of(registry, "mysql", {"name": {"$in": ["a"] * 100_000}})
    assert text == "t.`name` IN (" + ", ".join(["?"] * 100_000) + ")"
    assert params == ["a"] * 100_000


@pytest.mark.parametrize("backend, count, limit", [("sqlite", 32767, 32766),
                                                   ("postgres", 65536, 65535)])
def test_statements_over_the_parameter_limit_are_refused(registry, backend, count, limit):
    flt = {"$or": [{"name": str(i)} for i in range(count)]}
    fails(lambda: registry.dialect_translate(backend, users(kind="find", filter=flt)),
          f"语句绑定 {count} 个参数，超出 {backend} 的上限 {limit}（拒绝翻译；长列表请用 $in / "
          "$nin，它们按一个参数绑定）")
    flt = {"$or": [{"name": str(i)} for i in range(limit)]}
    assert len(registry.dialect_translate(backend, users(kind="find", filter=flt))
               ["stmts"][0]["params"]) == limit
