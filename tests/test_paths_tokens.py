"""File path validation and token counting of korvel.utils.text."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from korvel.utils.text import count_messages_tokens, count_tokens, validate_file_path

# ---- validate_file_path ----


@pytest.mark.parametrize("path", ["notes/../x.json", "../x.json", "/srv/data/../x", "a//..//b", "..", "x/.."])
def test_parent_components_are_refused(path):
    message = (f"Path traversal detected in '{path}'. "
               "Use an absolute path or a relative path without '..' components.")
    with pytest.raises(ValueError) as info:
        validate_file_path(path)
    assert str(info.value) == message


@pytest.mark.parametrize("path", ["..hidden/x.json", "x..json", ".../x", "a/./b//c.json", ""])
def test_relative_paths_resolve_against_the_working_directory(tmp_path, monkeypatch, path):
    monkeypatch.chdir(tmp_path)
    assert validate_file_path(path) == os.path.realpath(os.path.join(str(tmp_path), path))


def test_symbolic_links_are_resolved_and_missing_parts_kept(tmp_path):
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "real")
    resolved = validate_file_path(str(tmp_path / "link" / "new" / "memory.json"))
    assert resolved == str(tmp_path.resolve() / "real" / "new" / "memory.json")
    assert not (tmp_path / "real" / "new").exists()


@pytest.fixture
def data_dir(tmp_path):
    base = tmp_path / "data"
    (base / "sub").mkdir(parents=True)
    (tmp_path / "data2").mkdir()
    (tmp_path / "outside").mkdir()
    (base / "escape").symlink_to(tmp_path / "outside")
    return base


@pytest.mark.parametrize("relative", ["", "sub/x.json", "sub", "new/deeper/x.json"])
def test_paths_inside_base_dir_pass(data_dir, relative):
    path = str(data_dir / relative) if relative else str(data_dir)
    assert validate_file_path(path, str(data_dir)) == os.path.realpath(path)


@pytest.mark.parametrize("target", ["../data2/x.json", "escape/x.json"])
def test_paths_outside_base_dir_are_refused(data_dir, target):
    path = os.path.normpath(str(data_dir / target)) if target.startswith("..") else str(data_dir / target)
    with pytest.raises(ValueError) as info:
        validate_file_path(path, base_dir=str(data_dir) + "/")
    assert str(info.value) == f"Path '{path}' resolves outside allowed directory '{str(data_dir)}/'."


def test_relative_base_dir_resolves_against_the_working_directory(data_dir, monkeypatch):
    monkeypatch.chdir(data_dir.parent)
    assert validate_file_path(str(data_dir / "sub" / "x"), "data") == str(data_dir / "sub" / "x")
    with pytest.raises(ValueError):
        validate_file_path(str(data_dir.parent / "data2" / "x"), "data")


@pytest.mark.parametrize("path", ["/", "/etc/x.json", "/tmp"])
def test_root_base_dir_contains_every_absolute_path(path):
    assert validate_file_path(path, "/") == os.path.realpath(path)


@pytest.mark.parametrize(
    "kwargs, name, expected, given",
    [
        ({"path": None}, "path", "str", "NoneType"),
        ({"path": b"/x"}, "path", "str", "bytes"),
        ({"path": "/x", "base_dir": 1}, "base_dir", "str", "int"),
    ],
)
def test_validate_argument_types(kwargs, name, expected, given):
    with pytest.raises(TypeError) as info:
        validate_file_path(**kwargs)
    assert str(info.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {given})"


# ---- token counting ----
#
# Which counter the module uses is fixed when it loads, so each mode runs in a
# fresh interpreter: with the counter import blocked, or with a small fake
# counter module in its place.

FAKE_COUNTER = textwrap.dedent("""
    class Encoding:
        def __init__(self, name):
            self.name = name

        def encode(self, text):
            if text == "boom":
                raise RuntimeError("cannot encode")
            return text.split() if self.name == "words" else list(text)

    def encoding_for_model(model):
        if model == "gpt-4o":
            return Encoding("words")
        raise KeyError(model)

    def get_encoding(name):
        if name == "cl100k_base":
            return Encoding("chars")
        raise ValueError(name)
""")


def run_counting(tmp_path, counter_source, calls):
    """Evaluates each expression in a new interpreter; a raised error gives its type name."""
    if counter_source is not None:
        (tmp_path / "tiktoken.py").write_text(counter_source)
    script = textwrap.dedent(f"""
        import json, sys
        if {counter_source is None}:
            sys.modules["tiktoken"] = None  # makes the import fail
        from korvel.utils import text
        from korvel.utils.text import count_tokens, count_messages_tokens
        results = []
        for call in {calls!r}:
            try:
                results.append(eval(call))
            except Exception as exc:
                results.append(type(exc).__name__ + ": " + str(exc))
        print(json.dumps(results))
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path), *sys.path]))
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_estimate_without_counter(tmp_path):
    calls = ["text.TOKEN_COUNTER_AVAILABLE", "count_tokens('')", "count_tokens('a')", "count_tokens('abc')",
             "count_tokens('abcd')", "count_tokens('abcdefg', model='x')", "count_tokens('abcdefgh')",
             "count_tokens('ação' * 2)",
             "count_messages_tokens([])",
             "count_messages_tokens([{'role': 'user', 'content': 'abcd'}, {'role': 'tool'}, {'content': 'ab'}])"]
    assert run_counting(tmp_path, None, calls) == [False, 0, 1, 1, 2, 2, 3, 3, 0, 3]


def test_counter_is_used_with_fallback_encoding(tmp_path):
    calls = ["text.TOKEN_COUNTER_AVAILABLE", "count_tokens('')", "count_tokens('one two three')",
             "count_tokens('one two', model='unknown-model')",
             "count_messages_tokens([{'content': 'a b'}, {'content': 'c'}], 'gpt-4o')",
             "count_tokens('boom')"]
    assert run_counting(tmp_path, FAKE_COUNTER, calls) == [True, 0, 3, 7, 3, "RuntimeError: cannot encode"]


OFFLINE_COUNTER = textwrap.dedent("""
    def encoding_for_model(model):
        if model != "gpt-4o":
            raise KeyError(model)
        raise OSError("cannot fetch the encoding data")

    def get_encoding(name):
        raise ConnectionError("offline")
""")


def test_counter_that_cannot_load_its_encoding_falls_back_to_the_estimate(tmp_path):
    calls = ["text.TOKEN_COUNTER_AVAILABLE", "count_tokens('abcd')", "count_tokens('abcdefgh', 'other-model')",
             "count_messages_tokens([{'content': 'abc'}])"]
    assert run_counting(tmp_path, OFFLINE_COUNTER, calls) == [True, 2, 3, 1]


def test_counter_that_fails_to_import_counts_as_absent(tmp_path):
    source = "raise ImportError('missing native part')\n"
    assert run_counting(tmp_path, source, ["text.TOKEN_COUNTER_AVAILABLE", "count_tokens('abcd')"]) == [False, 2]


def test_counter_broken_otherwise_fails_the_module_load(tmp_path):
    (tmp_path / "tiktoken.py").write_text("raise RuntimeError('broken counter')\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path), *sys.path]))
    script = "try:\n    import korvel.utils.text\nexcept Exception as e:\n    print(type(e).__name__, e)"
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True)
    assert done.stdout == "RuntimeError broken counter\n", done.stderr


@pytest.mark.parametrize(
    "call, name, expected, given",
    [
        (lambda: count_tokens(None), "text", "str", "NoneType"),
        (lambda: count_tokens("x", model=None), "model", "str", "NoneType"),
        (lambda: count_messages_tokens(({"content": "x"},)), "messages", "list", "tuple"),
        (lambda: count_messages_tokens([{"content": None}]), "text", "str", "NoneType"),
        (lambda: count_messages_tokens([{"content": [{"type": "text"}]}]), "text", "str", "list"),
    ],
)
def test_counting_argument_types(call, name, expected, given):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {given})"


def test_message_without_get_raises_attribute_error():
    with pytest.raises(AttributeError):
        count_messages_tokens([{"content": "abcd"}, "not a mapping"])
