/*
 * A cache of decoded rows, the ids this instance wrote, and a few scope listings. entries_ maps
 * row ids to version text, seen id and record; own_ maps ids to the versions this instance left;
 * listings_ keeps recent scope listings. A listing calls confirm per row, store for refetched
 * rows, find_any to assemble results, keep_only after a whole-table listing, take_own to tell its
 * own writes apart, and finally store_listing. Entries are erased only by keep_only.
 */
#include "record_cache.hpp"

#include <algorithm>

namespace kvl::sqlstore {

namespace {

// At most 16 scope listings; when full, the least recently used is dropped.
constexpr size_t kListedScopes = 16;
// Own writes are cleared wholesale at 65,536 entries.
constexpr size_t kOwnWrites = 1 << 16;

}  // namespace

PyObject *RecordCache::confirm(std::string_view id, std::string_view version, uint64_t written, uint64_t seen) {
    auto it = entries_.find(std::string(id));
    if (it == entries_.end()) return nullptr;
    Entry &entry = it->second;
    // Example: with entry.seen 1000, a row written at 990 with the same version text is confirmed,
    // while one written at 1000 returns null and is refetched.
    if (entry.version != version || written >= entry.seen) return nullptr;
    // The max keeps seen from moving back when a listing's snapshot is older than the entry's.
    entry.seen = std::max(entry.seen, seen);
    return entry.record.ptr();
}

// Entries stored as None are returned as Py_None, which the caller skips.
PyObject *RecordCache::find_any(std::string_view id) const {
    auto it = entries_.find(std::string(id));
    return it != entries_.end() ? it->second.record.ptr() : nullptr;
}

// Replaces any earlier entry outright, seen included, since the fetch defines it anew.
void RecordCache::store(std::string id, std::string version, uint64_t seen, nb::object record) {
    Entry &entry = entries_[std::move(id)];
    entry.version = std::move(version);
    entry.seen = seen;
    entry.record = std::move(record);
}

std::vector<std::string> RecordCache::keep_only(const std::unordered_set<std::string_view> &ids) {
    std::vector<std::string> forgotten;
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (ids.count(it->first)) {
            ++it;
        } else {
            forgotten.push_back(it->first);
            it = entries_.erase(it);
        }
    }
    return forgotten;
}

void RecordCache::note_own(std::string id, std::string version) {
    // A writer that never lists keeps only its latest writes: forgetting
    // older ones costs at most one needless refresh of a caller's graph.
    if (own_.size() >= kOwnWrites) own_.clear();
    // The latest write of an id wins; a deletion leaves an empty version.
    own_[std::move(id)] = std::move(version);
}

bool RecordCache::take_own(std::string_view id, std::string_view version) {
    auto it = own_.find(std::string(id));
    // A mismatch, such as another writer's later version, returns false and keeps the entry.
    if (it == own_.end() || it->second != version) return false;
    own_.erase(it);
    return true;
}

RecordCache::Listing *RecordCache::listing(const std::string &key) {
    auto it = std::find_if(listings_.begin(), listings_.end(), [&](const auto &l) { return l.first == key; });
    if (it == listings_.end()) return nullptr;
    // Moves the hit to the back, so the front is least recently used. The pointer returned refers
    // to the back slot, and the next listing or store_listing call may change what it points to.
    std::rotate(it, it + 1, listings_.end());
    return &listings_.back().second;
}

void RecordCache::store_listing(const std::string &key, Listing listing) {
    auto it = std::find_if(listings_.begin(), listings_.end(), [&](const auto &l) { return l.first == key; });
    // A replaced listing leaves its old slot, so the new one always goes to the back.
    if (it != listings_.end()) listings_.erase(it);
    else if (listings_.size() >= kListedScopes) listings_.erase(listings_.begin());
    listings_.emplace_back(key, std::move(listing));
}

}  // namespace kvl::sqlstore
