"""The native JSON writer and reader against the json module, differentially."""

import json
import math
import random
import struct

import pytest

from korvel.memory.backends.filestore import _json_dumps, _json_loads

SPECIAL_VALUES = [
    0.0, -0.0, 1.0, -1.5, 1e16, 1e15, 123456789012345678.0, 1e-05, 0.0001, 1e-4, 5e-324, 1.7976931348623157e308,
    0.1, 1 / 3, 2.5e-7, 1e22, 1e300, -2.2250738507201e-308, float("nan"), float("inf"), float("-inf"),
    0, -1, 2**63, -(2**63) - 1, 10**40, True, False, None,
    "", "plain", "naïve café ☕", "emoji 😀 and 𝄞", "quote \" backslash \\ slash /",
    "controls \x00\x01\x08\t\n\x0b\x0c\r\x1f\x7f", "del beside non-ASCII é\x7f", "\u2028\u2029", "\ud800 lone",
    [], {}, [[]], {"a": {}}, [{}, [], [[], {}]], (1, 2),
]


def random_float(rng):
    kind = rng.random()
    if kind < 0.4:
        return rng.uniform(-1, 1)
    if kind < 0.7:
        return struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
    return rng.choice([1.0, 10.0, 0.5]) * 10.0 ** rng.randint(-25, 25)


def random_text(rng):
    pool = "aZ09 \"\\/\b\f\n\r\t\x00\x1féñ漢字😀\u2028"
    return "".join(rng.choice(pool) for _ in range(rng.randint(0, 12)))


def random_value(rng, depth=0):
    kind = rng.randrange(8 if depth < 4 else 5)
    if kind == 0:
        return random_float(rng)
    if kind == 1:
        return rng.choice([rng.randint(-1000, 1000), rng.getrandbits(90) - 2**89])
    if kind == 2:
        return random_text(rng)
    if kind == 3:
        return rng.choice([True, False, None])
    if kind == 4:
        return rng.choice([[], {}])
    if kind in (5, 6):
        return [random_value(rng, depth + 1) for _ in range(rng.randint(0, 4))]
    return {random_text(rng): random_value(rng, depth + 1) for _ in range(rng.randint(0, 4))}


def random_records(seed, count=30):
    rng = random.Random(seed)
    return [
        {
            "id": f"rec-{seed}-{i}",
            "summary": random_text(rng),
            "embedding": [random_float(rng) for _ in range(rng.randint(0, 8))],
            "extra": random_value(rng),
        }
        for i in range(count)
    ]


@pytest.mark.parametrize("indent", [None, 2, 0])
@pytest.mark.parametrize("ensure_ascii", [True, False])
def test_writer_matches_json_dumps(indent, ensure_ascii):
    values = SPECIAL_VALUES + random_records(1) + random_records(2)
    for value in values + [values, {"k": values}]:
        expected = json.dumps(value, indent=indent, ensure_ascii=ensure_ascii)
        assert _json_dumps(value, indent=indent, ensure_ascii=ensure_ascii) == expected, value


def test_float_repr_matches_python_on_random_bit_patterns():
    rng = random.Random(42)
    values = [struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0] for _ in range(20000)]
    values += [random_float(rng) for _ in range(20000)]
    assert _json_dumps(values) == json.dumps(values)


@pytest.mark.parametrize(
    "value",
    [
        {1: "int key", 2.5: "float", True: "bool", None: "none", "s": 1},
        {float("nan"): 1, float("inf"): 2},
    ],
)
def test_writer_converts_keys_like_json(value):
    assert _json_dumps(value, indent=2) == json.dumps(value, indent=2)


class Odd:
    pass


def test_writer_errors_match_json():
    with pytest.raises(TypeError, match="Object of type Odd is not JSON serializable"):
        _json_dumps([1, Odd()])
    with pytest.raises(TypeError, match="Object of type set is not JSON serializable"):
        _json_dumps({"a": {1}})
    with pytest.raises(TypeError, match="keys must be str, int, float, bool or None, not tuple"):
        _json_dumps({(1, 2): 1})
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError, match="Circular reference detected"):
        _json_dumps(loop)
    deep = []
    for _ in range(100000):
        deep = [deep]
    with pytest.raises(RecursionError):
        _json_dumps(deep)


def test_writer_keeps_subclass_values_as_json_does():
    class MyInt(int):
        def __repr__(self):
            return "nope"

    class MyFloat(float):
        def __repr__(self):
            return "nope"

    class MyStr(str):
        pass

    value = {"i": MyInt(5), "f": MyFloat(2.5), "s": MyStr("x\n")}
    assert _json_dumps(value, indent=2) == json.dumps(value, indent=2)


def test_reader_matches_json_loads_on_written_text():
    for seed in range(5):
        records = random_records(seed, 50)
        for indent in (None, 2):
            text = json.dumps(records, indent=indent, ensure_ascii=bool(seed % 2))
            ours, theirs = _json_loads(text), json.loads(text)
            # repr keeps NaN comparable and tells -0.0 from 0.0
            assert repr(ours) == repr(theirs)


@pytest.mark.parametrize(
    "text",
    [
        '  [1, 2.0, -0, -0.0, 1E5, 1e-5, 1.5e+3, 123456789012345678901234567890]  ',
        '{"a": 1, "a": 2, "b": [true, false, null]}',
        '[NaN, Infinity, -Infinity, 1e400, -1e400, 1e-400]',
        '"\\ud83d\\ude00 \\ud800 x \\udc00 \\u00e9\\/\\b\\f\\n\\r\\t"',
        '"caf\u00e9 \U0001f600 raw"',
        '{"nested": {"deep": [[[{}]]]}}',
        '"\ud800 lone surrogate in the text"',
        # repeated values, as in sparse vectors, with zeros of both signs
        '[0.0, -0.0, 0.0, 0.25, -0.25, 0.25, -0.0, 0.0, 1e-320, 0.0, 0.1, 0.1000000000000000055511151231257827]',
    ],
)
def test_reader_accepts_what_json_accepts(text):
    assert repr(_json_loads(text)) == repr(json.loads(text))


@pytest.mark.parametrize(
    "text",
    [
        "", "   ", "[", "[1,]", '{"a":1,}', "[1 2]", '{"a" 1}', "{1: 2}", '"abc', '"a\tb"', '"\\x"', '"\\u12"',
        "[1] x", "01", '"\\u1234', '"x\\ud800\\udc00', "-", "nul", "\ufeff[]", "[.5]", "[1.]", "[+1]", "{'a': 1}",
    ],
)
def test_reader_refuses_what_json_refuses_at_the_same_place(text):
    with pytest.raises(json.JSONDecodeError) as theirs:
        json.loads(text)
    with pytest.raises(json.JSONDecodeError) as ours:
        _json_loads(text)
    assert (ours.value.msg, ours.value.pos) == (theirs.value.msg, theirs.value.pos)


def test_reader_number_types_and_limits():
    assert type(_json_loads("1")) is int and type(_json_loads("1.0")) is float
    assert math.copysign(1, _json_loads("-0.0")) == -1
    with pytest.raises(ValueError):
        _json_loads("1" * 5000)  # the interpreter's digit limit, as in json.loads
    with pytest.raises(TypeError):
        _json_loads(b"[]")
