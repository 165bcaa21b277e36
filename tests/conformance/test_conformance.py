"""Every case of cases.json on SQLite, PostgreSQL and MariaDB through the host, against mingo.

Documents compare with key order ignored and numbers by value (MySQL reads 1.0 back as 1); a list
is order-sensitive where the query sorts it (the root, or a relation with a sort argument) and
compared as a multiset elsewhere. A case's divergences name the warning the translator gives on
some backends (or none, for a divergence kept on purpose and listed in the README) and, where
their documents differ because of it, the `_id`s they return instead; any other translator
warning fails the case.
"""
import json
import warnings

import pytest

import conformance_data
from conformance_cases import BACKENDS, CASES
from tamarind_host.session import CoreWarning, Session


def _sorted_by(params, args):
    ref = args.get("sort")
    return isinstance(ref, str) and params.get(ref[1:]) is not None


def _relation_orders(params, relations):
    """Relation name -> (sorted, nested relations) from the JSON form of an Ast."""
    return {name: (_sorted_by(params, rel.get("params", {})),
                   _relation_orders(params, rel.get("relations", {})))
            for name, rel in relations.items()}


def _canon(value, relations):
    if isinstance(value, float) and value.is_integer():
        return int(value)
    if isinstance(value, list):
        return [_canon(v, {}) for v in value]
    if not isinstance(value, dict):
        return value
    out = {}
    for key, v in value.items():
        if key in relations and isinstance(v, list):
            out[key] = _canon_docs(v, *relations[key])
        elif key in relations:
            out[key] = _canon(v, relations[key][1])
        else:
            out[key] = _canon(v, {})
    return out


def _text(doc):
    # JSON text keeps true apart from 1, which Python's == does not.
    return json.dumps(doc, sort_keys=True, ensure_ascii=False)


def _canon_docs(docs, ordered, relations):
    texts = [_text(_canon(d, relations)) for d in docs]
    return [json.loads(t) for t in (texts if ordered else sorted(texts))]


def _orders(registry, case):
    """Whether the root is sorted, and the relation orders, of a case's query."""
    ast = registry.build_pipeline(case["gql"], case["params"])["ast"]
    return (_sorted_by(case["params"], ast.get("params", {})),
            _relation_orders(case["params"], ast.get("relations", {})))


def comparable(docs, registry, case):
    """The documents as JSON texts, in query order where the query sorts, else in text order."""
    return [_text(d) for d in _canon_docs(docs, *_orders(registry, case))]


def run_case(session, case):
    gql, params, ctx = case["gql"], case["params"], case["ctx"]
    if case["method"] == "query_with_count":
        out = session.query_with_count(gql, params, ctx)
        return out["items"], out["total"]
    if case["method"] == "query_one":
        doc = session.query_one(gql, params, ctx)
        return ([] if doc is None else [doc]), None
    return session.query(gql, params, ctx), None


@pytest.mark.parametrize(("case", "backend"), [
    pytest.param(case, backend, id=f"{case['id']}-{backend}")
    for case in CASES for backend in BACKENDS])
def test_case(case, backend, database, registry_for, oracle_outcomes):
    oracle = oracle_outcomes[case["id"]]
    if "expected" in case:
        want_docs = case["expected"]
    else:
        assert "error" not in oracle, f"the oracle failed: {oracle['error']}"
        want_docs = oracle["docs"]
    if case["method"] == "query_one":
        want_docs = want_docs[:1]

    registry = registry_for(case["registry"], case["profile"])
    session = Session(registry, database(backend), conformance_data.ASYNC_FNS)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got_docs, total = run_case(session, case)
    got_warnings = sorted({str(w.message) for w in caught if issubclass(w.category, CoreWarning)})
    divergences = [d for d in case["divergences"] if backend in d["backends"]]
    # A divergence kept on purpose may come without a warning (documented in the README).
    assert got_warnings == sorted({d["warning"] for d in divergences if d.get("warning")})

    instead = [d["ids"] for d in divergences if "ids" in d]
    if instead:
        got_ids = [doc.get("_id") for doc in got_docs]
        assert (got_ids if _orders(registry, case)[0] else sorted(got_ids)) == instead[0]
    else:
        assert comparable(got_docs, registry, case) == comparable(want_docs, registry, case)
    if total is not None:
        assert total == oracle["total"]


CAVEATS = [c for c in CASES if "expected" in c]


@pytest.mark.parametrize("case", CAVEATS, ids=[c["id"] for c in CAVEATS])
def test_oracle_caveat_still_applies(case, registry_for, oracle_outcomes):
    """A hand-written expectation stands in for the oracle only where the oracle is wrong."""
    oracle = oracle_outcomes[case["id"]]
    registry = registry_for(case["registry"], case["profile"])
    assert "error" in oracle or \
        comparable(oracle["docs"], registry, case) != comparable(case["expected"], registry, case)
