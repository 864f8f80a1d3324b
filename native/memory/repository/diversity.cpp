// Diversity re-ranking: greedy maximal marginal relevance over a search's
// candidate hits. Redundancy of two memories is the cosine of their summary
// vectors when both have one, else the Jaccard index of their concept sets
// (tags and entities, normalised).
#include "memory/repository/search.hpp"
#include "common/pyseq.hpp"
#include "common/vecmath.hpp"
#include "utils/text/text.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace kvl::repository {

bool record_has_embedding(nb::handle record) {
    require_dict(record, "record");
    return truthy(record_field(record, Field::embedding));
}

namespace {

nb::set concept_set(nb::handle record) {
    require_dict(record, "record");
    nb::list items;
    for (const char *key : {"tags", "entities"}) {
        nb::object values = record_get(record, key);
        if (truthy(values))
            for (nb::handle v : values) items.append(v);
    }
    return text::normalize_items(items);
}

double jaccard_ratio(size_t common, size_t either) { return either == 0 ? 0.0 : (double)common / (double)either; }

double jaccard(nb::handle left, nb::handle right) {
    require_set(left, "left");
    require_set(right, "right");
    nb::object common = nb::steal(PyNumber_And(left.ptr(), right.ptr()));
    if (!common.is_valid()) throw nb::python_error();
    nb::object either = nb::steal(PyNumber_Or(left.ptr(), right.ptr()));
    if (!either.is_valid()) throw nb::python_error();
    return jaccard_ratio(nb::len(common), nb::len(either));
}

// What redundancy needs of one record, worked out once per record.
struct RecordTraits {
    std::vector<double> vector;  // empty: no summary vector
    double vector_norm = 0.0;
    std::vector<uint32_t> concepts;  // sorted ids of the concept set
};

class ConceptIds {
  public:
    uint32_t id(nb::handle term) {
        PyObject *found = PyDict_GetItemWithError(ids_.ptr(), term.ptr());
        if (found) return (uint32_t)PyLong_AsSize_t(found);
        if (PyErr_Occurred()) throw nb::python_error();
        uint32_t fresh = (uint32_t)PyDict_GET_SIZE(ids_.ptr());
        ids_[term] = nb::int_(fresh);
        return fresh;
    }

  private:
    nb::dict ids_;
};

RecordTraits traits_of(nb::handle record, ConceptIds &ids) {
    RecordTraits t;
    nb::object vector = record_field(record, Field::embedding);
    if (truthy(vector)) {
        const CachedVector &cached = vector_cache().get(vector);
        t.vector = cached.values;
        t.vector_norm = cached.norm;
    }
    // Only needed when one side lacks a vector, but cheap next to a cosine.
    for (nb::handle term : concept_set(record)) t.concepts.push_back(ids.id(term));
    std::sort(t.concepts.begin(), t.concepts.end());
    return t;
}

double redundancy(const RecordTraits &left, const RecordTraits &right) {
    if (!left.vector.empty() && !right.vector.empty()) {
        if (left.vector.size() != right.vector.size()) return 0.0;
        return cosine_from_parts(dot(left.vector.data(), right.vector.data(), left.vector.size()), left.vector_norm,
                                 right.vector_norm);
    }
    size_t common = 0, i = 0, j = 0;
    while (i < left.concepts.size() && j < right.concepts.size()) {
        if (left.concepts[i] < right.concepts[j]) ++i;
        else if (right.concepts[j] < left.concepts[i]) ++j;
        else ++common, ++i, ++j;
    }
    return jaccard_ratio(common, left.concepts.size() + right.concepts.size() - common);
}

double pair_redundancy(nb::handle left, nb::handle right) {
    require_dict(left, "left");
    require_dict(right, "right");
    ConceptIds ids;
    return redundancy(traits_of(left, ids), traits_of(right, ids));
}

void warn_mmr_no_embeddings_once() {
    if (truthy(module_attr("_MMR_NO_EMBED_WARNED"))) return;
    set_module_attr("_MMR_NO_EMBED_WARNED", nb::bool_(true));
    logger().warning(
        "search(diversity>0) has no embeddings to measure redundancy; keeping relevance order and skipping the "
        "enlarged candidate pool. Configure an embedding provider or ignore diversity on this store.");
}

double clamp_diversity(double d) {
    if (std::isnan(d) || d >= 1.0) return 1.0;
    return d <= 0.0 ? 0.0 : d;
}

// Greedy MMR. Each candidate keeps the largest redundancy to the picks so far,
// brought up to date with the newest pick only, so a run costs O(n*k)
// redundancies; the maximum is folded in pick order, as max() over the picks
// would take it.
nb::list mmr_select(nb::handle candidates, nb::handle limit_in, nb::handle diversity_in) {
    require_list(candidates, "candidates");
    Py_ssize_t limit = int_arg_saturating(limit_in, "limit");
    double lambda = 1.0 - clamp_diversity(float_arg(diversity_in));
    nb::list selected;
    // Comparisons and divisions of the scores may run Python code that
    // changes the list: work on the candidates it held on entry.
    SequenceSnapshot items(candidates, "candidates must be a list");
    Py_ssize_t n = items.size();
    if (n == 0) return selected;

    nb::object max_sim;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object sim = items[i]["similaridade"];
        int greater = i == 0 ? 1 : PyObject_RichCompareBool(sim.ptr(), max_sim.ptr(), Py_GT);
        if (greater < 0) throw nb::python_error();
        if (greater) max_sim = sim;
    }
    // No selection pass runs, so no candidate is looked into further.
    if (limit <= 0) return selected;
    int positive = PyObject_RichCompareBool(max_sim.ptr(), nb::int_(0).ptr(), Py_GT);
    if (positive < 0) throw nb::python_error();

    struct Pending {
        nb::object hit, memoria;
        double relevance = 0.0;
        std::optional<double> redundancy;  // none until there is a pick
        std::optional<RecordTraits> traits;
    };
    std::vector<Pending> pool;
    pool.reserve((size_t)n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle hit = items[i];
        if (!PyDict_CheckExact(hit.ptr())) raise_result_type("dict", hit);
        Pending p{nb::borrow(hit), hit["memoria"]};
        if (positive) {
            nb::object ratio = nb::steal(PyNumber_TrueDivide(nb::object(hit["similaridade"]).ptr(), max_sim.ptr()));
            if (!ratio.is_valid()) throw nb::python_error();
            p.relevance = float_arg(ratio);
        }
        pool.push_back(std::move(p));
    }

    ConceptIds ids;
    auto traits = [&ids](Pending &p, const char *role) -> const RecordTraits & {
        if (!p.traits) {
            require_dict(p.memoria, role);
            p.traits = traits_of(p.memoria, ids);
        }
        return *p.traits;
    };
    std::optional<Pending> last_pick;
    while (!pool.empty() && (Py_ssize_t)nb::len(selected) < limit) {
        if (last_pick) {
            for (Pending &p : pool) {
                const RecordTraits &left = traits(p, "left");
                double r = redundancy(left, traits(*last_pick, "right"));
                if (!p.redundancy || r > *p.redundancy) p.redundancy = r;
            }
        }
        size_t best = 0;
        std::optional<double> best_score;
        for (size_t i = 0; i < pool.size(); ++i) {
            double red = pool[i].redundancy.value_or(0.0);
            double score = lambda * pool[i].relevance - (1.0 - lambda) * red;
            if (!best_score || score > *best_score) {
                best = i;
                best_score = score;
            }
        }
        selected.append(pool[best].hit);
        last_pick = std::move(pool[best]);
        pool.erase(pool.begin() + (std::ptrdiff_t)best);
    }
    return selected;
}

}  // namespace

void bind_diversity(nb::module_ &m) {
    m.def("_has_embedding", &record_has_embedding, nb::arg("record").none(),
          "True when the record holds a non-empty summary vector.");
    m.def("_concept_set", &concept_set, nb::arg("record").none(),
          "The normalised tags and entities of a record, as one set.");
    m.def("_jaccard", &jaccard, nb::arg("left").none(), nb::arg("right").none(),
          "Jaccard index of two sets; 0.0 when both are empty.");
    m.def("_pair_redundancy", &pair_redundancy, nb::arg("left").none(), nb::arg("right").none(),
          "How much two records repeat each other: cosine of their vectors, else Jaccard of their concepts.");
    m.def("_warn_mmr_no_embeddings_once", &warn_mmr_no_embeddings_once);
    m.def("_mmr_select", &mmr_select, nb::arg("candidates").none(), nb::arg("limit").none(),
          nb::arg("diversity").none(), "Up to `limit` hits picked greedily for relevance and mutual difference.");
}

}  // namespace kvl::repository
