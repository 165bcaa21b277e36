"""Existing databases: tables made by plain SQL, read through the catalogue, then queried and
written with the ordinary road on each backend."""
import pytest

import tamarind_py
from tamarind_host import catalogue
from tamarind_host.session import Session, WriteError

# Integer and text keys, two keys to one table, a self-reference, NULLs and a JSON column.
DDL = {
    "sqlite": [
        "CREATE TABLE intro_authors (id INTEGER PRIMARY KEY, name TEXT NOT NULL, bio TEXT, "
        "meta JSON, active BOOLEAN)",
        "CREATE TABLE intro_books (code TEXT PRIMARY KEY, title TEXT NOT NULL, "
        "author_id INTEGER NOT NULL REFERENCES intro_authors(id), "
        "reviewer_id INTEGER REFERENCES intro_authors(id), pages INTEGER)",
        "CREATE TABLE intro_staff (id INTEGER PRIMARY KEY, name TEXT, "
        "boss_id INTEGER REFERENCES intro_staff)",
    ],
    "postgres": [
        "CREATE TABLE intro_authors (id integer PRIMARY KEY, name text NOT NULL, bio text, "
        "meta jsonb, active boolean, since timestamp, span interval, at point, r int4range)",
        "CREATE TABLE intro_books (code varchar(20) PRIMARY KEY, title text NOT NULL, "
        "author_id integer NOT NULL REFERENCES intro_authors(id), "
        "reviewer_id integer REFERENCES intro_authors(id), pages integer)",
        "CREATE TABLE intro_staff (id bigint PRIMARY KEY, name text, "
        "boss_id bigint REFERENCES intro_staff(id))",
    ],
    "mysql": [
        "CREATE TABLE intro_authors (id INT PRIMARY KEY, name VARCHAR(100) NOT NULL, bio TEXT, "
        "meta JSON, active BOOLEAN, since DATETIME) ENGINE=InnoDB",
        "CREATE TABLE intro_books (code VARCHAR(20) PRIMARY KEY, title TEXT NOT NULL, "
        "author_id INT NOT NULL, reviewer_id INT, pages INT, "
        "FOREIGN KEY (author_id) REFERENCES intro_authors(id), "
        "FOREIGN KEY (reviewer_id) REFERENCES intro_authors(id)) ENGINE=InnoDB",
        "CREATE TABLE intro_staff (id BIGINT PRIMARY KEY, name TEXT, boss_id BIGINT, "
        "FOREIGN KEY (boss_id) REFERENCES intro_staff(id)) ENGINE=InnoDB",
    ],
}

ROWS = [
    ("INSERT INTO intro_authors (id, name, bio, meta) VALUES (1, 'Ann', NULL, '{\"k\": [1, 2]}')",),
    ("INSERT INTO intro_authors (id, name, bio, meta) VALUES (2, 'Bob', 'b', NULL)",),
    ("INSERT INTO intro_books (code, title, author_id, reviewer_id, pages) "
     "VALUES ('b1', 'One', 1, 2, 10)",),
    ("INSERT INTO intro_books (code, title, author_id, reviewer_id, pages) "
     "VALUES ('b2', 'Two', 1, NULL, NULL)",),
    ("INSERT INTO intro_staff (id, name, boss_id) VALUES (1, 'Top', NULL)",),
    ("INSERT INTO intro_staff (id, name, boss_id) VALUES (2, 'Mid', 1)",),
]


@pytest.fixture
def existing(db):
    for text in DDL[db.backend]:
        db.execute(text)
    for (text,) in ROWS:
        db.execute(text)
    return db


@pytest.fixture
def session(existing):
    reg = tamarind_py.Registry()
    for d in catalogue.models(reg, existing):
        reg.register(d)
    return Session(reg, existing)


def by_name(defs):
    return {d["name"]: d for d in defs}


def test_models_of_an_existing_database(existing):
    defs = by_name(catalogue.models(tamarind_py.Registry(), existing))
    authors, books, staff = defs["intro_authors"], defs["intro_books"], defs["intro_staff"]
    assert (authors["idColumn"], books["idColumn"], staff["idColumn"]) == ("id", "code", "id")
    assert all(d["presence"] is False and d["archive"] is False for d in defs.values())
    assert authors["fields"]["_id"] == {"type": "number", "required": True}
    assert books["fields"]["_id"] == {"type": "string", "required": True}
    assert "id" not in authors["fields"] and "code" not in books["fields"]
    assert authors["fields"]["name"] == {"type": "string", "required": True}
    assert authors["fields"]["meta"]["type"] == "object"
    assert authors["fields"]["active"]["type"] == "boolean"
    assert books["fields"]["pages"] == {"type": "number", "required": False}
    assert books["relations"] == {
        "intro_authors_author_id": {"model": "intro_authors", "type": "one",
                                    "localField": "author_id", "foreignField": "_id"},
        "intro_authors_reviewer_id": {"model": "intro_authors", "type": "one",
                                      "localField": "reviewer_id", "foreignField": "_id"},
    }
    assert authors["relations"] == {
        "intro_books_by_author_id": {"model": "intro_books", "type": "many",
                                     "localField": "_id", "foreignField": "author_id"},
        "intro_books_by_reviewer_id": {"model": "intro_books", "type": "many",
                                       "localField": "_id", "foreignField": "reviewer_id"},
    }
    assert staff["relations"] == {
        "intro_staff": {"model": "intro_staff", "type": "one", "localField": "boss_id",
                        "foreignField": "_id"},
        "intro_staff_by_boss_id": {"model": "intro_staff", "type": "many", "localField": "_id",
                                   "foreignField": "boss_id"},
    }


def test_catalogue_types_of_postgres(pg_db):
    for text in DDL["postgres"]:
        pg_db.execute(text)
    fields = by_name(catalogue.models(tamarind_py.Registry(), pg_db))["intro_authors"]["fields"]
    assert {k: fields[k]["type"] for k in ("since", "span", "at", "r")} == {
        "since": "string", "span": "string", "at": "string", "r": "string"}


def test_reads(session):
    docs = session.query("intro_authors(sort: @s) { _id name bio meta }", {"s": {"_id": 1}})
    # Without a presence list a NULL column is a field holding null.
    assert docs == [{"_id": 1, "name": "Ann", "bio": None, "meta": {"k": [1, 2]}},
                    {"_id": 2, "name": "Bob", "bio": "b", "meta": None}]
    one = session.query("intro_books(condition: @c) { _id title intro_authors_author_id { name } "
                        "intro_authors_reviewer_id { name } }", {"c": {"_id": "b1"}})
    assert one == [{"_id": "b1", "title": "One", "intro_authors_author_id": {"name": "Ann"},
                    "intro_authors_reviewer_id": {"name": "Bob"}}]
    many = session.query("intro_authors(condition: @c) { name intro_books_by_author_id"
                         "(sort: @s) { _id pages } }",
                         {"c": {"_id": 1}, "s": {"_id": 1}})
    assert many == [{"_id": 1, "name": "Ann", "intro_books_by_author_id": [
        {"_id": "b1", "pages": 10}, {"_id": "b2", "pages": None}]}]
    # A paged root with a relation: phase one reads the keys, phase two the documents.
    paged = session.query("intro_authors(sort: @s, limit: @l) { name intro_books_by_author_id "
                          "{ _id } }", {"s": {"name": -1}, "l": 2})
    assert [(d["name"], sorted(b["_id"] for b in d["intro_books_by_author_id"]))
            for d in paged] == [("Bob", []), ("Ann", ["b1", "b2"])]
    boss = session.query("intro_staff(condition: @c) { name intro_staff { name } }",
                         {"c": {"_id": 2}})
    assert boss == [{"_id": 2, "name": "Mid", "intro_staff": {"name": "Top"}}]


@pytest.mark.parametrize("condition, codes", [
    ({"reviewer_id": None}, ["b2"]),
    ({"reviewer_id": {"$exists": True}}, ["b1", "b2"]),
    ({"reviewer_id": {"$exists": False}}, []),
    ({"_id": {"$in": ["b2", "zz"]}}, ["b2"]),
    ({"pages": {"$gt": 5}}, ["b1"]),
])
def test_filters(session, condition, codes):
    docs = session.query("intro_books(condition: @c, sort: @s) { _id }",
                         {"c": condition, "s": {"_id": 1}})
    assert [d["_id"] for d in docs] == codes
    assert session.count("intro_books", condition) == len(codes)


def test_writes(session, existing):
    created = session.insert("intro_authors", {"_id": 3, "name": "Cy", "meta": {"a": True}})
    assert created["_id"] == 3
    session.insert("intro_books", {"_id": "b3", "title": "Three", "author_id": 3})
    changed = session.update("intro_books", {"_id": "b3"}, {"$set": {"pages": 7}})
    assert changed == {"_id": "b3", "title": "Three", "author_id": 3, "reviewer_id": None,
                       "pages": 7}
    assert session.update_many("intro_books", {"author_id": 1}, {"$set": {"pages": 1}}) == 2
    docs = session.query("intro_authors(condition: @c) { name meta intro_books_by_author_id "
                         "{ _id pages } }", {"c": {"_id": 3}})
    assert docs == [{"_id": 3, "name": "Cy", "meta": {"a": True},
                     "intro_books_by_author_id": [{"_id": "b3", "pages": 7}]}]
    assert session.remove("intro_books", {"_id": "b3"}) == 1
    assert session.remove("intro_authors", {"_id": 3}) == 1
    left = existing.query("SELECT COUNT(*) AS n FROM intro_books")
    assert int(left[0]["n"]) == 2
    pages = existing.query("SELECT pages FROM intro_books ORDER BY code")
    assert [int(r["pages"]) for r in pages] == [1, 1]


def test_upserts(session, existing):
    data = {"title": "Nine", "author_id": 2}
    if existing.backend == "mysql":
        with pytest.raises(RuntimeError) as e:
            session.upsert("intro_books", {"_id": "b9"}, data)
        assert str(e.value) == "translate: 该后端的 upsert 仅支持以 _id 列为主键的表"
        return
    created = session.upsert("intro_books", {"_id": "b9"}, data)
    assert created == {"_id": "b9", "title": "Nine", "author_id": 2, "reviewer_id": None,
                       "pages": None}
    # The database checks the row to insert before the conflict: NOT NULL columns need values.
    with pytest.raises(WriteError):
        session.upsert("intro_books", {"_id": "b9"}, {"pages": 3})
    changed = session.upsert("intro_books", {"_id": "b9"}, {"pages": 3, "title": "Nine",
                                                            "author_id": 2})
    assert changed["pages"] == 3 and changed["title"] == "Nine"
    assert int(existing.query("SELECT COUNT(*) AS n FROM intro_books")[0]["n"]) == 3
