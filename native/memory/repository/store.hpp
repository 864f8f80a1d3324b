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

}  // namespace kvl::repository
