// init_config: the MCP client configuration entry that starts this server on
// the standard streams, merged into the client's file. Other servers and keys
// survive; the file is replaced whole and crash-safely, so a failure leaves
// the user's configuration exactly as it was.
#include "toolserver/toolserver.hpp"

#include "common/atomic_file.hpp"
#include "common/file_io.hpp"
#include "common/json_read.hpp"
#include "common/json_write.hpp"

namespace kvl::toolserver {

static nb::module_ os_path() { return nb::module_::import_("os.path"); }

static nb::object path_class() { return nb::module_::import_("pathlib").attr("Path"); }

static nb::object desktop_config_path() {
    nb::object home = path_class().attr("home")();
    nb::object platform = nb::module_::import_("sys").attr("platform");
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
    nb::module_ sys = nb::module_::import_("sys");
    nb::object argv = sys.attr("argv");
    nb::list args;
    if (nb::len(argv) > 0) {
        nb::object program = path_class()(os_path().attr("abspath")(argv[0])).attr("resolve")();
        bool script = nb::str(program.attr("suffix")).equal(nb::str(".py"));
        nb::object os = nb::module_::import_("os");
        if (!script && truthy(program.attr("is_file")()) && truthy(os.attr("access")(program, os.attr("X_OK"))))
            return {nb::str(program), args};
    }
    nb::object found = nb::module_::import_("shutil").attr("which")("korvel-mcp");
    if (!found.is_none()) return {nb::str(found), args};
    args.append("-m");
    args.append("korvel.toolserver");
    return {sys.attr("executable"), args};
}

static nb::object memory_file_path(nb::handle memory_file) {
    nb::object chosen = truthy(memory_file) ? path_class()(memory_file)
                                            : path_class().attr("home")() / nb::str(".korvel") / nb::str("memoria.json");
    nb::object resolved = chosen.attr("expanduser")().attr("resolve")();
    resolved.attr("parent").attr("mkdir")(nb::arg("parents") = true, nb::arg("exist_ok") = true);
    return resolved;
}

// The existing configuration, or a new empty one when the file is absent.
static nb::object read_config(nb::handle target) {
    if (!truthy(target.attr("exists")())) return nb::dict();
    nb::object text;
    try {
        text = read_file_bytes(fs_path(target)).attr("decode")("utf-8");  // an undecodable file raises UnicodeDecodeError
        return json::loads(text);
    } catch (nb::python_error &e) {
        bool decoding = e.matches(PyExc_UnicodeDecodeError);
        if (decoding || !(e.matches(PyExc_OSError) || e.matches(PyExc_ValueError))) throw;
        nb::object cause = nb::borrow(e.value());
        nb::str message = nb::str("{} exists but is not valid JSON ({}); fix or remove it and rerun.")
                              .format(nb::str(target), nb::str(cause));
        raise_from(PyExc_ValueError, message, cause);
    }
}

static nb::object init_config(nb::handle desktop, nb::handle memory_file, nb::handle path) {
    bool for_desktop = truthy(desktop);
    require_str(memory_file, "memory_file", true);
    require_str(path, "path", true);

    auto [command, args] = server_command();
    nb::object memory = memory_file_path(memory_file);
    nb::dict entry;
    if (for_desktop) entry["type"] = "stdio";
    entry["command"] = command;
    entry["args"] = args;
    nb::dict env;
    env["MEMORY_FILE"] = nb::str(memory);
    entry["env"] = env;

    nb::object target = truthy(path)            ? path_class()(path).attr("expanduser")()
                        : for_desktop           ? desktop_config_path()
                                                : path_class()(os_path().attr("abspath")(".mcp.json"));
    nb::object config = check_dict_result(read_config(target));
    nb::object servers = config.attr("setdefault")("mcpServers", nb::dict());
    servers[nb::str("korvel")] = entry;

    std::string text;
    json::write(text, config, {.indent = 2, .ensure_ascii = false});
    text.push_back('\n');
    target.attr("parent").attr("mkdir")(nb::arg("parents") = true, nb::arg("exist_ok") = true);
    // Through a symbolic link to the file it names, so a linked dotfile stays a link.
    write_file_atomically(fs_path(os_path().attr("realpath")(target)), text);
    return target;
}

void bind_client_config(nb::module_ &m) {
    m.def("init_config", &init_config, nb::arg("desktop").none() = false, nb::arg("memory_file").none() = nb::none(),
          nb::arg("path").none() = nb::none(),
          "Writes (or merges) the 'korvel' entry under mcpServers of the MCP client configuration and returns "
          "the file's path: ./.mcp.json, the Claude Desktop file with desktop, or `path`.");
    m.def("_desktop_config_path", &desktop_config_path, "Claude Desktop's configuration file on this platform.");
}

}  // namespace kvl::toolserver
