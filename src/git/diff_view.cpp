#include "git/diff_view.h"

#include <algorithm>
#include <future>

#include "core/text.h"
#include "git/git_runner.h"
#include "git/output_text.h"
#include "git/worktree_snapshot.h"

namespace ravel::git {

bool truncate_diff_text(std::string& text, std::size_t limit) {
    if (text.size() <= limit) return false;
    text.resize(utf8_floor_boundary(text, limit));
    text += "\n\u2026[diff truncated]\u2026";
    return true;
}

namespace {

// One "rev-parse --is-inside-work-tree HEAD" answers the repository check
// and HEAD's commit id. It fails when HEAD has no commit; the view then asks
// as it defines.
struct DiffProbe {
    std::string inside;
    std::string head;
};

std::optional<DiffProbe> probe_repository(std::filesystem::path const& project) {
    auto out = run_git_output(project, {"rev-parse", "--is-inside-work-tree", "HEAD"});
    if (!out || !out->success()) return std::nullopt;
    std::string const text = utf8_lossy(out->stdout_bytes);
    if (text.empty() || text.back() != '\n') return std::nullopt;
    auto lines = split_fields(std::string_view(text).substr(0, text.size() - 1), '\n', 3);
    if (lines.size() != 2) return std::nullopt;
    DiffProbe probe{std::string(trim(lines[0])), std::string(trim(lines[1]))};
    if (probe.head.empty()) return std::nullopt;
    return probe;
}

// "diff --numstat -p" prints the numstat lines, one empty line and then the
// patch that "diff" alone prints. The two are taken from it only when its
// shape is exactly that.
struct ChangeSet {
    std::string patch;
    std::string numstat;
};

bool numstat_line(std::string_view line) {
    auto fields = split_fields(line, '\t', 3);
    if (fields.size() != 3) return false;
    for (std::size_t i = 0; i < 2; ++i) {
        auto f = fields[i];
        if (f != "-" && (f.empty() || !std::all_of(f.begin(), f.end(), [](char c) { return c >= '0' && c <= '9'; })))
            return false;
    }
    return true;
}

std::optional<ChangeSet> split_change_set(std::string text) {
    if (text.empty()) return ChangeSet{};
    auto gap = text.find("\n\n");
    if (gap == std::string::npos) return std::nullopt;
    std::string_view numstat(text.data(), gap + 1);
    for (auto line : split_lines(numstat))
        if (!numstat_line(line)) return std::nullopt;
    if (!std::string_view(text).substr(gap + 2).starts_with("diff --git ")) return std::nullopt;
    ChangeSet set;
    set.numstat = std::string(numstat);
    set.patch = text.substr(gap + 2);
    return set;
}

ChangeSet change_set(std::filesystem::path const& project, std::vector<std::string> const& revisions) {
    std::vector<std::string> both = {"diff", "--numstat", "-p"};
    both.insert(both.end(), revisions.begin(), revisions.end());
    if (auto text = run_git_capture(project, both))
        if (auto set = split_change_set(std::move(*text))) return std::move(*set);
    // Asked apart, as the view defines them.
    std::vector<std::string> diff_args = {"diff"};
    std::vector<std::string> numstat_args = {"diff", "--numstat"};
    diff_args.insert(diff_args.end(), revisions.begin(), revisions.end());
    numstat_args.insert(numstat_args.end(), revisions.begin(), revisions.end());
    auto numstat_side = std::async(std::launch::async, [&] { return run_git_capture(project, numstat_args); });
    ChangeSet set;
    set.patch = run_git_capture(project, diff_args).value_or("");
    set.numstat = numstat_side.get().value_or("");
    return set;
}

}  // namespace

GitDiffResult get_git_diff(std::filesystem::path const& project, std::optional<std::uint64_t> max_bytes) {
    std::uint64_t limit = std::clamp<std::uint64_t>(max_bytes.value_or(kDefaultDiffBytes), 1, kMaxDiffBytes);
    // The reads of the index and the working tree run side by side with the
    // repository check (their answers are used only when it passes); they
    // take no optional lock, so the view never rewrites the index. The staged
    // diff against HEAD is replaced by the one against the empty tree when
    // there is no HEAD.
    auto a = std::launch::async;
    auto index_tree = std::async(a, [&] { return run_git(project, {"write-tree"}); });
    auto unstaged = std::async(a, [&] { return run_git_capture_read_only(project, {"diff"}); });
    auto staged_head = std::async(a, [&] { return run_git_capture_read_only(project, {"diff", "--cached", "HEAD"}); });
    // The snapshot is the longest step, so it starts with the check too. Its
    // private index holds exactly the snapshot's tree, so the change set
    // against HEAD is asked of that index ("diff --cached") side by side with
    // the snapshot's "write-tree"; it is the same as the diff between HEAD and
    // the snapshot's tree. Without HEAD that query fails and the change set is
    // asked against the empty tree below.
    auto snapshot_run = std::async(a, [&] {
        return snapshot_working_tree_and_query(project, {"diff", "--cached", "--numstat", "-p", "HEAD"});
    });

    GitDiffResult r;
    if (auto probe = probe_repository(project)) {
        if (probe->inside != "true") return r;
        r.head_sha = std::move(probe->head);
    } else {
        auto head = std::async(a, [&] { return run_git(project, {"rev-parse", "--verify", "HEAD"}); });
        if (!inside_work_tree(project)) return r;
        r.head_sha = head.get();
    }
    r.is_git_repo = true;
    std::string const base = r.head_sha ? "HEAD" : std::string(kEmptyTreeId);
    auto staged = r.head_sha ? std::move(staged_head)
                             : std::async(a, [&] { return run_git_capture_read_only(project, {"diff", "--cached", base}); });
    auto snapshot = snapshot_run.get();
    r.snapshot_sha = std::move(snapshot.tree);
    std::optional<ChangeSet> taken;
    if (r.snapshot_sha && snapshot.output && r.head_sha) taken = split_change_set(std::move(*snapshot.output));
    std::vector<std::string> revisions = {base};
    if (r.snapshot_sha) revisions.push_back(*r.snapshot_sha);
    ChangeSet set = taken ? std::move(*taken) : change_set(project, revisions);
    r.diff = std::move(set.patch);
    r.staged_diff = staged.get().value_or("");
    r.index_tree_sha = index_tree.get();
    r.unstaged_diff = unstaged.get().value_or("");

    std::uint64_t added = 0, removed = 0, files = 0;
    for (auto line : split_lines(set.numstat)) {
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
