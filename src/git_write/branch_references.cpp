/*
 * Answers questions about branches by running git and reading its output or exit code. In the
 * existence, default-branch and protection queries a failed git run counts as finding nothing,
 * while strict_is_ancestor returns it as an error, so their answers must not be read alike.
 */
#include "git_write/branch_references.h"

#include <set>
#include <string_view>

#include <fmt/format.h>

#include "core/text.h"
#include "git/git_runner.h"

namespace ravel::git_write {

namespace {

// The lines of git's output: split at "\n", a "\r" before it dropped.
std::vector<std::string_view> output_lines(std::string_view text) {
    // The views point into the caller's text, which must outlive them. Blank lines are kept,
    // because protected_branch_reason ends a record at one: "a\r\n\nb" gives "a", "" and "b".
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::set<std::string> remote_default_branches(std::filesystem::path const& checkout) {
    std::set<std::string> out;
    auto run = git::run_git_full(checkout, {"for-each-ref", "--format=%(symref:short)", "refs/remotes"});
    if (!run.success) return out;
    for (auto line : output_lines(run.stdout_text)) {
        line = trim(line);
        auto slash = line.find('/');
        // Refs that are not symbolic print an empty line and are skipped. For a remote HEAD that
        // prints origin/feature/x, cutting at the first slash leaves feature/x.
        if (line.empty() || slash == std::string_view::npos) continue;
        out.emplace(line.substr(slash + 1));
    }
    return out;
}

}  // namespace

bool branch_exists(std::filesystem::path const& checkout, std::string const& name) {
    // The full refs/heads/ path keeps a tag or remote branch of the same name from matching.
    return git::run_git(checkout, {"rev-parse", "--verify", "--quiet", "refs/heads/" + name}).has_value();
}

bool is_remote_default_branch(std::filesystem::path const& checkout, std::string const& name) {
    return remote_default_branches(checkout).contains(name);
}

std::optional<std::string> protected_branch_reason(std::filesystem::path const& checkout, std::string const& name) {
    auto run = git::run_git_full(checkout, {"worktree", "list", "--porcelain"});
    if (run.success) {
        constexpr std::string_view kBranchLine = "branch refs/heads/";
        for (auto line : output_lines(run.stdout_text)) {
            // Git lists the main worktree first and ends each record with a blank line, so only
            // that worktree is looked at. If it is detached it has no branch line, and the remote
            // check decides.
            if (trim(line).empty()) break;
            if (!starts_with(line, kBranchLine)) continue;
            if (line.substr(kBranchLine.size()) == name)
                return fmt::format(
                    "Branch \"{}\" is checked out in Current checkout. Switch Current checkout to another branch "
                    "before deleting it.",
                    name);
            break;
        }
    }
    if (is_remote_default_branch(checkout, name))
        return fmt::format(
            "Branch \"{}\" is advertised as a remote's default branch. Change the remote default branch before "
            "deleting it.",
            name);
    return std::nullopt;
}

std::expected<bool, git::GitOpError> strict_is_ancestor(std::filesystem::path const& checkout,
                                                        std::string const& ancestor, std::string const& descendant) {
    auto run = git::run_git_full(checkout, {"merge-base", "--is-ancestor", ancestor, descendant});
    // Git exits 0 for yes and 1 for no. Another code, or an abnormal end, becomes an error so that
    // it cannot pass for a no.
    if (run.exited_normally && run.exit_code == 0) return true;
    if (run.exited_normally && run.exit_code == 1) return false;
    return git::op_error(git::GitErrorKind::Unknown, "Git could not verify the required commit ancestry.",
                         run.stderr_text);
}

}  // namespace ravel::git_write
