// main: the console command korvel-mcp. One process does one thing: write a
// client configuration, run one agent hook, backfill embeddings, or serve MCP
// (on the standard streams unless --http). Nothing but the protocol may reach
// standard output while serving on the standard streams.

#include "toolserver/toolserver.hpp"
#include "common/pyimport.hpp"
#include "common/one_line.hpp"

#include <csignal>

namespace kvl::toolserver {

static nb::object build_parser() {
    nb::module_ argparse = kvl::import_module("argparse");
    nb::object parser = argparse.attr("ArgumentParser")(
        nb::arg("prog") = "korvel-mcp", nb::arg("description") = this_module().attr("__doc__"),
        nb::arg("formatter_class") = argparse.attr("RawDescriptionHelpFormatter"));
    nb::object commands = parser.attr("add_subparsers")(nb::arg("dest") = "command");

    nb::object init = commands.attr("add_parser")(
        "init", nb::arg("help") = "write the MCP client config (.mcp.json project scope, or Claude Desktop)");
    init.attr("add_argument")("--desktop", nb::arg("action") = "store_true",
                              nb::arg("help") = "target the Claude Desktop config instead of ./.mcp.json");
    init.attr("add_argument")("--memory-file", nb::arg("default") = nb::none(),
                              nb::arg("help") = "memory file path (default: ~/.korvel/memoria.json)");
    init.attr("add_argument")("--path", nb::arg("default") = nb::none(), nb::arg("help") = "explicit target config file");
    init.attr("add_argument")("--no-local-model", nb::arg("dest") = "local_model", nb::arg("action") = "store_false",
                              nb::arg("help") = "do not set KORVEL_EMBEDDING_PROVIDER=local in the entry (set when "
                                                "the local model is installed and the entry names no provider)");

    nb::object hook = commands.attr("add_parser")(
        "hook", nb::arg("help") = "Claude Code hook handler (reads the hook payload from stdin)");
    hook.attr("add_argument")("event", nb::arg("choices") = nb::make_tuple("user-prompt-submit", "stop"));

    nb::object serve = commands.attr("add_parser")(
        "serve", nb::arg("help") = "run the server (default stdio; --http for the remote transport)");
    serve.attr("add_argument")("--http", nb::arg("action") = "store_true",
                               nb::arg("help") = "serve over streamable-http (Bearer auth mandatory) instead of stdio");
    serve.attr("add_argument")("--host", nb::arg("default") = "127.0.0.1",
                               nb::arg("help") = "bind host (0.0.0.0 in containers)");
    serve.attr("add_argument")("--port", nb::arg("type") = nb::handle((PyObject *)&PyLong_Type),
                               nb::arg("default") = 8080, nb::arg("help") = "bind port (default 8080)");

    nb::object backfill = commands.attr("add_parser")(
        "backfill-embeddings", nb::arg("help") = "generate embeddings for stored records that have none (records "
                                                 "saved while no embedding provider was configured)");
    backfill.attr("add_argument")("--refresh", nb::arg("action") = "store_true",
                                  nb::arg("help") = "embed every record again, replacing its vectors (after a change "
                                                    "of embedding provider or model)");
    return parser;
}

static void print_line(nb::handle text) { kvl::import_module("builtins").attr("print")(text); }

// Errors of settings, files, missing components and the embedding provider
// say what they are about in their text. Any other error (the database's,
// or one nobody foresaw) is named by its class as well.
static bool speaks_for_itself(nb::python_error &e) {
    if (e.matches(PyExc_ValueError) || e.matches(PyExc_OSError) || e.matches(PyExc_ImportError)) return true;
    try {
        return e.matches(module_attr("EmbeddingProviderError").ptr());
    } catch (nb::python_error &) {
        return false;  // the embeddings module cannot load: the error is not its
    }
}

static nb::str failure_text(nb::python_error &e, bool name_the_class) {
    nb::str message = one_line(nb::str(e.value()));
    if (!name_the_class && nb::len(message) > 0) return message;
    nb::str name(nb::borrow(e.type()).attr("__qualname__"));
    return nb::len(message) > 0 ? nb::str("{}: {}").format(name, message) : name;
}

static void print_error_line(nb::handle line) {
    kvl::import_module("builtins").attr("print")(line, nb::arg("file") = kvl::import_module("sys").attr("stderr"));
}

// A command that cannot go on (a setting it cannot use, a file it cannot
// read or write, a missing component, an embedding provider that refuses, a
// database that cannot be reached or that fails part-way) ends with one line
// naming the problem and status 1, not a traceback.
template <typename Step> static auto refused_in_one_line(const char *prefix, Step &&step) {
    try {
        return step();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        print_error_line(nb::str("{}: {}").format(prefix, failure_text(e, !speaks_for_itself(e))));
        PyErr_SetObject(PyExc_SystemExit, nb::int_(1).ptr());
        throw nb::python_error();
    }
}

// A hook never fails the agent's session: even a hook module that cannot
// be loaded is one line and status 0.
static nb::object run_hook(nb::handle event) {
    try {
        return kvl::import_module("korvel.sessionhooks").attr("run_hook")(event);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        print_error_line(nb::str("korvel hook: handler failed: {}").format(failure_text(e, true)));
        return nb::int_(0);
    }
}

// A Ctrl-C that comes while the interpreter runs a callback whose errors it
// can only print ("Exception ignored in ..."), an import lock's or a weak
// reference's, would be lost and the command would go on as if none came:
// it is delivered again once that callback has returned, unprinted.
class InterruptsRedelivered {
  public:
    InterruptsRedelivered() : sys_(kvl::import_module("sys")), previous_(sys_.attr("unraisablehook")) {
        nb::object previous = previous_;
        sys_.attr("unraisablehook") = nb::cpp_function([previous](nb::handle unraisable) {
            nb::object type = unraisable.attr("exc_type");
            if (PyType_Check(type.ptr()) &&
                PyType_IsSubtype((PyTypeObject *)type.ptr(), (PyTypeObject *)PyExc_KeyboardInterrupt)) {
                PyErr_SetInterruptEx(SIGINT);
                return;
            }
            previous(unraisable);
        });
    }
    ~InterruptsRedelivered() {
        // Runs while an error may be on its way out: that error is kept aside.
        PyObject *pending = PyErr_GetRaisedException();
        PyObject_SetAttrString(sys_.ptr(), "unraisablehook", previous_.ptr());
        PyErr_Clear();
        PyErr_SetRaisedException(pending);
    }

  private:
    nb::object sys_, previous_;
};

// Ctrl-C ends a server, its start or a long backfill as the user asked: no
// fault, so no traceback; `line`, when given, says what it leaves, and the
// status is a shell's for SIGINT.
template <typename Step> static auto ended_by_ctrl_c(const char *line, Step &&step) {
    try {
        InterruptsRedelivered redelivered;
        return step();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        if (line) print_error_line(nb::str(line));
        // What the interrupted work held may outlive the interpreter: no leak of ours to report.
        nb::set_leak_warnings(false);
        PyErr_SetObject(PyExc_SystemExit, nb::int_(130).ptr());
        throw nb::python_error();
    }
}

static void backfill_embeddings(nb::handle refresh) {
    // Each chunk written stays written.
    nb::object result = ended_by_ctrl_c(
        "korvel-mcp backfill-embeddings: interrupted; the records embedded so far are stored, rerun to resume", [&] {
            return refused_in_one_line("korvel-mcp backfill-embeddings", [&] {
                nb::object backfill = module_attr("build_repository")().attr("backfill_embeddings");
                return truthy(refresh) ? backfill(nb::arg("refresh") = true) : backfill();
            });
        });
    if (!PyDict_Check(result.ptr())) raise_result_type("dict", result);
    nb::object identifiers = mapping_get(result, "backfilled_identifiers", nb::int_(0));
    print_line(nb::str("backfilled {} embeddings ({} identifier embeddings, {} skipped without summary, {} records "
                       "total)")
                   .format(result["backfilled"], identifiers, result["skipped_no_summary"], result["total"]));
}

static void run_command(nb::handle args) {
    nb::object command = args.attr("command");
    if (text_equals(command, "init")) {
        nb::object written = refused_in_one_line("korvel-mcp init", [&] {
            return module_attr("init_config")(nb::arg("desktop") = args.attr("desktop"),
                                              nb::arg("memory_file") = args.attr("memory_file"),
                                              nb::arg("path") = args.attr("path"),
                                              nb::arg("local_model") = args.attr("local_model"));
        });
        print_line(nb::str("korvel MCP server configurado em: {}").format(written));
        return;
    }
    if (text_equals(command, "hook")) {
        // The session hooks load only for this subcommand.
        nb::object status = run_hook(args.attr("event"));
        PyErr_SetObject(PyExc_SystemExit, status.ptr());
        throw nb::python_error();
    }
    if (text_equals(command, "backfill-embeddings")) {
        backfill_embeddings(args.attr("refresh"));
        return;
    }
    if (text_equals(command, "serve") && truthy(args.attr("http"))) {
        // Everything that fails before the server listens fails its start.
        refused_in_one_line("korvel-mcp", [&] {
            return module_attr("serve_http")(nb::arg("host") = args.attr("host"), nb::arg("port") = args.attr("port"));
        });
        return;
    }
    nb::object server = refused_in_one_line("korvel-mcp", [] { return module_attr("create_server")(); });
    // Serving, Ctrl-C ends the server once its tool calls have: unwinding
    // the framework's loop would wait for the thread reading standard input,
    // which only the client's end of the stream releases. Once the server has
    // returned, the caller's own handler is back: a program that runs main()
    // and goes on must not be ended by its next Ctrl-C.
    nb::object set_handler = kvl::import_module("signal").attr("signal");
    nb::object previous =
        set_handler(SIGINT, kvl::import_module("korvel.toolserver.stdio_calls").attr("interrupted"));
    auto restore = [&] {
        if (!previous.is_none()) set_handler(SIGINT, previous);  // None: a handler not set from Python
    };
    try {
        server.attr("run")();
    } catch (nb::python_error &) {
        restore();
        throw;
    }
    restore();
}

// From its parser on: an HTTP server that listens stops on its own at Ctrl-C.
// An interrupted hook says so in the hooks' own words.
static void main_command() {
    nb::object argv = kvl::import_module("sys").attr("argv");
    bool hook = PyList_Check(argv.ptr()) && PyList_GET_SIZE(argv.ptr()) > 1 &&
                text_equals(PyList_GET_ITEM(argv.ptr(), 1), "hook");
    ended_by_ctrl_c(hook ? "korvel hook: interrupted" : "korvel-mcp: interrupted",
                    [] { run_command(build_parser().attr("parse_args")()); });
}

void bind_command(nb::module_ &m) {
    m.def("main", &main_command,
          "The console command korvel-mcp: init, hook <event>, serve [--http], backfill-embeddings; with no "
          "subcommand, the MCP server on the standard streams.");
}

}  // namespace kvl::toolserver
