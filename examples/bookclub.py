"""A book club on SQLite, end to end: models, data, and the queries a host would serve.

Run with scripts/run.sh. Everything happens in an in-memory SQLite database; no server is needed.
"""
import json
import os
import sys
import tempfile

import tamarind_py
from tamarind_host import ddl
from tamarind_host.db import connect
from tamarind_host.federation import FederatedSession
from tamarind_host.session import Session

MODELS = [
    {"name": "Club", "collection": "clubs", "timestamps": False,
     "fields": {"name": "string", "city": "string"},
     "relations": {"members": {"model": "Member", "foreignField": "clubId"}}},
    {"name": "Member", "collection": "members", "timestamps": False,
     "fields": {"name": "string", "clubId": "string", "since": "int",
                "status": {"type": "string", "default": "active"}},
     "relations": {
         "club": {"model": "Club", "type": "one", "localField": "clubId", "foreignField": "_id"},
         "reviews": {"model": "Review", "foreignField": "memberId"}},
     "computes": {"reviewCount": {"agg": {"$count": "reviews"}, "type": "number"},
                  "averageStars": {"agg": {"$avg": "reviews.stars"}, "type": "number"},
                  # Run by the core through the host's callable (set_fn).
                  "badge": {"fn": True, "type": "string", "depends": ["name", "since"]},
                  # Run by the host after the core; it reads reviews, which the query need
                  # not select: the plan fetches them for it and removes them afterwards.
                  "favouriteBook": {"asyncFn": True, "type": "string",
                                    "depends": ["reviews { stars bookId }"]}}},
    {"name": "Book", "collection": "books", "timestamps": False,
     "fields": {"title": "string", "author": "string", "year": "int"}},
    {"name": "Review", "collection": "reviews", "timestamps": False,
     "fields": {"memberId": "string", "bookId": "string", "stars": "int", "text": "string"},
     "relations": {"book": {"model": "Book", "type": "one", "localField": "bookId",
                            "foreignField": "_id"}}},
    # Private reading notes: each member reads and writes only their own.
    {"name": "Note", "collection": "notes", "timestamps": False, "idPrefix": "n",
     "fields": {"text": "string", "bookId": "string", "createdBy": "string"},
     "read": ["creator"], "write": ["creator"]},
]

DATA = {
    "Club": [{"_id": "c1", "name": "Night Owls", "city": "Lisbon"},
             {"_id": "c2", "name": "Paper Lanterns", "city": "Kyoto"}],
    "Member": [{"_id": "m1", "name": "Ana", "clubId": "c1", "since": 2019},
               {"_id": "m2", "name": "Bruno", "clubId": "c1", "since": 2021},
               {"_id": "m3", "name": "Chiyo", "clubId": "c2", "since": 2020},
               {"_id": "m4", "name": "Dev", "clubId": "c2", "since": 2023}],
    "Book": [{"_id": "b1", "title": "The Left Hand of Darkness", "author": "Le Guin",
              "year": 1969},
             {"_id": "b2", "title": "Kindred", "author": "Butler", "year": 1979},
             {"_id": "b3", "title": "Piranesi", "author": "Clarke", "year": 2020}],
    "Review": [{"_id": "r1", "memberId": "m1", "bookId": "b1", "stars": 5, "text": "Luminous."},
               {"_id": "r2", "memberId": "m1", "bookId": "b3", "stars": 4, "text": "A maze."},
               {"_id": "r3", "memberId": "m2", "bookId": "b2", "stars": 5, "text": "Gripping."},
               {"_id": "r4", "memberId": "m3", "bookId": "b3", "stars": 3, "text": "Slow."},
               {"_id": "r5", "memberId": "m1", "bookId": "b2", "stars": 2, "text": "Hard."}],
    "Note": [{"_id": "n1", "text": "Reread chapter 7", "bookId": "b1", "createdBy": "m1"},
             {"_id": "n2", "text": "Ask about the ending", "bookId": "b2", "createdBy": "m2"},
             {"_id": "n3", "text": "Lend to Dev", "bookId": "b3", "createdBy": "m1"}],
}


def show(title, value):
    print(f"\n== {title}")
    print(json.dumps(value, ensure_ascii=False, indent=2))


def main():
    reg = tamarind_py.Registry()
    for model in MODELS:
        reg.register(model)
    db = connect()  # in-memory SQLite
    ddl.install(db, MODELS, archive_twins=True)  # NoteDeleted keeps removed notes
    for model in MODELS:
        for doc in DATA[model["name"]]:
            db.execute(*ddl.insert_document(db.backend, model, doc))
    reg.set_fn("badge", lambda m: f"{m['name']}, member since {m['since']}")

    async def favourite_book(member):
        # An asynchronous column may do I/O of its own: here a second query for the title.
        reviews = sorted(member["reviews"], key=lambda r: -r["stars"])
        if not reviews:
            return None
        book = session.query_one("Book(condition: @c) { title }",
                                 {"c": {"_id": reviews[0]["bookId"]}})
        return book and book["title"]

    new_ids = (f"n{i}" for i in range(4, 100))
    session = Session(reg, db, async_fns={"favouriteBook": favourite_book},
                      clock=lambda: 1700000000000, new_id=lambda model: next(new_ids))

    show("Clubs with their members (many), oldest members first, at most 2 each",
         session.query("Club(sort: @s) { name city members(sort: @ms, limit: @ml) { name since } }",
                       {"s": {"name": 1}, "ms": {"since": 1}, "ml": 2}))

    show("Five-star reviews with their book (one) and the reviewer's club (nested one)",
         session.query("Member(sort: @s) { name club { name } "
                       "reviews(condition: @rc) { stars text book { title author } } }",
                       {"s": {"name": 1}, "rc": {"stars": 5}}))

    show("Members with computed review statistics (computed aggregate columns)",
         session.query("Member(sort: @s) { name reviewCount averageStars }",
                       {"s": {"name": 1}}))

    show("Members with a default (status), a synchronous column (badge) and an asynchronous "
         "one (favouriteBook, from reviews the query does not select)",
         session.query("Member(sort: @s) { name status badge favouriteBook }",
                       {"s": {"name": 1}}))

    page = session.query_with_count("Review(sort: @s) { stars text }",
                                    {"s": {"stars": -1}, "page": 1, "pageSize": 2})
    show("Reviews, page 2 of size 2, with the total", page)

    for user in ("m1", "m2"):
        ctx = {"userId": user, "roles": ["member"]}
        show(f"Notes as seen by {user} (owner rule: read ['creator'])",
             session.query("Note(sort: @s) { text bookId }", {"s": {"text": 1}}, ctx))

    ana, bruno = ({"userId": u, "roles": ["member"]} for u in ("m1", "m2"))
    show("Bruno writes a note (the core sets its owner)",
         session.insert("Note", {"text": "Bring snacks", "bookId": "b3"}, bruno))
    show("Ana edits her own note (the creator probe vouches for it)",
         session.update("Note", {"_id": "n1"}, {"$set": {"text": "Reread chapters 7-8"}}, ana))
    try:
        session.remove("Note", {"bookId": "b1"}, bruno)
    except RuntimeError as refused:
        show("Bruno may not remove Ana's note", str(refused))
    show("Ana removes her note on Piranesi: rows removed (copied to NoteDeleted first)",
         session.remove("Note", {"bookId": "b3"}, ana))
    show("Archived notes", session.query("NoteDeleted { text createdBy deletedAt }"))
    show("Notes as seen by m2 now", session.query("Note { text }", None, bruno))

    show("Plan of the last query (what the core hands the host)",
         reg.plan_query("Note { text }", None, {"userId": "m2", "roles": ["member"]}))
    across_sources()
    return 0


def across_sources():
    """The reviews and books move to a second database ("reports"); one query still reads
    members with their reviews and books. Two SQLite files stand in for two servers."""
    reports = {"Review", "Book"}
    models = [{**m, "datasource": "reports"} if m["name"] in reports else m for m in MODELS]
    reg = tamarind_py.Registry()
    for model in models:
        reg.register(model)
    reg.set_fn("badge", lambda m: f"{m['name']}, member since {m['since']}")
    with tempfile.TemporaryDirectory() as tmp:
        dbs = {"default": connect(f"sqlite:///{os.path.join(tmp, 'club.db')}"),
               "reports": connect(f"sqlite:///{os.path.join(tmp, 'reports.db')}")}
        for model in models:
            db = dbs[model.get("datasource", "default")]
            ddl.install(db, [model])
            for doc in DATA[model["name"]]:
                db.execute(*ddl.insert_document(db.backend, model, doc))
        session = FederatedSession(reg, dbs)
        gql = ("Member(condition: @c, sort: @s) { name club { name } "
               "reviews(sort: @rs) { stars book { title } } }")
        params = {"c": {"clubId": "c1"}, "s": {"name": 1}, "rs": {"stars": -1}}
        show("Members with their reviews and books, the reviews and books in another database",
             session.query(gql, params))
        plan = session.plan(gql, params)
        show("Where each part of that query ran, and how the parts were joined",
             {"units": [(u["key"], u["source"], u["model"]) for u in plan["sources"]],
              "edges": plan["join"]["edges"]})
        for db in dbs.values():
            db.close()


if __name__ == "__main__":
    sys.exit(main())
