#pragma once
// Identifier near misses in hybrid search. Embeddings see two identifiers of
// one shape (src/billing/tax.py and src/billing/refunds.py, PAY-1234 and
// PAY-9999) as close texts, so a memory naming another identifier of the
// kind the query asks for would score as if it named the one asked for.
// Such a memory is scored by the rest of the query instead (the query with
// its identifiers taken out), in proportion to the share of the query's
// words that rest holds, each identifier counting as one word: the
// identifiers carry nothing, and a rest of one generic word ("commit",
// "fix for") carries only its part.
#include "memory/repository/search.hpp"
#include "common/pyvalue.hpp"

#include <string>
#include <vector>

namespace kvl::repository {

// The shape of an identifier, told from the characters that structure it
// (a scheme, directory separators, an assignment, a number sign, an IPv4
// address's four numbers, a UUID's groups, a version's dotted numbers, a
// ticket's project key, a hash's hex digits, ...).
enum class IdentifierKind { url, path, setting, reference, address, ip, uuid, version, hash, ticket, dotted, name };
IdentifierKind identifier_kind(std::string_view token);

// What tells one identifier from another, as views into its text. Its
// kinds: its own, and for a setting its key's besides (FEATURE_X=true names
// FEATURE_X); none for a word of letters only (iPhone, GitHub, SaaS), a
// product's or maker's name that picks no one value out of many, so that
// iPhone and iOS are no near miss of each other. The name it stands for: the whole, or a setting's key whatever
// value it is given; two names are one whatever their letter case and _ or
// - separators (parse_webhook_payload, parseWebhookPayload,
// PARSE-WEBHOOK-PAYLOAD). A path's file name besides: a bare file name and a
// path ending in it are one file, while two paths are told apart whole.
struct IdentifierForms {
    unsigned kinds = 0;  // one bit per IdentifierKind
    std::string_view named, file;

    bool same_as(const IdentifierForms &other) const;
};
IdentifierForms identifier_forms(std::string_view token);

class IdentifierGate {
  public:
    // The query's identifiers of a kind, found by the repository's own
    // extraction; a word of letters only stays in the rest of the query.
    IdentifierGate(nb::handle self, nb::handle query);

    // The query names at least one identifier.
    bool active() const { return !tokens_.empty(); }

    // The record holds another identifier of a kind the query names, and
    // none of the query's own (in its identifier list or its summary).
    bool misses(nb::handle record);

    // The rest's share of the query's words: a near miss scores at most this.
    double rest_share();
    // The vector of the query without its identifiers, embedded on first
    // need; empty when nothing else is left of the query. `between_reads`:
    // the caller scores only records it has read, and reads nothing after,
    // so a search may let its lock go while the rest is embedded.
    const std::vector<double> &rest_vector(bool between_reads = false);
    double rest_norm() const { return rest_norm_; }

  private:
    bool summary_names_query_identifier(nb::handle record);

    nb::handle self_;
    nb::str query_;
    nb::list tokens_;
    nb::list summary_probes_;  // the tokens, and the keys of settings among them
    std::vector<TextBytes> token_bytes_;
    std::vector<IdentifierForms> forms_;  // views into token_bytes_
    unsigned kinds_ = 0;
    nb::object rest_;  // the rest's text, once worked out
    bool rest_embedded_ = false;
    std::vector<double> rest_vector_;
    double rest_norm_ = 0.0;
    double rest_share_ = 0.0;
};

}  // namespace kvl::repository
