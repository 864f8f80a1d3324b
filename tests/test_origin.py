"""Origin tagging of saved memories (korvel.memory.origin)."""

import pytest

from korvel.memory.origin import KNOWN_ORIGINS, apply_source_origin, resolve_origin


@pytest.fixture
def env(monkeypatch):
    monkeypatch.delenv("KORVEL_ORIGIN", raising=False)
    return lambda value: monkeypatch.setenv("KORVEL_ORIGIN", value)


def test_known_origins():
    assert KNOWN_ORIGINS == ("claude-code", "codex", "grok", "api", "custom")


@pytest.mark.parametrize(
    "environment, explicit, expected",
    [
        (None, None, None),
        (" \t ", None, None),
        ("\t Claude-Code  ", None, "claude-code"),
        ("api", "", None),  # an explicit empty text does not fall back to the environment
        ("api", "  MyTool X ", "mytool x"),  # any token passes
        (None, "İ", "i̇"),  # full lower-case mapping
    ],
)
def test_resolve_origin(env, environment, explicit, expected):
    if environment is not None:
        env(environment)
    assert resolve_origin(explicit) == expected
    if explicit is None:
        assert resolve_origin() == expected


@pytest.mark.parametrize(
    "environment, source, explicit, expected_source",
    [
        (None, None, None, None),  # nothing to write: no source key is added
        ("api", None, None, {"origin": "api"}),
        ("api", {"origin": "grok"}, None, {"origin": "grok"}),
        ("api", {"origin": "grok"}, "codex", {"origin": "codex"}),
        ("api", None, "codex", {"origin": "codex"}),
        (None, {"origin": "grok"}, "  ", {"origin": "grok"}),  # blank explicit keeps the stored one
        (None, None, " \t", None),
        ("api", {"origin": "  "}, None, {"origin": "  "}),  # a stored blank blocks the environment
        (None, {"origin": " GROK "}, None, {"origin": "grok"}),  # stored values are normalised
        ("api", {}, None, {"origin": "api"}),  # a falsy source counts as empty
        ("api", "", None, {"origin": "api"}),
        ("api", [("author", "x")], None, {"author": "x", "origin": "api"}),
    ],
)
def test_apply_source_origin(env, environment, source, explicit, expected_source):
    if environment is not None:
        env(environment)
    record = {"summary": "s"} if source is None else {"summary": "s", "source": source}
    assert apply_source_origin(record, explicit) is record
    if expected_source is None:
        assert "source" not in record
    else:
        assert record["source"] == expected_source


def test_source_is_replaced_by_a_copy(env):
    inner = ["shared"]
    old = {"author": "ana", "session_id": "s1", "extra": inner}
    record = {"source": old}
    apply_source_origin(record, origin="Codex")
    assert record["source"] == {"author": "ana", "session_id": "s1", "extra": inner, "origin": "codex"}
    assert record["source"] is not old and "origin" not in old
    assert record["source"]["extra"] is inner


def test_untouched_record_keeps_its_source_object(env):
    old = {"author": "ana"}
    record = {"source": old}
    apply_source_origin(record)
    assert record["source"] is old


@pytest.mark.parametrize(
    "call, name, expected, given",
    [
        (lambda: resolve_origin(5), "explicit", "str", "int"),
        (lambda: apply_source_origin({"source": {"origin": 5}}), "explicit", "str", "int"),
        (lambda: apply_source_origin(None), "data", "dict", "NoneType"),
        (lambda: apply_source_origin(type("D", (dict,), {})()), "data", "dict", "D"),
        (lambda: apply_source_origin({}, origin=b"api"), "origin", "str", "bytes"),
    ],
)
def test_argument_types(env, call, name, expected, given):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {given})"


@pytest.mark.parametrize("source, error", [(5, TypeError), (["ab", "c"], ValueError)])
def test_source_that_is_not_a_mapping_leaves_the_record_unchanged(env, source, error):
    env("api")
    record = {"source": source}
    with pytest.raises(error):
        apply_source_origin(record)
    assert record == {"source": source}


def test_stored_non_text_origin_leaves_the_record_unchanged(env):
    old = {"origin": 5}
    record = {"source": old}
    with pytest.raises(TypeError):
        apply_source_origin(record)
    assert record["source"] is old and old == {"origin": 5}
