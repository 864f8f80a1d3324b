// Calls into the embedding provider, and the identifier tokens and text that
// feed the second vector of identifier preservation.
#include "memory/repository/store.hpp"
#include "memory/repository/identifier_scan.hpp"

namespace kvl::repository {

// Strict mode passes strict=True; a provider that does not know the keyword
// answers with a TypeError mentioning "strict", and is asked once more without it.
static nb::object call_generator(nb::handle fn, nb::handle arg, nb::handle strict) {
    // When strict is falsy the provider is called with the argument alone, so the keyword is never
    // sent.
    if (!truthy(strict)) return fn(arg);
    try {
        return fn(arg, nb::arg("strict") = true);
    } catch (nb::python_error &e) {
        // An exception of another type, or a TypeError whose text lacks "strict", propagates
        // unchanged.
        if (!e.matches(PyExc_TypeError)) throw;
        nb::str text = nb::str(e.value());
        if (!truthy(text.attr("__contains__")("strict"))) throw;
    }
    // Reached only when the retry condition held; a failure of this second call is not caught
    // here.
    return fn(arg);
}

static nb::object embed_with(nb::handle self, const char *method, nb::handle input, nb::handle strict) {
    // Strict is turned into a Python bool before the call, so the generator sees True or False
    // rather than the caller's object.
    bool strict_on = truthy(strict);
    nb::object fn = self.attr("embedding_generator").attr(method);
    // The call goes through the instance's _call_generator attribute, and its result is passed to
    // check_exact_list_result before being returned.
    return check_exact_list_result(self.attr("_call_generator")(fn, input, nb::bool_(strict_on)));
}

static nb::str identifier_embedding_text(nb::handle summary, nb::handle identifiers) {
    require_str(summary, "summary");
    require_list(identifiers, "identifiers");
    // An empty identifier list gives an empty string even when the summary has text, so no text is
    // built from the summary alone.
    if (PyList_GET_SIZE(identifiers.ptr()) == 0) return nb::str("");
    PyObject *joined = PyUnicode_Join(nb::str(" ").ptr(), identifiers.ptr());
    // The join raises when any identifier is not a str.
    if (!joined) throw nb::python_error();
    nb::str ids = nb::steal<nb::str>(joined);
    // For example, summary "" with ["Foo", "bar_id"] gives "Foo bar_id"; summary " notes " gives
    // "notes  Foo bar_id" after the strip.
    if (PyUnicode_GET_LENGTH(summary.ptr()) == 0) return ids;
    nb::object text = nb::borrow<nb::str>(summary) + nb::str(" ") + ids;
    return nb::borrow<nb::str>(text.attr("strip")());
}

// Assistant turns of the conversation, or the summary when none gave a text.
static nb::list identifier_source_texts(nb::handle data) {
    nb::list texts;
    nb::object conversation = record_get(data, "conversation");
    // A missing or non-list conversation contributes no turns.
    if (truthy(conversation) && PyList_Check(conversation.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(conversation.ptr()); ++i) {
            nb::object turn = nb::borrow(PyList_GET_ITEM(conversation.ptr(), i));
            if (!PyDict_Check(turn.ptr())) continue;
            if (!record_get(turn, "role").equal(nb::str("assistant"))) continue;
            nb::object content = record_get(turn, "content");
            if (truthy(content)) texts.append(content);
        }
    }
    // The summary is used only when no assistant turn gave any content.
    if (nb::len(texts) == 0) {
        nb::object summary = record_get(data, "summary");
        if (truthy(summary)) texts.append(summary);
    }
    return texts;
}

static nb::list extract_identifiers(nb::handle self, nb::handle data) {
    require_dict(data, "data");
    nb::list kept;
    nb::object pattern = self.attr("_identifier_pattern");
    // With preservation off or no compiled pattern, the result is an empty list and no text is
    // read.
    if (!truthy(self.attr("preserve_identifiers")) || pattern.is_none()) return kept;
    nb::list texts = identifier_source_texts(data);
    if (nb::len(texts) == 0) return kept;
    // The texts are joined with newlines into one string that is searched once.
    PyObject *joined = PyUnicode_Join(nb::str("\n").ptr(), texts.ptr());
    if (!joined) throw nb::python_error();
    nb::object text = nb::steal(joined);
    // findall gives the whole match without groups, the group with one, and a
    // tuple of groups (unmatched ones empty) with several.
    nb::object matches =
        is_default_identifier_pattern(pattern) ? find_default_identifiers(text) : pattern.attr("findall")(text);
    nb::set seen;
    for (nb::handle match : matches) {
        nb::object token = nb::borrow(match);
        // The first non-empty group of a tuple becomes the token; a tuple whose groups are all
        // empty becomes "" and is skipped.
        if (PyTuple_Check(match.ptr())) {
            token = nb::str("");
            for (nb::handle group : match) {
                if (truthy(group)) {
                    token = nb::borrow(group);
                    break;
                }
            }
        }
        // For example, the matches "Foo", "Foo", ("", "bar") keep ["Foo", "bar"], in the order
        // they first appear.
        if (!truthy(token) || seen.contains(token)) continue;
        seen.add(token);
        kept.append(token);
    }
    return kept;
}

void bind_embedding_calls(RepoClass &cls) {
    // It is bound as static, so _call_generator takes (fn, arg, strict) without self.
    cls.def_static("_call_generator", &call_generator, nb::arg("fn").none(), nb::arg("arg").none(),
                   nb::arg("strict").none());
    cls.def(
        "_embed",
        [](nb::handle self, nb::handle text, nb::handle strict) {
            // The input type is checked before the provider's method is looked up.
            require_str(text, "text");
            return embed_with(self, "generate", text, strict);
        },
        nb::arg("text").none(), nb::arg("strict").none());
    cls.def(
        "_embed_batch",
        [](nb::handle self, nb::handle texts, nb::handle strict) {
            require_list(texts, "texts");
            return embed_with(self, "generate_batch", texts, strict);
        },
        nb::arg("texts").none(), nb::arg("strict").none());
    cls.def(
        "_compute_identifier_embedding_text",
        [](nb::handle self, nb::handle summary, nb::handle identifiers) {
            return identifier_embedding_text(summary, identifiers);
        },
        nb::arg("summary").none(), nb::arg("identifiers").none());
    cls.def("_extract_identifiers", &extract_identifiers, nb::arg("data").none());
}

}  // namespace kvl::repository
