// A checkout's state as text, field by field, for comparing a checkout with
// a twin repository or with itself before a write: its files, and what git
// shows of HEAD, the refs, the reflogs, the index and the merge state.
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::test {

/// Every file of a checkout but git's own, one "path: content" line each, sorted.
inline std::string files_of(std::filesystem::path const& checkout) {
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(checkout); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file())
            out.push_back(fs::relative(it->path(), checkout).string() + ": " + read_text(it->path()));
    }
    std::ranges::sort(out);
    std::string joined;
    for (auto const& line : out) joined += line + "\n";
    return joined;
}

/// HEAD, the refs, ORIG_HEAD, HEAD's and the branch's reflogs, the index
/// (entries and flags), the files, git's status, the merge state files
/// (MERGE_HEAD, MERGE_MSG, MERGE_MODE, AUTO_MERGE, SQUASH_MSG) and git's locks of a
/// checkout whose git folder is ".git", on branch.
inline std::map<std::string, std::string> checkout_state(GitRepo const& r, std::string const& branch = "main") {
    auto const git = [&](std::vector<std::string> args) {
        auto const out = run_git_in(r.path(), std::move(args));
        return fmt::format("{} {}", out.code, out.out);
    };
    std::filesystem::path const git_dir = r.path() / ".git";
    auto const file = [&](char const* name) {
        return std::filesystem::exists(git_dir / name) ? read_text(git_dir / name) : std::string("(none)");
    };
    return {
        {"HEAD", git({"rev-parse", "HEAD"})},
        {"HEAD names", git({"symbolic-ref", "HEAD"})},
        {"refs", git({"for-each-ref", "--format=%(refname) %(objectname)"})},
        {"ORIG_HEAD", git({"rev-parse", "-q", "--verify", "ORIG_HEAD"})},
        {"HEAD's reflog", git({"log", "-g", "--format=%H %gD %gs", "HEAD"})},
        {"the branch's reflog", git({"log", "-g", "--format=%H %gD %gs", "refs/heads/" + branch})},
        {"index", git({"ls-files", "-s"})},
        {"index flags", git({"ls-files", "-v"})},
        {"files", files_of(r.path())},
        {"status", git({"status", "--porcelain", "--untracked-files=all", "--ignored"})},
        {"MERGE_HEAD", file("MERGE_HEAD")},
        {"MERGE_MSG", file("MERGE_MSG")},
        {"MERGE_MODE", file("MERGE_MODE")},
        {"AUTO_MERGE", file("AUTO_MERGE")},
        {"SQUASH_MSG", file("SQUASH_MSG")},
        {"index.lock", file("index.lock")},
        {"HEAD.lock", file("HEAD.lock")},
    };
}

}  // namespace ravel::test
