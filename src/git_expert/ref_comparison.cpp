#include "git_expert/ref_comparison.h"

#include "core/result.h"
#include "git/git_runner.h"
#include "git/output_text.h"

namespace ravel::git_expert {

Outcome<GitRefComparison> compare_git_refs(Path const& project, ExpertRefTarget const& base,
                                           ExpertRefTarget const& head, std::uint32_t max_commits) {
    TRY(snapshot(project));
    auto const base_oid = TRY(resolve_target(project, base));
    auto const head_oid = TRY(resolve_target(project, head));

    GitRefComparison out{base, head};
    auto merge_base = git::run_git_full(project, {"merge-base", base_oid, head_oid});
    if (!merge_base.success || merge_base.stdout_text.empty())
        return std::unexpected(error(GitErrorKind::Unknown, "The selected refs do not share comparable history.",
                                     merge_base.stderr_text));
    out.merge_base_oid = merge_base.stdout_text;

    auto counts = git::run_git_full(project, {"rev-list", "--left-right", "--count", base_oid + "..." + head_oid});
    if (!counts.success)
        return std::unexpected(error(GitErrorKind::Unknown, "Couldn't count the commits between the selected refs.",
                                     counts.stderr_text));
    auto words = split_words(counts.stdout_text);
    out.behind = words.size() > 0 ? git::parse_u32(words[0]).value_or(0) : 0;
    out.ahead = words.size() > 1 ? git::parse_u32(words[1]).value_or(0) : 0;

    auto window = TRY(commit_window(project, base_oid + ".." + head_oid, max_commits,
                                    "Couldn't list the commits between the selected refs."));
    out.commits = std::move(window.commits);
    out.commits_truncated = window.truncated;

    auto files = TRY(changed_files(project, {"diff", "-M", out.merge_base_oid + ".." + head_oid},
                                   "Couldn't summarize files between the selected refs."));
    out.files = std::move(files.files);
    out.files_truncated = files.truncated;
    return out;
}

}  // namespace ravel::git_expert
