// Per-scope graphs for statistics and graph export, cached by a digest of the
// very records they were built from, so no writer can make the cache serve a
// graph of other contents.
#include "common/args.hpp"
#include "common/pylock.hpp"
#include "common/pyfloat.hpp"
#include "common/digest.hpp"
#include "common/json_write.hpp"
#include "common/pyseq.hpp"
#include "memory/repository/outputs.hpp"

#include <string>
#include <vector>

namespace kvl::repository {
namespace {

// Self-delimiting renderings of values: a kind letter, then the value (texts
// length-prefixed, lists counted), so that different values can never render
// alike. Lists and tuples are walked with the interpreter's depth limit; one
// that holds itself renders a back-reference to the enclosing level, as repr
// writes "[...]".
class Renderer {
  public:
    explicit Renderer(std::string &out) : out_(out) {}

    void value(nb::handle value) {
        PyObject *v = value.ptr();
        if (v == Py_None) { out_ += 'N'; return; }
        if (v == Py_True) { out_ += 'T'; return; }
        if (v == Py_False) { out_ += 'F'; return; }
        if (PyUnicode_Check(v)) return text(v);
        if (PyLong_Check(v)) {  // as the JSON writer renders it, whatever a subclass's __str__ says
            out_ += 'i';
            json::append_int(out_, v);
            out_ += ';';
            return;
        }
        if (PyFloat_Check(v)) {
            out_ += 'f';
            append_float_repr(out_, PyFloat_AS_DOUBLE(v));
            out_ += ';';
            return;
        }
        if (PyList_Check(v) || PyTuple_Check(v)) return sequence(v);
        // Anything else (mappings, sets, custom objects): its type and repr.
        out_ += 'o';
        out_ += Py_TYPE(v)->tp_name;
        this->value(nb::repr(value));
    }

  private:
    std::string &out_;
    std::vector<PyObject *> open_;  // the lists and tuples being rendered, outermost first

    void text(PyObject *v) {
        TextBytes bytes(v, TextBytes::Form::escaped);  // lone surrogates: still distinct and stable
        out_ += 's';
        out_ += std::to_string(bytes.size());
        out_ += ':';
        out_.append(bytes.view());
    }

    void sequence(PyObject *v) {
        for (size_t level = 0; level < open_.size(); ++level)
            if (open_[level] == v) {
                out_ += 'c';
                out_ += std::to_string(level);
                out_ += ';';
                return;
            }
        RecursionGuard depth(" while computing the graph fingerprint");
        // A repr further down may change this list: render the items it held.
        SequenceSnapshot items(v, "");
        out_ += PyList_Check(v) ? 'l' : 't';
        out_ += std::to_string(items.size());
        out_ += '[';
        open_.push_back(v);
        struct Close {
            std::vector<PyObject *> &open;
            ~Close() { open.pop_back(); }
        } close{open_};
        for (nb::handle item : items) value(item);
        out_ += ']';
    }
};

// What the key covers of each record, in order: eight values of the record,
// `author` and `origin` of its `source`, and whether it has a summary vector.
enum FingerprintKey { kSource = 8, kAuthor, kOrigin, kEmbedding, kKeyCount };
constexpr const char *kFingerprintKeyNames[kKeyCount] = {
    "id",          "summary",       "tags",   "entities", "key_points", "valid_from",
    "valid_until", "superseded_by", "source", "author",   "origin",     "embedding"};

// The names as interned strings, made once and kept for the process's life:
// the fingerprint looks them up in every record on every call.
PyObject *const *fingerprint_keys() {
    static PyObject *keys[kKeyCount] = {};
    if (!keys[0])
        for (size_t i = 0; i < kKeyCount; ++i) keys[i] = PyUnicode_InternFromString(kFingerprintKeyNames[i]);
    return keys;
}

// record.get(key), and the same of its source. Anything may have been put
// where records are kept: a record or a source that is no mapping is refused
// with the TypeError naming its type.
nb::object get_key(nb::handle record, PyObject *key) { return record_value(record, key, nb::none()); }
nb::object source_key(nb::handle source, PyObject *key) { return mapping_value(source, key, nb::none(), "stored source"); }

// `source` of a record, a missing or falsy one counting as an empty mapping.
nb::object record_source(nb::handle record) {
    nb::object source = record_get(record, "source");
    if (!truthy(source)) return nb::dict();
    return source;
}

// The subgraph cache key of a list of records: SHA-1 of the renderings of
// what builds nodes and edges, liveness, and the provenance slim nodes keep.
std::string graph_fingerprint(nb::handle memories) {
    require_list(memories, "memories");
    PyObject *const *keys = fingerprint_keys();
    Sha1 digest;
    std::string text;
    Renderer render(text);
    nb::list records = nb::borrow<nb::list>(memories);
    for (size_t i = 0; i < records.size(); ++i) {
        nb::object record = records[i];
        for (size_t k = 0; k < kSource; ++k) render.value(get_key(record, keys[k]));
        nb::object source = get_key(record, keys[kSource]);
        if (!truthy(source)) source = nb::dict();
        render.value(source_key(source, keys[kAuthor]));
        render.value(source_key(source, keys[kOrigin]));
        text += truthy(get_key(record, keys[kEmbedding])) ? 'T' : 'F';
        if (text.size() >= 1 << 16) {
            digest.update(text);
            text.clear();
        }
    }
    digest.update(text);
    return digest.hexdigest();
}

// Keeps on a cached node only what the graph export reads of its record, and
// drops its vector, so cached graphs stay small.
void slim_nodes(nb::handle graph) {
    nb::object nodes = graph.attr("nodes");
    for (nb::handle node : nodes.attr("values")()) {
        nb::object record = node.attr("memoria");
        nb::object source = record_source(record);
        nb::dict provenance;
        provenance["author"] = source_key(source, interned("author"));
        provenance["origin"] = source_key(source, interned("origin"));
        nb::dict slim;
        slim["superseded_by"] = record_get(record, "superseded_by");
        slim["valid_until"] = record_get(record, "valid_until");
        slim["source"] = provenance;
        node.attr("memoria") = slim;
        node.attr("embedding") = nb::list();
    }
}

void evict_least_recent(nb::handle cache, Py_ssize_t capacity) {
    while ((Py_ssize_t)nb::len(cache) > capacity) {
        nb::object oldest = nb::steal(PyIter_Next(nb::iter(cache).ptr()));
        if (!oldest.is_valid()) {
            if (PyErr_Occurred()) throw nb::python_error();
            return;
        }
        if (PyObject_DelItem(cache.ptr(), oldest.ptr()) < 0) throw nb::python_error();
    }
}

nb::object cached_subgraph(nb::object self, nb::handle memories) {
    require_list(memories, "memories");
    std::string fingerprint = graph_fingerprint(memories);
    nb::str key(fingerprint.data(), fingerprint.size());
    PyLockGuard build_guard(self.attr("_subgraph_build_lock"));
    nb::object cache = self.attr("_subgraph_cache");
    PyObject *hit = PyObject_GetItem(cache.ptr(), key.ptr());
    if (hit) {
        nb::object graph = nb::steal(hit);
        // Refresh: re-insert at the most recently used end.
        if (PyObject_DelItem(cache.ptr(), key.ptr()) < 0) throw nb::python_error();
        if (PyObject_SetItem(cache.ptr(), key.ptr(), graph.ptr()) < 0) throw nb::python_error();
        return graph;
    }
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
    PyErr_Clear();
    nb::object graph = self.attr("_build_subgraph")(memories);
    graph.attr("calculate_densities")();
    graph.attr("calculate_centralities")();
    slim_nodes(graph);
    if (PyObject_SetItem(cache.ptr(), key.ptr(), graph.ptr()) < 0) throw nb::python_error();
    evict_least_recent(cache, int_arg_saturating(self.attr("_SUBGRAPH_CACHE_SIZE"), "_SUBGRAPH_CACHE_SIZE"));
    return graph;
}

nb::object build_subgraph(nb::object self, nb::handle memories) {
    require_list(memories, "memories");
    nb::object weights = self.attr("_graph_weights");
    nb::dict kwargs;
    for (const char *name : {"similarity_threshold", "tag_weight", "entity_weight", "key_point_weight",
                             "embedding_weight"})
        kwargs[name] = weights.attr(name);
    nb::object graph = module_attr("ConceptGraph")(**kwargs);
    graph.attr("add_conversations")(memories);
    return graph;
}

}  // namespace

void bind_subgraph_cache(nb::module_ &m, RepoClass &cls) {
    m.def("_graph_fingerprint",
          [](nb::handle memories) {
              std::string fingerprint = graph_fingerprint(memories);
              return nb::str(fingerprint.data(), fingerprint.size());
          },
          nb::arg("memories").none(), "SHA-1 key of the records a subgraph is built from.");
    cls.attr("_SUBGRAPH_CACHE_SIZE") = 8;
    cls.def("_cached_subgraph", &cached_subgraph, nb::arg("memories").none(),
            "The measured, slimmed graph over exactly these records, shared through a small LRU cache.");
    cls.def("_build_subgraph", &build_subgraph, nb::arg("memories").none(),
            "A new, unmeasured graph over these records.");
}

}  // namespace kvl::repository
