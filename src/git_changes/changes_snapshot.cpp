#include "git_changes/changes_snapshot.h"

#include <future>

#include <fmt/format.h>

#include "core/result.h"
#include "core/temp_folder.h"
#include "core/text.h"
#include "git/exit_answers.h"
#include "git/git_read.h"
#include "git/repository_check.h"
#include "git/kept_readings.h"
#include "git/output_text.h"
#include "git/worktree_snapshot.h"
#include "git_changes/digest.h"
#include "git_changes/git_answers.h"
#include "git_changes/index_files.h"
#include "git_changes/proof_readings.h"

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

constexpr std::string_view kIndexStateMessage = "Couldn't read the staged-file state.";

// An "ls-files --stage -z" listing taken piece by piece as git writes it:
// its digest, and whether an entry has a stage other than 0 ("<mode>
// <object> <stage>\t<path>"). Nothing of it is held but the head of the
// record being read.
class StageListing {
public:
    void add(std::string_view piece) {
        digest_.update(piece);
        for (char c : piece) {
            if (c == '\0') {
                if (!in_path_) end_head();
                head_.clear();
                in_path_ = false;
            } else if (!in_path_) {
                if (c == '\t') {
                    end_head();
                    in_path_ = true;
                } else if (head_.size() < kHeadBytes) {
                    head_ += c;
                }
            }
        }
    }
    /// Whether an entry holds a stage other than 0.
    bool unmerged() {
        if (!in_path_ && !head_.empty()) end_head();
        return unmerged_;
    }
    std::string hex() { return digest_.hex(); }

private:
    // A record's fields before its path are a mode, an object id of at most
    // 64 digits and a stage.
    static constexpr std::size_t kHeadBytes = 128;

    void end_head() {
        auto fields = git::split_fields(head_, ' ');
        if (fields.size() >= 3 && fields[2] != "0") unmerged_ = true;
    }

    Sha256 digest_;
    std::string head_;
    bool in_path_ = false;
    bool unmerged_ = false;
};

GitOpError snapshot_failure() {
    return git_error(GitErrorKind::Unknown, "Couldn't capture a stable working-tree snapshot.",
                     "temporary Git tree creation failed");
}

// The reads of one snapshot attempt.
struct SnapshotRead {
    std::string status;
    std::optional<std::string> branch;
    std::optional<std::string> head;
    std::optional<std::string> subject;
    bool reachable = false;
};

// The reads of an attempt besides its proofs (the branch, the upstream,
// whether HEAD is in it and HEAD's subject), asked side by side while the
// first proof is read.
struct SideReads {
    std::future<git::GitRead<std::optional<std::string>>> upstream, branch;
    std::future<git::GitRead<std::string>> subject;
    std::future<git::GitRead<bool>> reachable;
};

SideReads start_side_reads(Path const& repo) {
    auto a = std::launch::async;
    SideReads r;
    r.upstream = std::async(a, [&] {
        return read_lookup(repo, {"rev-parse", "--verify", "--quiet", "@{upstream}"}, no_upstream_answers());
    });
    // HEAD as a revision even where a file of that name lies at the top of
    // the checkout.
    r.subject = std::async(a, [&] { return git::read_git_text(repo, {"log", "-1", "--format=%s", "HEAD", "--"}); });
    r.branch = std::async(a, [&] { return read_checked_out_branch(repo); });
    r.reachable = std::async(a, [&]() -> git::GitRead<bool> {
        // Not an ancestor: status 1, no words. Taken only where there is an
        // upstream.
        git::GitReadOptions options;
        options.answers = {{1, {}}};
        auto run = git::read_git(repo, {"merge-base", "--is-ancestor", "HEAD", "@{upstream}"}, options);
        if (!run) return std::unexpected(std::move(run.error()));
        return run->code == 0;
    });
    return r;
}

// The reads of one attempt. The status is the one the first proof's look at
// the working tree took (so the listing is that of the proof's own tree),
// else read here; HEAD is the one that proof read.
OpResult<SnapshotRead> read_snapshot(Path const& repo, ProofReading const& before, SideReads* side) {
    SnapshotRead r;
    std::optional<std::string> status = before.worktree.status;
    if (!status) {
        // The listing's bytes as git wrote them: a name that is not UTF-8
        // must reach git's writes unchanged. Held only up to the reader's
        // bound.
        status = TRY(answered(git::read_git_output(repo, {"status", "--porcelain=v2", "-z", "--untracked-files=all"}),
                              "Couldn't read the working-tree changes."));
    }
    r.status = std::move(*status);
    r.head = before.proof.head_sha;
    if (!side) return r;
    if (r.head) {
        if (TRY(answered(side->upstream.get()))) r.reachable = TRY(answered(side->reachable.get()));
        auto subject = TRY(answered(side->subject.get()));
        if (!subject.empty()) r.subject = std::move(subject);
    }
    r.branch = TRY(answered(side->branch.get()));
    return r;
}

// One reading: the look at the working tree, with HEAD read beside it and,
// when asked, the index's identity (the look's own copy of the index when it
// has one).
OpResult<ProofReading> read_proof(Path const& repo, ProofReading const* previous, bool with_index) {
    auto head = std::async(std::launch::async, [&] { return read_head(repo); });
    git::ReadingOptions const options{with_index};
    auto reading = previous ? git::reread_working_tree(repo, previous->worktree, options)
                            : git::read_working_tree(repo, options);
    if (!reading) return std::unexpected(snapshot_failure());
    ProofReading out;
    out.proof.working_tree_sha = reading->tree;
    out.proof.head_sha = TRY(answered(head.get()));
    if (with_index)
        out.proof.index_tree_sha = reading->index_tree ? *reading->index_tree : TRY(index_tree_identity(repo));
    out.worktree = std::move(*reading);
    return out;
}

// A command's first reading: a second look at the reading kept from an
// earlier command, which stands only while HEAD is the one it was read with
// (the snapshot's tree depends on HEAD for tracked files the ignore rules
// would leave out); otherwise a first look.
OpResult<ProofReading> first_reading(Path const& repo, KeptReadings const* kept) {
    std::optional<git::KeptReading> last;
    if (kept) last = kept->last(repo);
    if (!last) return read_proof(repo, nullptr, true);
    auto head = std::async(std::launch::async, [&] { return read_head(repo); });
    auto reading = git::reread_kept_working_tree(repo, last->worktree, {/*index_tree=*/true});
    auto now_head = TRY(answered(head.get()));
    if (!reading || now_head != last->head_sha) return read_proof(repo, nullptr, true);
    ProofReading out;
    out.proof.working_tree_sha = reading->tree;
    out.proof.head_sha = std::move(now_head);
    out.proof.index_tree_sha = reading->index_tree ? *reading->index_tree : TRY(index_tree_identity(repo));
    out.worktree = std::move(*reading);
    return out;
}

GitOpError kept_changing() {
    return git_error(GitErrorKind::StalePreview, std::string(kKeptChangingMessage), std::string(kKeptChangingRaw));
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

OpResult<std::string> index_tree_identity(Path const& repo, git::IndexUse use) {
    // git answers that it cannot write the index as a tree (unmerged
    // entries, an object missing). A read's runs on a private copy of the
    // index, so a lock the user's git holds refuses nothing; a write's
    // stores the tree cache in the index under git's lock, where it gets it,
    // so its commit does not compute the tree again.
    git::GitReadOptions write_tree;
    write_tree.answers = {git::kUnwritableIndex};
    write_tree.index_use = use;
    auto tree = TRY(answered(git::read_git(repo, {"write-tree"}, write_tree), kIndexStateMessage));
    if (tree.code == 0 && !tree.text().empty()) return tree.text();
    StageListing listing;
    auto listed = git::read_git_to_sink(repo, {"ls-files", "--stage", "-z"},
                                        [&](std::string_view piece) { listing.add(piece); });
    if (!listed) return std::unexpected(unanswered(listed.error(), kIndexStateMessage));
    return "unmerged:" + listing.hex();
}

OpResult<ProofReading> read_state_proof(Path const& repo, ProofReading const* previous) {
    return read_proof(repo, previous, true);
}

OpResult<GitStateProof> state_proof(Path const& repo) { return TRY(read_state_proof(repo)).proof; }

OpResult<ProofReading> stable_state_reading(Path const& repo, ProofReading const* first) {
    for (int pass = 0; pass < 3; ++pass) {
        auto earlier = pass == 0 && first ? *first : TRY(read_state_proof(repo));
        auto second = TRY(read_state_proof(repo, &earlier));
        if (earlier.proof == second.proof) return second;
    }
    return std::unexpected(kept_changing());
}

OpResult<GitStateProof> stable_state_proof(Path const& repo) { return TRY(stable_state_reading(repo)).proof; }

OpResult<void> verify_proof(GitStateProof const& actual, GitStateProof const& expected) {
    if (actual == expected) return {};
    return std::unexpected(git_error(GitErrorKind::StalePreview, std::string(kStaleProofMessage)));
}

OpResult<std::pair<std::optional<std::string>, std::string>> head_worktree_proof(Path const& repo) {
    auto r = TRY(read_proof(repo, nullptr, false));
    return std::pair{std::move(r.proof.head_sha), std::move(r.proof.working_tree_sha)};
}

OpResult<ProofReading> stable_head_worktree_reading(Path const& repo, ProofReading const* first) {
    auto same = [](GitStateProof const& a, GitStateProof const& b) {
        return a.head_sha == b.head_sha && a.working_tree_sha == b.working_tree_sha;
    };
    for (int pass = 0; pass < 3; ++pass) {
        auto earlier = pass == 0 && first ? *first : TRY(read_proof(repo, nullptr, false));
        auto second = TRY(read_proof(repo, &earlier, false));
        if (same(earlier.proof, second.proof)) return second;
    }
    return std::unexpected(git_error(
        GitErrorKind::StalePreview,
        "The repository kept changing while Ravelthorn verified the hunk. Wait for the current writer to finish, "
        "then refresh Git.",
        "HEAD or working-tree proof changed during three consecutive verification attempts"));
}

OpResult<std::pair<std::optional<std::string>, std::string>> stable_head_worktree_proof(Path const& repo) {
    auto r = TRY(stable_head_worktree_reading(repo));
    return std::pair{std::move(r.proof.head_sha), std::move(r.proof.working_tree_sha)};
}

OpResult<GitChangeFile const*> listed_entry(std::vector<GitChangeFile> const& files, std::string_view path) {
    GitChangeFile const* found = nullptr;
    for (auto const& f : files) {
        bool const named = f.path == path || (!is_valid_utf8(f.path) && utf8_lossy(f.path) == path);
        if (!named) continue;
        // git lists one path twice where the index and the working tree
        // disagree on what it is (a staged deletion and the untracked file
        // left in its place): the first entry names it.
        if (found && found->path == f.path) continue;
        if (found)
            return std::unexpected(git_error_with_files(
                GitErrorKind::InvalidName,
                "More than one changed file is shown with this name, so it can't be told apart here. Rename the "
                "file or use Git directly.",
                "path is not valid UTF-8 and matches several listed paths", {std::string(path)}));
        found = &f;
    }
    return found;
}

OpResult<GitChangeFile> changed_file(std::vector<GitChangeFile> const& files, std::string_view path) {
    if (auto const* f = TRY(listed_entry(files, path))) return *f;
    return std::unexpected(git_error_with_files(
        GitErrorKind::StalePreview, "That file is no longer part of the reviewed changes. Refresh Git and try again.",
        {}, {std::string(path)}));
}

OpResult<ChangesRead> read_changes(Path const& repo, bool with_branch, KeptReadings* kept,
                                   BesideSecondReading const& beside) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::optional<SideReads> side;
        if (with_branch) side = start_side_reads(repo);
        auto before = TRY(attempt == 0 ? first_reading(repo, kept) : read_proof(repo, nullptr, true));
        auto read = TRY(read_snapshot(repo, before, side ? &*side : nullptr));
        auto files = parse_porcelain_status(read.status);
        std::future<OpResult<ProofReading>> second;
        if (beside)
            second = std::async(std::launch::async, [&] { return read_proof(repo, &before, true); });
        if (beside) beside(files);
        auto after = TRY(second.valid() ? second.get() : read_proof(repo, &before, true));
        if (!(after.proof == before.proof)) continue;
        GitChangesSnapshot s;
        s.is_git_repo = true;
        s.files = std::move(files);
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
        s.proof = after.proof;
        if (kept) kept->keep(repo, {after.proof.head_sha, after.worktree});
        return ChangesRead{std::move(s), std::move(after)};
    }
    return std::unexpected(kept_changing());
}

OpResult<GitChangesSnapshot> snapshot_for_repo(Path const& repo, KeptReadings* kept) {
    return TRY(read_changes(repo, true, kept)).snapshot;
}

OpResult<GitChangesSnapshot> changed_files_for_repo(Path const& repo, KeptReadings* kept) {
    return TRY(read_changes(repo, false, kept)).snapshot;
}

OpResult<GitChangesSnapshot> get_git_changes(Path const& project, KeptReadings* kept) {
    auto check = git::check_work_tree(project);
    if (check.failed) return std::unexpected(git_error(GitErrorKind::Unknown, *check.failed));
    if (!check.readable()) {
        // A repository git or the read guard refuses is one, shown without
        // git.
        GitChangesSnapshot none;
        none.refused = std::move(check.refused);
        none.is_git_repo = check.inside;
        return none;
    }
    return snapshot_for_repo(project, kept);
}

}  // namespace ravel::git_changes

namespace ravel::git_changes::detail {

Json write_path_text(void const* file) { return utf8_lossy(static_cast<GitChangeFile const*>(file)->path); }

Json write_original_path_text(void const* file) {
    auto const& original = static_cast<GitChangeFile const*>(file)->original_path;
    if (!original) return nullptr;
    return utf8_lossy(*original);
}

}  // namespace ravel::git_changes::detail
