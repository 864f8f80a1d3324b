#pragma once
// Small bridges to the interpreter that several modules need: names imported
// at load, interned keys, and the exception of a generator-style throw().
#include <nanobind/nanobind.h>

#include <string>
#include <vector>

namespace kvl {
namespace nb = nanobind;

// `import <module>`. A failure (a signal handler's exception, say) is raised
// as itself and leaves the loaded modules as tidy_failed_import does.
nb::module_ import_module(const char *module);

// `from <module> import <name>`: a missing module or name is an ImportError.
// Any other failure (a signal handler's exception, say) is raised as itself,
// and leaves the loaded modules as tidy_failed_import does.
nb::object import_from(const char *module, const char *name);

// Mends what an import that failed leaves in sys.modules, so that the next
// import gives whole packages. An error under way stays set.
// - A submodule whose package is not there is dropped: an import that failed
//   after loading some of a package's submodules leaves them so, and the
//   package loaded again would lack them as attributes (its names bound from
//   them undefined). Without them the next import loads the package whole.
// - A submodule whose load finished but whose package lacks the name
//   altogether is bound to it: the importer binds a submodule only after
//   putting it in sys.modules, and a signal handler's exception raised
//   between the two leaves it loaded but unbound, which no later import
//   mends (it finds the submodule loaded and binds nothing). It is never
//   dropped: loading it again would make its classes anew.
void tidy_failed_import() noexcept;

// Binds a module whose body has just run whole to its package, as the
// importer does once the load is done, so that an exception raised in the
// importer meanwhile cannot leave it unbound. A module not loaded under its
// own name in sys.modules (built by hand from a spec) is left alone.
void bind_to_package(PyObject *module) noexcept;

// A Python object made at its first use and kept for the process, in place
// of a function-local static whose initialiser calls into Python. C++ makes a
// second thread wait for such an initialiser while it holds the GIL, which the
// first thread's initialiser may need (an import, or any Python code, lets
// other threads run): both would stop for good. Here a thread that finds it
// unset makes it too; the first one made is kept and handed to all.
class KeptObject {
  public:
    template <class Make> nb::handle get(Make &&make) {
        if (!value_) {
            nb::object made = make();
            if (!value_) value_ = made.release().ptr();  // no Python code runs between test and set
        }
        return value_;
    }

  private:
    PyObject *value_ = nullptr;
};

// `from <module> import <name>` at the first use, kept for the process.
class KeptImport {
  public:
    constexpr KeptImport(const char *module, const char *name) : module_(module), name_(name) {}
    nb::handle get() {
        return kept_.get([this] { return import_from(module_, name_); });
    }

  private:
    const char *module_, *name_;
    KeptObject kept_;
};

// Module attributes set at their first read instead of at load, for an
// optional package whose import only some callers need: reading any of
// `names` before it is set runs `load` through the module's __getattr__.
// Loading may let other threads run (an import does); one that reads the
// names meanwhile runs `load` too, so no thread reads them before a load has
// finished. `load` sets them with set_if_unset, so the first value set stays
// (as does one set earlier: a test's stand-in). Once a load finished, and
// while `load` itself runs on this thread, a name left unset is an
// AttributeError; a failed load runs again at the next read.
void defer_attributes(nb::module_ &module, std::vector<std::string> names, void (*load)(nb::handle module));
void set_if_unset(nb::handle module, const char *name, nb::handle value);

// An interned str for a fixed key, created once per process. Keyed by
// content: callers may pass any text, not only literals.
PyObject *interned(const char *literal);

// Raises what `throw(type, value)` of a generator raises: an instance as
// itself (a separate value is a TypeError), a class with the value, anything
// else a TypeError.
[[noreturn]] void raise_thrown(nb::handle type, nb::handle value);

// Raises `exc_type(message)` with `cause` as its __cause__ (raise ... from cause).
[[noreturn]] void raise_from(nb::handle exc_type, nb::handle message, nb::handle cause);

}  // namespace kvl
