/*
 * Runs git commands for write operations, turning each outcome into one GitRun, and gathers the
 * small reads those writes share. The runners that need environment variables go through
 * run_with_env, so an alternative index or working tree reaches git through its environment and
 * not its arguments. A status listing passes through parse_porcelain_paths on its way out of
 * dirty_files_checked, while empty_tree_sha first empties a private index and then has git write
 * that index as a tree.
 */
#include "git/write_runners.h"

#include <fmt/format.h>

#include <system_error>

#include "core/text.h"
#include "git/exit_answers.h"
#include "git/git_read.h"
#include "git/output_text.h"

namespace ravel::git {

namespace {

GitRun run_with_env(std::filesystem::path const& dir, std::vector<std::string> const& args,
                    std::vector<std::pair<std::string, std::string>> env, Duration deadline) {
    PreparedCommand cmd{"git", args, dir, std::move(env)};
    return to_git_run(command_output_with_timeout(cmd, deadline, args));
}

}  // namespace

GitRun run_git_full_strings(std::filesystem::path const& dir, std::vector<std::string> const& args) {
    return run_git_full(dir, args);
}

GitRun run_git_network_full(std::filesystem::path const& dir, std::vector<std::string> const& args) {
    return to_git_run(run_git_network_output(dir, args));
}

// LC_ALL outranks LANG and the other LC_ variables, and gettext ignores LANGUAGE in the C locale,
// so this one pair settles the message language.
GitRun run_git_full_c_locale(std::filesystem::path const& dir, std::vector<std::string> const& args) {
    return run_with_env(dir, args, {{"LC_ALL", "C"}}, kSnapshotDeadline);
}

GitRun run_git_full_with_index(std::filesystem::path const& dir, std::filesystem::path const& index_file,
                               std::vector<std::string> const& args, Duration deadline) {
    return run_with_env(dir, args, {{"GIT_INDEX_FILE", index_file.string()}}, deadline);
}

// Both variables are needed together: with the index alone redirected, a checkout or merge would
// still write its files into the working tree of dir.
GitRun run_git_full_with_scratch_checkout(std::filesystem::path const& dir, std::filesystem::path const& index_file,
                                          std::filesystem::path const& work_tree, std::vector<std::string> const& args,
                                          Duration deadline) {
    return run_with_env(dir, args, {{"GIT_INDEX_FILE", index_file.string()}, {"GIT_WORK_TREE", work_tree.string()}},
                        deadline);
}

GitErrorKind network_error_kind(std::string_view text) {
    // The needles are lower case, so the text is lowered first; otherwise git's "fatal:
    // Authentication failed for" would not match.
    std::string lower = to_lower_ascii(text);
    static constexpr std::string_view kAuth[] = {
        "authentication failed",         "could not read username", "could not read password",
        "terminal prompts disabled",     "permission denied (publickey)", "http basic: access denied",
        "invalid username or password",
    };
    for (auto needle : kAuth)
        if (lower.find(needle) != std::string::npos) return GitErrorKind::Authentication;
    return GitErrorKind::Unknown;
}

std::vector<std::string> parse_porcelain_paths(std::string_view listing) {
    std::vector<std::string> out;
    auto const records = split_nul(listing);
    for (std::size_t i = 0; i < records.size(); ++i) {
        std::string_view const record = records[i];
        // A regular record is two status letters, a space and at least one byte of path, as in " M
        // a", hence the minimum of 4. A record of another shape is kept whole, so it still counts
        // as an uncommitted entry.
        if (record.size() < 4 || record[2] != ' ') {
            out.push_back(utf8_lossy(record));
            continue;
        }
        std::string name = utf8_lossy(record.substr(3));
        // A rename or copy record is followed by its source name.
        bool const moved = record[0] == 'R' || record[0] == 'C' || record[1] == 'R' || record[1] == 'C';
        // With -z git prints the new name first and the source as a record of its own: "R  new",
        // then "old", gives "old -> new". Advancing i consumes the source, which would otherwise
        // be listed as an entry itself. If the listing ends early, the new name stands alone.
        if (moved && i + 1 < records.size()) name = utf8_lossy(records[++i]) + " -> " + name;
        out.push_back(std::move(name));
    }
    return out;
}

// The refresh comes first, and write-tree is then run for its side effect of storing the tree
// cache in the index; the id it prints is dropped. Neither step's failure is reported to the
// caller.
void refresh_index_for_write(std::filesystem::path const& checkout) {
    // Quiet: files git finds changed leave their entries as they stand; a
    // lock another git holds (status 128) leaves the whole index so, and the
    // tree is not asked for either.
    auto const refreshed = run_git_full(checkout, {"update-index", "-q", "--unmerged", "--ignore-missing", "--refresh"});
    if (!refreshed.success) return;
    // An index git cannot write as a tree (unmerged entries) keeps no tree
    // cache; the write finds that itself.
    (void)read_git(checkout, {"write-tree"}, {.index_use = IndexUse::AsWritesCommand, .answers = {kUnwritableIndex}});
}

std::expected<std::vector<std::string>, GitOpError> dirty_files_checked(std::filesystem::path const& checkout,
                                                                        IndexUse index_use) {
    // parse_porcelain_paths depends on -z: without it git ends records with line feeds and quotes
    // unusual names.
    auto out = read_git(checkout, {"status", "--porcelain", "-z"},
                        {.programs = ConfiguredPrograms::AsGit, .index_use = index_use});
    if (!out)
        return op_error(GitErrorKind::Unknown,
                        "Git could not read the checkout's uncommitted files. Nothing was changed.",
                        out.error().message());
    return parse_porcelain_paths(out->out);
}

// Asking git for the id, instead of holding a constant, gives 40 digits in a SHA-1 repository and
// 64 in a SHA-256 one.
std::expected<std::string, GitOpError> empty_tree_sha(std::filesystem::path const& dir) {
    // The private index is the application's own: git starts none of the
    // repository's programs for it.
    auto index = PrivateIndexFile::make("empty", room_for_index(0));
    if (!index)
        return op_error(GitErrorKind::Unknown, "Couldn't prepare the empty-tree safety baseline. Nothing was committed.",
                        index.error());
    // Both commands must use these options. A read-tree --empty without the private index would
    // clear the checkout's own index and lose what is staged.
    GitReadOptions const on_private{.deadline = kSnapshotDeadline, .index_file = index->path};
    auto read = read_git(dir, {"read-tree", "--empty"}, on_private);
    if (!read)
        return op_error(GitErrorKind::Unknown, "Couldn't prepare the empty-tree safety baseline. Nothing was committed.",
                        read.error().message());
    auto write = read_git_text(dir, {"write-tree"}, on_private);
    // Success with no output also counts as a failure, so callers never receive an empty id. The
    // message asks for write.error() only when there is no value, as it may not be read otherwise.
    if (!write || write->empty())
        return op_error(GitErrorKind::Unknown, "Couldn't verify the empty-tree safety baseline. Nothing was committed.",
                        write ? std::string("git write-tree named no tree") : write.error().message());
    return to_lower_ascii(*write);
}

}  // namespace ravel::git
