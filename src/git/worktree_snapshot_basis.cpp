#include "git/worktree_snapshot_basis.h"

#include <algorithm>

#include "core/text.h"
#include "git/exit_answers.h"
#include "git/git_read.h"
#include "git/output_text.h"

namespace ravel::git::snapshot_parts {

namespace fs = std::filesystem;

GitRead<GitReply> run_in(fs::path const& dir, std::vector<std::string> args,
                         std::vector<std::pair<std::string, std::string>> env, std::string input,
                         ConfiguredPrograms programs, std::vector<GitExitAnswer> const& answers) {
    PreparedCommand cmd{"git", std::move(args), dir, std::move(env), std::move(input), snapshot_programs(programs)};
    // A private index is the application's own: a hook of the repository's
    // that git runs when an index is written is for the repository's index.
    if (cmd.programs == ConfiguredPrograms::AsGit) cmd.args.insert(cmd.args.begin(), {"-c", "core.hooksPath=/dev/null"});
    return read_prepared(cmd, kSnapshotDeadline, answers);
}

ConfiguredPrograms snapshot_programs(ConfiguredPrograms asked) {
    return asked == ConfiguredPrograms::AsGit ? ConfiguredPrograms::AsGit : ConfiguredPrograms::Never;
}

// Paths as git's "-z --stdin" reads them.
std::string nul_terminated(std::vector<std::string> const& paths) {
    std::string text;
    for (auto const& p : paths) {
        text += p;
        text += '\0';
    }
    return text;
}

std::optional<std::string> private_index_query(fs::path const& dir, fs::path const& index_file,
                                               std::vector<std::string> const& args) {
    auto out = read_git_output(dir, args, {.index_file = index_file});
    if (!out) return std::nullopt;
    return utf8_lossy(*out);
}

std::optional<std::string> trimmed_success(GitRead<GitReply> const& out) {
    if (!out) return std::nullopt;
    return out->text();
}

ListedPath::Seen seen_at(fs::path const& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return ListedPath::Seen::Missing;
    return S_ISDIR(st.st_mode) ? ListedPath::Seen::Directory : ListedPath::Seen::Present;
}

// Of paths (relative to top), the ones the ignore rules leave out, sorted;
// nothing when git could not answer.
std::optional<std::vector<std::string>> ignored_of(fs::path const& top, std::vector<std::string> const& paths) {
    if (paths.empty()) return std::vector<std::string>{};
    // None of them left out is git's quiet status 1.
    auto out = run_in(top, {"check-ignore", "--no-index", "-z", "--stdin"}, {}, nul_terminated(paths),
                      ConfiguredPrograms::Never, {kQuietAbsence});
    if (!out) return std::nullopt;
    std::vector<std::string> ignored;
    for (auto piece : split_nul(out->out)) ignored.emplace_back(piece);
    std::sort(ignored.begin(), ignored.end());
    return ignored;
}

// The listed paths of a look, sorted.
std::vector<std::string_view> sorted_listed_paths(ReadingBasis const& basis) {
    std::vector<std::string_view> paths;
    paths.reserve(basis.listed.size());
    for (auto const& l : basis.listed) paths.emplace_back(l.path);
    std::sort(paths.begin(), paths.end());
    return paths;
}

WorktreeReading reading_of(std::shared_ptr<ReadingBasis const> basis, ReadingOptions options) {
    WorktreeReading r;
    r.tree = basis->tree;
    r.status = basis->status;
    if (options.index_tree) r.index_tree = basis->index_tree;
    r.basis = std::move(basis);
    return r;
}

}  // namespace ravel::git::snapshot_parts
