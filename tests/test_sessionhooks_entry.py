"""The hook entry run as the agent tools run it: a new process per event, the
payload on standard input, status 0 on every path but Ctrl-C."""

import json
import subprocess

import pytest

from hook_process import NEVER_LOADED, HookRunner, has_hook_command, loaded_modules

PREFIX = b"korvel hook: "
# Modules a hook with nothing to do must not load.
STORE_MODULES = {"korvel.memory.repository", "korvel.memory.backends.filestore", "korvel.utils.text",
                 "korvel.graph.conceptgraph"}


@pytest.fixture
def hook(tmp_path):
    return HookRunner(tmp_path)


@pytest.mark.parametrize("stdin", [b"[]", b'"text"', b"5", b"true", b"false", b"null", b'[{"prompt": "x"}]'])
@pytest.mark.parametrize("event", ["user-prompt-submit", "stop"])
def test_payloads_that_are_no_object_are_ignored(hook, stdin, event):
    done = hook.run(event, stdin=stdin)
    assert (done.returncode, done.stdout, done.stderr) == (0, b"", b"")


@pytest.mark.parametrize(
    "stdin, detail",
    [
        (b" \n\t\n", b"Expecting value"),
        (b'{"prompt": "x"', b"Expecting"),
        (b'\xef\xbb\xbf{}', b"BOM"),
        (b'{"prompt": "caf\xe9"}', b"can't decode byte 0xe9"),  # not UTF-8
        (b"[" * 200_000, b"recursion"),  # nesting deeper than the interpreter allows
        (b'{"n": ' + b"7" * 5000 + b"}", b"integer string conversion"),
    ],
)
def test_unreadable_payloads(hook, stdin, detail):
    done = hook.run("user-prompt-submit", stdin=stdin)
    assert done.returncode == 0 and done.stdout == b""
    err = done.stderr.decode()
    assert err.startswith("korvel hook: invalid stdin payload: ") and err.count("\n") == 1, err
    assert detail.decode() in err


def test_oversized_payload_is_not_read_to_its_end(hook):
    # The agent may keep writing; the hook stops after 8 MiB and ends.
    process = subprocess.Popen(hook.command("stop"), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=hook.env)
    try:
        process.stdin.write(b'{"x": "' + b"a" * (8 << 20))
        process.stdin.flush()
        process.stdin.write(b"a" * (1 << 20))
        process.stdin.flush()
    except BrokenPipeError:
        pass
    assert process.wait(timeout=60) == 0  # standard input is still open
    out, err = process.stdout.read(), process.stderr.read()
    process.stdin.close() if not process.stdin.closed else None
    assert out == b"" and err.startswith(PREFIX) and err.count(b"\n") == 1


def test_unknown_event_names(hook):
    done = hook.run("STOP", {"session_id": "s"}, direct=True)
    assert (done.returncode, done.stdout, done.stderr) == (0, b"", b"korvel hook: unknown event 'STOP'\n")
    # The payload is normalised before the event is looked at.
    done = hook.run("STOP", {"prompt": 5}, direct=True)
    assert (done.returncode, done.stderr) == (0, b"korvel hook: invalid stdin payload: field 'prompt' must be a string, "
                                                 b"not int\n")


# Every field the hooks read, each with a value of another type than text.
WRONG_FIELDS = [
    ("stop", "session_id", 5), ("stop", "sessionId", ["s"]),
    ("stop", "transcript_path", 7), ("stop", "transcriptPath", {"path": "/t"}),
    ("stop", "cwd", 3.5), ("stop", "workspaceRoot", ["/p"]), ("stop", "workspace_root", True),
    ("user-prompt-submit", "prompt", ["fix the totals"]), ("user-prompt-submit", "userPrompt", 12),
    ("user-prompt-submit", "user_prompt", {"text": "x"}), ("user-prompt-submit", "text", 2),
    ("user-prompt-submit", "message", 3), ("stop", "lastAssistantMessage", 7), ("stop", "last_assistant_message", [1]),
]


@pytest.mark.parametrize("event, field, value", WRONG_FIELDS, ids=[field for _, field, _ in WRONG_FIELDS])
def test_a_payload_field_of_another_type_is_named(hook, tmp_path, event, field, value):
    payload = {"session_id": "s", "transcript_path": str(tmp_path / "t.jsonl"), field: value}
    done = hook.run(event, payload)
    said = f"korvel hook: invalid stdin payload: field '{field}' must be a string, not {type(value).__name__}\n"
    assert (done.returncode, done.stdout, done.stderr.decode()) == (0, b"", said)
    assert list(hook.home.iterdir()) == [] and hook.temporary_entries() == []


@pytest.mark.skipif(not has_hook_command(), reason="korvel-mcp has no hook subcommand in this build")
def test_command_line_refuses_other_events(hook):
    done = hook.run("SessionEnd", {})
    assert done.returncode == 2 and done.stdout == b""


@pytest.mark.parametrize(
    "event, payload, env",
    [
        ("user-prompt-submit", {"prompt": "  fix the api  ", "session_id": "s", "cwd": "/p"}, {}),
        ("user-prompt-submit", {"prompt": " /compact now please", "session_id": "s"}, {}),
        ("user-prompt-submit", {}, {}),
        ("stop", {"session_id": "s", "transcript_path": "/none"}, {"KORVEL_HOOKS_AUTOSAVE": " Off "}),
        ("stop", {"session_id": "s", "transcript_path": "/none", "stop_hook_active": True}, {}),
        ("stop", {"transcript_path": "/none"}, {}),
        ("stop", {"sessionId": "", "userPrompt": "a question worth saving"}, {}),
        ("stop", {"sessionId": "s", "userPrompt": "a question", "lastAssistantMessage": "x"},
         {"KORVEL_HOOKS_AUTOSAVE": "no"}),
    ],
)
def test_hooks_with_nothing_to_do(hook, event, payload, env):
    done = hook.run(event, payload, env=env, python_options=("-X", "importtime"))
    assert done.returncode == 0 and done.stdout == b""
    modules = loaded_modules(done)
    assert "korvel.sessionhooks" in modules
    assert not modules & (STORE_MODULES | NEVER_LOADED)
    assert not [line for line in done.stderr.decode().splitlines() if not line.startswith("import time:")]
    # No memory folder, no temporary transcript.
    assert list(hook.home.iterdir()) == [] and hook.temporary_entries() == []


def test_empty_transcript_saves_nothing(hook, tmp_path):
    transcript = tmp_path / "t.jsonl"
    transcript.write_text(json.dumps({"type": "assistant", "message": {"content": "only a reply"}}) + "\n")
    done = hook.run("stop", {"session_id": "s", "transcript_path": str(transcript)},
                    python_options=("-X", "importtime"))
    assert done.returncode == 0 and not loaded_modules(done) & STORE_MODULES
    assert list(hook.home.iterdir()) == []


@pytest.mark.parametrize(
    "payload",
    [
        {"sessionId": "g-1", "userPrompt": "Summarise the release notes", "lastAssistantMessage": "Done."},
        {"session_id": "c-1", "prompt": "Summarise the release notes"},  # no transcript path either
    ],
)
def test_temporary_transcript_is_removed_on_failure(hook, payload):
    # The save fails (no such backend) after the transcript was synthesised:
    # the folder holding the user's words goes all the same.
    done = hook.run("stop", payload, env={"KORVEL_STORAGE_BACKEND": "no-such-backend"})
    assert done.returncode == 0 and done.stdout == b""
    assert done.stderr.startswith(b"korvel hook: handler failed: ValueError: ") and done.stderr.count(b"\n") == 1
    assert hook.temporary_entries() == []
