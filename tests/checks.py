"""Assertions the planner and dialect tests share."""
import json

import pytest


def same(got, want):
    # == alone lets 1, 1.0 and True stand in for each other
    assert got == want
    assert json.dumps(got, sort_keys=True) == json.dumps(want, sort_keys=True)


def fails(call, message, exc=RuntimeError):
    with pytest.raises(exc) as e:
        call()
    assert str(e.value) == message
