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
        tidy_failed_import();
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
        tidy_failed_import();
        throw;
    }
}

namespace {

// "a.b.c" as its package "a.b" and its own name "c"; false for a top-level
// name (or when out of memory: then nothing is done for it).
bool split_submodule_name(PyObject *name, nb::object &package, nb::object &child) {
    if (!PyUnicode_Check(name)) return false;
    Py_ssize_t length = PyUnicode_GET_LENGTH(name);
    Py_ssize_t dot = PyUnicode_FindChar(name, '.', 0, length, -1);
    if (dot < 0) return false;
    package = nb::steal(PyUnicode_Substring(name, 0, dot));
    child = nb::steal(PyUnicode_Substring(name, dot + 1, length));
    return package.is_valid() && child.is_valid();
}

void forget_orphaned_submodules(PyObject *modules) {
    for (bool dropped = true; dropped;) {  // a dropped package orphans its own submodules
        dropped = false;
        nb::object names = nb::steal(PyDict_Keys(modules));
        for (Py_ssize_t i = 0; names.is_valid() && i < PyList_GET_SIZE(names.ptr()); ++i) {
            PyObject *name = PyList_GET_ITEM(names.ptr(), i);
            nb::object package, child;
            if (!split_submodule_name(name, package, child)) continue;
            if (PyDict_Contains(modules, package.ptr()) == 0 && PyDict_DelItem(modules, name) == 0) dropped = true;
        }
        PyErr_Clear();  // out of memory: what could be dropped was
    }
}

// Whether the importer is still loading `module`, read as the importer reads
// it: its spec's _initializing flag. The spec is taken from the module's
// namespace, never through a module __getattr__.
bool still_loading(PyObject *module) {
    PyObject *found = nullptr, *flag = nullptr;
    if (PyDict_GetItemStringRef(PyModule_GetDict(module), "__spec__", &found) < 0) return true;
    nb::object spec = nb::steal(found);
    if (!spec.is_valid()) return false;
    if (PyObject_GetOptionalAttrString(spec.ptr(), "_initializing", &flag) < 0) return true;
    nb::object initializing = nb::steal(flag);
    return initializing.is_valid() && PyObject_IsTrue(initializing.ptr()) != 0;
}

// Binds `module`, loaded as `name`, to its package in sys.modules; with
// `only_if_absent`, only where the package lacks the name altogether.
void bind_under_name(PyObject *modules, PyObject *name, PyObject *module, bool only_if_absent) {
    nb::object package_name, child;
    if (!split_submodule_name(name, package_name, child)) return;
    PyObject *found = PyDict_GetItemWithError(modules, package_name.ptr());  // borrowed
    if (!found || !PyModule_Check(found)) return;
    nb::object package = nb::borrow(found);
    if (only_if_absent && PyDict_Contains(PyModule_GetDict(package.ptr()), child.ptr()) != 0) return;
    PyObject_SetAttr(package.ptr(), child.ptr(), module);
}

void bind_unbound_submodules(PyObject *modules) {
    nb::object items = nb::steal(PyDict_Items(modules));  // holds every name and module while Python code runs
    for (Py_ssize_t i = 0; items.is_valid() && i < PyList_GET_SIZE(items.ptr()); ++i) {
        PyObject *name = PyTuple_GET_ITEM(PyList_GET_ITEM(items.ptr(), i), 0);
        PyObject *module = PyTuple_GET_ITEM(PyList_GET_ITEM(items.ptr(), i), 1);
        if (!PyUnicode_Check(name) || !PyModule_Check(module)) continue;
        nb::object own = nb::steal(PyModule_GetNameObject(module));
        // Only a module loaded under this name whose load finished: an alias
        // set in sys.modules by hand, or a load under way, is none of ours.
        if (own.is_valid() && PyUnicode_Compare(own.ptr(), name) == 0 && !still_loading(module))
            bind_under_name(modules, name, module, true);
        PyErr_Clear();  // a module that cannot be read or bound is left as it is
    }
    PyErr_Clear();
}

}  // namespace

void tidy_failed_import() noexcept {
    // The error under way, if any, is the one to report: kept aside meanwhile.
    PyObject *raised = PyErr_GetRaisedException();
    PyObject *modules = PyImport_GetModuleDict();  // borrowed
    forget_orphaned_submodules(modules);
    bind_unbound_submodules(modules);
    PyErr_SetRaisedException(raised);
}

void bind_to_package(PyObject *module) noexcept {
    PyObject *raised = PyErr_GetRaisedException();
    PyObject *modules = PyImport_GetModuleDict();  // borrowed
    nb::object name = nb::steal(PyModule_GetNameObject(module));
    PyObject *loaded = name.is_valid() ? PyDict_GetItemWithError(modules, name.ptr()) : nullptr;  // borrowed
    if (loaded == module) bind_under_name(modules, name.ptr(), module, false);
    PyErr_Clear();  // the importer binds it in its turn, or reports why it cannot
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
