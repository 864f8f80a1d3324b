#include "common/pyimport.hpp"

#include <string>
#include <unordered_map>

namespace kvl {

nb::object import_from(const char *module, const char *name) {
    nb::module_ mod = nb::module_::import_(module);
    PyObject *value = PyObject_GetAttrString(mod.ptr(), name);
    if (!value) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
        throw nb::python_error();
    }
    return nb::steal(value);
}

PyObject *interned(const char *literal) {
    static auto *cache = new std::unordered_map<std::string, PyObject *>();
    auto found = cache->find(literal);
    if (found != cache->end()) return found->second;
    PyObject *s = PyUnicode_InternFromString(literal);
    if (!s) throw nb::python_error();
    cache->emplace(literal, s);
    return s;
}

void raise_thrown(nb::handle type, nb::handle value) {
    if (PyExceptionInstance_Check(type.ptr())) {
        if (!value.is_none()) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            throw nb::python_error();
        }
        PyErr_SetObject((PyObject *)Py_TYPE(type.ptr()), type.ptr());
    } else if (PyExceptionClass_Check(type.ptr())) {
        PyErr_SetObject(type.ptr(), value.is_none() ? nullptr : value.ptr());
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(type.ptr())->tp_name);
    }
    throw nb::python_error();
}

}  // namespace kvl
