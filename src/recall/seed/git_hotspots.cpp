#include "recall/seed/git_hotspots.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/text.h"
#include "git/git_runner.h"
#include "git/output_text.h"

namespace ravel::recall::seed {

namespace {

constexpr std::string_view kCommitMarker = "____RECALL_COMMIT____";
constexpr std::size_t kMaxPairPaths = 30;
constexpr git::Duration kHotspotDeadline = std::chrono::seconds(60);

struct LogCommit {
    std::string subject;
    std::vector<std::string> files;
};

// The log of "git log -z --name-only" with the marker format: each commit is
// "{marker}\n{hash}\n{subject}", then, after a line feed, its file names, each
// ending in NUL (the first one right after the subject's line feed); one more
// NUL ends a commit that touched files. Names are taken as they stand: never
// quoted or trimmed. A name may itself begin with the marker's line, so a
// piece opens a commit only where one can begin: before the first commit,
// after the empty piece that ends a list of names, or after a commit without
// names.
std::vector<LogCommit> parse_log(std::string_view log) {
    std::string const head = std::string(kCommitMarker) + "\n";
    std::vector<LogCommit> commits;
    bool commit_may_begin = true;
    for (auto piece : git::split_fields(log, '\0')) {
        if (piece.empty()) {
            commit_may_begin = true;
            continue;
        }
        if (!(commit_may_begin || commits.empty()) || !piece.starts_with(head)) {
            commit_may_begin = false;
            if (!commits.empty()) commits.back().files.emplace_back(piece);
            continue;
        }
        auto& commit = commits.emplace_back();
        std::string_view rest = piece.substr(head.size());
        auto const after_hash = rest.find('\n');
        if (after_hash == std::string_view::npos) continue;
        rest.remove_prefix(after_hash + 1);
        auto const after_subject = rest.find('\n');
        commit.subject = std::string(rest.substr(0, after_subject));
        if (after_subject == std::string_view::npos) continue;
        commit_may_begin = false;
        if (auto first = rest.substr(after_subject + 1); !first.empty()) commit.files.emplace_back(first);
    }
    return commits;
}

// Count descending, then path ascending.
bool by_count_then_path(std::pair<std::string, std::uint32_t> const& a, std::pair<std::string, std::uint32_t> const& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
}

}  // namespace

bool is_bugfix_subject(std::string_view subject) {
    auto const lowered = to_lower_ascii(subject);
    for (std::string_view prefix : {"fix:", "fix(", "bug:", "bug(", "hotfix:", "hotfix(", "revert", "bugfix:"})
        if (lowered.starts_with(prefix)) return true;
    return false;
}

HotspotReport analyze_log(std::string_view log, HotspotConfig const& config) {
    std::unordered_map<std::string, std::uint32_t> changes;
    std::unordered_map<std::string, std::uint32_t> bugfixes;
    std::map<std::pair<std::string, std::string>, std::uint32_t> pairs;
    for (auto const& commit : parse_log(log)) {
        bool const bugfix = is_bugfix_subject(commit.subject);
        for (auto const& path : commit.files) {
            ++changes[path];
            if (bugfix) ++bugfixes[path];
        }
        std::set<std::string> const distinct(commit.files.begin(), commit.files.end());
        if (distinct.size() > kMaxPairPaths) continue;
        std::vector<std::string> const paths(distinct.begin(), distinct.end());
        for (std::size_t i = 0; i < paths.size(); ++i)
            for (std::size_t j = i + 1; j < paths.size(); ++j) ++pairs[{paths[i], paths[j]}];
    }

    HotspotReport report;
    for (auto const& [path, count] : changes)
        if (count >= config.min_change_count) report.change_hotspots.emplace_back(path, count);
    std::sort(report.change_hotspots.begin(), report.change_hotspots.end(), by_count_then_path);
    if (report.change_hotspots.size() > config.top_n) report.change_hotspots.resize(config.top_n);

    for (auto const& [pair, count] : pairs)
        if (count >= config.min_pair_count) report.cochange_pairs.emplace_back(pair.first, pair.second, count);
    std::sort(report.cochange_pairs.begin(), report.cochange_pairs.end(), [](auto const& a, auto const& b) {
        if (std::get<2>(a) != std::get<2>(b)) return std::get<2>(a) > std::get<2>(b);
        return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
    });

    for (auto const& [path, count] : report.change_hotspots) {
        auto it = bugfixes.find(path);
        if (it != bugfixes.end() && it->second >= config.min_bugfix_count)
            report.bugfix_hotspots.emplace_back(path, it->second);
    }
    std::sort(report.bugfix_hotspots.begin(), report.bugfix_hotspots.end(), by_count_then_path);
    return report;
}

RecallResult<HotspotReport> analyze(std::filesystem::path const& repo, HotspotConfig const& config) {
    std::vector<std::string> const args = {"-C",
                                           path_text(repo),
                                           "log",
                                           "--no-color",
                                           "--name-only",
                                           "-z",
                                           fmt::format("-n{}", config.max_commits),
                                           fmt::format("--pretty=format:{}%n%H%n%s", kCommitMarker)};
    auto ran = git::command_output_with_timeout(git::PreparedCommand{"git", args, {}, {}}, kHotspotDeadline, args);
    if (!ran) {
        if (ran.error().kind == git::GitCommandError::Kind::Spawn)
            return std::unexpected(RecallError::config(fmt::format("git log spawn failed: {}", ran.error().detail)));
        return HotspotReport{};  // out of time (killed) or not waited for: as a failed git
    }
    if (!ran->success()) return HotspotReport{};
    return analyze_log(utf8_lossy(ran->stdout_bytes), config);
}

}  // namespace ravel::recall::seed
