/*
 * Works out a project's tenant. A trimmed KORVEL_TENANT_ID wins; otherwise the last component of
 * cwd is lowercased and slugged, then prefixed. A name whose slug is empty but that still holds a
 * letter or digit in any script gets the first 12 hex digits of the SHA-1 of its escaped UTF-8
 * bytes.
 */
#include "common/project_tenant.hpp"
#include "common/args.hpp"
#include "common/digest.hpp"
#include "common/pyimport.hpp"
#include "common/pyvalue.hpp"

#include <string>

namespace kvl {

namespace {

constexpr const char *TENANT_PREFIX = "claude-project-";

bool slug_char(Py_UCS4 c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Runs of anything but a-z and 0-9 become one "-", trimmed off both ends.
std::string slug_of(nb::handle lowered) {
    std::string slug;
    bool pending_dash = false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(lowered.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(lowered.ptr(), i);
        if (!slug_char(c)) {
            // A dash is only pending once the slug has content, so runs at the start add nothing.
            // A run at the end is never followed by a character, so it is trimmed too: "my
            // project!" gives "my-project".
            pending_dash = !slug.empty();
            continue;
        }
        if (pending_dash) slug.push_back('-');
        pending_dash = false;
        slug.push_back((char)c);
    }
    return slug;
}

// Py_UNICODE_ISALNUM accepts letters and digits of any script, unlike slug_char.
bool has_letter_or_digit(nb::handle text) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (Py_UNICODE_ISALNUM(PyUnicode_READ_CHAR(text.ptr(), i))) return true;
    return false;
}

bool empty_text(nb::handle text) { return PyUnicode_GET_LENGTH(text.ptr()) == 0; }

nb::str ascii_str(const std::string &text) { return nb::str(text.data(), text.size()); }

}  // namespace

nb::object final_component(nb::handle path) {
    nb::list parts = nb::borrow<nb::list>(path.attr("split")("/"));
    // The loop walks back from the end, skipping "" and "." parts: "a/b/./" splits into
    // ["a","b",".",""] and gives "b". A ".." part is returned as it is.
    for (Py_ssize_t i = PyList_GET_SIZE(parts.ptr()) - 1; i >= 0; --i) {
        nb::object part = nb::borrow(PyList_GET_ITEM(parts.ptr(), i));
        if (empty_text(part) || text_equals(part, ".")) continue;
        return part;
    }
    return nb::str("");
}

nb::object project_tenant(nb::handle cwd) {
    static KeptImport environ("os", "environ");
    require_str(cwd, "cwd", true);
    // The variable is read through os.environ on every call. A value of only whitespace counts as
    // unset.
    nb::object explicit_tenant = environ.get().attr("get")("KORVEL_TENANT_ID", "").attr("strip")();
    if (!empty_text(explicit_tenant)) return explicit_tenant;
    if (cwd.is_none() || empty_text(cwd)) return nb::none();
    nb::object name = final_component(cwd);
    std::string slug = slug_of(name.attr("lower")());
    if (!slug.empty()) return ascii_str(TENANT_PREFIX + slug);
    // A folder named in a script without ASCII letters still is a project of
    // its own: a digest of its name keeps its memories apart from the rest.
    if (!has_letter_or_digit(name)) return nb::none();
    Sha1 digest;
    digest.update(TextBytes(name, TextBytes::Form::escaped).view());
    return ascii_str(TENANT_PREFIX + digest.hexdigest().substr(0, 12));
}

}  // namespace kvl
