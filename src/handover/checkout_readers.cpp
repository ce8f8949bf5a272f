/*
 * Runs git in a checkout and turns its replies into typed answers: branch names, lower-cased
 * object ids, path lists, or a GitOpError. The read_ functions keep three outcomes apart (a value,
 * a stated absence, a run without an answer), and the stricter functions build on them or on git's
 * raw reply, turning a missing answer into a refusal. The told_ functions then reword such a
 * refusal by matching its exact text, so the wording and the matching have to change together. The
 * target verification at the end chains these readers, reading HEAD once and checking all else
 * against that commit. Nothing is cached between calls, so each answer holds only for the moment
 * its git command ran.
 */
#include "handover/checkout_readers.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/result.h"
#include "core/text.h"
#include "git/branch_references.h"
#include "git/exit_answers.h"
#include "git/git_runner.h"
#include "git/output_text.h"
#include "git/repository_check.h"
#include "git/write_runners.h"
#include "handover/handover_artifact.h"

namespace ravel::handover {

namespace {

using git::GitErrorKind;
using git::GitOpError;
using git::split_whitespace;

// Returns the bare unexpected rather than a Strict, so the same call converts to whatever
// Strict<T> the calling reader returns. message is for the user, raw keeps the technical detail,
// and files stays empty unless the refusal is about particular paths.
std::unexpected<GitOpError> reader_refusal(GitErrorKind kind, std::string message, std::string raw,
                                   std::vector<std::string> files = {}) {
    return std::unexpected(GitOpError{kind, std::move(message), std::move(raw), std::move(files)});
}

// The lines of text, without their terminators.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The views point into text, which must outlive them. "a\r\nb\n" gives "a" and "b": a final
    // newline adds no empty line, while blank lines in the middle are kept.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        // A last line without a newline has to stop here: npos + 1 wraps to 0, so remove_prefix
        // would take nothing off and the loop would not end.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The ending by which is_no_answer_refusal knows a refusal, leading newline included. If it stops
// matching the text those refusals are built with, told_after_change and told_as_view hand them
// back unchanged.
constexpr std::string_view kNothingChanged = "\nNothing was changed.";

// Sorting comes first because std::unique drops only neighbouring duplicates. It also gives
// callers a stable order to show.
std::vector<std::string> sorted_unique(std::vector<std::string> paths) {
    std::ranges::sort(paths);
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

// Only a full object name passes: 40 digits for SHA-1 or 64 for SHA-256. Abbreviated ids and empty
// text fail; upper case is allowed because the caller lower-cases afterwards.
bool hex_id(std::string_view v) {
    return (v.size() == 40 || v.size() == 64) && std::ranges::all_of(v, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

}  // namespace

// Ids are compared as plain strings throughout, so both sides must go through this first. It
// changes case only and does not check that the text is an id.
std::string normalize_object_id(std::string_view id) { return to_lower_ascii(id); }

// A missing object comes back as a reply with a non-zero code, not as an error, so callers must
// look at code before they trust text().
git::GitRead<git::GitReply> read_object_type(Path const& dir, std::string const& spec) {
    // git's words where the object, or the path in it, is not there.
    std::vector<git::GitExitAnswer> answers(std::begin(git::kPathNotInRevision), std::end(git::kPathNotInRevision));
    answers.insert(answers.end(), {{128, "could not get object info"}, {128, "Not a valid object name"}});
    return git::read_git(dir, {"cat-file", "-t", spec}, {.answers = std::move(answers)});
}

std::string debug_list_form(std::vector<std::string> const& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + debug_quote(items[i]);
    return out + "]";
}

// The three tests together mean message is exactly raw followed by the ending. The size test stops
// the prefix and suffix from overlapping or leaving other text between them: with a raw of 10
// characters and the ending's 21, message must be 31 long. Other errors of kind Unknown, such as
// strict_handover_head's own refusal, fail it.
bool is_no_answer_refusal(GitOpError const& e) {
    return e.kind == GitErrorKind::Unknown && e.message.size() == e.raw.size() + kNothingChanged.size() &&
           e.message.starts_with(e.raw) && e.message.ends_with(kNothingChanged);
}

// Only the message is rebuilt, from raw, which drops the old ending; kind, raw and files stay, so
// code that branches on them sees the same error.
GitOpError told_after_change(GitOpError e, std::string_view stands) {
    if (!is_no_answer_refusal(e)) return e;
    e.message = fmt::format("{}\n{}", e.raw, stands);
    return e;
}

// The shape alone is not enough here, so raw must also read like a run's report: "git ", the
// command, then " gave no answer: ". This depends on that wording staying as it is where the
// report is written.
GitOpError told_as_view(GitOpError e) {
    // Only a run's own no-answer; a repository refused keeps its words.
    if (is_no_answer_refusal(e) && e.raw.starts_with("git ") && e.raw.find(" gave no answer: ") != std::string::npos)
        e.message = e.raw;
    return e;
}

git::GitRead<std::optional<std::string>> read_head_ref(Path const& checkout) {
    auto ref = git::read_git_lookup(checkout, {"symbolic-ref", "--quiet", "HEAD"}, git::kQuietAbsence);
    // A successful run that printed nothing counts as no ref, so callers never have to tell an
    // empty name from a detached HEAD.
    if (ref && *ref && (*ref)->empty()) return std::optional<std::string>();
    return ref;
}

git::GitRead<std::optional<std::string>> read_revision(Path const& checkout, std::string const& revision) {
    auto id = git::read_git_lookup(checkout, {"rev-parse", "--verify", "--quiet", revision}, git::kQuietAbsence);
    // Hands back both the error and the stated absence before anything is dereferenced below.
    if (!id || !*id) return id;
    if ((*id)->empty()) return std::optional<std::string>();
    return std::optional<std::string>(normalize_object_id(**id));
}

// The branch and the commit are read by two separate git runs, so the pair describes one moment
// only while HEAD cannot move in between; the checkpoint code calls this under its HEAD lock.
git::GitRead<bool> read_checkout_at(Path const& checkout, std::optional<std::string> const& branch,
                                    std::string const& commit) {
    auto ref = read_head_ref(checkout);
    if (!ref) return std::unexpected(std::move(ref.error()));
    if (*ref != git::branch_ref(branch)) return false;
    auto head = read_revision(checkout, "HEAD");
    if (!head) return std::unexpected(std::move(head.error()));
    // A HEAD without a commit reads as none, which equals no string, not even an empty commit
    // argument, so the answer is then false.
    return *head == normalize_object_id(commit);
}

git::GitRead<std::vector<std::string>> read_nul_paths(Path const& dir, std::vector<std::string> const& args,
                                                      git::ConfiguredPrograms programs, git::IndexUse index_use) {
    // No exit answers are named, so a failing listing is an error and cannot pass for an empty
    // list of paths.
    auto reply = git::read_git(dir, args, {.programs = programs, .index_use = index_use});
    if (!reply) return std::unexpected(std::move(reply.error()));
    std::vector<std::string> paths;
    // Names are split while still git's own bytes and decoded afterwards; the decoded text is for
    // showing, not for handing back to git as a path.
    for (auto path : git::split_nul(reply->out)) paths.push_back(utf8_lossy(path));
    return paths;
}

Strict<std::string> strict_handover_head(Path const& checkout) {
    // The ^{commit} suffix makes git fail unless HEAD leads to a commit. Naming kNoSingleRevision
    // lets that failure arrive as a reply, so it gets the refusal below with git's words as
    // detail, while a run that gave no answer is told as such.
    auto run = git::read_git(checkout, {"rev-parse", "--verify", "HEAD^{commit}"}, {.answers = {git::kNoSingleRevision}});
    if (!run) return git::refuse_unanswered(run.error());
    auto const id = run->text();
    if (run->code != 0 || id.empty())
        return reader_refusal(GitErrorKind::Unknown, "Couldn't verify the merge destination commit.",
                              std::string(trim(run->err)));
    return normalize_object_id(id);
}

Strict<std::string> strict_handover_branch(Path const& checkout) {
    auto ref = read_head_ref(checkout);
    if (!ref) return git::refuse_unanswered(ref.error());
    // Anything branch_of_ref finds no branch in is refused as detached. The raw detail is empty
    // because git reported no failure to quote.
    if (auto branch = git::branch_of_ref(*ref)) return *branch;
    return reader_refusal(GitErrorKind::DetachedHead,
                          "The merge destination is detached from a branch. Reattach it before continuing.", "");
}

Strict<std::optional<std::string>> optional_handover_branch(Path const& checkout) {
    auto branch = git::read_checked_out_branch(checkout);
    if (!branch) return git::refuse_unanswered(branch.error());
    return *branch;
}

Strict<std::string> strict_local_branch_tip(Path const& checkout, std::string const& branch) {
    // The full ref name keeps a tag or remote branch of the same name from being picked. Doubled
    // braces are fmt's escape: branch "main" becomes refs/heads/main^{commit}.
    auto run = git::read_git(checkout, {"rev-parse", "--verify", fmt::format("refs/heads/{}^{{commit}}", branch)},
                             {.answers = {git::kNoSingleRevision}});
    if (!run) return git::refuse_unanswered(run.error());
    auto const id = run->text();
    if (run->code != 0 || id.empty())
        return reader_refusal(GitErrorKind::BranchNotFound,
                              fmt::format("The source branch \"{}\" no longer exists.", branch),
                              std::string(trim(run->err)));
    return normalize_object_id(id);
}

// Diffing against the tree covers staged and unstaged changes at once, but git diff leaves out
// untracked files, hence the second listing. A file dropped from the index yet still on disk can
// appear in both, as deleted and as untracked, and is named once in the result.
Strict<std::vector<std::string>> dirty_files_against_tree(Path const& checkout, std::string const& tree) {
    // The writes' own look: the checkout's files as their git will find
    // them, through the repository's filters.
    auto tracked = read_nul_paths(checkout, {"diff", "--name-only", "-z", "--no-ext-diff", tree, "--"},
                                  git::ConfiguredPrograms::AsGit);
    if (!tracked) return git::refuse_unanswered(tracked.error());
    auto untracked = read_nul_paths(checkout, {"ls-files", "-z", "--others", "--exclude-standard", "--"},
                                    git::ConfiguredPrograms::AsGit);
    if (!untracked) return git::refuse_unanswered(untracked.error());
    std::vector<std::string> paths = std::move(*tracked);
    paths.insert(paths.end(), untracked->begin(), untracked->end());
    return sorted_unique(std::move(paths));
}

// With --cached only the index is compared, so edits that were not staged do not show up.
// --ignore-submodules=none overrides configuration that would hide a changed submodule.
Strict<std::vector<std::string>> staged_files_against_tree(Path const& checkout, std::string const& tree) {
    auto staged = read_nul_paths(
        checkout, {"diff-index", "--cached", "--name-only", "-z", "--ignore-submodules=none", tree, "--"});
    if (!staged) return git::refuse_unanswered(staged.error());
    return sorted_unique(std::move(*staged));
}

Strict<void> ensure_handover_branch(Path const& checkout, std::string const& expected) {
    auto read = git::read_checked_out_branch(checkout);
    if (!read) return git::refuse_unanswered(read.error());
    auto found = std::move(*read);
    // A blank name is treated as detached, so the mismatch message below always has a branch to
    // show.
    if (found && trim(*found).empty()) found.reset();
    if (!found)
        return reader_refusal(GitErrorKind::DetachedHead,
                      "This workspace is detached from its session branch. Reattach it before saving the handover.",
                      fmt::format("expected branch {}, found detached HEAD", debug_quote(expected)));
    std::string const name(trim(*found));
    // Only the name found is trimmed, so expected has to arrive without surrounding blanks, as
    // commit_reviewed_handover_checkpoint passes it.
    if (name != expected)
        return reader_refusal(GitErrorKind::BranchMismatch,
                      fmt::format("This workspace moved from \"{}\" to \"{}\". Review it before saving the handover.",
                                  expected, name),
                      fmt::format("expected branch {}, found {}", debug_quote(expected), debug_quote(name)));
    return {};
}

git::GitReadOptions diff_check_options() {
    // The C locale keeps the phrase marker_files_from_check searches for. Status 2 is accepted
    // without asking for any particular words.
    return {.deadline = git::kSnapshotDeadline, .env = {{"LC_ALL", "C"}}, .answers = {{2, {}}}};
}

// Takes each report line apart from the right. "src/a.cpp:12: leftover conflict marker" is cut at
// the phrase to "src/a.cpp:12", then at the last colon into the path and line number 12. Using the
// last colon keeps a path that contains one: "a:b.txt:7" gives "a:b.txt". A file with several
// markers is reported once.
std::vector<std::string> marker_files_from_check(std::string_view out, std::string_view err) {
    static constexpr std::string_view kMarker = ": leftover conflict marker";
    std::vector<std::string> paths;
    for (auto const text : {out, err}) {
        for (auto line : split_lines(text)) {
            auto at = line.find(kMarker);
            if (at == std::string_view::npos) continue;
            auto prefix = line.substr(0, at);
            auto colon = prefix.rfind(':');
            if (colon == std::string_view::npos) continue;
            auto number = prefix.substr(colon + 1);
            // The report also echoes source lines with whitespace errors, and such a line may
            // contain the phrase itself. In "+see x:y: leftover conflict marker" the part after
            // the last colon is "y", not a number, so the line is skipped.
            if (!std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; })) continue;
            auto path = prefix.substr(0, colon);
            while (path.starts_with('"')) path.remove_prefix(1);
            while (path.ends_with('"')) path.remove_suffix(1);
            if (!path.empty()) paths.emplace_back(path);
        }
    }
    return sorted_unique(std::move(paths));
}

std::vector<std::string> parse_parent_list(std::string_view line) {
    std::vector<std::string> parents;
    bool first = true;
    for (auto token : split_whitespace(line)) {
        // The line starts with the commit itself, which is not a parent: "C P1 P2" gives P1 and
        // P2, and a root commit's "C" gives an empty list. The checkpoint retry relies on this
        // when it demands exactly one parent.
        if (first) {
            first = false;
            continue;
        }
        parents.push_back(normalize_object_id(token));
    }
    return parents;
}

Strict<std::string> strict_blob_id_at_commit(Path const& checkout, std::string const& commit,
                                             std::string const& relative_path, GitErrorKind kind,
                                             std::string const& message) {
    auto const spec = fmt::format("{}:{}", commit, relative_path);
    auto type = read_object_type(checkout, spec);
    if (!type) return git::refuse_unanswered(type.error());
    // The type is checked before the id is resolved because rev-parse would just as readily return
    // the id of a directory's tree. The detail names the type found, or quotes git where nothing
    // was there.
    if (type->code != 0 || type->text() != "blob")
        return reader_refusal(kind, message,
                              type->code == 0
                                  ? fmt::format("expected blob, found object type {}", debug_quote(type->text()))
                                  : std::string(trim(type->err)),
                              {relative_path});
    auto id = git::read_git_text(checkout, {"rev-parse", "--verify", spec});
    if (!id) return git::refuse_unanswered(id.error());
    // The id is later compared as the proof of identical content, so output that is not one full
    // object name is refused instead of being compared.
    if (!hex_id(*id))
        return reader_refusal(GitErrorKind::Unknown, "Git could not resolve the exact handover blob identity.", *id,
                              {relative_path});
    return normalize_object_id(*id);
}

namespace {

// Each TRY returns the first error, so a filled result exists only when every check has passed.
// The inputs are checked before HEAD is read.
Strict<HandoverTargetVerification> verified_target(Path const& worktree, std::string_view expected_head,
                                                   std::string_view required_ancestor,
                                                   std::string_view artifact_commit_sha,
                                                   std::string_view artifact_relative_path) {
    if (auto const check = git::check_work_tree(worktree); !check.readable()) return git::not_a_work_tree(check);
    HandoverTargetVerification v;
    auto const expected = TRY(git::require_full_commit_id("expected replacement HEAD", expected_head));
    v.required_ancestor = TRY(git::require_full_commit_id("required handover commit", required_ancestor));
    v.artifact_commit_sha = TRY(git::require_full_commit_id("handover artifact commit", artifact_commit_sha));
    v.artifact_relative_path = TRY(validate_handover_artifact_relative_path(artifact_relative_path));
    // HEAD is resolved once, and the ancestor and blob checks below use this id, not the name
    // HEAD. A HEAD that moves midway therefore cannot mix facts about two commits.
    v.head_sha = TRY(strict_handover_head(worktree));
    if (v.head_sha != expected)
        return reader_refusal(GitErrorKind::BranchMismatch, "The replacement worktree HEAD changed before it could be verified.",
                      fmt::format("expected {}, found {}", expected, v.head_sha));
    if (!TRY(git::strict_is_ancestor(worktree, v.required_ancestor, v.head_sha)))
        return reader_refusal(GitErrorKind::UnmergedBranch,
                      "The replacement worktree does not contain the reviewed handover commit.",
                      fmt::format("{} is not an ancestor of {}", v.required_ancestor, v.head_sha));
    // The two lookups differ in error kind: InvalidName when the recorded commit and path name no
    // blob, UnmergedBranch when the worktree's commit lacks it.
    v.artifact_blob_sha = TRY(strict_blob_id_at_commit(
        worktree, v.artifact_commit_sha, v.artifact_relative_path, GitErrorKind::InvalidName,
        "The saved handover path does not identify a Git blob in the reviewed artifact commit."));
    auto const head_blob =
        TRY(strict_blob_id_at_commit(worktree, v.head_sha, v.artifact_relative_path, GitErrorKind::UnmergedBranch,
                                     "The replacement worktree does not contain the reviewed handover artifact."));
    // A blob id is derived from the file's content, so equal ids mean the same bytes. A file at
    // the right path that was edited in a later commit has another id and is refused.
    if (head_blob != v.artifact_blob_sha)
        return reader_refusal(GitErrorKind::UnmergedBranch,
                      "The replacement worktree does not preserve the exact reviewed handover artifact.",
                      fmt::format("expected blob {}, found {}", v.artifact_blob_sha, head_blob),
                      {v.artifact_relative_path});
    return v;
}

}  // namespace

Strict<HandoverTargetVerification> verify_handover_target(Path const& worktree, std::string_view expected_head,
                                                          std::string_view required_ancestor,
                                                          std::string_view artifact_commit_sha,
                                                          std::string_view artifact_relative_path) {
    // Verifying only reads, so a run without an answer is told without the ending about nothing
    // having changed. A successful result passes through as it is.
    return told_as_view(
        verified_target(worktree, expected_head, required_ancestor, artifact_commit_sha, artifact_relative_path));
}

}  // namespace ravel::handover
