// Native kernels behind korvel.utils.embeddings (not a public module).
#include "common/module_init.hpp"
#include "common/vecmath.hpp"

namespace nb = nanobind;

// Builds the _vectors extension, exposing one cosine-similarity kernel; the define renames the
// init function NB_MODULE emits while it expands.
#define PyInit__vectors kvl_nanobind_PyInit__vectors
NB_MODULE(_vectors, m) {
    kvl::leave_live_threads_out_of_leak_report();
    m.doc() = "Vector kernels shared by the embeddings layer, the graph and the stores.";
    // Both arguments accept None and pass as raw handles, so kvl::cosine_py alone decides how each
    // input is handled.
    m.def("cosine_similarity", [](nb::handle a, nb::handle b) { return kvl::cosine_py(a, b); },
          nb::arg("a").none(), nb::arg("b").none(),
          "Cosine similarity of two vectors; 0.0 for empty, zero-norm or mismatched vectors.");
}
#undef PyInit__vectors
KVL_LOAD_WHOLE(_vectors)
