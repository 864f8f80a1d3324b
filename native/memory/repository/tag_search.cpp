// The tag and entity methods: a record scores the share of query words that
// equal one of its items' normalised tokens (the whole item, or a part of it
// split at hyphens, underscores and blanks).
#include "memory/repository/search.hpp"
#include "common/pyimport.hpp"
#include "utils/text/text.hpp"

#include <cstdint>
#include <vector>

namespace kvl::repository {

namespace {

bool is_token_separator(Py_UCS4 ch) { return ch == '-' || ch == '_' || Py_UNICODE_ISSPACE(ch); }

// normalize_term of every non-empty part of item split at [-_\s]+, in order.
template <typename Fn> void for_each_part(nb::handle item, Fn &&fn) {
    PyObject *s = item.ptr();
    Py_ssize_t len = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    Py_ssize_t start = 0;
    for (Py_ssize_t i = 0; i <= len; ++i) {
        if (i < len && !is_token_separator(PyUnicode_READ(kind, data, i))) continue;
        if (i > start) {
            PyObject *part = PyUnicode_Substring(s, start, i);
            if (!part) throw nb::python_error();
            fn(text::normalize_term(nb::steal(part)));
        }
        start = i + 1;
    }
}

nb::set field_item_tokens(nb::handle item) {
    require_str(item, "item");
    nb::set tokens;
    tokens.add(item);
    for_each_part(item, [&](nb::str token) {
        if (PyUnicode_GET_LENGTH(token.ptr()) > 0) tokens.add(token);
    });
    return tokens;
}

// Items recur across records and across searches; normalising is a pure
// function of the text, so each distinct item's tokens are worked out once and
// kept as small integers. Token ids index `token_ids`, item entries `items`.
class TokenMemo {
  public:
    using Tokens = std::vector<uint32_t>;

    // A search in progress; entries handed out stay valid until every
    // search (other threads' included, when record access ran Python code)
    // has ended. Memory is bounded by starting afresh between searches.
    class Session {
      public:
        explicit Session(TokenMemo &memo) : memo_(memo) {
            if (memo_.active_++ == 0 && memo_.items_.size() > kMaxItems) {
                memo_.items_.clear();
                memo_.item_index_.clear();
                memo_.token_ids_.clear();
            }
        }
        ~Session() { --memo_.active_; }

      private:
        TokenMemo &memo_;
    };

    // The entry of one raw item (normalize_term is applied here, with its
    // argument check naming `term`).
    size_t item_entry(nb::handle raw) {
        require_str(raw, "term");
        PyObject *found = PyDict_GetItemWithError(item_index_.ptr(), raw.ptr());
        if (found) return PyLong_AsSize_t(found);
        if (PyErr_Occurred()) throw nb::python_error();
        Tokens tokens;
        nb::str normalised = text::normalize_term(raw);
        if (PyUnicode_GET_LENGTH(normalised.ptr()) > 0) {
            add_unique(tokens, intern(normalised));
            for_each_part(normalised, [&](nb::str part) {
                if (PyUnicode_GET_LENGTH(part.ptr()) > 0) add_unique(tokens, intern(part));
            });
        }
        items_.push_back(std::move(tokens));
        item_index_[raw] = nb::int_(items_.size() - 1);
        return items_.size() - 1;
    }

    const Tokens &tokens(size_t entry) const { return items_[entry]; }

    // The id of a token, or -1 when no item has produced it.
    int64_t lookup(nb::handle token) const {
        PyObject *found = PyDict_GetItemWithError(token_ids_.ptr(), token.ptr());
        if (found) return (int64_t)PyLong_AsSize_t(found);
        if (PyErr_Occurred()) throw nb::python_error();
        return -1;
    }

  private:
    static constexpr size_t kMaxItems = 200000;
    std::vector<Tokens> items_;
    nb::dict item_index_, token_ids_;
    int active_ = 0;

    uint32_t intern(nb::handle token) {
        int64_t id = lookup(token);
        if (id >= 0) return (uint32_t)id;
        uint32_t fresh = (uint32_t)PyDict_GET_SIZE(token_ids_.ptr());
        token_ids_[token] = nb::int_(fresh);
        return fresh;
    }
    static void add_unique(Tokens &tokens, uint32_t id) {
        for (uint32_t t : tokens)
            if (t == id) return;
        tokens.push_back(id);
    }
};

TokenMemo &memo() {
    static TokenMemo *m = new TokenMemo();
    return *m;
}

nb::object field_search(nb::handle self, nb::handle query, nb::handle threshold_in, nb::handle limit_in,
                        nb::handle field, nb::handle method_name, nb::handle allowed_ids, nb::handle memories_in) {
    require_str(query, "query");
    double threshold = float_arg(threshold_in);
    Py_ssize_t limit = int_arg_saturating(limit_in, "limit");
    require_str(field, "field");
    require_str(method_name, "method_name");
    require_set(allowed_ids, "allowed_ids", true);
    require_list(memories_in, "memories", true);

    std::vector<nb::str> query_words;
    for (nb::handle part : query.attr("lower")().attr("split")()) {
        nb::str word = text::normalize_term(part);
        if (PyUnicode_GET_LENGTH(word.ptr()) > 0) query_words.push_back(word);
    }
    if (query_words.empty()) return nb::list();
    nb::object memories = memories_in.is_none() ? check_list_result(self.attr("memories")) : nb::borrow(memories_in);

    // First every record's items are resolved (which may mint new token ids),
    // then the query words are looked up against the complete vocabulary.
    TokenMemo &memo_ = memo();
    TokenMemo::Session session(memo_);
    std::vector<nb::object> records;
    std::vector<size_t> entries, record_end;
    for (nb::handle record : memories) {
        if (!allowed_ids.is_none() && !contains(allowed_ids, record_field(record, Field::id))) continue;
        nb::object items = record_value(record, field.ptr(), nb::list());
        if (PyList_CheckExact(items.ptr())) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i)
                entries.push_back(memo_.item_entry(PyList_GET_ITEM(items.ptr(), i)));
        } else {
            for (nb::handle item : items) entries.push_back(memo_.item_entry(item));
        }
        records.push_back(nb::borrow(record));
        record_end.push_back(entries.size());
    }
    std::vector<int64_t> word_ids;
    for (const nb::str &word : query_words) word_ids.push_back(memo_.lookup(word));

    std::vector<size_t> hit_records;
    std::vector<double> scores;
    std::vector<char> matched(word_ids.size());
    size_t begin = 0;
    for (size_t r = 0; r < records.size(); begin = record_end[r++]) {
        std::fill(matched.begin(), matched.end(), 0);
        for (size_t e = begin; e < record_end[r]; ++e)
            for (uint32_t token : memo_.tokens(entries[e]))
                for (size_t w = 0; w < word_ids.size(); ++w) matched[w] |= word_ids[w] == (int64_t)token;
        long matches = 0;
        for (char m : matched) matches += m;
        if (matches == 0) continue;
        double score = (double)matches / (double)word_ids.size();
        if (score >= threshold) {
            hit_records.push_back(r);
            scores.push_back(score);
        }
    }
    return rank_hits(scores, limit, [&](size_t i) {
        nb::dict hit;
        hit["memoria"] = records[hit_records[i]];
        hit["similaridade"] = nb::float_(scores[i]);
        hit["method"] = method_name;
        return nb::object(hit);
    });
}

// _tag_search / _entity_search: the field searched names the hits' method.
template <const char *FieldName> nb::object named_field_search(nb::handle self, nb::handle query, nb::handle threshold,
                                                          nb::handle limit, nb::handle allowed_ids,
                                                          nb::handle memories) {
    require_str(query, "query");
    float_arg(threshold);
    int_arg_object(limit, "limit");
    require_set(allowed_ids, "allowed_ids", true);
    require_list(memories, "memories", true);
    nb::str field(FieldName);
    return self.attr("_field_search")(query, threshold, limit, field, field, nb::arg("allowed_ids") = allowed_ids,
                                      nb::arg("memories") = memories);
}

constexpr char kTags[] = "tags";
constexpr char kEntities[] = "entities";

}  // namespace

void bind_tag_search(nb::module_ &m, RepoClass &cls) {
    m.attr("_FIELD_TOKEN_SPLIT") = kvl::import_module("re").attr("compile")("[-_\\s]+");
    m.def("_field_item_tokens", &field_item_tokens, nb::arg("item").none(),
          "The tokens of a normalised item: the item itself and each normalised part of it.");
    cls.def("_field_search", &field_search, nb::arg("query").none(), nb::arg("threshold").none(),
            nb::arg("limit").none(), nb::arg("field").none(), nb::arg("method_name").none(),
            nb::arg("allowed_ids").none() = nb::none(), nb::arg("memories").none() = nb::none(),
            "Hits whose list under `field` holds the query words, scored by the share of words matched.");
    for (auto [name, fn] : {std::pair{"_tag_search", &named_field_search<kTags>},
                            std::pair{"_entity_search", &named_field_search<kEntities>}})
        cls.def(name, fn, nb::arg("query").none(), nb::arg("threshold").none(), nb::arg("limit").none(),
                nb::arg("allowed_ids").none() = nb::none(), nb::arg("memories").none() = nb::none());
}

}  // namespace kvl::repository
