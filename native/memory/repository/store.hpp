#pragma once
// The store side of MemoryRepository, one binder per concern.
#include "memory/repository/support.hpp"

namespace kvl::repository {

void bind_construction(RepoClass &cls);     // constructor, memories, get_memory_detail, is_toon_available
void bind_embedding_calls(RepoClass &cls);  // _call_generator, _embed, _embed_batch, identifier extraction
void bind_saving(RepoClass &cls);           // save, save_batch
void bind_graph_lifecycle(RepoClass &cls);  // conceptgraph, _ensure_graph, _rebuild_graph, _invalidate_query_cache
void bind_supersede(RepoClass &cls);        // supersede
void bind_listing(RepoClass &cls);          // list_memories, list_page, count_memories
void bind_deletion(RepoClass &cls);         // delete_memories, clear

// The backend's reload count (`_generation`: how often it took in another
// process's changes to the store), None for a backend without one. With
// `check_file` the backend first looks whether the store changed.
nb::object backend_generation(nb::handle backend, bool check_file);
// When the backend reloaded since the repository last looked, the main graph
// is stale and the cached query profiles are dropped; so is the graph when
// anyone else changed the records through the backend. True in those cases.
bool notice_backend_reload(nb::handle self, bool check_file);
// The backend's count of changes to its records (`_changes`: every write
// through it and every change from elsewhere it took in), None for a
// backend without one. The built main graph stands for the count
// `_graph_changes`.
nb::object backend_changes(nb::handle self);
// After one of the repository's own writes, begun at the count `before`:
// the graph, which the caller keeps in step with the write (or marks
// stale), stands for the new count when that write was the only change
// meanwhile and the graph stood for `before` (or was just made current).
// False when some other change came in meanwhile.
bool keep_graph_in_step(nb::handle self, nb::handle before, bool graph_made_current = false);

// Where a write of the repository stands with respect to the store's own
// call. A signal handler's exception (or an interrupt) that ends the write
// outside that call gets a note on what it left in the store: nothing
// (before the call) or all of it (after the call returned); within it, the
// store says (and one that carries a note already is left as it is).
enum class WritePhase { before, within, after };
void note_write_left(nb::python_error &error, const char *operation, WritePhase at);

// What a record's vectors are made from (its summary, and the identifiers
// and conversation behind its identifier text), read before the provider
// is asked, which happens with no lock held. Compared with the record again
// under the repository lock: a vector made for a record that changed
// meanwhile is not written over the change.
struct VectorInputs {
    nb::object summary, conversation, identifiers;
    static VectorInputs of(nb::handle record);
    bool still_in(nb::handle record) const;
};

}  // namespace kvl::repository
