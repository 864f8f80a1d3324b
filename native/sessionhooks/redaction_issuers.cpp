// Keys of known issuers: a token that opens with a prefix its issuer
// documents (cloud key ids, payment keys, chat and code-host tokens, package
// registries, model hubs, mail and messaging APIs...) and goes on with a body
// of that issuer's alphabet and length is a credential whatever letters the
// body happens to hold. The class rules judge the rest: this table is a
// floor under them, not their replacement, so a body of one case or without
// digits (AKIA and sixteen capitals) is never left to chance.
//
// Each candidate reads its prefix and at most its minimum body before it is
// decided, and a key taken is passed over whole: linear, however many
// prefixes a hostile text repeats.
#include "sessionhooks/redaction.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace kvl::hooks::redaction {

namespace {

// The characters of an issuer's key body.
enum class Body {
    Alnum,            // letters and digits
    AlnumUnderscore,  // and "_"
    Base64Url,        // and "_", "-"
    Base64UrlDot,     // and "_", "-", "."
    Base64,           // letters, digits, "+", "/", "="
    LowerHex,
    UpperAlnum,
    LowerAlnum,
    HexDash,          // lower-case hex and "-"
    Dollar,           // letters, digits and "$" (a processor's access token)
    Path,             // the rest of a webhook's URL path
};

bool in_body(Body body, Py_UCS4 c) {
    switch (body) {
        case Body::Alnum: return is_alnum(c);
        case Body::AlnumUnderscore: return is_alnum(c) || c == '_';
        case Body::Base64Url: return is_alnum(c) || c == '_' || c == '-';
        case Body::Base64UrlDot: return is_alnum(c) || c == '_' || c == '-' || c == '.';
        case Body::Base64: return is_alnum(c) || c == '+' || c == '/' || c == '=';
        case Body::LowerHex: return is_lower_hex(c);
        case Body::UpperAlnum: return is_upper(c) || is_digit(c);
        case Body::LowerAlnum: return is_lower(c) || is_digit(c);
        case Body::HexDash: return is_lower_hex(c) || c == '-';
        case Body::Dollar: return is_alnum(c) || c == '$';
        case Body::Path: return is_alnum(c) || c == '_' || c == '-' || c == '/' || c == '.' || c == '@' || c == '~';
    }
    return false;
}

// Bodies of both cases, in which words could be written (an identifier
// after a short prefix: fw_updateFirmwareImage); random letters of both
// cases never read so. (Random letters of one case may.)
bool may_hold_words(Body body) {
    return body == Body::Alnum || body == Body::AlnumUnderscore || body == Body::Base64Url ||
           body == Body::Base64UrlDot || body == Body::Base64;
}

struct Issuer {
    const char *prefix;  // as documented, letter case included
    Body body;
    Py_ssize_t min_body;  // the shortest body the issuer gives out
    bool keep_prefix;     // a webhook's host and path stay; its secret part goes
    // An access key id, whose secret (40 characters of Base64) is given
    // beside it on its line.
    bool secret_follows = false;
};

constexpr Py_ssize_t SECRET_SIZE = 40;
constexpr Py_ssize_t SECRET_REACH = 120;  // how far along the line the secret is looked for

// The prefixes that public secret scanners document for each issuer.
constexpr Issuer ISSUERS[] = {
    // Cloud access key ids (an id of one of these kinds, then sixteen
    // capitals and digits), API keys, OAuth secrets and tokens, platform tokens.
    {"AKIA", Body::UpperAlnum, 16, false, true}, {"ASIA", Body::UpperAlnum, 16, false, true},
    {"ABIA", Body::UpperAlnum, 16, false, true}, {"ACCA", Body::UpperAlnum, 16, false, true},
    {"AGPA", Body::UpperAlnum, 16, false, true}, {"AIDA", Body::UpperAlnum, 16, false, true},
    {"AIPA", Body::UpperAlnum, 16, false, true}, {"ANPA", Body::UpperAlnum, 16, false, true},
    {"ANVA", Body::UpperAlnum, 16, false, true}, {"APKA", Body::UpperAlnum, 16, false, true},
    {"AROA", Body::UpperAlnum, 16, false, true}, {"ASCA", Body::UpperAlnum, 16, false, true},
    {"AIza", Body::Base64Url, 35, false},  {"GOCSPX-", Body::Base64Url, 28, false},
    {"ya29.", Body::Base64UrlDot, 30, false}, {"LTAI", Body::Alnum, 12, false},
    {"AKID", Body::Alnum, 32, false},      {"dop_v1_", Body::LowerHex, 64, false},
    {"doo_v1_", Body::LowerHex, 64, false}, {"dor_v1_", Body::LowerHex, 64, false},
    {"dapi", Body::LowerHex, 32, false},   {"hvs.", Body::Base64Url, 24, false},
    {"hvb.", Body::Base64Url, 24, false},  {"hvr.", Body::Base64Url, 24, false},
    {"dp.pt.", Body::Alnum, 40, false},    {"dp.st.", Body::Alnum, 40, false},
    {"dp.ct.", Body::Alnum, 40, false},    {"dp.sa.", Body::Alnum, 40, false},
    {"dp.scim.", Body::Alnum, 40, false},  {"dp.audit.", Body::Alnum, 40, false},
    {"pul-", Body::LowerHex, 40, false},   {"sbp_", Body::LowerHex, 40, false},
    {"sb_secret_", Body::Base64Url, 20, false}, {"nfp_", Body::Alnum, 36, false},
    {"HRKU-", Body::Base64Url, 20, false}, {"fo1_", Body::Base64Url, 40, false},
    {"tskey-", Body::Base64Url, 20, false}, {"access-production-", Body::HexDash, 36, false},
    {"SCW", Body::UpperAlnum, 17, false},  {"AQVN", Body::Base64Url, 35, false},
    {"YCAJ", Body::Base64Url, 36, false},
    {"access-development-", Body::HexDash, 36, false}, {"access-sandbox-", Body::HexDash, 36, false},
    // Payment keys: secret and restricted keys of live and test mode,
    // webhook secrets, processors' access tokens.
    {"sk_live_", Body::Alnum, 20, false},  {"sk_test_", Body::Alnum, 20, false},
    {"rk_live_", Body::Alnum, 20, false},  {"rk_test_", Body::Alnum, 20, false},
    {"whsec_", Body::Alnum, 32, false},    {"sq0atp-", Body::Base64Url, 22, false},
    {"sq0csp-", Body::Base64Url, 40, false}, {"EAAA", Body::Base64Url, 60, false},
    {"access_token$production$", Body::Dollar, 40, false}, {"access_token$sandbox$", Body::Dollar, 40, false},
    {"rzp_live_", Body::Alnum, 14, false}, {"rzp_test_", Body::Alnum, 14, false},
    {"FLWSECK-", Body::Base64Url, 32, false}, {"FLWSECK_TEST-", Body::Base64Url, 32, false},
    {"shippo_live_", Body::LowerHex, 40, false}, {"shippo_test_", Body::LowerHex, 40, false},
    {"EZAK", Body::Alnum, 54, false},      {"EZTK", Body::Alnum, 54, false},
    {"duffel_live_", Body::Base64Url, 43, false}, {"duffel_test_", Body::Base64Url, 43, false},
    {"pdl_live_apikey_", Body::Base64Url, 40, false}, {"pdl_sdbx_apikey_", Body::Base64Url, 40, false},
    {"sk_sbox_", Body::Base64Url, 26, false},
    // Chat: bot, user, app, refresh and configuration tokens; webhooks
    // (their URL's secret part).
    {"xoxb-", Body::Base64Url, 20, false}, {"xoxp-", Body::Base64Url, 20, false},
    {"xoxa-", Body::Base64Url, 20, false}, {"xoxr-", Body::Base64Url, 20, false},
    {"xoxs-", Body::Base64Url, 20, false}, {"xoxe-", Body::Base64Url, 20, false},
    {"xoxe.xoxp-", Body::Base64Url, 20, false}, {"xoxc-", Body::Base64Url, 20, false},
    {"xoxd-", Body::Base64Url, 20, false}, {"xapp-", Body::Base64Url, 20, false},
    {"hooks.slack.com/services/", Body::Path, 20, true}, {"hooks.slack.com/workflows/", Body::Path, 20, true},
    {"hooks.slack.com/triggers/", Body::Path, 20, true}, {"discord.com/api/webhooks/", Body::Path, 40, true},
    {"discordapp.com/api/webhooks/", Body::Path, 40, true}, {"webhook.office.com/webhookb2/", Body::Path, 40, true},
    {"outlook.office.com/webhook/", Body::Path, 40, true}, {"AAAAAAAAAAAAAAAAAAAAA", Body::Base64Url, 30, false},
    {"EAA", Body::Alnum, 80, false},       {"SK", Body::LowerHex, 32, false},
    {"AC", Body::LowerHex, 32, false},
    // Code hosts: personal, OAuth, user-to-server, server-to-server,
    // refresh, fine-grained, deploy, runner, trigger and feed tokens; app
    // passwords and API tokens of the others.
    {"ghp_", Body::Alnum, 30, false},      {"gho_", Body::Alnum, 30, false},
    {"ghu_", Body::Alnum, 30, false},      {"ghs_", Body::Alnum, 30, false},
    {"ghr_", Body::Alnum, 30, false},      {"github_pat_", Body::AlnumUnderscore, 50, false},
    {"glpat-", Body::Base64Url, 20, false}, {"gldt-", Body::Base64Url, 20, false},
    {"glrt-", Body::Base64Url, 20, false}, {"glrtr-", Body::Base64Url, 20, false},
    {"glptt-", Body::Base64Url, 20, false}, {"glsoat-", Body::Base64Url, 20, false},
    {"glft-", Body::Base64Url, 20, false}, {"glcbt-", Body::Base64Url, 20, false},
    {"glimt-", Body::Base64Url, 20, false}, {"glagent-", Body::Base64Url, 20, false},
    {"gloas-", Body::Base64Url, 20, false}, {"GR1348941", Body::Base64Url, 20, false},
    {"ATBB", Body::Alnum, 32, false},      {"ATATT3", Body::Base64Url, 50, false},
    {"ATCTT3", Body::Base64Url, 50, false}, {"BBDC-", Body::Base64, 40, false},
    {"sgp_", Body::AlnumUnderscore, 40, false}, {"bkua_", Body::LowerHex, 40, false},
    {"CCIPAT_", Body::AlnumUnderscore, 40, false}, {"squ_", Body::LowerHex, 40, false},
    {"sqp_", Body::LowerHex, 40, false},   {"sqa_", Body::LowerHex, 40, false},
    // Package registries.
    {"npm_", Body::Alnum, 36, false},      {"pypi-AgEIcHlwaS5vcmc", Body::Base64Url, 50, false},
    {"pypi-AgENdGVzdC5weXBpLm9yZw", Body::Base64Url, 50, false}, {"rubygems_", Body::LowerHex, 48, false},
    {"oy2", Body::LowerAlnum, 43, false},  {"dckr_pat_", Body::Base64Url, 27, false},
    {"dckr_oat_", Body::Base64Url, 27, false}, {"cio", Body::Alnum, 32, false},
    {"AKCp", Body::Alnum, 60, false},      {"cmVmdGtu", Body::Alnum, 56, false},
    {"CLOJARS_", Body::LowerAlnum, 60, false}, {"API-", Body::UpperAlnum, 26, false},
    {"tk-us-", Body::Base64Url, 48, false},
    // Model hubs and AI APIs.
    {"hf_", Body::Alnum, 30, false},       {"api_org_", Body::Alnum, 30, false},
    {"sk-ant-", Body::Base64Url, 40, false}, {"sk-proj-", Body::Base64Url, 40, false},
    {"sk-svcacct-", Body::Base64Url, 40, false}, {"sk-admin-", Body::Base64Url, 40, false},
    {"sk-None-", Body::Base64Url, 40, false}, {"sk-or-v1-", Body::LowerHex, 64, false},
    {"sk-", Body::Alnum, 32, false},       {"sk_", Body::LowerHex, 48, false},
    {"r8_", Body::Alnum, 30, false},       {"gsk_", Body::Alnum, 40, false},
    {"pplx-", Body::Alnum, 40, false},     {"xai-", Body::Alnum, 60, false},
    {"lsv2_pt_", Body::AlnumUnderscore, 40, false}, {"lsv2_sk_", Body::AlnumUnderscore, 40, false},
    {"pcsk_", Body::Base64Url, 40, false}, {"tvly-", Body::Base64Url, 32, false},
    {"fc-", Body::LowerHex, 32, false},    {"csk-", Body::Alnum, 40, false},
    {"nvapi-", Body::Base64Url, 60, false}, {"fw_", Body::Alnum, 24, false},
    {"esecret_", Body::Alnum, 30, false},  {"jina_", Body::Alnum, 60, false},
    // Mail and messaging APIs.
    {"SG.", Body::Base64UrlDot, 60, false}, {"key-", Body::LowerAlnum, 32, false},
    {"xkeysib-", Body::HexDash, 60, false}, {"xsmtpsib-", Body::HexDash, 60, false},
    {"re_", Body::AlnumUnderscore, 30, false}, {"md-", Body::Base64Url, 22, false},
    {"mlsn.", Body::Alnum, 60, false},     {"os_v2_app_", Body::LowerAlnum, 50, false},
    // Observability, productivity, hosting and the rest.
    {"glc_", Body::Base64, 30, false},     {"glsa_", Body::AlnumUnderscore, 32, false},
    {"lin_api_", Body::Alnum, 40, false},  {"ntn_", Body::Alnum, 40, false},
    {"secret_", Body::Alnum, 43, false},   {"PMAK-", Body::HexDash, 50, false},
    {"NRAK-", Body::UpperAlnum, 27, false}, {"NRII-", Body::Base64Url, 32, false},
    {"NRJS-", Body::LowerHex, 19, false},  {"sntrys_", Body::Base64, 50, false},
    {"sntryu_", Body::LowerHex, 64, false}, {"dt0c01.", Body::Base64UrlDot, 80, false},
    {"shpat_", Body::LowerHex, 32, false}, {"shpca_", Body::LowerHex, 32, false},
    {"shppa_", Body::LowerHex, 32, false}, {"shpss_", Body::LowerHex, 32, false},
    {"figd_", Body::Base64Url, 40, false}, {"CFPAT-", Body::Base64Url, 43, false},
    {"rdme_", Body::Alnum, 70, false},     {"pnu_", Body::Alnum, 36, false},
    {"aio_", Body::Alnum, 28, false},      {"pscale_tkn_", Body::Base64Url, 32, false},
    {"pscale_pw_", Body::Base64Url, 32, false}, {"pscale_oauth_", Body::Base64Url, 32, false},
    {"rnd_", Body::Alnum, 32, false},      {"hcaik_", Body::Alnum, 40, false},
    {"hcxik_", Body::Alnum, 40, false},    {"tfp_", Body::Base64Url, 40, false},
    {"sl.", Body::Base64UrlDot, 130, false}, {"ops_eyJ", Body::Base64UrlDot, 30, false},
    {"sk.eyJ", Body::Base64UrlDot, 50, false},
    {"fio-u-", Body::Base64Url, 64, false}, {"ico-", Body::Alnum, 32, false},
    {"AGE-SECRET-KEY-1", Body::UpperAlnum, 58, false}, {"kvl_", Body::Base64Url, 32, false},
};

// The issuers whose prefix opens with each ASCII character, longest prefix
// first, so that sk-proj- is tried before sk-.
const std::array<std::vector<const Issuer *>, 128> &issuers_by_first_char() {
    static const auto table = [] {
        std::array<std::vector<const Issuer *>, 128> by_char;
        for (const Issuer &issuer : ISSUERS) by_char[(unsigned char)issuer.prefix[0]].push_back(&issuer);
        for (auto &list : by_char)
            std::stable_sort(list.begin(), list.end(), [](const Issuer *a, const Issuer *b) {
                return std::strlen(a->prefix) > std::strlen(b->prefix);
            });
        return by_char;
    }();
    return table;
}

}  // namespace

// Words, perhaps joined by separators or in camel case (learn-compatible-wrapper,
// updateFirmwareImage): pieces of letters alone, with no two capitals side
// by side unless all are capitals, that read as words. No issued body of
// random letters of both cases is so made.
bool Scanner::words_only(Py_ssize_t begin, Py_ssize_t end) const {
    for (Py_ssize_t k = begin; k < end;) {
        Py_ssize_t piece_end = run(k, end, is_alnum);
        if (piece_end == k) {
            ++k;
            continue;
        }
        if (run(k, piece_end, is_letter) < piece_end) return false;
        if (run(k, piece_end, is_upper) < piece_end)
            for (Py_ssize_t x = k + 1; x < piece_end; ++x)
                if (is_upper(s_[x]) && is_upper(s_[x - 1])) return false;
        k = piece_end;
    }
    return readable(begin, end);
}

// A bot token of a messenger: the bot's id (8 to 10 digits, after "bot" in
// its API's URLs), ":AA" and 33 or more characters of Base64url.
Py_ssize_t Scanner::messenger_bot_token(Py_ssize_t i) {
    Py_ssize_t id = starts_with(i, "bot") ? i + 3 : i;
    Py_ssize_t id_end = run(id, std::min(n_, id + 11), is_digit);
    if (id_end - id < 8 || id_end - id > 10 || !starts_with(id_end, ":AA")) return -1;
    auto base64url = [](Py_UCS4 c) { return is_alnum(c) || c == '_' || c == '-'; };
    Py_ssize_t end = run(id_end + 3, std::min(n_, id_end + 3 + 33), base64url);
    if (end - id_end - 3 < 33) return -1;
    end = run(end, base64url);
    record({id, end});
    return end;
}

// A chat bot's token: its user id in Base64url (M, N or O and 23 to 27
// more), ".", a time stamp of 6 or 7, ".", an HMAC of 27 to 40.
Py_ssize_t Scanner::chat_bot_token(Py_ssize_t i) {
    if (s_[i] != 'M' && s_[i] != 'N' && s_[i] != 'O') return -1;
    auto base64url = [](Py_UCS4 c) { return is_alnum(c) || c == '_' || c == '-'; };
    Py_ssize_t id_end = run(i, std::min(n_, i + 29), base64url);
    if (id_end - i < 24 || id_end - i > 28 || s_[id_end] != '.') return -1;
    Py_ssize_t stamp_end = run(id_end + 1, std::min(n_, id_end + 9), base64url);
    if (stamp_end - id_end - 1 < 6 || stamp_end - id_end - 1 > 7 || s_[stamp_end] != '.') return -1;
    Py_ssize_t end = run(stamp_end + 1, std::min(n_, stamp_end + 42), base64url);
    if (end - stamp_end - 1 < 27 || end - stamp_end - 1 > 40 || base64url(s_[end])) return -1;
    record({i, end});
    return end;
}

// The secret given beside an access key id (id / secret, id,secret in a
// credentials file's line): 40 characters of Base64 standing alone, on the
// id's line. Returns where the pass goes on.
Py_ssize_t Scanner::access_key_secret(Py_ssize_t id_end) {
    auto base64 = [](Py_UCS4 c) { return is_alnum(c) || c == '+' || c == '/'; };
    Py_ssize_t limit = std::min(n_, id_end + SECRET_REACH);
    for (Py_ssize_t k = id_end; k < limit && s_[k] != '\n';) {
        Py_ssize_t end = run(k, limit, base64);
        if (end - k == SECRET_SIZE && !base64(s_[end]) && s_[end] != '=' && !base64(s_[k - 1])) {
            record({k, end});
            return end;
        }
        k = end > k ? end : k + 1;
    }
    return id_end;
}

// A key that a known issuer's prefix opens, at the start of a word.
Py_ssize_t Scanner::issued_key(Py_ssize_t i) {
    Py_UCS4 c = s_[i];
    if (c >= 128) return -1;
    if (is_digit(c) || c == 'b') {
        Py_ssize_t end = messenger_bot_token(i);
        if (end > i) return end;
    }
    Py_ssize_t end = chat_bot_token(i);
    if (end > i) return end;
    for (const Issuer *issuer : issuers_by_first_char()[c]) {
        if (!starts_with(i, issuer->prefix)) continue;
        Py_ssize_t body = i + (Py_ssize_t)std::strlen(issuer->prefix);
        Body kind = issuer->body;
        auto in_kind = [kind](Py_UCS4 x) { return in_body(kind, x); };
        if (run(body, std::min(n_, body + issuer->min_body), in_kind) - body < issuer->min_body) continue;
        end = run(body + issuer->min_body, in_kind);
        // What the token's run holds beyond its alphabet goes with it (a
        // tail after "-", Base64's padding); a sentence's full stop stays.
        while (end < n_ && (is_alnum(s_[end]) || s_[end] == '_' || s_[end] == '-' || s_[end] == '+' || s_[end] == '=' ||
                            (s_[end] == '.' && is_alnum(s_[end + 1]))))
            ++end;
        while (end > body && (s_[end - 1] == '.' || s_[end - 1] == '/')) --end;
        if (may_hold_words(kind) && words_only(body, end)) continue;
        record({issuer->keep_prefix ? body : i, end});
        if (issuer->secret_follows) return access_key_secret(end);
        return end;
    }
    return -1;
}

}  // namespace kvl::hooks::redaction
