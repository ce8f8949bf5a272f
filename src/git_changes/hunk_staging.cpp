/*
 * Applies one reviewed hunk to the index, or takes it out, without trusting the diff the user saw.
 * The hunk is found again by its id in a fresh diff, applied to a private index, and published
 * once the repository still matches the expected proof. After publication HEAD, the working tree
 * and the index are read again, and a mismatch goes through the publication's error path. The
 * state latest runs through all of it: each stable reading starts from the one before and replaces
 * it. The order of the checks decides which refusal the user sees, so moving one changes the
 * answer.
 */
#include "git_changes/hunk_staging.h"

#include <future>
#include <optional>

#include <fmt/format.h>

#include "core/result.h"
#include "core/text.h"
#include "git/kept_readings.h"
#include "git_changes/change_diff.h"
#include "git_changes/index_publication.h"
#include "git_changes/path_staging.h"
#include "git_changes/proof_readings.h"

namespace ravel::git_changes {

using git::GitErrorKind;

namespace {

// Judges the shape alone, before any diff is read; whether such a hunk exists is settled by the
// matching loop in mutate_git_hunk.
bool is_hex_digest(std::string_view id) {
    if (id.size() != 64) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// Gives a missing HEAD a printable form, so the mismatch text can show it beside a commit id.
std::string head_form(std::optional<std::string> const& head) { return optional_debug_form(head); }

}  // namespace

OpResult<git::GitOpResult> mutate_git_hunk(Path const& repo, std::string const& path, std::string const& hunk_id,
                                           GitStateProof const& expected, bool stage, KeptReadings* kept) {
    // The reservation lives in guard until the function returns, so it covers the readings, the
    // publication and the reading of the result.
    auto guard = TRY(reserve_repository(repo));
    TRY_VOID(validate_relative_path(path));
    if (!is_hex_digest(hunk_id))
        return std::unexpected(git_error(GitErrorKind::InvalidName,
                                         "That hunk identity is invalid. Refresh the diff and try again.",
                                         "hunk id must be a 64-character SHA-256 hex digest"));
    // The file's diff is read, and its shape judged, while the snapshot's
    // second reading is taken; the outcome of the accepted attempt is used
    // once its proof and file list are checked.
    GitChangeArea area = stage ? GitChangeArea::Unstaged : GitChangeArea::Staged;
    // Holds failures as values instead of returning them, because the diff is read before the
    // proof is checked and a stale proof has to be reported first.
    struct FileDiff {
        OpResult<std::string> raw;
        OpResult<std::optional<std::string>> unsupported = std::nullopt;
    };
    std::optional<FileDiff> file_diff;
    // May run for more than one attempt at the snapshot. It clears the former outcome first, so an
    // attempt that does not list the file cannot leave the diff of an earlier one behind.
    auto read_file_diff = [&](std::vector<GitChangeFile> const& files) {
        file_diff.reset();
        auto listed = changed_file(files, path);
        if (!listed) return;
        FileDiff d{raw_change_diff(repo, listed->path, area, *listed, files), std::nullopt};
        if (d.raw)
            d.unsupported = hunk_unsupported_reason(repo, *listed, area, *d.raw, diff_is_binary(*d.raw),
                                                    d.raw->size() > kMaxDiffBytes);
        file_diff = std::move(d);
    };
    // Each later proof starts from the reading before it: a second look at
    // the working tree then compares with the first instead of building the
    // snapshot again when nothing changed.
    auto [snapshot, latest] = TRY(read_changes(repo, false, kept, read_file_diff));
    // Checked before anything about the file, so an outdated view is reported as stale and not as
    // a missing path or hunk.
    TRY_VOID(verify_proof(snapshot.proof, expected));
    auto change = TRY(changed_file(snapshot.files, path));
    // Covers the case where the callback left nothing. The lookup above has just found the path in
    // these same files, so this call does fill file_diff and the dereference below is valid.
    if (!file_diff) read_file_diff(snapshot.files);
    // A failed diff returns here; unsupported is worked out only from a diff that was read, so its
    // value has no meaning before this line.
    auto raw = TRY(std::move(file_diff->raw));
    if (auto reason = TRY(std::move(file_diff->unsupported)))
        return std::unexpected(git_error_with_files(GitErrorKind::InvalidName, std::move(*reason),
                                                    "unsupported partial-index file shape", {path}));
    auto prepared_hunks = prepare_text_hunks(area, change.path, raw);
    if (auto* reason = std::get_if<std::string>(&prepared_hunks))
        return std::unexpected(git_error_with_files(GitErrorKind::InvalidName, std::move(*reason),
                                                    "unsupported or malformed unified diff", {path}));
    PreparedGitHunk const* hunk = nullptr;
    int matches = 0;
    // Runs to the end instead of stopping at the first match, since two hunks with one id must be
    // refused: with matches at 2 there is no telling which was meant. hunk points into
    // prepared_hunks, which therefore has to stay unmoved until the patch has been used.
    for (auto const& h : std::get<std::vector<PreparedGitHunk>>(prepared_hunks)) {
        if (h.hunk.id != hunk_id) continue;
        ++matches;
        hunk = &h;
    }
    if (matches == 0)
        return std::unexpected(git_error_with_files(GitErrorKind::StalePreview,
                                                    "That hunk changed after you reviewed it. Refresh the diff and try again.",
                                                    "submitted hunk id is absent from the recomputed diff", {path}));
    if (matches > 1)
        return std::unexpected(git_error_with_files(GitErrorKind::StalePreview,
                                                    "That hunk identity is ambiguous. Refresh the diff before continuing.",
                                                    "multiple recomputed hunks matched one submitted identity", {path}));

    // Replaces latest and then demands that the whole proof, index included, equals the expected
    // one, so it can serve only before publication. The first call runs on another thread and
    // writes latest; this thread must leave latest alone until get() has returned.
    auto stable_matches = [&]() -> OpResult<void> {
        latest = TRY(stable_state_reading(repo, &latest));
        if (!(latest.proof == expected))
            return std::unexpected(git_error(GitErrorKind::StalePreview, std::string(kStaleProofMessage)));
        return {};
    };
    // The stable reading runs beside the capture of the index and the
    // preparation of the private one, which write nothing the repository
    // uses; a refusal of the reading comes first, as if it had run before.
    auto stable_before_prepare = std::async(std::launch::async, stable_matches);
    // The failure is held back and not returned here, so that a refusal from the reading on the
    // other thread can come first.
    auto captured = IndexSnapshot::capture(repo);
    std::optional<TextResult<PreparedIndex>> preparing;
    if (captured) preparing = prepare_expected_hunk_index(repo, *captured, hunk->patch, !stage);
    TRY_VOID(stable_before_prepare.get());
    auto snapshot_index = TRY(std::move(captured));
    // preparing is filled whenever the capture succeeded, and a failed capture has returned on the
    // line above, so it holds a value here.
    auto prepared = std::move(*preparing);
    if (!prepared)
        return std::unexpected(git_error_with_files(
            GitErrorKind::Unknown, "Git couldn't safely prepare that hunk. The staged-file selection was not changed.",
            prepared.error(), {path}));
    // The capture ran beside the stable reading, so a matching proof does not show that the
    // captured bytes were the reviewed ones; the tree ids are compared for that.
    if (prepared->captured_tree != expected.index_tree_sha)
        return std::unexpected(git_error_with_files(
            GitErrorKind::StalePreview,
            "The staged-file selection changed after you reviewed this hunk. Refresh Git and try again.",
            fmt::format("captured index tree {} did not match reviewed index tree {}", prepared->captured_tree,
                        expected.index_tree_sha),
            {path}));
    // Equal trees mean the patch had no effect; publishing would report a staged hunk although
    // nothing had moved.
    if (prepared->prepared_tree == prepared->captured_tree)
        return std::unexpected(git_error_with_files(
            GitErrorKind::Unknown,
            "Git prepared the hunk without changing the staged-file selection. Refresh Git and try again.",
            "the prepared index tree is identical to the captured index tree", {path}));
    // The first check ran while the private index was being made. This one covers changes made
    // since, and stands directly before the publication to keep the gap short.
    TRY_VOID(stable_matches());

    // From here on the index is published, so a failed verification must go through
    // hunk_error_after_index_publication and not return a plain error, which would leave the new
    // index without that handling.
    auto publication = TRY(publish_expected_index_with(snapshot_index, *prepared));
    constexpr std::string_view kChangedWhileApplying =
        "The repository changed while the hunk was being applied. The previous staged-file selection was restored; "
        "refresh and review the diff again.";
    // Reads HEAD and the working tree without the index, which now differs from the expected proof
    // on purpose.
    auto head_tree = stable_head_worktree_reading(repo, &latest);
    if (!head_tree)
        return std::unexpected(hunk_error_after_index_publication(
            publication, GitErrorKind::Unknown,
            "The hunk was applied, but Ravelthorn couldn't verify the result. The previous staged-file selection was "
            "restored.",
            head_tree.error().raw));
    auto verified = publication.verified_tree_sha(repo);
    if (!verified)
        return std::unexpected(hunk_error_after_index_publication(publication, GitErrorKind::StalePreview,
                                                                  std::string(kChangedWhileApplying), verified.error()));
    // References into head_tree, whose contents are moved into kept further down; they must not be
    // used after that.
    auto const& head = head_tree->proof.head_sha;
    auto const& worktree = head_tree->proof.working_tree_sha;
    // HEAD and the working tree are held to the reviewed state, the index to the published one. If
    // the reviewed index tree was A and the prepared one B, verified has to be B, and finding A
    // here is a mismatch.
    if (head != expected.head_sha || worktree != expected.working_tree_sha || *verified != publication.expected_tree)
        return std::unexpected(hunk_error_after_index_publication(
            publication, GitErrorKind::StalePreview, std::string(kChangedWhileApplying),
            fmt::format("expected HEAD {}, worktree {}, and index {}; found HEAD {}, worktree {}, and index {}",
                        head_form(expected.head_sha), expected.working_tree_sha, publication.expected_tree,
                        head_form(head), worktree, *verified)));
    {
        // Ending the publication removes the lock before the result is read.
        IndexPublication done = std::move(publication);
    }
    // The working tree is as the last verification read it; the next
    // command's first look starts from that reading.
    if (kept) kept->keep(repo, {std::move(head_tree->proof.head_sha), std::move(head_tree->worktree)});
    return successful_index_result(repo, fmt::format("{} one hunk in {}.", stage ? "Staged" : "Unstaged", path));
}

}  // namespace ravel::git_changes
