#include "memory/repository/outputs.hpp"

#include "common/json_write.hpp"

namespace kvl::repository {

static constexpr json::WriteOptions kPrettyJson{2, false};

nb::object json_text(nb::handle value) { return json::dumps(value, kPrettyJson); }

// A file's text is UTF-8: a lone surrogate that a stored record holds is
// written as the escape the memory file spelled it with.
static constexpr json::WriteOptions kPrettyJsonFile{2, false, json::LoneSurrogates::escape};

void append_json_text(std::string &out, nb::handle value) { json::write(out, value, kPrettyJsonFile); }

void bind_outputs(nb::module_ &m, RepoClass &cls) {
    bind_subgraph_cache(m, cls);
    bind_statistics(cls);
    bind_context_format(cls);
    bind_export(cls);
    bind_backfill(cls);
}

}  // namespace kvl::repository
