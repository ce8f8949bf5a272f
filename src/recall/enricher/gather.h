// Candidate gathering: the indexed notes that may matter to a prompt, each
// with the strongest reason it was found, plus the vault's manifest and the
// journal of today and yesterday.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recall/index/query.h"
#include "recall/vault/recall_error.h"

namespace ravel {
class Database;
}

namespace ravel::recall {
class Vault;
}

namespace ravel::recall::enricher {

struct Entities;

/// Why a note was gathered; a lower value is the stronger reason.
enum class MatchReason : unsigned char { LandmineOnPath, AlwaysOnLandmine, TouchesPath, MatchedTerm, LinkedFrom };

/// One gathered note.
struct Candidate {
    index::IndexedNote note;
    MatchReason reason = MatchReason::TouchesPath;
    std::string detail;  ///< a path, a search term, a note id or "always-on landmine"
};

/// What gathering found for one prompt.
struct GatherResult {
    std::vector<Candidate> candidates;  ///< by reason, then title (bytes)
    std::optional<std::string> manifest;
    std::optional<std::string> journal;
};

/// Candidates by note row id while gathering.
using CandidateMap = std::map<std::int64_t, Candidate>;

/// Adds the candidate, or gives the stored one its reason when strictly stronger.
void insert_or_promote(CandidateMap& map, Candidate candidate);
/// One search term as an FTS5 phrase ("" when nothing is left to search).
std::string sanitize_fts_query(std::string_view term);
/// Gathers for the prompt's entities. Path, backlink and landmine query
/// failures end it; a rejected search term is only skipped.
RecallResult<GatherResult> gather(Database& db, Vault const& vault, std::int64_t vault_id, Entities const& entities);

}  // namespace ravel::recall::enricher
