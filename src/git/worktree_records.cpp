/*
 * Turns git's porcelain worktree listing into records, and those into a branch-to-checkout list.
 * The parser is a line loop that fills one pending record and flushes it at a block's end. The
 * reader runs git and hands its text to the parser, and the branch map filters what the reader
 * returns. Errors from git travel up unchanged, while an absent folder or a non-repository ends as
 * an empty list.
 */
#include "git/worktree_records.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/text.h"
#include "git/exit_answers.h"
#include "git/output_text.h"

namespace ravel::git {

namespace {

// Whether dir is missing (or no folder), so that it holds no checkouts.
bool missing_folder(std::filesystem::path const& dir) {
    struct stat st {};
    // Other stat failures, such as a denied permission, do not count as missing, so git is still
    // run.
    if (::stat(dir.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
    return !S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<WorktreeRecord> parse_worktree_porcelain(std::string_view text, ManagedPathTest const& is_managed) {
    std::vector<WorktreeRecord> out;
    WorktreeRecord pending;
    bool has_path = false;
    // Closes the pending block. One without a path is dropped, so repeated blank lines add no
    // record.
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
            // A new path closes a block that had no blank line after it.
            if (has_path) flush();
            pending.path = std::string(*path);
            has_path = true;
        } else if (auto head = value_after(line, "HEAD")) {
            pending.head = std::string(*head);
        } else if (auto branch = value_after(line, "branch")) {
            std::string_view b = *branch;
            // "refs/heads/topic" becomes "topic" (the prefix is 11 characters); any other ref
            // keeps its full name.
            if (b.starts_with("refs/heads/")) b.remove_prefix(11);
            pending.branch = std::string(b);
        } else if (line == "locked" || line.starts_with("locked ")) {
            pending.locked = true;
        } else if (line == "prunable" || line.starts_with("prunable ")) {
            pending.prunable = true;
        }
    }
    // The last block may end without a blank line.
    flush();
    if (!out.empty()) out.front().is_main = true;
    return out;
}

GitRead<std::vector<WorktreeRecord>> read_worktree_records(std::filesystem::path const& repo,
                                                           ManagedPathTest const& is_managed) {
    if (missing_folder(repo)) return std::vector<WorktreeRecord>{};
    auto listing = read_git(repo, {"worktree", "list", "--porcelain"}, {.answers = {kNotARepository}});
    if (!listing) return std::unexpected(std::move(listing.error()));
    // With kNotARepository passed as an accepted answer, that exit arrives here as a reply with a
    // nonzero code, not as an error.
    if (listing->code != 0) return std::vector<WorktreeRecord>{};
    return parse_worktree_porcelain(listing->text(), is_managed);
}

GitRead<std::vector<BranchCheckout>> read_branch_worktree_map(std::filesystem::path const& repo) {
    auto records = read_worktree_records(repo);
    if (!records) return std::unexpected(std::move(records.error()));
    std::vector<BranchCheckout> out;
    for (auto& r : *records) {
        if (r.prunable || !r.branch) continue;
        out.push_back(BranchCheckout{std::move(*r.branch), std::move(r.path), r.is_main});
    }
    return out;
}

}  // namespace ravel::git
