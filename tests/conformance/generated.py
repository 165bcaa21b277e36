"""Seeded random documents and queries for the generated conformance run.

Models: Author 1-n Post 1-n Note, Author n-1 Team, with computed aggregate columns over
Author.posts. Documents mix missing fields, nulls, ties, non-ASCII text (also outside the Basic
Multilingual Plane) and, inside the JSON fields, values of mixed types. Queries draw filters of
every operator, dotted paths, array membership, sorts (by root fields, fields of a one-relation
and computed aggregate columns), paging, relations two deep with their own condition, sort and
limit, computed aggregate columns, count and exists, and conditions on counts, sums, averages,
minima and maxima of related documents (drawn with a random source of their own, so the rest of
each query stays as it was).

Some forms are left out because the README lists them as backend differences:
{field: null} and null inside $in/$nin (a missing field is not null on SQL), case-insensitive
regexes (not on SQLite), whole-object equality (key order), integral floats in number fields
(MySQL reads 1.0 as 1). Sorts end with the unique `zseq` (keys rank in byte order, so it comes
last), so every order is total and ties cannot be broken differently by two engines.
"""
import random

TEAM = {
    "name": "GTeam", "collection": "gen_teams", "timestamps": False,
    "fields": {"label": "string", "rank": "int", "zseq": "int"},
}

AUTHOR = {
    "name": "GAuthor", "collection": "gen_authors", "timestamps": False,
    "fields": {"name": "string", "age": "int", "score": "number", "active": "boolean",
               "teamId": "string", "tags": "array", "zseq": "int",
               "info": {"type": "object", "fields": {"city": "string", "rank": "number"}}},
    "relations": {
        "team": {"model": "GTeam", "type": "one", "localField": "teamId", "foreignField": "_id"},
        "posts": {"model": "GPost", "type": "many", "localField": "_id",
                  "foreignField": "authorId"},
    },
    "computes": {
        "postCount": {"agg": {"$count": "posts"}},
        "likeSum": {"agg": {"$sum": "posts.likes"}},
        "likeMin": {"agg": {"$min": "posts.likes"}},
        "likeMax": {"agg": {"$max": "posts.likes"}},
    },
}

POST = {
    "name": "GPost", "collection": "gen_posts", "timestamps": False,
    "fields": {"title": "string", "likes": "int", "rating": "number", "authorId": "string",
               "pinned": "boolean", "zseq": "int",
               "meta": {"type": "object", "fields": {"tone": "string"}}},
    "relations": {
        "author": {"model": "GAuthor", "type": "one", "localField": "authorId",
                   "foreignField": "_id"},
        "notes": {"model": "GNote", "type": "many", "localField": "_id", "foreignField": "postId"},
    },
}

NOTE = {
    "name": "GNote", "collection": "gen_notes", "timestamps": False,
    "fields": {"postId": "string", "body": "string", "stars": "int", "zseq": "int"},
}

MODELS = [TEAM, AUTHOR, POST, NOTE]

# Few values each, so that ties are common; strings compare by bytes, so case, accents and
# trailing spaces order.
WORDS = ["ana", "Ana", "Ana ", "bob", "Bob", "éclair", "zoë", "李雷", "🚀 go", "", "a b", "ab", "Z"]
CITIES = ["Berlin", "berlin", "Paris ", "Zürich", "Paris", "Ōsaka", ""]
INTS = [-3, 0, 1, 2, 5, 5, 10, 42]
FLOATS = [-1.5, 0.25, 2.5, 3.75, 99.5]
MIXED = [1, 2.5, -4, "1", "x", "Ä", True, False, None]


def _maybe(rng, make, missing=0.15, null=0.1):
    """A value, None or the marker for a missing field."""
    r = rng.random()
    if r < missing:
        return _MISSING
    if r < missing + null:
        return None
    return make()


_MISSING = object()


def _doc(fields):
    return {k: v for k, v in fields.items() if v is not _MISSING}


def documents(seed, size):
    """Documents by model name; `size` authors, about twice as many posts and notes."""
    rng = random.Random(seed)
    teams = [_doc({"_id": f"t{i:03d}", "label": _maybe(rng, lambda: rng.choice(WORDS)),
                   "rank": _maybe(rng, lambda: rng.choice(INTS)), "zseq": i})
             for i in range(max(2, size // 5))]
    team_ids = [t["_id"] for t in teams] + ["t999"]
    authors = []
    for i in range(size):
        info = _maybe(rng, lambda: _doc({
            "city": _maybe(rng, lambda: rng.choice(CITIES)),
            "rank": _maybe(rng, lambda: rng.choice(MIXED)),
        }))
        authors.append(_doc({
            "_id": f"a{i:03d}",
            "name": _maybe(rng, lambda: rng.choice(WORDS)),
            "age": _maybe(rng, lambda: rng.choice(INTS)),
            "score": _maybe(rng, lambda: rng.choice(FLOATS + INTS)),
            "active": _maybe(rng, lambda: rng.random() < 0.5),
            "teamId": _maybe(rng, lambda: rng.choice(team_ids)),
            "tags": _maybe(rng, lambda: rng.sample(["x", "y", "z", "é"], rng.randint(0, 3))),
            "info": info,
            "zseq": i,
        }))
    author_ids = [a["_id"] for a in authors] + ["a999"]
    posts = []
    for i in range(size * 2):
        posts.append(_doc({
            "_id": f"p{i:03d}", "zseq": i,
            "title": _maybe(rng, lambda: rng.choice(WORDS)),
            "likes": _maybe(rng, lambda: rng.choice(INTS), missing=0.2),
            "rating": _maybe(rng, lambda: rng.choice(FLOATS)),
            "authorId": _maybe(rng, lambda: rng.choice(author_ids), missing=0.05, null=0.05),
            "pinned": _maybe(rng, lambda: rng.random() < 0.3),
            "meta": _maybe(rng, lambda: _doc({"tone": _maybe(rng, lambda: rng.choice(MIXED))})),
        }))
    post_ids = [p["_id"] for p in posts]
    notes = [_doc({"_id": f"n{i:03d}", "zseq": i,
                   "postId": _maybe(rng, lambda: rng.choice(post_ids), missing=0.05, null=0.05),
                   "body": _maybe(rng, lambda: rng.choice(WORDS)),
                   "stars": _maybe(rng, lambda: rng.choice(INTS))})
             for i in range(size * 2)]
    return {"GTeam": teams, "GAuthor": authors, "GPost": posts, "GNote": notes}


# -- queries ---------------------------------------------------------------------------------

# Scalar fields by model: name -> a function giving a comparison value.
def _scalars(rng):
    word, city = (lambda: rng.choice(WORDS)), (lambda: rng.choice(CITIES))
    num = lambda: rng.choice(INTS + FLOATS)  # noqa: E731
    mixed = lambda: rng.choice([m for m in MIXED if m is not None])  # noqa: E731
    boolean = lambda: rng.random() < 0.5  # noqa: E731
    return {
        "GAuthor": {"name": word, "age": num, "score": num, "active": boolean, "teamId":
                    lambda: rng.choice(["t000", "t001", "t999"]),
                    "info.city": city, "info.rank": mixed, "_id": lambda: f"a{rng.randint(0, 30):03d}"},
        "GPost": {"title": word, "likes": num, "rating": num, "pinned": boolean,
                  "meta.tone": mixed},
        "GNote": {"body": word, "stars": num},
        "GTeam": {"label": word, "rank": num},
    }


SORTABLE = {
    # No array field: mingo orders arrays by comparing them whole, MongoDB by their smallest
    # (ascending) or largest (descending) element, and it puts a null before an empty array.
    "GAuthor": ["name", "age", "score", "active", "info.city", "info.rank"],
    "GPost": ["title", "likes", "rating", "pinned"],
    "GNote": ["body", "stars"],
    "GTeam": ["label", "rank"],
}

PLAIN = {
    "GAuthor": ["name", "age", "score", "active", "teamId", "tags", "info", "info.city"],
    "GPost": ["title", "likes", "rating", "pinned", "authorId", "meta.tone"],
    "GNote": ["body", "stars", "postId"],
    "GTeam": ["label", "rank"],
}


# Relation aggregate predicates: relation -> (target, numeric fields, integer fields, nested
# relation of the target and its numeric field).
PREDICATES = {
    "GAuthor": {"posts": ("GPost", ["likes", "rating"], ["likes"], ("notes", "stars"))},
    "GPost": {"notes": ("GNote", ["stars"], ["stars"], None),
              "author": ("GAuthor", ["age", "score"], ["age"], None)},
}


class QueryMaker:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.values = _scalars(self.rng)
        self.prng = random.Random(seed + 1)
        self.pvalues = _scalars(self.prng)

    def _predicate_filter(self, target, nested):
        rng, out = self.prng, {}
        fields = [f for f in self.pvalues[target] if f != "_id"]
        for field in rng.sample(fields, rng.randint(1, 2)):
            out[field] = {rng.choice(["$eq", "$ne", "$gt", "$lte"]): self.pvalues[target][field]()}
        if nested and rng.random() < 0.4:
            rel, field = nested
            op = rng.choice(["$gte", "$lt", "$ne", "$nin"])
            value = [rng.choice(INTS), rng.choice(INTS)] if op == "$nin" else rng.choice(INTS)
            out[f"{rel}.{field}"] = {op: value}
        return out

    def predicate(self, model):
        """{relation: predicate} or {"$not": {relation: predicate}} on a relation of `model`."""
        rng = self.prng
        rel = rng.choice(sorted(PREDICATES[model]))
        target, numbers, integers, nested = PREDICATES[model][rel]
        form = rng.choice(["$count", "$count", "$sum", "$avg", "$min", "$max", "$exists", "main"])
        cmp = rng.choice(["$gt", "$gte", "$lt", "$lte", "$eq", "$ne"])
        if form == "$exists":
            body = {"$exists": rng.random() < 0.5}
        elif form == "main":
            field = rng.choice(integers)
            body = {"agg": {"n": {"$count": "*"}, "s": {"$sum": field}, "m": {"$max": field}},
                    "having": {rng.choice(["$or", "$and"]): [
                        {"n": {cmp: rng.randint(0, 3)}}, {"s": {"$gte": rng.choice(INTS)}}]}}
        elif form == "$count":
            body = {"$count": {cmp: rng.randint(0, 3)}}
            if rng.random() < 0.3:
                body["$count"]["$of"] = rng.choice(numbers)
        else:
            # Sums and averages of floats are compared with an order only: two engines may add
            # them in another order.
            field = rng.choice(integers if cmp in ("$eq", "$ne") else numbers)
            body = {form: {"$of": field, cmp: rng.choice(INTS)}}
        if rng.random() < 0.4:
            key = "filter" if form == "main" else "$filter"
            body[key] = self._predicate_filter(target, nested)
        pred = {rel: body}
        return {"$not": pred} if rng.random() < 0.2 else pred

    def _field_condition(self, model, field):
        rng, value = self.rng, self.values[model][field]
        op = rng.choice(["eq", "ne", "gt", "gte", "lt", "lte", "in", "nin", "exists", "not",
                         "regex", "ne-null", "range"])
        if op == "eq":
            return value() if rng.random() < 0.5 else {"$eq": value()}
        if op in ("ne", "gt", "gte", "lt", "lte"):
            return {f"${op}": value()}
        if op in ("in", "nin"):
            return {f"${op}": [value() for _ in range(rng.randint(0, 3))]}
        if op == "exists":
            return {"$exists": rng.random() < 0.5}
        if op == "not":
            inner = rng.choice(["$gt", "$lte", "$eq", "$in", "$regex"])
            if inner == "$in":
                return {"$not": {"$in": [value(), value()]}}
            if inner == "$regex":
                return {"$not": {"$regex": rng.choice(["^a", "b", "é"])}}
            return {"$not": {inner: value()}}
        if op == "regex":
            return {"$regex": rng.choice(["^a", "b", "^A", "é", "^$", "o$", "^李"])}
        if op == "ne-null":
            return {"$ne": None}
        return {"$gt": value(), "$lte": value()}

    def condition(self, model, depth=0):
        rng = self.rng
        out = {}
        fields = list(self.values[model])
        for field in rng.sample(fields, rng.randint(1, 2)):
            out[field] = self._field_condition(model, field)
        if model == "GAuthor" and rng.random() < 0.2:
            out["tags"] = rng.choice([
                "x", "é", "none", {"$ne": "y"}, {"$exists": rng.random() < 0.5}, [], ["x"],
                ["x", "y"], {"$eq": "z"}])
        if depth < 1 and rng.random() < 0.3:
            group = rng.choice(["$and", "$or", "$nor"])
            out[group] = [self.condition(model, depth + 1) for _ in range(rng.randint(1, 3))]
        return out

    def sort(self, model, root=False):
        extra = ["meta.tone"] if root and model == "GPost" else []
        keys = self.rng.sample(SORTABLE[model] + extra, self.rng.randint(1, 2))
        out = {k: self.rng.choice([1, -1]) for k in keys}
        out["zseq"] = self.rng.choice([1, -1])
        return out

    def _relation(self, model, rel, target, nested, params, depth):
        """A relation selection `rel { ... }` with its own arguments, in GQL text."""
        rng = self.rng
        args = []
        tag = f"{rel}{depth}"
        if rng.random() < 0.5:
            params[f"c{tag}"] = self.condition(target)
            args.append(f"condition: @c{tag}")
        if rng.random() < 0.6:
            params[f"s{tag}"] = self.sort(target)
            args.append(f"sort: @s{tag}")
            if rng.random() < 0.5:
                params[f"l{tag}"] = rng.randint(0, 3)
                args.append(f"limit: @l{tag}")
        fields = rng.sample(PLAIN[target], rng.randint(1, 2))
        body = " ".join(fields + nested)
        return f"{rel}({', '.join(args)}) {{ {body} }}" if args else f"{rel} {{ {body} }}"

    def query(self):
        """One case: {"kind": "query" | "query_one" | "query_with_count" | "count" | "exists",
        ...}."""
        rng = self.rng
        r = rng.random()
        if r < 0.1:
            model = rng.choice(list(self.values))
            return {"kind": "count", "model": model, "condition": self.condition(model)}
        if r < 0.17:
            model = rng.choice(list(self.values))
            return {"kind": "exists", "model": model, "condition": self.condition(model)}
        model = rng.choices(["GAuthor", "GPost"], [3, 1])[0]
        params = {}
        args = []
        if rng.random() < 0.7:
            params["c"] = self.condition(model)
            args.append("condition: @c")
        sorted_root = rng.random() < 0.8
        if sorted_root:
            params["s"] = self.sort(model, root=True)
            args.append("sort: @s")
        fields = rng.sample(PLAIN[model], rng.randint(1, 3))
        relations = []
        # A root sort by a field of a one-relation (not paged: that is refused on SQL).
        by_relation = sorted_root and rng.random() < 0.15
        if by_relation:
            rel, field = ("team", rng.choice(["label", "rank"])) if model == "GAuthor" else \
                ("author", rng.choice(["name", "age", "score"]))
            params["s"] = {f"{rel}.{field}": rng.choice([1, -1]), **params["s"]}
            relations.append(f"{rel} {{ {rng.choice(['zseq', 'label' if rel == 'team' else 'name'])} }}")
        if model == "GAuthor":
            if rng.random() < 0.4:
                notes = []
                if rng.random() < 0.5:
                    notes.append(self._relation("GPost", "notes", "GNote", [], params, 1))
                relations.append(self._relation(model, "posts", "GPost", notes, params, 0))
            if rng.random() < 0.3 and not by_relation:
                relations.append("team { label rank }")
            if rng.random() < 0.35:
                computed = rng.sample(["postCount", "likeSum", "likeMin", "likeMax"],
                                      rng.randint(1, 2))
                fields += computed
                if sorted_root and not by_relation and rng.random() < 0.5:
                    params["s"] = {computed[0]: rng.choice([1, -1]), **params["s"]}
        else:
            if rng.random() < 0.4 and not by_relation:
                relations.append("author { name age }")
            if rng.random() < 0.3:
                relations.append(self._relation(model, "notes", "GNote", [], params, 0))
        # Paging a root that is sorted by a relation field is refused on SQL; these sorts
        # name root fields only.
        method = "query"
        if sorted_root and not by_relation:
            r = rng.random()
            if r < 0.3:
                if rng.random() < 0.5:
                    params["k"] = rng.randint(0, 4)
                    args.append("skip: @k")
                params["n"] = rng.randint(1, 6)
                args.append("limit: @n")
            elif r < 0.45:
                params.update(page=rng.randint(0, 3), pageSize=rng.randint(1, 5))
                method = "query_with_count"
            elif r < 0.55:
                method = "query_one"
        # query_with_count refuses relation predicates.
        if method != "query_with_count" and self.prng.random() < 0.3:
            if "condition: @c" not in args:
                params["c"] = {}
                args.insert(0, "condition: @c")
            params["c"].update(self.predicate(model))
        head = f"{model}({', '.join(args)})" if args else model
        return {"kind": method, "gql": f"{head} {{ {' '.join(fields + relations)} }}",
                "params": params}


def queries(seed, size):
    maker = QueryMaker(seed)
    return [maker.query() for _ in range(size)]


# Grouping: one `by` key or none (with two, SQL keeps a missing key and a null one in one group,
# MongoDB in two: README, grouping), aggregates over number fields (mingo compares strings by
# UTF-16 units, MongoDB and the databases by bytes). Aliases start with a capital letter, so a
# sort on an alias before the key keeps its priority once the key is rewritten to `_id`; every
# sort ends with the key, which is unique per group.
GROUPABLE = {
    "GAuthor": (["name", "age", "score", "active", "teamId"], ["age", "score"]),
    "GPost": (["title", "likes", "rating", "pinned", "authorId"], ["likes", "rating"]),
    "GNote": (["body", "stars", "postId"], ["stars"]),
}


def _group_query(rng, values):
    model = rng.choice(sorted(GROUPABLE))
    keys, numbers = GROUPABLE[model]
    by = [rng.choice(keys)] if rng.random() < 0.8 else []
    agg = {}
    for i in range(rng.randint(1 if not by else 0, 3)):
        op = rng.choice(["$count", "$count", "$sum", "$avg", "$min", "$max"])
        field = ("*" if rng.random() < 0.5 else rng.choice(keys)) if op == "$count" \
            else rng.choice(numbers)
        agg[f"A{i}{op[1:]}"] = {op: field}
    params = {"g": {"by": by, "agg": agg}}
    args = ["group: @g"]
    aliases = sorted(agg)
    if rng.random() < 0.4:
        params["c"] = {rng.choice(numbers): {"$gte": rng.choice(INTS)}}
        args.append("condition: @c")
    if rng.random() < 0.5 and (aliases or (by and by[0] in values[model])):
        if aliases and (not by or by[0] not in values[model] or rng.random() < 0.6):
            alias = rng.choice(aliases)
            op = rng.choice(["$gt", "$gte", "$lt", "$lte", "$ne"])
            params["h"] = {alias: {op: rng.choice(INTS)}}
        else:
            params["h"] = {by[0]: {"$in": [values[model][by[0]]() for _ in range(3)]}}
        args.append("having: @h")
    if by:
        sort = {by[0]: rng.choice([1, -1])}
        if aliases and rng.random() < 0.5:
            sort[rng.choice(aliases)] = rng.choice([1, -1])
        params["s"] = sort
        args.append("sort: @s")
        if rng.random() < 0.4:
            params["k"], params["n"] = rng.randint(0, 3), rng.randint(1, 4)
            args += ["skip: @k", "limit: @n"]
    fields = [*by, *(a for a in aliases if rng.random() < 0.8)] or [*by, *aliases]
    return {"kind": "query", "gql": f"{model}({', '.join(args)}) {{ {' '.join(fields)} }}",
            "params": params}


def group_queries(seed, size):
    rng = random.Random(seed * 7 + 1)
    values = _scalars(rng)
    return [_group_query(rng, values) for _ in range(size)]
