#include "git/turn_stats.h"

#include <map>

#include <fmt/format.h>

#include "core/text.h"
#include "git/diff_digest.h"
#include "git/git_runner.h"
#include "git/output_text.h"
#include "git/worktree_snapshot.h"
#include "git/write_runners.h"

namespace ravel::git {

namespace {

// Why a run did not give its whole output, when it did not.
std::optional<std::string> unfinished_run(GitResult<GitProcessOutput> const& run) {
    if (!run) return run.error().message();
    if (run->signal) return fmt::format("git was ended by signal {}", *run->signal);
    if (!run->success()) return fmt::format("git exited with status {}", run->code.value_or(-1));
    return std::nullopt;
}

}  // namespace

bool tree_exists(std::filesystem::path const& checkout, std::string_view revision) {
    return resolve_object(checkout, revision, "tree").has_value();
}

bool counts_as_test_line(std::string_view line) {
    TestLineCounter counter;
    counter.feed(line);
    counter.finish();
    return counter.count() > 0;
}

std::string build_implementation_evidence(std::vector<std::string> const& changed_files, std::string_view diff) {
    return build_implementation_evidence(changed_files, diff, diff.size());
}

std::string build_implementation_evidence(std::vector<std::string> const& changed_files, std::string_view diff_head,
                                          std::size_t diff_bytes) {
    std::string text = "Verified changed files:\n";
    std::size_t listed = 0;
    for (auto const& name : changed_files) {
        if (text.size() + name.size() > 7901) break;
        text += "- ";
        text += name;
        text += '\n';
        ++listed;
    }
    if (listed < changed_files.size())
        text += fmt::format("- \u2026 and {} more files ({} changed in total)\n", changed_files.size() - listed,
                            changed_files.size());
    std::size_t used = text.size() + 16;
    std::size_t budget = used > 32000 ? 0 : 32000 - used;
    text += "\nVerified diff:\n";
    std::string_view shown = utf8_prefix(diff_head, budget);
    text += shown;
    if (shown.size() < diff_bytes)
        text += fmt::format("\n[diff evidence truncated: {} of {} bytes shown]", shown.size(), diff_bytes);
    return text;
}

TurnGitStats turn_git_stats_with_snapshot(std::filesystem::path const& checkout,
                                          std::optional<std::string> const& base_tree) {
    TurnGitStats r;
    if (!inside_work_tree(checkout)) return r;
    r.commit_hash = run_git(checkout, {"rev-parse", "--short", "HEAD"}).value_or("");
    r.commit_subject = run_git(checkout, {"log", "-1", "--format=%s", "HEAD"}).value_or("");
    r.branch = run_git(checkout, {"rev-parse", "--abbrev-ref", "HEAD"}).value_or("");

    auto snapshot = snapshot_working_tree(checkout);
    if (!snapshot || snapshot->empty() || !tree_exists(checkout, *snapshot)) {
        r.implementation_evidence = std::string(kSnapshotUnavailableEvidence);
        return r;
    }
    r.snapshot_tree = *snapshot;

    std::string head_ref = tree_exists(checkout, "HEAD") ? "HEAD" : run_git(checkout, {"mktree"}).value_or("");
    // The caller's base is resolved to its tree id before it reaches git as
    // an argument; base_tree still reports the caller's text.
    std::string base = head_ref;
    std::optional<std::string> resolved;
    if (base_tree && !base_tree->empty()) resolved = resolve_object(checkout, *base_tree, "tree");
    if (resolved) base = *base_tree;
    std::optional<std::string> base_id = resolved;
    if (!base_id && !base.empty()) base_id = resolve_object(checkout, base, "tree");
    if (base.empty() || !base_id) {
        r.implementation_evidence = std::string(kBaseUnavailableEvidence);
        return r;
    }
    std::string const& from = *base_id;
    std::string const& to = *snapshot;

    // The listings come NUL-separated and their paths are used byte for byte
    // (two names that decode alike stay apart); a path is decoded only for
    // the record.
    auto nul_listing = [&](std::vector<std::string> const& args) -> std::string {
        auto out = run_git_output(checkout, args);
        return out && out->success() ? std::move(out->stdout_bytes) : std::string();
    };

    std::map<std::string, std::pair<std::int32_t, std::int32_t>> line_stats;
    std::int64_t added_total = 0, removed_total = 0;
    std::string const numstat = nul_listing({"diff", "--numstat", "-z", from, to});
    for (auto const& record : parse_numstat_z(numstat)) {
        std::int32_t added = parse_i32(record.added).value_or(0);
        std::int32_t removed = parse_i32(record.deleted).value_or(0);
        added_total += added;
        removed_total += removed;
        line_stats[record.path] = {added, removed};
    }
    auto clamp32 = [](std::int64_t v) {
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
    };
    r.lines_added = clamp32(added_total);
    r.lines_removed = clamp32(removed_total);

    // The diff is read once as git writes it, for the test count and the
    // excerpt; a diff git could not finish is said to be incomplete.
    DiffDigest diff;
    auto const diffed = run_git_output_to_sink(checkout, {"diff", "--no-ext-diff", "--unified=2", from, to},
                                               [&](std::string_view piece) { diff.feed(piece); });
    diff.finish();
    r.tests_added = diff.tests_added();

    r.changed_files = git_nul_paths(checkout, {"diff", "--name-only", "-z", from, to});
    r.implementation_evidence = build_implementation_evidence(r.changed_files, diff.head(), diff.text_bytes());
    if (auto unfinished = unfinished_run(diffed))
        r.implementation_evidence += fmt::format("\n[diff evidence incomplete: {}]", *unfinished);

    std::string const name_status = nul_listing({"diff", "--name-status", "-z", from, to});
    for (auto const& record : parse_name_status_z(name_status)) {
        auto it = line_stats.find(record.path);
        auto [a, d] = it == line_stats.end() ? std::pair<std::int32_t, std::int32_t>{0, 0} : it->second;
        std::string path = utf8_lossy(record.path);
        r.name_status.emplace_back(record.field, path);
        r.file_stats.push_back(TurnFileStat{std::move(path), record.status, a, d});
    }

    r.commit_files =
        git_nul_paths(checkout, {"diff-tree", "--root", "--no-commit-id", "--name-only", "-z", "-r", "HEAD"});
    auto head_tree = run_git(checkout, {"rev-parse", "HEAD^{tree}"});
    r.snapshot_matches_head = head_tree && *head_tree == *snapshot;

    r.base_tree = base;
    r.verified = true;
    return r;
}

}  // namespace ravel::git
