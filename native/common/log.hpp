#pragma once
// Logging through the interpreter's `logging` module, with printf-style
// messages formatted by logging itself (lazily, as Python code would).
#include <nanobind/nanobind.h>
#include <utility>

#include "common/pyvalue.hpp"

namespace kvl {
namespace nb = nanobind;

enum class Level : int { Debug = 10, Info = 20, Warning = 30, Error = 40 };

class Logger {
  public:
    explicit Logger(const char *name) : name_(name) {}

    bool enabled(Level level) const {
        return truthy(logger().attr("isEnabledFor")((int)level));
    }

    template <typename... Args> void log(Level level, const char *fmt, Args &&...args) const {
        nb::object lg = logger();
        if (!truthy(lg.attr("isEnabledFor")((int)level))) return;
        lg.attr("log")((int)level, fmt, std::forward<Args>(args)...);
    }
    template <typename... Args> void debug(const char *fmt, Args &&...a) const { log(Level::Debug, fmt, std::forward<Args>(a)...); }
    template <typename... Args> void info(const char *fmt, Args &&...a) const { log(Level::Info, fmt, std::forward<Args>(a)...); }
    template <typename... Args> void warning(const char *fmt, Args &&...a) const { log(Level::Warning, fmt, std::forward<Args>(a)...); }
    template <typename... Args> void error(const char *fmt, Args &&...a) const { log(Level::Error, fmt, std::forward<Args>(a)...); }

    // The logging.Logger object itself (looked up each time so that
    // logging configuration changes are honoured).
    nb::object logger() const;

  private:
    const char *name_;
};

}  // namespace kvl
