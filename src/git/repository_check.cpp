#include "git/repository_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/text.h"
#include "git/git_read.h"

namespace ravel::git {

namespace {

// What git says when it found a repository and will not work in it. Git
// 2.36 and later: "detected dubious ownership in repository at '...'";
// 2.35.2 to 2.35.x: "unsafe repository ('...' is owned by someone else)".
constexpr std::string_view kRefusals[] = {
    "detected dubious ownership in repository at",
    "is owned by someone else",
    "unknown repository extension",
    "Expected git repo version",
};

// git's words where it finds no repository from a folder, or a ".git" file
// that names none: "fatal: not a git repository (or any of the parent
// directories): .git", "fatal: not a git repository: <path>".
constexpr std::string_view kNoRepository = "not a git repository";

std::vector<std::string> const kCheckArgs = {"rev-parse", "--is-inside-work-tree"};

std::string unchecked(std::filesystem::path const& dir, std::string const& why) {
    return fmt::format("Couldn't check {} with git: {}", utf8_lossy(dir.native()), why);
}

}  // namespace

bool enterable_folder(std::filesystem::path const& dir) {
    if (dir.empty()) return true;
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(dir.c_str(), X_OK) == 0;
}

std::optional<std::string> git_repository_refusal(std::string_view stderr_text) {
    for (auto refusal : kRefusals)
        if (stderr_text.find(refusal) != std::string_view::npos) return std::string(trim(utf8_lossy(stderr_text)));
    return std::nullopt;
}

WorkTreeCheck check_work_tree(std::filesystem::path const& dir) {
    // The answer ("true" or "false") is the same in every locale; only the
    // refusal is matched, so git speaks English here.
    PreparedCommand cmd{"git", kCheckArgs, dir, {{"LC_ALL", "C"}}};
    auto out = command_output_with_timeout(cmd, kGitDeadline, kCheckArgs);
    if (!out) {
        if (out.error().kind == GitCommandError::Kind::Refused) return {true, std::move(out.error().detail), {}};
        if (!enterable_folder(dir)) return {};
        return {false, std::nullopt, unchecked(dir, out.error().message())};
    }
    if (out->success()) return {trim(utf8_lossy(out->stdout_bytes)) == "true", std::nullopt, {}};
    if (auto words = git_repository_refusal(out->stderr_bytes)) return {true, std::move(words), {}};
    // Only git's own words say that no repository is there; any other end
    // (a signal, a git that could not load or allocate) says nothing.
    if (out->code == 128 && out->stderr_bytes.find(kNoRepository) != std::string::npos) return {};
    auto none = git_reply(std::move(*out), kCheckArgs);
    return {false, std::nullopt, unchecked(dir, none ? std::string("git gave no answer") : none.error().why())};
}

std::optional<std::string> refused_repository(GitNoAnswer const& none) {
    if (auto guard = none.guard_refusal()) return guard;
    if (none.cause == GitNoAnswer::Cause::Exit) return git_repository_refusal(none.words);
    return std::nullopt;
}

GitOpError refused_repository_error(std::string const& reason) {
    return GitOpError::make(GitErrorKind::Unknown, reason + "\nNothing was changed.", reason);
}

std::unexpected<GitOpError> not_a_work_tree(WorkTreeCheck const& check) {
    if (check.refused) return std::unexpected(refused_repository_error(*check.refused));
    if (check.failed) return op_error(GitErrorKind::Unknown, *check.failed + "\nNothing was changed.", *check.failed);
    return op_error(GitErrorKind::NotARepo, "This folder is not a Git repository.");
}

std::unexpected<GitOpError> not_a_work_tree(std::filesystem::path const& dir) {
    return not_a_work_tree(check_work_tree(dir));
}

}  // namespace ravel::git
