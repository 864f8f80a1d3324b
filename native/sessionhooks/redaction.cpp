// Credential redaction for what the hooks store: every credential found
// becomes "<REDACTED>". The pass itself; the rules of each class of
// credential are in redaction_*.cpp.
#include "sessionhooks/redaction.hpp"
#include "sessionhooks/hooks.hpp"
#include "common/args.hpp"

#include <algorithm>
#include <string>

namespace kvl::hooks {

namespace redaction {

std::vector<Span> Scanner::scan() {
    Py_ssize_t i = 0;
    in_fence_ = starts_with(blanks(0), "```") || starts_with(blanks(0), "~~~");
    while (i < n_) {
        Py_ssize_t next = try_at(i);
        if (next <= i) next = i + 1;
        // A recorded span may have grown over a pending one: go past it all.
        if (!spans_.empty() && spans_.back().end > next && spans_.back().start <= i) next = spans_.back().end;
        for (Py_ssize_t k = i; k < next && k < n_; ++k) {
            if (block_brace_ >= 0 && k >= block_brace_) named_block_brace(s_[k]);
            if (s_[k] == '\n') {
                line_ = k + 1;
                ++line_number_;
                Py_ssize_t body = blanks(line_);
                if (starts_with(body, "```") || starts_with(body, "~~~")) in_fence_ = !in_fence_;
                if (block_label_ != Label::None) named_block_line();
            }
        }
        i = next;
    }
    return std::move(spans_);
}

// The rules that can begin at i, most specific first. Returns where the pass
// goes on: past what was redacted, or -1 when nothing was.
Py_ssize_t Scanner::try_at(Py_ssize_t i) {
    while (!pending_.empty() && pending_.front().end <= i) pending_.pop_front();
    if (!pending_.empty() && pending_.front().start <= i) {
        Span span = pending_.front();
        pending_.pop_front();
        record(span);
        return span.end;
    }
    Py_UCS4 c = s_[i];
    Py_ssize_t end;
    // A cell of a table's credential column.
    while (!table_pending_.empty() && table_pending_.front().start < i) table_pending_.pop_front();
    if (!table_pending_.empty() && table_pending_.front().start == i) {
        Span cell = table_pending_.front();
        table_pending_.pop_front();
        record(cell);
        return cell.end;
    }
    if (c == '|' && i == blanks(line_)) table_row(i);
    // A run of random characters starts a word or a quoted string.
    bool opening_quote = i > 0 && is_quote(s_[i - 1]) && (i == 1 || is_space(s_[i - 2]) || s_[i - 2] == '=' ||
                                                          s_[i - 2] == ':' || s_[i - 2] == '(' || s_[i - 2] == '[');
    if (i >= random_to_ && !is_space(c) && (i == 0 || is_space(s_[i - 1]) || opening_quote) && (end = random_run(i)) > i)
        return end;
    if ((i == 0 || is_space(s_[i - 1])) && !is_space(c)) note_key_file(i);
    if ((c == '[' || c == '{' || (i < key_file_until_ && is_hex(c))) && (end = key_bytes(i)) > i) return end;
    if (c == '-' && (end = pem_block(i)) > i) return end;
    if (c == 'e' && (end = json_web_token(i)) > i) return end;  // inside words too
    if (c == '"' && (end = jwk_private_member(i)) > i) return end;
    if (is_quote(c) && (end = encoded_basic(i)) > i) return end;
    if (c == '$' && (end = crypt_hash(i)) > i) return end;
    if (c == '<' && s_[i + 1] == '<' && (end = fed_input(i)) > i) return end;
    bool word_start = is_word(c) && (i == 0 || word_starts(i));
    if (word_start && (end = issued_key(i)) > i) return end;
    if (i >= judged_to_ && is_token_char(c) && c != '=') {
        judge_token_run(i);
        // Also a span that begins before i (the id before "id:secret").
        if (!pending_.empty() && pending_.front().start <= i) {
            Span span = pending_.front();
            pending_.pop_front();
            record(span);
            return span.end;
        }
    }
    if (i == line_ && (end = pgpass_line(i)) > i) return end;  // also *:*:*:user:password
    if (i == line_ && (end = printed_secret(i)) > i) return end;
    if (word_start) {
        if ((end = long_hex(i)) > i) return end;
        if ((end = putty_key_file(i)) > i) return end;
        if ((end = encoded_pem_block(i)) > i) return end;
        url_password(i);  // pends the password, so that the user part is judged too
        if ((end = driver_dsn(i)) > i) return end;
        if ((end = bearer(i)) > i) return end;
        if ((end = mnemonic_phrase(i)) > i) return end;
        if ((is_lower(c) || is_digit(c) || (c >= 0x80 && !Py_UNICODE_ISUPPER(c))) && (end = mnemonic_run(i)) > i) return end;
        if ((end = otp_seed(i)) > i) return end;
        if (is_lower(c) && (end = account_pair(i)) > i) return end;
        if ((end = grouped_seed(i)) > i) return end;
        if ((end = sql_identified_by(i)) > i) return end;
        if ((c == 'I' || c == 'i') && (end = sql_insert(i)) > i) return end;
        if ((c == 'A' || c == 'a') && (end = store_auth(i)) > i) return end;
        if ((ascii_lower(c) == 'r' || ascii_lower(c) == 'm') && (end = store_password_setting(i)) > i) return end;
    }
    if ((c >= 0x3000 || (is_word(c) && word_starts(i))) && (end = code_list(i)) > i) return end;
    if (i > 0 && is_blank(s_[i - 1]) && !is_blank(c) && c != '-' && (end = package_credential(i)) > i) return end;
    if (i > 0 && is_blank(s_[i - 1]) && !is_blank(c) && c != '-' && (end = command_argument(i)) > i) return end;
    if (c == '/' && i > 0 && is_blank(s_[i - 1]) && (end = slash_password_option(i)) > i) return end;
    if (is_name(c) && (i == 0 || name_starts(i))) {
        if (c == '-' && (end = secret_store_option(i)) > i) return end;
        if (c == '-' && (end = command_flag(i)) > i) return end;
        if ((end = prose_secret(i, true)) > i) return end;
        if (is_letter(c) && (end = login_call(i)) > i) return end;
        if ((end = labelled(i)) > i) return end;
    }
    if ((end = prose_secret(i, false)) > i) return end;
    return -1;
}

void Scanner::record(Span span) {
    // A pending span that this one reaches into is taken whole: no part of a
    // credential is left behind. Pending spans are in order of their starts,
    // so only the first few are looked at.
    while (!pending_.empty() && pending_.front().start < span.end) {
        span.end = std::max(span.end, pending_.front().end);
        span.start = std::min(span.start, pending_.front().start);
        pending_.pop_front();
    }
    // A span may begin before the last one recorded (a token's prefix).
    while (!spans_.empty() && span.start <= spans_.back().end) {
        span.start = std::min(span.start, spans_.back().start);
        span.end = std::max(span.end, spans_.back().end);
        spans_.pop_back();
    }
    spans_.push_back(span);
}

bool Scanner::starts_with(Py_ssize_t i, const char *ascii) const {
    for (; *ascii; ++ascii, ++i)
        if (s_[i] != (Py_UCS4)(unsigned char)*ascii) return false;
    return true;
}

bool Scanner::starts_with_ignoring_case(Py_ssize_t i, const char *ascii) const {
    for (; *ascii; ++ascii, ++i)
        if (ascii_lower(s_[i]) != (Py_UCS4)(unsigned char)*ascii) return false;
    return true;
}

bool Scanner::equals_ignoring_case(Py_ssize_t begin, Py_ssize_t end, const char *word) const {
    for (; begin < end && *word; ++begin, ++word)
        if (ascii_lower(s_[begin]) != (Py_UCS4)(unsigned char)*word) return false;
    return begin == end && !*word;
}

bool Scanner::ends_ignoring_case(Py_ssize_t begin, Py_ssize_t end, const char32_t *word) const {
    Py_ssize_t size = (Py_ssize_t)std::char_traits<char32_t>::length(word);
    if (end - begin < size) return false;
    for (Py_ssize_t k = end - size; k < end; ++k, ++word)
        if (Py_UNICODE_TOLOWER(s_[k]) != (Py_UCS4)*word) return false;
    return true;
}

bool Scanner::starts_line(Py_ssize_t i) const {
    Py_ssize_t body = blanks(line_);
    // Also a YAML list item's first key.
    return i == body || (i == body + 2 && s_[body] == '-' && s_[body + 1] == ' ');
}

Py_ssize_t Scanner::end_of_line(Py_ssize_t i) {
    if (i >= line_end_from_ && i <= line_end_) return line_end_;
    line_end_from_ = i;
    line_end_ = run(i, [](Py_UCS4 c) { return c != '\n' && c != '\r'; });
    return line_end_;
}

Py_ssize_t Scanner::end_of_word(Py_ssize_t i) {
    if (i >= word_end_from_ && i <= word_end_) return word_end_;
    word_end_from_ = i;
    // "->" of a member access (o->name) is no angle bracket.
    Py_ssize_t k = i;
    while (k < n_) {
        Py_UCS4 c = s_[k];
        if (!c || is_space(c) || is_quote(c) || c == '<' || (c == '>' && s_[k - 1] != '-')) break;
        // ";" ends a command or a setting (x;ls, Server=db;Password=x), but
        // a generated value holds it too (dx0q;5RKT=Mig): it goes on when
        // what follows is no setting's name and holds a digit, a capital or
        // a mark, as no command's name does.
        if (c == ';') {
            Py_ssize_t piece = k + 1, piece_end = piece;
            bool odd = false;
            while (piece_end < n_ && piece_end - piece < 64 && !is_space(s_[piece_end]) && s_[piece_end] != ';' &&
                   !is_quote(s_[piece_end]) && s_[piece_end] != '<' && s_[piece_end] != '>') {
                odd |= !is_lower(s_[piece_end]);
                ++piece_end;
            }
            Py_ssize_t name_end = run(piece, piece_end, is_name);
            bool setting = name_end > piece && !is_digit(s_[piece]) && (s_[name_end] == '=' || s_[name_end] == ':' || s_[name_end] == '(');
            if (k == i || piece_end == piece || !odd || setting || !is_alnum(s_[piece])) break;
        }
        // "&" is a character of a value like any other; it ends one before
        // a URL query's next parameter (&limit=10) and in a shell (&&, &).
        if (c == '&' && k > i) {
            Py_ssize_t name_end = run(k + 1, std::min(n_, k + 65), [](Py_UCS4 x) { return is_name(x) || x == '[' || x == ']'; });
            if (k + 1 >= n_ || s_[k + 1] == '&' || is_space(s_[k + 1]) || (name_end > k + 1 && s_[name_end] == '=') ||
                (s_[k + 1] == '#' && s_[run(k + 2, std::min(n_, k + 10), [](Py_UCS4 x) { return is_hex(x) || x == 'x'; })] == ';') ||
                (name_end > k + 1 && s_[name_end] == ';'))  // an entity (&rdquo;, &#x3C;)
                break;
        }
        ++k;
    }
    word_end_ = k;
    return word_end_;
}

}  // namespace redaction

nb::object redact_secrets(nb::handle text) {
    require_str(text, "text");
    redaction::Text chars(text.ptr());
    std::vector<redaction::Span> spans = redaction::Scanner(chars).scan();
    if (spans.empty()) return nb::borrow(text);
    nb::list pieces;
    nb::str placeholder("<REDACTED>");
    Py_ssize_t kept = 0;
    for (const redaction::Span &span : spans) {
        pieces.append(substring(text, kept, span.start));
        pieces.append(placeholder);
        kept = span.end;
    }
    pieces.append(substring(text, kept, chars.size()));
    PyObject *joined = PyUnicode_Join(nb::str("").ptr(), pieces.ptr());
    if (!joined) throw nb::python_error();
    return nb::steal(joined);
}

}  // namespace kvl::hooks
