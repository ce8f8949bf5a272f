// The recall figures and logs the recall commands read from the main
// database: note counts of a project's vaults and its harvest and prompt
// enrichment rows, newest first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace ravel {

class Database;

/// One row of the harvest log.
struct RecallHarvestLogRow {
    std::string occurred_at;
    std::optional<std::string> commit_hash;
    std::optional<std::string> fidelity_status;
    std::optional<std::string> note_slug;  ///< the harvested note's own id
    std::optional<std::string> model_used;
    std::optional<double> cost_usd;
};

/// One row of the prompt enrichment log.
struct RecallEnrichmentLogRow {
    std::string occurred_at;
    std::optional<std::string> user_prompt_summary;
    std::string notes_injected;  ///< a JSON array of note ids, as stored
    std::optional<std::int64_t> brief_tokens;
    std::optional<std::string> model_used;
    std::optional<double> cost_usd;
};

/// Notes of the project's non-meta vaults. Error: "count_recall_notes: {}".
Result<std::int64_t> count_recall_notes(Database& db, std::string_view project_path);
/// (note type, count) of those notes; an unreadable row is skipped.
/// Errors: "recall_notes_by_type prepare: {}", "recall_notes_by_type query: {}".
Result<std::vector<std::pair<std::string, std::int64_t>>> recall_notes_by_type(Database& db,
                                                                                std::string_view project_path);
/// Error: "count_recall_harvests: {}".
Result<std::int64_t> count_recall_harvests(Database& db, std::string_view project_path);
/// At most limit harvest rows, newest first. Errors: "list_recall_harvests prepare: {}",
/// "list_recall_harvests query: {}".
Result<std::vector<RecallHarvestLogRow>> list_recall_harvests(Database& db, std::string_view project_path,
                                                              std::int64_t limit);
/// At most limit enrichment rows, newest first. Errors: "list_recall_enrichments prepare: {}",
/// "list_recall_enrichments query: {}".
Result<std::vector<RecallEnrichmentLogRow>> list_recall_enrichments(Database& db, std::string_view project_path,
                                                                    std::int64_t limit);

}  // namespace ravel
