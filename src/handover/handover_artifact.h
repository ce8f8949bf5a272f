// Handover notes as saved in a checkout: the rule for their path under
// .ravelthorn/handovers, and reading one back byte for byte from the exact
// commit that saved it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "git/git_operation.h"

namespace ravel::handover {

/// The largest saved handover that is read back.
inline constexpr std::uint64_t kMaxHandoverArtifactBytes = 8388608;

/// The path unchanged when it names one Markdown file directly under
/// .ravelthorn/handovers, else an invalidName refusal.
std::expected<std::string, git::GitOpError> validate_handover_artifact_relative_path(std::string_view path);

/// The Markdown text saved at relative_path in commit_sha of the repository
/// at project_path; refuses a missing commit, a path that is no blob, an
/// oversized, short or non-UTF-8 artifact rather than return part of it.
std::expected<std::string, git::GitOpError> read_handover_artifact(std::filesystem::path const& project_path,
                                                                   std::string_view commit_sha,
                                                                   std::string_view relative_path);

}  // namespace ravel::handover
