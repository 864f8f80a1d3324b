// korvel.memory.backends._flatindex: the file store's vector index on FAISS.
#include <nanobind/nanobind.h>

#include <faiss/IndexFlat.h>

#include <cstring>
#include <memory>

#include "memory/backends/flatindex/flat_index.hpp"

#include "common/module_init.hpp"

namespace nb = nanobind;

namespace {

using kvl::flatindex::FlatIndex;

// Adapts FAISS's flat inner-product index to the FlatIndex interface. The rows are the index's own
// float storage, read by pointer.
class VectorIndex final : public FlatIndex {
  public:
    explicit VectorIndex(int64_t d) : index_(std::make_unique<faiss::IndexFlatIP>(d)) {}

    int64_t d() const override { return index_->d; }
    int64_t ntotal() const override { return index_->ntotal; }
    void add(const float *rows, int64_t n) override { index_->add(n, rows); }
    // Writes d floats straight into row r of the stored codes; r must be below ntotal.
    void set_row(int64_t r, const float *row) override {
        std::memcpy(index_->get_xb() + r * index_->d, row, sizeof(float) * (size_t)index_->d);
    }
    // Keeps n rows by shrinking the code bytes (code_size per row) and setting ntotal to n.
    void truncate(int64_t n) override {
        index_->codes.resize((size_t)n * index_->code_size);
        index_->ntotal = n;
    }
    const float *rows() const override { return index_->get_xb(); }

  private:
    std::unique_ptr<faiss::IndexFlatIP> index_;
};

// Reached through the capsule table from C++, so each error comes back as a set Python error with
// a null result.
PyObject *create(int64_t d) {
    try {
        return nb::cast(VectorIndex(d)).release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

FlatIndex *of(PyObject *object) {
    nb::handle h(object);
    // Null for any object that is not a VectorIndex.
    return nb::isinstance<VectorIndex>(h) ? nb::inst_ptr<VectorIndex>(h) : nullptr;
}

const kvl::flatindex::Api API{create, of};

}  // namespace

#define PyInit__flatindex kvl_nanobind_PyInit__flatindex
NB_MODULE(_flatindex, m) {
    kvl::leave_live_threads_out_of_leak_report();
    m.doc() = "The file store's flat inner-product index over L2-normalised float32 vectors, on FAISS.";
    nb::class_<VectorIndex>(m, "VectorIndex", "Flat inner-product index over L2-normalised float32 vectors.")
        .def_prop_ro("d", &VectorIndex::d)
        .def_prop_ro("ntotal", &VectorIndex::ntotal);
    // The capsule points at the static table API, which lives as long as the module.
    m.attr("_api") = nb::capsule(&API, kvl::flatindex::CAPSULE_NAME);
}
#undef PyInit__flatindex
KVL_LOAD_WHOLE(_flatindex)
