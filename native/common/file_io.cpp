#include "common/file_io.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvl {

void raise_os_error(int err, const std::string &path) {
    errno = err;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw nb::python_error();
}

nb::object read_file_bytes(const std::string &path, struct stat *status) {
    int fd, err = 0, stat_err = 0;
    struct stat st;
    {
        nb::gil_scoped_release release;
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) err = errno;
        else if (::fstat(fd, &st) != 0) stat_err = errno;
    }
    if (fd < 0) raise_os_error(err, path);
    if (status) {
        if (stat_err) {
            ::close(fd);
            raise_os_error(stat_err, path);
        }
        *status = st;
    }
    Py_ssize_t capacity = !stat_err && st.st_size > 0 ? (Py_ssize_t)st.st_size : 0;
    // Read straight into the bytes object; a file that grows meanwhile
    // makes it grow too.
    PyObject *bytes = PyBytes_FromStringAndSize(nullptr, capacity + 1);
    if (!bytes) {
        ::close(fd);
        throw nb::python_error();
    }
    Py_ssize_t size = 0;
    while (true) {
        if (size == PyBytes_GET_SIZE(bytes) && _PyBytes_Resize(&bytes, size * 2 + 4096) < 0) {
            ::close(fd);  // the failed resize has freed bytes
            throw nb::python_error();
        }
        ssize_t n;
        char *dest = PyBytes_AS_STRING(bytes) + size;
        size_t room = (size_t)(PyBytes_GET_SIZE(bytes) - size);
        {
            nb::gil_scoped_release release;
            n = ::read(fd, dest, room);
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (n == 0) break;
        size += n;
    }
    ::close(fd);
    if (err) {
        Py_DECREF(bytes);
        raise_os_error(err, path);
    }
    if (_PyBytes_Resize(&bytes, size) < 0) throw nb::python_error();  // frees bytes on failure
    return nb::steal(bytes);
}

}  // namespace kvl
