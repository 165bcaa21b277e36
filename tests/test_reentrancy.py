"""Calls made by host code in the middle of another call, nested three deep across registries.

A reading call builds its values in memory of its own that it reuses from call to call; a call
started by host code while it converts (a key's __str__, a __del__) must leave what the outer
calls have built so far intact, whatever the kinds and registries of the calls in between.
"""
import itertools
import subprocess
import sys
import weakref

import pytest

from tamarind_py import Registry

MODEL = {"name": "User", "collection": "users",
         "fields": {"name": "string", "tags": "array", "age": "number"}}
GQL = "User(condition: @c, sort: @s) { name tags }"
BUSY = "the registry is in use by another call in progress"


def reader_params(key):
    # Values before the key are built before the nested calls run, values after it after them.
    return {"c": {"name": "a" * 40, "tags": {"$in": ["t" * 40, "u" * 40]}},
            key: 1, "s": {"age": -1, "name": 1}, "z": [["b" * 40] * 4]}


def writer_defn(level, key):
    return {"name": f"W{level}", "collection": f"w{level}",
            "fields": {"a": "string", "b": {"type": "object", "fields": {"x": "number"}},
                       key: "string", "z": "array"}}


def writer_query(level):
    return f"W{level} {{ a b {{ x }} k z }}"


def fresh():
    r = Registry()
    r.register(MODEL)
    return r


EXPECTED_READ = fresh().plan_query(GQL, reader_params("k"))


def expected_write(level):
    r = Registry()
    r.register(writer_defn(level, "k"))
    return r.plan_query(writer_query(level))


class StrHook:
    """A dict key whose str() runs host code."""

    def __init__(self, hook):
        self.hook = hook

    def __str__(self):
        self.hook()
        return "k"


class DyingStr(str):
    """What a key's str() returns: it runs host code when the conversion drops it."""

    hook = None

    def __del__(self):
        if self.hook:
            self.hook()


class DelHook:
    """A dict key whose str() hands back a DyingStr, so the hook runs from a __del__."""

    def __init__(self, hook):
        self.hook = hook

    def __str__(self):
        s = DyingStr("k")
        s.hook = self.hook
        return s


class ReleasedCallable:
    """A callable kept by set_fn whose __del__ runs host code once it is replaced."""

    def __init__(self):
        self.hook = None

    def __call__(self, doc):
        return doc

    def __del__(self):
        if self.hook:
            self.hook()


# One call of the chain: ("read" | "write", registry index).
STEPS = [(kind, reg) for kind in ("read", "write") for reg in (0, 1)]
CHAINS = [((first, 0), second, third)
          for first in ("read", "write") for second, third in itertools.product(STEPS, STEPS)]


def chain_id(chain):
    return "-".join(f"{kind}{reg}" for kind, reg in chain)


def allowed(chain, level, ran):
    """Whether the call at `level` gets its access, given the calls that are still running."""
    kind, reg = chain[level]
    for (k, g), running in zip(chain[:level], ran):
        if running and g == reg and (kind == "write" or k == "write"):
            return False
    return True


@pytest.mark.parametrize("how", ["str", "del"])
@pytest.mark.parametrize("chain", CHAINS, ids=[chain_id(c) for c in CHAINS])
def test_nested_calls_keep_every_outer_value(chain, how):
    regs = [fresh(), fresh()]
    outcomes = {}
    held = []

    def run(level):
        kind, reg = chain[level]
        r = regs[reg]
        hook = (lambda: run(level + 1)) if level + 1 < len(chain) else None
        try:
            if kind == "read":
                key = "k" if hook is None else (StrHook if how == "str" else DelHook)(hook)
                outcomes[level] = ("ok", r.plan_query(GQL, reader_params(key)))
            elif how == "del" and hook is not None:
                # set_fn replaces a callable; releasing it runs the next call.
                held[level]().hook = hook
                r.set_fn(f"f{level}", len)
                outcomes[level] = ("ok", None)
            else:
                key = "k" if hook is None else StrHook(hook)
                r.register(writer_defn(level, key))
                outcomes[level] = ("ok", None)
        except RuntimeError as e:
            assert BUSY in str(e)
            outcomes[level] = ("busy", None)

    for level, (kind, reg) in enumerate(chain):
        cb = ReleasedCallable()
        regs[reg].set_fn(f"f{level}", cb)
        held.append(weakref.ref(cb))  # the registry holds the only reference
        del cb
    run(0)
    for ref in held:
        if ref() is not None:
            ref().hook = None

    ran = []
    for level, (kind, reg) in enumerate(chain):
        if level > 0 and not ran[level - 1]:
            assert level not in outcomes  # the call that would have started it never ran
            ran.append(False)
            continue
        want = "ok" if allowed(chain, level, ran) else "busy"
        status, value = outcomes[level]
        assert status == want, (level, outcomes)
        ran.append(status == "ok")
        if status == "ok" and kind == "read":
            assert value == EXPECTED_READ, level
        if status == "ok" and kind == "write" and not (how == "del" and level + 1 < len(chain)):
            assert regs[reg].plan_query(writer_query(level)) == expected_write(level)
    # Every registry still answers as a fresh one does.
    for r in regs:
        assert r.plan_query(GQL, reader_params("k")) == EXPECTED_READ


def test_reported_chain_under_a_fresh_interpreter():
    # The chain as first met: a read on r1, a registration on r2 from a key's str(), and a read
    # on r1 from a key inside that registration. Run apart: a crash must fail this test only.
    code = """
import tamarind_py
r1, r2 = tamarind_py.Registry(), tamarind_py.Registry()
r1.register({"name": "User", "collection": "users", "fields": {"name": "string"}})
class Inner:
    def __str__(self):
        r1.can_read("User", {})
        return "name"
class Outer:
    def __str__(self):
        r2.register({Inner(): "Other", "collection": "o"})
        return "k"
want = r1.plan_query("User(condition: @c) { name }", {"c": {"name": "a" * 40}, "k": 1,
                                                       "z": ["b" * 40]})
for _ in range(20):
    got = r1.plan_query("User(condition: @c) { name }",
                        {"c": {"name": "a" * 40}, Outer(): 1, "z": ["b" * 40]})
    assert got == want, got
print("ok")
"""
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr[-3000:]
    assert run.stdout.strip() == "ok"
