/*
 * Resolves both refs to object ids once, then runs every later git read on those ids, so a branch
 * that moves midway cannot mix two states in one reply. The first step that fails ends the
 * comparison, and no partial result is returned.
 */
#include "git_expert/ref_comparison.h"

#include "core/result.h"
#include "git/git_read.h"
#include "git/output_text.h"
#include "git_changes/git_answers.h"

namespace ravel::git_expert {

Outcome<GitRefComparison> compare_git_refs(Path const& project, ExpertRefTarget const& base,
                                           ExpertRefTarget const& head, std::uint32_t max_commits) {
    TRY(snapshot(project));
    auto const base_oid = TRY(resolve_target(project, base));
    auto const head_oid = TRY(resolve_target(project, head));

    GitRefComparison out{base, head};
    constexpr std::string_view kUnrelated = "The selected refs do not share comparable history.";
    // An empty answer means no common ancestor; it ends here because the file diff below needs a
    // merge base to start from.
    auto merge_base = TRY(git_changes::answered(merge_base_of(project, base_oid, head_oid), kUnrelated));
    if (!merge_base) return std::unexpected(error(GitErrorKind::Unknown, std::string(kUnrelated)));
    out.merge_base_oid = std::move(*merge_base);

    constexpr std::string_view kUncounted = "Couldn't count the commits between the selected refs.";
    auto counts = TRY(git_changes::answered(
        git::read_git_text(project, {"rev-list", "--left-right", "--count", base_oid + "..." + head_oid}), kUncounted));
    auto const two = git::parse_two_counts(counts);
    if (!two)
        return std::unexpected(error(GitErrorKind::Unknown, std::string(kUncounted),
                                     fmt::format("git rev-list --left-right --count answered {}, which is not two counts",
                                                 debug_quote(counts))));
    // With base on the left of "...", git prints base-only commits first: "2 5" gives behind 2 and
    // ahead 5.
    std::tie(out.behind, out.ahead) = *two;

    // Two dots keep only the commits ahead counts, but ahead stays the full number when this list
    // is truncated.
    auto window = TRY(commit_window(project, base_oid + ".." + head_oid, max_commits,
                                    "Couldn't list the commits between the selected refs."));
    out.commits = std::move(window.commits);
    out.commits_truncated = window.truncated;

    // Starting from the merge base leaves out changes made only on base; -M reports renames as
    // such.
    auto files = TRY(changed_files(project, {"diff", "-M", out.merge_base_oid + ".." + head_oid},
                                   "Couldn't summarize files between the selected refs."));
    out.files = std::move(files.files);
    out.files_truncated = files.truncated;
    return out;
}

}  // namespace ravel::git_expert
