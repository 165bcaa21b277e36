"""Raw SQL made of literals, comments and named parameters: every `:name` outside a literal or
comment becomes the backend's placeholder, in order, and nothing else changes."""
import pytest
from hypothesis import given
from hypothesis import strategies as st

from tamarind_py import Registry

REG = Registry()

# Text that hides a `:name` from the scan, by backend.
HIDING = {
    "mysql": ["'a:x'", "'it''s :x'", '"q:x"', "-- :x\n", "/* :x */", "'a\\':x'", '"b\\":x"',
              "`:x`", "# :x\n", "`a``:x`"],
    "postgres": ["'a:x'", "'it''s :x'", '"q:x"', "-- :x\n", "/* :x */", "E'a\\':x'",
                 "e'\\\\'", "$$ :x $$", "$t$ :x $$ :y $t$", "/* /* :x */ :y */", "'a\\'"],
    "sqlite": ["'a:x'", "'it''s :x'", '"q:x"', "-- :x\n", "/* :x */", "[:x]", "`:x`", "'a\\'"],
}
PLAIN = ["SELECT", "x::int", "12:30", ":1", ": a", ",", "(", ")", "WHERE a =", "$1"]


@st.composite
def statement(draw, backend):
    pieces = draw(st.lists(st.one_of(
        st.sampled_from(HIDING[backend]).map(lambda t: ("text", t)),
        st.sampled_from(PLAIN).map(lambda t: ("text", t)),
        st.sampled_from(["a", "b_2", "_c", "a"]).map(lambda n: ("param", n)),
    ), max_size=20))
    return pieces


@pytest.mark.parametrize("backend", sorted(HIDING))
def test_named_parameters_become_placeholders(backend):
    @given(statement(backend), st.dictionaries(st.sampled_from(["a", "b_2", "_c"]),
                                               st.integers(-2**63, 2**64 - 1), min_size=3))
    def run(pieces, values):
        text, expected, bound = [], [], []
        for kind, piece in pieces:
            if kind == "text":
                text.append(piece)
                expected.append(piece)
            else:
                text.append(":" + piece)
                bound.append(values[piece])
                expected.append(f"${len(bound)}" if backend == "postgres" else "?")
        used = {p for k, p in pieces if k == "param"}
        params = {k: v for k, v in values.items() if k in used}
        out = REG.raw_stmt_compile(backend, "SELECT " + " ".join(text), params)
        assert out["sql"] == "SELECT " + " ".join(expected)
        assert out["params"] == bound

    run()


@pytest.mark.parametrize("backend", sorted(HIDING))
def test_anything_after_a_statement_is_a_write(backend):
    @given(st.sampled_from(["SELECT 1", "WITH x AS (SELECT 1) SELECT * FROM x", "TABLE t",
                            "(SELECT 1)"]),
           st.sampled_from(HIDING[backend] + PLAIN), st.sampled_from(["DELETE", "1", "SELECT 1"]))
    def run(read, hidden, tail):
        assert REG.raw_stmt_compile(backend, f"{read} {hidden}\n")["isWrite"] is False
        assert REG.raw_stmt_compile(backend, f"{read} {hidden}\n; {tail}")["isWrite"] is True

    run()
