"""Session memory building blocks of korvel.sessionhooks: budgets, cuts,
project tenant, sanitiser, ids, the Grok recall object and the session
memory itself (redaction has its own tests)."""

import hashlib
import json
import re

import pytest

from korvel import sessionhooks as hooks

VARIABLES = ("KORVEL_TENANT_ID", "KORVEL_ORIGIN", "KORVEL_AUTHOR", "KORVEL_HOOKS_AUTOSAVE",
             "KORVEL_SUMMARY_TASK_CHARS", "KORVEL_SUMMARY_OUTCOME_CHARS", "KORVEL_RECALL_METHOD")


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for name in VARIABLES:
        monkeypatch.delenv(name, raising=False)


@pytest.mark.parametrize(
    "text, limit, expected",
    [
        ("  short  ", 300, "short"),
        ("Fix the login flow. Then update the docs for mobile", 30, "Fix the login flow."),
        ("Short. And then a very long tail of words", 20, "Short. And then a…"),
        ("word1 word2\nline two is here", 14, "word1 word2"),
        ("x" * 36, 10, "x" * 10 + "…"),
        ("any text", 0, "…"),
        ("any text", -4, "…"),
        ("Stop! Now go", 7, "Stop!"),
        ("a b c d e f", 3.9, "a…"),  # numbers truncate toward zero
        ("abc", 2**70, "abc"),
    ],
)
def test_truncate_at_boundary(text, limit, expected):
    assert hooks.truncate_at_boundary(text, limit) == expected


@pytest.mark.parametrize(
    "value, expected",
    [(None, 300), (" 120 ", 120), ("+5", 5), ("1_000", 1000), ("٣", 3), ("abc", 300), ("3.5", 300), ("0", 300),
     ("-5", 300), ("", 300), ("1__0", 300), ("9" * 5000, 300)],
)
def test_summary_limit(monkeypatch, value, expected):
    if value is not None:
        monkeypatch.setenv("KORVEL_SUMMARY_TASK_CHARS", value)
    assert hooks._summary_limit("KORVEL_SUMMARY_TASK_CHARS", 300) == expected
    assert hooks._summary_limit("KORVEL_SUMMARY_TASK_CHARS", 300.7) == expected


def test_project_folder_is_never_redacted():
    memory = hooks.build_session_memory("s", "/home/dev/token", "Rotate the signing keys", "Done.")
    assert memory["summary"] == "Claude Code session in token: Rotate the signing keys | Outcome: Done."
    assert memory["entities"] == ["token"]


@pytest.mark.parametrize(
    "cwd, expected",
    [
        ("/home/u/My Project.beta", "claude-project-my-project-beta"),
        ("/home/u/repo/", "claude-project-repo"),
        ("/home/u/app/.", "claude-project-app"),
        ("/home/u/Café", "claude-project-caf"),
        ("/", None), ("/home/u/x/..", None), ("/home/u/--", None), (".", None), (None, None), ("", None),
        # Names without ASCII letters or digits get a tenant of their own.
        ("/home/u/日本", "claude-project-" + hashlib.sha1("日本".encode()).hexdigest()[:12]),
        ("/home/u/Ωμέγα", "claude-project-" + hashlib.sha1("Ωμέγα".encode()).hexdigest()[:12]),
    ],
)
def test_project_tenant(cwd, expected):
    assert hooks.project_tenant(cwd) == expected


def test_project_tenant_from_environment(monkeypatch):
    monkeypatch.setenv("KORVEL_TENANT_ID", "  team-a ")
    assert hooks.project_tenant("/anything") == "team-a"
    assert hooks.project_tenant(None) == "team-a"
    monkeypatch.setenv("KORVEL_TENANT_ID", "   ")
    assert hooks.project_tenant("/x/repo") == "claude-project-repo"
    with pytest.raises(TypeError, match="'cwd'"):
        hooks.project_tenant(3)


@pytest.mark.parametrize(
    "text, expected",
    [
        ("What is the gateway?", "What is the gateway "),
        ("Fix the auth-service's token refresh (beta.1)!", "Fix the auth-service s token refresh  beta 1 "),
        ("snake_case 42 ação Ωμέγα 日本", "snake_case 42 ação Ωμέγα 日本"),
        ("100%–done", "100 done"),
        ("e\u0301", "e "),  # a combining accent is no word character
        ("a\tb\nc", "a\tb\nc"),
    ],
)
def test_sanitize(text, expected):
    assert hooks._sanitize(text) == expected


def test_sanitize_matches_pattern():
    sample = "".join(chr(c) for c in range(0, 0x3000, 7))
    assert hooks._sanitize(sample) == re.sub(r"[^\w\sÀ-ÿ-]+", " ", sample)


@pytest.mark.parametrize(
    "session_id, origin, expected",
    [("abc", "claude-code", "claude-session-abc"), ("abc", "codex", "claude-session-abc"),
     ("abc", "api", "claude-session-abc"), ("abc", "grok", "grok-session-abc"), (None, "grok", None), ("", "x", None)],
)
def test_session_memory_id(session_id, origin, expected):
    assert hooks.session_memory_id(session_id, origin) == expected


@pytest.mark.parametrize("text", ["Memórias\n- [2024] a \"b\" \\ \t\x01\n", "ação", "x"])
def test_wrap_recall(text):
    context = text.strip()
    expected = json.dumps({"additionalContext": context, "hookSpecificOutput": {
        "hookEventName": "UserPromptSubmit", "additionalContext": context}}, ensure_ascii=False)
    assert hooks.wrap_recall(text) == expected
    assert hooks.wrap_recall(" \n\t") == "" and hooks.wrap_recall("") == ""


@pytest.mark.parametrize(
    "value, enabled",
    [(None, True), ("", True), (" Off ", False), ("FALSE", False), ("0", False), ("no", False),
     ("disabled", True), ("1", True)],
)
def test_autosave_switch(monkeypatch, value, enabled):
    if value is not None:
        monkeypatch.setenv("KORVEL_HOOKS_AUTOSAVE", value)
    assert hooks.autosave_enabled() is enabled


# The module's constants are read at each use: replacing one changes what
# the hooks do.
@pytest.mark.parametrize(
    "name, value, run, expected",
    [
        ("_FALSEY", frozenset({"later"}), lambda: hooks.autosave_enabled(), False),
        ("_SENTENCE_ENDINGS", (";",), lambda: hooks.truncate_at_boundary("one two three; four five", 20),
         "one two three;"),
        ("_MIN_TRUNCATE_RATIO", 0.95, lambda: hooks.truncate_at_boundary("one two three. four five", 20),
         "one two three. four…"),
        ("_CLIENT_LABELS", {"grok": "Grok CLI"},
         lambda: hooks.build_session_memory("s", "/p", "task", "", "grok")["summary"], "Grok CLI session in p: task"),
        ("_SUMMARY_TASK_CHARS", 4, lambda: hooks.build_session_memory("s", "/p", "task words", "")["summary"],
         "Claude Code session in p: task…"),
        ("_GROK_PAYLOAD_KEYS", ("custom",), lambda: hooks.is_grok_payload({"custom": 1}), True),
        ("_SKIP_PROMPT_PREFIXES", ("<mine>",), lambda: hooks.extract_user_query(" <mine> hi"), ""),
        ("_USER_QUERY", re.compile(r"<q>(.*)</q>"), lambda: hooks.extract_user_query("x <q> asked </q>"), "asked"),
    ],
)
def test_constants_read_at_use(monkeypatch, name, value, run, expected):
    monkeypatch.setenv("KORVEL_HOOKS_AUTOSAVE", "later")
    monkeypatch.setattr(hooks, name, value)
    assert run() == expected


def test_origin_and_author(monkeypatch):
    assert hooks.hook_origin() == "claude-code"
    assert hooks.hook_origin({"_client": "grok"}) == "grok"
    assert hooks.hook_origin({"hookEventName": None}) == "grok"
    monkeypatch.setenv("KORVEL_ORIGIN", " Codex ")
    assert hooks.hook_origin({"_client": "grok"}) == "codex"
    assert hooks.hook_author() is None
    monkeypatch.setenv("KORVEL_AUTHOR", "  ")
    assert hooks.hook_author() is None
    monkeypatch.setenv("KORVEL_AUTHOR", " dev-1 ")
    assert hooks.hook_author() == "dev-1"


def test_session_memory_example():
    memory = hooks.build_session_memory("s1", "/home/dev/billing", "Fix the invoice totals",
                                        "Totals match the ledger.")
    assert list(memory) == ["id", "summary", "tags", "entities", "key_points", "source", "updated_at", "tenant_id"]
    assert memory["id"] == "claude-session-s1"
    assert memory["summary"] == "Claude Code session in billing: Fix the invoice totals | Outcome: Totals match the ledger."
    assert memory["entities"] == ["billing"] and memory["key_points"] == ["Fix the invoice totals"]
    assert memory["source"] == {"session_id": "s1", "origin": "claude-code"}
    assert memory["tenant_id"] == "claude-project-billing"
    assert memory["tags"] == sorted(set(memory["tags"])) and "invoice" in memory["tags"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?", memory["updated_at"])


@pytest.mark.parametrize(
    "kwargs, env, check",
    [
        (dict(task=""), {}, lambda m: m is None),
        (dict(task="  ", outcome=""), {}, lambda m: m["summary"] == "Claude Code session in p: "),
        (dict(outcome=""), {}, lambda m: " | Outcome" not in m["summary"]),
        (dict(outcome="  "), {}, lambda m: m["summary"].endswith(" | Outcome: ")),
        (dict(cwd=None), {}, lambda m: m["entities"] == ["unknown"] and "tenant_id" not in m),
        (dict(cwd="/"), {}, lambda m: m["entities"] == [""] and " session in : " in m["summary"]),
        (dict(cwd=None), {"KORVEL_TENANT_ID": "t"}, lambda m: m["tenant_id"] == "t"),
        (dict(origin="grok"), {}, lambda m: m["id"] == "grok-session-s" and m["summary"].startswith("Grok session")),
        ({}, {"KORVEL_ORIGIN": " Codex "},
         lambda m: m["id"] == "claude-session-s" and m["summary"].startswith("Codex session")
         and m["source"]["origin"] == "codex"),
        ({}, {"KORVEL_ORIGIN": "MyBot"}, lambda m: m["summary"].startswith("mybot session in p")),
        ({}, {"KORVEL_AUTHOR": " me "}, lambda m: m["source"] == {"session_id": "s", "origin": "claude-code",
                                                                  "author": "me"}),
        (dict(task="the the and of", outcome=""), {}, lambda m: m["tags"] == []),
        (dict(task=" ".join(f"word{i:02d}" for i in range(20)), outcome=""), {},
         lambda m: m["tags"] == [f"word{i:02d}" for i in range(12)]),
    ],
)
def test_session_memory_cases(monkeypatch, kwargs, env, check):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    args = dict(session_id="s", cwd="/x/p", task="Do it", outcome="Done.") | kwargs
    assert check(hooks.build_session_memory(**args))


def test_budgets_cut_the_parts(monkeypatch):
    monkeypatch.setenv("KORVEL_SUMMARY_TASK_CHARS", "10")
    monkeypatch.setenv("KORVEL_SUMMARY_OUTCOME_CHARS", "12")
    memory = hooks.build_session_memory("s", "/p", "alpha beta gamma delta", "one two three four five")
    assert memory["summary"] == "Claude Code session in p: alpha beta… | Outcome: one two…"
    assert memory["key_points"] == ["alpha beta…"]


def test_huge_texts_give_bounded_tags_and_summary():
    # A 1 MB token and a 20 MB reply: tags are words, the summary stays short.
    blob = "Zq" * 500_000
    memory = hooks.build_session_memory("s", "/p", f"Look at {blob} please", "word " * 4_000_000)
    assert all(len(tag) <= 100 for tag in memory["tags"]) and "look" in memory["tags"]
    assert len(memory["summary"]) < 800 and len(json.dumps(memory)) < 2_000


def test_private_key_cut_at_the_bound_is_redacted():
    # The block begins within the budget and ends far beyond what is read.
    task = "Install this key: -----BEGIN RSA PRIVATE KEY-----\n" + "MIIEow" * 10_000 + "\n-----END RSA PRIVATE KEY-----"
    memory = hooks.build_session_memory("s", "/p", task, "")
    assert "miieow" not in json.dumps(memory).lower()
    assert memory["summary"] == "Claude Code session in p: Install this key: <REDACTED>"


@pytest.mark.parametrize(
    "secret",
    [
        "0123456789abcdef" * 4,  # a 64-digit key: a cut that left 23 digits would not match any more
        "eyJ" + "A" * 60,  # a token cut to 20 characters after its prefix
        "sb_secret_" + "Qz8XpLm4NvR2tY7wKd3JfB6hS1gA9cE5uT0r",
    ],
)
def test_credentials_are_redacted_before_the_cut(monkeypatch, secret):
    prefix = "Deploy with key "
    for variable, part in (("KORVEL_SUMMARY_TASK_CHARS", "task"), ("KORVEL_SUMMARY_OUTCOME_CHARS", "outcome")):
        monkeypatch.setenv(variable, str(len(prefix) + 23))
        texts = {"task": "Ask", "outcome": "Reply"} | {part: prefix + secret}
        memory = hooks.build_session_memory("s", "/p", texts["task"], texts["outcome"])
        stored = json.dumps(memory)
        assert secret[:12] not in stored and "<REDACTED>" in memory["summary"], memory
        monkeypatch.delenv(variable)


def test_session_memory_argument_types():
    for kwargs, name in [(dict(session_id=None), "session_id"), (dict(cwd=1), "cwd"), (dict(task=None), "task"),
                         (dict(outcome=b""), "outcome"), (dict(origin=1), "origin")]:
        with pytest.raises(TypeError, match=f"'{name}'"):
            hooks.build_session_memory(**(dict(session_id="s", cwd="/p", task="t", outcome="o") | kwargs))
    with pytest.raises(TypeError, match="'limit'"):
        hooks.truncate_at_boundary("x", "3")
    with pytest.raises(TypeError, match="'payload'"):
        hooks.hook_origin([])
