#include "memory/repository/query_vectors.hpp"

namespace kvl::repository {

namespace {

constexpr int kAttemptsEnded = 4;

// The innermost search running on this thread; each search links to the one
// it runs inside (a search made from a callback of another).
thread_local SearchVectors *innermost = nullptr;

// Raised to end a locked attempt that lacks a vector. Not an Exception, so
// that code between the search and the provider call that handles errors
// lets it through.
PyObject *vector_wanted_type() {
    static PyObject *type = [] {
        PyObject *made = PyErr_NewExceptionWithDoc(
            "korvel.memory.repository._QueryVectorWanted",
            "A search under the repository lock needs a query vector it has not made yet.", PyExc_BaseException,
            nullptr);
        if (!made) throw nb::python_error();
        return made;
    }();
    return type;
}

nb::object make_vector(nb::handle self, QueryVector kind, nb::handle text) {
    if (kind == QueryVector::profile)
        return check_list_result(self.attr("embedding_generator").attr("generate")(text));
    return self.attr("_embed")(text, nb::bool_(kind == QueryVector::strict));
}

bool same_text(nb::handle a, nb::handle b) {
    int same = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (same < 0) throw nb::python_error();
    return same == 1;
}

}  // namespace

SearchVectors::SearchVectors(nb::handle self) : self_(self), outer_(innermost) { innermost = this; }

SearchVectors::~SearchVectors() { innermost = outer_; }

const SearchVectors::Made *SearchVectors::find(QueryVector kind, nb::handle text) const {
    for (const Made &made : made_)
        if (made.kind == kind && same_text(made.text, text)) return &made;
    return nullptr;
}

void SearchVectors::prepare(QueryVector kind, nb::handle text) {
    if (find(kind, text)) return;
    nb::object vector = make_vector(self_, kind, text);
    made_.push_back({kind, nb::borrow(text), vector});
}

void SearchVectors::end_attempt_for(QueryVector kind, nb::handle text) {
    ++ended_;
    wanted_kind_ = kind;
    wanted_text_ = nb::borrow(text);
    PyErr_SetString(vector_wanted_type(), "query vector wanted outside the repository lock");
    throw nb::python_error();
}

bool SearchVectors::prepare_unlocked(QueryVector kind, nb::handle text) {
    // An RLock is let go whole, however often this thread took it, and taken
    // back as it was.
    nb::object lock = self_.attr("_lock");
    if (!nb::hasattr(lock, "_release_save") || !nb::hasattr(lock, "_acquire_restore")) return false;
    nb::object held = lock.attr("_release_save")();
    try {
        prepare(kind, text);
    } catch (...) {
        lock.attr("_acquire_restore")(held);
        throw;
    }
    lock.attr("_acquire_restore")(held);
    return true;
}

bool SearchVectors::ended_for_vector(nb::python_error &e) const {
    return wanted_text_.is_valid() && e.matches(vector_wanted_type());
}

nb::object query_vector(nb::handle self, QueryVector kind, nb::handle text, bool between_reads) {
    SearchVectors *search = innermost;
    while (search && !search->self_.is(self)) search = search->outer_;
    if (!search) return make_vector(self, kind, text);
    if (const SearchVectors::Made *made = search->find(kind, text)) return made->vector;
    if (!search->locked_ || !between_reads || !search->prepare_unlocked(kind, text)) {
        if (search->locked_ && search->ended_ < kAttemptsEnded) search->end_attempt_for(kind, text);
        search->prepare(kind, text);
    }
    return search->made_.back().vector;
}

}  // namespace kvl::repository
