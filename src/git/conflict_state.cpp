#include "git/conflict_state.h"

#include <fmt/format.h>

#include "core/text.h"
#include "git/branch_references.h"
#include "git/exit_answers.h"
#include "git/git_read.h"
#include "git/output_text.h"
#include "git/repository_check.h"

namespace ravel::git {

namespace {

// What a view's first read makes of a run that gave no answer: a folder
// that is not there is no repository (the view's record for one, empty); a
// repository git or the read guard refuses is one, shown with the reason;
// anything else is the view's error, naming the run.
template <class Record>
std::expected<Record, std::string> first_read_unanswered(std::filesystem::path const& project,
                                                         GitNoAnswer const& none) {
    Record record;
    if (!enterable_folder(project)) return record;
    record.refused = refused_repository(none);
    if (record.refused) return record;
    return std::unexpected(none.message());
}

std::vector<GitExitAnswer> with_no_repository(std::vector<GitExitAnswer> answers) {
    answers.push_back(kNotARepository);
    return answers;
}

}  // namespace

std::expected<ConflictState, std::string> get_conflict_state(std::filesystem::path const& project) {
    // Without a merge the lookup answers status 1 quietly; outside a
    // repository git says there is none.
    std::vector<std::string> const lookup = {"rev-parse", "-q", "--verify", "MERGE_HEAD"};
    auto merge_head = read_git(project, lookup, {.answers = with_no_repository({kQuietAbsence})});
    if (!merge_head) return first_read_unanswered<ConflictState>(project, merge_head.error());
    ConflictState s;
    if (merge_head->code != 0 || merge_head->text().empty()) return s;
    s.in_progress = true;
    s.kind = "merge";
    auto unmerged = read_git_paths(project, {"diff", "--name-only", "-z", "--diff-filter=U"});
    if (!unmerged) return std::unexpected(unmerged.error().message());
    s.conflicted_files = std::move(*unmerged);
    return s;
}

std::expected<UpstreamStatus, std::string> get_upstream_status(std::filesystem::path const& project) {
    std::vector<std::string> const list = {"remote"};
    auto remotes = read_git(project, list, {.answers = with_no_repository({})});
    if (!remotes) return first_read_unanswered<UpstreamStatus>(project, remotes.error());
    UpstreamStatus s;
    if (remotes->code != 0) return s;
    s.remote_exists = !remotes->text().empty();

    auto upstream = read_upstream_name(project);
    if (!upstream) return std::unexpected(upstream.error().message());
    if (!*upstream) return s;
    s.has_upstream = true;
    s.upstream_name = std::move(*upstream);
    // git answers the two counts, HEAD's side first; anything else is no
    // count at all.
    std::vector<std::string> const count = {"rev-list", "--left-right", "--count", "HEAD...@{upstream}"};
    auto counts = read_git_text(project, count);
    if (!counts) return std::unexpected(counts.error().message());
    auto const two = parse_two_counts(*counts);
    if (!two)
        return std::unexpected(
            fmt::format("git {} answered {}, which is not two counts", join(count, " "), debug_quote(*counts)));
    std::tie(s.ahead, s.behind) = *two;
    return s;
}

}  // namespace ravel::git
