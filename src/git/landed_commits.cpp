/*
 * Reads back from git's history and ref logs what a command did to a branch. One lookup walks down
 * from a tip to the commit built directly on a given base, another reads a single commit's
 * parents, and the third pairs a ref's present value with the one before it. They run git afresh
 * and return nothing when its answer does not fit, so a caller cannot tell a failed run from a
 * missing commit.
 */
#include "git/landed_commits.h"

#include "core/text.h"
#include "git/git_runner.h"
#include "git/output_text.h"

namespace ravel::git {

namespace {

// How far below the tip a write's commit is still looked for: the commits a
// user can add on top in the moment after a write.
constexpr int kCommitsOnTop = 16;

// Runs of spaces separate words and yield no empty ones: " a  b" gives "a" and "b".
std::vector<std::string> words(std::string_view line) {
    std::vector<std::string> out;
    while (!line.empty()) {
        auto const start = line.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        auto const end = line.find(' ');
        out.emplace_back(line.substr(0, end));
        if (end == std::string_view::npos) break;
        line.remove_prefix(end);
    }
    return out;
}

}  // namespace

std::optional<CommitParents> commit_made_on(std::filesystem::path const& checkout, std::string const& tip,
                                            std::string const& base) {
    std::vector<std::string> args{"rev-list", "--first-parent", "--parents",
                                  "--max-count=" + std::to_string(kCommitsOnTop), tip};
    // Leaving out base and its ancestors ends the walk just above base. For base B with C and then
    // D on top, git lists D and C; a tip equal to base lists nothing, so the result is none.
    if (!base.empty()) args.push_back("^" + base);
    auto listed = run_git_full(checkout, args);
    if (!listed.success) return std::nullopt;
    std::optional<CommitParents> last;
    for (auto line : split_lines(listed.stdout_text)) {
        auto fields = words(trim(line));
        if (fields.empty()) continue;
        // Each line overwrites the one before, so the oldest commit listed remains: C in that
        // example.
        last = CommitParents{fields.front(), std::vector<std::string>(fields.begin() + 1, fields.end())};
    }
    if (!last) return std::nullopt;
    // The limit can stop the walk before it reaches base, and base may not be on this line at all,
    // so the parent is checked. With 17 commits above base, the sixteenth listed has another
    // commit as its first parent and is refused. An empty base asks for a root commit instead, one
    // with no parents.
    bool const on_base = base.empty() ? last->parents.empty() : !last->parents.empty() && last->parents.front() == base;
    if (!on_base) return std::nullopt;
    return last;
}

std::optional<std::vector<std::string>> commit_parents(std::filesystem::path const& checkout,
                                                       std::string const& commit) {
    auto listed = run_git_full(checkout, {"rev-list", "--parents", "--max-count=1", commit});
    if (!listed.success) return std::nullopt;
    auto fields = words(trim(listed.stdout_text));
    // rev-list prints full object ids, so a branch name or an abbreviated id never matches here
    // and gives none.
    if (fields.empty() || fields.front() != commit) return std::nullopt;
    return std::vector<std::string>(fields.begin() + 1, fields.end());
}

std::optional<RefMove> last_head_move(std::filesystem::path const& checkout) {
    auto const full = run_git(checkout, {"symbolic-ref", "-q", "HEAD"});
    // symbolic-ref fails on a detached HEAD, and HEAD's own log is read then.
    std::string const ref = full.value_or("HEAD");
    auto to = run_git(checkout, {"rev-parse", "--verify", "--quiet", ref});
    // "@{1}" is the ref's value one move ago, taken from its log.
    auto from = run_git(checkout, {"rev-parse", "--verify", "--quiet", ref + "@{1}"});
    if (!to || !from) return std::nullopt;
    auto subject = run_git_full(checkout, {"log", "-g", "-1", "--format=%gs", ref});
    if (!subject.success) return std::nullopt;
    std::optional<std::string> branch;
    if (full) {
        constexpr std::string_view kHeads = "refs/heads/";
        // A HEAD that names a ref outside refs/heads/ gives none; "refs/heads/topic" gives
        // "topic".
        if (!full->starts_with(kHeads)) return std::nullopt;
        branch = full->substr(kHeads.size());
    }
    return RefMove{std::move(branch), std::move(*from), std::move(*to), subject.stdout_text};
}

}  // namespace ravel::git
