// init_config: the MCP client configuration entry that starts this server on
// the standard streams, merged into the client's file. Other servers and keys
// survive; the file is replaced whole and crash-safely, so a failure leaves
// the user's configuration exactly as it was.
#include "toolserver/toolserver.hpp"
#include "common/pyimport.hpp"

#include "common/atomic_file.hpp"
#include "common/file_io.hpp"
#include "common/json_write.hpp"
#include "common/project_tenant.hpp"

namespace kvl::toolserver {

static nb::module_ os_path() { return kvl::import_module("os.path"); }

static nb::object path_class() { return kvl::import_module("pathlib").attr("Path"); }

static nb::object desktop_config_path() {
    nb::object home = path_class().attr("home")();
    nb::object platform = kvl::import_module("sys").attr("platform");
    if (nb::str(platform).equal(nb::str("darwin")))
        return home / nb::str("Library") / nb::str("Application Support") / nb::str("Claude") /
               nb::str("claude_desktop_config.json");
    if (truthy(platform.attr("startswith")("win"))) {
        nb::object appdata = env_get("APPDATA");
        nb::object base = truthy(appdata.is_none() ? nb::str("") : appdata)
                              ? path_class()(appdata)
                              : home / nb::str("AppData") / nb::str("Roaming");
        return base / nb::str("Claude") / nb::str("claude_desktop_config.json");
    }
    return home / nb::str(".config") / nb::str("Claude") / nb::str("claude_desktop_config.json");
}

// The program that starts this server: the running program itself when it
// is an executable (not a script), else korvel-mcp on the search path, else
// the interpreter running this package as a module.
static std::pair<nb::object, nb::list> server_command() {
    nb::module_ sys = kvl::import_module("sys");
    nb::object argv = sys.attr("argv");
    nb::list args;
    if (nb::len(argv) > 0) {
        nb::object program = path_class()(os_path().attr("abspath")(argv[0])).attr("resolve")();
        bool script = nb::str(program.attr("suffix")).equal(nb::str(".py"));
        nb::object os = kvl::import_module("os");
        if (!script && truthy(program.attr("is_file")()) && truthy(os.attr("access")(program, os.attr("X_OK"))))
            return {nb::str(program), args};
    }
    nb::object found = kvl::import_module("shutil").attr("which")("korvel-mcp");
    if (!found.is_none()) return {nb::str(found), args};
    args.append("-m");
    args.append("korvel.toolserver");
    return {sys.attr("executable"), args};
}

static nb::object memory_file_path(nb::handle memory_file) {
    nb::object chosen = truthy(memory_file) ? path_class()(memory_file)
                                            : path_class().attr("home")() / nb::str(".korvel") / nb::str("memoria.json");
    nb::object resolved = chosen.attr("expanduser")().attr("resolve")();
    // Refused before its folder is made: a configuration naming a device or
    // a folder would only make the server refuse to start later.
    require_regular_file(fs_path(resolved), "memory file");
    make_parent_folder(resolved, "memory file");
    return resolved;
}

[[noreturn]] static void refuse_config(nb::handle target, nb::handle problem, nb::handle cause = nb::handle()) {
    nb::str message = nb::str("{} exists but {}; fix or remove it and rerun.").format(nb::str(target), problem);
    if (cause.is_valid()) raise_from(PyExc_ValueError, message, cause);
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw nb::python_error();
}

// Every number of the user's file is read as a placeholder text and written
// back exactly as it was spelled: 1e400 stays 1e400 (a float would turn it
// into Infinity, which is not JSON), 1.50 stays 1.50 and -0 stays -0.
class KeptNumbers {
public:
    KeptNumbers() {
        nb::object nonce = kvl::import_module("secrets").attr("token_hex")(16);
        // Unguessable, so that no text of the user's reads as a placeholder.
        prefix_ = "korvel-number-" + utf8_of(nonce) + "-";
        prefix_text_ = nb::str(prefix_.data(), prefix_.size());
    }

    nb::object placeholder(nb::handle spelling) {
        std::string text = prefix_ + std::to_string(nb::len(spellings_));
        spellings_.append(spelling);
        return nb::str(text.c_str(), text.size());
    }

    // Any text of the user's may come here, lone surrogates included.
    bool is_placeholder(nb::handle value) const {
        if (!PyUnicode_Check(value.ptr())) return false;
        Py_ssize_t r = PyUnicode_Tailmatch(value.ptr(), prefix_text_.ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) throw nb::python_error();
        return r == 1;
    }

    // The written text with each quoted placeholder replaced by its number.
    std::string restore(const std::string &written) const {
        const std::string opening = "\"" + prefix_;
        std::string out;
        size_t at = 0;
        for (size_t found; (found = written.find(opening, at)) != std::string::npos;) {
            out.append(written, at, found - at);
            size_t digits = found + opening.size();
            size_t closing = written.find('"', digits);
            nb::handle spelling = spellings_[std::stoul(written.substr(digits, closing - digits))];
            out += utf8_of(spelling);
            at = closing + 1;
        }
        out.append(written, at, std::string::npos);
        return out;
    }

private:
    std::string prefix_;
    nb::str prefix_text_;
    nb::list spellings_;
};

// What a JSON value is, in JSON's words.
static const char *json_kind(nb::handle value, const KeptNumbers &numbers) {
    if (value.is_none()) return "null";
    if (PyBool_Check(value.ptr())) return "boolean";
    if (PyList_Check(value.ptr())) return "array";
    return numbers.is_placeholder(value) ? "number" : "string";
}

// The existing configuration, or a new empty one when the file is absent. A
// file that this command cannot merge into is refused, naming the file and
// the problem, and left as it is.
static nb::object read_config(nb::handle target, KeptNumbers &numbers) {
    // A FIFO would hang the read, and a device is no configuration.
    require_regular_file(fs_path(target), "client configuration");
    if (!truthy(target.attr("exists")())) return nb::dict();
    nb::object config;
    try {
        nb::object text = read_file_bytes(fs_path(target)).attr("decode")("utf-8");
        nb::object keep = nb::cpp_function([&numbers](nb::handle spelling) { return numbers.placeholder(spelling); });
        config = kvl::import_module("json").attr("loads")(text, nb::arg("parse_float") = keep,
                                                            nb::arg("parse_int") = keep,
                                                            nb::arg("parse_constant") = keep);
    } catch (nb::python_error &e) {
        nb::object cause = nb::borrow(e.value());
        if (e.matches(PyExc_UnicodeDecodeError))
            refuse_config(target, nb::str("is not UTF-8 text ({})").format(nb::str(cause)), cause);
        if (e.matches(PyExc_OSError)) raise_unreadable(e, "client configuration", fs_path(target));
        if (!e.matches(PyExc_ValueError)) throw;
        refuse_config(target, nb::str("is not valid JSON ({})").format(nb::str(cause)), cause);
    }
    if (!PyDict_Check(config.ptr()))
        refuse_config(target, nb::str("its top level is a JSON {}, not an object").format(json_kind(config, numbers)));
    PyObject *servers = PyDict_GetItemString(config.ptr(), "mcpServers");
    if (servers && !PyDict_Check(servers))
        refuse_config(target, nb::str("its \"mcpServers\" is a JSON {}, not an object")
                                  .format(json_kind(servers, numbers)));
    return config;
}

static bool local_model_installed() {
    return truthy(kvl::import_module("korvel.utils.embeddings").attr("_local_model_installed")());
}

// The entry's environment: the existing entry's keys (a tenant, an
// encryption key, its own embedding provider) kept in their order, with
// MEMORY_FILE set. Without a provider the server would search by tags,
// entities and key points only, missing memories saved as a summary: the
// local model, when installed, finds them by meaning from the first save.
// A new entry of a project's own file gets the project's tenant: the hooks
// recall within it, so what the agent saves through the server must land
// there too. An entry already there keeps its tenant or its lack of one,
// which the memories it saved were stored under.
static nb::dict entry_env(nb::handle servers, nb::handle memory, bool local_model, bool project_file) {
    nb::dict env;
    PyObject *existing = PyDict_GetItemString(servers.ptr(), "korvel");
    PyObject *existing_env = existing && PyDict_Check(existing) ? PyDict_GetItemString(existing, "env") : nullptr;
    if (existing_env && PyDict_Check(existing_env)) env.update(nb::handle(existing_env));
    env["MEMORY_FILE"] = nb::str(memory);
    if (local_model && !env.contains("KORVEL_EMBEDDING_PROVIDER") && local_model_installed())
        env["KORVEL_EMBEDDING_PROVIDER"] = "local";
    if (project_file && !existing && !env.contains("KORVEL_TENANT_ID"))
        if (nb::object tenant = project_tenant(kvl::import_module("os").attr("getcwd")()); !tenant.is_none())
            env["KORVEL_TENANT_ID"] = tenant;
    return env;
}

// The entry, starting with the desktop's type: a local (stdio) entry already
// there keeps its other keys (a user's timeout, say) in their order, while
// an entry of another kind (a remote url) is replaced whole.
static nb::dict kept_entry(nb::handle servers, bool for_desktop) {
    nb::dict entry;
    if (for_desktop) entry["type"] = "stdio";
    PyObject *existing = PyDict_GetItemString(servers.ptr(), "korvel");
    if (!existing || !PyDict_Check(existing)) return entry;
    PyObject *type = PyDict_GetItemString(existing, "type");
    bool local = type ? text_equals(type, "stdio") : PyDict_GetItemString(existing, "command") != nullptr;
    if (!local) return entry;
    nb::object items = nb::steal(PyDict_Items(existing));
    if (!items.is_valid()) throw nb::python_error();
    for (nb::handle item : items)
        if (!text_equals(item[0], "type")) entry[item[0]] = item[1];
    return entry;
}

static nb::object init_config(nb::handle desktop, nb::handle memory_file, nb::handle path, nb::handle local_model) {
    bool for_desktop = truthy(desktop);
    require_str(memory_file, "memory_file", true);
    require_str(path, "path", true);

    auto [command, args] = server_command();
    nb::object memory = memory_file_path(memory_file);

    nb::object target = truthy(path)            ? path_class()(path).attr("expanduser")()
                        : for_desktop           ? desktop_config_path()
                                                : path_class()(os_path().attr("abspath")(".mcp.json"));
    // The server would take the configuration for an unreadable store, set
    // it aside and write its memories in its place.
    nb::object real_target = os_path().attr("realpath")(target);
    if (nb::str(memory).equal(real_target)) {
        PyErr_SetObject(PyExc_ValueError,
                        nb::str("memory file {} is the client configuration itself; name another memory file")
                            .format(nb::str(memory))
                            .ptr());
        throw nb::python_error();
    }
    KeptNumbers numbers;
    nb::object config = read_config(target, numbers);
    nb::object servers = config.attr("setdefault")("mcpServers", nb::dict());
    nb::dict entry = kept_entry(servers, for_desktop);
    entry["command"] = command;
    entry["args"] = args;
    entry["env"] = entry_env(servers, memory, truthy(local_model), !truthy(path) && !for_desktop);
    servers[nb::str("korvel")] = entry;

    std::string written;
    // A lone surrogate of the user's file came from its escape, and is
    // written back as that escape.
    json::write(written, config, {.indent = 2, .ensure_ascii = false, .surrogates = json::LoneSurrogates::escape});
    std::string text = numbers.restore(written);
    text.push_back('\n');
    make_parent_folder(target, "client configuration");
    // Through a symbolic link to the file it names, so a linked dotfile stays a link.
    write_file_atomically(fs_path(real_target), text);
    return target;
}

void bind_client_config(nb::module_ &m) {
    m.def("init_config", &init_config, nb::arg("desktop").none() = false, nb::arg("memory_file").none() = nb::none(),
          nb::arg("path").none() = nb::none(), nb::kw_only(), nb::arg("local_model").none() = true,
          "Writes (or merges) the 'korvel' entry under mcpServers of the MCP client configuration and returns "
          "the file's path: ./.mcp.json, the Claude Desktop file with desktop, or `path`. With local_model, "
          "an entry without its own KORVEL_EMBEDDING_PROVIDER gets 'local' when the local model is installed.");
    m.def("_desktop_config_path", &desktop_config_path, "Claude Desktop's configuration file on this platform.");
}

}  // namespace kvl::toolserver
