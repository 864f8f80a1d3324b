#pragma once
// A search reads the store under the repository lock but asks the embedding
// provider for its query vectors with no lock held: a slow provider then
// delays no other caller of the repository, and a provider that waits for
// another thread's call into it does not deadlock. The vectors a search is
// sure to need are made before it takes the lock. One it finds it needs only
// while holding it (a query profile no longer cached, the query of the graph
// method's fallback) ends that attempt: the vector is made with the lock
// released and the search runs again, so that what it returns comes from
// one reading of the store. A vector needed in the middle of scoring
// records already read, when nothing more is read after (the rest of a query
// beside its identifiers, in the hybrid method), is made with the lock let go
// meanwhile instead.
#include "memory/repository/support.hpp"

#include <vector>

namespace kvl::repository {

enum class QueryVector {
    strict,   // `_embed(text, True)`
    lenient,  // `_embed(text, False)`
    profile,  // the provider's `generate(text)`, for a query profile
};

// The query's vector: the one made for the running search of this
// repository on this thread, else made now. Inside the locked part of a
// search that has none, the attempt ends and the search makes it; with
// `between_reads`, the lock is let go while it is made instead.
nb::object query_vector(nb::handle self, QueryVector kind, nb::handle text, bool between_reads = false);

// One search's vectors, for its length on its thread.
class SearchVectors {
  public:
    explicit SearchVectors(nb::handle self);
    ~SearchVectors();
    SearchVectors(const SearchVectors &) = delete;
    SearchVectors &operator=(const SearchVectors &) = delete;

    // Makes the vector now: no lock of the repository may be held.
    void prepare(QueryVector kind, nb::handle text);

    // attempt() under the repository lock, again after each vector it
    // lacked has been made without the lock.
    template <typename Attempt> nb::object run_locked(Attempt &&attempt) {
        while (true) {
            {
                RepoLock lock(self_);
                Locked locked(*this);
                try {
                    return attempt();
                } catch (nb::python_error &e) {
                    if (!ended_for_vector(e)) throw;
                }
            }
            prepare(wanted_kind_, wanted_text_);
            wanted_text_ = nb::object();
        }
    }

  private:
    friend nb::object query_vector(nb::handle self, QueryVector kind, nb::handle text, bool between_reads);
    struct Made {
        QueryVector kind;
        nb::object text, vector;
    };
    struct Locked {
        explicit Locked(SearchVectors &s) : s_(s) { s_.locked_ = true; }
        ~Locked() { s_.locked_ = false; }
        SearchVectors &s_;
    };
    const Made *find(QueryVector kind, nb::handle text) const;
    // The attempt ended for a vector this search asked for.
    bool ended_for_vector(nb::python_error &e) const;
    [[noreturn]] void end_attempt_for(QueryVector kind, nb::handle text);
    // Makes the vector with the repository lock let go meanwhile; false
    // when the lock cannot be let go whole (a lock of another kind).
    bool prepare_unlocked(QueryVector kind, nb::handle text);

    nb::handle self_;
    SearchVectors *outer_;
    std::vector<Made> made_;
    bool locked_ = false;
    // Attempts ended so far; past a few the provider is asked under the lock
    // instead, so a search whose queries keep changing still ends.
    int ended_ = 0;
    QueryVector wanted_kind_ = QueryVector::strict;
    nb::object wanted_text_;
};

}  // namespace kvl::repository
