#include "common/file_io.hpp"
#include "common/gil_release.hpp"
#include "common/pyimport.hpp"
#include "common/pyvalue.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvl {

void raise_os_error(int err, const std::string &path) {
    errno = err;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw nb::python_error();
}

void raise_os_error(int err, const std::string &path, const char *reason) {
    raise_os_error(err, path, nb::str(reason));
}

void raise_os_error(int err, const std::string &path, nb::handle reason) {
    nb::object name = nb::steal(PyUnicode_DecodeFSDefaultAndSize(path.data(), (Py_ssize_t)path.size()));
    if (!name.is_valid()) throw nb::python_error();
    PyObject *error = PyObject_CallFunction(PyExc_OSError, "iOO", err, reason.ptr(), name.ptr());
    if (!error) throw nb::python_error();
    PyErr_SetObject((PyObject *)Py_TYPE(error), error);
    Py_DECREF(error);
    throw nb::python_error();
}

namespace {

// One line: "<role> <path> <what>" (`role` may be empty), as `type`.
[[noreturn]] void refuse_file(nb::handle type, const char *role, const std::string &path, nb::handle what,
                              nb::handle cause = nb::handle()) {
    nb::object name = nb::steal(PyUnicode_DecodeFSDefaultAndSize(path.data(), (Py_ssize_t)path.size()));
    if (!name.is_valid()) throw nb::python_error();
    nb::str message = nb::str("{}{}{} {}").format(role, *role ? " " : "", name, what);
    if (cause.is_valid()) raise_from(type, message, cause);
    PyErr_SetObject(type.ptr(), message.ptr());
    throw nb::python_error();
}

}  // namespace

void make_parent_folder(nb::handle path, const char *role) {
    nb::module_ os = kvl::import_module("os");
    nb::object folder = os.attr("path").attr("dirname")(os.attr("fspath")(path));
    if (!truthy(folder)) return;
    try {
        os.attr("makedirs")(folder, nb::arg("exist_ok") = true);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError)) throw;
        // A file where a folder of the path should be is told in the words
        // the store uses for it.
        require_regular_file(fs_path(path), role);
        nb::object cause = nb::borrow(e.value());
        nb::object reason = cause.attr("strerror");
        raise_from(nb::handle((PyObject *)Py_TYPE(cause.ptr())),
                   nb::str("{} {}: its folder {} cannot be made: {}")
                       .format(role, path, folder, reason.is_none() ? nb::str(cause) : nb::str(reason)),
                   cause);
    }
}

void require_regular_file(const std::string &path, const char *role) {
    struct stat st;
    int err = 0;
    {
        nb::gil_scoped_release release;
        if (::stat(path.c_str(), &st) != 0) err = errno;
    }
    if (err == ENOENT || (!err && S_ISREG(st.st_mode))) return;  // a missing file is made by the write
    if (err == ENOTDIR)
        refuse_file(PyExc_NotADirectoryError, role, path,
                    nb::str("cannot be used: a part of its path is a file, not a folder; nothing is written"));
    if (err) {
        // A loop of symbolic links, a folder that cannot be searched: a write
        // would replace the link, or fail anyway.
        nb::object error = nb::steal(PyObject_CallFunction(PyExc_OSError, "is", err, strerror(err)));
        if (!error.is_valid()) throw nb::python_error();
        refuse_file(nb::handle((PyObject *)Py_TYPE(error.ptr())), role, path,
                    nb::str("cannot be used ({}); it is left as it is").format(strerror(err)));
    }
    refuse_file(S_ISDIR(st.st_mode) ? PyExc_IsADirectoryError : PyExc_OSError, role, path,
                nb::str("is {}, not a regular file; it is left as it is").format(file_kind(st.st_mode)));
}

const char *file_kind(mode_t mode) {
    return S_ISREG(mode)    ? "a regular file"
           : S_ISDIR(mode)  ? "a folder"
           : S_ISLNK(mode)  ? "a symbolic link"
           : S_ISCHR(mode)  ? "a character device"
           : S_ISBLK(mode)  ? "a block device"
           : S_ISFIFO(mode) ? "a FIFO"
           : S_ISSOCK(mode) ? "a socket"
                            : "no regular file";
}

void raise_unreadable(nb::python_error &error, const char *role, const std::string &path) {
    nb::object cause = nb::borrow(error.value());
    nb::object reason = nb::getattr(cause, "strerror", nb::none());
    refuse_file(error.type(), role, path,
                nb::str("cannot be read ({}); it is left as it is").format(reason.is_none() ? nb::str(cause) : reason),
                cause);
}

namespace {

// Opens and reads the file whole into `buffer`, which offers size(),
// data() and resize(n) (room to read into; failures raise). Opening and
// reading run without the GIL.
template <class Buffer>
void read_whole(const std::string &path, struct stat *status, Buffer &buffer, bool regular_only) {
    int fd, err = 0;
    struct stat st;
    {
        GilRelease release;
        // Non-blocking where only a regular file will do, so a FIFO at the
        // path cannot hang the open.
        do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (regular_only ? O_NONBLOCK : 0));
        while (fd < 0 && errno == EINTR);
        if (fd < 0) err = errno;
        else if (::fstat(fd, &st) != 0) err = errno;
        else if (regular_only && !S_ISREG(st.st_mode)) err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        else if (regular_only) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        if (err && fd >= 0) ::close(fd);
    }
    if (err == EINVAL) raise_os_error(err, path, "Not a regular file");
    if (err) raise_os_error(err, path);
    if (status) *status = st;
    size_t capacity = st.st_size > 0 ? (size_t)st.st_size : 0;
    size_t size = 0;
    try {
        // One byte more than the file holds, so the end shows without a
        // second pass; a file that grows meanwhile makes the buffer grow too.
        buffer.resize(capacity + 1);
        while (true) {
            if (size == buffer.size()) buffer.resize(size * 2 + 4096);
            ssize_t n;
            char *dest = buffer.data() + size;
            size_t room = buffer.size() - size;
            {
                GilRelease release;
                n = ::read(fd, dest, room);
            }
            if (n < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            if (n == 0) break;
            size += (size_t)n;
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    if (err) raise_os_error(err, path);
    buffer.resize(size);
}

// A bytes object under construction, read straight into.
class BytesBuffer {
  public:
    ~BytesBuffer() { Py_XDECREF(bytes_); }
    size_t size() const { return bytes_ ? (size_t)PyBytes_GET_SIZE(bytes_) : 0; }
    char *data() { return PyBytes_AS_STRING(bytes_); }
    void resize(size_t n) {
        if (!bytes_) bytes_ = PyBytes_FromStringAndSize(nullptr, (Py_ssize_t)n);
        else if (_PyBytes_Resize(&bytes_, (Py_ssize_t)n) < 0) bytes_ = nullptr;  // freed by the failed resize
        if (!bytes_) throw nb::python_error();
    }
    nb::object release() {
        nb::object result = nb::steal(bytes_);
        bytes_ = nullptr;
        return result;
    }

  private:
    PyObject *bytes_ = nullptr;
};

}  // namespace

nb::object read_file_bytes(const std::string &path, struct stat *status, bool regular_only) {
    BytesBuffer buffer;
    read_whole(path, status, buffer, regular_only);
    return buffer.release();
}

std::string read_file_string(const std::string &path, struct stat *status, bool regular_only) {
    std::string text;
    read_whole(path, status, text, regular_only);
    return text;
}

}  // namespace kvl
