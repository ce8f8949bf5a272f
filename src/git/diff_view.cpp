#include "git/diff_view.h"

#include <algorithm>
#include <future>

#include "core/text.h"
#include "git/git_runner.h"
#include "git/output_text.h"
#include "git/source_changes.h"

namespace ravel::git {

bool truncate_diff_text(std::string& text, std::size_t limit) {
    if (text.size() <= limit) return false;
    text.resize(utf8_floor_boundary(text, limit));
    text += "\n\u2026[diff truncated]\u2026";
    return true;
}

GitDiffResult get_git_diff(std::filesystem::path const& project, std::optional<std::uint64_t> max_bytes) {
    std::uint64_t limit = std::clamp<std::uint64_t>(max_bytes.value_or(kDefaultDiffBytes), 1, kMaxDiffBytes);
    GitDiffResult r;
    auto inside = run_git(project, {"rev-parse", "--is-inside-work-tree"});
    if (!inside || *inside != "true") return r;
    r.is_git_repo = true;

    r.head_sha = run_git(project, {"rev-parse", "--verify", "HEAD"});
    std::string const base = r.head_sha ? "HEAD" : std::string(kEmptyTreeId);

    // The index tree and the two index-relative diffs do not depend on the
    // snapshot; they run while the snapshot is taken.
    auto index_side = std::async(std::launch::async, [&] {
        std::optional<std::string> tree = run_git(project, {"write-tree"});
        std::string staged = run_git_capture(project, {"diff", "--cached", base}).value_or("");
        std::string unstaged = run_git_capture(project, {"diff"}).value_or("");
        return std::tuple{std::move(tree), std::move(staged), std::move(unstaged)};
    });
    r.snapshot_sha = snapshot_working_tree(project);

    std::vector<std::string> diff_args = {"diff", base};
    std::vector<std::string> numstat_args = {"diff", "--numstat", base};
    if (r.snapshot_sha) {
        diff_args.push_back(*r.snapshot_sha);
        numstat_args.push_back(*r.snapshot_sha);
    }
    auto numstat_side = std::async(std::launch::async, [&] { return run_git_capture(project, numstat_args); });
    r.diff = run_git_capture(project, diff_args).value_or("");
    std::string numstat = numstat_side.get().value_or("");
    auto [tree, staged, unstaged] = index_side.get();
    r.index_tree_sha = std::move(tree);
    r.staged_diff = std::move(staged);
    r.unstaged_diff = std::move(unstaged);

    std::uint64_t added = 0, removed = 0, files = 0;
    for (auto line : split_lines(numstat)) {
        if (trim(line).empty()) continue;
        ++files;
        auto fields = split_fields(line, '\t', 3);
        if (auto a = parse_u32(trim(fields[0]))) added += *a;
        if (fields.size() > 1)
            if (auto d = parse_u32(trim(fields[1]))) removed += *d;
    }
    // The counts saturate rather than wrap.
    r.added = static_cast<std::uint32_t>(std::min<std::uint64_t>(added, UINT32_MAX));
    r.removed = static_cast<std::uint32_t>(std::min<std::uint64_t>(removed, UINT32_MAX));
    r.files = static_cast<std::uint32_t>(std::min<std::uint64_t>(files, UINT32_MAX));

    bool cut = truncate_diff_text(r.diff, limit);
    cut = truncate_diff_text(r.staged_diff, limit) || cut;
    cut = truncate_diff_text(r.unstaged_diff, limit) || cut;
    r.truncated = cut;
    return r;
}

}  // namespace ravel::git
