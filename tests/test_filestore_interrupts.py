"""Errors that are not about the memory file's content while the file is
read in (a signal handler's exception, an interrupt, a lack of memory, a
fault of the format library): they reach the caller as themselves, the file
stays as it was, and the next call works."""

import os
import time

import pytest

from korvel.memory.backends import filestore
from korvel.memory.backends.filestore import FileStorageBackend
from korvel.utils.encryption import FileEncryptor
from raising_timer import TimerInterrupt, interrupt_after, moments, spread

KEY = "7sQrA3Ue-JOsx2cTtv0yDT8rLNzQhKQ7ai-B6B3Vtb8="
# The decoder turns some of these into its own error when they reach it.
KINDS = [TimerInterrupt, KeyboardInterrupt, MemoryError, RecursionError, TimeoutError, KeyError, TypeError,
         ValueError]


def records(count):
    return [{"id": f"r{i}", "summary": f"memory {i}", "tags": ["a", "b"], "confidence": i,
             "embedding": [0.25, -1.5, i / 7]} for i in range(count)]


def set_aside(directory):
    return [name for name in os.listdir(directory) if ".unreadable-" in name]


def options(storage_format, encrypted, **extra):
    return dict(storage_format=storage_format, encryptor=FileEncryptor(key=KEY) if encrypted else None, **extra)


# name: (the call given the open store and the file's path, returning the
# summary of record "w" that it saw; the store's own options; whether the
# call rewrites the file when it runs to its end)
READS = {
    "re-read": (lambda store, path, opts: store.get("w")["summary"], {}, False),
    "first load": (lambda store, path, opts: FileStorageBackend(path, **opts).get("w")["summary"], {}, False),
    # converted in place: to the format it has, into the file it reads
    "conversion": (lambda store, path, opts: store.convert_storage_format(opts["storage_format"], path)
                   or store.get("w")["summary"], {}, True),
    "detail read": (lambda store, path, opts: store.get_memory_detail("w")["summary"], {"lazy_load": True}, False),
}


# A handler that raises inside a finaliser is reported as unraisable, and the call goes on.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
@pytest.mark.parametrize("storage_format", ["toon", "json"])
@pytest.mark.parametrize("read", READS)
def test_an_exception_from_elsewhere_while_the_file_is_read_leaves_it(tmp_path, read, storage_format, encrypted):
    path = str(tmp_path / "mem.json")
    call, extra, rewrites = READS[read]
    opts = options(storage_format, encrypted)
    store = FileStorageBackend(path, **opts, **extra)
    writer = FileStorageBackend(path, **opts)
    writer.add_batch(records(40) + [{"id": "w", "summary": "first"}])
    started = time.perf_counter()
    call(store, path, opts)
    duration = time.perf_counter() - started  # spreads the moments below; nothing is timed
    interrupted = []
    for i, delay in enumerate(moments(duration, 48, lambda: any(interrupted))):
        writer.update("w", {"summary": f"version {i}"})  # the store reads the file in again
        before = open(path, "rb").read()
        kind = KINDS[i % len(KINDS)]
        cut, outcome = interrupt_after(delay, lambda: call(store, path, opts), kind)
        interrupted.append(cut)
        if cut:
            assert type(outcome) is kind
        else:
            assert outcome == f"version {i}"
        if not rewrites:
            assert open(path, "rb").read() == before
        assert not set_aside(tmp_path)
        # The next call works and sees the file.
        assert store.get("w")["summary"] == f"version {i}"
    assert any(interrupted)
    store.add({"id": "after"})
    reopened = FileStorageBackend(path, **opts)
    assert [r["id"] for r in reopened.all_records()] == [r["id"] for r in records(40)] + ["w", "after"]
    assert not set_aside(tmp_path)


class DecoderFault(Exception):
    pass


def broken_decoder(error):
    def decode(text):
        raise error

    return decode


@pytest.mark.parametrize("error", [ImportError("a part of the format library is missing"), DecoderFault("a bug"),
                                   TypeError("a bug"), OSError(5, "an I/O error")], ids=repr)
def test_a_fault_of_the_format_library_reaches_the_caller_and_leaves_the_file(tmp_path, monkeypatch, error):
    path = str(tmp_path / "mem.toon")
    FileStorageBackend(path, storage_format="toon").add({"id": "a"})
    before = open(path, "rb").read()
    monkeypatch.setattr(filestore, "toon_decode", broken_decoder(error))
    with pytest.raises(type(error)) as raised:
        FileStorageBackend(path, storage_format="toon")
    assert raised.value is error
    monkeypatch.undo()
    assert open(path, "rb").read() == before and not set_aside(tmp_path)
    assert FileStorageBackend(path, storage_format="toon").get("a") == {"id": "a"}


@pytest.mark.parametrize("content", ["items[3]: a,b", "id: a\n  bad indentation: [", "[2]:\n  - a"])
def test_toon_text_that_does_not_decode_is_still_set_aside(tmp_path, content, caplog):
    path = tmp_path / "mem.toon"
    path.write_text(content)
    store = FileStorageBackend(str(path), storage_format="toon")
    assert store.memories == []
    assert any(m.startswith("Error loading file: ") for m in caplog.messages)
    store.add({"id": "new"})
    (aside,) = set_aside(tmp_path)
    assert (tmp_path / aside).read_text() == content


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
def test_a_save_passes_a_signal_handlers_error_on_instead_of_reporting_a_failure(tmp_path, monkeypatch, encrypted):
    # Errors a save reports by its result (an OSError such as TimeoutError,
    # KeyError, TypeError) are the save's own only when no signal handler
    # raised them while the file was read in.
    monkeypatch.setenv("KORVEL_EMBEDDING_PROVIDER", "lexical")
    from korvel.memory.repository import MemoryRepository
    path = str(tmp_path / "mem.toon")
    opts = options("toon", encrypted)
    writer = FileStorageBackend(path, **opts)
    writer.add_batch(records(40) + [{"id": "w", "summary": "first"}])
    key = {"encryption_key": KEY} if encrypted else {}
    repo = MemoryRepository(path, storage_format="toon", embedding_dim=8, **key)
    started = time.perf_counter()
    repo.save({"id": "warm", "summary": "a first save"})
    duration = time.perf_counter() - started
    for i, delay in enumerate(spread(duration, 32)):
        writer.update("w", {"summary": f"version {i}"})
        kind = [TimeoutError, KeyError, TypeError][i % 3]
        cut, outcome = interrupt_after(delay, lambda: repo.save({"id": f"s{i}", "summary": f"save {i}"}), kind)
        assert type(outcome) is kind if cut else outcome is True
        assert not set_aside(tmp_path)
    assert FileStorageBackend(path, **opts).get("w")["summary"] == "version 31"
