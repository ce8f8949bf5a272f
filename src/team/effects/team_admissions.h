// The two admissions apply_effects asks for before it acts: a wave's start
// (every member idle) and a drained wave's verification (proved idle,
// fingerprinted, and claimed once per identical change set across runs).
// The change set is captured from git twice and scoped to the project and the
// wave's task set; a job this run and wave still holds unfinished (its
// verifier turn lost to a restart or an undelivered prompt) is taken over.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "team/team_drives.h"

namespace ravel {

struct CommandContext;

namespace team_effects {

/// The verifier policy tag stored with every job and mixed into fingerprints.
inline constexpr std::string_view kTeamVerifierPolicyVersion = "team-verifier-policy1";

/// What a wave's change set is verified against.
struct TeamVerificationEvidence {
    std::string head_sha;
    std::string diff;
    std::vector<std::pair<std::string, std::string>> untracked;  ///< (path, hash), by path
};

/// Captures the workspace's change set against the base, twice, and
/// compares the two captures; or the reason it cannot.
std::expected<TeamVerificationEvidence, std::string> capture_team_verification_evidence(
    std::string const& workspace_path, std::string const& base_checkpoint);
/// What a verification is scoped to: the project and the wave's task set
/// (each task's label, goal and file globs, in label order), as one text.
std::string team_verification_scope(std::string_view project_path, std::vector<team::TaskState> const& tasks,
                                    std::uint64_t wave);
/// "sha256:" and the hex digest over the policy tag, scope and evidence.
std::string team_verification_fingerprint(std::string_view scope, TeamVerificationEvidence const& evidence);

/// The effects of a wave's verification admission, or the reason it is blocked.
std::expected<team::DriveEffects, std::string> admit_team_verification(CommandContext const& app,
                                                                       std::string const& run_id, std::uint64_t wave);

}  // namespace team_effects
}  // namespace ravel
