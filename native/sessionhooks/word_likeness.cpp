// Whether letters a-z (read in small letters) make a word of some language
// the hooks read or fall at random: the cost of each letter after the two
// before it, learnt from the word lists of nine Latin-script languages with
// their accents folded (tools/word_trigrams.py writes the table).
#include "redaction.hpp"

#include <algorithm>

namespace kvl::hooks::redaction {
namespace {

constexpr int SYMBOLS = 27, EDGE = 26;
const unsigned char LETTER_COST[SYMBOLS * SYMBOLS * SYMBOLS] = {
#include "word_trigrams.inc"
};
// Mean costs per letter (1/8 bits). Above RANDOM_COST: fewer than one word
// in two hundred of any list, and most random letters (more of them the
// longer they run). At most WORD_COST: about nine words in ten, and almost
// no random letters.
constexpr long RANDOM_COST = 42, WORD_COST = 32;
// Plus the number of letters, up to WORD_COST: the mean cost at most that
// few random letters reach.
constexpr long SURE_COST_FROM = 16;
constexpr Py_ssize_t JUDGED_FROM = 5;  // fewer letters say too little

// The cost of the letters [begin, end) and the edges of their word, or -1
// when they hold other than letters a-z.
long letter_cost(const Text &s, Py_ssize_t begin, Py_ssize_t end) {
    int before = EDGE, last = EDGE;
    long cost = 0;
    for (Py_ssize_t k = begin; k <= end; ++k) {
        int c = k == end ? EDGE : (int)ascii_lower(s[k]) - 'a';
        if (c < 0 || c > EDGE) return -1;
        cost += LETTER_COST[(before * SYMBOLS + last) * SYMBOLS + c];
        before = last;
        last = c;
    }
    return cost;
}

}  // namespace

bool random_small_letters(const Text &s, Py_ssize_t begin, Py_ssize_t end) {
    return end - begin >= JUDGED_FROM && letter_cost(s, begin, end) > RANDOM_COST * (end - begin + 1);
}

bool plainly_a_word(const Text &s, Py_ssize_t begin, Py_ssize_t end) {
    long cost = end - begin >= JUDGED_FROM ? letter_cost(s, begin, end) : -1;
    return cost >= 0 && cost <= WORD_COST * (end - begin + 1);
}

bool surely_a_word(const Text &s, Py_ssize_t begin, Py_ssize_t end) {
    // The bar rises with the length, as the mean cost of random letters
    // settles: about three random values in a million of each length
    // from eight letters to twenty pass it.
    Py_ssize_t size = end - begin;
    long cost = size >= JUDGED_FROM ? letter_cost(s, begin, end) : -1;
    return cost >= 0 && cost <= std::min<long>(WORD_COST, SURE_COST_FROM + size) * (size + 1);
}

}  // namespace kvl::hooks::redaction
