"""The models and documents every conformance case reads.

Org 1-n User (User.org one, Org.members many), User 1-n Post, Post 1-n Comment (Comment.post one),
User.tagList keyed by the array User.tagIds into the namespaced Tag, and computed aggregate
columns over User.posts. Registry variants put other rules over the same tables: "owned" makes
posts readable by their creator only, "hidden" adds field rules a member does not pass.

Documents hold only declared fields (what the tables can store), integers well inside 2**53 (the
oracle reads numbers as doubles), no integral floats in scalar number fields (MySQL reads 1.0
back as 1). Two comments on a post that does not exist hold text outside the Basic Multilingual
Plane. A few values are missing or null on purpose; the null ones sit where the cases that meet
them expect them.
"""
import copy

ORG = {
    "name": "Org", "collection": "orgs",
    "fields": {"name": "string", "founded": "int",
               "address": {"type": "object", "fields": {"city": "string", "street": "string"}}},
    "relations": {"members": {"model": "User", "type": "many", "localField": "_id",
                              "foreignField": "orgId"}},
}

USER = {
    "name": "User", "collection": "users",
    "fields": {"name": "string", "email": "string", "age": "number", "score": "number",
               "active": "boolean", "nickname": "string", "orgId": "string",
               "tagIds": "array", "tags": "array",
               "profile": {"type": "object", "fields": {"city": "string", "zip": "string"}}},
    "relations": {
        "org": {"model": "Org", "type": "one", "localField": "orgId", "foreignField": "_id"},
        "posts": {"model": "Post", "type": "many", "localField": "_id",
                  "foreignField": "authorId"},
        "tagList": {"model": "Tag", "type": "many", "localField": "tagIds",
                    "foreignField": "_id"},
    },
    "computes": {
        "postCount": {"agg": {"$count": "posts"}, "type": "number"},
        "totalLikes": {"agg": {"$sum": "posts.likes"}, "type": "number"},
        "avgLikes": {"agg": {"$avg": "posts.likes"}, "type": "number"},
        "minLikes": {"agg": {"$min": "posts.likes"}, "type": "number"},
        "maxLikes": {"agg": {"$max": "posts.likes"}, "type": "number"},
    },
}

POST = {
    "name": "Post", "collection": "posts", "timestamps": False,
    "fields": {"title": "string", "body": "text", "authorId": "string", "likes": "int",
               "published": "bool", "rating": "number", "labels": "array",
               "createdBy": "string"},
    "relations": {
        "author": {"model": "User", "type": "one", "localField": "authorId",
                   "foreignField": "_id"},
        "comments": {"model": "Comment", "type": "many", "localField": "_id",
                     "foreignField": "postId"},
    },
}

COMMENT = {
    "name": "Comment", "collection": "comments", "timestamps": False,
    "fields": {"postId": "string", "text": "string", "stars": "int", "flagged": "boolean"},
    "relations": {"post": {"model": "Post", "type": "one", "localField": "postId",
                           "foreignField": "_id"}},
}

TAG = {
    "name": "Tag", "collection": "tags", "namespace": "crm", "timestamps": False,
    "fields": {"name": "string", "color": "string", "weight": "number"},
}

MODELS = [ORG, USER, POST, COMMENT, TAG]

# Model name -> keys replaced in that model's definition.
VARIANTS = {
    "base": {},
    "owned": {"Post": {"read": ["creator"]}},
    # Computed columns over the same tables: a default, a synchronous column, and asynchronous
    # ones that depend on a root field, on fields of a relation and on a whole relation.
    "computed": {
        "User": {
            "fields": {**USER["fields"], "nickname": {"type": "string", "default": "anon"}},
            "computes": {
                **USER["computes"],
                "displayName": {"fn": True, "type": "string", "depends": ["name", "nickname"]},
                "likesBand": {"fn": True, "type": "int", "depends": ["age"]},
                "emailDomain": {"asyncFn": True, "depends": ["email"]},
                "orgName": {"asyncFn": True, "depends": ["org"]},
                "postTitles": {"asyncFn": True, "depends": ["posts { title likes }"]},
            },
        },
    },
    # Field and relation rules: a member reads neither scores, profiles nor likes.
    "hidden": {
        "User": {"fields": {**USER["fields"], "score": {"type": "number", "read": ["hr"]},
                            "profile": {"type": "object", "read": ["admin"],
                                        "fields": {"city": "string", "zip": "string"}}}},
        "Post": {"read": ["creator"],
                 "fields": {**POST["fields"], "likes": {"type": "int", "read": ["admin"]}}},
    },
}

# The host's functions of the "computed" variant, registered on every registry.
SYNC_FNS = {
    "displayName": lambda d: f"{d.get('name')} ({d.get('nickname')})",
    # None on purpose for a missing age: the column's type then gives 0.
    "likesBand": lambda d: None if d.get("age") is None else d["age"] // 10,
}


async def _post_titles(doc):
    posts = [p for p in doc.get("posts") or [] if p.get("likes", 0) > 0]
    return sorted(str(p.get("title")) for p in posts)


ASYNC_FNS = {
    "emailDomain": lambda d: (d.get("email") or "@").split("@")[-1] or None,
    "orgName": lambda d: None if not d.get("org") else
    f"{d['org'].get('name')} ({sorted(d['org'])})",
    "postTitles": _post_titles,
}

DOCS = {
    "Org": [
        {"_id": "o1", "name": "Acme", "founded": 1999,
         "address": {"city": "Berlin", "street": "Main 1"}},
        {"_id": "o2", "name": "Globex", "founded": 2005, "address": None},
        {"_id": "o3", "name": "Initech"},
    ],
    "User": [
        {"_id": "u1", "name": "Alice", "email": "alice@example.com", "age": 30, "score": 88.5,
         "active": True, "nickname": "Al", "orgId": "o1", "tagIds": ["t1", "t2"],
         "tags": ["admin", "dev"], "profile": {"city": "Berlin", "zip": "10115"},
         "createdAt": 1700000000000, "updatedAt": 1700000000500},
        {"_id": "u2", "name": "Bob", "age": 25, "score": 70.25, "active": False, "orgId": "o1",
         "tagIds": ["t2"], "tags": ["dev"], "profile": {"city": "Paris"}},
        {"_id": "u3", "name": "Chloé", "email": None, "age": None, "active": None,
         "nickname": None, "orgId": None, "tags": None, "profile": None},
        {"_id": "u4", "name": "Dan", "email": "dan@Example.org", "age": 41, "score": -0.5,
         "active": True, "orgId": "o2", "tagIds": [], "tags": [],
         "profile": {"city": "Zürich", "zip": "8001"}},
        {"_id": "u5", "name": "Eve", "age": 19, "score": 95.75, "active": True,
         "nickname": "evie", "orgId": "o9", "tagIds": ["t3", "t9"], "tags": ["ops"]},
        {"_id": "u6", "name": "Frank"},
    ],
    "Post": [
        {"_id": "p1", "title": "Hello", "body": "first", "authorId": "u1", "likes": 10,
         "published": True, "rating": 4.5, "labels": ["x", "y"], "createdBy": "u1"},
        {"_id": "p2", "title": "Draft", "authorId": "u1", "likes": 9, "published": False,
         "createdBy": "u1"},
        {"_id": "p3", "title": "Ciao", "authorId": "u2", "likes": 0, "published": True,
         "labels": [], "createdBy": "u2"},
        {"_id": "p4", "title": None, "authorId": "u9", "likes": 3, "createdBy": "u2"},
        {"_id": "p5", "title": "Über", "authorId": "u4", "likes": 25, "published": True,
         "rating": 3, "createdBy": "u4"},
        {"_id": "p6", "title": "Zeta", "authorId": "u1", "likes": 4, "published": True,
         "rating": 2.5, "createdBy": "u2"},
    ],
    "Comment": [
        {"_id": "c1", "postId": "p1", "text": "nice", "stars": 5, "flagged": False},
        {"_id": "c2", "postId": "p1", "text": "meh", "stars": 3, "flagged": True},
        {"_id": "c3", "postId": "p3", "text": "great", "stars": 4},
        {"_id": "c4", "postId": "p1", "text": "ok", "stars": 2, "flagged": False},
        {"_id": "c5", "postId": "p4", "text": "lost", "stars": 1},
        {"_id": "c6", "postId": "p6", "text": "zzz", "stars": 4, "flagged": True},
        # Outside the Basic Multilingual Plane, on a post that does not exist.
        {"_id": "c7", "postId": "p9", "text": "\uff5e wave"},
        {"_id": "c8", "postId": "p9", "text": "\U0001f600 smile"},
    ],
    "Tag": [
        {"_id": "t1", "name": "red-tag", "color": "red", "weight": 1.5},
        {"_id": "t2", "name": "blue", "color": "blue", "weight": 2},
        {"_id": "t3", "name": "green", "weight": 0.5},
    ],
}


def definitions(variant, namespace):
    """The model definitions of a registry variant, each namespace passed through `namespace`."""
    out = copy.deepcopy(MODELS)
    for defn in out:
        defn.update(copy.deepcopy(VARIANTS[variant].get(defn["name"], {})))
        if "namespace" in defn:
            defn["namespace"] = namespace(defn["namespace"])
    return out


def collections():
    """The stored documents by collection name, as the oracle reads them."""
    return {defn["collection"]: copy.deepcopy(DOCS[defn["name"]]) for defn in MODELS}
