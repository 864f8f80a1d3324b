// Reading the memory file while another program may be rewriting it where
// it stands. Such a program truncates the file and then writes it, in one
// go or in pieces: a read in between finds a file that is empty, cut short,
// or (encrypted) no envelope the key opens. Taking that for the store would
// start the store empty, and the next write would replace the file the
// other program is still writing, or set it aside. Such a read is made
// again until the file holds a store or has stayed the same for a moment
// (its modification time tells how long, when it is older than the read);
// only then is its state the file's own.
#include "backend.hpp"

#include <algorithm>
#include <ctime>

#include "common/args.hpp"

#include "common/file_io.hpp"
#include "common/signal_wait.hpp"
#include "content_errors.hpp"

namespace kvl::filestore {

namespace {

constexpr long poll_ns = 10'000'000;

int64_t clock_ns(clockid_t clock) {
    timespec now;
    clock_gettime(clock, &now);
    return (int64_t)now.tv_sec * 1'000'000'000 + now.tv_nsec;
}

void pause_briefly() {
    timespec pause{0, poll_ns};
    interruptible_call("the memory file to stay the same", [&] { return ::nanosleep(&pause, nullptr); });
}

}  // namespace

FileStorageBackend::FileRead FileStorageBackend::read_once(const std::string &file) {
    FileRead read;
    struct stat st {};
    try {
        read.text = read_text(file, &st);
    } catch (UnreadableFile &e) {
        if (e.error.matches(PyExc_FileNotFoundError)) {
            read.error = std::make_shared<nb::python_error>(e.error);
            return read;
        }
        // A file that is there but cannot be read may hold every memory: it
        // is never taken for an empty store.
        raise_unreadable(e.error, "memory file", file);
    } catch (nb::python_error &e) {
        // Bytes that are not UTF-8, an envelope the key does not open: a
        // file written midway shows either.
        if (!e.matches(PyExc_UnicodeDecodeError) && !e.matches(module_attr("EncryptedStoreError"))) throw;
        read.kind = FileRead::refused;
        read.file = signature_of(st);
        read.error = std::make_shared<nb::python_error>(e);
        return read;
    }
    read.file = signature_of(st);
    if (read.text.blank) {
        read.kind = FileRead::blank;
        return read;
    }
    try {
        read.data = decode(read.text, storage_format, &read.vectors);
        read.kind = FileRead::store;
    } catch (UndecodableContent &e) {
        read.kind = FileRead::undecodable;
        read.error = std::make_shared<nb::python_error>(e.error);
    }
    return read;
}

bool FileStorageBackend::may_be_midway(const FileRead &read) const {
    switch (read.kind) {
    case FileRead::missing:
        // A file this process saw may be coming back (a writer that removes
        // the file before writing it anew); one never seen is simply absent.
        return seen_.error == 0;
    case FileRead::store:
        // TOON text cut short within its last line still decodes: a plain
        // TOON file that was rewritten where it stands (the version this
        // process saw last had the same inode) is taken once it is still.
        return read.text.utf8 && text_equals(storage_format, "toon") && seen_.error == 0 &&
               read.file.device == seen_.device && read.file.inode == seen_.inode;
    default:
        return true;  // blank, undecodable or refused: what a rewrite midway shows
    }
}

FileStorageBackend::FileRead FileStorageBackend::read_settled(const std::string &file) {
    FileRead read = read_once(file);
    if (!may_be_midway(read)) return read;
    // Unchanged this long, the file is still; changing without a store for
    // twelve times as long, it is refused and nothing is written.
    const int64_t settle_ns = (int64_t)(float_arg(module_attr("_REWRITE_SETTLE_SECONDS")) * 1e9);
    const int64_t give_up_ns = std::max<int64_t>(12 * settle_ns, 1'000'000'000);
    const int64_t start = clock_ns(CLOCK_MONOTONIC);
    int64_t unchanged_since = start;
    for (;;) {
        int64_t now = clock_ns(CLOCK_MONOTONIC);
        bool old_enough = read.kind != FileRead::missing && clock_ns(CLOCK_REALTIME) - read.file.mtime_ns >= settle_ns;
        if (old_enough || now - unchanged_since >= settle_ns) return read;
        if (now - start >= give_up_ns) {
            // The verdict on an envelope or on bytes stands however the
            // file changes; anything else may still become a store.
            if (read.kind == FileRead::refused) return read;
            nb::object name = nb::steal(PyUnicode_DecodeFSDefaultAndSize(file.data(), (Py_ssize_t)file.size()));
            if (!name.is_valid()) throw nb::python_error();
            PyErr_Format(PyExc_OSError,
                         "memory file %R kept changing without holding a store for %d seconds (another program "
                         "is writing it); nothing was read from it or written to it",
                         name.ptr(), (int)((now - start) / 1'000'000'000));
            throw nb::python_error();
        }
        pause_briefly();
        if (signature_of_path(file) == read.file) continue;
        read = read_once(file);
        if (!may_be_midway(read)) return read;
        unchanged_since = clock_ns(CLOCK_MONOTONIC);
    }
}

}  // namespace kvl::filestore
