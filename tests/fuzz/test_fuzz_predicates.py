"""Relation aggregate predicates drawn from their grammar, then mutated: planning and the
translation on every backend either succeed or refuse with a message, and a plan that holds
predicates always keeps them apart from the joins."""
import pytest
from hypothesis import given
from hypothesis import strategies as st

import fuzz_strategies as fz

MAIN = fz.make_registry()
COMPARISONS = ["$gt", "$gte", "$lt", "$lte", "$eq", "$ne"]
FIELDS = ["title", "score", "authorId", "nope", "posts", "title.x", ""]


def comparison_values():
    return st.one_of(fz.scalars, fz.hostile())


@st.composite
def short_form(draw):
    op = draw(st.sampled_from(["$exists", "$count", "$sum", "$avg", "$min", "$max"]))
    if op == "$exists":
        body = {op: draw(st.one_of(st.booleans(), fz.scalars))}
    else:
        inner = {draw(st.sampled_from(COMPARISONS)): draw(comparison_values())}
        if draw(st.booleans()):
            inner["$of"] = draw(st.one_of(st.sampled_from(FIELDS), fz.texts))
        body = {op: inner}
    if draw(st.booleans()):
        body["$filter"] = draw(filters())
    return body


@st.composite
def filters(draw):
    out = {}
    for _ in range(draw(st.integers(0, 3))):
        key = draw(st.one_of(st.sampled_from(FIELDS + ["$and", "$or", "$expr"]), fz.texts))
        out[key] = draw(st.one_of(comparison_values(),
                                  st.just([{"title": "x"}, {"score": {"$gt": 1}}])))
    return out


@st.composite
def main_form(draw):
    agg = {draw(st.sampled_from(["n", "m", "", "_id"])): {
        draw(st.sampled_from(["$count", "$sum", "$avg", "$min", "$max", "$push"])):
            draw(st.one_of(st.sampled_from(FIELDS + ["*"]), fz.scalars))}
        for _ in range(draw(st.integers(0, 3)))}
    having = draw(st.one_of(
        st.just({"n": {"$gt": 1}}), st.just({"$or": [{"m": 1}, {"n": {"$lt": 2}}]}),
        st.dictionaries(st.sampled_from(["n", "m", "$and", "$expr"]), comparison_values(),
                        max_size=2)))
    body = {"agg": agg, "having": having}
    if draw(st.booleans()):
        body["filter"] = draw(filters())
    return body


@st.composite
def conditions(draw):
    pred = {"posts": draw(st.one_of(short_form(), main_form()))}
    shape = draw(st.sampled_from(["plain", "not", "or", "nor", "beside"]))
    if shape == "not":
        return {"$not": pred}
    if shape in ("or", "nor"):
        return {f"${shape}": [pred, {"age": {"$gt": 1}}]}
    if shape == "beside":
        return {"name": "a", **pred}
    return pred


@pytest.mark.parametrize("ctx", [None, fz.CONTEXTS[1], fz.CONTEXTS[2]])
def test_drawn_and_mutated_predicates_plan_translate_or_refuse(ctx):
    @given(st.one_of(conditions(), fz.mutated([fz.PARAMS["rp"]])))
    def run(condition):
        try:
            plan = MAIN.plan_query(fz.GQLS[-1], {**fz.PARAMS, "rp": condition}, ctx)
        except fz.ALLOWED:
            return
        for command in plan["commands"]:
            stages = command.get("pipeline", [])
            predicates = [s for s in stages if s.get("$lookup", {}).get("as", "")
                          .startswith("__rp")]
            # Predicate lookups precede the root $match and never reach phase two.
            assert all(stages.index(p) < len(predicates) for p in predicates)
            for backend in fz.BACKENDS:
                try:
                    MAIN.dialect_translate(backend, command)
                except fz.ALLOWED:
                    pass

    run()
