"""The memory file is a regular file. A path that names a device, a FIFO, a
socket or a folder (MEMORY_FILE=/dev/null to switch the store off, say) is
refused in one line naming the memory path, and is never replaced, also as
root: by the hooks, the tool server and the library alike. Other failures of
the store are one line too."""

import json
import os
import resource
import shutil
import socket
import stat
import subprocess
import sys

import pytest

toolserver = pytest.importorskip("korvel.toolserver")
if not hasattr(toolserver, "build_repository"):
    pytest.skip("the tool server has no store builder in this build", allow_module_level=True)

from hook_process import KORVEL_MCP, HookRunner, has_hook_command  # noqa: E402
from korvel.memory.backends.filestore import FileStorageBackend  # noqa: E402
from korvel.memory.repository import MemoryRepository  # noqa: E402

ROOT = os.geteuid() == 0


def character_device(path):
    os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))  # what /dev/null is


def block_device(path):
    os.mknod(path, stat.S_IFBLK | 0o600, os.makedev(7, 0))


def fifo(path):
    os.mkfifo(path)


def unix_socket(path):
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(str(path))
    listener.close()


# (id, how the thing is made, what the line calls it)
KINDS = [
    pytest.param((character_device, "a character device"), id="character device",
                 marks=pytest.mark.skipif(not ROOT, reason="making a device node needs root")),
    pytest.param((block_device, "a block device"), id="block device",
                 marks=pytest.mark.skipif(not ROOT, reason="making a device node needs root")),
    pytest.param((fifo, "a FIFO"), id="FIFO"),
    pytest.param((unix_socket, "a socket"), id="socket"),
    pytest.param((os.mkdir, "a folder"), id="folder"),
]


@pytest.fixture
def node(tmp_path, request):
    make, kind = request.param
    folder = tmp_path / "store"
    folder.mkdir()
    path = folder / "memory.json"
    make(path)
    return path, kind


def identity(path):
    st = os.lstat(path)
    return stat.S_IFMT(st.st_mode), st.st_ino, st.st_rdev, sorted(os.listdir(path.parent))


def transcript(tmp_path):
    path = tmp_path / "t.jsonl"
    path.write_text(json.dumps({"type": "user", "message": {"content": "Fix the invoice totals"}}) + "\n"
                    + json.dumps({"type": "assistant", "message": {"content": "Totals match."}}) + "\n")
    return path


@pytest.mark.parametrize("node", KINDS, indirect=True)
@pytest.mark.parametrize("event", ["stop", "user-prompt-submit"])
def test_hooks_refuse_and_leave_it(tmp_path, node, event):
    path, kind = node
    before = identity(path)
    hook = HookRunner(tmp_path)
    payload = {"session_id": "s-1", "transcript_path": str(transcript(tmp_path)), "cwd": "/home/dev/billing",
               "prompt": "How do we fix the invoice totals?"}
    done = hook.run(event, payload, env={"MEMORY_FILE": str(path)})
    assert (done.returncode, done.stdout) == (0, b"")
    [line] = done.stderr.decode().splitlines()
    assert line.startswith("korvel hook: handler failed: ") and line.endswith(
        f"memory file {path} is {kind}, not a regular file; it is left as it is"), line
    assert identity(path) == before


@pytest.mark.parametrize("node", KINDS, indirect=True)
def test_library_refuses_and_leaves_it(node):
    path, kind = node
    link = path.with_name("link.json")
    link.symlink_to(path.name)
    before = identity(path), os.readlink(link)
    for given in (path, link):  # a link is followed to what it names, and kept
        for make in (lambda: FileStorageBackend(str(given)),
                     lambda: MemoryRepository(memory_file=str(given), enable_embeddings=False)):
            with pytest.raises(OSError, match=f"^memory file {path} is {kind}, not a regular file"):
                make()
    assert (identity(path), os.readlink(link)) == before


@pytest.mark.skipif(not has_hook_command(), reason="no korvel-mcp command in this build")
@pytest.mark.parametrize("node", KINDS, indirect=True)
def test_server_refuses_to_start(tmp_path, node):
    path, kind = node
    before = identity(path)
    env = HookRunner(tmp_path).env | {"MEMORY_FILE": str(path)}
    done = subprocess.run([str(KORVEL_MCP)], stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=60)
    assert done.returncode == 1
    assert done.stderr.decode().splitlines() == [
        f"korvel-mcp: memory file {path} is {kind}, not a regular file; it is left as it is"]
    assert identity(path) == before


def a_file_in_the_path(tmp_path, *below):
    return transcript(tmp_path).joinpath(*below, "memory.json"), (
        "NotADirectoryError", "cannot be used: a part of its path is a file, not a folder; nothing is written")


def a_fifo_in_the_path(tmp_path):
    fifo(tmp_path / "pipe")
    return tmp_path / "pipe" / "memory.json", (
        "NotADirectoryError", "cannot be used: a part of its path is a file, not a folder; nothing is written")


def a_symlink_loop(tmp_path):
    (tmp_path / "memory.json").symlink_to("memory.json")
    return tmp_path / "memory.json", ("OSError", "cannot be used (Too many levels of symbolic links); it is left as it is")


def no_read_permission(tmp_path):
    path = tmp_path / "memory.json"
    path.write_text(json.dumps([{"id": "kept", "summary": "a memory of another user"}]))
    path.chmod(0o200)
    return path, ("PermissionError", "cannot be read (Permission denied); it is left as it is")


def unprivileged():
    """The command prefix that makes root check permissions as anyone else does."""
    if not ROOT:
        return []
    if not shutil.which("setpriv"):
        pytest.skip("no setpriv to run without root's file permissions")
    return ["setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"]


LIBRARY = ("import sys\nfrom korvel.memory.repository import MemoryRepository\ntry:\n"
           "    MemoryRepository(memory_file=sys.argv[1], enable_embeddings=False)\n"
           "except OSError as e:\n    print(type(e).__name__ + ': ' + str(e), file=sys.stderr)")


@pytest.mark.parametrize("make", [
    pytest.param(a_file_in_the_path, id="a file in the path"),
    pytest.param(lambda tmp_path: a_file_in_the_path(tmp_path, "a", "b"), id="a file higher up in the path"),
    pytest.param(a_fifo_in_the_path, id="a FIFO in the path"),
    pytest.param(a_symlink_loop, id="a loop of symbolic links"),
    pytest.param(no_read_permission, id="no read permission"),
])
def test_a_path_that_cannot_be_followed_or_read_is_one_line_and_left_as_it_is(tmp_path, make):
    # The line names the memory path (not the transcript in its way), and a
    # file that cannot be read is never taken for an empty store, set aside
    # and replaced: it may be another user's whole store.
    hook = HookRunner(tmp_path)
    payload = {"session_id": "s-1", "transcript_path": str(transcript(tmp_path)), "cwd": "/home/dev/billing",
               "prompt": "How do we fix the invoice totals?"}
    path, (error, problem) = make(tmp_path)
    env = hook.env | {"MEMORY_FILE": str(path)}
    before = sorted(os.listdir(tmp_path))
    runs = [[*hook.command(event)] for event in ("stop", "user-prompt-submit")]
    runs.append([sys.executable, "-c", LIBRARY, str(path)])
    for command in runs:
        done = subprocess.run([*unprivileged(), *command], input=json.dumps(payload).encode(), capture_output=True,
                              env=env, timeout=60)
        [line] = done.stderr.decode().splitlines()
        assert line.endswith(f"{error}: memory file {path} {problem}") and done.stdout == b"", line
        assert sorted(os.listdir(tmp_path)) == before
    if make is no_read_permission:
        path.chmod(0o600)
        assert json.loads(path.read_text())[0]["id"] == "kept"


def small_files():
    # Files of the hook may not grow past a few bytes: every write of the store fails.
    resource.setrlimit(resource.RLIMIT_FSIZE, (64, 64))


def test_a_store_that_cannot_be_written_is_one_line(tmp_path):
    hook = HookRunner(tmp_path)
    memory_file = tmp_path / "store" / "memory.json"
    payload = {"session_id": "s-1", "transcript_path": str(transcript(tmp_path)), "cwd": "/p"}
    done = subprocess.run(hook.command("stop"), input=json.dumps(payload).encode(), capture_output=True,
                          env=hook.env | {"MEMORY_FILE": str(memory_file)}, preexec_fn=small_files, timeout=60)
    [line] = done.stderr.decode().splitlines()
    assert line.startswith(f"korvel hook: autosave failed: session memory 'claude-session-s-1' was not saved in "
                           f"memory file {memory_file}: Error saving memory: ")
    assert not memory_file.exists()


def test_a_corrupt_store_is_one_line(tmp_path):
    hook = HookRunner(tmp_path)
    memory_file = tmp_path / "store" / "memory.json"
    memory_file.parent.mkdir()
    memory_file.write_text("[{not json")
    payload = {"session_id": "s-1", "transcript_path": str(transcript(tmp_path)), "cwd": "/p"}
    done = hook.run("stop", payload, env={"MEMORY_FILE": str(memory_file)})
    [line] = done.stderr.decode().splitlines()
    assert line.startswith(f"korvel hook: memory file {memory_file}: Error loading file: ") and "moved it to" in line
    assert [r["id"] for r in json.loads(memory_file.read_text())] == ["claude-session-s-1"]


def hook_line(tmp_path, content, event, limit=None):
    """The one line a hook writes over a memory file holding `content`, run
    with `limit` (a preexec_fn) when given."""
    hook = HookRunner(tmp_path)
    memory_file = tmp_path / "store" / "memory.json"
    memory_file.parent.mkdir()
    memory_file.write_bytes(content)
    payload = {"session_id": "s-1", "transcript_path": str(transcript(tmp_path)), "cwd": "/p",
               "prompt": "How do we fix the invoice totals?"}
    done = subprocess.run(hook.command(event), input=json.dumps(payload).encode(), capture_output=True,
                          env=hook.env | {"MEMORY_FILE": str(memory_file)}, preexec_fn=limit, timeout=60)
    [line] = done.stderr.decode().splitlines()
    return memory_file, line


def named_once(line, memory_file):
    """The line names the memory file once; a copy kept aside beside it, by its file name."""
    return line.count(str(memory_file)) == 1 and f"memory file {memory_file}" in line


@pytest.mark.parametrize("content, said", [
    pytest.param(b"[{not json", "Error loading file: Expecting", id="not JSON"),
    pytest.param(b'{"id": "one record"}', "Error loading file: the memory file must hold an array", id="not an array"),
    pytest.param(b'[{"id": "k", "summary": "caf\xe9"}]', "is not UTF-8 text; it is left as it is", id="Latin-1 text"),
    pytest.param(b"\x89PNG\r\n\x1a\n\x00\x00IHDR", "is not UTF-8 text; it is left as it is", id="binary"),
])
@pytest.mark.parametrize("event", ["user-prompt-submit", "stop"])
def test_a_store_that_cannot_be_read_is_one_line_naming_it(tmp_path, content, said, event):
    memory_file, line = hook_line(tmp_path, content, event)
    assert said in line and named_once(line, memory_file), line
    if event == "user-prompt-submit" or "UTF-8" in said:  # a stop sets a store it can decode aside (above)
        assert (memory_file.read_bytes(), os.listdir(memory_file.parent)) == (content, ["memory.json"])


if sys.platform != "linux":  # device nodes and FIFOs as Linux makes them
    pytestmark = pytest.mark.skip(reason="Linux file kinds")


ODD_STORE = json.dumps([{"id": "a", "summary": "invoice totals", "tags": "x"}, None, {"summary": "no id"}]).encode()


@pytest.mark.parametrize("event, limit, said", [
    pytest.param("user-prompt-submit", None,
                 ["record 'a' has tags of the wrong type", "place 3 of its list has no usable id",
                  "the entries at places 2 of its list are not records"], id="prompt"),
    pytest.param("stop", None,
                 ["record 'a' has tags", "The memory file held entries that are not records; kept it as it was at "
                  "memory.json.not-records-"],
                 id="stop"),
    pytest.param("stop", small_files, ["record 'a' has tags", "File too large: the memory file"], id="not written"),
])
def test_a_store_warning_about_odd_records_names_the_memory_file_once(tmp_path, event, limit, said):
    memory_file, line = hook_line(tmp_path, ODD_STORE, event, limit)
    assert line.count(f"memory file {memory_file}: ") == 1 and all(s in line for s in said), line
    assert named_once(line, memory_file), line
