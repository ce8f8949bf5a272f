// The Claude Code CLI's version: reading it from the --version text, judging
// it against the latest published release, and looking that release up in
// the npm registry (kept for 6 hours in the application state).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agents/claude_code/claude_status.h"
#include "process/semver.h"

namespace ravel {
struct ClaudeVersionCache;
template <class T>
class AsyncLocked;
}  // namespace ravel

namespace ravel::agents::claude_code {

/// The latest-version cache of the application state.
using LatestVersionCache = AsyncLocked<std::optional<ClaudeVersionCache>>;

/// Patch releases below the latest one that are still supported.
inline constexpr std::uint64_t kSupportedPatchWindow = 10;
/// The lowest version known to work, used when the latest release is unknown.
inline SemVer const kMinimumVerifiedVersion{2, 1, 116, {}, {}};
/// The npm registry asked when no other is configured.
inline constexpr std::string_view kDefaultNpmRegistry = "https://registry.npmjs.org";
/// The registry's document of the CLI package's latest release, below its base address.
inline constexpr std::string_view kClaudeLatestDocumentPath = "/@anthropic-ai/claude-code/latest";

/// The version in canonical form ("2.1.3", "2.1.3-beta.1+build").
std::string version_text(SemVer const& version);

/// The version in a --version text: an optional "claude-code " prefix, then
/// the first word, with one leading "v" dropped, read strictly.
std::optional<SemVer> parse_version(std::string_view text);

/// The latest release's major and minor with the patch lowered by the window
/// (not below 0).
SemVer minimum_supported_version(SemVer const& latest);

/// The verdict on an installed version against the latest release (never
/// NotInstalled).
CliSupport classify(SemVer const& installed, SemVer const& latest);

/// Fills support, latest_version and min_supported_version of status.
void apply_classification(ClaudeStatus& status, std::optional<SemVer> const& latest);

/// The npm registry's base address: the npmRegistryUrl setting when set and
/// not blank, else the public registry.
std::string npm_registry_base_url();

/// The latest published release: the cached one while younger than 6 hours,
/// else asked of the registry at registry_base (5 s limit) and cached. Nothing
/// when the registry cannot give a valid version (the cache is then untouched).
std::optional<SemVer> fetch_latest_version(LatestVersionCache& cache, std::string_view registry_base);

}  // namespace ravel::agents::claude_code
