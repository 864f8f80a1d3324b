#include "common/pyimport.hpp"

#include "common/pyvalue.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>

namespace kvl {

nb::module_ import_module(const char *module) {
    try {
        return nb::module_::import_(module);
    } catch (nb::python_error &) {
        forget_orphaned_submodules();
        throw;
    }
}

nb::object import_from(const char *module, const char *name) {
    try {
        nb::module_ mod = import_module(module);
        PyObject *value = PyObject_GetAttrString(mod.ptr(), name);
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
            PyErr_Clear();
            PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
            throw nb::python_error();
        }
        return nb::steal(value);
    } catch (nb::python_error &) {
        forget_orphaned_submodules();
        throw;
    }
}

void forget_orphaned_submodules() noexcept {
    // The error under way, if any, is the one to report: kept aside meanwhile.
    PyObject *raised = PyErr_GetRaisedException();
    PyObject *modules = PyImport_GetModuleDict();  // borrowed
    for (bool dropped = true; dropped;) {          // a dropped package orphans its own submodules
        dropped = false;
        PyObject *names = PyDict_Keys(modules);
        for (Py_ssize_t i = 0; names && i < PyList_GET_SIZE(names); ++i) {
            PyObject *name = PyList_GET_ITEM(names, i);
            if (!PyUnicode_Check(name)) continue;
            Py_ssize_t dot = PyUnicode_FindChar(name, '.', 0, PyUnicode_GET_LENGTH(name), -1);
            if (dot < 0) continue;
            PyObject *package = PyUnicode_Substring(name, 0, dot);
            int present = package ? PyDict_Contains(modules, package) : -1;
            Py_XDECREF(package);
            if (present == 0 && PyDict_DelItem(modules, name) == 0) dropped = true;
        }
        Py_XDECREF(names);
        PyErr_Clear();  // out of memory: what could be dropped was
    }
    PyErr_SetRaisedException(raised);
}

void set_if_unset(nb::handle module, const char *name, nb::handle value) {
    PyObject *dict = PyModule_GetDict(module.ptr());  // borrowed
    int present = PyDict_ContainsString(dict, name);
    if (present < 0) throw nb::python_error();
    if (!present && PyDict_SetItemString(dict, name, value.ptr()) < 0) throw nb::python_error();
}

void defer_attributes(nb::module_ &module, std::vector<std::string> names, void (*load)(nb::handle module)) {
    PyObject *self = module.ptr();  // the function is the module's own attribute: it cannot outlive it
    struct State {
        bool loaded = false;
        std::vector<unsigned long> loading;  // threads inside `load`
    };
    auto state = std::make_shared<State>();  // read and written with the GIL held
    module.def(
        "__getattr__",
        [self, names = std::move(names), load, state](nb::str name) -> nb::object {
            bool deferred = false;
            for (const std::string &n : names) deferred = deferred || text_equals(name, n.c_str());
            unsigned long thread = PyThread_get_thread_ident();
            std::vector<unsigned long> &loading = state->loading;
            if (deferred && !state->loaded && std::find(loading.begin(), loading.end(), thread) == loading.end()) {
                loading.push_back(thread);
                try {
                    load(self);
                } catch (...) {
                    loading.erase(std::find(loading.begin(), loading.end(), thread));
                    throw;
                }
                loading.erase(std::find(loading.begin(), loading.end(), thread));
                state->loaded = true;
            }
            if (deferred) {
                PyObject *value = PyDict_GetItemWithError(PyModule_GetDict(self), name.ptr());
                if (value) return nb::borrow(value);
                if (PyErr_Occurred()) throw nb::python_error();
            }
            PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%U'", PyModule_GetName(self),
                         name.ptr());
            throw nb::python_error();
        },
        nb::arg("name"));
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

void raise_from(nb::handle exc_type, nb::handle message, nb::handle cause) {
    PyObject *exc = PyObject_CallOneArg(exc_type.ptr(), message.ptr());
    if (!exc) throw nb::python_error();
    PyException_SetContext(exc, Py_NewRef(cause.ptr()));
    PyException_SetCause(exc, Py_NewRef(cause.ptr()));
    PyErr_SetRaisedException(exc);
    throw nb::python_error();
}

}  // namespace kvl
