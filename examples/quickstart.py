"""Registers a few related models and shows what the registry holds."""
import tamarind_py

MODELS = [
    {
        "name": "User",
        "collection": "users",
        "fields": {"name": {"type": "string", "required": True}, "email": "string"},
        "relations": {"posts": {"model": "Post", "localField": "_id", "foreignField": "authorId"}},
        "computes": {"postCount": {"agg": {"$count": "posts"}, "type": "number"}},
    },
    {
        "name": "Post",
        "collection": "posts",
        "fields": {"title": "string", "authorId": "string", "tags": "array"},
        "relations": {"author": {"model": "User", "type": "one", "localField": "authorId",
                                 "foreignField": "_id"}},
        "read": ["member", "creator"],
        "write": ["creator"],
    },
    {"name": "AuditLog", "collection": "audit", "datasource": "warehouse", "timestamps": False},
]


def main():
    reg = tamarind_py.Registry()
    for model in MODELS:
        reg.register(model)
    print("registered:", ", ".join(reg.list()))
    for name in reg.list():
        print(f"  {name:<16} data source: {reg.schema_datasource(name) or 'default'}")
    print("profile:", reg.profile(), "| context required:", reg.require_context())
    try:
        reg.register({"name": "Clash", "collection": "users"})
    except RuntimeError as e:
        print("refused:", e)


if __name__ == "__main__":
    main()
