#include "utils/text/text.hpp"

namespace kvl::text {

nb::str normalize_term(nb::handle term) { throw std::runtime_error("normalize_term: not built yet"); }
nb::set normalize_items(nb::handle items) { throw std::runtime_error("normalize_items: not built yet"); }
nb::list extract_concepts(nb::handle query, Py_ssize_t min_length) {
    throw std::runtime_error("extract_concepts: not built yet");
}

}  // namespace kvl::text
