// Chat with background memory: at most one search per call, its hits turned
// into background text for the agent, either as the context of one message or
// appended to the last user turn of a history. The caller's list and messages
// are never changed: an injection works on shallow copies.
#include "common/pyseq.hpp"
#include "core/korvel/coroutine.hpp"
#include "core/korvel/facade.hpp"

namespace kvl::facade {

namespace {

// The checked arguments: handles to the objects `owner` keeps.
struct ChatArgs {
    nb::handle text;  // the message, or the history list
    bool include_memory;
    nb::handle method, user_id, session_id, tenant_id;
    nb::object owner;
};

ChatArgs checked(nb::handle text, bool is_history, nb::handle include_memory, nb::handle method, nb::handle user_id,
                 nb::handle session_id, nb::handle tenant_id) {
    bool with_memory = truthy(include_memory);
    if (is_history) require_list(text, "messages");
    else require_str(text, "message");
    require_str(method, "method", true);
    check_scope(user_id, session_id, tenant_id);
    nb::object owner = nb::make_tuple(text, method, user_id, session_id, tenant_id);
    return {text, with_memory, method, user_id, session_id, tenant_id, owner};
}

bool memory_wanted(nb::handle self, const ChatArgs &a) {
    return a.include_memory && truthy(config(self).attr("background_memory_enabled"));
}

// The facade's own `search` or `search_async`, looked up on the instance.
nb::object call_search(nb::handle self, const char *name, nb::handle query, const ChatArgs &a) {
    return self.attr(name)(query, nb::arg("method") = a.method, nb::arg("user_id") = a.user_id,
                           nb::arg("session_id") = a.session_id, nb::arg("tenant_id") = a.tenant_id);
}

// A hit whose record carries its vectors would put whole embeddings in front
// of the model: the background is made from copies of the hits holding the
// public view of their records.
nb::list public_hits(nb::handle hits) {
    static PyObject *memoria_key = PyUnicode_InternFromString("memoria");
    nb::object private_fields = repository_module_attr("PRIVATE_FIELDS");
    nb::list out;
    nb::object items = nb::steal(PySequence_List(hits.ptr()));
    if (!items.is_valid()) throw nb::python_error();
    for (nb::handle hit : items) {
        PyObject *record = PyDict_CheckExact(hit.ptr()) ? PyDict_GetItemWithError(hit.ptr(), memoria_key) : nullptr;
        if (!record) {
            if (PyErr_Occurred()) throw nb::python_error();
            out.append(hit);
            continue;
        }
        nb::object held = nb::borrow(record);
        if (!PyDict_Check(held.ptr())) {
            out.append(hit);
            continue;
        }
        nb::object view = nb::steal(PyDict_Copy(held.ptr()));
        if (!view.is_valid()) throw nb::python_error();
        for (nb::handle field : private_fields)
            if (PyDict_Pop(view.ptr(), field.ptr(), nullptr) < 0) throw nb::python_error();
        nb::object copy = nb::steal(PyDict_Copy(hit.ptr()));
        if (!copy.is_valid() || PyDict_SetItem(copy.ptr(), memoria_key, view.ptr()) < 0) throw nb::python_error();
        out.append(copy);
    }
    return out;
}

nb::object background(nb::handle self, nb::handle hits) {
    return self.attr("_repository").attr("format_background")(public_hits(hits));
}

bool is_user_turn(nb::handle message) { return message.attr("get")("role").equal(nb::str("user")); }

// The content of the last user turn, or None when no turn has the role "user".
nb::object last_user_query(nb::handle messages) {
    for (Py_ssize_t i = PyList_GET_SIZE(messages.ptr()) - 1; i >= 0; --i) {
        nb::object message = list_item_or_null(messages, i);  // null: shrunk by a lookup
        if (message.is_valid() && is_user_turn(message)) return message.attr("get")("content", "");
    }
    return nb::none();
}

// A new list of shallow copies with the background appended to the content
// of the last user turn.
nb::list inject(nb::handle messages, nb::handle text) {
    nb::list copies;
    nb::object items = nb::steal(PySequence_List(messages.ptr()));
    if (!items.is_valid()) throw nb::python_error();
    for (nb::handle message : items) copies.append(message.attr("copy")());
    for (Py_ssize_t i = PyList_GET_SIZE(copies.ptr()) - 1; i >= 0; --i) {
        nb::object message = nb::borrow(PyList_GET_ITEM(copies.ptr(), i));
        if (!is_user_turn(message)) continue;
        nb::object content = message["content"];
        PyObject *joined = PyNumber_Add(content.ptr(), text.ptr());
        if (!joined) throw nb::python_error();
        message["content"] = nb::steal(joined);
        break;
    }
    return copies;
}

nb::object checked_reply(nb::object reply) { return text_result(std::move(reply)); }

nb::object call_agent_chat(nb::handle self, const char *name, nb::handle message, nb::handle context) {
    return self.attr("_agent").attr(name)(message, nb::arg("context") = context);
}

// ---- single message ----

nb::object chat(nb::handle self, nb::handle message, nb::handle include_memory, nb::handle method,
                nb::handle user_id, nb::handle session_id, nb::handle tenant_id) {
    ChatArgs a = checked(message, false, include_memory, method, user_id, session_id, tenant_id);
    nb::object context = nb::none();
    if (memory_wanted(self, a)) {
        nb::object hits = call_search(self, "search", a.text, a);
        if (truthy(hits)) {
            context = background(self, hits);
            if (truthy(config(self).attr("debug")))
                logger().debug("Found %d relevant memories", nb::len(hits));
        }
    }
    return checked_reply(call_agent_chat(self, "chat", a.text, context));
}

nb::object chat_async(nb::handle self, nb::handle message, nb::handle include_memory, nb::handle method,
                      nb::handle user_id, nb::handle session_id, nb::handle tenant_id) {
    ChatArgs a = checked(message, false, include_memory, method, user_id, session_id, tenant_id);
    nb::object owners = coroutine_owners(self, a);
    auto answer = [facade = self, a](nb::handle context) {
        return Step::await(call_agent_chat(facade, "chat_async", a.text, context),
                           [](nb::object reply) { return Step::finish(checked_reply(reply)); });
    };
    return make_coroutine(
        [facade = self, a, answer](nb::object) {
            if (!memory_wanted(facade, a)) return answer(nb::none());
            return Step::await(call_search(facade, "search_async", a.text, a), [facade, answer](nb::object hits) {
                nb::object context = nb::none();
                if (truthy(hits)) {
                    context = background(facade, hits);
                    if (truthy(config(facade).attr("debug")))
                        logger().debug("Found %d relevant memories", nb::len(hits));
                }
                return answer(context);
            });
        },
        owners);
}

// ---- history ----

// The query of a history when memory is wanted: the truthy content of its
// last user turn, else None (no search).
nb::object history_query(nb::handle self, const ChatArgs &a) {
    if (!memory_wanted(self, a) || PyList_GET_SIZE(a.text.ptr()) == 0) return nb::none();
    nb::object query = last_user_query(a.text);
    return truthy(query) ? query : nb::none();
}

// The list the agent receives: the caller's own, or the injected copies.
nb::object history_for_agent(nb::handle self, const ChatArgs &a, nb::handle hits) {
    if (!truthy(hits)) return nb::borrow(a.text);
    return inject(a.text, background(self, hits));
}

nb::object chat_with_history(nb::handle self, nb::handle messages, nb::handle include_memory, nb::handle method,
                             nb::handle user_id, nb::handle session_id, nb::handle tenant_id) {
    ChatArgs a = checked(messages, true, include_memory, method, user_id, session_id, tenant_id);
    nb::object history = nb::borrow(a.text);
    nb::object query = history_query(self, a);
    if (!query.is_none()) history = history_for_agent(self, a, call_search(self, "search", query, a));
    return checked_reply(self.attr("_agent").attr("chat_with_history")(history));
}

nb::object chat_with_history_async(nb::handle self, nb::handle messages, nb::handle include_memory,
                                   nb::handle method, nb::handle user_id, nb::handle session_id,
                                   nb::handle tenant_id) {
    ChatArgs a = checked(messages, true, include_memory, method, user_id, session_id, tenant_id);
    nb::object owners = coroutine_owners(self, a);
    auto answer = [facade = self](nb::handle history) {
        return Step::await(facade.attr("_agent").attr("chat_with_history_async")(history),
                           [](nb::object reply) { return Step::finish(checked_reply(reply)); });
    };
    return make_coroutine(
        [facade = self, a, answer](nb::object) {
            nb::object query = history_query(facade, a);
            if (query.is_none()) return answer(a.text);
            return Step::await(call_search(facade, "search_async", query, a), [facade, a, answer](nb::object hits) {
                return answer(history_for_agent(facade, a, hits));
            });
        },
        owners);
}

}  // namespace

void bind_chat(FacadeClass &cls) {
    const auto none = nb::none();
    auto bind = [&](const char *name, auto fn, const char *first, const char *doc) {
        cls.def(name, fn, nb::arg(first).none(), nb::arg("include_memory").none() = true,
                nb::arg("method").none() = none, nb::arg("user_id").none() = none,
                nb::arg("session_id").none() = none, nb::arg("tenant_id").none() = none, doc);
    };
    bind("chat", &chat, "message", "The agent's reply to one message, with the relevant memories as context.");
    bind("chat_async", &chat_async, "message", "Coroutine of chat; the search runs on a worker thread.");
    bind("chat_with_history", &chat_with_history, "messages",
         "The agent's reply to a conversation; the relevant memories follow the last user turn.");
    bind("chat_with_history_async", &chat_with_history_async, "messages",
         "Coroutine of chat_with_history; the search runs on a worker thread.");
}

}  // namespace kvl::facade
