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
    // The reads run side by side with the repository check (their answers
    // are used only when it passes). The snapshot is the longest step; the
    // staged diff against HEAD starts before HEAD is known and is replaced by
    // the diff against the empty tree when there is no HEAD.
    auto a = std::launch::async;
    auto inside = std::async(a, [&] { return run_git(project, {"rev-parse", "--is-inside-work-tree"}); });
    auto snapshot = std::async(a, [&] { return snapshot_working_tree(project); });
    auto index_tree = std::async(a, [&] { return run_git(project, {"write-tree"}); });
    auto unstaged = std::async(a, [&] { return run_git_capture(project, {"diff"}); });
    auto staged_head = std::async(a, [&] { return run_git_capture(project, {"diff", "--cached", "HEAD"}); });
    auto head = run_git(project, {"rev-parse", "--verify", "HEAD"});

    GitDiffResult r;
    auto in = inside.get();
    if (!in || *in != "true") return r;
    r.is_git_repo = true;
    r.head_sha = std::move(head);
    std::string const base = r.head_sha ? "HEAD" : std::string(kEmptyTreeId);
    r.staged_diff = (r.head_sha ? staged_head.get() : run_git_capture(project, {"diff", "--cached", base})).value_or("");
    r.snapshot_sha = snapshot.get();

    std::vector<std::string> diff_args = {"diff", base};
    std::vector<std::string> numstat_args = {"diff", "--numstat", base};
    if (r.snapshot_sha) {
        diff_args.push_back(*r.snapshot_sha);
        numstat_args.push_back(*r.snapshot_sha);
    }
    auto numstat_side = std::async(a, [&] { return run_git_capture(project, numstat_args); });
    r.diff = run_git_capture(project, diff_args).value_or("");
    std::string numstat = numstat_side.get().value_or("");
    r.index_tree_sha = index_tree.get();
    r.unstaged_diff = unstaged.get().value_or("");

    std::uint64_t added = 0, removed = 0, files = 0;
    for (auto line : split_lines(numstat)) {
        if (trim(line).empty()) continue;
        ++files;
        auto fields = split_fields(line, '\t', 3);
        if (auto n = parse_u32(trim(fields[0]))) added += *n;
        if (fields.size() > 1)
            if (auto n = parse_u32(trim(fields[1]))) removed += *n;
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
