// Loading the memory file, whole-file writes, the detail read and format
// conversion.
#include "backend.hpp"
#include "common/pyimport.hpp"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <numeric>
#include <string_view>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include "common/args.hpp"
#include "common/atomic_file.hpp"
#include "common/signal_wait.hpp"
#include "common/file_io.hpp"
#include "common/json_copy.hpp"
#include "common/json_read.hpp"
#include "common/log.hpp"
#include "common/pylock.hpp"
#include "common/set_aside.hpp"
#include "common/stored_record.hpp"
#include "common/toon_text.hpp"
#include "common/utf8.hpp"
#include "content_errors.hpp"

namespace kvl::filestore {

namespace {

bool is_toon(nb::handle format) { return text_equals(format, "toon"); }

void require_toon() {
    if (module_flag("TOON_AVAILABLE")) return;
    PyErr_SetString(PyExc_ImportError,
                    "The TOON storage format requires the 'toon-format' package: pip install toon-format");
    throw nb::python_error();
}

nb::object utf8_text(const char *data, size_t size) {
    PyObject *s = PyUnicode_DecodeUTF8(data, (Py_ssize_t)size, "strict");
    if (!s) throw nb::python_error();
    return nb::steal(s);
}

// An id that cannot be hashed or compared is simply not reused; an
// interrupt or a signal handler's exception raised meanwhile goes on.
void pass_on_unless_unusable_id() {
    nb::python_error error;
    if (!error.matches(PyExc_Exception) || raised_by_signal_handler(error.value().ptr())) throw error;
}

nb::object json_decode_error() { return kvl::import_module("json").attr("JSONDecodeError"); }

// The decoder's own error type, when the TOON package is there.
nb::object toon_decode_error() {
    if (!module_flag("TOON_AVAILABLE")) return nb::none();
    return kvl::import_module("toon_format").attr("ToonDecodeError");
}

// TOON text that an editor re-indented (four blanks or a tab a level, say)
// is the same store at another indentation unit. Sets `unit` to the blanks
// its indented lines share, or, for lines indented by tabs alone, gives the
// text with each leading tab made two blanks (unit 2). False when the text
// is indented by two blanks a level, not at all, or by tabs and blanks.
bool reindented_toon(nb::handle text, std::string &retext, long &unit) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) {
        PyErr_Clear();  // no UTF-8 form: not text an editor wrote
        return false;
    }
    std::string_view rest(data, (size_t)size);
    bool tabs = false, blanks = false;
    size_t shared = 0;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        size_t lead = line.find_first_not_of(" \t");
        if (lead == std::string_view::npos || line.substr(lead) == "\r") continue;  // a blank line
        std::string_view indent = line.substr(0, lead);
        if (indent.empty()) continue;
        bool has_tab = indent.find('\t') != std::string_view::npos, has_blank = indent.find(' ') != std::string_view::npos;
        tabs |= has_tab;
        blanks |= has_blank;
        if (tabs && blanks) return false;
        if (has_blank) shared = std::gcd(shared, indent.size());
    }
    if (tabs) {
        retext.clear();
        bool leading = true;
        for (char c : std::string_view(data, (size_t)size)) {
            if (leading && c == '\t') {
                retext += "  ";
                continue;
            }
            leading = c == '\n';
            retext += c;
        }
        unit = 2;
        return true;
    }
    if (shared == 0 || shared == 2) return false;
    retext.assign(data, (size_t)size);
    unit = (long)shared;
    return true;
}

}  // namespace

nb::object FileStorageBackend::FileText::as_str() const {
    if (text.is_valid()) return text;
    return utf8_text(utf8->data(), utf8->size());
}

// An encrypted store that cannot be read is refused, never taken for an
// empty one: that would answer every search with nothing, and the first save
// would set the memories aside and start a new file without them.
[[noreturn]] static void refuse_encrypted(nb::handle memory_file, const char *problem, nb::handle cause) {
    nb::str message = nb::str("memory file {} is encrypted and {}; it is left as it is").format(memory_file, problem);
    PyObject *error = PyObject_CallOneArg(module_attr("EncryptedStoreError").ptr(), message.ptr());
    if (!error) throw nb::python_error();
    if (cause.is_valid()) {
        PyException_SetCause(error, Py_NewRef(cause.ptr()));
        PyException_SetContext(error, Py_NewRef(cause.ptr()));
    }
    PyErr_SetRaisedException(error);
    throw nb::python_error();
}

nb::object FileStorageBackend::decrypt(nb::handle envelope) {
    if (encryptor.is_none())
        refuse_encrypted(memory_file, "no key was given: set KORVEL_ENCRYPTION_KEY to the key it was written with",
                         nb::handle());
    try {
        return encryptor.attr("decrypt_text")(envelope);
    } catch (nb::python_error &e) {
        if (!e.matches(module_attr("InvalidToken"))) throw;
        nb::object cause = nb::borrow(e.value());
        refuse_encrypted(memory_file, "KORVEL_ENCRYPTION_KEY does not decrypt it: give the key it was written with",
                         cause);
    }
}

// A memory file that is not UTF-8 text is no store: the decoder's own error
// tells where, and names the file, which is left as it is.
[[noreturn]] static void refuse_non_utf8(nb::handle memory_file, const char *data, size_t size) {
    try {
        utf8_text(data, size);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        nb::object reason = nb::steal(PyUnicodeDecodeError_GetReason(e.value().ptr()));
        if (!reason.is_valid()) throw nb::python_error();
        nb::str named = nb::str("{}; memory file {} is not UTF-8 text; it is left as it is").format(reason, memory_file);
        nb::bytes bytes = nb::borrow<nb::bytes>(named.attr("encode")("utf-8", "backslashreplace"));
        if (PyUnicodeDecodeError_SetReason(e.value().ptr(), bytes.c_str()) != 0) throw nb::python_error();
        throw;
    }
    throw std::logic_error("invalid UTF-8 decoded");
}

FileStorageBackend::FileText FileStorageBackend::read_text(const std::string &file, struct stat *status) {
    std::shared_ptr<const std::string> read;
    try {
        read = std::make_shared<const std::string>(read_file_string(file, status, true));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError)) throw;
        throw UnreadableFile{e};
    }
    const char *data = read->data();
    size_t size = read->size();
    FileText result;
    if (!encryptor.is_none() && size == 0) {
        result.blank = true;
        return result;
    }
    // The envelope is told by its header: the first bytes are enough.
    nb::object enveloped = module_attr("FileEncryptor").attr("is_encrypted")(nb::bytes(data, std::min<size_t>(size, 64)));
    if (truthy(enveloped)) {
        result.text = decrypt(nb::bytes(data, size));
        if (!PyUnicode_Check(result.text.ptr())) raise_result_type("str", result.text);
        if (PyUnicode_GET_LENGTH(result.text.ptr()) > 0 && PyUnicode_READ_CHAR(result.text.ptr(), 0) == 0xFEFF)
            result.text = substring(result.text, 1, PyUnicode_GET_LENGTH(result.text.ptr()));
        result.blank = is_blank_text(result.text);
        return result;
    }
    if (!is_valid_utf8(data, size)) refuse_non_utf8(memory_file, data, size);
    // A byte-order mark, as some editors write, is read past.
    if (size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) {
        read = std::make_shared<const std::string>(*read, 3);
        data = read->data();
        size = read->size();
    }
    result.utf8 = std::move(read);
    // Blank unless a character other than white space shows up; only text
    // that starts with non-ASCII characters needs decoding to tell.
    size_t i = 0;
    while (i < size && (unsigned char)data[i] < 0x80 && Py_UNICODE_ISSPACE((unsigned char)data[i])) ++i;
    if (i == size) result.blank = true;
    else if ((unsigned char)data[i] >= 0x80) result.blank = is_blank_text(result.as_str());
    return result;
}

nb::object FileStorageBackend::decode(const FileText &file_text, nb::handle format,
                                      std::vector<json::RecordArray> *vectors) {
    nb::object data;
    if (is_toon(format)) {
        require_toon();
        nb::object decoder = module_attr("toon_decode"), text = file_text.as_str();
        try {
            data = toon_text::decode(decoder, text);
        } catch (nb::python_error &e) {
            nb::object verdict = toon_decode_error();
            if (!is_library_verdict(e, decoder, verdict)) throw;
            std::string retext;
            long unit = 2;
            if (!reindented_toon(text, retext, unit)) throw UndecodableContent{e};
            try {
                nb::object at_unit = kvl::import_module("functools").attr("partial")(decoder, nb::arg("indent_size") = unit);
                data = toon_text::decode(at_unit, utf8_text(retext.data(), retext.size()));
            } catch (nb::python_error &again) {
                if (is_library_verdict(again, decoder, verdict)) throw UndecodableContent{e};
                throw;
            }
        }
        if (!PyList_Check(data.ptr())) {
            nb::list one;
            one.append(data);
            data = one;
        } else if (!PyList_CheckExact(data.ptr())) {
            data = nb::steal(PySequence_List(data.ptr()));  // iterating a subclass runs Python code
            if (!data.is_valid()) throw nb::python_error();
        }
    } else {
        try {
            data = file_text.text.is_valid()
                       ? json::loads(file_text.text)
                       : json::loads_utf8(file_text.utf8->data(), file_text.utf8->size(), vectors);
        } catch (nb::python_error &e) {
            if (!e.matches(json_decode_error())) throw;
            throw UndecodableContent{e};
        }
        if (!PyList_CheckExact(data.ptr())) {
            PyErr_Format(PyExc_TypeError, "the memory file must hold an array of records, not %.200s",
                         Py_TYPE(data.ptr())->tp_name);
            raise_undecodable();
        }
    }
    return data;
}

namespace {

// Same keys in the same order with equal values.
bool same_record(nb::handle a, nb::handle b) {
    if (!PyDict_Check(a.ptr()) || !PyDict_Check(b.ptr()) || PyDict_GET_SIZE(a.ptr()) != PyDict_GET_SIZE(b.ptr()))
        return false;
    nb::list a_items = nb::steal<nb::list>(PyDict_Items(a.ptr())), b_items = nb::steal<nb::list>(PyDict_Items(b.ptr()));
    if (!a_items.is_valid() || !b_items.is_valid()) throw nb::python_error();
    int eq = PyObject_RichCompareBool(a_items.ptr(), b_items.ptr(), Py_EQ);
    if (eq < 0) throw nb::python_error();
    return eq == 1;
}

}  // namespace

void FileStorageBackend::load() {
    ++changes_;
    std::string file = path();
    // A device, a FIFO or a folder is no store: refused before anything is
    // read, so that no later write sets it aside or replaces it.
    require_regular_file(file, "memory file");
    nb::object previous = list_copy(memories);  // a reload's starting point
    FileRead read = read_settled(file);
    unreadable_file_.clear();
    not_records_file_.clear();
    list_in_step_ = false;
    switch (read.kind) {
    case FileRead::store:
        break;
    case FileRead::missing:
        if (debug) logger.debug("File %s not found. Starting fresh.", memory_file);
        memories = nb::list();
        passed_over_.clear();
        seen_ = FileSignature{};
        return;
    case FileRead::refused:
        throw *read.error;
    case FileRead::blank:
    case FileRead::undecodable:
        // The store never writes an empty file, and one that does not decode
        // holds no store: the records this process last read stay the store
        // (none, for a first read), and the next write stores them. Logged
        // first: should the logging raise, nothing has changed yet.
        Py_ssize_t kept = PyList_GET_SIZE(previous.ptr());
        if (read.kind == FileRead::blank) {
            if (kept > 0)
                logger.warning("Memory file %s is empty; keeping the %d memories last read from it", memory_file,
                               kept);
        } else if (kept > 0) {
            logger.warning("Error loading file: %s. Keeping the %d memories last read from it.",
                           nb::str(read.error->value()), kept);
        } else {
            logger.warning("Error loading file: %s. Starting fresh.", nb::str(read.error->value()));
        }
        // A file that does not decode still holds whatever it held: it is
        // set aside before anything is written over it, whatever the debug
        // switch says.
        if (read.kind == FileRead::undecodable) unreadable_file_ = file;
        seen_ = read.file;
        list_in_step_ = kept == 0 && read.kind == FileRead::blank;
        return;
    }
    nb::object data = read.data;
    FileText &text = read.text;
    std::vector<json::RecordArray> &vectors = read.vectors;
    FileSignature read_from = read.file;
    // A reload keeps each stored record that the file still holds unchanged:
    // its cached vector text, unit copies and index row stay valid, and
    // whoever holds the record keeps holding the stored one.
    nb::dict unchanged;  // id -> the record held before, for records not yet matched
    for (nb::handle old : previous) {
        PyObject *found = PyDict_Check(old.ptr()) ? PyDict_GetItemWithError(old.ptr(), keys().id.ptr()) : nullptr;
        if (!found && PyErr_Occurred()) throw nb::python_error();
        if (!found) continue;
        nb::object id = nb::borrow(found);  // held: its hash may drop it from the record
        int present = PyObject_Hash(id.ptr()) == -1 ? -1 : PyDict_Contains(unchanged.ptr(), id.ptr());
        if (present < 0) pass_on_unless_unusable_id();
        else if (!present) unchanged[id] = old;
    }
    nb::list loaded;
    std::vector<PassedOver> passed_over;
    std::vector<Py_ssize_t> not_records;  // places in the file's list, from 1
    std::vector<nb::object> warnings;
    Py_ssize_t place = 0;
    for (nb::handle record : data) {
        ++place;
        if (!PyDict_Check(record.ptr())) {
            not_records.push_back(place);
            continue;
        }
        if (!stored_record::has_usable_id(record.ptr())) {
            passed_over.push_back({PyList_GET_SIZE(loaded.ptr()) + (Py_ssize_t)passed_over.size(), nb::borrow(record)});
            warnings.push_back(nb::str("Memory file {}: the record at place {} of its list has no usable id; reads "
                                       "pass it over, and writes keep it")
                                   .format(memory_file, place));
            continue;
        }
        std::vector<nb::object> odd;
        nb::object fresh = lazy_.project(record, lazy_load, odd);
        if (!odd.empty())
            warnings.push_back(stored_record::odd_fields_message(nb::str("Memory file {}").format(memory_file),
                                                                 PyDict_GetItemString(record.ptr(), "id"), odd));
        PyObject *id = PyDict_GetItemWithError(fresh.ptr(), keys().id.ptr());
        if (!id && PyErr_Occurred()) throw nb::python_error();
        nb::object old;
        if (id && PyDict_GET_SIZE(unchanged.ptr()) > 0) {
            old = nb::borrow(PyDict_GetItemWithError(unchanged.ptr(), id));
            if (!old.is_valid() && PyErr_Occurred()) pass_on_unless_unusable_id();
        }
        if (old.is_valid() && same_record(old, fresh) && lazy_.same_dropped(old, fresh)) {
            if (PyDict_DelItem(unchanged.ptr(), id) < 0) throw nb::python_error();
            loaded.append(old);
        } else {
            loaded.append(fresh);
        }
    }
    seen_ = read_from;  // only now: a reload cut short is done again by the next call
    memories = loaded;
    passed_over_ = std::move(passed_over);
    list_in_step_ = true;
    adopt_vector_text(text, vectors);
    if (!not_records.empty()) {
        // Kept aside whole before the first write leaves them out.
        not_records_file_ = file;
        std::string places;
        for (Py_ssize_t p : not_records) places += (places.empty() ? "" : ", ") + std::to_string(p);
        warnings.push_back(nb::str("Memory file {}: the entries at places {} of its list are not records; reads "
                                   "pass them over, and the file as it is is kept aside before it is next written")
                               .format(memory_file, nb::str(places.c_str())));
    }
    for (const nb::object &message : warnings) warn_once(message);
    if (debug)
        logger.debug("Loaded %d memories (%s, %s)", PyList_GET_SIZE(memories.ptr()), storage_format.attr("upper")(),
                  lazy_load ? "lazy" : "full");
}

void FileStorageBackend::adopt_vector_text(const FileText &text, const std::vector<json::RecordArray> &arrays) {
    std::unordered_map<PyObject *, const json::RecordArray *> spans;  // the arrays are alive: data holds them
    spans.reserve(arrays.size());
    for (const json::RecordArray &a : arrays) spans.emplace(a.list, &a);
    std::unordered_set<PyObject *> live;
    std::vector<LoadedVector> vectors;
    PyObject *list = memories.ptr();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i)
        for (const char *key : {"embedding", "embedding_identifier"}) {
            PyObject *vector = PyDict_GetItemString(PyList_GET_ITEM(list, i), key);
            if (!vector) continue;
            live.insert(vector);
            auto it = spans.find(vector);
            if (it != spans.end()) vectors.push_back({nb::borrow(vector), it->second->begin, it->second->end});
        }
    texts_.adopt_loaded(text.utf8, vectors, live);
}

void FileStorageBackend::warn_once(nb::handle message) {
    TextBytes text(message, TextBytes::Form::escaped);
    if (!warned_.insert(std::string(text.view())).second) return;
    logger.warning("%s", message);
}

nb::object FileStorageBackend::with_passed_over(nb::handle records) {
    nb::object all = list_copy(records);
    for (const PassedOver &p : passed_over_)
        if (PyList_Insert(all.ptr(), std::min(p.place, PyList_GET_SIZE(all.ptr())), p.record.ptr()) < 0)
            throw nb::python_error();
    return all;
}

void FileStorageBackend::serialize(nb::handle records_given, nb::handle format, TextPieces &out) {
    // Records that reads pass over are written back where they were.
    nb::object records_held = passed_over_.empty() ? nb::borrow(records_given) : with_passed_over(records_given);
    nb::handle records_in = records_held;
    std::string &fresh = out.fresh();
    fresh.reserve(last_text_size_ + last_text_size_ / 8);
    if (is_toon(format)) {
        require_toon();
        texts_.clear();  // JSON text only
        nb::object records = nb::borrow(records_in);
        if (!lazy_.empty()) {
            nb::list full;
            for (nb::handle record : records_in) full.append(lazy_.restore(record));
            records = full;
        }
        nb::object encoder = module_attr("toon_encode"), text;
        try {
            text = toon_text::encode(encoder, records);
        } catch (nb::python_error &e) {
            raise_unwrapped(e, encoder);
            throw;
        }
        if (!PyUnicode_Check(text.ptr())) raise_result_type("str", text);
        fresh.append(TextBytes(text, TextBytes::Form::utf8).view());
        return;
    }
    // A copy: writing a value may run Python code that changes the live list.
    nb::object held = list_copy(records_in);
    PyObject *list = held.ptr();
    if (PyList_GET_SIZE(list) == 0) {
        fresh.append("[]", 2);
        return;
    }
    // The writer's array layout, each record written by write_record (a
    // lazily loaded one whole again).
    texts_.begin_write();
    fresh.push_back('[');
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        fresh.append(i ? ",\n  " : "\n  ");
        PyObject *record = PyList_GET_ITEM(list, i);
        if (!lazy_.write(out, record, texts_)) write_record(out, record, texts_);
    }
    fresh.append("\n]");
    texts_.end_write();
}

void FileStorageBackend::keep_not_records_aside(const std::string &target) {
    if (not_records_file_.empty() || not_records_file_ != target || !(signature_of_path(target) == seen_)) return;
    std::string copy = keep_copy(target, "not-records");
    if (!copy.empty()) {
        nb::object from = nb::steal(PyUnicode_DecodeFSDefault(target.c_str()));
        nb::object to = nb::steal(PyUnicode_DecodeFSDefault(copy.c_str()));
        if (!from.is_valid() || !to.is_valid()) throw nb::python_error();
        logger.warning("Memory file %s held entries that are not records; kept it as it was at %s before writing "
                       "the store without them", from, to);
    }
    not_records_file_.clear();
}

void FileStorageBackend::move_unreadable_aside(const std::string &target) {
    if (unreadable_file_.empty() || unreadable_file_ != target) return;
    std::string backup = set_aside(target, "unreadable");
    if (!backup.empty()) {
        nb::object from = nb::steal(PyUnicode_DecodeFSDefault(target.c_str()));
        nb::object to = nb::steal(PyUnicode_DecodeFSDefault(backup.c_str()));
        if (!from.is_valid() || !to.is_valid()) throw nb::python_error();
        logger.warning("Memory file %s could not be loaded; moved it to %s before writing the store", from, to);
    }
    unreadable_file_.clear();
}

void FileStorageBackend::write_store(const std::string &target, nb::handle format, nb::handle records,
                                     bool from_seen) {
    require_regular_file(target, "memory file");
    TextPieces text;
    serialize(records, format, text);
    last_text_size_ = text.fresh_size();
    std::vector<std::string_view> content;
    nb::object envelope;
    if (!encryptor.is_none()) {
        std::string whole = text.joined();
        envelope = encryptor.attr("encrypt_text")(utf8_text(whole.data(), whole.size()));
        if (!PyBytes_Check(envelope.ptr())) raise_result_type("bytes", envelope);
        content.emplace_back(PyBytes_AS_STRING(envelope.ptr()), (size_t)PyBytes_GET_SIZE(envelope.ptr()));
    } else {
        content = text.views();
    }
    FileSignature expected = seen_;
    if (!unreadable_file_.empty() && unreadable_file_ == target) {
        move_unreadable_aside(target);
        expected = signature_of_path(target);  // no file, once it is aside
    }
    keep_not_records_aside(target);
    remove_abandoned_temporaries(target);  // under the lock file: no other writer is at work
    AtomicWriteOptions options;
    options.new_file_mode = 0600;  // a new memory file is readable by its owner only
    struct stat written;
    options.written = &written;
    // Each version of the file gets a later time than the one it replaces,
    // so other processes notice even a rewrite of the same size.
    if (!seen_.error) options.mtime_after_ns = seen_.mtime_ns;
    // The lock file keeps writers apart only while nobody removes or replaces
    // it: what keeps a write from undoing another's is that it replaces only
    // the version it was made from.
    options.may_replace = [&] { return !from_seen || signature_of_path_without_gil(target) == expected; };
    if (!write_file_atomically(target, content, options)) {
        if (file_lock_depth_ > 1)
            refuse_changed_file("this write was not made, and what was written before it stands");
        throw FileChangedMeanwhile{};
    }
    seen_ = signature_of(written);
    list_in_step_ = true;  // the caller commits what it wrote before anything else runs
}

void FileStorageBackend::save_to_file() {
    Access access(*this, Access::write_as_is);
    write_store(path(), storage_format, memories, false);
}

nb::object FileStorageBackend::loaded_detail(nb::handle memory_id) {
    // Lazy records lack keys the file holds; an unreadable, missing or
    // undecodable file answers only by being read.
    if (lazy_load || !list_in_step_ || seen_.error || !unreadable_file_.empty() ||
        (is_toon(storage_format) && !module_flag("TOON_AVAILABLE")))
        return nb::object();
    nb::object list = list_copy(memories);  // held: nothing below may see the live list change
    Py_ssize_t size = PyList_GET_SIZE(list.ptr());
    if (!(detail_.file == seen_ && detail_.list == memories.ptr() && detail_.size == size)) {
        nb::dict by_id;
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyObject *record = PyList_GET_ITEM(list.ptr(), i);
            PyObject *id = record_id(record);
            // The file holds ids as text; an id of another kind never equals
            // the text asked for.
            if (!PyUnicode_Check(id)) continue;
            nb::object key = nb::steal(PyUnicode_FromObject(id));
            if (!key.is_valid()) throw nb::python_error();
            // The first record of an id is the one a read of the file finds.
            if (!PyDict_SetDefault(by_id.ptr(), key.ptr(), record)) throw nb::python_error();
        }
        detail_ = DetailIndex{seen_, memories.ptr(), size, by_id};
    }
    PyObject *record = PyDict_GetItemWithError(detail_.by_id.ptr(), memory_id.ptr());
    if (!record) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::none();
    }
    return json::deep_copy(record);
}

nb::object FileStorageBackend::get_memory_detail(nb::handle memory_id) {
    require_str(memory_id, "memory_id");
    Access access(*this, Access::read);
    if (nb::object detail = loaded_detail(memory_id); detail.is_valid()) return detail;
    if (is_toon(storage_format) && !module_flag("TOON_AVAILABLE")) return nb::none();
    FileRead read;
    try {
        read = read_settled(path());  // a file being rewritten is waited for, as a load does
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError) || raised_by_signal_handler(e.value().ptr())) throw;
        logger.error("Error loading memory detail: %s", nb::str(e.value()));
        return nb::none();
    }
    switch (read.kind) {
    case FileRead::store:
        break;
    case FileRead::refused:
        throw *read.error;
    case FileRead::undecodable:
        // The TOON decoder's verdict reaches the caller.
        if (!read.error->matches(json_decode_error()) && !read.error->matches(PyExc_TypeError)) throw *read.error;
        [[fallthrough]];
    case FileRead::missing:
        logger.error("Error loading memory detail: %s", nb::str(read.error->value()));
        return nb::none();
    case FileRead::blank:
        return nb::none();
    }
    nb::object data = read.data;
    for (nb::handle record : data) {
        if (!stored_record::has_usable_id(record.ptr())) continue;
        int eq = PyObject_RichCompareBool(record_id(record.ptr()), memory_id.ptr(), Py_EQ);
        if (eq < 0) throw nb::python_error();
        std::vector<nb::object> odd;
        if (eq) return stored_record::readable(record, odd);
    }
    return nb::none();
}

void FileStorageBackend::convert_storage_format(nb::handle new_format, nb::handle new_file) {
    require_str(new_format, "new_format");
    require_str(new_file, "new_file", true);
    write_through([&] {
        nb::object target;
        if (!new_file.is_none() && PyUnicode_GET_LENGTH(new_file.ptr()) > 0) {
            target = module_attr("validate_file_path")(new_file);
            require_str(target, "new_file");
        } else {
            // Only the extension of the file name changes; a name without one
            // (dots in folder names or a leading dot do not count) gains it.
            std::string current = path();
            size_t name_start = current.rfind('/') + 1;  // npos + 1 == 0
            size_t dot = current.rfind('.');
            bool has_extension = dot != std::string::npos && dot > name_start &&
                                 current.find_first_not_of('.', name_start) < dot;
            std::string stem = has_extension ? current.substr(0, dot) : current;
            std::string derived = stem + (is_toon(new_format) ? ".toon" : ".json");
            target = nb::steal(PyUnicode_DecodeFSDefaultAndSize(derived.data(), (Py_ssize_t)derived.size()));
            if (!target.is_valid()) throw nb::python_error();
        }
        nb::object target_bytes = nb::steal(PyUnicode_EncodeFSDefault(target.ptr()));
        if (!target_bytes.is_valid()) throw nb::python_error();
        std::string target_path(PyBytes_AS_STRING(target_bytes.ptr()), (size_t)PyBytes_GET_SIZE(target_bytes.ptr()));
        write_store(target_path, new_format, memories, target_path == path());
        memory_file = target;
        storage_format = nb::borrow(new_format);
    });
}

}  // namespace kvl::filestore
