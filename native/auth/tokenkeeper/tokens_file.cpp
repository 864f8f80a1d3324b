// Reading and writing the tokens file, and noticing changes made to it by
// other keepers and processes.
#include "auth/tokenkeeper/tokens_file.hpp"
#include "common/pyimport.hpp"
#include "auth/tokenkeeper/module_state.hpp"
#include "auth/tokenkeeper/sound_token.hpp"
#include "auth/tokenkeeper/table_reader.hpp"
#include "auth/tokenkeeper/token.hpp"

#include "common/args.hpp"
#include "common/atomic_file.hpp"
#include "common/file_io.hpp"
#include "common/gil_release.hpp"
#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "common/set_aside.hpp"
#include "common/utf8.hpp"

#include <cerrno>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kvl::tokenkeeper {

namespace {

const json::WriteOptions kFileLayout{2, false};

constexpr const char *kOthersMayWrite =
    "it is writable by group or others, and anyone who can write it can grant themselves a key: restrict it with "
    "chmod 600";

nb::object decode_utf8(const char *data, size_t size) {
    PyObject *text = PyUnicode_DecodeUTF8(data, (Py_ssize_t)size, "strict");
    if (!text) throw nb::python_error();
    return nb::steal(text);
}

// The keys written more than once in one object of a parsed file, by the
// object: a JSON reader keeps the last value, and which one the file's
// author meant is unknown.
class RepeatedKeys {
  public:
    // json.loads of the text, noting each object's repeated keys.
    nb::object parse(const char *data, size_t size) {
        static KeptImport loads("json", "loads");
        nb::object hook = nb::cpp_function([this](nb::handle pairs) { return object_of(pairs); });
        return loads.get()(decode_utf8(data, size), nb::arg("object_pairs_hook") = hook);
    }
    // The keys repeated in `object`, one of the objects parsed, or null.
    nb::handle in(nb::handle object) const {
        for (auto &[parsed, keys] : found_)
            if (parsed.is(object)) return keys;
        return nb::handle();
    }

  private:
    std::vector<std::pair<nb::object, nb::list>> found_;

    nb::object object_of(nb::handle pairs) {
        nb::dict object;
        nb::list repeated;
        for (nb::handle pair : pairs) {
            nb::object key = pair[0];
            if (PyDict_Contains(object.ptr(), key.ptr()) == 1 && PySequence_Contains(repeated.ptr(), key.ptr()) == 0)
                repeated.append(key);
            object[key] = pair[1];
        }
        if (repeated.size()) found_.emplace_back(object, repeated);
        return object;
    }
};

// Why the entry `key` of a parsed table is refused for being written in
// several versions (its id, or one of its fields, written twice), if it is.
std::optional<nb::str> repeated_entry(PyObject *key, PyObject *value, nb::handle repeated_ids,
                                      const RepeatedKeys *repeated) {
    if (repeated_ids.is_valid() && PySequence_Contains(repeated_ids.ptr(), key) == 1)
        return nb::str("its id is written more than once in the file, so which entry holds is unknown");
    nb::handle repeated_fields = repeated ? repeated->in(value) : nb::handle();
    if (repeated_fields.is_valid())
        return nb::str("its field {!r} is written more than once, so which value holds is unknown")
            .format(repeated_fields[0]);
    return std::nullopt;
}

// The table of a parsed file: each member becomes Token.from_dict of its
// value. Given the file's path, only sound tokens are taken: a member that is
// no object makes the file unusable (TypeError naming it), and a token whose
// stored form is unsound, or that is written in several versions (an id or
// one of its fields written twice), is left out, logged.
nb::object build_table(nb::handle data, nb::handle sound_only_path = nb::handle(),
                       const RepeatedKeys *repeated = nullptr, nb::handle written_twice = nb::handle()) {
    if (!PyDict_Check(data.ptr())) {
        PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute 'items'", Py_TYPE(data.ptr())->tp_name);
        throw nb::python_error();
    }
    nb::object token_class = module_attr("Token");
    nb::handle repeated_ids = repeated ? repeated->in(data) : nb::handle();
    nb::dict table;
    // The parsed document is ours alone, and building exact Tokens runs no
    // Python code, so walking it in place is safe.
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(data.ptr(), &pos, &key, &value)) {
        std::optional<nb::str> repeat = repeated_entry(key, value, repeated_ids, repeated);
        if (repeat && !sound_only_path.is_valid() && written_twice.is_valid() &&
            PyDict_SetItem(written_twice.ptr(), key, repeat->ptr()) < 0)
            throw nb::python_error();
        if (sound_only_path.is_valid()) {
            if (!PyDict_Check(value)) {
                nb::object message = nb::str("its entry {!r} is {}, not a token").format(nb::handle(key),
                                                                                         json_kind(value));
                PyErr_SetObject(PyExc_TypeError, message.ptr());
                throw nb::python_error();
            }
            std::optional<nb::str> fault = repeat ? repeat : unsound_field(value);
            if (fault) {
                logger().warning("Tokens file %s: token %r is refused: %s", sound_only_path, nb::handle(key), *fault);
                continue;
            }
        }
        nb::object record = token_from_dict(token_class, value);
        if (PyDict_SetItem(table.ptr(), key, record.ptr()) < 0) throw nb::python_error();
    }
    return table;
}

// Leaves out of a table each token that admits no key, logged as
// build_table logs the ones it leaves out.
void drop_refused_tokens(nb::handle table, nb::handle path) {
    for (Refusal &refusal : refused_tokens(table)) {
        if (PyDict_DelItem(table.ptr(), refusal.filed_id.ptr()) < 0) throw nb::python_error();
        logger().warning("Tokens file %s: token %r is refused: %s", path, refusal.filed_id, refusal.reason);
    }
}

// The table of a tokens file's bytes: the envelope opened when there is an
// encryptor and the bytes carry it, UTF-8 text otherwise; then read directly
// when it has the keeper's shape, else parsed and built record by record.
nb::object read_records(nb::handle raw, nb::handle encryptor, nb::handle sound_only_path, nb::handle written_twice) {
    const char *data = PyBytes_AS_STRING(raw.ptr());
    size_t size = (size_t)PyBytes_GET_SIZE(raw.ptr());
    nb::object text;
    if (!encryptor.is_none()) {
        if (truthy(module_attr("FileEncryptor").attr("is_encrypted")(raw))) {
            text = encryptor.attr("decrypt_text")(raw);
            if (!PyUnicode_Check(text.ptr())) raise_result_type("str", text);
            // Text without a UTF-8 form is for the general reader to judge.
            if (!has_utf8_form(text)) return build_table(json::loads(text), sound_only_path);
            TextBytes bytes(text, TextBytes::Form::utf8);  // the str's own UTF-8, alive with `text`
            data = bytes.data();
            size = bytes.size();
        }
    }
    if (!text.is_valid() && !is_valid_utf8(data, size)) decode_utf8(data, size);  // the decoder's own error
    // Read as JSON, an envelope would only say it is no JSON.
    if (sound_only_path.is_valid() && encryptor.is_none() && truthy(module_attr("FileEncryptor").attr("is_encrypted")(raw))) {
        PyErr_SetString(PyExc_ValueError, "it is encrypted, and no key was given to open it");
        throw nb::python_error();
    }
    if (module_attr("Token").is(nb::type<Token>())) {
        if (std::optional<nb::object> table = read_table_directly(data, size)) {
            return *table;
        }
    }
    if (sound_only_path.is_valid()) {
        RepeatedKeys repeated;
        nb::object parsed = repeated.parse(data, size);
        return build_table(parsed, sound_only_path, &repeated);
    }
    // A keeper loads what the native reader reads, failing as it fails; the
    // repeats are only noted, so that no key of such a token is admitted.
    nb::object parsed = json::loads_utf8(data, size);
    RepeatedKeys repeated;
    try {
        nb::object noted = repeated.parse(data, size);
        return build_table(noted, sound_only_path, &repeated, written_twice);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError)) throw;
    }
    return build_table(parsed, sound_only_path);
}

// The table as read_records reads it; of the tokens that admit keys only,
// when the file's path is given.
nb::object read_table(nb::handle raw, nb::handle encryptor, nb::handle sound_only_path, nb::handle written_twice) {
    nb::object table = read_records(raw, encryptor, sound_only_path, written_twice);
    if (sound_only_path.is_valid()) drop_refused_tokens(table, sound_only_path);
    return table;
}

bool caught_on_load(nb::python_error &e) {
    static KeptImport decode_error("json", "JSONDecodeError");
    return e.matches(decode_error.get()) || e.matches(PyExc_OSError) || e.matches(PyExc_KeyError) ||
           e.matches(PyExc_TypeError);
}

// The holder's table with each record's request instants carried over from
// the record of the same id in the old table.
void carry_request_instants(nb::handle old_table, nb::handle new_table) {
    if (!PyDict_Check(old_table.ptr())) return;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(new_table.ptr(), &pos, &key, &value)) {
        PyObject *old = PyDict_GetItemWithError(old_table.ptr(), key);
        if (!old) {
            if (PyErr_Occurred()) throw nb::python_error();
            continue;
        }
        Token *before = as_token(old), *after = as_token(value);
        if (before && after && before->field[kRequestTimestamps].is_valid())
            after->field[kRequestTimestamps] = before->field[kRequestTimestamps];
    }
}

// One record in its stored form at nesting level 1. Records of exactly Token
// are written from their fields (the same text as their to_dict, without the
// copies); any other object writes what its to_dict gives.
void append_record(std::string &out, nb::handle record) {
    Token *token = Py_TYPE(record.ptr()) == (PyTypeObject *)module_attr("Token").ptr() ? as_token(record) : nullptr;
    if (!token) {
        json::write(out, record.attr("to_dict")(), kFileLayout, 1);
        return;
    }
    nb::object values[kStoredFields];
    for (int i = 0; i < kStoredFields; ++i)
        values[i] = token->field[i].is_valid() ? token->field[i] : nb::none();
    out.push_back('{');
    for (int i = 0; i < kStoredFields; ++i) {
        out.append(i ? ",\n    \"" : "\n    \"");
        out.append(kFieldNames[i]);
        out.append("\": ");
        json::write(out, values[i], kFileLayout, 2);
    }
    out.append("\n  }");
}

}  // namespace

std::string table_text(nb::handle tokens, const TokensFile::Pending *pending, size_t size_hint) {
    // Entries are taken first, with owned references, so that nothing the
    // writer does can change what is being walked.
    std::vector<std::pair<nb::object, nb::object>> entries;
    if (PyDict_Check(tokens.ptr())) {
        entries.reserve((size_t)PyDict_GET_SIZE(tokens.ptr()) + 1);
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(tokens.ptr(), &pos, &key, &value)) entries.emplace_back(nb::borrow(key), nb::borrow(value));
    } else {
        nb::object items = nb::steal(PySequence_List(tokens.attr("items")().ptr()));
        if (!items.is_valid()) throw nb::python_error();
        for (nb::handle item : items) entries.emplace_back(item[0], item[1]);
    }
    if (pending) {
        size_t at = 0;
        while (at < entries.size() && !entries[at].first.equal(pending->key)) ++at;
        if (at == entries.size()) {
            if (pending->record.is_valid()) entries.emplace_back(nb::borrow(pending->key), nb::borrow(pending->record));
        } else if (pending->record.is_valid()) {
            entries[at].second = nb::borrow(pending->record);
        } else {
            entries.erase(entries.begin() + (std::ptrdiff_t)at);
        }
    }

    std::string out;
    if (entries.empty()) return "{}";
    out.reserve(size_hint + size_hint / 8);
    out.push_back('{');
    for (size_t i = 0; i < entries.size(); ++i) {
        out.append(i ? ",\n  " : "\n  ");
        json::append_key(out, entries[i].first.ptr(), false);
        out.append(": ");
        append_record(out, entries[i].second);
    }
    out.append("\n}");
    return out;
}

void check_storable_metadata(nb::handle metadata) {
    if (metadata.is_none()) return;
    std::string scratch;
    try {
        json::write(scratch, metadata, kFileLayout, 1);
        if (is_valid_utf8(scratch.data(), scratch.size())) return;
        PyErr_SetString(PyExc_ValueError, "text without a UTF-8 form (a lone surrogate)");
        throw nb::python_error();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        PyObject *kind = e.matches(PyExc_TypeError) ? PyExc_TypeError : PyExc_ValueError;
        nb::object message = nb::str("metadata cannot be stored in the tokens file: {}").attr("format")(nb::str(e.value()));
        PyErr_SetObject(kind, message.ptr());
        throw nb::python_error();
    }
}

void TokensFile::follow(nb::handle holder) {
    nb::object path = holder.attr("tokens_file");
    if (path_.is_valid() && path.is(path_)) return;
    require_str(path, "tokens_file");
    fs_path_ = fs_path(path);
    path_ = path;
    seen_ = FileSignature{};
    unreadable_ = false;
    read_failure_ = nb::object();
}

std::string TokensFile::lock_path() const { return sibling_path(fs_path_, "", ".lock"); }

nb::object TokensFile::load(nb::handle encryptor) {
    FileSignature read_from;  // stays "no file" until the file is read
    mode_t read_mode = 0;
    nb::object table;
    nb::dict written_twice;
    try {
        struct stat status;
        nb::object raw = read_file_bytes(fs_path_, &status, /*regular_only=*/true);
        read_from = signature_of(status);
        read_mode = status.st_mode;
        if (sound_only_ && (status.st_mode & (S_IWGRP | S_IWOTH))) {
            PyErr_SetString(PyExc_PermissionError, kOthersMayWrite);
            throw nb::python_error();
        }
        table = read_table(raw, encryptor, sound_only_ ? nb::handle(path_) : nb::handle(), written_twice);
    } catch (nb::python_error &e) {
        seen_mode_ = current_mode_ = read_mode;
        written_twice_ = nb::dict();
        if (e.matches(PyExc_FileNotFoundError)) {
            seen_ = FileSignature{};
            unreadable_ = false;
            read_failure_ = nb::object();
            return nb::dict();
        }
        if (sound_only_ ? !e.matches(PyExc_Exception) : !caught_on_load(e)) throw;
        if (!sound_only_) logger().warning("Error loading tokens: %s", nb::str(e.value()));
        bool read = !read_from.error;
        // A file that was read but not understood is kept aside at the first
        // write; one that could not be read (no permission, a folder or a
        // FIFO in its place) may still hold tokens: it is never written over.
        seen_ = read ? read_from : signature_of_path(fs_path_);
        unreadable_ = read;
        read_failure_ = read ? nb::object() : nb::borrow(e.value());
        if (sound_only_) throw;
        return nb::dict();
    }
    refusal_logged_ = nb::object();
    seen_ = read_from;
    seen_mode_ = current_mode_ = read_mode;
    written_twice_ = written_twice;
    unreadable_ = false;
    read_failure_ = nb::object();
    return table;
}

void TokensFile::reload(nb::handle holder) {
    nb::object table;
    try {
        table = load(holder.attr("_encryptor"));
        // Said once, as a damaged file is: every caller is refused until the file is back.
        if (sound_only_ && seen_.error == ENOENT) {
            nb::str gone("it is gone");
            if (!refusal_logged_.is_valid() || !gone.equal(refusal_logged_))
                logger().warning("Tokens file %s is gone: no key is admitted until it is back", path_);
            refusal_logged_ = gone;
        }
    } catch (nb::python_error &e) {
        if (!sound_only_ || !e.matches(PyExc_Exception)) throw;
        nb::object reason = nb::str(e.value());
        if (!truthy(reason)) reason = nb::str(nb::handle((PyObject *)Py_TYPE(e.value().ptr())).attr("__name__"));
        if (!refusal_logged_.is_valid() || !reason.equal(refusal_logged_))
            logger().warning("Tokens file %s cannot be used (%s): no key of it is admitted until it is mended",
                             path_, reason);
        refusal_logged_ = reason;
        table = nb::dict();
    }
    carry_request_instants(holder.attr("tokens"), table);
    holder.attr("tokens") = table;
}

void TokensFile::refresh(nb::handle holder) {
    follow(holder);
    struct stat status;
    FileSignature now;
    {
        GilRelease release;
        now = ::stat(fs_path_.c_str(), &status) != 0 ? FileSignature{errno} : signature_of(status);
    }
    current_mode_ = now.error ? 0 : status.st_mode;
    bool same_rights = !sound_only_ || current_mode_ == seen_mode_;
    if (!read_failure_.is_valid() && now == seen_ && same_rights) return;
    reload(holder);
}

std::optional<Refusal> TokensFile::refusal(nb::handle tokens, nb::handle record) const {
    if (current_mode_ & (S_IWGRP | S_IWOTH))
        return Refusal{nb::object(), nb::borrow(record), nb::str(kOthersMayWrite)};
    if (PyDict_Check(tokens.ptr())) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(tokens.ptr(), &pos, &key, &value)) {
            if (value != record.ptr()) continue;
            PyObject *why = PyDict_GetItemWithError(written_twice_.ptr(), key);
            if (why) return Refusal{nb::borrow(key), nb::borrow(record), nb::borrow<nb::str>(why)};
            if (PyErr_Occurred()) throw nb::python_error();
        }
    }
    for (Refusal &refused : refused_tokens(tokens))
        if (refused.record.is(record)) return refused;
    return std::nullopt;
}

void TokensFile::write(nb::handle holder, const Pending *pending) {
    follow(holder);
    if (read_failure_.is_valid()) {
        nb::object err = read_failure_.attr("errno"), reason = read_failure_.attr("strerror");
        // An errno that is no number a system call gives stands for EIO.
        int64_t code = PyLong_Check(err.ptr()) ? int_arg_saturating(err, "errno") : EIO;
        raise_os_error(code > 0 && code <= INT_MAX ? (int)code : EIO, fs_path_,
                       nb::str("the tokens file could not be read ({}); no token is written until it can be, so "
                               "that none it holds is lost")
                           .format(reason));
    }
    std::string text = table_text(holder.attr("tokens"), pending, last_size_);
    nb::object encryptor = holder.attr("_encryptor");
    nb::object envelope;
    std::string_view content = text;
    if (!encryptor.is_none()) {
        envelope = encryptor.attr("encrypt_text")(decode_utf8(text.data(), text.size()));
        if (!PyBytes_Check(envelope.ptr())) raise_result_type("bytes", envelope);
        content = std::string_view(PyBytes_AS_STRING(envelope.ptr()), (size_t)PyBytes_GET_SIZE(envelope.ptr()));
    }
    if (unreadable_ && signature_of_path(fs_path_) == seen_) {
        std::string kept = set_aside(fs_path_, "unreadable");
        if (!kept.empty())
            logger().warning("Tokens file %s could not be loaded; moved it to %s before writing the tokens",
                             path_, nb::steal(PyUnicode_DecodeFSDefault(kept.c_str())));
    }
    unreadable_ = false;
    remove_abandoned_temporaries(fs_path_);
    AtomicWriteOptions options;
    options.new_file_mode = 0600;  // owner only, from the first byte written
    options.keep_existing_mode = false;
    struct stat written;
    options.written = &written;
    // Each version gets a later time than the one it replaces, so other
    // keepers notice even a rewrite of the same size.
    if (!seen_.error) options.mtime_after_ns = seen_.mtime_ns;
    write_file_atomically(fs_path_, std::vector<std::string_view>{content}, options);
    last_size_ = text.size();
    seen_ = signature_of(written);
    current_mode_ = written.st_mode;
    written_twice_ = nb::dict();  // the file now holds each token once
}

}  // namespace kvl::tokenkeeper
