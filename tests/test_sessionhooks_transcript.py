"""Transcript reading and the Grok conversion of korvel.sessionhooks."""

import json
import os

import pytest

from korvel import sessionhooks as hooks


def line(kind, content, nested=True):
    if nested:
        return json.dumps({"type": kind, "message": {"role": kind, "content": content}})
    return json.dumps({"type": kind, "content": content})


def invocation(name):
    return line("user", f"<command-message>x</command-message>\n<command-name> {name} </command-name>")


def read(tmp_path, *lines, raw=None):
    path = tmp_path / "t.jsonl"
    path.write_bytes(raw if raw is not None else ("\n".join(lines) + "\n").encode())
    return hooks.extract_task_and_outcome(str(path))


@pytest.mark.parametrize(
    "lines, task, outcome",
    [
        ([], "", ""),
        (["", "   ", "{torn"], "", ""),
        ([invocation("/deploy"), line("user", "expanded body of the command")], "/deploy", ""),
        ([invocation("/x"), line("user", "<system-reminder>"), line("user", "body"), line("user", "Real ask")],
         "Real ask", ""),
        ([invocation("/x"), line("user", "skipped"), line("user", "taken")], "taken", ""),
        ([invocation("/first"), invocation("/second"), line("user", "body")], "/first", ""),
        ([line("user", "look: <command-name>mid</command-name>")], "mid", ""),
        ([line("user", "   "), line("user", "later")], "", ""),  # a blank first task stays, trimmed
        ([line("user", [{"type": "image"}]), invocation("/c"), line("user", [{"type": "text", "text": ""}]),
          line("user", "body"), line("user", "ask")], "ask", ""),
        ([line("assistant", "First."), line("assistant", "<thinking>"), line("assistant", [])], "", "First."),
        ([line("user", " <not markup"), line("assistant", " done ")], "<not markup", "done"),
        ([json.dumps({"type": "user", "message": "text", "content": "top level"})], "top level", ""),
        ([line("user", "q", nested=False), line("assistant_message", "a", nested=False)], "q", "a"),
        ([json.dumps({"type": "summary", "summary": "s"}),
          line("user", "ask"),
          line("assistant", [{"type": "tool_use", "id": "t1", "name": "Read", "input": {}}]),
          line("user", [{"type": "tool_result", "tool_use_id": "t1", "content": "file text"}]),
          line("assistant", [{"type": "text", "text": "x"}, {"type": "text", "text": ""}, {"type": "text", "text": "y"}])],
         "ask", "x\ny"),
    ],
)
def test_task_and_outcome(tmp_path, lines, task, outcome):
    assert read(tmp_path, *lines) == {"task": task, "outcome": outcome}


def test_odd_lines_and_blocks_are_passed_over(tmp_path):
    # JSON that is no object, text blocks whose text is not text and bytes that
    # are not UTF-8 must not stop the reading: they stay in the transcript.
    lines = ["null", "[]", '"text"', "5", "true",
             line("user", [{"type": "text", "text": 5}, {"type": "text", "text": ["x"]}, {"type": "text", "text": "ask"}]),
             "[" * 100_000, '{"n": ' + "9" * 5000 + "}",
             line("assistant", "reply")]
    raw = ("\n".join(lines) + "\n").encode() + b'{"type": "assistant", "content": "bad \xff byte"}\n'
    assert read(tmp_path, raw=raw) == {"task": "ask", "outcome": "bad \ufffd byte"}


@pytest.mark.parametrize("ending", [b"\n", b"\r\n", b"\r"])
def test_line_endings(tmp_path, ending):
    raw = ending.join(s.encode() for s in (line("user", "q"), line("assistant", "a")))
    assert read(tmp_path, raw=raw) == {"task": "q", "outcome": "a"}


def test_unreadable_transcripts(tmp_path, capfd):
    assert hooks.extract_task_and_outcome(str(tmp_path / "missing.jsonl")) == {"task": "", "outcome": ""}
    assert hooks.extract_task_and_outcome(str(tmp_path)) == {"task": "", "outcome": ""}
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    assert hooks.extract_task_and_outcome(str(fifo)) == {"task": "", "outcome": ""}  # no hang
    err = capfd.readouterr().err.splitlines()
    assert len(err) == 3 and all(e.startswith("korvel hook: cannot read transcript: ") for e in err)
    assert "No such file or directory" in err[0] and "Is a directory" in err[1] and "fifo" in err[2]
    with pytest.raises(TypeError, match="'transcript_path'"):
        hooks.extract_task_and_outcome(None)


def test_block_text():
    assert hooks._block_text("as is ") == "as is "
    assert hooks._block_text([{"type": "text", "text": "a"}, "str", {"type": "text"}, {"type": "text", "text": "b"}]) == "a\nb"
    assert hooks._block_text({"type": "text", "text": "x"}) == ""
    assert hooks._block_text(None) == ""


@pytest.fixture
def grok_home(tmp_path, monkeypatch):
    home = tmp_path / "grok"
    monkeypatch.setenv("GROK_HOME", str(home))
    return home


@pytest.mark.parametrize(
    "cwd, folder",
    [
        ("/home/u/proj/", "%2Fhome%2Fu%2Fproj"),
        ("/home//u/./proj", "%2Fhome%2Fu%2Fproj"),
        ("/home/u/Café x", "%2Fhome%2Fu%2FCaf%C3%A9%20x"),
        ("/a/../b", "%2Fa%2F..%2Fb"),
        ("rel/dir", "rel%2Fdir"),
    ],
)
def test_grok_session_dir(grok_home, cwd, folder):
    session = grok_home / "sessions" / folder / "s-1"
    assert hooks.grok_session_dir(cwd, "s-1") is None
    session.mkdir(parents=True)
    assert hooks.grok_session_dir(cwd, "s-1") == str(session)


@pytest.mark.parametrize("cwd, session_id", [(None, "s"), ("", "s"), ("/p", None), ("/p", ""), ("/p", ".."),
                                             ("/p", "."), ("/p", "a/b"), ("..", "s")])
def test_grok_session_dir_refuses(grok_home, cwd, session_id):
    (grok_home / "sessions").mkdir(parents=True)
    assert hooks.grok_session_dir(cwd, session_id) is None


def test_grok_home_defaults(tmp_path, monkeypatch):
    monkeypatch.setenv("GROK_HOME", "")  # the working directory
    monkeypatch.chdir(tmp_path)
    (tmp_path / "sessions" / "%2Fp" / "s").mkdir(parents=True)
    assert hooks.grok_session_dir("/p", "s") == os.path.join("sessions", "%2Fp", "s")
    monkeypatch.delenv("GROK_HOME")
    monkeypatch.setenv("HOME", str(tmp_path))
    (tmp_path / ".grok" / "sessions" / "%2Fq" / "s").mkdir(parents=True)
    assert hooks.grok_session_dir("/q", "s") == str(tmp_path / ".grok" / "sessions" / "%2Fq" / "s")


def history(tmp_path, *entries, raw=None):
    path = tmp_path / "chat_history.jsonl"
    path.write_bytes(raw if raw is not None else "\n".join(json.dumps(e) for e in entries).encode())
    return str(path)


def grok(kind, content, **extra):
    return {"type": kind, "content": content, **extra}


@pytest.mark.parametrize(
    "entries, last, expected",
    [
        ([grok("system", "sys"), grok("user", "<user_info>x</user_info>"), grok("user", "ctx <user_query>Q</user_query>"),
          grok("user", "second"), grok("assistant", "A1"), grok("assistant", "<x>"), grok("assistant", "A2")],
         "", [("user", "Q"), ("assistant", "A2")]),
        ([grok("user", "q"), grok("assistant", "from history")], " given ", [("user", "q"), ("assistant", "given")]),
        ([grok("user", "q"), grok("assistant", "from history")], "  ", [("user", "q")]),
        ([grok("user", "synthetic", synthetic_reason="resume"), grok("user", "real")], "", [("user", "real")]),
        ([grok("user", [{"type": "text", "text": "blocks"}])], "", [("user", "blocks")]),
    ],
)
def test_grok_history(tmp_path, entries, last, expected):
    result = hooks.grok_history_to_claude_entries(history(tmp_path, *entries), last)
    assert result == [{"type": t, "message": {"content": c}} for t, c in expected]


def test_grok_history_missing_or_odd(tmp_path):
    assert hooks.grok_history_to_claude_entries(str(tmp_path / "none"), "reply") == [
        {"type": "assistant", "message": {"content": "reply"}}]
    assert hooks.grok_history_to_claude_entries(str(tmp_path)) == []
    # A raw U+2028 inside a JSON string (JavaScript writers leave it) does not
    # split the entry; CRLF endings are fine; odd lines are passed over.
    raw = ('null\r\n{"type": "user", "content": "first\u2028question"}\r\n[1]\n'
           '{"type": "user", "content": "later"}\n').encode() + b'{"type": "assistant", "content": "\xff"}'
    result = hooks.grok_history_to_claude_entries(history(tmp_path, raw=raw))
    assert result == [{"type": "user", "message": {"content": "first\u2028question"}},
                      {"type": "assistant", "message": {"content": "\ufffd"}}]
    with pytest.raises(TypeError, match="'last_assistant'"):
        hooks.grok_history_to_claude_entries(str(tmp_path), None)


def test_write_claude_transcript(tmp_path):
    dest = tmp_path / "out.jsonl"
    hooks.write_claude_transcript([], str(dest))
    assert dest.read_bytes() == b""
    entries = [{"type": "user", "message": {"content": "ação \"q\"\n\u2028"}}, {"type": "assistant", "message": {"content": "a"}}]
    hooks.write_claude_transcript(entries, dest)
    assert dest.read_text(encoding="utf-8") == "".join(json.dumps(e, ensure_ascii=False) + "\n" for e in entries)
    assert hooks.extract_task_and_outcome(str(dest)) == {"task": "ação \"q\"\n\u2028".strip(), "outcome": "a"}
    with pytest.raises(TypeError, match="'entries'"):
        hooks.write_claude_transcript((), str(dest))
    with pytest.raises(FileNotFoundError):
        hooks.write_claude_transcript([], str(tmp_path / "missing" / "x.jsonl"))
