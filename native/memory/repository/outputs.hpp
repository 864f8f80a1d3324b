#pragma once
// The repository's outputs: subgraph cache, statistics, context formatting,
// export and conversion, embedding backfill. One binder per concern.
#include "memory/repository/support.hpp"

#include <string>

namespace kvl::repository {

void bind_subgraph_cache(nb::module_ &m, RepoClass &cls);
void bind_statistics(RepoClass &cls);
void bind_context_format(RepoClass &cls);
void bind_export(RepoClass &cls);
void bind_backfill(RepoClass &cls);

// json.dumps(value, indent=2, ensure_ascii=False): the text of export files
// and of the "json" context format; append_json_text appends it as UTF-8
// (lone surrogates as their escapes).
nb::object json_text(nb::handle value);
void append_json_text(std::string &out, nb::handle value);

}  // namespace kvl::repository
