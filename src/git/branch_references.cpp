#include "git/branch_references.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "core/text.h"
#include "git/git_runner.h"
#include "git/worktree_records.h"

namespace ravel::git {

namespace {

// The lines of git's output: split at "\n", a "\r" before it dropped.
std::vector<std::string_view> output_lines(std::string_view text) {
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
    auto run = run_git_full(checkout, {"for-each-ref", "--format=%(symref:short)", "refs/remotes"});
    if (!run.success) return out;
    for (auto line : output_lines(run.stdout_text)) {
        line = trim(line);
        auto slash = line.find('/');
        if (line.empty() || slash == std::string_view::npos) continue;
        out.emplace(line.substr(slash + 1));
    }
    return out;
}

}  // namespace

std::optional<std::string> branch_ref(std::optional<std::string> const& branch) {
    if (!branch) return std::nullopt;
    return "refs/heads/" + *branch;
}

std::optional<std::string> branch_of_ref(std::optional<std::string> const& ref) {
    constexpr std::string_view kHeads = "refs/heads/";
    if (!ref || !ref->starts_with(kHeads)) return std::nullopt;
    return ref->substr(kHeads.size());
}

GitAnswer checked_out_branch_answer(std::filesystem::path const& checkout) {
    auto ref = run_git_answer(checkout, {"symbolic-ref", "-q", "HEAD"});
    if (!ref) return ref;
    return branch_of_ref(*ref);
}

std::optional<std::string> checked_out_branch(std::filesystem::path const& checkout) {
    return checked_out_branch_answer(checkout).value_or(std::nullopt);
}

std::string ref_moving_branch(std::filesystem::path const& checkout, std::string const& branch) {
    std::string own = "refs/heads/" + branch;
    auto const named = run_git(checkout, {"symbolic-ref", "--no-recurse", "-q", "HEAD"});
    if (!named || *named == own || !named->starts_with("refs/heads/")) return own;
    return checked_out_branch(checkout) == branch ? *named : own;
}

bool branch_exists(std::filesystem::path const& checkout, std::string const& name) {
    return run_git(checkout, {"rev-parse", "--verify", "--quiet", "refs/heads/" + name}).has_value();
}

bool is_remote_default_branch(std::filesystem::path const& checkout, std::string const& name) {
    return remote_default_branches(checkout).contains(name);
}

std::optional<std::string> protected_branch_reason(std::filesystem::path const& checkout, std::string const& name) {
    auto run = run_git_full(checkout, {"worktree", "list", "--porcelain"});
    if (run.success) {
        constexpr std::string_view kBranchLine = "branch refs/heads/";
        for (auto line : output_lines(run.stdout_text)) {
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

std::expected<bool, GitOpError> strict_is_ancestor(std::filesystem::path const& checkout,
                                                        std::string const& ancestor, std::string const& descendant) {
    auto run = run_git_full(checkout, {"merge-base", "--is-ancestor", ancestor, descendant});
    if (run.exited_normally && run.exit_code == 0) return true;
    if (run.exited_normally && run.exit_code == 1) return false;
    return op_error(GitErrorKind::Unknown, "Git could not verify the required commit ancestry.",
                         run.stderr_text);
}

std::unexpected<GitOpError> not_a_repo() {
    return op_error(GitErrorKind::NotARepo, "This folder is not a Git repository.");
}

std::unexpected<GitOpError> branch_gone(std::string const& name) {
    return op_error(GitErrorKind::BranchNotFound, fmt::format("Branch \"{}\" no longer exists.", name));
}

std::optional<std::uint32_t> parse_u32_count(std::string_view text) {
    text = trim(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::expected<void, GitOpError> validate_local_branch_name(std::filesystem::path const& checkout,
                                                                std::string const& name) {
    if (!name.empty() && name.front() == '-')
        return op_error(GitErrorKind::InvalidName, "Branch names cannot start with a dash.",
                             "leading-dash branch name rejected before invoking git");
    auto run = run_git_full(checkout, {"check-ref-format", "refs/heads/" + name});
    if (!run.success) return op_error(GitErrorKind::InvalidName, "That branch name is not valid.", run.stderr_text);
    return {};
}

std::expected<ResolvedBranchTarget, GitOpError> resolve_branch_target(std::filesystem::path const& checkout,
                                                                           std::string const& name, bool is_remote) {
    ResolvedBranchTarget t;
    t.name = std::string(trim(name));
    t.is_remote = is_remote;
    if (t.name.empty()) return op_error(GitErrorKind::BranchNotFound, "Choose a branch to continue.");
    if (is_remote) {
        auto slash = t.name.find('/');
        if (slash == std::string::npos)
            return op_error(GitErrorKind::BranchNotFound, "That remote branch name is incomplete.");
        t.local_name = t.name.substr(slash + 1);
        if (t.local_name.empty() || t.local_name == "HEAD")
            return op_error(GitErrorKind::BranchNotFound,
                                 "Choose a remote branch, not the remote's default-branch pointer.");
        if (auto valid = validate_local_branch_name(checkout, t.local_name); !valid)
            return std::unexpected(valid.error());
        t.full_ref = "refs/remotes/" + t.name;
    } else {
        if (auto valid = validate_local_branch_name(checkout, t.name); !valid) return std::unexpected(valid.error());
        t.local_name = t.name;
        t.full_ref = "refs/heads/" + t.name;
    }
    auto run = run_git_full(checkout, {"rev-parse", "--verify", "--quiet", t.full_ref + "^{commit}"});
    if (!run.success || run.stdout_text.empty())
        return op_error(GitErrorKind::BranchNotFound,
                             fmt::format("Branch \"{}\" no longer exists. Refresh branches and try again.", t.name),
                             run.stderr_text);
    t.sha = run.stdout_text;
    return t;
}

std::optional<std::string> exact_local_branch_sha(std::filesystem::path const& checkout, std::string const& name) {
    return run_git(checkout, {"rev-parse", "--verify", "--quiet", "refs/heads/" + name});
}

std::optional<std::string> branch_remote(std::filesystem::path const& checkout, std::string const& name) {
    auto remote = run_git(checkout, {"config", "--get", fmt::format("branch.{}.remote", name)});
    if (!remote || *remote == ".") return std::nullopt;
    return remote;
}

std::expected<std::string, GitOpError> require_full_commit_id(std::string_view label, std::string_view value) {
    std::string_view id = trim(value);
    bool hex = (id.size() == 40 || id.size() == 64) &&
               std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    if (!hex)
        return op_error(GitErrorKind::InvalidName, fmt::format("The {} is not a complete Git commit ID.", label),
                             fmt::format("{}: {}", label, debug_quote(id)));
    return to_lower_ascii(id);
}

GitOpError stale_ref_error(std::string const& name) {
    return GitOpError::make(
        GitErrorKind::StalePreview,
        fmt::format("Branch \"{}\" changed after you selected it. Refresh branches and review it again.", name));
}

std::expected<void, GitOpError> verify_expected_sha(ResolvedBranchTarget const& target,
                                                         std::optional<std::string> const& expected) {
    if (!expected || *expected == target.sha) return {};
    return std::unexpected(stale_ref_error(target.name));
}

std::optional<std::string> branch_worktree_holder(std::filesystem::path const& checkout, std::string const& branch) {
    if (!inside_work_tree(checkout)) return std::nullopt;
    for (auto const& record : worktree_records(checkout)) {
        if (record.prunable || !record.branch) continue;
        if (*record.branch == branch && !same_checkout_path(checkout, record.path)) return record.path;
    }
    return std::nullopt;
}

bool same_checkout_path(std::filesystem::path const& a, std::filesystem::path const& b) {
    std::error_code ea, eb;
    auto ca = std::filesystem::canonical(a, ea);
    auto cb = std::filesystem::canonical(b, eb);
    if (!ea && !eb) return ca == cb;
    return normalized_path_key(a.native()) == normalized_path_key(b.native());
}

std::string normalized_path_key(std::string_view path) {
    std::string out(path);
    std::replace(out.begin(), out.end(), '\\', '/');
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

}  // namespace ravel::git
