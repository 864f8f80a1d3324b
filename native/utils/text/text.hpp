#pragma once
// Term normalisation and concept extraction, callable from every module that
// needs them natively (graph, stores, repository). Arguments are assumed
// already type-checked by the caller; results are new Python objects with
// exactly the semantics of korvel.utils.text.
#include <nanobind/nanobind.h>

#include <span>
#include <string_view>
#include <utility>

namespace kvl::text {
namespace nb = nanobind;

// normalize_term(term) for an exact str.
nb::str normalize_term(nb::handle term);
// normalize_items(items) for an exact list: the set of non-empty terms.
nb::set normalize_items(nb::handle items);
// extract_concepts(query, min_length) for an exact str.
nb::list extract_concepts(nb::handle query, Py_ssize_t min_length);

// The vocabulary behind the rules (UTF-8), for the module's public constants:
// the stop-word entries as listed (repeats included) and the irregular
// plurals as (plural, singular) pairs.
using Irregular = std::pair<std::string_view, std::string_view>;
std::span<const std::string_view> stop_word_entries();
std::span<const Irregular> irregular_plurals();

}  // namespace kvl::text
