"""Assertions and set-up the planner and dialect tests share."""
import json

import pytest

from tamarind_py import Registry


def registry_of(defs, profile="standard", require_context=False):
    r = Registry()
    for d in defs:
        r.register(d)
    r.set_profile(profile)
    r.set_require_context(require_context)
    return r


def same(got, want):
    # == alone lets 1, 1.0 and True stand in for each other
    assert got == want
    assert json.dumps(got, sort_keys=True) == json.dumps(want, sort_keys=True)


def fails(call, message, exc=RuntimeError):
    with pytest.raises(exc) as e:
        call()
    assert str(e.value) == message
