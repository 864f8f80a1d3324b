// What the HTTP server's log lines may show of a request: no credential it
// carries, in whatever form. The server reads the path once decoded, so the
// mask reads every place of the target decoded too, as often as it takes
// (a token nested in %252F is still a token): a segment after a /t/ segment
// (any case, any run of slashes, %2F as a slash), a query value whose name
// speaks of a credential, the userinfo of an absolute-form target, and any
// segment or value that is a token this server knows. Masked places read
// "***"; everything else of the line stays as the server wrote it.
#include <string>
#include <string_view>
#include <vector>

#include "toolserver/toolserver.hpp"

namespace kvl::toolserver {

static constexpr std::string_view kMasked = "***";
// Rounds of percent-decoding: the server decodes once; more rounds find
// what a request nests deeper, and a handful covers every real form.
static constexpr int kDecodingRounds = 4;

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

// One round of percent-decoding; a "%" not followed by two hex digits stays.
static std::string percent_decoded(std::string_view raw, bool plus_is_space) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '%' && i + 2 < raw.size() && hex_digit(raw[i + 1]) >= 0 && hex_digit(raw[i + 2]) >= 0) {
            out.push_back(char(hex_digit(raw[i + 1]) * 16 + hex_digit(raw[i + 2])));
            i += 2;
        } else {
            out.push_back(plus_is_space && c == '+' ? ' ' : c);
        }
    }
    return out;
}

static std::string fully_decoded(std::string_view raw, bool plus_is_space) {
    std::string text(raw);
    for (int round = 0; round < kDecodingRounds; ++round) {
        std::string next = percent_decoded(text, plus_is_space);
        if (next == text) break;
        text = std::move(next);
    }
    return text;
}

static bool is_piece_separator(char c) {
    return c == '/' || c == '\\' || c == '?' || c == '&' || c == '=' || c == ';' || c == ',' || c == ':' ||
           c == '#' || c == '@' || c == ' ' || c == '\t' || c == '"' || c == '\'';
}

static std::vector<std::string_view> pieces_of(std::string_view text) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || is_piece_separator(text[i])) {
            pieces.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return pieces;
}

static bool is_t(std::string_view piece) { return piece.size() == 1 && ascii_lower(piece[0]) == 't'; }

// A parameter name that speaks of a credential (letters only, any case).
static bool names_credential(std::string_view name) {
    static constexpr std::string_view kWords[] = {"token", "key",     "secret",     "pass",    "pwd",
                                                  "auth",  "bearer",  "jwt",        "sig",     "credential",
                                                  "session", "cookie", "code",      "ticket"};
    std::string letters;
    for (char c : name)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) letters.push_back(ascii_lower(c));
    for (std::string_view word : kWords)
        if (letters.find(word) != std::string::npos) return true;
    return false;
}

class TargetMask {
  public:
    explicit TargetMask(nb::handle validator) : validator_(validator) {}

    std::string masked(std::string_view text) {
        size_t query = text.find('?');
        std::string out = masked_path(text.substr(0, query));
        if (query != std::string_view::npos) {
            out.push_back('?');
            out += masked_query(text.substr(query + 1));
        }
        return out;
    }

    // Free text (a message that quotes a header): each word that is a known
    // token, or follows "/t/", is masked; the rest stays as written.
    std::string masked_words(std::string_view text) {
        std::string out;
        size_t start = 0;
        bool after_t = false;
        for (size_t i = 0; i <= text.size(); ++i) {
            if (i < text.size() && !is_piece_separator(text[i])) continue;
            std::string_view word = text.substr(start, i - start);
            bool slashed = start > 0 && text[start - 1] == '/';
            if (!word.empty()) {
                std::string decoded = fully_decoded(word, false);
                out.append((after_t && slashed) || known(decoded) ? kMasked : word);
                after_t = slashed && is_t(decoded);
            }
            if (i < text.size()) out.push_back(text[i]);
            start = i + 1;
        }
        return out;
    }

  private:
    bool known(std::string_view piece) {
        if (piece.empty() || !validator_.is_valid()) return false;
        nb::object text = nb::steal(PyUnicode_DecodeUTF8(piece.data(), (Py_ssize_t)piece.size(), "replace"));
        if (!text.is_valid()) throw nb::python_error();
        return truthy(validator_.attr("knows")(text));
    }

    // Whether the decoded text holds a credential within itself: a known
    // token, or a piece after a "t" piece.
    bool carries_credential(std::string_view decoded) {
        std::vector<std::string_view> pieces = pieces_of(decoded);
        bool after_t = false;
        for (std::string_view piece : pieces) {
            if (piece.empty()) continue;
            if (after_t || known(piece)) return true;
            after_t = is_t(piece);
        }
        return false;
    }

    // The path's segments, split at "/" and at an encoded slash as the
    // server's decoding splits them.
    static std::vector<std::string_view> segments_of(std::string_view path) {
        std::vector<std::string_view> segments;
        size_t start = 0, i = 0;
        while (i <= path.size()) {
            size_t width = 0;
            if (i == path.size() || path[i] == '/')
                width = 1;
            else if (path[i] == '%' && i + 2 < path.size() && path[i + 1] == '2' && ascii_lower(path[i + 2]) == 'f')
                width = 3;
            if (width == 0) {
                ++i;
                continue;
            }
            segments.push_back(path.substr(start, i - start));
            i += width;
            start = i;
        }
        return segments;
    }

    std::string masked_path(std::string_view path) {
        std::vector<std::string_view> segments = segments_of(path);
        std::vector<std::string> replaced(segments.size());
        std::vector<bool> masked(segments.size(), false);
        // An absolute-form target (scheme://userinfo@host/...): the userinfo
        // is a credential, the host stays unless it holds one itself.
        size_t userinfo_at = std::string_view::npos;
        if (segments.size() > 2 && !segments[0].empty() && segments[0].back() == ':' && segments[1].empty())
            userinfo_at = segments[2].rfind('@');
        bool after_t = false;
        for (size_t k = 0; k < segments.size(); ++k) {
            std::string_view segment = segments[k];
            bool userinfo = k == 2 && userinfo_at != std::string_view::npos;
            if (userinfo) segment = segment.substr(userinfo_at + 1);
            std::string decoded = fully_decoded(segment, false);
            bool holds = !decoded.empty() && (after_t || carries_credential(decoded));
            masked[k] = holds || userinfo;
            if (masked[k]) replaced[k] = kMasked;
            if (!holds && userinfo) replaced[k].append("@").append(segment);
            if (!decoded.empty()) after_t = is_t(decoded);
        }
        std::string out;
        size_t kept = 0;
        for (size_t k = 0; k < segments.size(); ++k) {
            size_t begin = segments[k].data() - path.data();
            out.append(path.substr(kept, begin - kept));
            out.append(masked[k] ? std::string_view(replaced[k]) : segments[k]);
            kept = begin + segments[k].size();
        }
        out.append(path.substr(kept));
        return out;
    }

    std::string masked_query(std::string_view query) {
        std::string out;
        size_t start = 0;
        for (size_t i = 0; i <= query.size(); ++i) {
            if (i < query.size() && query[i] != '&' && query[i] != ';') continue;
            out += masked_parameter(query.substr(start, i - start));
            if (i < query.size()) out.push_back(query[i]);
            start = i + 1;
        }
        return out;
    }

    std::string masked_parameter(std::string_view item) {
        size_t equals = item.find('=');
        std::string name = fully_decoded(item.substr(0, equals), true);
        if (carries_credential(name)) return std::string(kMasked);
        if (equals == std::string_view::npos) return std::string(item);
        std::string_view value = item.substr(equals + 1);
        if (value.empty()) return std::string(item);
        if (names_credential(name) || carries_credential(fully_decoded(value, true)))
            return std::string(item.substr(0, equals + 1)) + std::string(kMasked);
        return std::string(item);
    }

    nb::handle validator_;
};

// `text` with `mask` applied, itself when nothing was masked.
template <typename Mask> static nb::object masked_text(nb::handle text, Mask &&mask) {
    std::string written(TextBytes(text, TextBytes::Form::escaped).view());
    std::string safe = mask(written);
    if (safe == written) return nb::borrow(text);
    nb::object result = nb::steal(PyUnicode_DecodeUTF8(safe.data(), (Py_ssize_t)safe.size(), "surrogatepass"));
    if (!result.is_valid()) throw nb::python_error();
    return result;
}

// A logging filter masking the credentials in a record: every text
// argument read as a request target (the access line's client, method and
// target among them) and, in a message written whole (a library's line
// quoting a header), the known tokens among its words. It never drops a
// record.
static bool mask_record(nb::handle validator, nb::handle record) {
    TargetMask mask(validator);
    nb::object args = nb::getattr(record, "args", nb::none());
    nb::object message = nb::getattr(record, "msg", nb::none());
    if (!truthy(args) && PyUnicode_Check(message.ptr())) {
        nb::object safe = masked_text(message, [&](std::string_view text) { return mask.masked_words(text); });
        if (!safe.is(message)) record.attr("msg") = safe;
    }
    if (!PyTuple_Check(args.ptr())) return true;
    nb::list masked;
    bool changed = false;
    for (nb::handle arg : args) {
        nb::object safe = nb::borrow(arg);
        if (PyUnicode_Check(arg.ptr()))
            safe = masked_text(arg, [&](std::string_view text) { return mask.masked(text); });
        changed |= !safe.is(arg);
        masked.append(safe);
    }
    if (changed) record.attr("args") = nb::tuple(masked);
    return true;
}

nb::object log_mask(nb::handle validator) {
    nb::object known = nb::isinstance(validator, module_attr("TokenValidator")) ? nb::borrow(validator) : nb::none();
    return nb::cpp_function([known](nb::handle record) -> bool {
        return mask_record(known.is_none() ? nb::handle() : nb::handle(known), record);
    });
}

}  // namespace kvl::toolserver
