// The fenced blocks through which team members answer the harness: the
// lead's team-plan and team-verification blocks and every worker's
// team-report block. Text in, records out; nothing is stored or sent.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_fwd.h"

namespace ravel::team {

inline constexpr std::string_view kTeamPlanTag = "team-plan";
inline constexpr std::string_view kTeamVerificationTag = "team-verification";
/// The most tasks one plan may hold.
inline constexpr std::size_t kMaxPlanTasks = 32;
/// The most claim globs one task of a plan may hold, and the longest glob in
/// bytes: every worker write is matched against the claims, so a plan holds no
/// more than such checks answer promptly.
inline constexpr std::size_t kMaxTaskFiles = 1000;
inline constexpr std::size_t kMaxGlobBytes = 1024;

/// One task of a lead's plan.
struct TeamPlanTask {
    std::string id;
    std::string title;
    std::string goal;
    std::vector<std::string> files;
    std::vector<std::string> depends_on;
};

/// A lead's plan: 1 to 32 tasks in block order.
struct TeamPlan {
    std::vector<TeamPlanTask> tasks;
    std::optional<std::string> notes;
};

/// A worker's state of its task as its report names it.
enum class ReportStatus : unsigned char { Done, InProgress, Blocked, NeedPaths, Question };

/// One request of a worker (more paths, a question, ...).
struct ReportRequest {
    std::string kind;
    std::vector<std::string> paths;
    std::optional<std::string> to;
    std::optional<std::string> message;
};

/// A worker's status block.
struct TeamReport {
    std::string task_id;
    std::uint64_t assignment_generation = 0;
    ReportStatus status = ReportStatus::InProgress;
    std::string summary;
    std::vector<std::string> files_touched;
    std::vector<ReportRequest> requests;
};

/// The verdict of a wave verification.
enum class VerificationStatus : unsigned char { Pass, Fail };

/// One quality gate the verifier ran.
struct VerificationCheck {
    std::string name;
    bool passed = false;
    std::string evidence;
};

/// The wave verifier's verdict, also stored as JSON with the verification job.
struct TeamVerification {
    std::uint64_t wave = 0;
    std::string fingerprint;
    VerificationStatus status = VerificationStatus::Pass;
    std::string summary;
    std::vector<std::string> failed_tasks;
    std::vector<VerificationCheck> checks;
};

/// Why a block could not be used.
struct ParseFailure {
    enum class Kind : unsigned char { NoBlock, InvalidJson, SchemaMismatch };
    Kind kind = Kind::NoBlock;
    std::string detail;  ///< the schema mismatch detail

    static ParseFailure schema(std::string detail) { return {Kind::SchemaMismatch, std::move(detail)}; }
    /// "no fenced block found", "fenced block is not valid JSON" or "schema mismatch: {detail}".
    std::string reason() const;
};

template <class T>
using BlockResult = std::expected<T, ParseFailure>;

/// The body of the last complete block with that tag, kept verbatim.
std::optional<std::string_view> last_fenced_block(std::string_view text, std::string_view tag);

BlockResult<TeamPlan> parse_team_plan(std::string_view text);
BlockResult<TeamReport> parse_team_report(std::string_view text);
BlockResult<TeamVerification> parse_team_verification(std::string_view text);
/// The verdict unchanged when it satisfies the verdict rules.
BlockResult<TeamVerification> validate_team_verification(TeamVerification verdict);

/// Reads a stored verdict with the typed reader (unknown keys skipped, a
/// repeated or missing field and a wrong type refused with the reader's text).
std::expected<TeamVerification, std::string> read_team_verification(std::string_view json_text);
/// The compact JSON of a verdict, every key present in declaration order.
std::string team_verification_json(TeamVerification const& verdict);

/// Trimmed text of a JSON string that is not blank; nothing otherwise.
std::optional<std::string> opt_string(Json const* value);
/// The trimmed, non-blank strings of a JSON array in order; empty otherwise.
std::vector<std::string> string_array(Json const* value);

}  // namespace ravel::team
