/*
 * Extracts JSON that is embedded in free text as tagged fenced blocks and turns it into plans,
 * reports and verification verdicts. The parsers start from last_fenced_block, so when a text
 * holds several complete blocks of one tag, the last one counts. Plans and reports are then picked
 * apart member by member, with tolerance for alternative key spellings and ill-typed optional
 * values. Verdicts instead go through the record specifications below and then a consistency
 * check. Failures come back as values: a ParseFailure from the block parsers, a plain string from
 * read_team_verification.
 */
#include "team/team_blocks.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/text.h"
#include "core/unicode.h"
#include "json/json.h"
#include "json/record.h"
#include "team/team_protocol.h"

namespace ravel::team {
namespace {

// The pointer refers into the object, so it is valid only while that object lives unchanged. A key
// that is present with a JSON null yields a non-null pointer; only an absent key yields nullptr,
// and the fall-backs to a second key spelling depend on that difference.
Json const* member_of(Json const& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Only the outer blanks, the letter case and hyphens are evened out: " In-Progress " becomes
// "in_progress", while "in progress" keeps its inner space and is later refused as unknown.
std::string normalized_status(std::string_view text) {
    std::string lowered = unicode_full_lower(trim(text));
    std::replace(lowered.begin(), lowered.end(), '-', '_');
    return lowered;
}

// Expects text that has already been through normalized_status; "Done" or "need-paths" as written
// would not match.
std::optional<ReportStatus> report_status_from(std::string_view normalized) {
    if (normalized == "done") return ReportStatus::Done;
    if (normalized == "in_progress" || normalized == "progress") return ReportStatus::InProgress;
    if (normalized == "blocked") return ReportStatus::Blocked;
    if (normalized == "need_paths" || normalized == "needpaths") return ReportStatus::NeedPaths;
    if (normalized == "question") return ReportStatus::Question;
    return std::nullopt;
}

// Shared first step of the plan and report parsers. The three ways to fail stay distinct: no block
// gives a default ParseFailure, unparsable text gives InvalidJson, and valid JSON such as an array
// gives a schema failure. Callers may therefore look up members without checking the top-level
// type again.
BlockResult<Json> block_object(std::string_view text, std::string_view tag) {
    auto body = last_fenced_block(text, tag);
    if (!body) return std::unexpected(ParseFailure{});
    auto parsed = parse_json(trim(*body));
    if (!parsed) return std::unexpected(ParseFailure{ParseFailure::Kind::InvalidJson, {}});
    if (!parsed->is_object()) return std::unexpected(ParseFailure::schema("top level must be an object"));
    return std::move(*parsed);
}

}  // namespace
}  // namespace ravel::team

namespace ravel::json {

// The specialisations must be declared before read_team_verification and team_verification_json
// use them, because C++ requires an explicit specialisation to precede the first use that would
// instantiate it. One field table serves both directions, so renaming a key here changes what is
// read and what is written.
template <>
struct EnumSpec<team::VerificationStatus> {
    static constexpr std::string_view name = "VerificationStatus";
    static constexpr std::string_view names[] = {"pass", "fail"};
};

template <>
struct RecordSpec<team::VerificationCheck> {
    static constexpr std::string_view name = "VerificationCheck";
    static constexpr bool allow_array = false;
    static constexpr FieldSpec fields[] = {
        required<&team::VerificationCheck::name>("name"),
        required<&team::VerificationCheck::passed>("passed"),
        required<&team::VerificationCheck::evidence>("evidence"),
    };
};

// failedTasks is the one optional field, as a passing verdict has nothing to list there;
// validate_team_verification demands it for a failing one.
template <>
struct RecordSpec<team::TeamVerification> {
    static constexpr std::string_view name = "TeamVerification";
    static constexpr bool allow_array = false;
    static constexpr FieldSpec fields[] = {
        required<&team::TeamVerification::wave>("wave"),
        required<&team::TeamVerification::fingerprint>("fingerprint"),
        required<&team::TeamVerification::status>("status"),
        required<&team::TeamVerification::summary>("summary"),
        optional<&team::TeamVerification::failed_tasks>("failedTasks"),
        required<&team::TeamVerification::checks>("checks"),
    };
};

}  // namespace ravel::json

namespace ravel::team {

// The detail text is used only for a schema mismatch; the other kinds have fixed wording. That
// case breaks out of the switch, so the function still returns a string after it.
std::string ParseFailure::reason() const {
    switch (kind) {
        case Kind::NoBlock: return "no fenced block found";
        case Kind::InvalidJson: return "fenced block is not valid JSON";
        case Kind::SchemaMismatch: break;
    }
    return fmt::format("schema mismatch: {}", detail);
}

// The result is a view into text, without the fences but with the body's final newline, and must
// not outlive it. An empty body is still a found block. The first three backticks after the
// opening line end the body, even if they sit inside a JSON string.
std::optional<std::string_view> last_fenced_block(std::string_view text, std::string_view tag) {
    std::string const marker = fmt::format("```{}", tag);
    std::optional<std::string_view> found;
    std::size_t from = 0;
    while (true) {
        std::size_t const at = text.find(marker, from);
        if (at == std::string_view::npos) break;
        std::size_t i = at + marker.size();
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) ++i;
        // The tag must be the whole rest of the opening line, apart from blanks and a carriage
        // return. With tag "x", a line "```xy" is passed over here, because 'y' stands where the
        // newline is due.
        if (i >= text.size() || text[i] != '\n') {
            from = at + marker.size();
            continue;
        }
        std::size_t const body_start = i + 1;
        std::size_t const close = text.find("```", body_start);
        // An opening without a closing fence is ignored, so an earlier complete block remains the
        // result when the text is cut off in the middle of a later one.
        if (close == std::string_view::npos) {
            from = at + marker.size();
            continue;
        }
        found = text.substr(body_start, close - body_start);
        // Resuming behind the closing fence keeps its backticks from being taken for the start of
        // another opening marker.
        from = close + 3;
    }
    return found;
}

// Treats absent, non-string and blank values alike as no value, which lets callers use one test
// for a required member and value_or for a default.
std::optional<std::string> opt_string(Json const* value) {
    if (!value || !value->is_string()) return std::nullopt;
    std::string_view const trimmed = trim(value->get_ref<std::string const&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Elements that are not strings or are blank are dropped without an error, so ["a", 3, " ", " b "]
// gives "a" and "b". Order and duplicates are kept, and anything but an array gives an empty list.
std::vector<std::string> string_array(Json const* value) {
    std::vector<std::string> out;
    if (!value || !value->is_array()) return out;
    for (auto const& element : *value) {
        if (auto text = opt_string(&element)) out.push_back(std::move(*text));
    }
    return out;
}

// One bad task refuses the whole plan; no partial plan is returned.
BlockResult<TeamPlan> parse_team_plan(std::string_view text) {
    auto object = block_object(text, kTeamPlanTag);
    if (!object) return std::unexpected(std::move(object.error()));
    Json const* tasks = member_of(*object, "tasks");
    if (!tasks || !tasks->is_array()) return std::unexpected(ParseFailure::schema("missing tasks array"));
    if (tasks->empty()) return std::unexpected(ParseFailure::schema("tasks array is empty"));
    if (tasks->size() > kMaxPlanTasks) {
        return std::unexpected(
            ParseFailure::schema(fmt::format("too many tasks ({} > {})", tasks->size(), kMaxPlanTasks)));
    }
    TeamPlan plan;
    std::set<std::string> seen;
    for (auto const& element : *tasks) {
        if (!element.is_object()) return std::unexpected(ParseFailure::schema("task must be an object"));
        auto id = opt_string(member_of(element, "id"));
        if (!id) return std::unexpected(ParseFailure::schema("task missing id"));
        // Ids are compared in lower case, so "API" and "api" collide, but the task keeps its id as
        // written.
        if (!seen.insert(unicode_full_lower(*id)).second) {
            return std::unexpected(ParseFailure::schema(fmt::format("duplicate task id {}", *id)));
        }
        TeamPlanTask task;
        Json const* depends = member_of(element, "dependsOn");
        // The second spelling is consulted only when dependsOn is absent. A dependsOn of the wrong
        // type gives an empty list and does not fall back.
        task.depends_on = string_array(depends ? depends : member_of(element, "depends_on"));
        task.title = opt_string(member_of(element, "title")).value_or(*id);
        if (Json const* goal = member_of(element, "goal"); goal && goal->is_string()) {
            task.goal = std::string(trim(goal->get_ref<std::string const&>()));
        }
        task.files = string_array(member_of(element, "files"));
        if (task.files.size() > kMaxTaskFiles) {
            return std::unexpected(ParseFailure::schema(
                fmt::format("too many files in task {} ({} > {})", *id, task.files.size(), kMaxTaskFiles)));
        }
        for (auto const& glob : task.files) {
            // The limit counts bytes, not characters, so non-ASCII globs reach it sooner. A glob
            // of exactly the limit passes.
            if (glob.size() > kMaxGlobBytes) {
                return std::unexpected(ParseFailure::schema(
                    fmt::format("file glob in task {} longer than {} bytes", *id, kMaxGlobBytes)));
            }
        }
        // The id is moved last because the title default and the error messages above still read
        // it.
        task.id = std::move(*id);
        plan.tasks.push_back(std::move(task));
    }
    plan.notes = opt_string(member_of(*object, "notes"));
    return plan;
}

// Task id, generation and status are mandatory; files, requests and summary fall back to empty
// values when missing or ill-typed.
BlockResult<TeamReport> parse_team_report(std::string_view text) {
    auto object = block_object(text, kTeamReportTag);
    if (!object) return std::unexpected(std::move(object.error()));
    TeamReport report;
    auto task_id = opt_string(member_of(*object, "taskId"));
    if (!task_id) task_id = opt_string(member_of(*object, "task_id"));
    if (!task_id) return std::unexpected(ParseFailure::schema("missing taskId"));
    report.task_id = std::move(*task_id);

    Json const* generation = member_of(*object, "assignmentGeneration");
    if (!generation) generation = member_of(*object, "assignment_generation");
    // Only a JSON integer of zero or more counts as unsigned here: 0 and 7 pass, while -1, 7.0 and
    // "7" are refused.
    if (!generation || !generation->is_number_unsigned()) {
        return std::unexpected(ParseFailure::schema("missing non-negative assignmentGeneration"));
    }
    report.assignment_generation = generation->get<std::uint64_t>();

    auto status_text = opt_string(member_of(*object, "status"));
    if (!status_text) return std::unexpected(ParseFailure::schema("missing status"));
    std::string const normalized = normalized_status(*status_text);
    auto status = report_status_from(normalized);
    if (!status) return std::unexpected(ParseFailure::schema(fmt::format("unknown status {}", normalized)));
    report.status = *status;

    Json const* touched = member_of(*object, "filesTouched");
    report.files_touched = string_array(touched ? touched : member_of(*object, "files_touched"));
    if (Json const* requests = member_of(*object, "requests"); requests && requests->is_array()) {
        for (auto const& element : *requests) {
            // A malformed request is skipped without losing the rest of the report, and one
            // without a type or kind becomes "info".
            if (!element.is_object()) continue;
            ReportRequest request;
            auto kind = opt_string(member_of(element, "type"));
            if (!kind) kind = opt_string(member_of(element, "kind"));
            request.kind = kind.value_or("info");
            request.paths = string_array(member_of(element, "paths"));
            request.to = opt_string(member_of(element, "to"));
            request.message = opt_string(member_of(element, "message"));
            report.requests.push_back(std::move(request));
        }
    }
    report.summary = opt_string(member_of(*object, "summary")).value_or("");
    return report;
}

std::expected<TeamVerification, std::string> read_team_verification(std::string_view json_text) {
    auto parsed = parse_json(json_text, DuplicateKeys::KeepAll);
    if (!parsed) return std::unexpected(parsed.error().message);
    return json::read<TeamVerification>(*parsed);
}

std::string team_verification_json(TeamVerification const& verdict) {
    return dump_json(json::write(verdict));
}

// Checks that a verdict agrees with itself, beyond having the right fields. It takes the verdict
// by value and hands it back unaltered; trimming is only for the blank tests.
BlockResult<TeamVerification> validate_team_verification(TeamVerification verdict) {
    if (trim(verdict.fingerprint).empty()) {
        return std::unexpected(ParseFailure::schema("missing verification fingerprint"));
    }
    // The explicit empty test is needed because all_of is true for an empty list, which would let
    // a verdict without checks through.
    bool const checks_complete =
        !verdict.checks.empty() && std::all_of(verdict.checks.begin(), verdict.checks.end(), [](auto const& c) {
            return !trim(c.name).empty() && !trim(c.evidence).empty();
        });
    if (!checks_complete) return std::unexpected(ParseFailure::schema("checks require a name and non-empty evidence"));
    bool const any_failed =
        std::any_of(verdict.checks.begin(), verdict.checks.end(), [](auto const& c) { return !c.passed; });
    // A fail needs both a listed task and a failed check: failedTasks ["T2"] with every check
    // passed is refused. A pass must have neither, so a single failed check refuses it.
    if (verdict.status == VerificationStatus::Fail) {
        if (verdict.failed_tasks.empty() || !any_failed) {
            return std::unexpected(ParseFailure::schema("fail verdict requires failedTasks and a failed check"));
        }
    } else if (!verdict.failed_tasks.empty() || any_failed) {
        return std::unexpected(ParseFailure::schema("pass verdict contains failed tasks or checks"));
    }
    return verdict;
}

// Any error of read_team_verification, in the JSON or in mapping it to the record, is reported as
// InvalidJson and its text is dropped. Schema failures come only from the consistency check that
// follows.
BlockResult<TeamVerification> parse_team_verification(std::string_view text) {
    auto body = last_fenced_block(text, kTeamVerificationTag);
    if (!body) return std::unexpected(ParseFailure{});
    auto verdict = read_team_verification(trim(*body));
    if (!verdict) return std::unexpected(ParseFailure{ParseFailure::Kind::InvalidJson, {}});
    return validate_team_verification(std::move(*verdict));
}

}  // namespace ravel::team
