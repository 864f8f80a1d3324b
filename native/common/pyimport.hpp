#pragma once
// Small bridges to the interpreter that several modules need: names imported
// at load, interned keys, and the exception of a generator-style throw().
#include <nanobind/nanobind.h>

#include <string>
#include <vector>

namespace kvl {
namespace nb = nanobind;

// `import <module>`. A failure (a signal handler's exception, say) is raised
// as itself and leaves no submodule behind without its package.
nb::module_ import_module(const char *module);

// `from <module> import <name>`: a missing module or name is an ImportError.
// Any other failure (a signal handler's exception, say) is raised as itself,
// and leaves no submodule behind without its package.
nb::object import_from(const char *module, const char *name);

// Drops from sys.modules each submodule whose package is not there: an import
// that failed after loading some of a package's submodules leaves them so,
// and the package loaded again would then lack them as attributes (its names
// bound from them undefined). Without them the next import loads the package
// whole. An error under way stays set.
void forget_orphaned_submodules() noexcept;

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
