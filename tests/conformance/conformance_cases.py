"""The rows of cases.json, checked and with their defaults filled in, and how a case is planned."""
import json
from pathlib import Path

BACKENDS = ("sqlite", "postgres", "mysql")
CASES_FILE = Path(__file__).parent / "cases.json"

_CASE_KEYS = {"id", "gql", "params", "ctx", "profile", "registry", "method", "divergences",
              "expected", "reason"}
_DIVERGENCE_KEYS = {"backends", "warning", "reason"}
_METHODS = {"query", "query_one", "query_with_count"}


def _check(case, seen):
    cid = case.get("id")
    problems = []
    if not isinstance(cid, str) or cid in seen:
        problems.append("the id is missing or not unique")
    if not isinstance(case.get("gql"), str):
        problems.append("no gql")
    if set(case) - _CASE_KEYS:
        problems.append(f"unknown keys {sorted(set(case) - _CASE_KEYS)}")
    if case.get("method", "query") not in _METHODS:
        problems.append(f"method is one of {sorted(_METHODS)}")
    if ("expected" in case) != ("reason" in case):
        problems.append("hand-written documents go with the reason the oracle is not trusted")
    for div in case.get("divergences", []):
        if (not _DIVERGENCE_KEYS <= set(div) <= _DIVERGENCE_KEYS | {"ids"}
                or not div["backends"] or not set(div["backends"]) <= set(BACKENDS)
                or not (div["warning"] or div["warning"] is None) or not div["reason"]):
            problems.append("a divergence names its backends, warning (null for one kept on "
                            "purpose without a warning) and reason (and the ids those backends "
                            "return instead, when they differ)")
    if problems:
        raise ValueError(f"cases.json, case {cid!r}: " + "; ".join(problems))


def load_cases():
    cases = json.loads(CASES_FILE.read_text(encoding="utf-8"))
    seen = set()
    for case in cases:
        _check(case, seen)
        seen.add(case["id"])
        case.setdefault("params", {})
        case.setdefault("ctx", None)
        case.setdefault("profile", "standard")
        case.setdefault("registry", "base")
        case.setdefault("method", "query")
        case.setdefault("divergences", [])
    return cases


CASES = load_cases()


def plan(registry, case):
    gql, params, ctx = case["gql"], case["params"], case["ctx"]
    if case["method"] == "query_with_count":
        return registry.plan_query_with_count(gql, params, ctx)
    if case["method"] == "query_one":
        return registry.plan_query_one(gql, params, ctx)
    return registry.plan_query(gql, params, ctx)
