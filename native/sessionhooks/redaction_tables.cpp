// Markdown tables whose header names a credential (| host | user | password |):
// the cells under that header hold its values, row after row.
#include "sessionhooks/redaction.hpp"

#include <cstdint>

namespace kvl::hooks::redaction {

namespace {

bool is_delimiter_char(Py_UCS4 c) { return c == '|' || c == '-' || c == ':' || is_blank(c); }

}  // namespace

// The cells of the row at i (its first "|"), trimmed of blanks, quotes and
// emphasis, in `cells`: their count.
int Scanner::table_cells(Py_ssize_t i, Py_ssize_t line_end, Span (&cells)[MAX_TABLE_COLUMNS]) const {
    int count = 0;
    Py_ssize_t k = i + 1;
    while (k < line_end && count < MAX_TABLE_COLUMNS) {
        Py_ssize_t bar = k;
        while (bar < line_end && s_[bar] != '|') bar += s_[bar] == '\\' ? 2 : 1;
        if (bar >= line_end) break;  // the text after the last bar is no cell
        Py_ssize_t begin = k, end = bar;
        while (begin < end && (is_blank(s_[begin]) || is_quote(s_[begin]) || s_[begin] == '*')) ++begin;
        while (end > begin && (is_blank(s_[end - 1]) || is_quote(s_[end - 1]) || s_[end - 1] == '*')) --end;
        cells[count++] = {begin, end};
        k = bar + 1;
    }
    return count;
}

// A row of a table at i, the first mark of its line: a header (a row with a
// delimiter row under it) says which columns hold credentials; each row
// below gives the cells of those columns to take when the pass reaches them.
void Scanner::table_row(Py_ssize_t i) {
    Py_ssize_t line_end = end_of_line(i);
    Span cells[MAX_TABLE_COLUMNS];
    if (table_columns_ && table_line_ + 1 == line_number_) {
        table_line_ = line_number_;
        if (run(i, line_end, is_delimiter_char) >= line_end) return;
        int count = table_cells(i, line_end, cells);
        for (int c = 0; c < count; ++c) {
            if (!(table_columns_ >> c & 1)) continue;
            Py_ssize_t begin = cells[c].start, end = cells[c].end;
            if (end <= begin || harmless(begin, end, false, table_label_)) continue;
            bool digits = run(begin, end, is_digit) == end;
            bool letters = run(begin, end, is_lower) == end;
            Shape shape = value_shape(begin, end);
            bool secret = digits ? end - begin >= 4
                                 : shape == Shape::Random || (shape == Shape::Secret && run(begin, end, [](Py_UCS4 x) {
                                                                   return !is_blank(x);
                                                               }) == end) ||
                                       (letters && random_small_letters(s_, begin, end));
            if (secret) table_pending_.push_back(cells[c]);
        }
        return;
    }
    table_columns_ = 0;
    // A header: the next line is a delimiter row.
    Py_ssize_t next = line_end + (s_[line_end] == '\r' && s_[line_end + 1] == '\n' ? 2 : 1);
    Py_ssize_t next_body = blanks(next), next_end = run(next, [](Py_UCS4 c) { return c != '\n' && c != '\r'; });
    if (next >= n_ || s_[next_body] != '|' || run(next_body, next_end, is_delimiter_char) < next_end ||
        run(next_body, next_end, [](Py_UCS4 c) { return c != '-'; }) >= next_end)
        return;
    int count = table_cells(i, line_end, cells);
    for (int c = 0; c < count; ++c) {
        Label label = cells[c].end > cells[c].start ? label_of(cells[c].start, cells[c].end, false) : Label::None;
        if (label == Label::None) continue;
        table_columns_ |= std::uint64_t{1} << c;
        table_label_ = label;
    }
    table_line_ = line_number_;
}

}  // namespace kvl::hooks::redaction
