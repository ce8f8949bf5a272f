/*
 * Merges a source commit into a base commit as git objects, leaving the project's checkout and
 * branches as they are. build_handover_merge gets a merged tree, commits it with both parents and
 * reads the commit back before it returns the ids. The tree comes from git merge-tree where git
 * can write one, otherwise from legacy_handover_merge_tree, which merges in a scratch work tree
 * with its own index. Both ways pass their tree through verified_tree, and both report overlapping
 * changes as a MergeConflict.
 */
#include "handover/handover_merge.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/result.h"
#include "core/temp_directory.h"
#include "core/text.h"
#include "git/commit_signing.h"
#include "git/branch_references.h"
#include "git/exit_answers.h"
#include "git/git_read.h"
#include "git/git_runner.h"
#include "git/output_text.h"
#include "git/write_runners.h"
#include "handover/checkout_readers.h"

namespace ravel::handover {

namespace {

using git::GitErrorKind;
using git::GitOpError;

// Shared by both ways of merging, so a conflict reads the same whichever git is installed.
constexpr std::string_view kConflict =
    "Some changes overlap. The base checkout was not changed; the source worktree and branch were kept.";

std::unexpected<GitOpError> merge_refusal(GitErrorKind kind, std::string_view message, std::string raw,
                                          std::vector<std::string> files = {}) {
    return std::unexpected(GitOpError{kind, std::string(message), std::move(raw), std::move(files)});
}

// Trims each line, which suits object ids but would damage file names with outer spaces: "a\r\n\n
// b" gives "a" and "b".
std::vector<std::string> nonblank_lines(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = trim(text.substr(0, end));
        if (!line.empty()) out.emplace_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

// The tree id verified as a tree of the project, or the given refusal.
std::expected<std::string, GitOpError> verified_tree(std::filesystem::path const& project, std::string const& id,
                                                     std::string_view invalid_message) {
    // Peeling a tree gives the same id, while peeling a commit gives the different id of its tree.
    // Equality therefore shows that id is itself a tree and not something that leads to one.
    auto check = git::read_git(project, {"rev-parse", "--verify", id + "^{tree}"},
                               {.answers = {git::kNoSingleRevision}});
    if (!check) return git::refuse_unanswered(check.error());
    if (check->code != 0 || normalize_object_id(check->text()) != id)
        return merge_refusal(GitErrorKind::Unknown, invalid_message, std::string(trim(check->err)));
    return id;
}

std::string debug_form(std::optional<std::string> const& value) { return optional_debug_form(value); }

}  // namespace

// The tips are merged by id and the branch names go only into the message, so a branch that moves
// meanwhile doesn't change the result. A merge commit is made even where a fast-forward would do.
std::expected<HandoverMergeCommit, GitOpError> build_handover_merge(std::filesystem::path const& project,
                                                                   std::string const& source_branch,
                                                                   std::string const& source_tip,
                                                                   std::string const& base_branch,
                                                                   std::string const& base_head) {
    auto const tree = TRY(build_handover_merge_tree(project, source_tip, base_head));
    // Signed as git merge signs its merge commit (commit.gpgsign): the commit
    // becomes the base branch's tip.
    auto created = git::commit_tree_as_git_commits(
        project, {tree, "-p", base_head, "-p", source_tip, "-m",
                  fmt::format("Merge handover {} into {}", source_branch, base_branch)});
    if (!created.success || created.stdout_text.empty())
        return merge_refusal(GitErrorKind::Unknown,
                             "Git could not create the immutable handover merge commit. No branch was changed.",
                             created.stderr_text);
    auto const commit = normalize_object_id(created.stdout_text);
    // The commit read back; a read git gave no answer to is named.
    auto parents_line = git::read_git_text(project, {"rev-list", "--parents", "-n", "1", commit});
    if (!parents_line) return git::refuse_unanswered(parents_line.error());
    auto tree_line = read_revision(project, commit + "^{tree}");
    if (!tree_line) return git::refuse_unanswered(tree_line.error());
    // Stays empty when git lists nothing, which can't pass the comparison and is shown as "None".
    std::optional<std::vector<std::string>> parents;
    if (!parents_line->empty()) parents = parse_parent_list(*parents_line);
    std::optional<std::string> read_tree = *tree_line;
    // Order counts: the base must be the first parent and the source the second. The ids are
    // compared as text, so both tips must come in as full ids; a branch name or a short id would
    // fail here. Equal tips fail too, because git drops a repeated parent and only one is left.
    bool const exact = parents && read_tree && *parents == std::vector<std::string>{base_head, source_tip} &&
                       *read_tree == tree;
    if (!exact) {
        std::string parents_text = "None";
        if (parents) {
            std::vector<std::string> quoted;
            for (auto const& p : *parents) quoted.push_back(debug_quote(p));
            parents_text = fmt::format("Some([{}])", fmt::join(quoted, ", "));
        }
        return merge_refusal(GitErrorKind::Unknown,
                             "The immutable handover merge commit could not be verified. No branch was changed.",
                             fmt::format("parents={}, tree={}", parents_text, debug_form(read_tree)));
    }
    return HandoverMergeCommit{commit, tree};
}

// Returns the id of a clean merge's tree, already present in the repository. It needs no checkout
// unless it falls back to the legacy merge.
std::expected<std::string, GitOpError> build_handover_merge_tree(std::filesystem::path const& project,
                                                                std::string const& source_tip,
                                                                std::string const& base_head) {
    // NUL-separated: the tree id, then each conflicted name as it stands.
    // git answers 1 for a merge that conflicts, and a git whose merge-tree
    // has no write mode answers with its usage (status 129, nothing written):
    // the legacy merge builds the tree then. A run that gave no answer
    // (killed, cut short, out of memory) is never taken for an older git.
    std::vector<std::string> const args{"merge-tree", "--write-tree", "--name-only", "--no-messages",
                                        "-z",         base_head,      source_tip};
    // Listing 1 and 129 makes them come back as results to be judged below; other non-zero exits
    // arrive as errors.
    auto out = git::read_git(project, args, {.answers = {{1, {}}, {129, {}}}});
    if (!out) {
        // Only when git ended by itself and said why is the failure told as a merge that could not
        // be built. A killed run, or an exit without words, is told as a missing answer.
        if (out.error().cause != git::GitNoAnswer::Cause::Exit || out.error().words.empty())
            return git::refuse_unanswered(out.error());
        return merge_refusal(GitErrorKind::Unknown,
                             "Git could not construct the guarded merge without touching the checkout. The source "
                             "worktree and branch were kept.",
                             out.error().message());
    }
    std::vector<std::string> fields;
    for (auto field : git::split_nul(out->out)) fields.push_back(utf8_lossy(field));
    std::string const stdout_text(trim(utf8_lossy(out->out)));
    std::string const stderr_text(trim(utf8_lossy(out->err)));
    // A clean merge prints only the tree id, so the first field is all that is needed.
    if (out->code == 0) {
        std::string const first = fields.empty() ? std::string() : fields.front();
        auto id = normalize_object_id(trim(first));
        if (id.empty())
            return merge_refusal(GitErrorKind::Unknown,
                                 "Git did not return the immutable merge tree. No branch was changed.", "");
        return verified_tree(project, id, "Git returned an invalid merge tree. No branch was changed.");
    }
    // The code is 1 or 129 here. A conflict prints at least a tree id, so output with code 1 means
    // a conflict, and output with 129 is not the plain usage answer. With nothing on standard
    // output, the legacy merge below takes over.
    if (!stdout_text.empty()) {
        if (out->code == 1) {
            // The first field is the id of a tree that holds the conflicted state, so it is
            // skipped: a tree id, "a.txt" and "b.txt" give two files.
            std::vector<std::string> files(fields.begin() + (fields.empty() ? 0 : 1), fields.end());
            return merge_refusal(GitErrorKind::MergeConflict, kConflict, stderr_text, std::move(files));
        }
        return merge_refusal(GitErrorKind::Unknown,
                             "Git could not construct the guarded merge without touching the checkout. The source "
                             "worktree and branch were kept.",
                             stderr_text.empty() ? stdout_text : stderr_text);
    }
    return legacy_handover_merge_tree(project, source_tip, base_head);
}

// Loads base_head into a separate index and work tree, merges source_tip into them and writes the
// index as a tree. The steps must keep this order, as each works on what the last one left.
// Objects still go into the project's repository, which is why the tree outlives the scratch
// directory.
std::expected<std::string, GitOpError> legacy_handover_merge_tree(std::filesystem::path const& project,
                                                                 std::string const& source_tip,
                                                                 std::string const& base_head) {
    // Histories without a common commit: status 1, no word.
    auto bases_run = git::read_git(project, {"merge-base", "--all", base_head, source_tip}, {.answers = {git::kQuietAbsence}});
    if (!bases_run) return git::refuse_unanswered(bases_run.error());
    auto bases = nonblank_lines(bases_run->text());
    // Unrelated histories are refused here and not merged as if from an empty base.
    if (bases_run->code != 0 || bases.empty())
        return merge_refusal(GitErrorKind::Unknown,
                             "Git could not identify the immutable merge base. No branch was changed.",
                             std::string(trim(bases_run->err)));
    // The scratch directory goes with this handle on every path.
    auto scratch = TempDirectory::create("ravelthorn-handover-merge-");
    if (!scratch)
        return merge_refusal(GitErrorKind::Unknown, "Git could not prepare an isolated legacy merge. No branch was changed.",
                             scratch.error().message());
    auto const work_tree = scratch->path() / "worktree";
    // Kept beside the work tree, not in it, so git doesn't see the index as a file of the
    // checkout.
    auto const index = scratch->path() / "index";
    std::error_code ec;
    // create_directory also returns false, with no error set, when the directory is already there;
    // that case needs a text of its own.
    if (!std::filesystem::create_directory(work_tree, ec))
        return merge_refusal(GitErrorKind::Unknown, "Git could not prepare an isolated legacy merge. No branch was changed.",
                             ec ? ec.message() : std::string("the scratch worktree already exists"));
    // Each step in the scratch checkout, under the snapshot deadline, as git
    // runs it (a merge with the repository's own merge drivers); what a run
    // that gave no answer did is named.
    auto in_scratch = [&](std::vector<std::string> const& args, std::vector<git::GitExitAnswer> answers = {}) {
        // Running in the project lets git find its repository, while the two variables turn index
        // and file access away from the real checkout.
        git::PreparedCommand const command{
            "git", args, project, {{"GIT_INDEX_FILE", index.string()}, {"GIT_WORK_TREE", work_tree.string()}}};
        return git::read_prepared(command, git::kSnapshotDeadline, answers);
    };
    auto failed = [](std::string_view message, git::GitNoAnswer const& none) {
        return merge_refusal(GitErrorKind::Unknown, message, none.message());
    };
    if (auto r = in_scratch({"read-tree", base_head}); !r)
        return failed("Git could not seed the isolated legacy merge. No branch was changed.", r.error());
    // Writes the base's files into the empty work tree. Without them the refresh below would find
    // each one missing and fail.
    if (auto r = in_scratch({"checkout-index", "--all", "--force"}); !r)
        return failed("Git could not populate the isolated legacy merge. No branch was changed.", r.error());
    // checkout-index without -u leaves the file details in the index unset. The refresh fills them
    // in, so the merge sees the files as unchanged, and it fails if a file differs from its entry.
    if (auto r = in_scratch({"update-index", "--refresh"}); !r)
        return failed("Git could not verify the isolated legacy merge baseline. No branch was changed.", r.error());
    std::vector<std::string> merge_args{"merge-recursive"};
    // Criss-cross histories can have several merge bases, and all of them go before the "--". With
    // two the call reads: merge-recursive b1 b2 -- base source.
    merge_args.insert(merge_args.end(), bases.begin(), bases.end());
    merge_args.insert(merge_args.end(), {"--", base_head, source_tip});
    // merge-recursive answers 1 for a merge that conflicts.
    auto merged = in_scratch(merge_args, {{1, {}}});
    bool const conflicts_told = merged && merged->code == 1;
    // Only git's own end of the merge tells of conflicts: a merge ended by a
    // signal or the deadline is no answer, whatever it left unmerged.
    if (!merged && merged.error().cause != git::GitNoAnswer::Cause::Exit) return git::refuse_unanswered(merged.error());
    // Another exit code may also have left unmerged entries, so the index is asked in both cases.
    if (!merged || conflicts_told) {
        std::vector<std::string> conflicted;
        // Each record reads "mode id stage", a tab, then the path; -z keeps unusual names
        // unquoted.
        auto unmerged = in_scratch({"ls-files", "--unmerged", "-z"});
        if (!unmerged) return git::refuse_unanswered(unmerged.error());
        for (auto record : git::split_nul(unmerged->out))
            if (auto tab = record.find('\t'); tab != std::string_view::npos)
                conflicted.emplace_back(record.substr(tab + 1));
        // A path changed on both sides is listed for stages 1, 2 and 3, so its name comes up three
        // times. unique drops only neighbours, which is why the sort comes first.
        std::ranges::sort(conflicted);
        conflicted.erase(std::unique(conflicted.begin(), conflicted.end()), conflicted.end());
        std::string const out = merged ? std::string(trim(utf8_lossy(merged->out))) : std::string();
        // When the merge came back as an error there is no output to read, only the words kept in
        // that error.
        std::string const err = merged ? std::string(trim(utf8_lossy(merged->err))) : merged.error().words;
        std::string const shown = err.empty() ? out : err;
        // Code 1 is a conflict even if no names were found. Any other failure counts as one only
        // when the index holds unmerged paths.
        if (conflicts_told || !conflicted.empty())
            return merge_refusal(GitErrorKind::MergeConflict, kConflict, shown, std::move(conflicted));
        return merge_refusal(GitErrorKind::Unknown,
                             "Git could not construct the guarded merge in its isolated legacy checkout. No branch was "
                             "changed.",
                             shown);
    }
    // git refuses to write a tree from an index with unmerged entries, so a conflict missed above
    // can't become a tree.
    auto written = in_scratch({"write-tree"});
    if (!written)
        return failed("Git could not write the immutable legacy merge tree. No branch was changed.", written.error());
    if (written->text().empty())
        return merge_refusal(GitErrorKind::Unknown,
                             "Git could not write the immutable legacy merge tree. No branch was changed.",
                             std::string(trim(utf8_lossy(written->err))));
    // Checked against the project itself and not through in_scratch, since the tree must still be
    // found there once the scratch index is gone.
    return verified_tree(project, normalize_object_id(written->text()),
                         "Git returned an invalid legacy merge tree. No branch was changed.");
}

}  // namespace ravel::handover
