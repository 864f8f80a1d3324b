#pragma once
// Credential redaction: the scanner behind redact_secrets, shared by the
// files that hold its rules (redaction_*.cpp, one per class of credential).
//
// One left-to-right pass over the text. At each position only the rules that
// can begin there are tried, and every rule reads either a bounded run or a
// run that no later attempt reads again (the stops of unquoted values are
// remembered, token runs are judged once), so the cost stays linear in the
// text however hostile it is.
#include <Python.h>

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace kvl::hooks::redaction {

// The characters of a str, whatever its storage width. Reading outside the
// text gives 0, which belongs to no class below.
class Text {
  public:
    explicit Text(PyObject *str)
        : kind_(PyUnicode_KIND(str)), data_(PyUnicode_DATA(str)), n_(PyUnicode_GET_LENGTH(str)) {}
    Py_UCS4 operator[](Py_ssize_t i) const { return i >= 0 && i < n_ ? PyUnicode_READ(kind_, data_, i) : 0; }
    Py_ssize_t size() const { return n_; }

  private:
    int kind_;
    const void *data_;
    Py_ssize_t n_;
};

struct Span {
    Py_ssize_t start = 0, end = 0;
};

// ---- character classes ------------------------------------------------------

inline bool is_digit(Py_UCS4 c) { return c >= '0' && c <= '9'; }
inline bool is_upper(Py_UCS4 c) { return c >= 'A' && c <= 'Z'; }
inline bool is_lower(Py_UCS4 c) { return c >= 'a' && c <= 'z'; }
inline bool is_letter(Py_UCS4 c) { return is_upper(c) || is_lower(c); }
inline bool is_alnum(Py_UCS4 c) { return is_digit(c) || is_letter(c); }
inline bool is_hex(Py_UCS4 c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline bool is_lower_hex(Py_UCS4 c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
inline bool is_space(Py_UCS4 c) { return c && Py_UNICODE_ISSPACE(c); }
inline bool is_blank(Py_UCS4 c) { return c == ' ' || c == '\t'; }
// The marks that scripts such as Devanagari and Thai write inside their
// words (vowel signs, viramas, tone marks), which are no letters of their own.
inline bool is_mark(Py_UCS4 c) {
    return (c >= 0x300 && c <= 0x36F) || (c >= 0x591 && c <= 0x5C7) || (c >= 0x610 && c <= 0x61A) ||
           (c >= 0x64B && c <= 0x65F) || (c >= 0x900 && c <= 0xDFF && c != 0x964 && c != 0x965 && c != 0x970) ||
           c == 0xE31 || (c >= 0xE34 && c <= 0xE3A) || (c >= 0xE47 && c <= 0xE4E) || (c >= 0x1AB0 && c <= 0x1AFF) ||
           (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}
inline bool is_word(Py_UCS4 c) { return c == '_' || (c && (Py_UNICODE_ISALNUM(c) || (c >= 0x300 && is_mark(c)))); }
// Names of settings and flags: words joined by "-" and "." (db.password,
// Proxy-Authorization, --api-key).
inline bool is_name(Py_UCS4 c) { return c == '-' || c == '.' || is_word(c); }
inline bool is_quote(Py_UCS4 c) { return c == '"' || c == '\'' || c == '`'; }
inline Py_UCS4 ascii_lower(Py_UCS4 c) { return is_upper(c) ? c + 32 : c; }
// What keys and tokens are written with: letters, digits and "_-.+/~=", and
// "%" escapes in URLs.
inline bool is_token_char(Py_UCS4 c) {
    return is_alnum(c) || c == '_' || c == '-' || c == '.' || c == '+' || c == '/' || c == '~' || c == '=' || c == '%';
}

// How strongly a name labels its value as a credential.
enum class Label {
    None,
    // password, passphrase, secret (also ending a longer word: dbpassword,
    // adminPassword, pin_secret), pwd, pass: every literal value is one.
    Password,
    // token, key, auth, credential, signature: counts (max_tokens=4096,
    // primary_key: 1) and plain words (sort_key = name) are no credential.
    Key,
    // A key or token named for what it opens (api_key, ACCESS_TOKEN,
    // AccountKey): a number is one too, and only real words are not.
    NamedKey,
};

// Where a labelled value stands, which decides whether a bare name can be a
// variable rather than the credential itself.
enum class Context {
    // A sentence, a configuration file: a name is a literal value.
    Prose,
    // A statement of code (the label opens its line, or a fenced block): a
    // name of code's shape (user_input, userInput) is a variable, and so is
    // any operand when the rest of the line reads as an expression.
    Statement,
    // An argument of a call or a member of an initializer: any readable name.
    Argument,
};

// The humps of a piece of letters and digits, as identifiers are read:
// digits, a Capitalized word, a word in lower case, an upper-case run (whose
// last capital opens the next word when small letters follow).
template <typename At> Py_ssize_t hump_end(const At &s, Py_ssize_t x, Py_ssize_t end) {
    Py_UCS4 c = s[x];
    if (is_digit(c)) {
        while (x < end && is_digit(s[x])) ++x;
        return x;
    }
    if (is_lower(c)) {
        while (x < end && is_lower(s[x])) ++x;
        return x;
    }
    Py_ssize_t caps = x;
    while (caps < end && is_upper(s[caps])) ++caps;
    if (caps < end && is_lower(s[caps])) {
        if (caps - x >= 2) return caps - 1;
        while (caps < end && is_lower(s[caps])) ++caps;
    }
    return caps;
}
// What a word of prose is as a value: a word, a count, a name or an address;
// a secret when a sentence joins it to a password word (a word and a number,
// digits alone); a secret wherever it stands (letters and digits in random
// turns, a symbol inside a word).
enum class Shape { Ordinary, Secret, Random };

// Letters that can make words: a vowel in each run of four letters or more
// (three are an abbreviation: db, pwd), and no more than three consonants
// in a row (random letters pile them up: ltrcmb, dlrkrfrdx).
template <typename At> bool word_shaped(const At &s, Py_ssize_t begin, Py_ssize_t end) {
    int consonants = 0, letters = 0;
    bool vowel = false;
    for (Py_ssize_t k = begin; k <= end; ++k) {
        if (k == end || !is_letter(s[k])) {
            if (letters >= 4 && !vowel) return false;
            consonants = letters = 0;
            vowel = false;
            continue;
        }
        Py_UCS4 c = ascii_lower(s[k]);
        bool is_vowel = c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u' || c == 'y';
        vowel |= is_vowel;
        ++letters;
        consonants = is_vowel ? 0 : consonants + 1;
        if (consonants > 3) return false;
    }
    return true;
}

// The start of the last word of [begin, end): words are split at "_", "-",
// "." and small-to-capital steps (adminPassword, HTTPHeader).
inline Py_ssize_t last_word_of(const Text &s, Py_ssize_t begin, Py_ssize_t end) {
    Py_ssize_t k = end;
    while (k > begin) {
        Py_UCS4 c = s[k - 1];
        if (c == '_' || c == '-' || c == '.') break;
        --k;
        if (k > begin && is_upper(s[k]) &&
            (is_lower(s[k - 1]) || is_digit(s[k - 1]) || (is_upper(s[k - 1]) && is_lower(s[k + 1]) && k + 1 < end)))
            break;
    }
    return k;
}

// Which pieces of a text pass for words: the letter pairs common in English
// words and identifiers (bit b of row a: the pair a, b).
bool common_letter_pair(Py_UCS4 a, Py_UCS4 b);
// Five letters a-z or more that, in small letters, make no word of the
// languages read (word_likeness.cpp): random, as a password or a token is.
bool random_small_letters(const Text &s, Py_ssize_t begin, Py_ssize_t end);
// Five letters a-z or more spelled, in small letters, as words plainly are
// (adjacent, though English seldom writes "dj").
bool plainly_a_word(const Text &s, Py_ssize_t begin, Py_ssize_t end);
// Five letters a-z or more spelled as words are, so closely that letters
// drawn at random hardly ever are: where a sentence states a password,
// anything less is taken for one.
bool surely_a_word(const Text &s, Py_ssize_t begin, Py_ssize_t end);

class Scanner {
  public:
    explicit Scanner(const Text &text) : s_(text), n_(text.size()) {}
    std::vector<Span> scan();

  private:
    // ---- the pass (redaction.cpp)
    Py_ssize_t try_at(Py_ssize_t i);
    void record(Span span);
    bool equals_ignoring_case(Py_ssize_t begin, Py_ssize_t end, const char *word) const;
    // Whether [begin, end) ends with `word` (lower case, any script).
    bool ends_ignoring_case(Py_ssize_t begin, Py_ssize_t end, const char32_t *word) const;
    bool starts_with(Py_ssize_t i, const char *ascii) const;
    bool starts_with_ignoring_case(Py_ssize_t i, const char *ascii) const;
    template <typename Pred> Py_ssize_t run(Py_ssize_t from, Pred pred) const {
        while (from < n_ && pred(s_[from])) ++from;
        return from;
    }
    // The same, not past `limit`.
    template <typename Pred> Py_ssize_t run(Py_ssize_t from, Py_ssize_t limit, Pred pred) const {
        while (from < limit && pred(s_[from])) ++from;
        return from;
    }
    Py_ssize_t blanks(Py_ssize_t from) const { return run(from, is_blank); }
    bool word_starts(Py_ssize_t i) const { return !is_word(s_[i - 1]); }
    bool name_starts(Py_ssize_t i) const { return !is_name(s_[i - 1]); }
    // Only blanks (and list or export markers) stand between the line start and i.
    bool starts_line(Py_ssize_t i) const;
    Py_ssize_t indentation_of_line(Py_ssize_t line) const { return blanks(line) - line; }
    Py_ssize_t end_of_line(Py_ssize_t i);
    // The first white space, ";", "&", quote or angle bracket from i on.
    Py_ssize_t end_of_word(Py_ssize_t i);

    // ---- token-shaped runs (redaction_tokens.cpp)
    Py_ssize_t long_hex(Py_ssize_t i);
    Py_ssize_t json_web_token(Py_ssize_t i);
    Py_ssize_t crypt_hash(Py_ssize_t i);
    Py_ssize_t random_run(Py_ssize_t i);
    void judge_token_run(Py_ssize_t i);
    Py_ssize_t opening_words_end(Py_ssize_t begin, Py_ssize_t end) const;
    bool key_groups(Py_ssize_t begin, Py_ssize_t end) const;
    bool token_shaped(Py_ssize_t begin, Py_ssize_t end) const;
    bool base64_not_path(Py_ssize_t begin, Py_ssize_t end) const;
    bool uuid(Py_ssize_t begin, Py_ssize_t end) const;
    bool ulid(Py_ssize_t begin, Py_ssize_t end) const;
    bool media_data(Py_ssize_t i) const;
    bool public_key_blob(Py_ssize_t i, Py_ssize_t end) const;
    bool named_content(Py_ssize_t i, Py_ssize_t end) const;
    bool named_digest(Py_ssize_t i) const;
    bool cache_key(Py_ssize_t begin, Py_ssize_t end) const;
    bool named_public(Py_ssize_t i) const;

    // ---- keys of known issuers (redaction_issuers.cpp)
    Py_ssize_t issued_key(Py_ssize_t i);
    Py_ssize_t messenger_bot_token(Py_ssize_t i);
    Py_ssize_t chat_bot_token(Py_ssize_t i);
    Py_ssize_t access_key_secret(Py_ssize_t id_end);
    bool words_only(Py_ssize_t begin, Py_ssize_t end) const;

    // ---- passwords stated in prose (redaction_prose.cpp)
    Py_ssize_t prose_secret(Py_ssize_t i, bool before_labels);
    Py_ssize_t prose_word(Py_ssize_t i, bool &credentials) const;
    Py_ssize_t access_code(Py_ssize_t i, Py_ssize_t word_end) const;
    bool code_label(Py_ssize_t begin, Py_ssize_t end) const;
    bool test_report(Py_ssize_t i) const;
    Py_ssize_t credential_pair_in_prose(Py_ssize_t user, Py_ssize_t user_end);
    Py_ssize_t account_pair(Py_ssize_t i);
    bool pair_letters(Py_ssize_t begin, Py_ssize_t end) const;
    bool prose_value_before(Py_ssize_t word);
    Py_ssize_t more_values(Py_ssize_t end, Shape shape);
    Py_ssize_t word_of_value(Py_ssize_t begin) const;
    Py_ssize_t time_phrase(Py_ssize_t begin) const;
    Py_ssize_t code_list(Py_ssize_t i);
    bool listed_code(Py_ssize_t begin, Py_ssize_t end) const;
    bool pin_named(Py_ssize_t begin, Py_ssize_t end) const;
    bool state_word(Py_ssize_t begin, Py_ssize_t end) const;
    bool word_and_number(Py_ssize_t begin, Py_ssize_t end) const;
    Py_ssize_t spoken_phrase(Py_ssize_t begin, bool passphrase) const;
    bool count_of_units(Py_ssize_t begin) const;
    bool joiner(Py_ssize_t begin, Py_ssize_t end) const;
    bool one_of(Py_ssize_t begin, Py_ssize_t end, std::span<const char32_t *const> words) const;
    bool stem_of(Py_ssize_t begin, std::span<const char32_t *const> stems) const;
    bool as_word_before(Py_ssize_t i) const;
    bool determiner_before(Py_ssize_t i) const;
    bool grouped_code(Py_ssize_t begin, Py_ssize_t end) const;
    Py_ssize_t digit_groups(Py_ssize_t end) const;
    bool words_and_number(Py_ssize_t begin, Py_ssize_t end) const;
    bool matches_lower(Py_ssize_t at, const char32_t *word) const;
    Shape value_shape(Py_ssize_t begin, Py_ssize_t end) const;

    // ---- private keys (redaction_keys.cpp)
    Py_ssize_t pem_block(Py_ssize_t i);
    Py_ssize_t putty_key_file(Py_ssize_t i);
    Py_ssize_t encoded_pem_block(Py_ssize_t i);
    bool encoded_public_block(Py_ssize_t i) const;
    Py_ssize_t jwk_private_member(Py_ssize_t i);
    bool public_jwk_member(Py_ssize_t i) const;
    bool public_address(Py_ssize_t i, Py_ssize_t end) const;
    Py_ssize_t byte_list(Py_ssize_t v);
    void note_key_file(Py_ssize_t i);
    Py_ssize_t key_bytes(Py_ssize_t i);
    Py_ssize_t mnemonic_phrase(Py_ssize_t i);
    bool mnemonic_word(Py_ssize_t begin, Py_ssize_t end) const;
    Py_ssize_t byte_number(Py_ssize_t k, bool hex, int *value) const;
    Py_ssize_t hex_lines(Py_ssize_t i) const;
    bool digits_then_letters(Py_ssize_t begin, Py_ssize_t end) const;
    bool letter_seed(Py_ssize_t begin, Py_ssize_t end, int groups) const;
    Py_ssize_t mnemonic_word_end(Py_ssize_t k) const;
    Py_ssize_t mnemonic_gap(Py_ssize_t k) const;
    Py_ssize_t mnemonic_run(Py_ssize_t i);
    Py_ssize_t otp_seed(Py_ssize_t i);
    Py_ssize_t base32_seed(Py_ssize_t k) const;
    Py_ssize_t grouped_seed(Py_ssize_t i);
    bool random_letters_between(Py_ssize_t begin, Py_ssize_t end) const;
    bool random_base32(Py_ssize_t begin, Py_ssize_t end, bool one_run) const;

    // ---- Markdown tables (redaction_tables.cpp)
    static constexpr int MAX_TABLE_COLUMNS = 64;
    int table_cells(Py_ssize_t i, Py_ssize_t line_end, Span (&cells)[MAX_TABLE_COLUMNS]) const;
    void table_row(Py_ssize_t i);

    // ---- URLs (redaction_urls.cpp)
    Py_ssize_t url_password(Py_ssize_t i);
    Py_ssize_t driver_dsn(Py_ssize_t i);
    bool user_at_host(Py_ssize_t begin, Py_ssize_t end) const;
    bool path_at(Py_ssize_t at) const;

    // ---- labelled values (redaction_labels.cpp)
    Label label_of(Py_ssize_t begin, Py_ssize_t end, bool flag) const;
    Py_ssize_t without_qualifiers(Py_ssize_t begin, Py_ssize_t end) const;
    Py_ssize_t labelled(Py_ssize_t i);
    Py_ssize_t labelled_value(Py_ssize_t start, Py_ssize_t name_end, Label label, bool flag, bool at_line_start);
    Py_ssize_t parameter_default(Py_ssize_t name_end, Label label);
    Py_ssize_t block_value(Py_ssize_t start, Py_ssize_t name_end, Py_ssize_t after_separator, bool block, Label label);
    Py_ssize_t element_value(Py_ssize_t name_end, Label label);
    Py_ssize_t credential_pair(Py_ssize_t open, bool more);
    Py_ssize_t login_call(Py_ssize_t i);
    Py_ssize_t secret_word_in_prose(Py_ssize_t v, Label label);
    bool password_said(Py_ssize_t v, Py_ssize_t end) const;
    bool key_said(Py_ssize_t v, Py_ssize_t end) const;
    bool compound_adjective(Py_ssize_t v, Py_ssize_t end) const;
    bool algorithm(Py_ssize_t v, Py_ssize_t end) const;
    Py_ssize_t before_remark(Py_ssize_t v, Py_ssize_t end) const;
    bool authorization_name(Py_ssize_t begin, Py_ssize_t end) const;
    bool cookie_name(Py_ssize_t begin, Py_ssize_t end) const;
    Py_ssize_t authorization(Py_ssize_t start, Py_ssize_t value);
    Py_ssize_t bearer(Py_ssize_t i);
    Py_ssize_t cookies(Py_ssize_t value, Py_UCS4 quote);
    bool setting_cookie(Py_ssize_t name, Py_ssize_t name_end, Py_ssize_t value, Py_ssize_t end) const;
    Py_ssize_t sql_identified_by(Py_ssize_t i);
    Py_ssize_t sql_insert(Py_ssize_t i);
    Py_ssize_t encoded_basic(Py_ssize_t open);
    Py_ssize_t pgpass_line(Py_ssize_t i);
    Py_ssize_t quoted_end(Py_ssize_t open) const;
    bool harmless(Py_ssize_t begin, Py_ssize_t end, bool quoted, Label label, Context context = Context::Prose) const;
    Py_ssize_t printf_conversion(Py_ssize_t i) const;
    bool template_string(Py_ssize_t begin, Py_ssize_t end) const;
    Py_ssize_t leading_placeholder(Py_ssize_t v);
    bool placeholder(Py_ssize_t begin, Py_ssize_t end) const;
    Span fallback_literal(Py_ssize_t v, Label label, Py_ssize_t &operand_end);
    bool rules(Py_ssize_t begin, Py_ssize_t end) const;
    bool mount_spec(Py_ssize_t begin, Py_ssize_t end) const;
    bool expression(Py_ssize_t begin, Py_ssize_t end, Context context) const;
    bool statement_tail(Py_ssize_t k) const;
    bool named_as_code(Py_ssize_t begin, Py_ssize_t end) const;
    Py_ssize_t operand_end(Py_ssize_t k, Py_ssize_t limit) const;
    bool opens_statement(Py_ssize_t label_begin) const;
    bool address(Py_ssize_t begin, Py_ssize_t end) const;
    bool type_name(Py_ssize_t begin, Py_ssize_t end) const;
    bool plain_words(Py_ssize_t begin, Py_ssize_t end) const;
    bool readable(Py_ssize_t begin, Py_ssize_t end) const;
    bool words_alone(Py_ssize_t begin, Py_ssize_t end) const;
    bool cased_as_words(Py_ssize_t begin, Py_ssize_t end) const;
    bool snake_case(Py_ssize_t begin, Py_ssize_t end) const;
    bool random_letters(Py_ssize_t begin, Py_ssize_t end, bool english) const;
    Py_ssize_t name_field(Py_ssize_t name_begin, Py_ssize_t name_end, Py_ssize_t value, Py_ssize_t value_end);
    bool value_key(Py_ssize_t begin, Py_ssize_t end) const;
    bool qualified_class(Py_ssize_t begin, Py_ssize_t end) const;
    Label held_label(Label label, Py_ssize_t name_end) const;
    void open_named_block(Label label, Py_ssize_t name_end, Py_ssize_t brace, bool section);
    void named_block_line();
    void named_block_brace(Py_UCS4 c);

    // ---- command lines (redaction_commands.cpp)
    void note_command(Py_ssize_t i, Py_ssize_t end);
    Py_ssize_t command_flag(Py_ssize_t i);
    Py_ssize_t any_tool_flag(Py_ssize_t i);
    void piped_secret(Py_ssize_t end);
    Py_ssize_t command_argument(Py_ssize_t i);
    Py_ssize_t colon_option(Py_ssize_t i, Py_ssize_t end);
    Py_ssize_t slash_password_option(Py_ssize_t i);
    Py_ssize_t store_auth(Py_ssize_t i);
    Py_ssize_t store_password_setting(Py_ssize_t i);
    bool secret_store_line();
    Py_ssize_t secret_store_option(Py_ssize_t i);
    bool reads_secret_input(Py_ssize_t line_start, Py_ssize_t at) const;
    Py_ssize_t fed_input(Py_ssize_t i);
    Py_ssize_t printed_secret(Py_ssize_t i);
    Py_ssize_t package_credential(Py_ssize_t i);
    Py_ssize_t heredoc_body(Py_ssize_t v, Py_ssize_t &body, bool command = false);
    bool takes_password_argument(int command) const;
    bool sets_spaced_values(int command) const;
    bool one_of(Py_ssize_t begin, Py_ssize_t end, const char *words, bool exact = false) const;

    const Text &s_;
    const Py_ssize_t n_;
    std::vector<Span> spans_;
    std::deque<Span> pending_;    // spans of the token run being passed through
    Py_ssize_t judged_to_ = 0;    // token runs are judged up to here
    Py_ssize_t crypt_to_ = 0;     // password hashes are read up to here
    Py_ssize_t insert_to_ = 0;    // SQL INSERTs are read up to here
    Py_ssize_t phrase_to_ = 0;    // names of mnemonic phrases are read up to here
    Py_ssize_t codes_to_ = 0;  // names of lists of codes are read up to here
    Py_ssize_t seed_to_ = 0;  // groups of a seed with no name are read up to here
    Py_ssize_t mnemonic_to_ = 0;  // runs of words of mnemonic phrases are read up to here
    Py_ssize_t key_type_at_ = -1;  // where the last JSON Web Key's "kty" member stands
    Py_ssize_t key_private_at_ = -1;  // where its last private member stands
    Py_ssize_t key_file_until_ = -1;  // a key file's contents may stand up to here
    Py_ssize_t public_to_ = -1;  // a public key's run (a JSON Web Key's member, a named one) stands up to here
    Py_ssize_t random_to_ = 0;    // runs of random characters are judged up to here
    Py_ssize_t line_ = 0;         // start of the current line
    Py_ssize_t line_number_ = 0;
    bool in_fence_ = false;       // inside a fenced block of Markdown
    Py_ssize_t word_end_from_ = -1, word_end_ = -1;  // end_of_word's last answer
    Py_ssize_t line_end_from_ = -1, line_end_ = -1;  // end_of_line's last answer
    Py_ssize_t element_text_from_ = -1, element_text_end_ = -1;  // element_value's last text
    Py_ssize_t chunk_end_ = -1, chunk_host_at_ = -1;  // url_password's current run of URL characters
    // A "name" or "key" field named a credential (name: DB_PASSWORD): the
    // "value" field after it, up to here, holds it.
    Label named_value_ = Label::None;
    Py_ssize_t named_value_until_ = -1;
    // A block named as a credential (variable "db_password" { ... },
    // [secrets.api_token], db_password:\n  value: ...): its value keys hold
    // it while the block lasts, by its braces, its indentation or up to the
    // next section.
    Label block_label_ = Label::None;
    Py_ssize_t block_brace_ = -1;  // the brace that opened it, or -1
    Py_ssize_t block_depth_ = 0;
    Py_ssize_t block_indent_ = 0;
    Py_ssize_t block_line_ = -1;
    bool block_section_ = false;
    // netrc: "machine" or "login" seen on this line, or a "machine" at a line start before.
    Py_ssize_t netrc_line_ = -1;
    bool netrc_file_ = false;
    // prose_word's last answer: where the password word at prose_word_at_ ends.
    Py_ssize_t prose_word_at_ = -1, prose_word_end_ = -1;
    bool prose_credentials_ = false;
    // The command whose arguments are being read, on this line.
    int command_ = -1;
    Py_ssize_t command_line_ = -1;
    int command_positional_ = 0;
    bool positional_under_ = true;  // the command's first argument allows its positional password
    Py_ssize_t option_value_at_ = -1;  // where the value of the command's last option that takes one begins
    Py_ssize_t command_flags_ = 0;  // flags of the command seen so far, as bits
    Py_ssize_t user_flag_line_ = -1;  // the line whose command was given a user by flag
    // The pipe after an echo (from where it was looked for) and what the
    // command after it reads: 1 a password, 2 users' passwords, 0 neither.
    Py_ssize_t pipe_from_ = -1, pipe_at_ = -1, pipe_read_ = -1;
    int pipe_reader_ = 0;
    // A Markdown table whose header names credentials: the columns (as bits),
    // the label of their header, the table's last line so far, and the cells
    // of the current row that hold a credential, for the pass to take.
    std::uint64_t table_columns_ = 0;
    Label table_label_ = Label::None;
    Py_ssize_t table_line_ = -1;
    std::deque<Span> table_pending_;
    // Whether the line numbered secret_store_at_ sets a value in a secret store.
    Py_ssize_t secret_store_at_ = -1;
    bool secret_store_ = false;
};

}  // namespace kvl::hooks::redaction
