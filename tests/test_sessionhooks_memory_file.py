"""The memory file is a regular file. A path that names a device, a FIFO, a
socket or a folder (MEMORY_FILE=/dev/null to switch the store off, say) is
refused in one line naming the memory path, and is never replaced, also as
root: by the hooks, the tool server and the library alike. Other failures of
the store are one line too."""

import json
import os
import resource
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
    before = identity(path)
    for make in (lambda: FileStorageBackend(str(path)),
                 lambda: MemoryRepository(memory_file=str(path), enable_embeddings=False)):
        with pytest.raises(OSError, match=f"^memory file {path} is {kind}, not a regular file"):
            make()
    assert identity(path) == before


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


def test_a_file_in_the_path_is_named_as_the_memory_files_problem(tmp_path):
    # The transcript in place of the memory folder: the line names the memory
    # path, not the transcript.
    path = transcript(tmp_path) / "memory.json"
    done = HookRunner(tmp_path).run("stop", {"session_id": "s-1", "transcript_path": str(path.parent), "cwd": "/p"},
                                    env={"MEMORY_FILE": str(path)})
    assert done.stderr.decode().splitlines() == [
        f"korvel hook: handler failed: NotADirectoryError: memory file {path} cannot be used: a part of its path "
        "is a file, not a folder"]
    with pytest.raises(NotADirectoryError, match=f"^memory file {path} cannot be used"):
        FileStorageBackend(str(path))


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


if sys.platform != "linux":  # device nodes and FIFOs as Linux makes them
    pytestmark = pytest.mark.skip(reason="Linux file kinds")
