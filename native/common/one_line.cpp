/*
 * Splits the text at every break that break_at finds and hands each line to append_line, which
 * squeezes its blanks and joins it onto what came before with "; " or a single blank. The nb::str
 * overload works on the surrogate-escaped UTF-8 bytes of the text and decodes the result with
 * "surrogatepass", so lone surrogates come through unchanged.
 */
#include "common/one_line.hpp"

#include "common/pyvalue.hpp"

namespace kvl {

namespace {

// The length of the line break that starts at `at`, or 0. The text is UTF-8
// (or its surrogate-escaped form, in which no break is made of escapes).
size_t break_at(std::string_view text, size_t at) {
    switch ((unsigned char)text[at]) {
        case '\n': case '\r': case '\v': case '\f': case 0x1c: case 0x1d: case 0x1e:
            return 1;
        case 0xc2:  // NEL
            // A 0xC2 lead byte is a break only as NEL (C2 85). Any other byte after it makes an
            // ordinary character.
            return at + 1 < text.size() && (unsigned char)text[at + 1] == 0x85 ? 2 : 0;
        case 0xe2:  // LINE SEPARATOR, PARAGRAPH SEPARATOR
            // U+2028 and U+2029 are E2 80 A8 and E2 80 A9. The bounds check stops a cut-off
            // sequence at the end of the text from reading past it.
            return at + 2 < text.size() && (unsigned char)text[at + 1] == 0x80 &&
                           ((unsigned char)text[at + 2] == 0xa8 || (unsigned char)text[at + 2] == 0xa9)
                       ? 3
                       : 0;
        default:
            return 0;
    }
}

bool blank(char c) { return c == ' ' || c == '\t'; }

void append_line(std::string &out, std::string_view line) {
    // This is read before trimming, so "  near here" counts as indented even though its blanks are
    // dropped.
    bool indented = !line.empty() && blank(line.front());
    std::string words;
    for (size_t i = 0; i < line.size();) {
        if (blank(line[i])) {
            while (i < line.size() && blank(line[i])) ++i;
            // A run of blanks becomes one space only between two words, so leading and trailing
            // blanks leave nothing behind: " a \t b " gives "a b".
            if (!words.empty() && i < line.size()) words += ' ';
            continue;
        }
        words += line[i++];
    }
    if (words.empty()) return;
    // Given out "syntax error", the line "  near here" makes "syntax error near here", while
    // "HINT: x" makes "syntax error; HINT: x". Only ASCII a-z counts as lower case here.
    if (!out.empty()) out += indented && words.front() >= 'a' && words.front() <= 'z' ? " " : "; ";
    out += words;
}

}  // namespace

std::string one_line(std::string_view text) {
    std::string out;
    size_t start = 0;
    for (size_t at = 0; at < text.size();) {
        size_t length = break_at(text, at);
        if (length == 0) {
            ++at;
            continue;
        }
        // "\r\n" is two breaks with an empty line between them, and append_line drops that empty
        // line.
        append_line(out, text.substr(start, at - start));
        at += length;
        start = at;
    }
    // This takes the text after the last break. For "a\n" it is empty and is dropped.
    append_line(out, text.substr(start));
    return out;
}

nb::str one_line(nb::handle text) {
    TextBytes bytes(text, TextBytes::Form::escaped);
    std::string line = one_line(bytes.view());
    PyObject *result = PyUnicode_DecodeUTF8(line.data(), (Py_ssize_t)line.size(), "surrogatepass");
    if (!result) throw nb::python_error();
    return nb::steal<nb::str>(result);
}

}  // namespace kvl
