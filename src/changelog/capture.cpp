/*
 * Turns a finished agent turn into a changelog row. The locked entry point takes the session's
 * lock, reads the settings and calls the capture, which picks a base tree, measures the Git
 * change, decides whether a commit belongs to the turn, and then either bumps the previous entry
 * or inserts a new one. Two copies of the Git result travel through it: the raw one drives
 * decisions, counts and hashes, and the redacted one supplies the wording and the stored paths.
 * The position read at the start gives the new row its turn index, so captures of one session must
 * not overlap.
 */
#include "changelog/capture.h"

#include <algorithm>

#include <fmt/format.h>

#include "changelog/wording.h"
#include "core/random.h"
#include "core/text.h"
#include "git/exit_answers.h"
#include "git/git_read.h"
#include "git/repository_check.h"
#include "json/json.h"
#include "process/redaction.h"
#include "runtime/keyed_mutexes.h"
#include "runtime/own_task.h"
#include "settings/app_settings.h"
#include "storage/changelog_captures.h"

namespace ravel::changelog {

namespace {

// Matches without regard to case, either "git commit" anywhere in the call or a call starting with
// "commit:". So "Bash: git commit -m x" and "Commit: fix" both count, while "Read: commit.txt"
// does not.
bool used_commit_tool(std::vector<std::string> const& tools) {
    return std::any_of(tools.begin(), tools.end(), [](std::string const& tool) {
        std::string const lowered = to_lower_ascii(tool);
        return lowered.find("git commit") != std::string::npos || lowered.starts_with("commit:");
    });
}

// Whether a path the turn's tools changed is a file of the HEAD commit.
bool commit_touches_mutation(std::vector<std::string> const& mutation_paths,
                             std::vector<std::string> const& commit_files) {
    // Each path is taken by value because its backslashes are rewritten before the comparison.
    for (auto path : mutation_paths) {
        std::replace(path.begin(), path.end(), '\\', '/');
        // A tool may name an absolute path while the commit lists relative ones, so a suffix match
        // is enough: "/repo/src/a.cpp" matches "src/a.cpp". The added slash keeps the match on a
        // whole path component; without it "extra.cpp" would match "a.cpp".
        for (auto const& file : commit_files)
            if (path == file || path.ends_with("/" + file)) return true;
    }
    return false;
}

// Builds the evidence as one fact per line and redacts the joined text. The code excerpt is
// appended only on request and for a verified change with files, and the combined text is then
// redacted again because the excerpt is new to it.
std::string implementation_evidence(git::TurnGitStats const& stats, std::optional<std::string> const& subject,
                                    bool include_code_context) {
    std::vector<std::string> lines;
    lines.push_back(fmt::format("Immutable snapshot verified: {}", stats.verified));
    lines.push_back(fmt::format("Changed file count: {}", stats.changed_files.size()));
    for (auto const& file : stats.changed_files) lines.push_back(fmt::format("Changed file: {}", file));
    lines.push_back(fmt::format("Lines added: {}", stats.lines_added));
    lines.push_back(fmt::format("Lines removed: {}", stats.lines_removed));
    lines.push_back(fmt::format("Tests added: {}", stats.tests_added));
    if (subject) lines.push_back(fmt::format("Attributable commit subject: {}", *subject));
    std::string evidence = redact_secrets(join(lines, "\n"));
    // The excerpt carries a diff only when files changed; otherwise it is
    // just its empty headings.
    if (include_code_context && stats.verified && !stats.changed_files.empty() &&
        !stats.implementation_evidence.empty())
        evidence = redact_secrets(fmt::format("{}\n\n{}", evidence, stats.implementation_evidence));
    return evidence;
}

// Works on its own copy, so the caller's raw stats stay usable for matching and hashes. Paths
// occur in three lists, and each has to be redacted, or a secret removed from one would still be
// stored through another.
git::TurnGitStats redacted_stats(git::TurnGitStats stats) {
    for (auto& file : stats.changed_files) file = redact_secrets(file);
    for (auto& [status, path] : stats.name_status) path = redact_secrets(path);
    for (auto& stat : stats.file_stats) stat.path = redact_secrets(stat.path);
    stats.branch = redact_secrets(stats.branch);
    stats.commit_subject = redact_secrets(stats.commit_subject);
    return stats;
}

// The columns filled through this hold JSON arrays, so a value that cannot be written becomes an
// empty array and the capture goes on.
template <class T>
std::string json_text(T const& value) {
    try {
        return dump_json(json::Writer<T>::write(value));
    } catch (...) {
        return "[]";
    }
}

std::string failure_text(AppError const& error) { return error.message(); }

}  // namespace

std::vector<std::string> mutation_paths_from_tools(std::vector<std::string> const& tools) {
    static constexpr std::string_view kChanging[] = {"edit", "write", "create", "delete", "move", "rename",
                                                     "apply_patch"};
    std::vector<std::string> paths;
    for (auto const& tool : tools) {
        // Only the first ": " splits the call, so a detail may contain the separator itself.
        // "Edit: src/a.cpp" gives the name "Edit" and the path "src/a.cpp"; a call without a
        // separator, or with an unlisted name, adds nothing.
        auto sep = tool.find(": ");
        if (sep == std::string::npos) continue;
        auto name = trim(std::string_view(tool).substr(0, sep));
        if (name.empty()) continue;
        std::string const lowered = to_lower_ascii(name);
        if (std::find(std::begin(kChanging), std::end(kChanging), lowered) == std::end(kChanging)) continue;
        auto detail = trim(std::string_view(tool).substr(sep + 2));
        if (!detail.empty()) paths.emplace_back(detail);
    }
    return paths;
}

bool timestamps_within_repeat_window(std::string_view previous, std::string_view current) {
    auto before = parse_rfc3339(previous);
    auto after = parse_rfc3339(current);
    if (!before || !after) return false;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*after - *before).count();
    // The unsigned cast rejects negative spans with the same comparison: -5 becomes a value near
    // 2^64 and fails. Fractions are already cut off, so 300.9 seconds counts as 300 and passes,
    // while 301 fails.
    return static_cast<std::uint64_t>(seconds) < 301;
}

std::expected<CapturedChangelogEntry, std::string> capture_changelog_entry_impl(Database& db,
                                                                                CaptureRequest const& request,
                                                                                bool include_code_context,
                                                                                SystemTime now) {
    auto position = changelog_capture_position(db, request.session_id);
    if (!position) return std::unexpected(failure_text(position.error()));
    auto const mutation_paths = mutation_paths_from_tools(request.tools_used);
    std::filesystem::path const project(request.project_path);
    // The branch decides which base the turn is measured from: where git
    // gave no answer for it, nothing is captured (a folder that is not
    // there, no repository or no commit yet has none).
    auto head = git::read_git(project, {"rev-parse", "--abbrev-ref", "HEAD"},
                              {.answers = {git::kNotARepository, git::kUnknownRevision}});
    if (!head && git::enterable_folder(project)) return std::unexpected(head.error().message());
    // A recognised git answer with a nonzero exit code, or a folder that cannot be entered, leaves
    // the branch empty, and the capture continues.
    std::string const branch = head && head->code == 0 ? head->text() : std::string();

    // Consecutive captures on one branch measure from the previous snapshot.
    std::optional<std::string> base;
    // An empty branch never matches, so a turn without a known branch gets no previous base. The
    // same holds after a branch switch, where the old snapshot would mix the difference between
    // branches into the turn.
    if (auto const& previous = position->previous_base;
        previous && previous->branch && !previous->branch->empty() && *previous->branch == branch)
        base = previous->snapshot_tree;
    git::TurnGitStats const stats = git::turn_git_stats_with_snapshot(project, base);

    // A commit is credited to the turn only when all four signs agree: a commit call, a named
    // changed path, a snapshot equal to HEAD, and a commit file matching such a path. The subject
    // and the stored commit hash both depend on this.
    bool const attributed = used_commit_tool(request.tools_used) && !mutation_paths.empty() &&
                            stats.snapshot_matches_head && commit_touches_mutation(mutation_paths, stats.commit_files);
    std::optional<std::string> subject;
    if (attributed && !stats.commit_subject.empty()) subject = redact_secrets(stats.commit_subject);

    std::size_t const file_count = stats.changed_files.size();
    // Verification alone is not a change: a verified snapshot with no files, lines or subject
    // yields false. A credited subject is enough by itself, for example when the tree is unchanged
    // since the base because the turn only committed.
    bool const verified_changes =
        stats.verified && (subject || file_count > 0 || stats.lines_added > 0 || stats.lines_removed > 0);
    std::string const evidence = implementation_evidence(stats, subject, include_code_context);
    git::TurnGitStats const shown = redacted_stats(stats);
    std::string const prompt = redact_secrets(request.user_prompt);
    std::string const captured_at = rfc3339_utc(now);

    // An identical unverified request soon after the previous one is folded.
    if (file_count == 0 && stats.lines_added <= 0 && stats.lines_removed <= 0 && !verified_changes &&
        !trim(prompt).empty()) {
        // The stored prompt was redacted before it was saved, so the redacted prompt is what must
        // be compared here. A failed or empty lookup is not an error; the request is then stored
        // as a new entry.
        auto latest = latest_changelog_capture_context(db, request.session_id);
        if (latest && *latest && !(*latest)->has_verified_changes && (*latest)->user_prompt == prompt &&
            timestamps_within_repeat_window((*latest)->created_at, captured_at)) {
            auto bumped = bump_changelog_repeat(db, (*latest)->entry_id, request.session_id, captured_at);
            if (!bumped) return std::unexpected(failure_text(bumped.error()));
            return CapturedChangelogEntry{"", changelog_entry_from_row(*bumped)};
        }
    }

    summarizer::SummarizeResponse base_response;
    base_response.category = "plan";
    // The wording gets the redacted stats, subject and prompt, since the headline and description
    // are stored as they come back.
    auto const wording = fallback_changelog_response(base_response, shown, subject, prompt);

    SecureChangelogCapture row;
    row.entry_id = uuid_v4();
    row.capture_id = uuid_v4();
    row.nonce = uuid_v4();
    row.session_id = request.session_id;
    row.timestamp = captured_at;
    row.headline = wording.headline;
    row.description = wording.description;
    row.category = wording.category;
    row.files_changed = json_text(shown.changed_files);
    row.turn_index = position->next_turn_index;
    row.technical_details = wording.technical_details;
    row.tools_summary = wording.tools_summary;
    row.lines_added = stats.lines_added;
    row.lines_removed = stats.lines_removed;
    row.tests_added = static_cast<std::int32_t>(stats.tests_added);
    row.commit_hash = attributed ? stats.commit_hash : std::string();
    row.branch = shown.branch;
    row.snapshot_tree = stats.snapshot_tree;
    row.file_stats = json_text(shown.file_stats);
    row.base_tree = stats.base_tree;
    row.implementation_evidence = evidence;
    row.user_prompt = prompt;
    row.assistant_summary = redact_secrets(request.assistant_summary);
    std::vector<std::string> tools;
    for (auto const& tool : request.tools_used) tools.push_back(redact_secrets(tool));
    row.tools_used = json_text(tools);
    row.session_mode = redact_secrets(request.session_mode);
    row.has_verified_changes = verified_changes;
    row.attributable_commit_subject = subject;
    auto stored = insert_secure_changelog_capture(db, row);
    if (!stored) return std::unexpected(failure_text(stored.error()));
    // The token joins the capture id and the nonce, both fresh for this row, with a dot.
    return CapturedChangelogEntry{row.capture_id + "." + row.nonce, changelog_entry_from_row(*stored)};
}

std::expected<CapturedChangelogEntry, std::string> capture_changelog_entry_locked(
    KeyedMutexes& capture_locks, Database& db, CaptureRequest const& request,
    std::function<std::expected<AppSettings, std::string>()> const& read_settings) {
    // Declared outside the try block, so the session stays locked until the function returns, also
    // while the handler builds its failure text.
    auto guard = capture_locks.lock(request.session_id);
    try {
        auto const settings = read_settings();
        if (!settings) return std::unexpected(settings.error());
        if (!settings->changelog_enabled) return std::unexpected(std::string("Changelog is disabled"));
        return capture_changelog_entry_impl(db, request, settings->changelog_include_code_context);
    } catch (...) {
        return std::unexpected(fmt::format("Changelog capture task failed: {}",
                                           task_failure_text(std::current_exception())));
    }
}

}  // namespace ravel::changelog
