// The hook entry: reads the payload on standard input, runs the event's
// handler, writes the recall on standard output. A hook must never break the
// agent's session, so every path ends with status 0 and failures become lines
// on standard error.
#include "sessionhooks/hooks.hpp"
#include "common/args.hpp"
#include "common/json_read.hpp"
#include "common/one_line.hpp"
#include "common/utf8.hpp"

namespace kvl::hooks {

namespace {

// Payloads are a few kilobytes; anything past this is not a hook payload and
// is not read further.
constexpr Py_ssize_t MAX_PAYLOAD_BYTES = 8 << 20;

enum class Payload { Parsed, Rejected };

// The cyclic collector rests while a handler runs: a hook makes no cycles
// worth collecting in its short life, and every collection would walk the
// whole store it loaded once more. It is switched back on (when it was on)
// on every way out.
class CollectorPause {
  public:
    CollectorPause() : was_enabled_(PyGC_Disable() == 1) {}
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPause(const CollectorPause &) = delete;
    CollectorPause &operator=(const CollectorPause &) = delete;

  private:
    bool was_enabled_;
};

// Reads and parses standard input; a failure is reported and Rejected.
Payload read_payload(nb::object &payload) {
    try {
        nb::object in = module_attr("sys", "stdin");
        nb::object data = in.is_none() ? nb::bytes("", 0) : nb::object();
        if (!data.is_valid()) {
            PyObject *buffer = PyObject_GetAttrString(in.ptr(), "buffer");
            if (!buffer) PyErr_Clear();
            nb::object source = buffer ? nb::steal(buffer) : in;
            data = source.attr("read")(MAX_PAYLOAD_BYTES + 1);
        }
        Py_ssize_t size = PyObject_Length(data.ptr());
        if (size < 0) throw nb::python_error();
        if (size > MAX_PAYLOAD_BYTES) {
            diagnose("payload larger than 8 MiB ignored");
            return Payload::Rejected;
        }
        if (size == 0) {
            payload = nb::dict();
            return Payload::Parsed;
        }
        if (PyUnicode_Check(data.ptr())) {
            payload = json::loads(data);
            return Payload::Parsed;
        }
        if (!PyBytes_Check(data.ptr())) {
            PyErr_Format(PyExc_TypeError, "standard input gave %.200s, not bytes", Py_TYPE(data.ptr())->tp_name);
            throw nb::python_error();
        }
        const char *bytes = PyBytes_AS_STRING(data.ptr());
        if (!is_valid_utf8(bytes, (size_t)size)) {
            // Raises the decoder's own error, which names the offending byte.
            nb::steal(PyUnicode_DecodeUTF8(bytes, size, "strict"));
            throw nb::python_error();
        }
        payload = json::loads_utf8(bytes, (size_t)size);
        return Payload::Parsed;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        diagnose(nb::str("invalid stdin payload: ") + nb::str(e.value()));
        return Payload::Rejected;
    }
}

void write_output(nb::handle text) {
    nb::object out = module_attr("sys", "stdout");
    if (out.is_none()) return;
    // A stored memory may hold a lone surrogate (written by any client): it
    // must not stop every later recall of the project.
    out.attr("write")(without_lone_surrogates(text) + nb::str("\n"));
    out.attr("flush")();
}

// What failed and why.
void report_failure(nb::python_error &e) {
    nb::object type_name = nb::borrow(e.type()).attr("__qualname__");
    nb::object message = one_line(nb::str(e.value()));
    nb::object line = nb::str("handler failed: ") + type_name;
    if (PyUnicode_GET_LENGTH(message.ptr()) != 0) line = line + nb::str(": ") + message;
    diagnose(line);
}

void dispatch(nb::handle payload, nb::handle given_event) {
    nb::object event = normalize_event(given_event);
    Envelope envelope;
    try {
        envelope = build_envelope(payload, event);
    } catch (nb::python_error &e) {
        // A field of the wrong type, named.
        if (!e.matches(PyExc_TypeError)) throw;
        diagnose(nb::str("invalid stdin payload: ") + nb::str(e.value()));
        return;
    }
    if (text_equals(event, "user-prompt-submit")) {
        nb::object text = handle_user_prompt_submit(envelope.fields);
        if (is_empty_str(text)) return;
        if (text_equals(get(envelope.fields, "_client"), "grok")) text = wrap_recall(text);
        write_output(text);
    } else if (text_equals(event, "stop")) {
        stop_from_entry(envelope);
    } else {
        diagnose(nb::str("unknown event ") + nb::repr(event));
    }
}

// The hook past its time limit: what it leaves undone, in one line.
void report_time_limit(nb::handle event, double seconds) {
    nb::object line = nb::str("gave up after {:g} s (KORVEL_HOOKS_TIMEOUT); ").format(seconds);
    bool stop = text_equals(normalize_event(event), "stop");
    diagnose(line + nb::str(stop ? "the session's memory is saved at a later stop" : "nothing recalled"));
}

int run_within_time_limit(nb::handle event) {
    nb::object payload;
    if (read_payload(payload) == Payload::Rejected) return 0;
    CollectorPause pause;
    try {
        // Before the store's own lines are gathered under its name.
        module_attr("korvel.utils.setting_values", "warn_unknown_values")();
        // Arrays, strings, numbers and null are no hook payload.
        if (PyDict_Check(payload.ptr())) dispatch(payload, event);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        report_failure(e);
    } catch (const std::exception &failure) {
        PyErr_SetString(PyExc_RuntimeError, failure.what());
        nb::python_error e;
        report_failure(e);
    }
    return 0;
}

}  // namespace

int run_hook(nb::handle event) {
    require_str(event, "event");
    PrefixedStandardError prefixed;
    double seconds = time_limit_seconds();
    TimeLimit limit(seconds);
    try {
        return run_within_time_limit(event);
    } catch (nb::python_error &e) {
        if (!is_time_limit_reached(e)) throw;
        report_time_limit(event, seconds);
        return 0;
    }
}

}  // namespace kvl::hooks
