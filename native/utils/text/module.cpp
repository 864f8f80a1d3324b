// korvel.utils.text: term normalisation, concept extraction, file path
// validation, token counting and reports folded to one line.
#include "utils/text/bindings.hpp"
#include "common/pyimport.hpp"
#include "utils/text/text.hpp"
#include "common/args.hpp"
#include "common/module_init.hpp"
#include "common/one_line.hpp"

#include <algorithm>

namespace nb = nanobind;

namespace {

nb::str utf8_str(std::string_view s) { return nb::str(s.data(), s.size()); }

nb::object build_stop_words() {
    nb::set words;
    for (std::string_view w : kvl::text::stop_word_entries()) words.add(utf8_str(w));
    return words;
}

nb::object build_irregular_plurals() {
    nb::dict plurals;
    for (const auto &[plural, singular] : kvl::text::irregular_plurals()) plurals[utf8_str(plural)] = utf8_str(singular);
    return plurals;
}

// extract_concepts' min_length as a length bound: any number, truncated; a
// bound beyond the range of lengths behaves as the nearest representable one.
// A negative bound counts as 0: an empty term would match every text, so it is
// never a concept.
Py_ssize_t min_length_arg(nb::handle value) {
    return (Py_ssize_t)std::max<int64_t>(kvl::int_arg_saturating(value, "min_length"), 0);
}

}  // namespace

// A token counter that fails to load other than by an import error fails
// this module with its own error.
#define PyInit_text kvl_nanobind_PyInit_text
NB_MODULE(text, m) {
    kvl::leave_live_threads_out_of_leak_report();
    m.doc() = "Text helpers: term normalisation, concepts, path validation and token counting.";
    m.attr("STOP_WORDS") = build_stop_words();
    m.attr("IRREGULAR_PLURALS") = build_irregular_plurals();
    m.attr("_EDGE_PUNCTUATION") = kvl::import_module("re").attr("compile")(R"(^[^\w]+|[^\w]+$)");

    m.def(
        "normalize_term",
        [](nb::handle term) {
            kvl::require_str(term, "term");
            return kvl::text::normalize_term(term);
        },
        nb::arg("term").none(),
        "Comparable form of a term: trimmed, lower-cased, edge punctuation and accents removed, "
        "plural endings reduced; may be empty.");
    m.def(
        "normalize_items",
        [](nb::handle items) {
            kvl::require_list(items, "items");
            return kvl::text::normalize_items(items);
        },
        nb::arg("items").none(), "Set of the non-empty normalised forms of the non-blank texts of a list.");
    m.def(
        "extract_concepts",
        [](nb::handle query, nb::handle min_length) {
            kvl::require_str(query, "query");
            return kvl::text::extract_concepts(query, min_length_arg(min_length));
        },
        nb::arg("query").none(), nb::arg("min_length").none() = 2,
        "Normalised words of a query longer than min_length that are not stop words, in order.");

    m.def(
        "one_line",
        [](nb::handle text) {
            kvl::require_str(text, "text");
            return kvl::one_line(text);
        },
        nb::arg("text").none(),
        "A report of several lines on one: lines trimmed and joined with '; ', a wrapped sentence joined "
        "with a blank.");

    kvl::text::bind_paths(m);
    kvl::text::bind_tokens(m);
}
#undef PyInit_text
KVL_LOAD_WHOLE(text)
