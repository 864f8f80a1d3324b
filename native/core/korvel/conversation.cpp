// Conversation saving: the agent turns the conversation into a record (or,
// given a summary, only assembles it), the writing client is stamped into its
// `source`, and the repository saves it. The twin awaits the agent on the
// caller's loop and moves only the blocking save to a worker thread.
#include "core/korvel/coroutine.hpp"
#include "core/korvel/facade.hpp"

namespace kvl::facade {

namespace {

// The checked arguments: handles to the objects `owner` keeps.
struct ConversationArgs {
    // Borrowed handles: they stay valid only while `owner` holds the objects, which matters once
    // copies of this struct are captured by the coroutine's steps.
    nb::handle messages, user_id, session_id, tenant_id, summary, tags, entities, key_points, origin;
    nb::object owner;
};

// The checks run in parameter order, so the first invalid argument raises before the agent or the
// repository is called.
ConversationArgs checked(nb::handle messages, nb::handle user_id, nb::handle session_id, nb::handle tenant_id,
                         nb::handle summary, nb::handle tags, nb::handle entities, nb::handle key_points,
                         nb::handle origin) {
    require_list(messages, "messages");
    check_scope(user_id, session_id, tenant_id);
    require_str(summary, "precomputed_summary", true);
    require_list(tags, "precomputed_tags", true);
    require_list(entities, "precomputed_entities", true);
    require_list(key_points, "precomputed_key_points", true);
    require_str(origin, "origin", true);
    nb::object owner =
        nb::make_tuple(messages, user_id, session_id, tenant_id, summary, tags, entities, key_points, origin);
    return {messages, user_id, session_id, tenant_id, summary, tags, entities, key_points, origin, owner};
}

// The record from the caller's own summary; no model call.
nb::object precomputed_record(nb::handle self, const ConversationArgs &a, nb::handle tenant) {
    // Receives the tenant already resolved by tenant_or_default, not the caller's raw tenant_id.
    return self.attr("_agent").attr("build_precomputed_session_data")(
        nb::arg("messages") = a.messages, nb::arg("summary") = a.summary, nb::arg("user_id") = a.user_id,
        nb::arg("session_id") = a.session_id, nb::arg("tenant_id") = tenant, nb::arg("tags") = a.tags,
        nb::arg("entities") = a.entities, nb::arg("key_points") = a.key_points);
}

// `name` selects the agent's blocking or coroutine method; the async path awaits whatever the
// coroutine method returns.
nb::object process(nb::handle self, const char *name, const ConversationArgs &a, nb::handle tenant) {
    return self.attr("_agent").attr(name)(a.messages, nb::arg("user_id") = a.user_id,
                                          nb::arg("session_id") = a.session_id, nb::arg("tenant_id") = tenant);
}

// False when the agent made nothing; otherwise stamps the origin into the
// record, which is then ready for the repository.
bool ready_to_save(nb::handle self, nb::handle record, const ConversationArgs &a) {
    // A None or empty record counts as nothing made; the warning is logged only when debug is on,
    // and the caller gets False either way.
    if (!truthy(record)) {
        if (truthy(config(self).attr("debug"))) logger().warning("Failed to process conversation");
        return false;
    }
    // The origin is stamped into the record object itself, before the repository sees it.
    module_attr("apply_source_origin")(record, a.origin);
    return true;
}

nb::object save_conversation(nb::handle self, nb::handle messages, nb::handle user_id, nb::handle session_id,
                             nb::handle tenant_id, nb::handle summary, nb::handle tags, nb::handle entities,
                             nb::handle key_points, nb::handle origin) {
    ConversationArgs a = checked(messages, user_id, session_id, tenant_id, summary, tags, entities, key_points, origin);
    // Resolved once, so both the agent path and the precomputed path record the same tenant.
    nb::object tenant = tenant_or_default(self, a.tenant_id);
    // Only None selects the agent: an empty summary string still takes the precomputed path.
    nb::object record = a.summary.is_none() ? process(self, "process_conversation", a, tenant)
                                            : precomputed_record(self, a, tenant);
    // A Python False rather than None, so callers can tell an unsaved conversation from a save
    // result.
    if (!ready_to_save(self, record, a)) return nb::bool_(false);
    return self.attr("_repository").attr("save")(record);
}

nb::object save_conversation_async(nb::handle self, nb::handle messages, nb::handle user_id, nb::handle session_id,
                                   nb::handle tenant_id, nb::handle summary, nb::handle tags, nb::handle entities,
                                   nb::handle key_points, nb::handle origin) {
    ConversationArgs a = checked(messages, user_id, session_id, tenant_id, summary, tags, entities, key_points, origin);
    // Keeps the facade and the arguments alive for the coroutine's whole life, since the lambdas
    // below capture only handles.
    nb::object owners = coroutine_owners(self, a);
    // Shared by both paths: the origin is stamped on the loop, and only the repository save is
    // wrapped in a partial and moved to a worker thread.
    auto save = [facade = self, a](nb::object record) {
        if (!ready_to_save(facade, record, a)) return Step::finish(nb::bool_(false));
        nb::object call = partial()(facade.attr("_repository").attr("save"), record);
        return worker_hop(facade, call, [](nb::object saved) { return Step::finish(saved); });
    };
    return make_coroutine(
        [facade = self, a, save](nb::object) {
            // The tenant is resolved inside the coroutine's step, not when save_conversation_async
            // is called.
            nb::object tenant = tenant_or_default(facade, a.tenant_id);
            // A precomputed summary needs no await, so this path goes straight to the save.
            if (!a.summary.is_none()) return save(precomputed_record(facade, a, tenant));
            return Step::await(process(facade, "process_conversation_async", a, tenant), save);
        },
        owners);
}

}  // namespace

void bind_conversation(FacadeClass &cls) {
    const auto none = nb::none();
    auto bind = [&](const char *name, auto fn, const char *doc) {
        // Every argument accepts None; only messages has no default, so it must be passed.
        cls.def(name, fn, nb::arg("messages").none(), nb::arg("user_id").none() = none,
                nb::arg("session_id").none() = none, nb::arg("tenant_id").none() = none,
                nb::arg("precomputed_summary").none() = none, nb::arg("precomputed_tags").none() = none,
                nb::arg("precomputed_entities").none() = none, nb::arg("precomputed_key_points").none() = none,
                nb::arg("origin").none() = none, doc);
    };
    bind("save_conversation", &save_conversation,
         "Turns a conversation into one stored memory (through the agent, or from a precomputed summary); "
         "true when stored.");
    bind("save_conversation_async", &save_conversation_async,
         "Coroutine of save_conversation: the agent is awaited on the loop, the save runs on a worker thread.");
}

}  // namespace kvl::facade
