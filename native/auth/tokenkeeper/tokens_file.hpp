#pragma once
// The tokens file: one JSON object keyed by token id, byte for byte what
// json.dumps(table, indent=2, ensure_ascii=False) writes of the records'
// stored forms, optionally in the encrypted envelope; read by the load rules
// and written whole (temporary file, flushed, renamed into place, mode 0600).
//
// A holder (the keeper, the read-only reader) keeps its table and settings in
// ordinary attributes (`tokens_file`, `tokens`, `_encryptor`) and this state
// beside them: the stamp of the file as last read or written, so a change by
// another keeper or process is noticed with one stat, whether the file there
// could not be parsed, so the first write keeps it aside, and whether it
// could not even be read (no permission, not a regular file), so no write
// replaces it.
#include <nanobind/nanobind.h>

#include "auth/tokenkeeper/sound_token.hpp"
#include "common/file_signature.hpp"

#include <string>

namespace kvl::tokenkeeper {
namespace nb = nanobind;

class TokensFile {
  public:
    // For a holder that admits keys by the file and never writes it: a file
    // that cannot be read as a tokens file is raised by load() instead of
    // passed over, and reload() logs it (naming the file) and admits no key
    // until it is mended; a token whose stored form is unsound is left out
    // of the table with one line naming it and its field, and the others
    // are served.
    void admit_sound_tokens_only() { sound_only_ = true; }

    // Follows the holder's `tokens_file` attribute (a str): a new path forgets
    // what was known of the old one.
    void follow(nb::handle holder);
    const std::string &path() const { return fs_path_; }
    // The lock file beside the tokens file, which every keeper of it locks.
    std::string lock_path() const;

    // Reads the table by the load rules: nothing at the path gives an empty
    // table; JSON syntax errors, OSError, and KeyError or TypeError from the
    // records are logged ("Error loading tokens: %s") and give an empty table,
    // with a file that could not be parsed marked to be kept aside and one
    // that could not be read marked not to be written; any other error
    // propagates and leaves the state as it was.
    nb::object load(nb::handle encryptor);

    // Replaces the holder's table by the file's when the file changed since it
    // was last read or written here, or could not be read then, keeping each
    // record's request instants by token id. One stat when nothing changed.
    void refresh(nb::handle holder);

    // Replaces the holder's table by the file's, unconditionally.
    void reload(nb::handle holder);

    // One entry of the table to be written in place of what the table holds
    // under `key` (or after the last entry when it holds nothing there); a
    // null record leaves the entry out. Lets a change be written before it is
    // made, so a failed write leaves the table as it was.
    struct Pending {
        nb::handle key;
        nb::handle record;
    };

    // Why no key of `record`, a record of the table `tokens` read from this
    // file, is to be admitted: the file may be written by group or others
    // (no filed id then), or the token is refused by the one rule of
    // refused_tokens, or it was written twice in the file as last read.
    std::optional<Refusal> refusal(nb::handle tokens, nb::handle record) const;

    // Writes the holder's table (with `pending`, if any) whole. A file that
    // could not be parsed is first moved aside; one that could not be read is
    // refused (OSError naming it). Raises on any failure, with the file as it
    // was.
    void write(nb::handle holder, const Pending *pending = nullptr);

  private:
    nb::object path_;  // the str the holder had when the state was taken
    std::string fs_path_;
    FileSignature seen_;
    // The rights of the file as last read, for a holder that admits keys by
    // it: a file others may write is refused, so a change of rights alone
    // is a change.
    mode_t seen_mode_ = 0;
    // The rights of the file at the last look (a read, a write or a stat).
    mode_t current_mode_ = 0;
    // The ids written twice in the file as last read, with why, for a
    // holder that keeps such tokens in its table.
    nb::dict written_twice_;
    bool unreadable_ = false;
    nb::object read_failure_;  // the OSError of the last read, when it failed
    size_t last_size_ = 0;
    bool sound_only_ = false;
    // The last line logged of a file that cannot be used: one that cannot be
    // read is read again at every request, and said once.
    nb::object refusal_logged_;
};

// The JSON text of a table, as json.dumps(table, indent=2,
// ensure_ascii=False) writes it with each record in its stored form.
std::string table_text(nb::handle tokens, const TokensFile::Pending *pending, size_t size_hint = 0);

// Raises TypeError or ValueError naming `metadata` when the mapping cannot be
// stored in the tokens file.
void check_storable_metadata(nb::handle metadata);

}  // namespace kvl::tokenkeeper
