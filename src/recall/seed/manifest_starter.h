// The manifest starter: a first "MANIFEST.md" for a vault, distilled by the
// harvester's model from what seeding collected, or a fixed fallback when no
// model can be asked. An existing manifest is never replaced. A package
// manifest is read only as a regular file of at most 1 MiB.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "recall/vault/recall_error.h"

namespace ravel {
struct RecallConfig;
}

namespace ravel::recall {
class LlmClient;
class Vault;
}  // namespace ravel::recall

namespace ravel::recall::seed {

/// What the manifest is distilled from.
struct ManifestInput {
    std::string existing_rules;    ///< rule sections of README.md and CLAUDE.md
    std::string project_manifest;  ///< read_project_manifest_summary
    std::vector<std::string> landmine_titles;
};

/// How one manifest step ended; only label() leaves the seeding run.
struct GenerateOutcome {
    enum class Kind { LlmWritten, FallbackWritten, AlreadyExists, Skipped };
    Kind kind = Kind::Skipped;
    std::string reason;  ///< of FallbackWritten and Skipped
    double cost_usd = 0;
    std::uint32_t tokens = 0;

    /// "llm-written", "fallback-written", "already-exists" or "skipped".
    std::string_view label() const;
};

/// The seed step's system text (562 characters).
extern std::string_view const kSeedSystemPrompt;

/// Writes "MANIFEST.md" unless it exists or there is nothing to distil.
/// client may be null (no key was found).
RecallResult<GenerateOutcome> generate(Vault const& vault, ManifestInput const& input, LlmClient* client,
                                       std::string const& api_key, RecallConfig const& config);
/// The first 2000 characters of each package manifest of the project root,
/// each under "--- {file} (lang: {label}) ---".
std::string read_project_manifest_summary(std::filesystem::path const& project);
std::string render_user_payload(ManifestInput const& input);
std::string fallback_body(ManifestInput const& input);
/// The reply without a surrounding fence (```markdown, ```md or ```).
std::string strip_fence_wrapper(std::string_view reply);
/// Writes "MANIFEST.md" through a temporary sibling.
RecallResult<void> write_manifest(Vault const& vault, std::string_view text);

}  // namespace ravel::recall::seed
