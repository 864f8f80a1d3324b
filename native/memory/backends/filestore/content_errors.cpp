#include "content_errors.hpp"

#include <string>

namespace kvl::filestore {

namespace {

// The top-level package of the module that defines `function`, or an empty
// text when that cannot be told.
std::string package_of(nb::handle function) {
    nb::object module = nb::getattr(function, "__module__", nb::none());
    if (!PyUnicode_Check(module.ptr())) return std::string();
    const char *name = PyUnicode_AsUTF8(module.ptr());
    if (!name) throw nb::python_error();
    std::string package(name);
    return package.substr(0, package.find('.'));
}

bool in_package(nb::handle frame, const std::string &package) {
    nb::object globals = nb::getattr(frame, "f_globals", nb::none());
    if (!PyDict_Check(globals.ptr())) return false;
    PyObject *name = PyDict_GetItemString(globals.ptr(), "__name__");  // borrowed; no error set
    if (!name || !PyUnicode_Check(name)) return false;
    const char *text = PyUnicode_AsUTF8(name);
    if (!text) throw nb::python_error();
    std::string module(text);
    return module == package || module.compare(0, package.size() + 1, package + ".") == 0;
}

// Whether the exception arose in the library's code alone: every frame it
// passed through belongs to the library's package. A signal handler runs in
// a frame of its own, inside whatever code was running when the signal came.
bool raised_within(nb::handle exception, const std::string &package) {
    if (package.empty()) return false;
    for (nb::object tb = nb::getattr(exception, "__traceback__", nb::none()); !tb.is_none();
         tb = nb::getattr(tb, "tb_next", nb::none()))
        if (!in_package(nb::getattr(tb, "tb_frame", nb::none()), package)) return false;
    return true;
}

}  // namespace

void raise_undecodable() { throw UndecodableContent{nb::python_error()}; }

void raise_unwrapped(nb::python_error &error, nb::handle function) {
    std::string package = package_of(function);
    // Each exception the error was raised while handling: running too deep
    // or out of memory says nothing about the text or the records, whatever
    // the library made of it.
    nb::object link = nb::steal(PyException_GetContext(error.value().ptr()));
    for (int depth = 0; depth < 32 && link.is_valid(); ++depth) {
        if (!raised_within(link, package) || PyErr_GivenExceptionMatches(link.ptr(), PyExc_RecursionError) ||
            PyErr_GivenExceptionMatches(link.ptr(), PyExc_MemoryError)) {
            PyErr_SetRaisedException(link.release().ptr());
            throw nb::python_error();
        }
        link = nb::steal(PyException_GetContext(link.ptr()));
    }
}

bool is_library_verdict(nb::python_error &error, nb::handle function, nb::handle verdict) {
    raise_unwrapped(error, function);
    return !verdict.is_none() && error.matches(verdict) && raised_within(error.value(), package_of(function));
}

}  // namespace kvl::filestore
