"""GQL lexing and parsing, read back through build_pipeline's tokens and ast."""
import subprocess
import sys

import pytest

from tamarind_py import Registry

END_ID = "期望 id(undefined) 但已到达末尾"
END_BRACE = "期望 p(}) 但已到达末尾"


@pytest.fixture
def reg():
    r = Registry()
    # `posts` and `profile` are object fields with sub-fields: nested selections on them
    # are flattened by the builder, so any nesting builds and its ast can be read back.
    r.register({
        "name": "users",
        "fields": {
            "name": "string",
            "email": "string",
            "profile": {"type": "object", "fields": {"city": "string"}},
            "posts": {"type": "object", "fields": {"title": "string"}},
        },
    })
    return r


def toks(*pairs):
    return [{"t": t, "v": v} for t, v in pairs]


def ast(model, fields=(), params=None, relations=None):
    return {"fields": list(fields), "model": model, "params": params or {},
            "relations": relations or {}}


def rel(fields=(), params=None, relations=None):
    return {"fields": list(fields), "params": params or {}, "relations": relations or {}}


LEAD = [("id", "users"), ("p", "{"), ("p", "}")]


# The parser ignores what follows the root selection, so any token stream can ride there.
@pytest.mark.parametrize(
    "tail, tokens",
    [
        ("(limit: @n)", [("p", "("), ("id", "limit"), ("p", ":"), ("ref", "@n"), ("p", ")")]),
        ("a-b", [("id", "a"), ("id", "b")]),
        # a digit continues an identifier but never starts one
        ("a1 1b 2", [("id", "a1"), ("id", "b")]),
        ("$x._y.z$ _q", [("id", "$x._y.z$"), ("id", "_q")]),
        # references take letters, digits and "_" only
        ("@x_1.b$c", [("ref", "@x_1"), ("id", "b$c")]),
        ("@$a", [("ref", "@"), ("id", "$a")]),
        ("@@b @", [("ref", "@"), ("ref", "@b"), ("ref", "@")]),
        ("@\u00e9x", [("ref", "@"), ("id", "x")]),
        ("a\x00b", [("id", "a"), ("id", "b")]),
        ("{}(),:", [("p", c) for c in "{}(),:"]),
        # non-ASCII letters, quotes, digits and other punctuation vanish
        ("caf\u00e9x \"q\" 'r' 12 #/-+;[]=! \u540d\u5b57",
         [("id", "caf"), ("id", "x"), ("id", "q"), ("id", "r")]),
        ("\u3000a\u00a0b\u2003c\n\td\r\n", [("id", c) for c in "abcd"]),
    ],
)
def test_tokens(reg, tail, tokens):
    assert reg.build_pipeline("users{}" + tail)["tokens"] == toks(*LEAD, *tokens)


@pytest.mark.parametrize(
    "text, expected",
    [
        ("users", ast("users")),
        ("users { }", ast("users")),
        ("users { name email , , profile.city }",
         ast("users", ["name", "email", "profile.city"])),
        ("users{,name,,name,}", ast("users", ["name", "name"])),
        ("users(limit: @n, $skip: @s) { name }",
         ast("users", ["name"], {"limit": "@n", "skip": "@s"})),
        ("users($$limit: @n)", ast("users", params={"limit": "@n"})),
        # commas between arguments are optional; a repeated name keeps the last value
        ("users(a: @x b: $y, a: @z)", ast("users", params={"a": "@z", "b": "$y"})),
        ("users(a: name)", ast("users", params={"a": "name"})),
        ("users(a: @)", ast("users", params={"a": "@"})),
        ("users()", ast("users")),
        # a value that is neither identifier nor reference is skipped with its argument
        ("users(a: (, b: @y)", ast("users", params={"b": "@y"})),
        ("users(a: 10, b: @y)", ast("users", params={"b": "@y"})),
        ("users { posts(limit: @n) }",
         ast("users", relations={"posts": rel(params={"limit": "@n"})})),
        ("users { posts { title } }", ast("users", relations={"posts": rel(["title"])})),
        ("users { name posts(sort: @s) { title, comments(limit: @l) { body } } email }",
         ast("users", ["name", "email"], relations={
             "posts": rel(["title"], {"sort": "@s"},
                          {"comments": rel(["body"], {"limit": "@l"})})})),
        ("users { posts { a } posts { b } }", ast("users", relations={"posts": rel(["b"])})),
        ("users(pipeline: @p) { name }", ast("users", ["name"], {"pipeline": "@p"})),
        ("users { name } trailing words { x", ast("users", ["name"])),
        # a selection must follow the root directly; anything else ends the query
        ("users @x { name }", ast("users")),
        ("users(limit: @n) junk { name }", ast("users", params={"limit": "@n"})),
        ("\u7528\u6237users", ast("users")),
    ],
)
def test_ast(reg, text, expected):
    assert reg.build_pipeline(text)["ast"] == expected


@pytest.mark.parametrize(
    "text, message",
    [
        ("", END_ID),
        (" \n\t\u3000", END_ID),
        ("12 '' -", END_ID),
        ("{ name }", "期望 id(undefined) 实际 p({) 位置 0"),
        ("@users { name }", "期望 id(undefined) 实际 ref(@users) 位置 0"),
        ("\u7528\u6237 { \u540d }", "期望 id(undefined) 实际 p({) 位置 0"),
        ("users { name", END_BRACE),
        ("users {", END_BRACE),
        ("users { a { b }", END_BRACE),
        ("users { posts(limit: @n) { title }", END_BRACE),
        ("users(limit @n)", "期望 p(:) 实际 ref(@n) 位置 3"),
        ("users(limit: 10) { name }", "期望 id(undefined) 实际 p({) 位置 5"),
        ("users(: @n)", "期望 id(undefined) 实际 p(:) 位置 2"),
        ("users(a: @x,, b: @y)", "期望 id(undefined) 实际 p(,) 位置 6"),
        ("users(x: @a.b)", "期望 p(:) 实际 p()) 位置 6"),
        ("users(", END_ID),
        ("users(limit", "期望 p(:) 但已到达末尾"),
        ("users(limit:", END_ID),
        ("users(limit: @n", END_ID),
        ("users { ( }", "期望 id(undefined) 实际 p(() 位置 2"),
        ("users { @n }", "期望 id(undefined) 实际 ref(@n) 位置 2"),
        ("users { posts(limit: @n }", "期望 id(undefined) 实际 p(}) 位置 7"),
        ("users { posts(pipeline: @p) { title } }",
         "关系 \"posts\" 的参数不支持 $pipeline（$pipeline 直通仅限根级 GQL）"),
        ("users { posts($pipeline: @p) { title } }",
         "关系 \"posts\" 的参数不支持 $pipeline（$pipeline 直通仅限根级 GQL）"),
        ("users { posts { c($$pipeline: @p, limit: @n) } }",
         "关系 \"c\" 的参数不支持 $pipeline（$pipeline 直通仅限根级 GQL）"),
        # the parser runs before the schema is looked up
        ("nosuch { name", END_BRACE),
        ("nosuch { name }", "Schema 未注册: nosuch"),
        ("Users { name }", "Schema 未注册: Users"),
    ],
)
def test_errors(reg, text, message):
    with pytest.raises(RuntimeError) as e:
        reg.build_pipeline(text)
    assert str(e.value) == message


def test_ast_is_the_query_as_written_while_the_build_flattens(reg):
    out = reg.build_pipeline("users { profile { city } name }")
    assert out["ast"] == ast("users", ["name"], relations={"profile": rel(["city"])})
    assert out["projection"] == {"_id": 1, "name": 1, "profile.city": 1}


def test_megabyte_text(reg):
    text = "users { " + "name " * 200_000 + "9'\"-" * 50_000 + "}"
    assert len(text) > 1_000_000
    out = reg.build_pipeline(text)
    assert len(out["tokens"]) == 200_003
    assert out["ast"]["fields"] == ["name"] * 200_000
    assert out["projection"] == {"_id": 1, "name": 1}
    assert out["pipeline"] == []


@pytest.mark.parametrize("depth", [100_000])
def test_deeply_nested_selection_never_crashes(depth):
    # Run apart: a crash must fail this test, not the whole session.
    code = (
        "from tamarind_py import Registry\n"
        "r = Registry()\n"
        "r.register({'name': 'users'})\n"
        f"text = 'users' + ' {{ a' * {depth} + ' }}' * {depth}\n"
        "try:\n"
        "    r.build_pipeline(text)\n"
        "    print('ok')\n"
        "except (RuntimeError, RecursionError) as e:\n"
        "    print(type(e).__name__, bool(str(e)))\n"
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.strip() in {"ok", "RuntimeError True", "RecursionError True"}
