"""Hook envelope of korvel.sessionhooks: key reading, event aliases, the prompt
cleaner and the payload dialects of Claude Code and Grok."""

import gc
import io
import os
import sys

import pytest

from korvel import sessionhooks as hooks

HOOK_VARIABLES = ("GROK_WORKSPACE_ROOT", "GROK_SESSION_ID", "GROK_HOME")


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for name in HOOK_VARIABLES:
        monkeypatch.delenv(name, raising=False)


@pytest.mark.parametrize(
    "payload, keys, default, expected",
    [
        ({"a": None, "b": "", "c": "x"}, ("a", "b", "c"), None, "x"),  # null and "" are skipped
        ({"a": False, "b": "x"}, ("a", "b"), None, False),  # other blank values are found
        ({"a": 0}, ("a",), None, 0),
        ({"a": []}, ("a",), None, []),
        ({"a": "  "}, ("a",), None, "  "),
        ({"a": None, "b": ""}, ("a", "b", "c"), "dflt", "dflt"),
        ({}, (), None, None),
        ({"sessionId": "s"}, ("SessionId",), None, "s"),  # an upper-case initial also finds the lowered key
        ({"SessionId": "", "sessionId": "s"}, ("SessionId",), None, "s"),
        ({"Cwd": "x"}, ("cwd",), None, None),  # a lower-case key is never varied
        ({"éa": 1}, ("Éa",), None, 1),
    ],
)
def test_pick(payload, keys, default, expected):
    assert hooks.pick(payload, *keys, default=default) == expected


@pytest.mark.parametrize(
    "given, expected",
    [
        ("user_prompt_submit", "user-prompt-submit"),
        ("UserPromptSubmit", "user-prompt-submit"),
        ("user-prompt-submit", "user-prompt-submit"),
        ("SessionEnd", "stop"),
        ("session_end", "stop"),
        ("session-end", "stop"),
        ("Stop", "stop"),
        ("stop", "stop"),
        ("STOP", "STOP"),
        ("", ""),
    ],
)
def test_event_aliases(given, expected):
    assert hooks._normalize_event(given) == expected


@pytest.mark.parametrize(
    "text, expected",
    [
        ("ctx <user_query>\n  What is X?\n</user_query> tail <user_query>2</user_query>", "What is X?"),
        ("<user_query></user_query>", ""),
        ("  plain question  ", "plain question"),
        ("  <system-reminder> injected", ""),
        ("<user_info>x", ""),
        ("<rules>x", ""),
        ("<EXTREMELY_IMPORTANT>x", ""),
        # Injected context before the question: the question is what remains.
        ("<system-reminder>plan mode</system-reminder>\n Why is the build red? ", "Why is the build red?"),
        ("<user_info>os: linux</user_info><rules>be brief</rules>Fix the parser", "Fix the parser"),
        # Any of the agents' wrappers, wherever a line starts; the rest is text.
        ("<ide_opened_file>The user opened cart.py</ide_opened_file>\nWhy is the cart empty?", "Why is the cart empty?"),
        ("<command-message>review</command-message>\n<command-name>/review</command-name>\nand the tests", "and the tests"),
        ("Tidy the imports\n\n<system-reminder>\nlint is on\n</system-reminder>", "Tidy the imports"),
        # The same names amid a sentence, or plain names after the question, are the user's.
        ("Why does <system-reminder> show up in my logs?", "Why does <system-reminder> show up in my logs?"),
        ("Why is rule 2 ignored?\n<rules>\n  <rule id='2'/>\n</rules>", "Why is rule 2 ignored?\n<rules>\n  <rule id='2'/>\n</rules>"),
        ("<dialog open> or <template>?", "<dialog open> or <template>?"),
        ("<USER_QUERY>q</USER_QUERY>", "<USER_QUERY>q</USER_QUERY>"),  # tags are case-sensitive
        ("<user_query> open only", "<user_query> open only"),
    ],
)
def test_extract_user_query(text, expected):
    assert hooks.extract_user_query(text) == expected


def test_is_grok_payload():
    assert hooks.is_grok_payload({"hookEventName": None})
    assert hooks.is_grok_payload({"workspaceRoot": ""})
    assert not hooks.is_grok_payload({"session_id": "s", "transcript_path": "t", "cwd": "/x", "prompt": "p"})


def test_empty_payload_envelope(monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    envelope = hooks.normalize_payload({}, "user-prompt-submit")
    assert envelope == {"prompt": "", "cwd": os.getcwd(), "session_id": None, "transcript_path": None,
                        "stop_hook_active": False, "_client": "claude-code"}
    assert list(envelope) == ["prompt", "cwd", "session_id", "transcript_path", "stop_hook_active", "_client"]
    monkeypatch.setenv("GROK_WORKSPACE_ROOT", "/ws")
    monkeypatch.setenv("GROK_SESSION_ID", "")
    envelope = hooks.normalize_payload({}, "stop")
    assert (envelope["cwd"], envelope["session_id"]) == ("/ws", "")
    monkeypatch.setenv("GROK_WORKSPACE_ROOT", "")  # empty counts as unset
    assert hooks.normalize_payload({}, "stop")["cwd"] == os.getcwd()


@pytest.mark.parametrize(
    "payload, event, key, expected",
    [
        ({"prompt": "  hi there  "}, "user-prompt-submit", "prompt", "hi there"),
        ({"prompt": "<rules> raw "}, "user-prompt-submit", "prompt", "<rules> raw "),  # cleaner gave ""
        ({"userPrompt": "<user_query>q</user_query>"}, "user-prompt-submit", "prompt", "q"),
        ({"prompt": "", "message": "from message"}, "user-prompt-submit", "prompt", "from message"),
        ({"message": "ignored on stop"}, "stop", "prompt", ""),
        ({"prompt": 0, "text": "t"}, "stop", "prompt", ""),  # the first present key decides, then blank
        ({"cwd": "", "workspaceRoot": "/w"}, "stop", "cwd", "/w"),
        ({"cwd": "/a", "workspaceRoot": "/w"}, "stop", "cwd", "/a"),
        ({"sessionId": "camel", "session_id": "snake"}, "stop", "session_id", "camel"),
        ({"stop_hook_active": "false"}, "stop", "stop_hook_active", True),
        ({"stop_hook_active": 0}, "stop", "stop_hook_active", False),
        ({"stopHookActive": False, "stop_hook_active": True}, "stop", "stop_hook_active", False),
        ({"transcriptPath": "/t.jsonl"}, "stop", "transcript_path", "/t.jsonl"),
        ({"transcript_path": 0}, "stop", "transcript_path", 0),  # blank: as good as none
        ({"sessionId": "s"}, "stop", "_client", "grok"),
        ({"session_id": "s"}, "stop", "_client", "claude-code"),
    ],
)
def test_envelope_fields(payload, event, key, expected):
    assert hooks.normalize_payload(payload, event)[key] == expected


def test_stop_without_transcript_synthesises_nothing_while_building(monkeypatch, tmp_path):
    # The transcript of a stop without one is written by the autosave, and only
    # when it will read it; building the envelope leaves the path empty.
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    envelope = hooks.normalize_payload({"sessionId": "s", "userPrompt": "p", "lastAssistantMessage": "r"}, "stop")
    assert envelope["transcript_path"] is None
    assert list(tmp_path.iterdir()) == []


def test_non_text_prompt_fails_normalisation():
    with pytest.raises(TypeError, match="^field 'prompt' must be a string, not int$"):
        hooks.normalize_payload({"prompt": 5}, "user-prompt-submit")


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda: hooks.pick(None, "a"), "payload"),
        (lambda: hooks.pick([], "a"), "payload"),
        (lambda: hooks.is_grok_payload(None), "payload"),
        (lambda: hooks.normalize_payload([], "stop"), "raw"),
        (lambda: hooks.normalize_payload({}, None), "event"),
        (lambda: hooks._normalize_event(b"stop"), "event"),
        (lambda: hooks.extract_user_query(None), "text"),
        (lambda: hooks.run_hook(None), "event"),
    ],
)
def test_argument_types(call, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        call()


def test_str_subclass_is_refused():
    class Text(str):
        pass

    with pytest.raises(TypeError, match="expected str, got Text"):
        hooks.extract_user_query(Text("x"))


@pytest.mark.parametrize("enabled", [True, False])
@pytest.mark.parametrize("stdin", [b'{"prompt": 5}', b'{"prompt": "/compact"}', b"{"])
def test_run_hook_leaves_the_collector_as_it_found_it(monkeypatch, capsys, enabled, stdin):
    # The collector rests during a hook; a caller in the same process gets it
    # back as it was, after a failed handler and an unreadable payload too.
    monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(stdin)))
    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        assert hooks.run_hook("user-prompt-submit") == 0
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()
