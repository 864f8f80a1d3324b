// The calibration a record's vectors were made under. A provider that
// rescales its model's vectors names the rescaling (`calibration` of the
// embedding generator); the record keeps that name beside its vectors, so
// that vectors of an older calibration, which score on another scale, are
// noticed instead of silently mixed with new ones.
#include "memory/repository/search.hpp"
#include "memory/repository/store.hpp"

namespace kvl::repository {

static nb::object current_calibration(nb::handle self) {
    nb::object generator = self.attr("embedding_generator");
    if (generator.is_none()) return nb::none();
    return nb::getattr(generator, "calibration", nb::none());
}

void stamp_calibration(nb::handle self, nb::handle record) {
    nb::object calibration = current_calibration(self);
    if (!calibration.is_none()) {
        record_set(record, CALIBRATION_KEY, calibration);
    } else if (record_has(record, CALIBRATION_KEY)) {
        // Vectors of a provider used as it makes them: an earlier name no longer holds.
        if (PyObject_DelItemString(record.ptr(), CALIBRATION_KEY) < 0) throw nb::python_error();
    }
}

void notice_stale_vectors(nb::handle self, nb::handle scope, nb::handle stored) {
    bool stale_warned = truthy(module_attr("_STALE_VECTORS_WARNED"));
    bool missing_warned = truthy(module_attr("_MISSING_VECTORS_WARNED"));
    if ((stale_warned && missing_warned) || !has_embedding_provider(self)) return;
    nb::object calibration = current_calibration(self);
    // Records change only with the backend's change count: one look per
    // count and calibration. A backend that counts no changes is looked at
    // on every search.
    nb::object changes = backend_changes(self);
    nb::object looked = changes.is_none() ? nb::object() : nb::object(nb::make_tuple(changes, calibration));
    if (looked.is_valid() && looked.equal(nb::getattr(self, "_stale_vectors_looked", nb::none()))) return;
    if (looked.is_valid()) self.attr("_stale_vectors_looked") = looked;
    // Records without vectors are the search's own misses: those of its
    // scope, already read, are counted.
    if (!missing_warned) {
        Py_ssize_t without = 0, total = 0;
        for (nb::handle record : scope) {
            ++total;
            if (!truthy(record_get(record, "embedding")))
                without += embeddable(record_get(record, "summary", nb::str("")));
        }
        if (without > 0) {
            set_module_attr("_MISSING_VECTORS_WARNED", nb::bool_(true));
            logger().warning(
                "%d of %d stored memories have no vector (saved before an embedding provider was set, or refused "
                "by it), so searches by meaning cannot find them: run `korvel-mcp backfill-embeddings`.",
                without, total);
        }
    }
    // Vectors of another calibration mix scales across the whole store: every
    // stored record is looked at, read only when a calibration is named.
    if (stale_warned || calibration.is_none()) return;
    nb::object records = stored.is_valid() ? nb::borrow(stored) : self.attr("memories");
    Py_ssize_t stale = 0, with_vectors = 0;
    for (nb::handle record : records) {
        if (!truthy(record_get(record, "embedding"))) continue;
        ++with_vectors;
        stale += !record_get(record, CALIBRATION_KEY).equal(calibration);
    }
    if (stale == 0) return;
    set_module_attr("_STALE_VECTORS_WARNED", nb::bool_(true));
    logger().warning(
        "%d of %d stored memories hold vectors made under another calibration of the embedding model than "
        "the current one (%s); their scores are on another scale until they are embedded again: run "
        "`korvel-mcp backfill-embeddings --refresh`.",
        stale, with_vectors, calibration);
}

}  // namespace kvl::repository
