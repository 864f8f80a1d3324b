#pragma once
// The retrieval side of MemoryRepository, one binder per concern, and the
// small helpers its methods share.
#include "memory/repository/support.hpp"
#include "common/vector_cache.hpp"

#include <functional>
#include <vector>

namespace kvl::repository {

void bind_search_entry(RepoClass &cls);             // search, search_paginated
void bind_graph_search(RepoClass &cls);             // _generate_query_profile, _graph_search
void bind_vector_search(RepoClass &cls);            // _wrap_hit, _embedding_search, _hybrid_search
void bind_tag_search(nb::module_ &m, RepoClass &cls);  // _field_search, _tag_search, _entity_search
void bind_diversity(nb::module_ &m);                // _mmr_select and its redundancy measures

// The query's profile is in the query cache and still fresh: a graph
// search of it asks the provider nothing.
bool query_profile_cached(nb::handle self, nb::handle query);

// When the records were lent, gives every hit a copy of its record.
void hand_out(nb::handle hits, bool lent);

// How many leading items hits[:limit] keeps of n.
Py_ssize_t slice_count(Py_ssize_t n, Py_ssize_t limit);

// The hits of a scan, best first by `similaridade` with a stable sort, cut as
// hits[:limit]. scores[i] is candidate i's score in scan order; make_hit
// builds the hit mapping of candidate i, and is called only for the hits
// that survive the cut.
nb::list rank_hits(const std::vector<double> &scores, Py_ssize_t limit,
                   const std::function<nb::object(size_t)> &make_hit);

// The native copies of record and node vectors that the scans share. A scan
// holds a VectorSweep for its length so vectors no longer in use are dropped.
VectorCache &vector_cache();
class VectorSweep {
  public:
    VectorSweep() { vector_cache().begin_sweep(); }
    ~VectorSweep() { vector_cache().end_sweep(); }
};

// The cosine of a query (values and norm read once) and a vector, from the
// one kernel: 0.0 for an empty vector or one of another width.
double cosine_to(const std::vector<double> &query, double query_norm, const CachedVector &v);

// The provider is usable: `enable_embeddings` and `embedding_generator` both truthy.
bool has_embedding_provider(nb::handle self);

// The record keys read in per-record loops, looked up with keys made once.
enum class Field { id, embedding, embedding_identifier, valid_until, created_at, identifiers, summary };
// record.get(<field>, fallback); a direct lookup for dicts.
nb::object record_field(nb::handle record, Field key, nb::handle fallback = nb::none());

// record["id"] through the mapping protocol (KeyError when absent).
nb::object record_id(nb::handle record);

// `value in container`, with the set fast path.
bool contains(nb::handle container, nb::handle value);

}  // namespace kvl::repository
