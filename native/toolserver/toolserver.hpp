#pragma once
// korvel.toolserver: the MCP tool server. Shared pieces of its concerns: the
// module object, attribute lookups made at each use (so replaced names take
// effect), environment reads and the small record helpers.
#include <nanobind/nanobind.h>

#include <string_view>
#include <vector>

#include "common/args.hpp"
#include "common/pyimport.hpp"
#include "common/pyvalue.hpp"

namespace kvl::toolserver {
namespace nb = nanobind;

nb::module_ this_module();
// getattr(module, name): names loaded on first use resolve through the
// module's __getattr__.
nb::object module_attr(const char *name);
void set_module_attr(const char *name, nb::handle value);

// The current context's value of the module's context variable `name`
// (_REQUEST_CLAIMS, _REQUEST_PLACE, _WRITE_GATE): None outside an HTTP request.
nb::object request_context(const char *name);

// mapping.get(key) (a direct lookup for exact dicts), None when absent.
nb::object mapping_get(nb::handle mapping, const char *key, nb::handle fallback = nb::none());
// repr(value) as a Python str.
nb::str quoted(nb::handle value);
// os.environ.get(name): None when unset.
nb::object env_get(const char *name);

// The repository and embeddings modules load at the first use of the store,
// not with this module: hook processes import it on every prompt.
void load_store_modules();
// `import <module>` of the MCP framework (framework.cpp).
nb::module_ import_framework(const char *module);
// The MCP framework's tool-error class, probed once (None when the framework
// is missing); fixes TenantAccessError's bases.
nb::object probed_tool_error();

// MEMORY_FILE as set, else the default file (settings.cpp).
nb::object memory_file_setting();

// Tool functions (tool_functions.cpp).
nb::dict public_copy(nb::handle record);
nb::object save_memory(nb::handle repo, nb::handle summary, nb::handle tags, nb::handle entities,
                       nb::handle key_points, nb::handle user_id, nb::handle session_id, nb::handle tenant_id,
                       nb::handle valid_from, nb::handle valid_until, nb::handle origin, nb::handle author);
nb::object search_memory(nb::handle repo, nb::handle query, nb::handle method, nb::handle limit, nb::handle as_of,
                         nb::handle user_id, nb::handle session_id, nb::handle tenant_id);
nb::object supersede_memory(nb::handle repo, nb::handle old_id, nb::handle new_id, nb::handle valid_until);
nb::object memory_stats(nb::handle repo, nb::handle tenant_id, nb::handle include_superseded);

// Tenant policy (tenant_policy.cpp).
nb::object resolve_tenant(nb::handle requested);
nb::object token_subject();
bool record_allowed(nb::handle record);
void authorize_record(nb::handle record);
void require_permission(const char *permission);
// The statistics as the current token may see them: without the server's
// set-up (its memory file, formats) unless the token is a static one.
nb::object withhold_server_setup(nb::handle stats);
// A failure's text as the current token may read it: unless the token is a
// static one, the places of the store (the memory file and its folder, the
// PostgreSQL server, the remote) read as placeholders.
nb::str without_server_setup(nb::str text, nb::handle memory_file);

// A logging filter that masks every credential a request carries in the
// text arguments of a record; `validator` (a TokenValidator, else ignored)
// names the tokens this server knows.
nb::object log_mask(nb::handle validator);
// The last mask of everything the server writes: text -> the text with each
// known token, or piece of one, that it holds in any form reading "***".
nb::object output_mask(nb::handle validator);
// A piece of a known token this long names it in a log line (a shorter token
// is only ever found whole).
constexpr size_t kKnownTokenPiece = 12;
// [begin, end) of a part of a text.
struct TextSpan {
    size_t begin, end;
};
// Appends the spans of `text`, as it is written, that hold a token the
// TokenValidator `validator` knows, or a piece of one.
void find_known_tokens(nb::handle validator, std::string_view text, std::vector<TextSpan> &spans);
// The same at any depth of percent-decoding as well, each span of the text as
// written; empty without a validator.
std::vector<TextSpan> known_token_spans(nb::handle validator, std::string_view text);
// Whether `text` holds a known token, or a piece of one, in any of those forms.
bool holds_known_token(nb::handle validator, std::string_view text);

// Each concern binds its own names.
void bind_errors(nb::module_ &m);
void bind_settings(nb::module_ &m);
void bind_tool_functions(nb::module_ &m);
void bind_suggestions(nb::module_ &m);
void bind_tenant_policy(nb::module_ &m);
void bind_server(nb::module_ &m);
void bind_command(nb::module_ &m);
void bind_client_config(nb::module_ &m);
void bind_rate_limiter(nb::module_ &m);
void bind_token_validator(nb::module_ &m);
void bind_http_transport(nb::module_ &m);
void bind_access_log(nb::module_ &m);

}  // namespace kvl::toolserver
