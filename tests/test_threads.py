"""Calls on several threads whose arguments let other threads run in the middle of a conversion."""
import os
import sys
import threading
import time

import pytest

from tamarind_py import Registry

BUSY = "the registry is in use by another call in progress"
NESTING = "maximum nesting depth of 1024 exceeded while converting a value"


def nested(depth, leaf):
    v = leaf
    for _ in range(depth):
        v = [v]
    return v


class Pausing:
    """A dict key whose str() waits for an event: the interpreter lock is free meanwhile."""

    def __init__(self, entered, leave):
        self.entered, self.leave = entered, leave

    def __str__(self):
        self.entered.set()
        self.leave.wait(30)
        return "k"


@pytest.fixture
def deep_python():
    # The core's own cap, not Python's recursion limit, is what these tests reach.
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(10_000)
    yield
    sys.setrecursionlimit(limit)


def test_nesting_allowance_is_per_thread(deep_python):
    reg = Registry()
    reg.register({"name": "A", "collection": "a", "fields": {"x": "array"}})
    entered, leave = threading.Event(), threading.Event()
    outcome = {}

    def deep():
        try:
            # 800 levels open while this thread waits inside the innermost key.
            reg.plan_query("A(condition: @c) { x }",
                           {"c": {"x": nested(800, {Pausing(entered, leave): 1})}})
            outcome["deep"] = "ok"
        except Exception as e:  # noqa: BLE001 - reported below
            outcome["deep"] = repr(e)

    t = threading.Thread(target=deep)
    t.start()
    try:
        assert entered.wait(30)
        # Another thread's 300 levels are its own, not added to the 800 paused above.
        plan = reg.plan_query("A(condition: @c) { x }", {"c": {"x": nested(300, 1)}})
        assert plan["commands"][0]["filter"]["x"] == nested(300, 1)
        with pytest.raises(RecursionError) as e:
            Registry().register({"name": "B", "indexes": nested(1100, 1)})
        assert str(e.value) == NESTING
    finally:
        leave.set()
        t.join()
    assert outcome["deep"] == "ok"


def test_nesting_allowance_is_per_call(deep_python):
    # A call started by host code while a deep conversion is open counts from zero; every call
    # still stops at its own cap. 400 + 700 levels pass the cap only if counted apart; 400 + 1100
    # stays under the interpreter's own C recursion limit (1500 on 3.12).
    reg = Registry()
    reg.register({"name": "A", "collection": "a", "fields": {"x": "array"}})
    inner = {}

    class Nested:
        def __str__(self):
            inner["plan"] = reg.plan_query("A(condition: @c) { x }", {"c": {"x": nested(700, 1)}})
            with pytest.raises(RecursionError) as e:
                reg.plan_query("A(condition: @c) { x }", {"c": {"x": nested(1100, 1)}})
            inner["error"] = str(e.value)
            return "k"

    reg.plan_query("A(condition: @c) { x }", {"c": {"x": nested(400, {Nested(): 1})}})
    assert inner["plan"]["commands"][0]["filter"]["x"] == nested(700, 1)
    assert inner["error"] == NESTING


MODELS = [
    {"name": "User", "collection": "users",
     "fields": {"name": "string", "age": "number", "tags": "array"},
     "relations": {"posts": {"model": "Post", "foreignField": "authorId"}},
     "read": ["creator", "member"]},
    {"name": "Post", "collection": "posts", "fields": {"title": "string", "authorId": "string"}},
]


class SleepyKey:
    """A dict key whose str() sleeps: the interpreter lock is released in mid-conversion."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        time.sleep(0.0002)
        return self.text


class StatKey(SleepyKey):
    """The same through a system call."""

    def __str__(self):
        os.stat(os.curdir)
        return self.text


def reader_calls(i):
    """Calls of reader `i`: (name, call with keys of the given kind)."""
    def params(key):
        return {"c": {key("age"): {"$gte": i}, key("tags"): {"$in": [f"t{i}", "x" * 40]}},
                "s": {"age": -1}, "n": i + 1, "pad": [[i] * 6] * 6}

    ctx = {"userId": f"u{i}", "roles": ["member"]}
    return [
        ("plan_query", lambda key: lambda r: r.plan_query(
            "User(condition: @c, sort: @s, limit: @n) { name posts { title } }", params(key), ctx)),
        ("build_pipeline", lambda key: lambda r: r.build_pipeline(
            "User(condition: @c) { name }", params(key), ctx)),
        ("plan_count", lambda key: lambda r: r.plan_count("User", {key("age"): i}, ctx)),
        ("merge_owner_condition", lambda key: lambda r: r.merge_owner_condition(
            "User", {key("userId"): f"u{i}"}, {"age": i})),
        ("dialect_translate", lambda key: lambda r: r.dialect_translate(
            "postgres", {"kind": "find", "collection": "users",
                         "filter": {key("age"): {"$lt": i}}, "limit": i + 1})),
    ]


def writer_defn(j, key):
    return {"name": f"W{j}", "collection": f"w{j}",
            "fields": {key("a"): "string", "b": "number"}}


def registry():
    r = Registry()
    for m in MODELS:
        r.register(m)
    return r


def test_four_readers_and_a_writer_match_a_single_thread():
    reg = registry()
    plain = str
    expected = {(i, name): call(plain)(reg) for i in range(4) for name, call in reader_calls(i)}
    solo = registry()
    for j in range(6):
        solo.register(writer_defn(j, plain))
    expected_w = {j: solo.plan_query(f"W{j} {{ a b }}") for j in range(6)}

    failures, done = [], threading.Event()
    # Readers keep the registry in shared use almost all the time; a writer that wants in
    # closes the gate until its call holds the registry, then readers run against it again.
    gate = threading.Event()
    gate.set()

    class WriterKey(SleepyKey):
        def __str__(self):
            gate.set()
            return super().__str__()

    def reader(i):
        key = SleepyKey if i % 2 else StatKey
        got = 0
        deadline = time.monotonic() + 60
        while (got < 30 or not done.is_set()) and time.monotonic() < deadline:
            for name, call in reader_calls(i):
                gate.wait(30)
                try:
                    result = call(key)(reg)
                except RuntimeError as e:
                    if BUSY not in str(e):
                        failures.append((i, name, repr(e)))
                    continue
                got += 1
                if result != expected[(i, name)]:
                    failures.append((i, name, result))
        if got < 30:
            failures.append((i, "too few calls got through", got))

    def writer():
        try:
            for j in range(6):
                gate.clear()
                for _ in range(10_000):
                    try:
                        reg.register(writer_defn(j, WriterKey))
                        break
                    except RuntimeError as e:
                        if BUSY not in str(e):
                            failures.append(("writer", j, repr(e)))
                            return
                        time.sleep(0.0005)
        finally:
            gate.set()
            done.set()

    threads = [threading.Thread(target=reader, args=(i,)) for i in range(4)]
    threads.append(threading.Thread(target=writer))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    for j in range(6):
        assert reg.plan_query(f"W{j} {{ a b }}") == expected_w[j]
    for (i, name), want in expected.items():
        assert dict(reader_calls(i))[name](str)(reg) == want
