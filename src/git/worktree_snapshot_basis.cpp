#include "git/worktree_snapshot_basis.h"

#include <algorithm>

#include "core/text.h"
#include "git/git_read.h"
#include "git/output_text.h"

namespace ravel::git::snapshot_parts {

namespace fs = std::filesystem;

namespace {

PreparedCommand snapshot_command(fs::path const& dir, std::vector<std::string> args,
                                 std::vector<std::pair<std::string, std::string>> env, std::string input,
                                 ConfiguredPrograms programs) {
    PreparedCommand cmd{"git", std::move(args), dir, std::move(env), std::move(input), snapshot_programs(programs)};
    // A private index is the application's own: a hook of the repository's
    // that git runs when an index is written is for the repository's index.
    if (cmd.programs == ConfiguredPrograms::AsGit) cmd.args.insert(cmd.args.begin(), {"-c", "core.hooksPath=/dev/null"});
    return cmd;
}

}  // namespace

GitResult<GitProcessOutput> run_in(fs::path const& dir, std::vector<std::string> args,
                                   std::vector<std::pair<std::string, std::string>> env, std::string input,
                                   ConfiguredPrograms programs) {
    auto const cmd = snapshot_command(dir, std::move(args), std::move(env), std::move(input), programs);
    return command_output_with_timeout(cmd, kSnapshotDeadline, cmd.args);
}

GitResult<GitProcessOutput> run_listing_in(fs::path const& dir, std::vector<std::string> args,
                                           std::vector<std::pair<std::string, std::string>> env,
                                           ConfiguredPrograms programs) {
    auto const cmd = snapshot_command(dir, std::move(args), std::move(env), {}, programs);
    std::string listing;
    bool too_long = false;
    auto run = command_output_to_sink(
        cmd, kSnapshotDeadline, cmd.args,
        [&](std::string_view piece) {
            too_long = too_long || listing.size() + piece.size() > kGitReadBound;
            if (!too_long) listing.append(piece);
        },
        [&] { return too_long; });
    if (too_long)
        return std::unexpected(GitCommandError{GitCommandError::Kind::Cancelled,
                                               "git wrote more than " + byte_count_text(kGitReadBound), cmd.args, {}});
    if (run) run->stdout_bytes = std::move(listing);
    return run;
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

std::optional<std::string> trimmed_success(GitResult<GitProcessOutput> const& out) {
    if (!out || !out->success()) return std::nullopt;
    return std::string(trim(utf8_lossy(out->stdout_bytes)));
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
    auto out = run_in(top, {"check-ignore", "--no-index", "-z", "--stdin"}, {}, nul_terminated(paths));
    if (!out || !out->code || (*out->code != 0 && *out->code != 1)) return std::nullopt;
    std::vector<std::string> ignored;
    for (auto piece : split_nul(out->stdout_bytes)) ignored.emplace_back(piece);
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
