#include "git/worktree_records.h"

#include "core/text.h"
#include "git/git_runner.h"
#include "git/output_text.h"

namespace ravel::git {

std::vector<WorktreeRecord> parse_worktree_porcelain(std::string_view text, ManagedPathTest const& is_managed) {
    std::vector<WorktreeRecord> out;
    WorktreeRecord pending;
    bool has_path = false;
    auto flush = [&] {
        if (has_path) {
            pending.is_main = false;
            pending.managed = is_managed ? is_managed(pending.path) : false;
            out.push_back(std::move(pending));
        }
        pending = WorktreeRecord{};
        has_path = false;
    };
    auto value_after = [](std::string_view line, std::string_view keyword) -> std::optional<std::string_view> {
        if (line.size() > keyword.size() && line.starts_with(keyword) && line[keyword.size()] == ' ')
            return line.substr(keyword.size() + 1);
        return std::nullopt;
    };
    for (auto raw : split_lines(text)) {
        std::string_view line = trim_end(raw);
        if (line.empty()) {
            flush();
        } else if (auto path = value_after(line, "worktree")) {
            if (has_path) flush();
            pending.path = std::string(*path);
            has_path = true;
        } else if (auto head = value_after(line, "HEAD")) {
            pending.head = std::string(*head);
        } else if (auto branch = value_after(line, "branch")) {
            std::string_view b = *branch;
            if (b.starts_with("refs/heads/")) b.remove_prefix(11);
            pending.branch = std::string(b);
        } else if (line == "locked" || line.starts_with("locked ")) {
            pending.locked = true;
        } else if (line == "prunable" || line.starts_with("prunable ")) {
            pending.prunable = true;
        }
    }
    flush();
    if (!out.empty()) out.front().is_main = true;
    return out;
}

std::vector<WorktreeRecord> worktree_records(std::filesystem::path const& repo, ManagedPathTest const& is_managed) {
    if (!inside_work_tree(repo)) return {};
    auto listing = run_git(repo, {"worktree", "list", "--porcelain"});
    if (!listing) return {};
    return parse_worktree_porcelain(*listing, is_managed);
}

std::vector<BranchCheckout> branch_worktree_map(std::filesystem::path const& repo) {
    std::vector<BranchCheckout> out;
    for (auto& r : worktree_records(repo)) {
        if (r.prunable || !r.branch) continue;
        out.push_back(BranchCheckout{std::move(*r.branch), std::move(r.path), r.is_main});
    }
    return out;
}

}  // namespace ravel::git
