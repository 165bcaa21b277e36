"""The fixture the SQL tests share: a few related models and the documents loaded into them.

Org 1-n User (one: User.org, many: Org.members), User 1-n Post, Post 1-n Comment, and
User.tagList keyed by the array User.tagIds into the namespaced Tag. Documents cover missing
fields, explicit nulls, non-ASCII text (also outside the BMP), quotes in values, 64-bit integer
limits, and JSON values holding 1.0 and 2**64-1. Scalar "number" fields hold no integral floats,
so every backend restores the same documents (MySQL reads 1.0 back as 1).
"""

import copy
import os
import uuid

from tamarind_host import ddl

# Schemas and databases this test run owns on the shared servers: RUN itself holds the tables
# of models without a namespace, scoped(ns) stands for namespace ns.
RUN = f"tam{os.getpid()}x{uuid.uuid4().hex[:6]}"


def scoped(namespace):
    return f"{RUN}_{namespace}"


ORG = {
    "name": "Org",
    "collection": "orgs",
    "fields": {
        "name": {"type": "string", "required": True},
        "address": {"type": "object", "fields": {"city": "string", "street": "string"}},
        "founded": "int",
    },
    "relations": {"members": {"model": "User", "type": "many", "localField": "_id",
                              "foreignField": "orgId"}},
}

USER = {
    "name": "User",
    "collection": "users",
    "fields": {
        "name": {"type": "string", "required": True},
        "email": "string",
        "age": "number",
        "score": "number",
        "active": "boolean",
        "nickname": "string",
        "orgId": "string",
        "tagIds": "array",
        "tags": "array",
        "profile": {"type": "object",
                    "fields": {"city": "string", "geo": {"type": "object",
                                                         "fields": {"lat": "number"}}}},
        "meta.color": "string",
        "big": "int",
        "joined": "date",
    },
    "relations": {
        "org": {"model": "Org", "type": "one", "localField": "orgId", "foreignField": "_id"},
        "posts": {"model": "Post", "type": "many", "localField": "_id",
                  "foreignField": "authorId"},
        "tagList": {"model": "Tag", "type": "many", "localField": "tagIds",
                    "foreignField": "_id"},
    },
}

POST = {
    "name": "Post",
    "collection": "posts",
    "timestamps": False,
    "fields": {
        "title": "string",
        "body": "text",
        "authorId": "string",
        "likes": "int",
        "published": "bool",
        "rating": "number",
        "labels": "array",
    },
    "relations": {
        "author": {"model": "User", "type": "one", "localField": "authorId",
                   "foreignField": "_id"},
        "comments": {"model": "Comment", "type": "many", "localField": "_id",
                     "foreignField": "postId"},
    },
}

COMMENT = {
    "name": "Comment",
    "collection": "comments",
    "timestamps": False,
    "fields": {"postId": "string", "text": "string", "stars": "int", "flagged": "boolean"},
    "relations": {"post": {"model": "Post", "type": "one", "localField": "postId",
                           "foreignField": "_id"}},
}

TAG = {
    "name": "Tag",
    "collection": "tags",
    "namespace": "crm",
    "timestamps": False,
    "fields": {"name": "string", "color": "string", "weight": "number"},
}

MODELS = [ORG, USER, POST, COMMENT, TAG]

INT64_MAX = 2**63 - 1
INT64_MIN = -(2**63)
UINT64_MAX = 2**64 - 1

DOCS = {
    "Org": [
        {"_id": "o1", "name": "Acme", "address": {"city": "Berlin", "street": "Main 1"},
         "founded": 1999, "createdAt": 1700000000000, "updatedAt": 1700000000000},
        {"_id": "o2", "name": "Globex", "address": None},
        {"_id": "o3", "name": "Initech"},
    ],
    "User": [
        {"_id": "u1", "name": "Alice", "email": "alice@example.com", "age": 30, "score": 88.5,
         "active": True, "nickname": "Al", "orgId": "o1", "tagIds": ["t1", "t2"],
         "tags": ["admin", "dev"], "profile": {"city": "Berlin", "geo": {"lat": 52.52}},
         "meta.color": "red", "big": INT64_MAX, "joined": 1700000000000,
         "createdAt": 1700000000000, "updatedAt": 1700000000001},
        {"_id": "u2", "name": "Bob", "age": 25, "active": False, "orgId": "o1",
         "tagIds": ["t2"], "profile": {"city": "Paris"}},
        {"_id": "u3", "name": "Chloé", "email": None, "age": None, "active": None,
         "nickname": None, "orgId": None, "tags": None, "profile": None, "meta.color": None},
        {"_id": "u4", "name": "李雷 🚀", "age": 2**53 + 1, "score": -0.5, "active": True,
         "orgId": "o2", "tagIds": [], "tags": ["ünï", "🚀", "it's \"quoted\""],
         "profile": {"city": "Zürich", "note": "back\\slash", "n": UINT64_MAX, "f": 1.0,
                     "geo": {"lat": -33.5}},
         "big": INT64_MIN},
        {"_id": "u5", "name": "Dan", "extra": "not declared, not stored"},
    ],
    "Post": [
        {"_id": "p1", "title": "Hello", "body": "first", "authorId": "u1", "likes": 10,
         "published": True, "rating": 4.5, "labels": ["x", "y"]},
        {"_id": "p2", "title": "Draft", "authorId": "u1", "likes": 9, "published": False},
        {"_id": "p3", "title": "Ciao", "authorId": "u2", "likes": 0, "published": True,
         "labels": []},
        {"_id": "p4", "title": None, "authorId": "u9"},
    ],
    "Comment": [
        {"_id": "c1", "postId": "p1", "text": "nice", "stars": 5, "flagged": False},
        {"_id": "c2", "postId": "p1", "text": "meh", "stars": 3, "flagged": True},
        {"_id": "c3", "postId": "p3", "text": "😀", "stars": 1},
    ],
    "Tag": [
        {"_id": "t1", "name": "red-tag", "color": "red", "weight": 1.5},
        {"_id": "t2", "name": "blue", "color": "blue", "weight": 2},
        {"_id": "t3", "name": "unused"},
    ],
}


def definitions(namespace=lambda ns: ns):
    """Copies of MODELS with every namespace passed through `namespace`."""
    out = copy.deepcopy(MODELS)
    for defn in out:
        if "namespace" in defn:
            defn["namespace"] = namespace(defn["namespace"])
    return out


def load(db, registry_defns, docs_by_model):
    """Creates (or re-creates, empty) the tables of the definitions and inserts the documents."""
    by_name = {d["name"]: d for d in registry_defns}
    ddl.install(db, registry_defns, replace=True)
    with db.transaction():
        for name, docs in docs_by_model.items():
            for doc in docs:
                db.execute(*ddl.insert_document(db.backend, by_name[name], doc))
