"""The benchmark workloads and their baselines, built from fixed generated data."""
import json
import random
import sqlite3

import tamarind_py

MODELS = [
    {
        "name": "User",
        "collection": "users",
        "fields": {"name": "string", "age": "number", "status": "string", "score": "number",
                   "email": "string", "teamId": "string"},
        "relations": {
            "posts": {"model": "Post", "foreignField": "authorId"},
            "team": {"model": "Team", "type": "one", "localField": "teamId",
                     "foreignField": "_id"},
        },
        "read": ["member", "creator"],
        "timestamps": False,
    },
    {
        "name": "Post",
        "collection": "posts",
        "fields": {"title": "string", "authorId": "string", "likes": "number",
                   "published": "boolean"},
        "read": ["member", "creator"],
        "timestamps": False,
    },
    {"name": "Team", "collection": "teams", "fields": {"name": "string"}, "timestamps": False},
]

GQL_A = ("User(condition: @c, sort: @s, limit: @n) { name age status "
         "posts(condition: @pc, sort: @ps, limit: @pn) { title likes } team { name } }")
PARAMS_A = {
    "c": {"age": {"$gte": 18, "$lt": 65}, "status": {"$in": ["active", "trial"]},
          "score": {"$ne": 0}},
    "s": {"age": -1},
    "n": 20,
    "pc": {"published": True},
    "ps": {"likes": -1},
    "pn": 5,
}
CTX_A = {"userId": "u1", "roles": ["viewer"]}


def registry():
    reg = tamarind_py.Registry()
    for m in MODELS:
        reg.register(m)
    return reg


def plan_a(reg):
    return reg.plan_query(GQL_A, PARAMS_A, CTX_A)


def aggregate_command(reg):
    """Workload A's plan as one aggregate command (the unpaged form of its two phases)."""
    plan = plan_a(reg)
    if plan["mode"] == "aggregate":
        return plan["commands"][0]
    phase2 = plan["commands"][1]
    stages = plan["commands"][0]["pipeline"][:-1] + phase2["pipeline"][1:]
    return {**phase2, "pipeline": stages}


# -- B baselines: the same SELECT as workload B's SQLite text, built by hand and by SQLAlchemy.

def fstring_builder(cmd, relations):
    """Hand-written pure-Python translation of workload B's command into the same SQLite SELECT:
    walks the same pipeline (filters, sort, limit, lookups with paged children) with f-strings."""
    params = []

    def where(match, alias):
        conds = []
        for key, value in match.items():
            if key == "$and":
                conds.extend(c for c in (where(m, alias) for m in value) if c)
            elif key == "$expr":
                continue
            elif isinstance(value, dict):
                for op, v in value.items():
                    col = f'{alias}."{key}"'
                    if op == "$in":
                        conds.append(f'{col} IN ({", ".join("?" for _ in v)})')
                        params.extend(v)
                    elif op == "$ne":
                        conds.append(f"NOT COALESCE({col} = ?, FALSE)")
                        params.append(v)
                    else:
                        conds.append(f"{col} {SQL_OPS[op]} ?")
                        params.append(v)
            else:
                conds.append(f'{alias}."{key}" = ?')
                params.append(value)
        return " AND ".join(conds)

    cols, joins, order, root_where, limit = ['t."_id"'], [], [], "", None
    for stage in cmd["pipeline"]:
        if "$match" in stage:
            root_where = where(stage["$match"], "t")
        elif "$sort" in stage:
            order = [f't."{k}" {"DESC" if v < 0 else "ASC"}' for k, v in stage["$sort"].items()]
        elif "$limit" in stage:
            limit = stage["$limit"]
        elif "$lookup" in stage:
            lk = stage["$lookup"]
            i, rel = len(joins), relations[lk["as"]]
            sub = {k: v for st in lk["pipeline"] for k, v in st.items()}
            fields = [f for f, on in sub.get("$project", {}).items() if on]
            cols += [f'r{i}."{f}" AS "{lk["as"]}_{i}_{f}"' for f in fields]
            cond = where(sub.get("$match", {}), "c")
            if "$limit" in sub:
                sort = ", ".join(f'c."{k}" {"DESC" if v < 0 else "ASC"}'
                                 for k, v in sub.get("$sort", {"_id": 1}).items())
                src = (f'(SELECT * FROM (SELECT c.*, ROW_NUMBER() OVER (PARTITION BY '
                       f'c."{rel[1]}" ORDER BY {sort}) AS "__rn" FROM "{lk["from"]}" c'
                       f'{" WHERE " + cond if cond else ""}) w WHERE w."__rn" <= {sub["$limit"]})')
            else:
                src = f'"{lk["from"]}"'
            joins.append(f' LEFT JOIN {src} r{i} ON r{i}."{rel[1]}" = t."{rel[0]}"')
        elif "$project" in stage:
            cols[1:1] = [f't."{f}"' for f, on in stage["$project"].items()
                         if on and f != "_id" and f not in relations]
    sql = (f'SELECT {", ".join(cols)}, t.__present AS __present FROM (SELECT t.* FROM '
           f'"{cmd["collection"]}" t WHERE {root_where} ORDER BY {", ".join(order)} LIMIT ?) t'
           f'{"".join(joins)} ORDER BY {", ".join(order)}, t."_id" ASC')
    params.append(limit)
    return sql, params


SQL_OPS = {"$gte": ">=", "$lt": "<", "$ne": "<>", "$gt": ">", "$lte": "<="}


def q(alias, name):
    return f'{alias}."{name}"'


def sqlalchemy_builder():
    """SQLAlchemy Core building and compiling the same SELECT, with its compiled cache."""
    import sqlalchemy as sa
    from sqlalchemy.dialects import sqlite

    md = sa.MetaData()
    users = sa.Table("users", md, *(sa.Column(c) for c in
                                    ("_id", "name", "age", "status", "score", "email")))
    posts = sa.Table("posts", md, *(sa.Column(c) for c in
                                    ("_id", "title", "authorId", "likes", "published")))
    dialect = sqlite.dialect()
    cache = {}

    def build(where, order, limit, child_limit):
        rn = sa.func.row_number().over(partition_by=posts.c.authorId,
                                       order_by=posts.c.likes.desc()).label("__rn")
        inner = sa.select(posts, rn).where(posts.c.published == sa.bindparam("pub", True))
        inner = inner.subquery("w")
        paged = sa.select(inner).where(inner.c.__rn <= child_limit).subquery("r0")
        stmt = (
            sa.select(users.c._id, users.c.name, users.c.age, users.c.status,
                      paged.c.title.label("posts_0_title"))
            .select_from(users.outerjoin(paged, paged.c.authorId == users.c._id))
            .where(users.c.age >= where["age"]["$gte"], users.c.age < where["age"]["$lt"],
                   users.c.status.in_(where["status"]["$in"]),
                   users.c.score != where["score"]["$ne"])
            .order_by(users.c[order].desc())
            .limit(limit)
        )
        # What Connection.execute does: compile through the statement cache, then bind.
        compiled, extracted, _ = stmt._compile_w_cache(
            dialect=dialect, compiled_cache=cache, column_keys=[], for_executemany=False,
            schema_translate_map=None)
        params = compiled.construct_params(extracted_parameters=extracted)
        return compiled.string, params

    return build


# -- C: rows of a joined read (8 columns: 4 of the root, 4 of a child).

def row_shape():
    def col(alias, path, is_array=False):
        return {"alias": alias, "path": path, "isArray": is_array, "one": False,
                "ones": [False] if is_array else [], "always": False, "bool": False,
                "json": False, "subShape": None}
    return {"columns": [
        col("_id", ["_id"]), col("name", ["name"]), col("age", ["age"]),
        col("status", ["status"]),
        col("posts_0__id", ["posts", "_id"], True), col("posts_0_title", ["posts", "title"], True),
        col("posts_0_likes", ["posts", "likes"], True),
    ], "present": "__present"}


def rows(n_rows=10_000, n_roots=3_000, seed=7):
    rnd = random.Random(seed)
    out = []
    child = 0
    for r in range(n_roots):
        for _ in range(max(1, n_rows // n_roots + (1 if r < n_rows % n_roots else 0))):
            child += 1
            out.append({"_id": f"u{r}", "name": f"user {r}", "age": rnd.randint(18, 80),
                        "status": "active", "__present": ",_id,name,age,status,",
                        "posts_0__id": f"p{child}", "posts_0_title": f"post {child}",
                        "posts_0_likes": rnd.randint(0, 500)})
            if len(out) >= n_rows:
                return out
    return out


def python_fold(rows_):
    """Hand-written fold of the same rows into nested documents (the pure-Python baseline)."""
    docs = {}
    for row in rows_:
        doc = docs.get(row["_id"])
        if doc is None:
            doc = docs[row["_id"]] = {"_id": row["_id"], "name": row["name"], "age": row["age"],
                                      "status": row["status"], "posts": []}
        if row["posts_0__id"] is not None:
            doc["posts"].append({"_id": row["posts_0__id"], "title": row["posts_0_title"],
                                 "likes": row["posts_0_likes"]})
    return list(docs.values())


# -- E: the whole road on SQLite with 1,000 roots.

def sqlite_fixture(n_roots=1_000, seed=11):
    rnd = random.Random(seed)
    conn = sqlite3.connect(":memory:")
    conn.create_function("REGEXP", 2, lambda p, v: False)
    conn.execute('CREATE TABLE "users" ("_id" TEXT PRIMARY KEY, "name" TEXT, "age" REAL, '
                 '"status" TEXT, "score" REAL, "email" TEXT, "teamId" TEXT, "createdBy" TEXT, '
                 '"__present" TEXT)')
    conn.execute('CREATE TABLE "posts" ("_id" TEXT PRIMARY KEY, "title" TEXT, "authorId" TEXT, '
                 '"likes" REAL, "published" INTEGER, "createdBy" TEXT, "__present" TEXT)')
    conn.execute('CREATE TABLE "teams" ("_id" TEXT PRIMARY KEY, "name" TEXT, "__present" TEXT)')
    for t in range(10):
        conn.execute('INSERT INTO "teams" VALUES (?, ?, ?)', (f"t{t}", f"team {t}", ",_id,name,"))
    for u in range(n_roots):
        conn.execute('INSERT INTO "users" VALUES (?,?,?,?,?,?,?,?,?)',
                     (f"u{u}", f"user {u}", rnd.randint(10, 90),
                      rnd.choice(["active", "trial", "gone"]), rnd.randint(0, 3), None,
                      f"t{u % 10}", "u1", ",_id,name,age,status,score,teamId,createdBy,"))
        for p in range(3):
            conn.execute('INSERT INTO "posts" VALUES (?,?,?,?,?,?,?)',
                         (f"p{u}_{p}", f"post {p}", f"u{u}", rnd.randint(0, 100),
                          rnd.randint(0, 1), "u1",
                          ",_id,title,authorId,likes,published,createdBy,"))
    return conn


def payload_json(value):
    return json.dumps(value, ensure_ascii=False)


# -- L, M: writes. One insert planned and translated; 10,000 documents inserted on SQLite.

INSERT_DOC = {"_id": "u1", "name": "Ana", "age": 31, "status": "active", "score": 2.5,
              "email": "ana@example.com", "teamId": "t1"}


def sqlalchemy_insert_builder():
    """SQLAlchemy Core compiling the same INSERT through its compiled cache, then binding."""
    import sqlalchemy as sa
    from sqlalchemy.dialects import sqlite

    md = sa.MetaData()
    users = sa.Table("users", md, *(sa.Column(c) for c in
                                    ("_id", "age", "email", "name", "score", "status", "teamId",
                                     "__present")))
    dialect = sqlite.dialect()
    cache = {}

    def build(doc):
        stmt = sa.insert(users).values(**doc, __present=",_id,age,email,name,score,status,teamId,")
        compiled, extracted, _ = stmt._compile_w_cache(
            dialect=dialect, compiled_cache=cache, column_keys=[], for_executemany=False,
            schema_translate_map=None)
        return compiled.string, compiled.construct_params(extracted_parameters=extracted)

    return build


def insert_docs(n=10_000, seed=13):
    rnd = random.Random(seed)
    return [{"_id": f"u{i}", "name": f"n{i}", "age": rnd.randint(1, 90),
             "status": rnd.choice(["active", "trial", "gone"]), "score": rnd.random(),
             "email": f"u{i}@example.com", "teamId": f"t{i % 50}"} for i in range(n)]


def sqlite_users(reg):
    """A fresh in-memory database holding the empty users table, through the host adapter."""
    from tamarind_host import ddl
    from tamarind_host.db import connect

    db = connect("sqlite://")
    ddl.install(db, [m for m in MODELS if m["name"] == "User"])
    return db


# -- K: finishing, prepare_query with two synchronous columns.

PEOPLE = {"name": "Person", "collection": "people", "timestamps": False,
          "fields": {"first": "string", "last": "string", "age": "int", "score": "number",
                     "email": "string"},
          "computes": {"fullName": {"fn": True, "type": "string", "depends": ["first", "last"]},
                       "adult": {"fn": True, "type": "boolean", "depends": ["age"]}}}


def full_name(doc):
    return f"{doc['first']} {doc['last']}"


def adult(doc):
    return doc["age"] >= 18


def people(n=10_000, seed=5):
    rnd = random.Random(seed)
    return [{"_id": f"p{i}", "first": rnd.choice(["Ana", "Bo", "Chiyo", "Dev"]),
             "last": f"N{rnd.randrange(10_000)}", "age": rnd.randrange(90),
             "score": rnd.random() * 100, "email": f"p{i}@example.org"} for i in range(n)]


def people_registry():
    reg = tamarind_py.Registry()
    reg.register(PEOPLE)
    reg.set_fn("fullName", full_name)
    reg.set_fn("adult", adult)
    return reg


# -- F: a relation paged per parent, read for 10 parents among many children (SQLite file built
# once per size and kept in the temporary directory).

F_MODELS = [
    {"name": "Author", "collection": "authors", "fields": {"name": "string"},
     "relations": {"posts": {"model": "Article", "foreignField": "authorId"}},
     "timestamps": False},
    {"name": "Article", "collection": "articles", "timestamps": False,
     "fields": {"title": "string", "authorId": "string", "likes": "number",
                "published": "boolean"}},
]
F_GQL = ("Author(condition: @c, limit: @n) { name "
         "posts(condition: @pc, sort: @ps, limit: @pl) { title likes } }")
F_AUTHORS = 10_000


def children_db(n_children):
    """A SQLite file with 10,000 authors and n_children articles (index on authorId)."""
    import os
    import tempfile
    path = os.path.join(tempfile.gettempdir(), f"tamarind_bench_children_v1_{n_children}.db")
    if not os.path.exists(path):
        tmp = path + f".{os.getpid()}"
        conn = sqlite3.connect(tmp)
        conn.execute('CREATE TABLE "authors" ("_id" TEXT PRIMARY KEY, "name" TEXT, '
                     '"__present" TEXT)')
        conn.execute('CREATE TABLE "articles" ("_id" TEXT PRIMARY KEY, "title" TEXT, '
                     '"authorId" TEXT, "likes" REAL, "published" INTEGER, "__present" TEXT)')
        conn.executemany('INSERT INTO "authors" VALUES (?, ?, ?)',
                         ((f"a{i}", f"author {i}", ",_id,name,") for i in range(F_AUTHORS)))
        conn.executemany('INSERT INTO "articles" VALUES (?, ?, ?, ?, ?, ?)',
                         ((f"p{i}", f"post {i}", f"a{i % F_AUTHORS}", (i * 7919) % 1000,
                           int(i % 3 > 0), ",_id,title,authorId,likes,published,")
                          for i in range(n_children)))
        conn.execute('CREATE INDEX "articles_author" ON "articles" ("authorId")')
        conn.commit()
        conn.close()
        os.replace(tmp, path)
    return sqlite3.connect(path)


F_IDS = [f"a{i * 997 % F_AUTHORS}" for i in range(10)]


def phase2_statement():
    """The phase-2 SELECT of a two-phase read of 10 authors with their 5 most liked posts."""
    reg = tamarind_py.Registry()
    for m in F_MODELS:
        reg.register(m)
    plan = reg.plan_query(F_GQL, {"c": {"name": {"$ne": ""}}, "n": 10,
                                  "pc": {"published": True}, "ps": {"likes": -1}, "pl": 5})
    cmd = json.loads(json.dumps(plan["commands"][1]).replace('"{{phase1.ids}}"',
                                                             json.dumps(F_IDS)))
    stmt = reg.dialect_translate("sqlite", cmd)["stmts"][0]
    return stmt["text"], stmt["params"]


def best_phase2_statement():
    """The same rows and columns by hand: children numbered only for the ids named."""
    columns = phase2_statement()[0].split(" FROM ", 1)[0]
    marks = ", ".join("?" for _ in F_IDS)
    text = (f'{columns} FROM "authors" t LEFT JOIN (SELECT * FROM (SELECT c.*, ROW_NUMBER() '
            'OVER (PARTITION BY c."authorId" ORDER BY c."likes" DESC) AS "__rn" FROM "articles" c '
            f'WHERE c."published" = ? AND c."authorId" IN ({marks})) w WHERE w."__rn" <= 5) r0 '
            f'ON r0."authorId" = t."_id" WHERE t."_id" IN ({marks}) ORDER BY t."_id", r0."__rn"')
    return text, [1] + F_IDS + F_IDS


# -- G: many models registered.

def model_definitions(n):
    return [{"name": f"M{i}", "collection": f"m{i}", "fields": {"a": "string", "b": "number"},
             "timestamps": False} for i in range(n)]


# -- H: a long $in list.

def in_command(n_ids):
    ids = [f"a{i}" for i in range(0, 2 * n_ids, 2)]
    return {"kind": "find", "collection": "authors", "filter": {"_id": {"$in": ids}},
            "projection": {"name": 1}}, ids


# -- I: a wide selection.

def wide_registry(n_fields):
    reg = tamarind_py.Registry()
    fields = {f"f{i:05d}": "string" for i in range(n_fields)}
    reg.register({"name": "Wide", "collection": "wide", "fields": fields, "read": ["member"],
                  "timestamps": False})
    gql = "Wide(limit: @n) { " + " ".join(reversed(list(fields))) + " }"
    return reg, gql


# -- J: flat rows as a DB-API cursor returns them.

J_COLUMNS = ["_id", "age", "email", "name", "score", "status"]


def flat_shape():
    return {"columns": [{"alias": c, "path": [c], "isArray": False, "one": False, "ones": [],
                         "always": False, "bool": False, "json": False, "subShape": None}
                        for c in J_COLUMNS], "present": "__present"}


def flat_rows(n, seed=5):
    rnd = random.Random(seed)
    return [(f"u{i}", rnd.randint(18, 80), f"u{i}@example.org", f"user {i}", rnd.random(),
             rnd.choice(["active", "trial"]), ",_id,age,email,name,score,status,")
            for i in range(n)]


def flat_loop(rows_):
    """The same documents built by a plain Python loop."""
    return [{"_id": r[0], "age": r[1], "email": r[2], "name": r[3], "score": r[4],
             "status": r[5]} for r in rows_]


# -- H: a nested mutation. An author upserted by its unique email with 100 books, planned and
# every step translated for PostgreSQL.

AUTHOR = {"name": "Author", "collection": "authors", "idPrefix": "a", "timestamps": False,
          "fields": {"email": "string", "name": "string"},
          "indexes": [{"keys": {"email": 1}, "options": {"unique": True}}],
          "relations": {"books": {"model": "Book", "type": "many", "foreignField": "authorId"}}}
BOOK = {"name": "Book", "collection": "books", "idPrefix": "b", "timestamps": False,
        "fields": {"title": "string", "pages": "int", "authorId": "string"}}
MUTATION = {"email": "ann@example.com", "name": "Ann",
            "books": [{"title": f"book {i}", "pages": 100 + i} for i in range(100)]}
MUTATION_IDS = [f"id{i}" for i in range(101)]


def mutation_registry():
    import tamarind_py

    reg = tamarind_py.Registry()
    reg.register(AUTHOR)
    reg.register(BOOK)
    return reg


def python_mutation_builder():
    """The same 101 statements written by hand in Python: the author's upsert, then one INSERT
    per book, placeholders numbered and __present lists built as the core builds them."""
    def present(doc):
        return "," + ",".join(sorted(doc)) + ","

    def build(data, ids):
        author = {"_id": ids[0], "email": data["email"], "name": data["name"]}
        stmts = []
        cols = ", ".join(f'"{c}"' for c in author)
        marks = ", ".join(f"${i}" for i in range(1, len(author) + 2))
        sets = {k: v for k, v in author.items() if k != "_id"}
        assigns = ", ".join(f'"{c}" = ${len(author) + 1 + i}' for i, c in enumerate(sets, 1))
        n = len(author) + 1 + len(sets)
        taken = " ".join(f"REPLACE(, ${n + i}, ',')" for i in range(1, len(sets) + 1))
        added = " || ".join(f"${n + len(sets) + i}" for i in range(1, len(sets) + 1))
        stmts.append((f'INSERT INTO "authors" AS t ({cols}, "__present") VALUES ({marks}) '
                      f'ON CONFLICT ("email") DO UPDATE SET {assigns}, "__present" = {taken} '
                      f'|| {added} RETURNING "_id", "email", "name", "__present"',
                      [*author.values(), present(author), *sets.values(),
                       *(f",{k}," for k in sets), *(f"{k}," for k in sets)]))
        for i, book in enumerate(data["books"], 1):
            doc = {"_id": ids[i], "authorId": "{{step.0._id}}", **book}
            cols = ", ".join(f'"{c}"' for c in doc)
            marks = ", ".join(f"${j}" for j in range(1, len(doc) + 2))
            stmts.append((f'INSERT INTO "books" ({cols}, "__present") VALUES ({marks})',
                          [*doc.values(), present(doc)]))
        return stmts

    return build


# -- O, P: a grouping query with three accumulators and a having clause.

GROUP_MODEL = {"name": "Sale", "collection": "sales", "timestamps": False,
               "fields": {"region": "string", "rep": "string", "amount": "number",
                          "price": "number"}}
GQL_GROUP = ("Sale(group: @g, condition: @c, having: @h, sort: @s, limit: @n) "
             "{ region n total avgPrice }")
PARAMS_GROUP = {
    "g": {"by": ["region"], "agg": {"n": {"$count": "*"}, "total": {"$sum": "amount"},
                                    "avgPrice": {"$avg": "price"}}},
    "c": {"amount": {"$gte": 0}},
    "h": {"n": {"$gt": 10}},
    "s": {"total": -1},
    "n": 50,
}


def group_registry():
    reg = tamarind_py.Registry()
    reg.register(GROUP_MODEL)
    return reg


def group_sqlalchemy_builder():
    """SQLAlchemy Core building and compiling the same grouped SELECT, with its compiled cache."""
    import sqlalchemy as sa
    from sqlalchemy.dialects import sqlite

    sales = sa.Table("sales", sa.MetaData(),
                     *(sa.Column(c) for c in ("_id", "region", "rep", "amount", "price")))
# -- P: relation aggregate predicates (authors whose published articles' likes add up to X).

P_GQL = "Author(condition: @c, sort: @s) { name }"
P_PARAMS = {"c": {"posts": {"$filter": {"published": True}, "$sum": {"$of": "likes", "$gte": 33000}}},
            "s": {"name": 1}}


def predicate_registry():
    reg = tamarind_py.Registry()
    for m in F_MODELS:
        reg.register(m)
    return reg


def sqlalchemy_predicate_builder():
    """SQLAlchemy Core building and compiling the same SELECT with its correlated EXISTS, through
    its compiled cache."""
    import sqlalchemy as sa
    from sqlalchemy.dialects import sqlite

    md = sa.MetaData()
    authors = sa.Table("authors", md, *(sa.Column(c) for c in ("_id", "name", "__present")))
    articles = sa.Table("articles", md, *(sa.Column(c) for c in
                                          ("_id", "title", "authorId", "likes", "published")))
    dialect = sqlite.dialect()
    cache = {}

    def build(params):
        n = sa.func.count().label("a0")
        total = sa.func.coalesce(sa.func.sum(sales.c.amount), 0).label("a1")
        avg = sa.func.avg(sa.cast(sales.c.price, sa.Float)).label("a2")
        stmt = (
            sa.select(sales.c.region.label("b0"), n, total, avg)
            .where(sales.c.amount >= params["c"]["amount"]["$gte"])
            .group_by(sales.c.region)
            .having(sa.func.count() > params["h"]["n"]["$gt"])
            .order_by(sa.func.coalesce(sa.func.sum(sales.c.amount), 0).desc())
            .limit(params["n"])
        )
        pred = params["c"]["posts"]
        c = articles.alias("c")
        total = sa.func.coalesce(sa.func.sum(c.c.likes), 0)
        sub = (sa.select(sa.func.count()).select_from(c)
               .where(c.c.authorId == authors.c._id,
                      c.c.published == pred["$filter"]["published"])
               .having(total >= pred["$sum"]["$gte"]))
        stmt = (sa.select(authors.c._id, authors.c.name, authors.c.__present)
                .where(sub.exists()).order_by(authors.c.name.asc()))
        compiled, extracted, _ = stmt._compile_w_cache(
            dialect=dialect, compiled_cache=cache, column_keys=[], for_executemany=False,
            schema_translate_map=None)
        return compiled.string, compiled.construct_params(extracted_parameters=extracted)

    return build


def group_fixture(n_rows, n_regions=200, seed=5):
    """`n_rows` sales over `n_regions` regions in an in-memory SQLite table of the core's shape."""
    rnd = random.Random(seed)
    conn = sqlite3.connect(":memory:")
    conn.execute('CREATE TABLE "sales" ("_id" TEXT PRIMARY KEY, "region" TEXT, "rep" TEXT, '
                 '"amount" REAL, "price" REAL, "__present" TEXT)')
    conn.executemany('INSERT INTO "sales" VALUES (?,?,?,?,?,?)', (
        (f"s{i}", f"r{rnd.randrange(n_regions)}", f"p{rnd.randrange(1000)}",
         rnd.randrange(0, 500), rnd.random() * 100, ",_id,region,rep,amount,price,")
        for i in range(n_rows)))
    return conn
def raw_statement():
    """A statement of about 2 KB with 20 named parameters, each used once, among literals and
    comments that hold colons, and its parameter values."""
    names = [f"p{i:02d}" for i in range(20)]
    parts = ["SELECT o.id, o.total, c.name, 'note: not :a parameter' AS note"]
    parts.append("FROM orders o JOIN customers c ON c.id = o.customer_id -- :skip this\nWHERE 1 = 1")
    for i, n in enumerate(names):
        parts.append(f"AND (o.col{i:02d} = :{n} OR o.alt{i:02d}::text = '{i}:{i}') "
                     f"/* filter on col{i:02d} with :{n} */")
    parts.append("ORDER BY o.id LIMIT 100")
    text = "\n".join(parts)
    while len(text) < 2048:
        text += "\n-- padding comment with :colons: and 'quotes'"
    return text, {n: i for i, n in enumerate(names)}


def regex_named_to_positional():
    """Named to positional by one regular expression over the text, the way a host without a
    scanner would do it: string literals and comments are matched and kept, `:name` outside
    them replaced by $1, $2, ..."""
    import re
    pattern = re.compile(r"('(?:[^']|'')*'|--[^\n]*|/\*.*?\*/|::)|:([A-Za-z_][A-Za-z0-9_]*)",
                         re.S)

    def compile_(text, params):
        values = []

        def sub(m):
            if m.group(1) is not None:
                return m.group(1)
            values.append(params[m.group(2)])
            return f"${len(values)}"
        return pattern.sub(sub, text), values

    return compile_


def catalogue_rows(n_tables):
    """Catalogue rows of `n_tables` tables of five columns each, every table after the first
    with a foreign key to the one before it."""
    tables, columns, fks = [], [], []
    for i in range(n_tables):
        name = f"table_{i:06d}"
        tables.append({"name": name})
        columns.append({"table": name, "name": "id", "type": "integer", "notnull": 1, "pk": 1})
        for c, t in (("title", "text"), ("score", "numeric(10,2)"), ("meta", "jsonb"),
                     ("parent_id", "integer")):
            columns.append({"table": name, "name": c, "type": t, "notnull": 0, "pk": 0})
        if i:
            fks.append({"table": name, "column": "parent_id", "refTable": f"table_{i - 1:06d}",
                        "refColumn": "id"})
    return {"tables": tables, "columns": columns, "fks": fks, "indexes": []}
# -- O: the in-memory join of a query across two databases


def federated_rows(n_parents, n_children, seed=17):
    """A plan with one "many" edge, its root rows and child rows (a few children per parent,
    some parents without any), as restore_rows hands them over (keys in byte order)."""
    rnd = random.Random(seed)
    parents = [{"_id": f"u{i}", "age": rnd.randint(18, 90), "name": f"user {i}"}
               for i in range(n_parents)]
    children = [{"_id": f"o{i}", "paid": i % 3 > 0, "total": rnd.randint(1, 10_000) / 100,
                 "userId": f"u{rnd.randrange(n_parents)}"}
                for i in range(n_children)]
    plan = {"sources": [{"key": "0"}, {"key": "1"}], "maxRowsPerSource": max(n_parents, n_children),
            "join": {"type": "hash", "edges": [
                {"parent": "User", "rel": "orders", "local": "_id", "foreign": "userId",
                 "cardinality": "many", "path": [], "key": "1"}]}}
    return plan, parents, children


def python_hash_join(parents, children):
    """The same join written by hand: group the children by their key, then attach."""
    groups = {}
    for row in children:
        groups.setdefault(row["userId"], []).append(row)
    empty = []
    return [{**p, "orders": groups.get(p["_id"], empty)} for p in parents]
