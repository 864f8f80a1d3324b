// Search hits rendered as background context for a language model: "text",
// "json", "toon" (falling back to JSON) and "raw" (the first assistant turn).
#include "common/args.hpp"
#include "common/pyimport.hpp"
#include "common/pyfloat.hpp"
#include "common/pyseq.hpp"
#include "memory/repository/outputs.hpp"

#include <cmath>
#include <string>

namespace kvl::repository {
namespace {

// Each text render opens with this header and ends with kTextClosing. format_as_text emits both
// even for an empty list. format_background never gets that far, because it returns "" for an
// empty list first.
constexpr const char *kTextHeader = "\n\n\xF0\x9F\xA7\xA0 BACKGROUND MEMORY (relevant conversations from previous sessions):\n";
constexpr const char *kTextClosing = "\nUse this information as additional context for more personalized responses.\n";
// The same separator is published to Python as _RAW_DELIMITER when the class is bound, so Python
// code and format_as_raw split on one value.
constexpr const char *kRawDelimiter = "\n\n---\n\n";

// Works like mapping[key]: a missing key raises the mapping's own error. Unlike record_get, there
// is no fallback, so every hit given to the text, JSON and TOON formats must carry "memoria" and
// "similaridade".
nb::object item(nb::handle mapping, const char *key) {
    nb::object k = nb::str(key);
    PyObject *v = PyObject_GetItem(mapping.ptr(), k.ptr());
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

// Appends a str as UTF-8; lone surrogates (which JSON escapes can put into
// stored texts) pass through and come back out of to_pystr unchanged.
void append_str(std::string &out, nb::handle text) { out.append(TextBytes(text, TextBytes::Form::escaped).view()); }

// "surrogatepass" mirrors the escaped form used by append_str. A lone surrogate written into the
// buffer decodes back to the same code point instead of raising.
nb::str to_pystr(const std::string &s) {
    PyObject *text = PyUnicode_DecodeUTF8(s.data(), (Py_ssize_t)s.size(), "surrogatepass");
    if (!text) throw nb::python_error();
    return nb::steal<nb::str>(text);
}

// str(value), as f-strings and str() write it.
void append_text_of(std::string &out, nb::handle value) {
    // An exact str skips the str() call. Subclasses and other values go through str(), as an
    // f-string would.
    if (PyUnicode_CheckExact(value.ptr())) return append_str(out, value);
    append_str(out, nb::str(value));
}

// ", ".join(items): the interpreter's own join, with its errors for None or
// items that are not text.
void append_joined(std::string &out, nb::handle items) {
    // The separator is placed only between items, so ["a", "b"] gives "a, b". An empty list gives
    // nothing, leaving "Tags: " bare.
    PyObject *joined = PyUnicode_Join(nb::str(", ").ptr(), items.ptr());
    if (!joined) throw nb::python_error();
    append_str(out, nb::steal(joined));
}

// format(score, ".3f")
void append_fixed3(std::string &out, nb::handle score) {
    // A plain float is formatted natively to three places. Anything else (int, Decimal, a float
    // subclass) goes through the interpreter's format(), so 1 becomes "1.000".
    if (PyFloat_CheckExact(score.ptr())) return append_fixed(out, PyFloat_AS_DOUBLE(score.ptr()), 3);
    PyObject *text = PyObject_Format(score.ptr(), nb::str(".3f").ptr());
    if (!text) throw nb::python_error();
    append_str(out, nb::steal(text));
}

nb::str format_as_text(nb::object self, nb::handle results) {
    require_list(results, "results");
    std::string out = kTextHeader;
    // These fallbacks are built once and shared by every hit whose record lacks the key.
    nb::object no_summary = nb::str("No summary"), na = nb::str("N/A"), empty = nb::list();
    size_t number = 0;
    for (nb::handle hit : results) {
        nb::object record = item(hit, "memoria");
        nb::object score = item(hit, "similaridade");
        // The pre-increment numbers hits from 1, so the first line reads "\n1. ".
        out += "\n" + std::to_string(++number) + ". ";
        append_text_of(out, record_get(record, "summary", no_summary));
        out += "\n   Tags: ";
        append_joined(out, record_get(record, "tags", empty));
        out += "\n   Entities: ";
        append_joined(out, record_get(record, "entities", empty));
        out += "\n   Sentiment: ";
        append_text_of(out, record_get(record, "sentiment", na));
        out += "\n   Relevance: ";
        append_fixed3(out, score);
        out += "\n";
    }
    out += kTextClosing;
    return to_pystr(out);
}

// What a model reading the context has no use for: the summary vector and
// the calibration the vectors were made under.
const char *const CONTEXT_HIDDEN_KEYS[] = {"embedding", CALIBRATION_KEY};

// equal() can run a key's own __eq__. That is why context_item uses this only on the path that
// compares owned pairs.
bool hidden_from_context(nb::handle key) {
    for (const char *name : CONTEXT_HIDDEN_KEYS)
        if (key.equal(nb::handle(interned(name)))) return true;
    return false;
}

// The hit's record without the hidden keys, with `relevance` set to `relevance`.
nb::dict context_item(nb::handle record, nb::handle relevance) {
    nb::dict copy;
    // The fast path needs a real dict with only text keys. PyDict_Pop with a null result slot just
    // drops the key and does not fail when the key is absent.
    if (PyDict_Check(record.ptr()) && has_only_text_keys(record)) {
        // Comparing and storing text keys runs no Python code.
        PyObject *made = PyDict_Copy(record.ptr());
        if (!made) throw nb::python_error();
        copy = nb::steal<nb::dict>(made);
        for (const char *name : CONTEXT_HIDDEN_KEYS)
            if (PyDict_Pop(copy.ptr(), interned(name), nullptr) < 0) throw nb::python_error();
    } else {
        // A key's __eq__ may change the record: compare owned pairs.
        nb::object pairs = PyDict_Check(record.ptr()) ? nb::object(dict_items_snapshot(record))
                                                      : nb::object(record.attr("items")());
        for (nb::handle pair : pairs) {
            nb::object key = pair[0];
            if (!hidden_from_context(key)) copy[key] = pair[1];
        }
    }
    // Set after the copy, so it overrides any "relevance" key the record already had.
    copy["relevance"] = relevance;
    return copy;
}

nb::list context_items(nb::handle results, bool round_relevance) {
    nb::list items;
    // round is looked up once per call and used only for scores that are not exact floats.
    nb::object round = kvl::import_module("builtins").attr("round");
    for (nb::handle hit : results) {
        nb::object record = item(hit, "memoria");
        nb::object score = item(hit, "similaridade");
        // Only the TOON path rounds, to three places. A float uses py_round; an int or Decimal
        // uses round(score, 3). JSON keeps the scores at full precision.
        if (round_relevance)
            score = PyFloat_CheckExact(score.ptr()) ? nb::float_(py_round(PyFloat_AS_DOUBLE(score.ptr()), 3))
                                                    : round(score, 3);
        items.append(context_item(record, score));
    }
    return items;
}

nb::object format_as_json(nb::object self, nb::handle results) {
    require_list(results, "results");
    // The relevance values are the raw similaridade values, unrounded.
    return json_text(context_items(results, false));
}

nb::object format_as_toon(nb::object self, nb::handle results) {
    require_list(results, "results");
    // Dispatches through the instance, so an override of _format_as_json is what the fallback
    // returns.
    auto fall_back_to_json = [&] {
        module_attr("_warn_toon_fallback_once")();
        return self.attr("_format_as_json")(results);
    };
    // Both flags are read from the module on every call. Either one being falsy skips encoding
    // entirely.
    if (!truthy(module_attr("TOON_AVAILABLE")) || !truthy(module_attr("TOON_FUNCTIONAL")))
        return fall_back_to_json();
    nb::list items = context_items(results, true);
    try {
        return module_attr("toon_encode")(items);
    } catch (nb::python_error &e) {
        // A ValueError becomes the JSON context only when that JSON itself has no UTF-8 form.
        // Otherwise the throw below re-raises the original ValueError, since it is not a
        // NotImplementedError.
        if (e.matches(PyExc_ValueError)) {
            // The encoder refuses text without a UTF-8 form (a lone surrogate,
            // which a memory file may hold): such hits read as the JSON
            // context renders them.
            nb::object json = self.attr("_format_as_json")(results);
            if (!has_utf8_form(json)) return json;
        }
        // Only NotImplementedError reaches the warned JSON fallback. Every other error propagates.
        if (!e.matches(PyExc_NotImplementedError)) throw;
    }
    return fall_back_to_json();
}

nb::str format_as_raw(nb::object self, nb::handle results) {
    require_list(results, "results");
    nb::object empty_dict = nb::dict(), empty_list = nb::list(), empty_text = nb::str("");
    nb::str assistant("assistant");
    nb::list slots;
    for (nb::handle hit : results) {
        // record_get tolerates a missing key, so here a hit without "memoria", or with a falsy
        // one, still yields an empty slot.
        nb::object record = record_get(hit, "memoria");
        if (!truthy(record)) record = empty_dict;
        nb::object turns = record_get(record, "conversation");
        if (!truthy(turns)) turns = empty_list;
        nb::object slot = empty_text;
        // Only a real list of turns is scanned, and only dict turns are considered. The first
        // assistant turn ends the scan even when its content is empty.
        if (PyList_Check(turns.ptr())) {
            for (nb::handle turn : turns) {
                if (!PyDict_Check(turn.ptr())) continue;
                if (!record_get(turn, "role").equal(assistant)) continue;
                nb::object content = record_get(turn, "content");
                if (truthy(content)) slot = content;
                break;
            }
        }
        // Every hit adds a slot, even an empty one. For hits with contents "a", none and "c", the
        // result is "a\n\n---\n\n\n\n---\n\nc".
        slots.append(slot);
    }
    // The join raises if any content is not a str.
    PyObject *joined = PyUnicode_Join(nb::str(kRawDelimiter).ptr(), slots.ptr());
    if (!joined) throw nb::python_error();
    return nb::steal<nb::str>(joined);
}

bool is_format(nb::handle name, const char *expected) {
    int eq = PyObject_RichCompareBool(name.ptr(), nb::str(expected).ptr(), Py_EQ);
    if (eq < 0) throw nb::python_error();
    return eq;
}

nb::object format_background(nb::object self, nb::handle results, nb::handle format) {
    require_list(results, "results");
    require_str(format, "format", true);
    // Returns before the format is resolved, so output_format is not read for an empty list.
    if (PyList_GET_SIZE(results.ptr()) == 0) return nb::str("");
    // None or "" selects self.output_format. Any name other than text, toon or raw renders as
    // JSON.
    nb::object name = truthy(format) ? nb::borrow(format) : nb::object(self.attr("output_format"));
    const char *formatter = is_format(name, "text")   ? "_format_as_text"
                            : is_format(name, "toon") ? "_format_as_toon"
                            : is_format(name, "raw")  ? "_format_as_raw"
                                                      : "_format_as_json";
    return self.attr(formatter)(results);
}

nb::object format_for_llm(nb::object self, nb::handle results, nb::handle format) {
    require_list(results, "results");
    require_str(format, "format", true);
    // Goes through the attribute, so an override of format_background is honoured.
    return self.attr("format_background")(results, format);
}

size_t char_count(nb::handle text) {
    // For a str this counts code points, not UTF-8 bytes.
    Py_ssize_t n = PyObject_Length(text.ptr());
    if (n < 0) throw nb::python_error();
    return (size_t)n;
}

std::string one_decimal_percent(double x) {
    std::string text;
    append_fixed(text, x, 1);
    return text + "%";
}

nb::dict get_token_estimate(nb::object self, nb::handle results) {
    require_list(results, "results");
    size_t json_chars = char_count(self.attr("_format_as_json")(results));
    size_t text_chars = char_count(self.attr("_format_as_text")(results));
    nb::dict estimate;
    // Integer division: 10 characters give 2 tokens, and 3 characters give 0.
    estimate["json"] = json_chars / 4;
    estimate["text"] = text_chars / 4;
    estimate["json_chars"] = json_chars;
    estimate["text_chars"] = text_chars;
    // Only TOON_AVAILABLE is checked. If encoding is not functional, _format_as_toon returns JSON,
    // and the saving comes out as 0.0%.
    if (truthy(module_attr("TOON_AVAILABLE"))) {
        size_t toon_chars = char_count(self.attr("_format_as_toon")(results));
        size_t json_tokens = json_chars / 4, toon_tokens = toon_chars / 4;
        // For example, 400 JSON tokens against 300 TOON tokens gives 25.0. A longer TOON text
        // gives a negative figure, and 0 JSON tokens gives 0.0.
        double saving = json_tokens > 0 ? ((double)json_tokens - (double)toon_tokens) / (double)json_tokens * 100.0 : 0.0;
        estimate["toon"] = toon_tokens;
        estimate["toon_chars"] = toon_chars;
        estimate["savings_toon_vs_json"] = nb::str(one_decimal_percent(saving).c_str());
    }
    return estimate;
}

}  // namespace

void bind_context_format(RepoClass &cls) {
    // .none() lets None through to require_list, so a None results argument is rejected there with
    // its own message.
    cls.def("format_background", &format_background, nb::arg("results").none(), nb::arg("format").none() = nb::none(),
            "Search hits as context text in the given format, else in output_format.");
    cls.def("format_for_llm", &format_for_llm, nb::arg("results").none(), nb::arg("format").none() = nb::none(),
            "Same as format_background.");
    cls.def("_format_as_text", &format_as_text, nb::arg("results").none());
    cls.def("_format_as_json", &format_as_json, nb::arg("results").none());
    cls.def("_format_as_toon", &format_as_toon, nb::arg("results").none());
    cls.attr("_RAW_DELIMITER") = kRawDelimiter;
    cls.def("_format_as_raw", &format_as_raw, nb::arg("results").none());
    cls.def("get_token_estimate", &get_token_estimate, nb::arg("results").none(),
            "Character counts and estimated tokens (characters / 4) of the context formats.");
}

}  // namespace kvl::repository
