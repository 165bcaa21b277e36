"""Python -> document conversion and the compact JSON text.

An invalid `timestamps` value is echoed back as JSON text in the registration error, which makes
the conversion and the writer observable from Python.
"""
import enum
import math

import pytest

import tamarind_py

UNSUPPORTED = "不支持的 Python 类型（需为 None/bool/int/float/str/list/tuple/dict）"
TOO_BIG = "整数超出 valuekit 可表示范围"


def as_json_text(value):
    reg = tamarind_py.Registry()
    with pytest.raises(RuntimeError) as e:
        reg.register({"name": "A", "timestamps": [value]})
    prefix = "timestamps 仅支持 true/false/'ms'/'s'，实际 ["
    msg = str(e.value)
    assert msg.startswith(prefix) and msg.endswith("]"), msg
    return msg[len(prefix):-1]


class Color(enum.IntEnum):
    RED = 7


class MyInt(int):
    pass


class MyFloat(float):
    pass


class MyStr(str):
    def __str__(self):
        return "not this"


class MyDict(dict):
    pass


@pytest.mark.parametrize(
    "value, text",
    [
        (None, "null"),
        (True, "true"),
        (False, "false"),
        (0, "0"),
        (-1, "-1"),
        (2**63 - 1, "9223372036854775807"),
        (-(2**63), "-9223372036854775808"),
        (2**63, "9223372036854775808"),
        (2**64 - 1, "18446744073709551615"),
        (2**64, "1.8446744073709552e19"),
        (-(2**63) - 1, "-9.223372036854776e18"),
        (10**300, "1e300"),
        (Color.RED, "7"),
        (MyInt(5), "5"),
        (MyFloat(2.5), "2.5"),
        (MyStr("s"), '"s"'),
        (1.0, "1.0"),
        (0.5, "0.5"),
        (-0.0, "-0.0"),
        (0.0, "0.0"),
        (0.00001, "0.00001"),
        (1000000000000000.0, "1000000000000000.0"),
        (1e16, "1e16"),
        (1e-6, "1e-6"),
        (1.5e-6, "1.5e-6"),
        (1e21, "1e21"),
        (1.2345678901234568e17, "1.2345678901234568e17"),
        (-123.456, "-123.456"),
        (5e-324, "5e-324"),
        (1.7976931348623157e308, "1.7976931348623157e308"),
        (0.1 + 0.2, "0.30000000000000004"),
        (math.nan, "null"),
        (math.inf, "null"),
        (-math.inf, "null"),
        ([1.0, math.inf], "[1.0,null]"),
        ((1, "a"), '[1,"a"]'),
        ({"b": 1, "a": 2}, '{"a":2,"b":1}'),
        ({2: "x", "2": "y"}, '{"2":"y"}'),
        ({1: 1, True: 2, None: 3, (1, 2): 4}, '{"(1, 2)":4,"1":2,"None":3}'),
        ({"a_b": 1, "a.b": 2, "A": 3, "_": 4}, '{"A":3,"_":4,"a.b":2,"a_b":1}'),
        (MyDict(z=1, y=[]), '{"y":[],"z":1}'),
        ("é\"\\\n\t\x01\x7f中", '"é\\"\\\\\\n\\t\\u0001\x7f中"'),
        ({"k\x00": "v"}, '{"k\\u0000":"v"}'),
    ],
)
def test_conversion_and_json_text(value, text):
    assert as_json_text(value) == text


def test_true_is_not_an_integer():
    assert as_json_text([True, 1, 1.0]) == "[true,1,1.0]"


class LoudList(list):
    def __iter__(self):
        yield "from-iter"


class BadKey:
    def __str__(self):
        raise KeyError("boom")


class BadIter(list):
    def __iter__(self):
        raise ValueError("no iteration")


@pytest.mark.parametrize(
    "value, exc, msg",
    [
        ({1, 2}, TypeError, UNSUPPORTED),
        (b"x", TypeError, UNSUPPORTED),
        ({"a": [{"b": frozenset()}]}, TypeError, UNSUPPORTED),
        (object(), TypeError, UNSUPPORTED),
        (10**400, TypeError, TOO_BIG),
        ([1, [-(10**400)]], TypeError, TOO_BIG),
        ({BadKey(): 1}, KeyError, "'boom'"),
        (BadIter([1]), ValueError, "no iteration"),
    ],
)
def test_conversion_failures(value, exc, msg):
    reg = tamarind_py.Registry()
    with pytest.raises(exc) as e:
        reg.register({"name": "A", "timestamps": [value]})
    assert str(e.value) == msg
    assert reg.list() == []


def test_lone_surrogate_raises_the_encoding_error():
    reg = tamarind_py.Registry()
    with pytest.raises(UnicodeEncodeError):
        reg.register({"name": "A", "timestamps": ["\ud800"]})
    with pytest.raises(UnicodeEncodeError):
        reg.register({"name": "A", "fields": {"\udfff": "string"}})


def test_list_subclass_iterates_with_its_own_protocol():
    assert as_json_text(LoudList([1, 2])) == '["from-iter"]'


def similar_texts():
    # Equal lengths with equal first and last eight bytes, one byte apart in between; and texts
    # that differ only by trailing NULs.
    out = []
    for n in range(1, 41):
        base = "".join(chr(97 + i % 26) for i in range(n))
        out.append(base)
        if n > 16:
            out.append(base[: n // 2] + "Z" + base[n // 2 + 1:])
    return out + ["\x00", "\x00\x00", "a\x00", "a\x00\x00", "ab\x00"]


def test_repeated_texts_come_back_as_themselves():
    texts = similar_texts()
    fields = [t for t in texts if t.isalpha()]
    reg = tamarind_py.Registry()
    reg.register({"name": "M", "fields": {"v": "string", **{f: "string" for f in fields}}})
    gql = "M(condition: @c) { " + " ".join(fields) + " }"
    # Plans repeat keys and short values from call to call; the second round finds the first
    # round's texts remembered.
    for _ in range(2):
        for t in texts:
            command = reg.plan_query(gql, {"c": {"v": t}})["commands"][0]
            assert command["filter"] == {"v": t}
            assert sorted(command["projection"]) == sorted(["_id", *fields])
