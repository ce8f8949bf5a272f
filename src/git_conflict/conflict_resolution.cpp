/*
 * Reads the versions of one conflicted file and resolves the file by taking a side or saving
 * edited text. Both entry points check the path's spelling, take a lock, verify the caller's proof
 * and require the file to be in the conflicted list, in that order. Reading collects three index
 * stages and the working-tree file, then verifies the proof again. Resolving writes the working
 * tree and index, then returns a newly read state whose proof the next action needs.
 */
#include "git_conflict/conflict_resolution.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/dir_handle.h"
#include "core/file_save.h"
#include "core/fs.h"
#include "core/temporary_files.h"
#include "core/result.h"
#include "core/text.h"
#include "git/exit_answers.h"
#include "git/git_read.h"
#include "git/git_runner.h"
#include "git/output_text.h"
#include "git/repository_locks.h"
#include "git_changes/git_answers.h"
#include "git_changes/index_files.h"
#include "git_changes/index_publication.h"

namespace ravel::git_conflict {

using git::GitErrorKind;

namespace {

// Judges the spelling alone, before the disk is touched. "/a", "./a" and "a/../b" are refused,
// while "a/./b" passes because a dot is refused just as the leading piece. Links that lead out of
// the project are caught later by resolving the parent folder.
OpResult<void> check_file_path(std::string const& file) {
    auto refuse = [&] {
        return std::unexpected(conflict_error(GitErrorKind::InvalidName, "That file isn't part of this project.", file));
    };
    if (file.empty() || file.find('\0') != std::string::npos || file.front() == '/') return refuse();
    std::size_t start = 0;
    bool first = true;
    // The bound includes size() so that a trailing slash ends cleanly: for "a/" start becomes 2,
    // the last piece is empty and the loop breaks.
    while (start <= file.size()) {
        auto slash = file.find('/', start);
        auto piece = std::string_view(file).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (piece == ".." || (piece == "." && first)) return refuse();
        if (!piece.empty()) first = false;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return {};
}

// Compares whole path components, so "/work/app2" is not inside "/work/app" although the string
// begins alike. Both paths must be canonical already, since links and ".." are not resolved here.
bool inside(Path const& inner, Path const& root) {
    auto i = inner.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++i) {
        if (r->empty()) continue;
        if (i == inner.end() || *i != *r) return false;
    }
    return true;
}

OpResult<void> require_conflicted(MergeConflictState const& state, std::string const& file) {
    if (std::find(state.conflicted_files.begin(), state.conflicted_files.end(), file) != state.conflicted_files.end())
        return {};
    return std::unexpected(conflict_error(GitErrorKind::Unknown, "That file doesn't need resolving.", file));
}

// The working-tree version; nothing on any failure on the way.
std::optional<DecodedVersion> working_tree_version(Path const& repo, std::string const& file) {
    std::error_code ec;
    auto root = std::filesystem::canonical(repo, ec);
    if (ec) return std::nullopt;
    auto joined = root / Path(file);
    // Just the parent is resolved at first: this catches a linked folder leading outside the
    // project and leaves the last component as it is for lstat.
    auto parent = std::filesystem::canonical(joined.parent_path(), ec);
    if (ec || !inside(parent, root)) return std::nullopt;
    struct stat st {};
    if (::lstat(joined.c_str(), &st) != 0) return std::nullopt;
    // Git stores a link's target text as its blob, so showing that text makes this version
    // comparable with the sides read from the index.
    if (S_ISLNK(st.st_mode)) {
        auto target = std::filesystem::read_symlink(joined, ec);
        if (ec) return std::nullopt;
        return decode_conflict_file(utf8_lossy(target.native()));
    }
    auto canonical = std::filesystem::canonical(joined, ec);
    if (ec || !inside(canonical, root)) return std::nullopt;
    auto bytes = git_changes::read_optional_file(canonical);
    if (!bytes || !*bytes) return std::nullopt;
    return decode_conflict_file(**bytes);
}

}  // namespace

DecodedVersion decode_conflict_file(std::string_view bytes) {
    // A NUL past the probed bytes goes unnoticed and the content is handled as text. A binary
    // version has empty text and is not flagged as truncated.
    if (bytes.substr(0, kBinaryProbeBytes).find('\0') != std::string_view::npos) return {"", true, false};
    bool truncated = bytes.size() > kMaxConflictBytes;
    std::size_t keep = bytes.size();
    // bytes[keep] is the first byte dropped, and a UTF-8 continuation byte there means the cut
    // would split a character. If a three-byte character starts at 199999, keep steps back from
    // 200000 to 199999 and the whole character is left out. The index is in range because size
    // exceeds the limit here.
    if (truncated) {
        keep = kMaxConflictBytes;
        while (keep > 0 && (static_cast<unsigned char>(bytes[keep]) & 0xC0) == 0x80) --keep;
    }
    return {utf8_lossy(bytes.substr(0, keep)), false, truncated};
}

OpResult<std::optional<DecodedVersion>> git_show_conflict_stage(Path const& repo, int stage, std::string_view file) {
    // Bounded by the runner's deadline and the reader's bound like every
    // other read of git's; a side the merge has no version of: status 128,
    // git's words for a path not at that stage. Read through cat-file, which
    // never takes its argument for a file to look at (":<stage>:<path>" of a
    // long name is longer than a file name may be).
    git::GitReadOptions options;
    options.answers.assign(std::begin(git::kPathNotAtStage), std::end(git::kPathNotAtStage));
    auto out = TRY(git_changes::answered(
        git::read_git(repo, {"cat-file", "blob", fmt::format(":{}:{}", stage, file)}, options),
        "Couldn't read the versions of that file."));
    // A failing status gets this far when it matches the listed answers, so it means the path has
    // no such stage; other failures have already returned as errors.
    if (out.code != 0) return std::nullopt;
    return decode_conflict_file(out.out);
}

std::vector<int> conflict_stages(std::string_view output) {
    std::vector<int> stages;
    for (auto line : git::split_lines(output)) {
        // An unmerged entry reads "mode id stage", a tab, then the path. Cutting at the tab keeps
        // a path with spaces out of the words, so "100644 <id> 2" before the tab yields 2 whatever
        // the file is called.
        auto head = line.substr(0, line.find('\t'));
        std::vector<std::string_view> words;
        std::size_t i = 0;
        while (i < head.size()) {
            while (i < head.size() && (head[i] == ' ' || head[i] == '\t')) ++i;
            std::size_t j = i;
            while (j < head.size() && head[j] != ' ' && head[j] != '\t') ++j;
            if (j > i) words.push_back(head.substr(i, j - i));
            i = j;
        }
        // Lines that don't have this shape are skipped, so unusable output ends as an empty list,
        // which resolve_conflict_file treats as a changed conflict.
        if (words.size() < 3) continue;
        auto n = git::parse_u32(words[2]);
        if (n && *n <= 255) stages.push_back(static_cast<int>(*n));
    }
    return stages;
}

// Returns the joined path with its last component unresolved. The parent folder must exist,
// because canonical fails otherwise, but the file itself may be missing, so edited text can bring
// back a file that one side deleted.
OpResult<Path> manual_resolution_target(Path const& repo, std::string_view file) {
    std::error_code ec;
    auto root = std::filesystem::canonical(repo, ec);
    if (ec)
        return std::unexpected(conflict_error(GitErrorKind::Unknown,
                                              "Couldn't inspect the project before saving the resolution.",
                                              os_error_text(ec)));
    auto joined = root / Path(file);
    auto outside = [&] {
        return std::unexpected(
            conflict_error(GitErrorKind::InvalidName, "That file isn't part of this project.", std::string(file)));
    };
    if (joined.parent_path().empty()) return outside();
    auto parent = std::filesystem::canonical(joined.parent_path(), ec);
    if (ec)
        return std::unexpected(conflict_error(GitErrorKind::Unknown,
                                              "Couldn't inspect that file before saving the resolution.",
                                              os_error_text(ec)));
    if (!inside(parent, root)) return outside();
    struct stat st {};
    if (::lstat(joined.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return std::unexpected(conflict_error(GitErrorKind::Unknown,
                                              "Resolve this symbolic link in your editor, then refresh Source Control.",
                                              std::string(file)));
    return joined;
}

// Adding the path replaces its unmerged stages in the index with one ordinary entry, which is what
// git counts as resolved.
OpResult<void> stage_resolved(Path const& repo, std::string_view file) {
    // Literal: a conflicted file named like a pattern must not stage others.
    auto run = git::run_git_full(repo, {"--literal-pathspecs", "add", "--", std::string(file)});
    if (!run.success)
        return std::unexpected(conflict_error(GitErrorKind::Unknown, "Couldn't mark the file as resolved.", run.stderr_text));
    return {};
}

OpResult<ConflictFileVersions> conflict_file_versions(Path const& repo, std::string const& file,
                                                      MergeConflictProof const& expected) {
    TRY_VOID(check_file_path(file));
    auto write = git::lock_repo_write(repo);
    auto state = TRY(verify_conflict_proof(repo, expected));
    TRY_VOID(require_conflicted(state, file));
    ConflictFileVersions v;
    v.path = file;
    // The flags belong to the whole record, so one binary or truncated version sets them for the
    // file. A missing version leaves its slot empty and the flags alone, whereas a binary one
    // fills the slot with empty text.
    auto take = [&](std::optional<DecodedVersion> d, std::optional<std::string>& slot) {
        if (!d) return;
        v.binary = v.binary || d->binary;
        v.truncated = v.truncated || d->truncated;
        slot = std::move(d->text);
    };
    // In a merge, stage 2 is the checked-out side, stage 3 the incoming one and stage 1 their
    // common ancestor.
    take(TRY(git_show_conflict_stage(repo, 2, file)), v.ours);
    take(TRY(git_show_conflict_stage(repo, 3, file)), v.theirs);
    take(TRY(git_show_conflict_stage(repo, 1, file)), v.base);
    take(working_tree_version(repo, file), v.merged);
    // The versions come from separate reads, so the proof is checked again to keep a mixture of
    // two states from being returned.
    TRY_VOID(verify_conflict_proof(repo, expected));
    constexpr std::string_view kLabelsFailed = "Couldn't name the sides of the merge.";
    v.ours_label = TRY(git_changes::answered(git_changes::read_checked_out_branch(repo), kLabelsFailed)).value_or("Yours");
    auto name = TRY(git_changes::answered(
        git::read_git_text(repo, {"name-rev", "--name-only", "--refs=refs/heads/*", "MERGE_HEAD"}), kLabelsFailed));
    // name-rev prints "undefined" when no local branch reaches the commit, and the abbreviated id
    // then serves as the label. A branch that has moved on gives a name such as "topic~2".
    if (!name.empty() && name != "undefined") {
        v.theirs_label = std::move(name);
    } else {
        auto id = TRY(git_changes::answered(git::read_git_text(repo, {"rev-parse", "--short", "MERGE_HEAD"}),
                                            kLabelsFailed));
        v.theirs_label = id.empty() ? std::string("Incoming") : std::move(id);
    }
    return v;
}

OpResult<MergeConflictState> resolve_conflict_file(Path const& repo, std::string const& file,
                                                   std::string const& resolution,
                                                   std::optional<std::string> const& content,
                                                   MergeConflictProof const& expected) {
    TRY_VOID(check_file_path(file));
    // Taken before the proof is verified and held until return, so the check, the write and the
    // final reading fall under one reservation.
    auto guard = git::lock_repository_mutation(repo);
    if (!guard)
        return std::unexpected(conflict_error(GitErrorKind::Unknown,
                                              "Couldn't safely reserve this repository for conflict resolution.",
                                              guard.error()));
    auto state = TRY(verify_conflict_proof(repo, expected));
    TRY_VOID(require_conflicted(state, file));
    // Without literal pathspecs, a file named "a*.txt" would also list the stages of other files
    // that match it.
    auto listing = TRY(git_changes::answered(
        git::read_git_output(repo, {"--literal-pathspecs", "ls-files", "-u", "--", file}),
        "Couldn't read that conflict's versions."));
    auto stages = conflict_stages(listing);
    if (stages.empty())
        return std::unexpected(conflict_error(GitErrorKind::StalePreview,
                                              "That conflict changed. Refresh Source Control before resolving it.", file));
    if (resolution == "ours" || resolution == "theirs") {
        bool ours = resolution == "ours";
        int side = ours ? 2 : 3;
        // A missing stage means that side deleted the file. With stages 1 and 3, "theirs" checks
        // out stage 3, while "ours" has no stage 2 to take and removes the file instead.
        if (std::find(stages.begin(), stages.end(), side) != stages.end()) {
            auto run = git::run_git_full(repo, {"--literal-pathspecs", "checkout", ours ? "--ours" : "--theirs", "--", file});
            if (!run.success)
                return std::unexpected(
                    conflict_error(GitErrorKind::Unknown, "Couldn't apply that version of the file.", run.stderr_text));
            // Checking out a side from the index writes the working-tree file but leaves the
            // entries unmerged, so staging has to follow.
            TRY_VOID(stage_resolved(repo, file));
        } else {
            // The removal also clears the path's index entries, so no staging step follows. The
            // force flag is needed because git otherwise refuses to remove a file whose content
            // differs from what it has recorded.
            auto run = git::run_git_full(repo, {"--literal-pathspecs", "rm", "-f", "-q", "--", file});
            if (!run.success)
                return std::unexpected(conflict_error(GitErrorKind::Unknown, "Couldn't remove the file.", run.stderr_text));
        }
    } else if (resolution == "manual") {
        // Absent content is refused, but an empty string is valid and saves an empty file.
        if (!content)
            return std::unexpected(conflict_error(GitErrorKind::Unknown, "Nothing to save - the edited content is missing.",
                                                  "missing manual resolution content"));
        if (content->size() > kMaxConflictBytes)
            return std::unexpected(conflict_error(
                GitErrorKind::Unknown,
                "This resolution is too big to save here - keep one side, or resolve it in your editor.",
                fmt::format("manual resolution payload was {} bytes", content->size())));
        auto target = TRY(manual_resolution_target(repo, file));
        struct stat st {};
        // A file over the limit is shown cut short, so saving text edited from that view would
        // lose the rest. A file that doesn't exist fails stat and goes on to be created.
        if (::stat(target.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kMaxConflictBytes)
            return std::unexpected(conflict_error(
                GitErrorKind::Unknown,
                "This file is too big to hand-edit here - keep one side, or resolve it in your editor.", file));
        // The resolution replaces the file whole (its mode kept), so a crash
        // or a full disk leaves the conflicted file as it was; a link put in
        // its place after the check is refused, never followed. It is saved
        // under git's index lock, as git's own checkout writes: a lock the
        // user's git holds refuses the save, and no git of theirs writes the
        // file meanwhile.
        std::string write_error;
        {
            // The lock lives in this block alone and must be gone before stage_resolved, because
            // git add takes the same index lock and would fail against it. Errors are therefore
            // collected in write_error and reported after the block.
            auto index = git_changes::locate_index(repo);
            auto lock = index ? git_changes::lock_index(*index)
                              : git_changes::TextResult<git_changes::IndexLockGuard>(std::unexpected(index.error()));
            if (!lock) {
                write_error = lock.error();
            } else if (auto folder = DirHandle::open(target.parent_path()); !folder) {
                write_error = folder.error().text();
            } else {
                (void)sweep_stranded_temporaries(*folder);
                if (auto saved = save_file(*folder, target.filename().native(), *content); !saved)
                    write_error = saved.error().text();
            }
        }
        if (!write_error.empty())
            return std::unexpected(conflict_error(GitErrorKind::Unknown, "Couldn't save the edited file.", write_error));
        TRY_VOID(stage_resolved(repo, file));
    } else {
        return std::unexpected(
            conflict_error(GitErrorKind::Unknown, "Pick \"ours\", \"theirs\", or \"manual\".", resolution));
    }
    // Staging changed the index, so the caller's proof no longer matches and the new one replaces
    // it. After the last conflict the merge is still in progress, with an empty file list, since
    // MERGE_HEAD stays until the merge is concluded.
    return stable_conflict_state(repo);
}

}  // namespace ravel::git_conflict
