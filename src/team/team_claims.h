// File claims of a team run: the ledger of claimed globs, the glob language
// with its matching rule, the conservative overlap test of the wave planner,
// and the normalisation of paths observed in members' tool activity.
//
// Letter case is compared exactly: on Linux `src/**` does not grant `SRC/x`.
// An observed path has "." and ".." resolved lexically once it is relative to
// the workspace; a path that then leaves the workspace, or is absolute outside
// it, is owned by nobody. A match takes time in proportion to the glob's and
// the path's segments multiplied, and the overlaps of a plan's or a member's
// globs are found in one sorted sweep, each glob lower-cased once.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ravel::team {

/// One claimed glob of a task's member.
struct ActiveClaim {
    std::string task_id;
    std::string session_id;
    std::string glob;  ///< normalised, never empty

    bool operator==(ActiveClaim const&) const = default;
};

/// The ledger's answer for a written path.
struct PathDecision {
    enum class Kind : unsigned char { Owned, OwnedByOther, Unclaimed };
    Kind kind = Kind::Unclaimed;
    std::string session_id;  ///< the other session (OwnedByOther)
    std::string task_id;     ///< the owning task (Owned, OwnedByOther)

    /// "owned", "owned_by_other" or "unclaimed".
    std::string_view name() const;
};

/// The ordered active claims of one run.
class ClaimsLedger {
public:
    /// Appends one claim per glob whose normalised form is not empty.
    void add_claims(std::string_view task_id, std::string_view session_id, std::span<std::string const> globs);
    /// Removes and returns every claim of the task (exact comparison).
    std::vector<ActiveClaim> release_task(std::string_view task_id);
    /// Removes and returns every claim held by the session.
    std::vector<ActiveClaim> release_session(std::string_view session_id);
    /// Who owns path for the writing session.
    PathDecision decision(std::string_view session_id, std::string_view path) const;

    std::vector<ActiveClaim> const& claims() const { return claims_; }

private:
    std::vector<ActiveClaim> claims_;
};

/// Whether glob matches path (both normalised first).
bool match_glob(std::string_view glob, std::string_view path);
/// Trimmed, backslashes as "/", leading "./" and outer "/" removed; case kept.
std::string normalize_rel(std::string_view text);
/// The path as claims see it: normalised with "." and ".." resolved; nothing
/// when it is absolute or climbs above the workspace.
std::optional<std::string> resolve_claim_path(std::string_view path);
/// Whether the glob segments match the path segments.
bool segments_match(std::span<std::string_view const> glob, std::span<std::string_view const> path);
/// The leading segments of the normalised glob that hold no "*".
std::vector<std::string> static_prefix_segments(std::string_view glob);
/// Whether two globs could match a common path (errs on the side of overlap).
bool globs_may_overlap(std::string_view a, std::string_view b);
/// For every two lists (a list and itself included), whether a glob of one may
/// overlap a glob of the other; each glob's prefix is taken once.
std::vector<std::vector<bool>> overlapping_lists(std::span<std::span<std::string const> const> lists);
/// How many of globs may overlap at least one glob of against.
std::size_t count_overlapping(std::span<std::string const> globs, std::span<std::string const> against);
/// An observed path relative to the workspace when it lies inside it.
std::string normalize_observed_path(std::string_view workspace, std::string_view observed);

}  // namespace ravel::team
