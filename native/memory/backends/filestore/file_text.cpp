/*
 * Builds the memory file's JSON text one record at a time into a TextPieces, which keeps newly
 * formatted text in one growing string and splices in shared cached text for vector members.
 * write_record opens each member and hands its value to VectorTextCache::write_member_value, which
 * formats a nonempty list under an embedding key once and reuses that text while the same list
 * object keeps its length. A whole write is bracketed by begin_write and end_write, and entries
 * not fetched in between are dropped. adopt_loaded seeds entries with slices of a loaded file's
 * text, and release_sparse_loaded copies those slices out once less than half of that text is
 * still referred to.
 */
#include "file_text.hpp"

namespace kvl::filestore {

namespace {

// Only exact str keys match, so a vector under a str subclass key is always formatted fresh.
bool is_vector_key(PyObject *key) {
    return PyUnicode_CheckExact(key) && (PyUnicode_CompareWithASCIIString(key, "embedding") == 0 ||
                                         PyUnicode_CompareWithASCIIString(key, "embedding_identifier") == 0);
}

}  // namespace

void TextPieces::close_run() {
    // A fresh run is stored as an offset into fresh_ rather than a pointer, so later appends that
    // reallocate fresh_ leave it valid. Example: with fresh_ at 40 bytes and run_start_ at 10, the
    // piece is {null, 10, 30} and run_start_ becomes 40.
    if (fresh_.size() > run_start_) pieces_.push_back({nullptr, run_start_, fresh_.size() - run_start_});
    run_start_ = fresh_.size();
}

void TextPieces::add_cached(std::shared_ptr<const std::string> text, size_t offset, size_t size) {
    // Closing the open run first keeps the pieces in the order the text was written.
    close_run();
    pieces_.push_back({std::move(text), offset, size});
}

std::vector<std::string_view> TextPieces::views() const {
    std::vector<std::string_view> views;
    views.reserve(pieces_.size() + 1);
    for (const Piece &p : pieces_)
        views.emplace_back((p.cached ? p.cached->data() : fresh_.data()) + p.offset, p.size);
    // The trailing run that no add_cached has closed yet goes last, hence the one extra slot
    // reserved. The views point into fresh_, so any later append can invalidate them.
    if (fresh_.size() > run_start_) views.emplace_back(fresh_.data() + run_start_, fresh_.size() - run_start_);
    return views;
}

std::string TextPieces::joined() const {
    std::string text;
    size_t total = 0;
    std::vector<std::string_view> parts = views();
    for (std::string_view v : parts) total += v.size();
    text.reserve(total);
    for (std::string_view v : parts) text.append(v);
    return text;
}

void open_member(std::string &out, bool first, PyObject *key) {
    out.append(first ? "{\n" : ",\n");
    // With indent 2 this gives 4 spaces, the depth json.dumps gives a member of a dict inside the
    // top-level array.
    out.append((size_t)FILE_LAYOUT.indent * MEMBER_LEVEL, ' ');
    json::append_key(out, key, FILE_LAYOUT.ensure_ascii, FILE_LAYOUT.surrogates);
    out.append(": ", 2);
}

void close_record(std::string &out, bool first) {
    if (first) {
        out.append("{}", 2);
        return;
    }
    out.push_back('\n');
    // The closing brace sits one level out: 2 spaces with indent 2.
    out.append((size_t)FILE_LAYOUT.indent * (MEMBER_LEVEL - 1), ' ');
    out.push_back('}');
}

void VectorTextCache::write_member_value(TextPieces &out, PyObject *key, PyObject *value) {
    // Anything but an exact, nonempty list under a vector key is formatted straight into the fresh
    // run.
    if (!PyList_CheckExact(value) || PyList_GET_SIZE(value) == 0 || !is_vector_key(key))
        return json::write(out.fresh(), value, FILE_LAYOUT, MEMBER_LEVEL);
    auto it = map_.find(value);
    // The text is rebuilt when there is no entry or the list's length changed since it was cached.
    if (it == map_.end() || it->second.length != PyList_GET_SIZE(value)) {
        std::string text;
        json::write(text, value, FILE_LAYOUT, MEMBER_LEVEL);
        Entry &entry = map_[value];
        entry.source = nb::borrow(value);
        entry.length = PyList_GET_SIZE(value);
        entry.offset = 0;
        entry.size = text.size();
        entry.text = std::make_shared<const std::string>(std::move(text));
        // Looked up again, because the iterator was end() for a new entry and inserting through
        // operator[] may rehash the map.
        it = map_.find(value);
    }
    // Stamping the entry with the current write is what lets end_write keep it.
    it->second.write = write_;
    out.add_cached(it->second.text, it->second.offset, it->second.size);
}

void VectorTextCache::end_write() {
    // An entry still stamped with an earlier write belonged to a record that was not written this
    // time.
    for (auto it = map_.begin(); it != map_.end();) it = it->second.write == write_ ? std::next(it) : map_.erase(it);
    release_sparse_loaded();
}

void VectorTextCache::adopt_loaded(std::shared_ptr<const std::string> file, const std::vector<LoadedVector> &vectors,
                                   const std::unordered_set<PyObject *> &live) {
    // Entries for lists still in the loaded store keep their text, which may point into an earlier
    // load's text.
    for (auto it = map_.begin(); it != map_.end();) it = live.count(it->first) ? std::next(it) : map_.erase(it);
    for (const LoadedVector &v : vectors) {
        Entry &entry = map_[v.vector.ptr()];
        entry.source = v.vector;
        entry.length = PyList_GET_SIZE(v.vector.ptr());
        entry.text = file;
        entry.offset = v.begin;
        entry.size = v.end - v.begin;
    }
    if (file) loaded_.push_back(std::move(file));
    release_sparse_loaded();
}

void VectorTextCache::release_sparse_loaded() {
    if (loaded_.empty()) return;
    std::vector<size_t> in_use(loaded_.size());
    for (const auto &[key, entry] : map_)
        for (size_t i = 0; i < loaded_.size(); ++i)
            if (entry.text == loaded_[i]) in_use[i] += entry.size;
    // Walked backwards so that erasing one element does not shift the ones still to visit.
    // Example: a 1000-byte file text with 400 bytes referred to is below 500, so each referring
    // entry gets its own copy starting at offset 0.
    for (size_t i = loaded_.size(); i-- > 0;) {
        if (in_use[i] >= loaded_[i]->size() / 2) continue;
        for (auto &[key, entry] : map_)
            if (entry.text == loaded_[i]) {
                entry.text = std::make_shared<const std::string>(*loaded_[i], entry.offset, entry.size);
                entry.offset = 0;
            }
        loaded_.erase(loaded_.begin() + (ptrdiff_t)i);
    }
}

void write_record(TextPieces &out, PyObject *record, VectorTextCache &texts) {
    // A non-dict element is written whole at the array element's level, one out from member level.
    if (!PyDict_Check(record)) return json::write(out.fresh(), record, FILE_LAYOUT, MEMBER_LEVEL - 1);
    bool first = true;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(record, &pos, &key, &value)) {
        open_member(out.fresh(), first, key);
        first = false;
        texts.write_member_value(out, key, value);
    }
    close_record(out.fresh(), first);
}

}  // namespace kvl::filestore
