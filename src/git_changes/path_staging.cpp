/*
 * Stages and unstages whole files, selected or all at once, by running git on the repository's
 * index. Each of the four entry points first opens a write frame, which reserves the repository,
 * takes a fresh snapshot and compares it with the proof the caller reviewed. Selected paths are
 * then checked against that snapshot and widened by their rename sources before git runs. The
 * frame stays alive until the function returns, so the reservation covers the checks, the write
 * and the reads of HEAD and branch that make up the answer.
 */
#include "git_changes/path_staging.h"

#include <algorithm>
#include <future>

#include <fmt/format.h>

#include "core/result.h"
#include "core/text.h"
#include "git/git_runner.h"
#include "git/repository_check.h"
#include "git_changes/git_answers.h"

namespace ravel::git_changes {

using git::GitErrorKind;
using git::GitOpResult;

namespace {

// One file gives "Staged 1 file."; 0 and 2 both take the plural, as in "Staged 2 files."
std::string counted(std::string_view verb, std::size_t n) {
    return fmt::format("{} {} file{}.", verb, n, n == 1 ? "" : "s");
}

// The "--" ends the options, so a file named "-f" is taken as a path.
std::vector<std::string> with_paths(std::vector<std::string> args, std::vector<std::string> const& paths) {
    args.push_back("--");
    args.insert(args.end(), paths.begin(), paths.end());
    return args;
}

}  // namespace

// If the lock fails, the early return still waits for the check, because the future's destructor
// joins the task; its reference to repo therefore stays valid.
OpResult<git::RepositoryMutationGuard> reserve_repository(Path const& repo) {
    // Whether the folder is a work tree is asked while the lock is taken
    // (only a read); a lock failure is still the answer that comes first.
    auto check = std::async(std::launch::async, [&] { return git::check_work_tree(repo); });
    auto guard = git::lock_repository_mutation(repo);
    if (!guard)
        return std::unexpected(
            git_error(GitErrorKind::Unknown, "Couldn't safely reserve this repository for the Git change.", guard.error()));
    if (auto const found = check.get(); !found.readable()) return git::not_a_work_tree(found);
    return std::move(*guard);
}

// The order matters: with the snapshot taken after the reservation, no other holder of the same
// reservation can act between the comparison and the write. The path rules come before the
// snapshot, so a bad path is refused without reading the repository's changes. Callers must keep
// the returned frame until their write is done.
OpResult<WriteFrame> open_write_frame(Path const& repo, GitStateProof const& expected,
                                      std::optional<std::string_view> path) {
    auto guard = TRY(reserve_repository(repo));
    if (path) TRY_VOID(validate_relative_path(*path));
    auto snapshot = TRY(changed_files_for_repo(repo));
    TRY_VOID(verify_proof(snapshot.proof, expected));
    return WriteFrame{std::move(guard), std::move(snapshot)};
}

// Judges the text alone and does not touch the file system, so a path that no longer exists, such
// as a deleted file's, can pass.
OpResult<void> validate_relative_path(std::string_view path) {
    if (path.empty() || path.find('\0') != std::string_view::npos)
        return std::unexpected(
            git_error(GitErrorKind::InvalidName, "The selected file path is invalid.", "empty path or NUL byte"));
    auto outside = [&] {
        return std::unexpected(
            git_error(GitErrorKind::InvalidName, "The selected file is outside this repository.", std::string(path)));
    };
    if (path.front() == '/') return outside();
    std::vector<std::string_view> components;
    std::size_t start = 0;
    bool first_piece = true;
    // Empty pieces are skipped, so "src//a.cpp" gives "src" and "a.cpp". "a/./b" passes as "a" and
    // "b", while "./a" is refused, as is ".." at any position. The `<=` lets a trailing slash
    // produce one last empty piece before the loop ends.
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        auto piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!piece.empty()) {
            if (piece == "..") return outside();
            if (piece == ".") {
                // A leading "." is a component of its own; later ones vanish.
                if (first_piece) return outside();
            } else {
                components.push_back(piece);
            }
            first_piece = false;
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (components.empty()) return outside();
    // Lower-casing matters where the file system ignores case, since ".GIT/config" would reach the
    // same folder. Whole components are compared, so ".gitignore" passes.
    if (to_lower_ascii(components.front()) == ".git")
        return std::unexpected(
            git_error(GitErrorKind::InvalidName, "Git's internal files cannot be changed here.", std::string(path)));
    return {};
}

// One bad or unlisted path refuses the entire selection. Duplicates collapse into one entry, so
// the size of the result is the number of distinct files and can be used in the success message.
OpResult<std::vector<std::string>> validate_selected_paths(std::vector<std::string> const& paths,
                                                           std::vector<GitChangeFile> const& files) {
    if (paths.empty())
        return std::unexpected(git_error(GitErrorKind::InvalidName, "Select at least one changed file."));
    std::vector<std::string> accepted;
    for (auto const& p : paths) {
        TRY_VOID(validate_relative_path(p));
        auto const* listed = TRY(listed_entry(files, p));
        if (!listed)
            return std::unexpected(git_error_with_files(
                GitErrorKind::StalePreview,
                "A selected file is no longer part of the reviewed changes. Refresh Git and try again.", {}, {p}));
        // The path git listed, byte for byte.
        if (std::find(accepted.begin(), accepted.end(), listed->path) == accepted.end())
            accepted.push_back(listed->path);
    }
    return accepted;
}

// If new.txt was renamed from old.txt, {"new.txt"} becomes {"new.txt", "old.txt"}. Without the
// source, the index would take up only half of the rename. A path already present is not added
// twice.
std::vector<std::string> expand_index_paths(std::vector<std::string> const& paths,
                                            std::vector<GitChangeFile> const& files) {
    std::vector<std::string> out;
    auto add = [&](std::string const& p) {
        if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    };
    for (auto const& p : paths) {
        add(p);
        for (auto const& f : files) {
            if (f.path != p) continue;
            if (f.original_path) add(*f.original_path);
            break;
        }
    }
    return out;
}

// Called after the index has been written, so a failed read must not look like a failed write:
// unread_after_write is given the success message along with the read's error. That is also why
// `message` is moved only after the loop.
OpResult<GitOpResult> successful_index_result(Path const& repo, std::string message) {
    auto branch = std::async(std::launch::async, [&] { return read_checked_out_branch(repo); });
    auto head = read_head(repo);
    auto named = branch.get();
    for (auto const* read : {&head, &named})
        if (!*read) return std::unexpected(unread_after_write(message, read->error()));
    GitOpResult r;
    r.message = std::move(message);
    r.new_sha = std::move(*head);
    r.branch = std::move(*named);
    return r;
}

OpResult<GitOpResult> run_index_write(Path const& repo, std::vector<std::string> const& args,
                                      std::string success_message, std::string failure_message) {
    auto run = git::run_git_full(repo, args);
    if (!run.success)
        return std::unexpected(git_error(GitErrorKind::Unknown, std::move(failure_message), run.stderr_text));
    return successful_index_result(repo, std::move(success_message));
}

// Callers pass paths already widened by expand_index_paths, so both sides of a rename leave the
// index together.
OpResult<void> unstage_paths_command(Path const& repo, std::vector<std::string> const& paths) {
    // Without a commit the paths leave the index; a HEAD git gave no answer
    // for decides nothing.
    bool const has_head = TRY(answered(read_head(repo), "Couldn't unstage the selected files.")).has_value();
    // Before the first commit HEAD resolves to nothing and `reset` has no tree to go back to. `rm
    // --cached` leaves the working files in place, and `--ignore-unmatch` keeps a path that is not
    // in the index from failing the command. `--literal-pathspecs` makes "a[1].txt" mean that one
    // name and not a pattern.
    auto args = has_head ? with_paths({"--literal-pathspecs", "reset", "--mixed", "HEAD"}, paths)
                         : with_paths({"--literal-pathspecs", "rm", "--cached", "-r", "-f", "--ignore-unmatch"}, paths);
    auto run = git::run_git_full(repo, args);
    if (!run.success)
        return std::unexpected(git_error(GitErrorKind::Unknown, "Couldn't unstage the selected files.", run.stderr_text));
    return {};
}

// The message counts the selected files and not the widened list: staging one renamed file passes
// two paths to git and still says "Staged 1 file." `add -A` also records deletions, which the old
// name of a rename needs.
OpResult<GitOpResult> stage_git_paths(Path const& repo, std::vector<std::string> const& paths,
                                      GitStateProof const& expected) {
    auto frame = TRY(open_write_frame(repo, expected));
    auto selected = TRY(validate_selected_paths(paths, frame.snapshot.files));
    auto expanded = expand_index_paths(selected, frame.snapshot.files);
    return run_index_write(repo, with_paths({"--literal-pathspecs", "add", "-A"}, expanded),
                           counted("Staged", selected.size()), "Couldn't stage the selected files.");
}

OpResult<GitOpResult> unstage_git_paths(Path const& repo, std::vector<std::string> const& paths,
                                        GitStateProof const& expected) {
    auto frame = TRY(open_write_frame(repo, expected));
    auto const& files = frame.snapshot.files;
    auto selected = TRY(validate_selected_paths(paths, files));
    // Runs through the whole selection before anything is written, so one file that is not staged
    // refuses the request with the index unchanged.
    for (auto const& p : selected) {
        bool staged = false;
        for (auto const& f : files) staged = staged || (f.path == p && f.staged);
        if (!staged)
            return std::unexpected(git_error_with_files(GitErrorKind::StalePreview,
                                                        "A selected file is no longer staged. Refresh Git and try again.",
                                                        {}, {utf8_lossy(p)}));
    }
    TRY_VOID(unstage_paths_command(repo, expand_index_paths(selected, files)));
    return successful_index_result(repo, counted("Unstaged", selected.size()));
}

// No paths are passed, so `add -A` covers the whole work tree, and the snapshot serves only for
// the proof and the test for emptiness.
OpResult<GitOpResult> stage_all_git_changes(Path const& repo, GitStateProof const& expected) {
    auto frame = TRY(open_write_frame(repo, expected));
    if (frame.snapshot.files.empty())
        return std::unexpected(git_error(GitErrorKind::NothingToCommit, "There are no changes to stage."));
    return run_index_write(repo, {"add", "-A"}, "Staged all changes.", "Couldn't stage all changes.");
}

OpResult<GitOpResult> unstage_all_git_changes(Path const& repo, GitStateProof const& expected) {
    auto frame = TRY(open_write_frame(repo, expected));
    if (frame.snapshot.staged_count == 0)
        return std::unexpected(git_error(GitErrorKind::NothingToCommit, "There are no staged files to unstage."));
    // A HEAD that could not be read ends the action here. Were it taken for "no commit",
    // `read-tree --empty` would clear the index of a repository that has history, and every
    // tracked file would appear as a staged deletion.
    bool const has_head = TRY(answered(read_head(repo), "Couldn't unstage all files.")).has_value();
    auto run = has_head ? git::run_git_full(repo, {"reset", "--mixed", "HEAD", "--"})
                        : git::run_git_full(repo, {"read-tree", "--empty"});
    if (!run.success)
        return std::unexpected(git_error(GitErrorKind::Unknown, "Couldn't unstage all files.", run.stderr_text));
    return successful_index_result(repo, "Unstaged all files.");
}

}  // namespace ravel::git_changes
