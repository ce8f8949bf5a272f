// Cold-start seeding of a vault from what the project already holds (memory
// files, decision records, rule sections, git hotspots, a manifest) and the
// decision note the front end writes. A note whose file exists is never
// touched, so seeding can run again at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "recall/vault/recall_error.h"

namespace ravel {
class Database;
struct RecallConfig;
}  // namespace ravel

namespace ravel::recall {
class LlmClient;
class Vault;
struct Note;
}  // namespace ravel::recall

namespace ravel::recall::seed {

/// What one seeding run did (JSON keys in snake_case).
struct SeedReport {
    std::size_t ingest_existing_memory_files = 0;
    std::size_t ingest_adrs = 0;
    std::size_t seeded_hotspot_landmines = 0;
    std::size_t seeded_cochange_patterns = 0;
    std::string manifest_outcome;
    std::size_t notes_indexed = 0;
    std::uint64_t elapsed_ms = 0;
};

/// Seeds the project's vault and re-indexes it. client may be null.
RecallResult<SeedReport> run_cold_start(Database& db, std::filesystem::path const& project, RecallConfig const& config,
                                        std::string const& api_key, LlmClient* client);
/// Writes the decision note of a title unless its file exists, then
/// re-indexes the vault; true when it wrote the note.
RecallResult<bool> write_and_index_decision(Database& db, std::string const& project_path, std::string_view title,
                                            std::string const& body);
/// The decision note "decision-{slug of the title}".
RecallResult<bool> write_decision_seed(Vault const& vault, std::string_view title, std::string const& body);
/// Writes the note unless its file exists; true when written.
RecallResult<bool> write_if_absent(Vault const& vault, Note const& note);
/// Pattern notes for the first 25 co-change pairs; the number written.
RecallResult<std::size_t> write_cochange_seeds(
    Vault const& vault, std::vector<std::tuple<std::string, std::string, std::uint32_t>> const& pairs);
/// Landmine notes for the first 10 bug-fix hotspots; the number written.
RecallResult<std::size_t> write_hotspot_landmine_seeds(
    Vault const& vault, std::vector<std::pair<std::string, std::uint32_t>> const& hotspots);

}  // namespace ravel::recall::seed
