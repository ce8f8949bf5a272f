/*
 * Answers questions about a checkout's git state around a merge and refuses when the state is not
 * the expected one. A destination is captured before merging as branch, HEAD, index tree and
 * worktree tree, and the same four values are read again later to prove it was restored. The
 * checks for a merge in progress and for restoration both build on the MERGE_HEAD and
 * unmerged-path reads. Across these functions, a git read that gave no answer is kept apart from a
 * negative answer, so a failed read does not pass as "no merge" or "no conflicts".
 */
#include "handover/merge_guards.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"
#include "git/branch_references.h"
#include "git/exit_answers.h"
#include "git/git_read.h"
#include "git/worktree_snapshot.h"
#include "handover/checkout_readers.h"

namespace ravel::handover {

using git::GitErrorKind;
using git::GitOpError;
using git::op_error;

// Status 0 means MERGE_HEAD resolves. The quiet absence is declared as an accepted answer, so it
// arrives as false and not as an error.
std::expected<bool, GitOpError> merge_head_present(std::filesystem::path const& checkout) {
    // No merge: status 1, no word.
    auto head = git::read_git(checkout, {"rev-parse", "--quiet", "--verify", "MERGE_HEAD"}, {.answers = {git::kQuietAbsence}});
    if (!head) return git::refuse_unanswered(head.error());
    return head->code == 0;
}

std::expected<std::vector<std::string>, GitOpError> unmerged_paths(std::filesystem::path const& checkout) {
    // The index's own entries in their stages ("<mode> <id> <stage>\t<path>"):
    // no working file is read, so no stale stat data is read again.
    auto entries = read_nul_paths(checkout, {"ls-files", "-u", "-z", "--full-name"});
    if (!entries) return git::refuse_unanswered(entries.error());
    std::vector<std::string> paths;
    for (auto const& entry : *entries) {
        // The first tab ends the fixed fields, so "100644 <id> 2\ta b.txt" gives "a b.txt", and
        // later tabs remain part of the path.
        auto const tab = entry.find('\t');
        if (tab == std::string::npos || tab + 1 == entry.size())
            return op_error(GitErrorKind::Unknown, "Couldn't list the conflicted files.",
                            fmt::format("git ls-files -u wrote an entry without a path: {}", entry));
        paths.push_back(entry.substr(tab + 1));
    }
    // A conflicted path has up to three index entries, one for each stage. Sorting puts equal
    // paths side by side, which unique needs to reduce them to one.
    std::ranges::sort(paths);
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

// Accepts a value only if it is a full id and already names an object of the given kind. For kind
// "tree" the revision passed to git is "<id>^{tree}", which peels the object to that kind.
std::expected<std::string, GitOpError> require_existing_git_object(std::filesystem::path const& project,
                                                                   std::string_view label, std::string_view value,
                                                                   std::string_view kind) {
    auto id = git::require_full_commit_id(label, value);
    if (!id) return id;
    // git's words for an id that names no object of that kind.
    auto run = git::read_git(project, {"rev-parse", "--verify", fmt::format("{}^{{{}}}", *id, kind)},
                             {.answers = {git::kNoSingleRevision}});
    if (!run) return git::refuse_unanswered(run.error());
    // Peeling can succeed and still give another id: a commit's id with kind "tree" resolves to
    // the commit's tree. Comparing the answer with the input refuses that case. Git's error text
    // is empty then, so the raw detail falls back to the id that was found.
    if (run->code != 0 || to_lower_ascii(run->text()) != *id) {
        std::string raw(trim(run->err));
        return git::op_error(GitErrorKind::BranchMismatch, fmt::format("Git could not verify the exact {}.", label),
                             raw.empty() ? run->text() : raw);
    }
    return id;
}

// Joins tracked files that differ from the index with untracked files that are not ignored.
// Changes that are fully staged do not appear.
std::expected<std::vector<std::string>, GitOpError> unstaged_or_untracked_files(std::filesystem::path const& checkout) {
    auto unstaged = read_nul_paths(checkout, {"diff", "--name-only", "-z", "--no-ext-diff", "--"});
    if (!unstaged) return git::refuse_unanswered(unstaged.error());
    auto untracked = read_nul_paths(checkout, {"ls-files", "-z", "--others", "--exclude-standard", "--"});
    if (!untracked) return git::refuse_unanswered(untracked.error());
    std::vector<std::string> paths = std::move(*unstaged);
    paths.insert(paths.end(), untracked->begin(), untracked->end());
    std::ranges::sort(paths);
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

// Either sign is enough to refuse. MERGE_HEAD stays after every conflict is staged, and then the
// error's file list is empty. Unmerged entries can also exist without MERGE_HEAD, for example
// after a conflicting cherry-pick.
std::expected<void, GitOpError> ensure_no_merge_in_progress(std::filesystem::path const& checkout) {
    auto unmerged = unmerged_paths(checkout);
    if (!unmerged) return std::unexpected(unmerged.error());
    auto head = merge_head_present(checkout);
    if (!head) return std::unexpected(head.error());
    if (!*head && unmerged->empty()) return {};
    GitOpError e = GitOpError::make(GitErrorKind::MergeConflict,
                                    "A merge is still being resolved. Finish or abort it before saving another "
                                    "checkpoint.",
                                    *head ? "MERGE_HEAD exists" : "the index contains unmerged entries");
    e.files = std::move(*unmerged);
    return std::unexpected(std::move(e));
}

// Keeps only the conflict-marker lines of a git diff --check report, which also lists whitespace
// errors. The result is sorted and has one entry per file, however many markers the file holds.
std::vector<std::string> parse_conflict_marker_report(std::string const& report) {
    static constexpr std::string_view kMarker = ": leftover conflict marker";
    std::vector<std::string> files;
    std::size_t start = 0;
    while (start < report.size()) {
        auto end = report.find('\n', start);
        // A last line without a newline is still read; start then passes the end and the loop
        // stops.
        if (end == std::string::npos) end = report.size();
        std::string_view line(report.data() + start, end - start);
        start = end + 1;
        auto at = line.find(kMarker);
        if (at == std::string_view::npos) continue;
        std::string_view head = line.substr(0, at);
        // Searching from the right keeps colons that belong to the path: "a:b.txt:12" is cut to
        // "a:b.txt".
        auto colon = head.rfind(':');  // before the line number
        if (colon == std::string_view::npos) continue;
        std::string_view path = head.substr(0, colon);
        if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
        if (!path.empty()) files.emplace_back(path);
    }
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    return files;
}

std::expected<std::vector<std::string>, GitOpError> conflict_marker_files_between(
    std::filesystem::path const& checkout, std::string const& base, std::string const& tree) {
    auto run = git::read_git(checkout, {"diff", "--check", "--no-ext-diff", base, tree, "--"}, diff_check_options());
    if (!run) return git::refuse_unanswered(run.error());
    // The newline keeps an unterminated last line of the output from running into the first line
    // of the error text. The blank line it may create holds no marker and is skipped.
    return parse_conflict_marker_report(utf8_lossy(run->out) + "\n" + utf8_lossy(run->err));
}

// The four values come from separate git reads, so they describe one state only while nothing else
// writes to the checkout. Any failed read refuses the whole capture, and no partial snapshot is
// returned.
std::expected<MergeDestinationSnapshot, GitOpError> capture_merge_destination(std::filesystem::path const& checkout) {
    MergeDestinationSnapshot s;
    auto head = read_revision(checkout, "HEAD");
    if (!head) return git::refuse_unanswered(head.error());
    // On a branch without commits HEAD names nothing, which is reported apart from a failed read.
    if (!*head)
        return op_error(GitErrorKind::NoCommits, "The destination has no commit to merge into.",
                        "HEAD did not resolve before merge");
    s.head = **head;
    // The write's own look: the tree git computes is kept in the index.
    auto index = git::read_git_text(checkout, {"write-tree"}, {.index_use = git::IndexUse::AsWritesCommand});
    // Git cannot write a tree from an index with unmerged entries, so a destination with open
    // conflicts is not captured.
    if (!index) return git::refuse_unanswered(index.error());
    if (index->empty())
        return op_error(GitErrorKind::Unknown, "Couldn't capture the destination index before merging.",
                        "git write-tree named no tree before merge");
    s.index_tree = *index;
    auto tree = git::snapshot_working_tree(checkout);
    if (!tree)
        return op_error(GitErrorKind::Unknown, "Couldn't capture the destination files before merging.",
                        "isolated working-tree snapshot failed before merge");
    s.worktree_tree = *tree;
    auto branch = git::read_checked_out_branch(checkout);
    if (!branch) return git::refuse_unanswered(branch.error());
    s.branch = std::move(*branch);
    return s;
}

// Reads the checkout again and succeeds only if it matches the snapshot and no merge is left. The
// error is plain text and separates a proof that could not be read from a state that differs.
std::expected<void, std::string> prove_merge_destination_restored(std::filesystem::path const& checkout,
                                                                  MergeDestinationSnapshot const& s) {
    auto merge_head = merge_head_present(checkout);
    if (!merge_head) return std::unexpected(fmt::format("MERGE_HEAD inspection failed: {}", merge_head.error().raw));
    auto unmerged = unmerged_paths(checkout);
    if (!unmerged) return std::unexpected(fmt::format("unmerged-index inspection failed: {}", unmerged.error().raw));
    // A read git gave no answer to proves nothing either way: it is named.
    auto const unanswered = [](git::GitNoAnswer const& none) {
        return std::unexpected(fmt::format("the proof could not be read: {}", none.message()));
    };
    auto read_branch = git::read_checked_out_branch(checkout);
    if (!read_branch) return unanswered(read_branch.error());
    auto const& branch = *read_branch;
    auto read_head = read_revision(checkout, "HEAD");
    if (!read_head) return unanswered(read_head.error());
    auto const& head = *read_head;
    std::optional<std::string> index;
    // With conflicts left, write-tree would fail and hide the real finding. The index stays empty
    // instead, which cannot equal the captured tree, and the mismatch text below gives the number
    // of unmerged paths.
    if (unmerged->empty()) {
        auto written = git::read_git_text(checkout, {"write-tree"});
        if (!written) return unanswered(written.error());
        index = std::move(*written);
    }
    auto tree = git::snapshot_working_tree(checkout);
    // A failed worktree snapshot leaves tree empty, so it counts as a difference and not as a
    // match.
    bool same = branch == s.branch && head == s.head && index == s.index_tree && tree == s.worktree_tree &&
                !*merge_head && unmerged->empty();
    if (same) return {};
    return std::unexpected(fmt::format(
        "expected branch {}, HEAD {}, index {}, worktree {}; found branch {}, HEAD {}, index {}, worktree {}, "
        "MERGE_HEAD={}, unmerged={}",
        optional_debug_form(s.branch), s.head, s.index_tree, s.worktree_tree, optional_debug_form(branch), optional_debug_form(head),
        optional_debug_form(index), optional_debug_form(tree), *merge_head, unmerged->size()));
}

// Predicts conflicts with the three-argument form of git merge-tree, which prints its result and
// leaves index and working files alone. The file list comes from parsing that print, in git's
// order and not sorted.
git::GitRead<LegacyMergePrediction> read_legacy_merge_tree_conflicts(std::filesystem::path const& checkout,
                                                                     std::string const& destination,
                                                                     std::string const& source) {
    LegacyMergePrediction p;
    // Histories without a common commit: status 1, no word.
    auto base = git::read_git_lookup(checkout, {"merge-base", destination, source}, git::kQuietAbsence);
    if (!base) return std::unexpected(std::move(base.error()));
    // Without a common commit there is no base to hand to merge-tree, so the prediction is
    // returned with no files.
    if (!*base || (*base)->empty()) return p;
    auto read = git::read_git_output(checkout, {"merge-tree", **base, destination, source}, {.leave_untouched = true});
    if (!read) return std::unexpected(std::move(read.error()));
    std::string const listing = utf8_lossy(*read);
    auto const* out = &listing;
    // Each file section starts with a line naming the change ("changed in
    // both", "added in both", ...) followed by "  our|their|base|result ... path"
    // lines, then the merged text starting with "@@".
    std::optional<std::string> current;
    std::size_t start = 0;
    while (start < out->size()) {
        auto end = out->find('\n', start);
        if (end == std::string::npos) end = out->size();
        std::string_view line(out->data() + start, end - start);
        start = end + 1;
        if (!line.empty() && line[0] != ' ' && line[0] != '@' && line[0] != '+' && line[0] != '-') {
            // Forgetting the path at each section heading keeps a marker from being charged to the
            // previous section's file.
            current.reset();
            continue;
        }
        if (line.starts_with("  ")) {
            // "  our    100644 <sha> path": the path is all that follows the
            // third field, spaces included, exactly as git wrote it.
            std::string_view rest = line.substr(2);
            bool whole = true;
            // Each round drops leading spaces, one word and the space after it. From "our
            // 100644 <sha> my file.txt" the rounds remove "our", the mode and the id, leaving "my
            // file.txt".
            for (int field = 0; field < 3 && whole; ++field) {
                // If only spaces are left, the search returns npos, and removing that many
                // characters would be undefined. The minimum empties the view, and the next search
                // ends the loop.
                rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
                auto const sp = rest.find(' ');
                if (sp == std::string_view::npos) whole = false;
                else rest.remove_prefix(sp + 1);
            }
            if (whole && !rest.empty()) current = std::string(rest);
            continue;
        }
        // The merged text is printed as a diff, so a marker line starts with "+" and the marker is
        // looked for inside the line. The second test lists a file with several conflicts once.
        if (current && line.find("<<<<<<<") != std::string_view::npos &&
            std::find(p.files.begin(), p.files.end(), *current) == p.files.end())
            p.files.push_back(*current);
    }
    p.conflict = !p.files.empty();
    return p;
}

// Deletes the branch only while it still points at the expected commit. The comparison is on exact
// text, so expected must be the full id as git prints it. Each refusal says whether git answered:
// true when the state itself forbids deletion, false when a read or the deletion failed.
std::expected<void, BranchKept> delete_local_branch_if_exact(std::filesystem::path const& checkout,
                                                             std::string const& branch, std::string const& expected) {
    auto const kept = [&](std::string message, bool answered = true) {
        return std::unexpected(BranchKept{std::move(message), answered});
    };
    auto const unanswered = [&](git::GitNoAnswer const& none) {
        return kept(fmt::format("refused to delete refs/heads/{}: {}", branch, none.message()), false);
    };
    auto current = git::read_checked_out_branch(checkout);
    if (!current) return unanswered(current.error());
    // update-ref does not refuse to delete a checked-out branch as git branch does, so this test
    // has to come first.
    if (*current == branch) return kept(fmt::format("refused to delete refs/heads/{}: it is currently checked out", branch));
    auto read = read_revision(checkout, "refs/heads/" + branch);
    if (!read) return unanswered(read.error());
    auto const& found = *read;
    if (!found) return kept(fmt::format("refs/heads/{} no longer exists", branch));
    if (*found != expected)
        return kept(fmt::format("refused to delete refs/heads/{}: expected {}, found {}", branch, expected, *found));
    // Passing the expected id makes git compare it again under its own ref lock. A commit that
    // lands on the branch after the read above therefore makes the deletion fail and is not lost.
    auto run = git::run_git_full(checkout, {"update-ref", "-d", "refs/heads/" + branch, expected});
    if (!run.success) return kept(fmt::format("couldn't delete the exact branch reference: {}", run.stderr_text), false);
    return {};
}

}  // namespace ravel::handover
