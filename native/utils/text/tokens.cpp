// Token counting: an optional BPE counter when one is installed, else an
// estimate of one token per four characters.
#include "utils/text/bindings.hpp"
#include "common/args.hpp"

namespace kvl::text {

namespace {

constexpr const char *kCounterModule = "tiktoken";
constexpr const char *kFallbackEncoding = "cl100k_base";

// The counter module, or null when it is not installed. Set once at load and
// kept for the life of the process.
PyObject *g_counter = nullptr;

// Only a failed import means "no counter"; any other error while the counter
// loads fails the loading of this module.
bool load_counter() {
    g_counter = PyImport_ImportModule(kCounterModule);
    if (g_counter) return true;
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw nb::python_error();
    PyErr_Clear();
    return false;
}

// The counter's encoding for the model, or its fallback encoding for a model
// it does not know (it signals those by KeyError). Null when it cannot load an
// encoding at all: its data is fetched on first use, which fails offline, and
// the estimate then serves instead.
nb::object encoding_for(nb::handle model) {
    nb::handle counter(g_counter);
    try {
        try {
            return counter.attr("encoding_for_model")(model);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_KeyError)) throw;
        }
        return counter.attr("get_encoding")(kFallbackEncoding);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return nb::object();
}

Py_ssize_t estimate(Py_ssize_t chars) { return chars / 4 + 1; }

Py_ssize_t count_text(nb::handle text, nb::handle model) {
    require_str(text, "text");
    Py_ssize_t chars = PyUnicode_GET_LENGTH(text.ptr());
    if (chars == 0) return 0;
    if (!g_counter) return estimate(chars);
    nb::object encoding = encoding_for(model);
    if (!encoding.is_valid()) return estimate(chars);
    nb::object tokens = encoding.attr("encode")(text);
    Py_ssize_t n = PyObject_Length(tokens.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

Py_ssize_t count_tokens(nb::handle text, nb::handle model) {
    require_str(text, "text");
    require_str(model, "model");
    return count_text(text, model);
}

Py_ssize_t count_messages_tokens(nb::handle messages, nb::handle model) {
    require_list(messages, "messages");
    require_str(model, "model");
    static PyObject *content_key = PyUnicode_InternFromString("content");
    nb::str empty("");
    Py_ssize_t total = 0;
    // The list is re-read on every step: a message's own get() may change it.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(messages.ptr()); ++i) {
        nb::object message = nb::borrow(PyList_GET_ITEM(messages.ptr(), i));
        nb::object content = message.attr("get")(nb::handle(content_key), empty);
        total += count_text(content, model);
    }
    return total;
}

}  // namespace

void bind_tokens(nb::module_ &m) {
    m.attr("TOKEN_COUNTER_AVAILABLE") = nb::bool_(load_counter());
    m.def("count_tokens", &count_tokens, nb::arg("text").none(), nb::arg("model").none() = "gpt-4o",
          "Number of language-model tokens in text (an estimate when no BPE counter is installed).");
    m.def("count_messages_tokens", &count_messages_tokens, nb::arg("messages").none(),
          nb::arg("model").none() = "gpt-4o", "Sum of count_tokens over the 'content' of each message.");
}

}  // namespace kvl::text
