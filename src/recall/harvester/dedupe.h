// De-duplication of a new note against the indexed notes that share a
// source path with it: a new note, a recurrence of an existing one (closely
// matching title, or the same id), or the successor of the closest one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "recall/vault/note.h"
#include "recall/vault/recall_error.h"

namespace ravel {
class Database;
}

namespace ravel::recall {
class Vault;
}

namespace ravel::recall::harvester {

/// The new note stands on its own.
struct NewNote {};
/// The new note repeats an existing one, which gets one more occurrence.
struct Recurrence {
    std::string note_id;
    std::string file_path;  ///< relative to the vault folder, as indexed
    PriorOccurrence occurrence;
    bool escalate_severity = false;
};
/// The new note replaces the closest existing one.
struct Supersede {
    std::string note_id;
    std::string file_path;
};
using DedupeDecision = std::variant<NewNote, Recurrence, Supersede>;

/// The lowered (ASCII) words of a title of at least 3 bytes.
std::set<std::string> tokenize_title(std::string_view title);
/// Decides for a new note; commit and location are recorded by a recurrence.
RecallResult<DedupeDecision> decide(Database& db, Vault const& vault, std::int64_t vault_id, Note const& note,
                                    std::string const& commit, std::string const& location);
/// Marks the note at the vault-relative path superseded; the note written.
RecallResult<Note> apply_supersede(Vault const& vault, std::filesystem::path const& relative);
/// Adds an occurrence to the note at the vault-relative path (and makes it
/// "recurring" when escalate is set); the note written.
RecallResult<Note> apply_recurrence(Vault const& vault, std::filesystem::path const& relative,
                                    PriorOccurrence occurrence, bool escalate);

}  // namespace ravel::recall::harvester
