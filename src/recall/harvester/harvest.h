// The commit harvest pipeline: one commit becomes at most one note (read,
// duplicate check, classification, model note, fidelity check,
// de-duplication, vault write, index, journal line), recorded as one row of
// recall_harvests. A failed harvest writes no row and is tried again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recall/vault/note.h"
#include "recall/vault/recall_error.h"

namespace ravel {
class Database;
struct RecallConfig;
}  // namespace ravel

namespace ravel::recall {
class LlmClient;
class Vault;
}  // namespace ravel::recall

namespace ravel::recall::harvester {

/// The outcome of one harvest.
struct HarvestResult {
    std::string commit_hash;
    std::vector<std::string> flagged_tokens;
    std::optional<std::string> skip_reason;
    std::optional<std::string> note_id;
    std::optional<std::string> outcome;          ///< "created", "recurrence" or "superseded"
    std::optional<std::string> fidelity_status;  ///< "clean" or "flagged"
    std::optional<std::string> model_used;
    double cost_usd = 0;
    bool skipped = false;

    /// The skip reason of a skipped commit, else the outcome.
    std::string label() const;
};

/// Harvests the commit head of the project's repository.
RecallResult<HarvestResult> harvest_commit(Database& db, Vault const& vault, std::string const& project_path,
                                           std::filesystem::path const& repo_dir, LlmClient& client,
                                           std::string const& api_key, RecallConfig const& config,
                                           std::string const& head);
/// Whether the project has a harvest row of the commit.
RecallResult<bool> already_harvested(Database& db, std::string const& project_path, std::string const& commit_hash);
/// A commit skipped for a reason.
HarvestResult skipped_result(std::string commit_hash, std::string reason);
/// The id, or the id with "-{UTC %Y%m%d%H%M%S}" when the vault has it already.
RecallResult<std::string> make_unique_slug(Database& db, std::int64_t vault_id, std::string const& note_id);
/// Writes the harvest row; a failure is only logged.
void log_harvest(Database& db, std::string const& project_path, HarvestResult const& result,
                 std::optional<std::string> const& note_id);

namespace journal {
/// Appends "- `{short hash}` — {event}: [[{id}]] — {title}" to the day's journal.
RecallResult<void> append(Vault const& vault, Date date, std::string_view short_hash, Note const& note,
                          std::string_view event);
}  // namespace journal

}  // namespace ravel::recall::harvester
