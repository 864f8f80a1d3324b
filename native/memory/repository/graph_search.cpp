// The graph method: scoring the main graph's nodes by the query's concepts, an
// embedding match, node density and the age of the record; and the query
// profile with its time-limited cache.
#include "memory/repository/search.hpp"
#include "common/pyimport.hpp"
#include "memory/repository/query_vectors.hpp"
#include "memory/repository/store.hpp"
#include "graph/conceptgraph/record_nodes.hpp"
#include "common/pyseq.hpp"
#include "common/vecmath.hpp"
#include "utils/text/text.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

namespace kvl::repository {

namespace {

nb::object interned(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s) throw nb::python_error();
    return nb::steal(s);
}

struct Names {
    nb::object tags = interned("tags"), entities = interned("entities"), key_points = interned("key_points"),
               embedding = interned("embedding"), density = interned("density"), memoria = interned("memoria"),
               terms = interned("terms"), created_at = interned("created_at");
};
const Names &names() {
    static const Names *n = new Names();
    return *n;
}

nb::object get_attr(nb::handle obj, const nb::object &name) {
    PyObject *v = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

double as_double(nb::handle value) { return float_arg(value); }

// ---- query profile cache -------------------------------------------------

double monotonic_now() {
    static KeptImport monotonic("time", "monotonic");
    return float_arg(monotonic.get()());
}

// Removes the query's entry if the cache still holds it: Python code run
// since it was found (a stamp's __float__, say) may have removed it.
void forget(nb::handle cache, nb::handle query) {
    if (PyDict_Pop(cache.ptr(), query.ptr(), nullptr) < 0) throw nb::python_error();
}

// Entries whose profile has outlived the cache lifetime. The cache is
// reachable from Python, and reading a stamp runs its code: the walk goes
// over a snapshot of the entries.
void drop_expired(nb::handle cache, double now, double ttl) {
    nb::list expired;
    for (nb::handle item : dict_items_snapshot(cache)) {
        nb::handle query = PyTuple_GET_ITEM(item.ptr(), 0), entry = PyTuple_GET_ITEM(item.ptr(), 1);
        double stamp = as_double(entry[0]);
        if (!(now - stamp < ttl)) expired.append(query);
    }
    for (nb::handle query : expired) forget(cache, query);
}

// Least recently used entries first (dict order), beyond the capacity.
void trim_to(nb::handle cache, Py_ssize_t capacity) {
    Py_ssize_t excess = PyDict_GET_SIZE(cache.ptr()) - std::max<Py_ssize_t>(capacity, 1);
    if (excess <= 0) return;
    nb::list oldest;
    for (auto [query, entry] : nb::borrow<nb::dict>(cache)) {
        if (excess-- <= 0) break;
        oldest.append(query);
    }
    for (nb::handle query : oldest) forget(cache, query);
}

}  // namespace

bool query_profile_cached(nb::handle self, nb::handle query) {
    PyObject *hit = PyObject_GetItem(self.attr("_query_cache").ptr(), query.ptr());
    if (!hit) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
        PyErr_Clear();
        return false;
    }
    nb::object entry = nb::steal(hit);
    return monotonic_now() - as_double(entry[0]) < as_double(self.attr("_query_cache_ttl"));
}

namespace {

nb::object generate_query_profile(nb::handle self, nb::handle query) {
    require_str(query, "query");
    double now = monotonic_now();
    nb::object cache = self.attr("_query_cache");
    double ttl = as_double(self.attr("_query_cache_ttl"));
    bool plain_dict = PyDict_CheckExact(cache.ptr());

    PyObject *hit = PyObject_GetItem(cache.ptr(), query.ptr());
    if (hit) {
        nb::object entry = nb::steal(hit);
        if (now - as_double(entry[0]) < ttl) {
            if (plain_dict) {  // most recently used goes last
                forget(cache, query);
                if (PyDict_SetItem(cache.ptr(), query.ptr(), entry.ptr()) < 0) throw nb::python_error();
            }
            return entry[1];
        }
    } else if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
    } else {
        throw nb::python_error();
    }

    PyObject *term_set = PySet_New(text::extract_concepts(query, 2).ptr());
    if (!term_set) throw nb::python_error();
    nb::object terms = nb::steal(term_set);
    nb::object vector = nb::list();
    if (has_embedding_provider(self)) {
        nb::object generated = query_vector(self, QueryVector::profile, query);
        if (truthy(generated)) vector = generated;
    }
    nb::dict profile;
    profile["terms"] = terms;
    profile["embedding"] = vector;

    // The cache is keyed by outside text: keep it bounded and free of dead entries.
    if (plain_dict) drop_expired(cache, now, ttl);
    cache[query] = nb::make_tuple(nb::float_(now), profile);
    if (plain_dict) trim_to(cache, int_arg_saturating(self.attr("_QUERY_CACHE_SIZE"), "_QUERY_CACHE_SIZE"));
    return profile;
}

// ---- temporal decay --------------------------------------------------------

constexpr long long kMicrosPerDay = 86400LL * 1000000LL;

long long days_from_civil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    long long era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = (unsigned)(y - era * 400);
    unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + (long long)doe - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int month_days(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

long long naive_micros(int y, int mo, int d, int h, int mi, int s, int us) {
    return days_from_civil(y, (unsigned)mo, (unsigned)d) * kMicrosPerDay +
           ((h * 60LL + mi) * 60LL + s) * 1000000LL + us;
}

// The form the system writes, "YYYY-MM-DDTHH:MM:SS[.ffffff]" (local time, no
// zone), read natively; every other text goes to the interpreter's parser.
bool parse_plain_timestamp(nb::handle text, long long &micros) {
    if (!PyUnicode_IS_ASCII(text.ptr())) return false;
    const char *s = (const char *)PyUnicode_DATA(text.ptr());  // ASCII text is its own bytes
    Py_ssize_t len = PyUnicode_GET_LENGTH(text.ptr());
    if (len != 19 && len != 26) return false;
    static const char shape[] = "dddd-dd-ddTdd:dd:dd.dddddd";
    for (Py_ssize_t i = 0; i < len; ++i) {
        if (shape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != shape[i]) return false;
    }
    auto num = [s](int at, int width) {
        int v = 0;
        for (int i = 0; i < width; ++i) v = v * 10 + (s[at + i] - '0');
        return v;
    };
    int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), sec = num(17, 2);
    int us = len == 26 ? num(20, 6) : 0;
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > month_days(y, mo) || h > 23 || mi > 59 || sec > 59) return false;
    micros = naive_micros(y, mo, d, h, mi, sec, us);
    return true;
}

long long floor_div(long long a, long long b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

double decay_from_days(double days) {
    double decay = 1.0 - days / 365.0;
    return decay > 0.1 ? decay : 0.1;
}

class TemporalDecay {
  public:
    double operator()(nb::handle record) {
        nb::object created = record_field(record, Field::created_at, nb::str(""));
        if (!truthy(created)) return 1.0;
        long long micros;
        if (PyUnicode_CheckExact(created.ptr()) && parse_plain_timestamp(created, micros))
            return decay_from_days((double)floor_div(local_now() - micros, kMicrosPerDay));
        return decay_by_interpreter(created);
    }

  private:
    bool have_now_ = false;
    long long now_ = 0;

    static nb::handle datetime_type() {
        static KeptImport dt("datetime", "datetime");
        return dt.get();
    }

    // The local wall clock, read once per search.
    long long local_now() {
        if (!have_now_) {
            nb::object n = datetime_type().attr("now")();
            auto field = [&n](const char *name) { return (int)int_arg(n.attr(name), name); };
            now_ = naive_micros(field("year"), field("month"), field("day"), field("hour"), field("minute"),
                                field("second"), field("microsecond"));
            have_now_ = true;
        }
        return now_;
    }

    // Any other text (zones, "Z", other ISO forms): the interpreter's parser
    // and clock in the value's own zone. Unreadable values do not age.
    static double decay_by_interpreter(nb::handle created) {
        try {
            nb::object text = created.attr("replace")("Z", "+00:00");
            nb::object parsed = datetime_type().attr("fromisoformat")(text);
            nb::object now = datetime_type().attr("now")(parsed.attr("tzinfo"));
            nb::object days = (now - parsed).attr("days");
            return decay_from_days(as_double(days));
        } catch (nb::python_error &e) {
            if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError) || e.matches(PyExc_OverflowError))
                return 1.0;
            throw;
        }
    }
};

// ---- graph search ------------------------------------------------------------

struct QueryShape {
    std::vector<nb::object> terms;  // as the profile lists them
    nb::object term_set;            // the same as a set, when the profile gave a set
    Py_ssize_t n_terms = 0;
    std::vector<double> vector;
    double norm = 0.0;
};

// Whether the query's vector is close to a node's: one more match.
bool embedding_match(const QueryShape &q, const double *values, size_t width, double node_norm) {
    if (q.vector.empty() || width != q.vector.size()) return false;
    return cosine_from_parts(dot(q.vector.data(), values, width), q.norm, node_norm) >= 0.5;
}

// The number of query terms among a node's tags, entities and key points,
// walking whichever side is smaller: a long query over many small nodes
// costs the nodes' terms, not the query's length per node.
long term_matches(const QueryShape &q, const nb::object &tags, const nb::object &entities,
                  const nb::object &key_points) {
    long matches = 0;
    if (q.terms.empty()) return 0;
    Py_ssize_t node_terms = 0;
    for (const nb::object *s : {&tags, &entities, &key_points}) {
        Py_ssize_t size = PyObject_Length(s->ptr());
        if (size < 0) throw nb::python_error();
        node_terms += size;
    }
    if (!q.term_set.is_valid() || (Py_ssize_t)q.terms.size() <= node_terms) {
        for (const nb::object &t : q.terms)
            for (const nb::object *s : {&tags, &entities, &key_points})
                if (contains(*s, t)) {
                    ++matches;
                    break;
                }
        return matches;
    }
    // Each node term counted once, in the first of the three sets holding it.
    const nb::object *sets[3] = {&tags, &entities, &key_points};
    for (int i = 0; i < 3; ++i)
        for (nb::handle t : *sets[i]) {
            nb::object term = nb::borrow(t);
            if (!contains(q.term_set, term)) continue;
            bool earlier = false;
            for (int e = 0; e < i && !earlier; ++e) earlier = contains(*sets[e], term);
            matches += !earlier;
        }
    return matches;
}

struct ScoreWeights {
    double concept_weight, density_weight, temporal_weight;
};

ScoreWeights score_weights(nb::handle self) {
    nb::object weights = self.attr("_graph_weights");
    return {as_double(weights.attr("score_concept_weight")), as_double(weights.attr("score_density_weight")),
            as_double(weights.attr("score_temporal_weight"))};
}

double composite(const ScoreWeights &w, double concept_similarity, double graph_density, double decay) {
    return w.concept_weight * concept_similarity + w.density_weight * graph_density + w.temporal_weight * decay;
}

nb::object graph_hit(nb::handle record, double score, long matches, nb::handle graph_density, double decay) {
    nb::dict hit;
    hit["memoria"] = record;
    hit["similaridade"] = nb::float_(score);
    hit["concept_matches"] = nb::int_(matches);
    hit["graph_density"] = graph_density;
    hit["temporal_decay"] = nb::float_(decay);
    hit["method"] = "graph";
    return nb::object(hit);
}

// The embedding method's answer when the graph has none: nothing matched, or
// what matched scored under the threshold. A memory saved as a summary alone
// matches a long query (its own text) by one point for its vector against
// all the query's words, which the threshold keeps out, while its meaning is
// the query's.
nb::object fallback_search(nb::handle self, nb::handle query, nb::handle threshold_in, nb::handle limit_in,
                           nb::handle allowed_ids) {
    return check_list_result(
        self.attr("_embedding_search")(query, threshold_in, limit_in, nb::arg("allowed_ids") = allowed_ids));
}

bool allowed(nb::handle allowed_ids, nb::handle record) {
    return allowed_ids.is_none() || contains(allowed_ids, record_field(record, Field::id));
}

// Over the built main graph: every node's density is already known.
nb::object search_built_graph(nb::handle self, const QueryShape &q, nb::handle query, nb::handle threshold_in,
                              nb::handle limit_in, nb::handle allowed_ids) {
    const Names &n = names();
    nb::object nodes = self.attr("conceptgraph").attr("nodes");
    struct Candidate {
        nb::object node;
        long matches;
    };
    std::vector<Candidate> candidates;
    VectorSweep sweep;
    for (nb::handle node : nodes.attr("values")()) {
        if (!allowed(allowed_ids, get_attr(node, n.memoria))) continue;
        long matches = term_matches(q, get_attr(node, n.tags), get_attr(node, n.entities), get_attr(node, n.key_points));
        if (!q.vector.empty()) {
            const CachedVector &v = vector_cache().get(get_attr(node, n.embedding));
            matches += embedding_match(q, v.values.data(), v.values.size(), v.norm);
        }
        if (matches > 0) candidates.push_back({nb::borrow(node), matches});
    }
    if (candidates.empty()) return fallback_search(self, query, threshold_in, limit_in, allowed_ids);

    const double threshold = float_arg(threshold_in);
    const ScoreWeights w = score_weights(self);
    TemporalDecay temporal_decay;
    struct Scored {
        const Candidate *candidate;
        nb::object record, density;
        double decay;
    };
    std::vector<Scored> kept;
    std::vector<double> scores;
    for (const Candidate &c : candidates) {
        double concept_similarity = (double)c.matches / (double)(q.n_terms ? q.n_terms : 1);
        nb::object density = get_attr(c.node, n.density);
        if (as_double(density) > 1.0) density = nb::float_(1.0);
        nb::object record = get_attr(c.node, n.memoria);
        double decay = temporal_decay(record);
        double score = composite(w, concept_similarity, as_double(density), decay);
        if (score >= threshold) {
            kept.push_back({&c, record, density, decay});
            scores.push_back(score);
        }
    }
    const Py_ssize_t limit = int_arg_saturating(limit_in, "limit");
    if (kept.empty() && limit != 0) return fallback_search(self, query, threshold_in, limit_in, allowed_ids);
    return rank_hits(scores, limit, [&](size_t i) {
        const Scored &s = kept[i];
        return graph_hit(s.record, scores[i], s.candidate->matches, s.density, s.decay);
    });
}

// The graph method's own ConceptGraph (not a stand-in Python put there),
// whose edges the records alone determine.
bool is_concept_graph(nb::handle graph) {
    // Looked up on each call: a reference kept for the process's life would
    // keep the class alive past the module's teardown.
    nb::object type = kvl::import_module("korvel.graph.conceptgraph").attr("ConceptGraph");
    return Py_TYPE(graph.ptr()) == (PyTypeObject *)type.ptr();
}

graph::EdgeWeights edge_weights(nb::handle graph) {
    return {as_double(graph.attr("similarity_threshold")), as_double(graph.attr("tag_weight")),
            as_double(graph.attr("entity_weight")), as_double(graph.attr("key_point_weight")),
            as_double(graph.attr("embedding_weight"))};
}

// Over a main graph that is not built: the same hits, bit for bit, from the
// records themselves. Matches come from the terms' posting lists; a
// candidate's density (the only value that needs its edges) is computed
// only while the candidate can still reach the kept head of the ranking.
nb::object search_records(nb::handle self, graph::RecordNodes &nodes, const graph::EdgeWeights &edge_w,
                          const QueryShape &q, nb::handle query, nb::handle threshold_in, nb::handle limit_in,
                          nb::handle allowed_ids) {
    const size_t n = nodes.size();
    std::vector<long> matches(n, 0);
    std::vector<uint32_t> counted_for(n, 0);  // the last query term that counted for the node
    uint32_t term_number = 0;
    for (const nb::object &t : q.terms) {
        ++term_number;
        for (int c = 0; c < 3; ++c)
            if (const std::vector<uint32_t> *holders = nodes.terms(c).holders(t))
                for (uint32_t p : *holders)
                    if (counted_for[p] != term_number) {
                        counted_for[p] = term_number;
                        ++matches[p];
                    }
    }
    const graph::VectorTable &vectors = nodes.vectors();
    std::vector<uint32_t> candidates;
    for (size_t p = 0; p < n; ++p) {
        if (!allowed(allowed_ids, nodes.record(p))) continue;
        matches[p] += embedding_match(q, vectors.values(p), vectors.width(p), vectors.norm(p));
        if (matches[p] > 0) candidates.push_back((uint32_t)p);
    }
    if (candidates.empty()) return fallback_search(self, query, threshold_in, limit_in, allowed_ids);

    const double threshold = float_arg(threshold_in);
    const Py_ssize_t limit = int_arg_saturating(limit_in, "limit");
    const ScoreWeights w = score_weights(self);
    TemporalDecay temporal_decay;
    const size_t k = candidates.size();
    std::vector<double> concept_similarity(k), decay(k), bound(k);
    bool bounded = limit >= 0;
    for (size_t c = 0; c < k; ++c) {
        concept_similarity[c] = (double)matches[candidates[c]] / (double)(q.n_terms ? q.n_terms : 1);
        decay[c] = temporal_decay(nodes.record(candidates[c]));
        // The graph density lies in [0, 1]: the score can be no higher.
        bound[c] = composite(w, concept_similarity[c], w.density_weight >= 0.0 ? 1.0 : 0.0, decay[c]);
        bounded = bounded && !std::isnan(bound[c]);
    }
    std::vector<size_t> order(k);
    for (size_t c = 0; c < k; ++c) order[c] = c;
    if (bounded)
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return bound[a] > bound[b]; });

    struct Scored {
        size_t candidate;
        double score, density;
    };
    std::vector<Scored> kept;
    for (size_t c : order) {
        if (bounded) {
            if (bound[c] < threshold) continue;
            // Stop once `limit` kept hits rank ahead of this candidate's best
            // possible score: they rank ahead of every later one too.
            Py_ssize_t ahead = 0;
            if ((Py_ssize_t)kept.size() >= limit)
                for (const Scored &s : kept)
                    ahead += s.score > bound[c] || (s.score == bound[c] && s.candidate < c);
            if (ahead >= limit) break;
        }
        double density = nodes.density(candidates[c], edge_w);
        double graph_density = density > 1.0 ? 1.0 : density;
        double score = composite(w, concept_similarity[c], graph_density, decay[c]);
        if (score >= threshold) kept.push_back({c, score, graph_density});
    }
    if (kept.empty() && limit != 0) return fallback_search(self, query, threshold_in, limit_in, allowed_ids);
    std::sort(kept.begin(), kept.end(), [](const Scored &a, const Scored &b) { return a.candidate < b.candidate; });
    std::vector<double> scores;
    for (const Scored &s : kept) scores.push_back(s.score);
    return rank_hits(scores, limit, [&](size_t i) {
        const Scored &s = kept[i];
        return graph_hit(nodes.record(candidates[s.candidate]), s.score, matches[candidates[s.candidate]],
                         nb::float_(s.density), decay[s.candidate]);
    });
}

// What graph recall derives from the records when the main graph is not
// built (their terms' posting lists and vectors), kept between searches on
// the repository while it reads the very same records, unchanged: every
// change the repository makes empties the query cache, and that drops this
// too; a change made through the backend by anyone else (another repository
// over it, a session hook's update in place) moves the backend's change
// count. The cyclic collector sees the records it holds, which may lead back
// to the repository.
class KeptRecordNodes {
  public:
    KeptRecordNodes(nb::handle records, nb::handle changes)
        : nodes_(std::make_unique<graph::RecordNodes>(records)), changes_(nb::borrow(changes)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records.ptr()); ++i)
            read_.push_back(PyList_GET_ITEM(records.ptr(), i));
    }

    // The same record objects (the nodes hold those they read, and a reload
    // takes records in as new objects) at the same change count of the
    // backend, read before the records were.
    bool read_from(nb::handle records, nb::handle changes) const {
        if (!nodes_ || !changes_.equal(changes)) return false;
        if ((size_t)PyList_GET_SIZE(records.ptr()) != read_.size()) return false;
        for (size_t i = 0; i < read_.size(); ++i)
            if (PyList_GET_ITEM(records.ptr(), (Py_ssize_t)i) != read_[i]) return false;
        return true;
    }

    graph::RecordNodes &nodes() { return *nodes_; }

    int traverse(visitproc visit, void *arg) const {
        if (nodes_)
            for (size_t p = 0; p < nodes_->size(); ++p) Py_VISIT(nodes_->record(p).ptr());
        return 0;
    }

    void clear() {
        nodes_.reset();
        read_.clear();
    }

  private:
    std::unique_ptr<graph::RecordNodes> nodes_;
    std::vector<PyObject *> read_;
    nb::object changes_;  // an int, or None for a backend that does not count
};

int kept_nodes_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    return nb::inst_ptr<KeptRecordNodes>(self)->traverse(visit, arg);
}

int kept_nodes_clear(PyObject *self) {
    if (nb::inst_ready(self)) nb::inst_ptr<KeptRecordNodes>(self)->clear();
    return 0;
}

PyType_Slot kept_nodes_slots[] = {{Py_tp_traverse, (void *)kept_nodes_traverse},
                                  {Py_tp_clear, (void *)kept_nodes_clear},
                                  {0, nullptr}};

// The kept nodes for these records, read at the backend's change count
// `changes`, made anew when they are not the ones kept; the returned object
// holds them while the caller uses them.
std::pair<nb::object, graph::RecordNodes *> record_nodes(nb::handle self, nb::handle records, nb::handle changes) {
    nb::object kept = nb::getattr(self, "_record_nodes", nb::none());
    if (nb::isinstance<KeptRecordNodes>(kept)) {
        KeptRecordNodes *held = nb::inst_ptr<KeptRecordNodes>(kept);
        if (held->read_from(records, changes)) return {kept, &held->nodes()};
    }
    kept = nb::cast(new KeptRecordNodes(records, changes), nb::rv_policy::take_ownership);
    self.attr("_record_nodes") = kept;
    return {kept, &nb::inst_ptr<KeptRecordNodes>(kept)->nodes()};
}

nb::object graph_search(nb::handle self, nb::handle query, nb::handle threshold_in, nb::handle limit_in,
                        nb::handle allowed_ids) {
    require_str(query, "query");
    float_arg(threshold_in);
    int_arg_saturating(limit_in, "limit");
    require_set(allowed_ids, "allowed_ids", true);
    const Names &n = names();

    nb::object profile = self.attr("_generate_query_profile")(query);
    nb::object query_vector_obj = profile.attr("get")(n.embedding, nb::list());
    nb::object terms_obj = profile.attr("get")(n.terms, nb::set());
    QueryShape q;
    for (nb::handle t : terms_obj) q.terms.push_back(nb::borrow(t));
    q.n_terms = PyObject_Length(terms_obj.ptr());
    if (q.n_terms < 0) throw nb::python_error();
    if (PyAnySet_Check(terms_obj.ptr())) q.term_set = terms_obj;
    read_vector(query_vector_obj, q.vector);
    require_finite(q.vector, "query_embedding");
    q.norm = norm(q.vector.data(), q.vector.size());

    // A graph that is not built is not built for one query: its hits come
    // from the records (a new process, or a graph gone stale).
    notice_backend_reload(self, true);
    nb::object graph = self.attr("_conceptgraph");
    if (truthy(self.attr("_graph_dirty")) && is_concept_graph(graph)) {
        RepoLock lock(self);  // the kept nodes' scratch serves one search at a time
        nb::object changes = nb::getattr(self.attr("_backend"), "_changes", nb::none());
        ScanRecords scan = scan_records(self, nb::none(), nb::none(), nb::none());
        auto [kept, nodes] = record_nodes(self, scan.records, changes);
        if (nodes->text_ids()) {
            nb::object hits =
                search_records(self, *nodes, edge_weights(graph), q, query, threshold_in, limit_in, allowed_ids);
            hand_out(hits, scan.lent);
            return hits;
        }
    }
    return search_built_graph(self, q, query, threshold_in, limit_in, allowed_ids);
}

}  // namespace

void bind_graph_search(RepoClass &cls) {
    nb::class_<KeptRecordNodes>(cls, "_KeptRecordNodes", nb::type_slots(kept_nodes_slots),
                                "What graph recall derived from the records, kept between searches.");
    cls.attr("_QUERY_CACHE_SIZE") = 256;
    cls.def("_generate_query_profile", &generate_query_profile, nb::arg("query").none(),
            "The query's concepts and vector, cached per query text for `_query_cache_ttl` seconds.");
    cls.def("_graph_search", &graph_search, nb::arg("query").none(), nb::arg("threshold").none(),
            nb::arg("limit").none(), nb::arg("allowed_ids").none() = nb::none(),
            "Graph hits scored by concept overlap, density and recency; embedding hits when none reaches the "
            "threshold.");
}

}  // namespace kvl::repository
