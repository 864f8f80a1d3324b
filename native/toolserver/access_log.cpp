// What the HTTP server's log lines may show of a request: no credential it
// carries, in whatever form. The server reads the path once decoded, so the
// mask reads every place of the target decoded too, as often as it takes
// (a token nested in %252F is still a token): a segment after a /t/ segment
// (any case, any run of slashes, %2F as a slash, with parameters, past dot
// segments), a query, fragment or path-segment parameter value whose name
// speaks of a credential, the userinfo of a target or of a URL in a value,
// and any segment or value that holds a token this server knows, whatever
// stands around it (a text where a known token spans places is masked
// whole). Masked places read "***"; everything else of the line stays as the
// server wrote it. A known token is found as written or at any depth of
// decoding, whole or by any piece of it long enough to name it; the last
// mask, on every line the server writes, finds it so wherever it stands.
#include <algorithm>
#include "common/pyimport.hpp"
#include <string>
#include <string_view>
#include <vector>

#include "toolserver/toolserver.hpp"

namespace kvl::toolserver {

static constexpr std::string_view kMasked = "***";

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

// A text percent-decoded as deep as it goes, in one pass: a decoded
// character that completes an escape with what precedes it is decoded again
// (%2541 reads A), so no number of rounds of encoding hides a text, and a
// hostile nesting costs no more than its length. Each character keeps the
// span of the written text it came from. A "%" not followed by two hex
// digits stays.
struct DecodedText {
    std::string text;
    std::vector<TextSpan> origin;
};

static DecodedText decoded_fully(std::string_view raw, bool plus_is_space) {
    DecodedText out;
    out.text.reserve(raw.size());
    out.origin.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        out.text.push_back(plus_is_space && raw[i] == '+' ? ' ' : raw[i]);
        out.origin.push_back({i, i + 1});
        for (size_t n = out.text.size(); n >= 3 && out.text[n - 3] == '%' && hex_digit(out.text[n - 2]) >= 0 &&
                                         hex_digit(out.text[n - 1]) >= 0;
             n = out.text.size()) {
            char decoded = char(hex_digit(out.text[n - 2]) * 16 + hex_digit(out.text[n - 1]));
            TextSpan from{out.origin[n - 3].begin, out.origin[n - 1].end};
            out.text.resize(n - 3);
            out.origin.resize(n - 3);
            out.text.push_back(decoded);
            out.origin.push_back(from);
        }
    }
    return out;
}

static std::string fully_decoded(std::string_view raw, bool plus_is_space) {
    return decoded_fully(raw, plus_is_space).text;
}

std::vector<TextSpan> known_token_spans(nb::handle validator, std::string_view raw) {
    std::vector<TextSpan> spans;
    if (!validator.is_valid()) return spans;
    find_known_tokens(validator, raw, spans);
    // Decoding may swallow a token's first characters into an escape before
    // it (%4 and a token), so the written text is read too, above.
    for (bool plus_is_space : {false, true}) {
        if (raw.find(plus_is_space ? '+' : '%') == std::string_view::npos) continue;
        DecodedText decoded = decoded_fully(raw, plus_is_space);
        std::vector<TextSpan> found;
        find_known_tokens(validator, decoded.text, found);
        for (TextSpan span : found)
            spans.push_back({decoded.origin[span.begin].begin, decoded.origin[span.end - 1].end});
    }
    return spans;
}

bool holds_known_token(nb::handle validator, std::string_view text) {
    return !known_token_spans(validator, text).empty();
}

// `text` with every known token, and every piece of one, it holds in any
// form reading "***".
static std::string without_known_tokens(nb::handle validator, std::string_view text) {
    std::vector<TextSpan> spans = known_token_spans(validator, text);
    if (spans.empty()) return std::string(text);
    std::sort(spans.begin(), spans.end(), [](TextSpan a, TextSpan b) { return a.begin < b.begin; });
    std::string out;
    size_t kept = 0;
    for (size_t k = 0; k < spans.size();) {
        size_t begin = spans[k].begin, end = spans[k].end;
        for (++k; k < spans.size() && spans[k].begin <= end; ++k) end = std::max(end, spans[k].end);
        out.append(text.substr(kept, begin - kept)).append(kMasked);
        kept = end;
    }
    out.append(text.substr(kept));
    return out;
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

// A path segment naming the token prefix: "t", also with parameters after
// it ("t;v=1").
static bool names_t(std::string_view decoded) { return is_t(decoded.substr(0, decoded.find_first_of(";,"))); }

// "." and "..": a reader that resolves them finds the segment after a "t"
// one further on.
static bool is_dot_segment(std::string_view decoded) { return decoded == "." || decoded == ".."; }

// Whether the text holds a URL whose authority carries userinfo
// (scheme://user:secret@host).
static bool holds_userinfo(std::string_view decoded) {
    for (size_t scheme = decoded.find("://"); scheme != std::string_view::npos;
         scheme = decoded.find("://", scheme + 3)) {
        std::string_view authority = decoded.substr(scheme + 3);
        authority = authority.substr(0, authority.find_first_of("/?#\\"));
        if (authority.find('@') != std::string_view::npos) return true;
    }
    return false;
}

// A parameter name that speaks of a credential, any case: one holding a
// credential word anywhere among its letters, or one of whose words (split
// at other characters and at a capital after a small letter) is a short
// credential word that would be too common as a part of other words.
static bool names_credential(std::string_view name) {
    static constexpr std::string_view kWords[] = {"token", "key",  "secret", "pass",   "pwd",  "auth",
                                                  "bearer", "jwt", "sig",    "credential", "sess", "cookie",
                                                  "code",  "ticket", "nonce", "hmac",  "assertion"};
    static constexpr std::string_view kShortWords[] = {"pw", "sid", "otp", "pin", "mac", "sas"};
    std::string letters, word;
    bool short_word = false;
    auto end_word = [&] {
        for (std::string_view candidate : kShortWords) short_word |= word == candidate;
        word.clear();
    };
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter || (c >= 'A' && c <= 'Z' && i > 0 && name[i - 1] >= 'a' && name[i - 1] <= 'z')) end_word();
        if (!letter) continue;
        letters.push_back(ascii_lower(c));
        word.push_back(ascii_lower(c));
    }
    end_word();
    if (short_word) return true;
    for (std::string_view candidate : kWords)
        if (letters.find(candidate) != std::string::npos) return true;
    return false;
}

class TargetMask {
  public:
    explicit TargetMask(nb::handle validator) : validator_(validator) {}

    std::string masked(std::string_view text) {
        may_hold_ = holds_in_any_form(text);
        place_held_ = false;
        // A fragment carries parameters as a query does (a token handed back
        // in one, say).
        size_t fragment = text.find('#');
        std::string_view before = text.substr(0, fragment);
        size_t query = before.find('?');
        std::string out = masked_path(before.substr(0, query));
        if (query != std::string_view::npos) {
            out.push_back('?');
            out += masked_query(before.substr(query + 1));
        }
        if (fragment != std::string_view::npos) {
            out.push_back('#');
            out += masked_query(text.substr(fragment + 1));
        }
        return spanned(out) ? std::string(kMasked) : out;
    }

    // Free text (a message that quotes a header): each word that holds a
    // known token, or follows "/t/", is masked; the rest stays as written.
    std::string masked_words(std::string_view text) {
        may_hold_ = holds_in_any_form(text);
        place_held_ = false;
        std::string out;
        size_t start = 0;
        bool after_t = false;
        for (size_t i = 0; i <= text.size(); ++i) {
            if (i < text.size() && !is_piece_separator(text[i])) continue;
            std::string_view word = text.substr(start, i - start);
            bool slashed = start > 0 && text[start - 1] == '/';
            if (!word.empty()) {
                std::string decoded = fully_decoded(word, false);
                bool dot = slashed && is_dot_segment(decoded);
                out.append(holds(word) || (after_t && slashed && !dot) ? kMasked : word);
                if (!dot) after_t = slashed && is_t(decoded);
            }
            if (i < text.size()) out.push_back(text[i]);
            start = i + 1;
        }
        return spanned(out) ? std::string(kMasked) : out;
    }

  private:
    // Whether a known token of the text spans places (none held it whole),
    // or shows still: then the whole text is masked.
    bool spanned(std::string_view out) { return may_hold_ && (!place_held_ || holds_in_any_form(out)); }

    // Whether the text holds a known token, or a piece of one, anywhere: as
    // written or decoded (with "+" kept, and read as a blank). Only then can
    // a place of it hold one.
    bool holds_in_any_form(std::string_view raw) {
        return validator_.is_valid() && holds_known_token(validator_, raw);
    }

    bool holds(std::string_view raw) {
        bool held = may_hold_ && holds_known_token(validator_, raw);
        place_held_ |= held;
        return held;
    }

    // Whether the text holds a credential within itself: a known token, or,
    // decoded, a URL's userinfo or a piece after a "t" piece.
    bool carries_credential(std::string_view raw, bool plus_is_space) {
        if (holds(raw)) return true;
        std::string decoded = fully_decoded(raw, plus_is_space);
        if (holds_userinfo(decoded)) return true;
        bool after_t = false;
        for (std::string_view piece : pieces_of(decoded)) {
            if (piece.empty()) continue;
            if (after_t) return true;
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
        // An absolute-form target (scheme://userinfo@host/...), or one with
        // an authority and no scheme (//userinfo@host/...): the userinfo is a
        // credential, the host stays unless it holds one itself.
        size_t userinfo_at = std::string_view::npos;
        if (segments.size() > 2 && (segments[0].empty() || segments[0].back() == ':') && segments[1].empty())
            userinfo_at = segments[2].rfind('@');
        bool after_t = false;
        for (size_t k = 0; k < segments.size(); ++k) {
            std::string_view segment = segments[k];
            bool userinfo = k == 2 && userinfo_at != std::string_view::npos;
            if (userinfo) {
                holds(segment.substr(0, userinfo_at));  // a token held there is masked whole
                segment = segment.substr(userinfo_at + 1);
            }
            std::string decoded = fully_decoded(segment, false);
            if (is_dot_segment(decoded) && !userinfo) continue;
            bool credential = !decoded.empty() && (carries_credential(segment, false) || after_t);
            masked[k] = credential || userinfo;
            if (masked[k]) replaced[k] = kMasked;
            if (!credential && userinfo) replaced[k].append("@").append(segment);
            // A segment's parameters ("items;jsessionid=...") read as a query's.
            size_t parameters = segment.find(';');
            if (!masked[k] && parameters != std::string_view::npos) {
                replaced[k] = std::string(segment.substr(0, parameters + 1));
                replaced[k] += masked_query(segment.substr(parameters + 1));
                masked[k] = replaced[k] != segment;
            }
            if (!decoded.empty()) after_t = names_t(decoded);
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
        if (carries_credential(item.substr(0, equals), true)) return std::string(kMasked);
        if (equals == std::string_view::npos) return std::string(item);
        std::string_view value = item.substr(equals + 1);
        if (value.empty()) return std::string(item);
        if (carries_credential(value, true) || names_credential(name))
            return std::string(item.substr(0, equals + 1)) + std::string(kMasked);
        return std::string(item);
    }

    nb::handle validator_;
    bool may_hold_ = false;    // the whole text holds a known token somewhere
    bool place_held_ = false;  // a place of it held one whole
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

static bool shows_as_written(nb::handle arg) {
    return PyUnicode_Check(arg.ptr()) || PyLong_Check(arg.ptr()) || PyFloat_Check(arg.ptr()) || arg.is_none();
}

// A logging filter masking the credentials in a record: every text
// argument read as a request target (the access line's client, method and
// target among them); in a message written whole (a library's line quoting
// a header), or one with an argument of another kind (a URL object, whose
// text shows only once formatted), the words of the formatted message; and
// the words of an exception's traceback. It never drops a record.
static bool mask_record(nb::handle validator, nb::handle record) {
    TargetMask mask(validator);
    auto words = [&](std::string_view text) { return mask.masked_words(text); };
    nb::object args = nb::getattr(record, "args", nb::none());
    nb::object message = nb::getattr(record, "msg", nb::none());
    // A record whose one argument is a mapping carries the mapping itself.
    bool formatted_whole = !PyUnicode_Check(message.ptr()) || !truthy(args) || !PyTuple_Check(args.ptr());
    if (PyTuple_Check(args.ptr())) {
        nb::list masked;
        bool changed = false;
        for (nb::handle arg : args) {
            nb::object safe = nb::borrow(arg);
            if (PyUnicode_Check(arg.ptr()))
                safe = masked_text(arg, [&](std::string_view text) { return mask.masked(text); });
            formatted_whole |= !shows_as_written(arg);
            changed |= !safe.is(arg);
            masked.append(safe);
        }
        if (changed) record.attr("args") = nb::tuple(masked);
    }
    if (formatted_whole) {
        nb::object whole = record.attr("getMessage")();
        nb::object safe = masked_text(whole, words);
        if (!safe.is(whole)) {
            record.attr("msg") = safe;
            record.attr("args") = nb::tuple();
        }
    }
    nb::object exception = nb::getattr(record, "exc_info", nb::none());
    if (truthy(exception) && nb::getattr(record, "exc_text", nb::none()).is_none()) {
        static KeptObject formatter;
        nb::object text = nb::borrow(formatter.get([] {
            return nb::object(kvl::import_module("logging").attr("Formatter")());
        })).attr("formatException")(exception);
        nb::object safe = masked_text(text, words);
        if (!safe.is(text)) record.attr("exc_text") = safe;
    }
    return true;
}

nb::object log_mask(nb::handle validator) {
    nb::object known = nb::isinstance(validator, module_attr("TokenValidator")) ? nb::borrow(validator) : nb::none();
    return nb::cpp_function([known](nb::handle record) -> bool {
        return mask_record(known.is_none() ? nb::handle() : nb::handle(known), record);
    });
}

nb::object output_mask(nb::handle validator) {
    nb::object known = nb::isinstance(validator, module_attr("TokenValidator")) ? nb::borrow(validator) : nb::none();
    return nb::cpp_function([known](nb::handle text) -> nb::object {
        if (known.is_none() || !PyUnicode_Check(text.ptr())) return nb::borrow(text);
        return masked_text(text, [&](std::string_view written) { return without_known_tokens(known, written); });
    });
}

void bind_access_log(nb::module_ &m) {
    m.def("_log_mask", &log_mask, nb::arg("validator").none(),
          "The logging filter of the HTTP server's lines: masks every credential a record carries.");
    m.def("_output_mask", &output_mask, nb::arg("validator").none(),
          "The last mask of the HTTP server's output: text -> the text with every token the validator knows, "
          "or piece of one, in any form, reading ***.");
}

}  // namespace kvl::toolserver
