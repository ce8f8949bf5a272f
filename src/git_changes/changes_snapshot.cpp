#include "git_changes/changes_snapshot.h"

#include <fmt/format.h>

#include "core/result.h"
#include "core/text.h"
#include "git/git_runner.h"
#include "git/output_text.h"
#include "git/source_changes.h"
#include "git_changes/digest.h"
#include "git_changes/index_files.h"

namespace ravel::git_changes {

using git::GitErrorKind;
using git::GitOpError;

namespace {

constexpr std::string_view kKeptChangingMessage =
    "The repository kept changing while Git was refreshing. Wait for the current writer to finish, then refresh "
    "again.";
constexpr std::string_view kKeptChangingRaw = "repository proof changed during three consecutive status reads";

std::optional<GitChangeKind> kind_of_letter(char c) {
    switch (c) {
        case 'A': return GitChangeKind::Added;
        case 'M': return GitChangeKind::Modified;
        case 'D': return GitChangeKind::Deleted;
        case 'R': return GitChangeKind::Renamed;
        case 'C': return GitChangeKind::Copied;
        case 'T': return GitChangeKind::TypeChanged;
        case 'U': return GitChangeKind::Unmerged;
        default: return std::nullopt;
    }
}

// Whether an "ls-files --stage -z" listing holds an entry of a stage other
// than 0 ("<mode> <object> <stage>\t<path>").
bool listing_has_unmerged_entries(std::string_view listing) {
    for (auto record : git::split_nul(listing)) {
        auto tab = record.find('\t');
        auto head = record.substr(0, tab);
        auto fields = git::split_fields(head, ' ');
        if (fields.size() >= 3 && fields[2] != "0") return true;
    }
    return false;
}

// The tree id of a private copy of the index. git's own write-tree takes the
// index lock, so a lock left behind by a crashed git makes it fail although
// the index itself is complete.
std::optional<std::string> tree_of_index_copy(Path const& repo) {
    auto index = locate_index(repo);
    if (!index) return std::nullopt;
    auto bytes = read_index_contents(*index);
    if (!bytes) return std::nullopt;
    auto copy = create_exclusive_file(std::filesystem::temp_directory_path(), "ravelthorn-index-identity-", "",
                                      bytes->value_or(std::string{}));
    if (!copy) return std::nullopt;
    // Without an index file git starts from an empty index.
    if (!*bytes) remove_quietly(*copy);
    auto tree = run_git_with_index(repo, *copy);
    remove_quietly(*copy);
    if (!tree || tree->empty()) return std::nullopt;
    return *tree;
}

std::string snapshot_failure_raw() { return "temporary Git tree creation failed"; }

OpResult<std::string> worktree_tree(Path const& repo) {
    auto tree = git::snapshot_working_tree_with_add_args(repo, {"add", "-A"});
    if (!tree)
        return std::unexpected(
            git_error(GitErrorKind::Unknown, "Couldn't capture a stable working-tree snapshot.", snapshot_failure_raw()));
    return *tree;
}

// The reads of one snapshot attempt.
struct SnapshotRead {
    std::string status;
    std::optional<std::string> branch;
    std::optional<std::string> head;
    std::optional<std::string> subject;
    bool reachable = false;
};

OpResult<SnapshotRead> read_snapshot(Path const& repo) {
    SnapshotRead r;
    auto status = git::run_git_capture(repo, {"status", "--porcelain=v2", "-z", "--untracked-files=all"});
    if (!status)
        return std::unexpected(git_error(GitErrorKind::Unknown, "Couldn't read the working-tree changes.",
                                         "git status --porcelain=v2 failed"));
    r.status = std::move(*status);
    r.head = git::run_git(repo, {"rev-parse", "--verify", "HEAD"});
    auto upstream = git::run_git(repo, {"rev-parse", "--verify", "--quiet", "@{upstream}"});
    if (r.head) {
        r.reachable = upstream && git::run_git_full(repo, {"merge-base", "--is-ancestor", "HEAD", "@{upstream}"}).success;
        r.subject = git::run_git(repo, {"log", "-1", "--format=%s", "HEAD"});
    }
    r.branch = git::run_git(repo, {"symbolic-ref", "-q", "--short", "HEAD"});
    return r;
}

}  // namespace

GitOpError git_error(GitErrorKind kind, std::string message, std::string raw) {
    return GitOpError{kind, std::move(message), std::move(raw), {}};
}

GitOpError git_error_with_files(GitErrorKind kind, std::string message, std::string raw,
                                std::vector<std::string> files) {
    return GitOpError{kind, std::move(message), std::move(raw), std::move(files)};
}

std::pair<std::optional<GitChangeKind>, std::optional<GitChangeKind>> xy_changes(std::string_view xy) {
    std::optional<GitChangeKind> staged = xy.size() > 0 ? kind_of_letter(xy[0]) : std::nullopt;
    std::optional<GitChangeKind> unstaged = xy.size() > 1 ? kind_of_letter(xy[1]) : std::nullopt;
    return {staged, unstaged};
}

std::vector<GitChangeFile> parse_porcelain_status(std::string_view status) {
    std::vector<std::string_view> records;
    for (std::size_t start = 0; start <= status.size();) {
        auto nul = status.find('\0', start);
        if (nul == std::string_view::npos) {
            records.push_back(status.substr(start));
            break;
        }
        records.push_back(status.substr(start, nul - start));
        start = nul + 1;
    }
    std::vector<GitChangeFile> files;
    for (std::size_t i = 0; i < records.size(); ++i) {
        std::string_view rec = records[i];
        if (rec.size() < 2) continue;
        auto tag = rec.substr(0, 2);
        GitChangeFile f;
        if (tag == "? ") {
            f.path = std::string(rec.substr(2));
            f.untracked = true;
        } else if (tag == "1 ") {
            auto fields = git::split_fields(rec, ' ', 9);
            if (fields.size() < 9) continue;
            std::tie(f.staged, f.unstaged) = xy_changes(fields[1]);
            f.path = std::string(fields[8]);
        } else if (tag == "2 ") {
            std::string original;
            if (i + 1 < records.size()) original = std::string(records[++i]);
            auto fields = git::split_fields(rec, ' ', 10);
            if (fields.size() < 10) continue;
            std::tie(f.staged, f.unstaged) = xy_changes(fields[1]);
            f.path = std::string(fields[9]);
            f.original_path = std::move(original);
        } else if (tag == "u ") {
            auto fields = git::split_fields(rec, ' ', 11);
            if (fields.size() < 11) continue;
            f.path = std::string(fields[10]);
            f.conflicted = true;
        } else {
            continue;
        }
        files.push_back(std::move(f));
    }
    return files;
}

OpResult<std::string> index_tree_identity(Path const& repo) {
    if (auto tree = git::run_git_capture(repo, {"write-tree"})) {
        std::string text(trim(*tree));
        if (!text.empty()) return text;
    }
    auto listing = git::run_git_capture(repo, {"ls-files", "--stage", "-z"});
    if (!listing)
        return std::unexpected(git_error(GitErrorKind::Unknown, "Couldn't read the staged-file state.",
                                         "git write-tree and git ls-files both failed"));
    if (!listing_has_unmerged_entries(*listing)) {
        if (auto tree = tree_of_index_copy(repo)) return *tree;
    }
    return "unmerged:" + sha256_hex(*listing);
}

OpResult<GitStateProof> state_proof(Path const& repo) {
    GitStateProof p;
    p.working_tree_sha = TRY(worktree_tree(repo));
    p.head_sha = git::run_git(repo, {"rev-parse", "--verify", "HEAD"});
    p.index_tree_sha = TRY(index_tree_identity(repo));
    return p;
}

OpResult<GitStateProof> stable_state_proof(Path const& repo) {
    for (int pass = 0; pass < 3; ++pass) {
        auto first = TRY(state_proof(repo));
        auto second = TRY(state_proof(repo));
        if (first == second) return second;
    }
    return std::unexpected(
        git_error(GitErrorKind::StalePreview, std::string(kKeptChangingMessage), std::string(kKeptChangingRaw)));
}

OpResult<void> verify_proof(GitStateProof const& actual, GitStateProof const& expected) {
    if (actual == expected) return {};
    return std::unexpected(git_error(GitErrorKind::StalePreview, std::string(kStaleProofMessage)));
}

OpResult<std::pair<std::optional<std::string>, std::string>> head_worktree_proof(Path const& repo) {
    auto head = git::run_git(repo, {"rev-parse", "--verify", "HEAD"});
    auto tree = TRY(worktree_tree(repo));
    return std::pair{std::move(head), std::move(tree)};
}

OpResult<std::pair<std::optional<std::string>, std::string>> stable_head_worktree_proof(Path const& repo) {
    for (int pass = 0; pass < 3; ++pass) {
        auto first = TRY(head_worktree_proof(repo));
        auto second = TRY(head_worktree_proof(repo));
        if (first == second) return second;
    }
    return std::unexpected(git_error(
        GitErrorKind::StalePreview,
        "The repository kept changing while Ravelthorn verified the hunk. Wait for the current writer to finish, "
        "then refresh Git.",
        "HEAD or working-tree proof changed during three consecutive verification attempts"));
}

OpResult<GitChangeFile> changed_file(std::vector<GitChangeFile> const& files, std::string_view path) {
    for (auto const& f : files)
        if (f.path == path) return f;
    return std::unexpected(git_error_with_files(
        GitErrorKind::StalePreview, "That file is no longer part of the reviewed changes. Refresh Git and try again.",
        {}, {std::string(path)}));
}

OpResult<GitChangesSnapshot> snapshot_for_repo(Path const& repo) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto before = TRY(state_proof(repo));
        auto read = TRY(read_snapshot(repo));
        auto after = TRY(state_proof(repo));
        if (!(after == before)) continue;
        GitChangesSnapshot s;
        s.is_git_repo = true;
        s.files = parse_porcelain_status(read.status);
        for (auto const& f : s.files) {
            if (f.staged) ++s.staged_count;
            if (f.unstaged) ++s.unstaged_count;
            if (f.untracked) ++s.untracked_count;
            if (f.conflicted) ++s.conflicted_count;
        }
        s.branch = std::move(read.branch);
        s.head_sha = std::move(read.head);
        s.last_commit_subject = std::move(read.subject);
        s.head_reachable_from_upstream = read.reachable;
        s.proof = std::move(after);
        return s;
    }
    return std::unexpected(
        git_error(GitErrorKind::StalePreview, std::string(kKeptChangingMessage), std::string(kKeptChangingRaw)));
}

OpResult<GitChangesSnapshot> get_git_changes(Path const& project) {
    if (!git::inside_work_tree(project)) return GitChangesSnapshot{};
    return snapshot_for_repo(project);
}

}  // namespace ravel::git_changes
