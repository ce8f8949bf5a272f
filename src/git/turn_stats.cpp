#include "git/turn_stats.h"

#include <limits>
#include <map>

#include <fmt/format.h>

#include "core/text.h"
#include "git/diff_digest.h"
#include "git/exit_answers.h"
#include "git/git_read.h"
#include "git/repository_check.h"
#include "git/output_text.h"
#include "git/worktree_snapshot.h"

namespace ravel::git {

namespace {

// The record of a turn git could not measure: what was read before the run
// that gave no answer, and that run named in the evidence.
TurnGitStats unanswered(TurnGitStats r, GitNoAnswer const& none) {
    r.implementation_evidence = fmt::format("{} ({}).", kUnansweredEvidence, none.message());
    return r;
}

// A HEAD fact as git tells it: its text, or empty where git answered that
// HEAD has no commit (absent names how).
GitRead<std::string> head_fact(std::filesystem::path const& checkout, std::vector<std::string> const& args,
                               GitExitAnswer absent) {
    auto fact = read_git_lookup(checkout, args, absent);
    if (!fact) return std::unexpected(std::move(fact.error()));
    return fact->value_or("");
}

}  // namespace

GitRead<bool> tree_exists(std::filesystem::path const& checkout, std::string_view revision) {
    auto id = read_object_id(checkout, revision, "tree");
    if (!id) return std::unexpected(std::move(id.error()));
    return id->has_value();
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
    auto const check = check_work_tree(checkout);
    if (!check.readable()) {
        // Where git could not tell whether this is a work tree at all, the
        // record says so; a folder that is none is the empty record.
        if (check.failed) r.implementation_evidence = fmt::format("{} ({}).", kUnansweredEvidence, *check.failed);
        return r;
    }
    // Before the first commit git answers each of these with an error that
    // says so; the fact is then empty.
    auto hash = head_fact(checkout, {"rev-parse", "--short", "HEAD"}, kNoSingleRevision);
    if (!hash) return unanswered(std::move(r), hash.error());
    r.commit_hash = std::move(*hash);
    auto subject = head_fact(checkout, {"log", "-1", "--format=%s", "HEAD"}, kUnknownRevision);
    if (!subject) return unanswered(std::move(r), subject.error());
    r.commit_subject = std::move(*subject);
    auto branch = head_fact(checkout, {"rev-parse", "--abbrev-ref", "HEAD"}, kUnknownRevision);
    if (!branch) return unanswered(std::move(r), branch.error());
    r.branch = std::move(*branch);

    auto snapshot = snapshot_working_tree(checkout);
    auto snapshot_found = snapshot && !snapshot->empty() ? tree_exists(checkout, *snapshot) : GitRead<bool>(false);
    if (!snapshot_found) return unanswered(std::move(r), snapshot_found.error());
    if (!*snapshot_found) {
        r.implementation_evidence = std::string(kSnapshotUnavailableEvidence);
        return r;
    }
    r.snapshot_tree = *snapshot;

    auto head_found = tree_exists(checkout, "HEAD");
    if (!head_found) return unanswered(std::move(r), head_found.error());
    std::string head_ref = "HEAD";
    if (!*head_found) {
        // The empty tree, as git writes it for no input.
        auto empty = read_git_text(checkout, {"mktree"});
        if (!empty) return unanswered(std::move(r), empty.error());
        head_ref = std::move(*empty);
    }
    // The caller's base is resolved to its tree id before it reaches git as
    // an argument; base_tree still reports the caller's text.
    std::string base = head_ref;
    std::optional<std::string> resolved;
    if (base_tree && !base_tree->empty()) {
        auto found = read_object_id(checkout, *base_tree, "tree");
        if (!found) return unanswered(std::move(r), found.error());
        resolved = std::move(*found);
    }
    if (resolved) base = *base_tree;
    std::optional<std::string> base_id = resolved;
    if (!base_id && !base.empty()) {
        auto found = read_object_id(checkout, base, "tree");
        if (!found) return unanswered(std::move(r), found.error());
        base_id = std::move(*found);
    }
    if (base.empty() || !base_id) {
        r.implementation_evidence = std::string(kBaseUnavailableEvidence);
        return r;
    }
    std::string const& from = *base_id;
    std::string const& to = *snapshot;

    // The listings come NUL-separated and their paths are used byte for byte
    // (two names that decode alike stay apart); a path is decoded only for
    // the record.
    TurnGitStats measured = r;
    auto numstat = read_git_output(checkout, {"diff", "--numstat", "-z", from, to});
    if (!numstat) return unanswered(std::move(r), numstat.error());
    std::map<std::string, std::pair<std::int32_t, std::int32_t>> line_stats;
    std::int64_t added_total = 0, removed_total = 0;
    for (auto const& record : parse_numstat_z(*numstat)) {
        std::int32_t added = parse_i32(record.added).value_or(0);
        std::int32_t removed = parse_i32(record.deleted).value_or(0);
        added_total += added;
        removed_total += removed;
        line_stats[record.path] = {added, removed};
    }
    auto clamp32 = [](std::int64_t v) {
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
    };
    measured.lines_added = clamp32(added_total);
    measured.lines_removed = clamp32(removed_total);

    // The diff is read once as git writes it, for the test count and the
    // excerpt, and never held: its digest keeps its first bytes alone, so
    // it has no bound of its own.
    DiffDigest diff;
    auto const diffed = read_git_to_sink(checkout, {"diff", "--no-ext-diff", "--unified=2", from, to},
                                         [&](std::string_view piece) { diff.feed(piece); },
                                         {.bound = std::numeric_limits<std::size_t>::max()});
    if (!diffed) return unanswered(std::move(r), diffed.error());
    diff.finish();
    measured.tests_added = diff.tests_added();

    auto changed = read_git_paths(checkout, {"diff", "--name-only", "-z", from, to});
    if (!changed) return unanswered(std::move(r), changed.error());
    measured.changed_files = std::move(*changed);
    measured.implementation_evidence =
        build_implementation_evidence(measured.changed_files, diff.head(), diff.text_bytes());

    auto name_status = read_git_output(checkout, {"diff", "--name-status", "-z", from, to});
    if (!name_status) return unanswered(std::move(r), name_status.error());
    for (auto const& record : parse_name_status_z(*name_status)) {
        auto it = line_stats.find(record.path);
        auto [a, d] = it == line_stats.end() ? std::pair<std::int32_t, std::int32_t>{0, 0} : it->second;
        std::string path = utf8_lossy(record.path);
        measured.name_status.emplace_back(record.field, path);
        measured.file_stats.push_back(TurnFileStat{std::move(path), record.status, a, d});
    }

    // Before the first commit HEAD names no commit whose files are listed.
    auto commit_files = read_git_paths(
        checkout, {"diff-tree", "--root", "--no-commit-id", "--name-only", "-z", "-r", "HEAD"},
        {.answers = {kUnknownRevision}});
    if (!commit_files) return unanswered(std::move(r), commit_files.error());
    measured.commit_files = std::move(*commit_files);
    auto head_tree = read_object_id(checkout, "HEAD", "tree");
    if (!head_tree) return unanswered(std::move(r), head_tree.error());
    measured.snapshot_matches_head = *head_tree && **head_tree == *snapshot;

    measured.base_tree = base;
    measured.verified = true;
    return measured;
}

}  // namespace ravel::git
