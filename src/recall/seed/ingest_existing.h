// What seeding takes from the files a project already has: memory notes in
// ".claude/memory", decision records in "docs/adr" and "docs/decisions", and
// the rule sections of "README.md" and "CLAUDE.md". A memory note or a
// decision record is read only from a regular file, and a rule file only as
// a regular file of at most 1 MiB.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "recall/vault/recall_error.h"

namespace ravel::recall {
class Vault;
}

namespace ravel::recall::seed {

/// What one ingest found.
struct IngestReport {
    std::string rules_text;  ///< blocks headed "--- from {file} ---"
    std::size_t memory_files = 0;
    std::size_t adrs = 0;
};

/// Writes the memory and decision notes that are not in the vault yet and
/// collects the rule sections.
RecallResult<IngestReport> ingest(std::filesystem::path const& project, Vault const& vault);
/// The text of the first "# " heading, else fallback with "-" and "_" as spaces.
std::string first_heading_or(std::string_view text, std::string_view fallback);
/// The lines after the first "# " heading (leading empty lines dropped);
/// the whole text when there is none.
std::string body_without_first_heading(std::string_view text);

}  // namespace ravel::recall::seed
