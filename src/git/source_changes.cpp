/*
 * Lists what changed under an opened directory and ties the full list to a checkout that read the
 * same before and after. The full collection reads branch, HEAD, index listing and snapshot tree,
 * takes the status listing, then reads the four again in reverse order. Only when both sets match
 * does it parse the status and hash the state, and it makes at most three attempts. The light
 * collection reads branch, HEAD and status once. Both begin by finding the directory's prefix in
 * the work tree, which the parser strips from the paths git reports.
 */
#include "git/source_changes.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "core/result.h"
#include "core/text.h"
#include "git/branch_references.h"
#include "git/exit_answers.h"
#include "git/git_read.h"
#include "git/repository_check.h"
#include "git/worktree_snapshot.h"

namespace ravel::git {

namespace {

// 35 printable characters naming the hash, with its version mark, then NUL.
constexpr char kSourceStateLabel[] = "ravelthorn.worktree-source-state.v2";
static_assert(sizeof(kSourceStateLabel) == 36);

constexpr std::string_view kStaleMessage =
    "The source project kept changing while Ravelthorn inspected it. Wait for current file operations to finish, "
    "then try again.";

constexpr std::string_view kSnapshotFailed =
    "Git could not take a snapshot of the source project's working files.";

// A lookup's line: git's text where it exited 0, none where it answered
// that there is none (status 1, quietly: a detached HEAD, no commit yet);
// the error names a run that gave no answer.
std::expected<std::optional<std::string>, std::string> optional_line(std::filesystem::path const& checkout,
                                                                     std::vector<std::string> const& args,
                                                                     std::string_view not_utf8) {
    auto out = read_git(checkout, args, {.answers = {kQuietAbsence}});
    if (!out) return std::unexpected(out.error().message());
    if (out->code != 0) return std::optional<std::string>{};
    if (!is_valid_utf8(out->out)) return std::unexpected(std::string(not_utf8));
    std::string text(trim(out->out));
    if (text.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(text));
}

}  // namespace

// The length before each field keeps the boundaries in the hash: "ab" then "c" differs from "a"
// then "bc". The listings go in as raw bytes, the tree id trimmed, and no branch counts as a field
// of length zero. HEAD's commit id is not an input, so two states that differ only in their commit
// share a hash. Changing the label, the field order or the length format changes the result for
// the same state.
std::string source_state_sha(std::string_view index_listing, std::string_view status_listing,
                             std::string_view snapshot_tree, std::optional<std::string_view> branch) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx, kSourceStateLabel, sizeof(kSourceStateLabel));
    auto field = [&](std::string_view bytes) {
        unsigned char len[8];
        std::uint64_t n = bytes.size();
        // Fills the eight bytes from the last to the first, so the length is big-endian on every
        // machine: 258 gives six zero bytes, then 1 and 2.
        for (int i = 7; i >= 0; --i, n >>= 8) len[i] = static_cast<unsigned char>(n & 0xff);
        EVP_DigestUpdate(ctx, len, sizeof len);
        EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
    };
    field(index_listing);
    field(status_listing);
    field(trim(snapshot_tree));
    field(branch.value_or(std::string_view{}));
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx, digest, &size);
    EVP_MD_CTX_free(ctx);
    std::string hex;
    hex.reserve(64);
    // Two digits for each byte keep leading zeros (10 becomes "0a"), so the 32 bytes give 64
    // characters.
    for (unsigned i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// The output is neither trimmed nor checked for UTF-8, so NUL separators and odd file names reach
// the parser and the hash as git wrote them.
std::expected<std::string, std::string> git_stdout_required(std::filesystem::path const& checkout,
                                                            std::vector<std::string> const& args) {
    auto out = read_git_output(checkout, args);
    if (!out) return std::unexpected(out.error().message());
    return std::move(*out);
}

std::expected<std::optional<std::string>, std::string> worktree_source_branch(std::filesystem::path const& checkout) {
    auto ref = TRY(optional_line(checkout, {"symbolic-ref", "-q", "HEAD"}, "Git branch is not valid UTF-8"));
    return branch_of_ref(ref);
}

std::expected<std::optional<std::string>, std::string> worktree_source_head_sha(
    std::filesystem::path const& checkout) {
    // An unborn branch has no commit to verify, while symbolic-ref still names it: before the
    // first commit the branch is set and this is none.
    return optional_line(checkout, {"rev-parse", "--verify", "-q", "HEAD"}, "Git HEAD is not valid UTF-8");
}

// Strips the prefix as plain bytes, which is sound because git ends it with a slash: under "app/",
// "app/src/a.c" becomes "src/a.c" and "apple/x" is refused. An empty prefix means the directory is
// the top of the work tree.
std::expected<std::string, std::string> project_relative_git_path(std::string_view git_path, std::string_view prefix) {
    if (!prefix.empty()) {
        if (!git_path.starts_with(prefix))
            return std::unexpected(std::string("Git reported a changed path outside the opened project"));
        git_path.remove_prefix(prefix.size());
    }
    if (git_path.empty() || git_path.front() == '/')
        return std::unexpected(std::string("Git reported an invalid project-relative path"));
    if (!is_valid_utf8(git_path)) return std::unexpected(std::string("A changed Git path is not valid UTF-8"));
    std::size_t start = 0;
    while (true) {
        std::size_t slash = git_path.find('/', start);
        std::string_view part =
            git_path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // Whole components are compared, so ".gitignore" passes where ".git" does not. A doubled
        // or trailing slash leaves an empty component and is refused too.
        if (part.empty() || part == "." || part == ".." || part == ".git")
            return std::unexpected(std::string("Git reported an unsafe project-relative path"));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return std::string(git_path);
}

std::expected<ParsedSourceChanges, std::string> parse_worktree_source_changes(std::string_view listing,
                                                                              std::string_view prefix) {
    using Status = WorktreeSourceChangeStatus;
    ParsedSourceChanges out;
    // Split at NUL, skipping empty pieces.
    std::vector<std::string_view> pieces;
    // A listing that ends in NUL leaves start equal to its size; the last piece is then empty, is
    // dropped, and the loop breaks.
    for (std::size_t start = 0; start <= listing.size();) {
        std::size_t at = listing.find('\0', start);
        std::string_view p = listing.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
        if (!p.empty()) pieces.push_back(p);
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    auto saturating_inc = [](std::uint64_t& v) {
        if (v != UINT64_MAX) ++v;
    };
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::string_view entry = pieces[i];
        // An entry is two status columns, a space and the path. One of exactly three bytes passes
        // here and fails later as an empty path.
        if (entry.size() < 3 || entry[2] != ' ')
            return std::unexpected(std::string("Git returned malformed porcelain status output"));
        char x = entry[0], y = entry[1];
        // Ignored entries are left out before their path is checked, and they enter neither count.
        if (x == '!' && y == '!') continue;
        Status status;
        // The order of the tests decides mixed columns. Conflicts come first, as "AA" and "DD"
        // would otherwise read as added and deleted; a rename or copy wins over a later edit. Then
        // the working tree's A or D beats the index: "AD" is Deleted, while "AM" falls through to
        // Added.
        if (x == '?' && y == '?')
            status = Status::Untracked;
        else if (x == 'U' || y == 'U' || (x == 'A' && y == 'A') || (x == 'D' && y == 'D'))
            status = Status::Unmerged;
        else if (x == 'R' || y == 'R')
            status = Status::Renamed;
        else if (x == 'C' || y == 'C')
            status = Status::Copied;
        else if (y == 'A')
            status = Status::Added;
        else if (y == 'D')
            status = Status::Deleted;
        else if (x == 'A')
            status = Status::Added;
        else if (x == 'D')
            status = Status::Deleted;
        else if (x == 'T' || y == 'T')
            status = Status::TypeChanged;
        else if (x == 'M' || x == 'm' || y == 'M' || y == 'm' || y == '?')
            status = Status::Modified;
        else
            return std::unexpected(fmt::format("Git reported an unsupported worktree status: {}{}", x, y));

        WorktreeSourceChange change;
        change.path = TRY(project_relative_git_path(entry.substr(3), prefix));
        // With -z the old path follows as a piece of its own: "R  b.txt", then "a.txt", gives path
        // b.txt and previous path a.txt. Taking it advances i; left in place, it would be read as
        // the next status entry.
        if (x == 'R' || y == 'R' || x == 'C' || y == 'C') {
            if (i + 1 >= pieces.size())
                return std::unexpected(std::string("Git omitted the previous path for a rename or copy"));
            change.previous_path = TRY(project_relative_git_path(pieces[++i], prefix));
        }
        bool untracked = status == Status::Untracked;
        change.kind = untracked ? WorktreeSourceChangeKind::Untracked : WorktreeSourceChangeKind::Tracked;
        change.status = status;
        // The first column is the index, the second the working tree, so "MM" sets both flags. An
        // untracked file has '?' in both and counts as unstaged only.
        change.staged = !untracked && x != ' ';
        change.unstaged = y != ' ';
        saturating_inc(untracked ? out.untracked : out.tracked);
        // Entries past the limit are still parsed and counted, so a bad path among them still
        // fails the listing.
        if (out.changes.size() < kMaxSourceChanges) out.changes.push_back(std::move(change));
    }
    std::uint64_t total = out.tracked + out.untracked;
    // An unsigned sum that wraps is smaller than either operand; it is held at the maximum
    // instead.
    if (total < out.tracked) total = UINT64_MAX;
    out.truncated = total > kMaxSourceChanges;
    return out;
}

namespace {

// The start shared by both collections: nothing when the directory is not
// in a work tree, else the prefix of the opened directory. A repository
// whose reads are refused (by git itself, or by the read guard) is no
// repository without changes: the reason is the answer.
std::expected<std::optional<std::string>, std::string> opened_prefix(std::filesystem::path const& checkout) {
    // Only git's own words say that the folder is in no repository; one
    // that is not there is no answer, as any run that gave none.
    auto inside = read_git(checkout, {"rev-parse", "--is-inside-work-tree"}, {.answers = {kNotARepository}});
    if (!inside) {
        if (auto refused = refused_repository(inside.error())) return std::unexpected(std::move(*refused));
        return std::unexpected(inside.error().message());
    }
    // Inside a git folder the run exits 0 but prints "false", which also counts as no work tree.
    if (inside->code != 0 || inside->text() != "true") return std::optional<std::string>{};
    // Only line ends are removed, since a full trim would eat a leading space of a directory name
    // and the prefix would no longer match.
    std::string prefix = TRY(git_stdout_required(checkout, {"rev-parse", "--show-prefix"}));
    while (!prefix.empty() && (prefix.back() == '\n' || prefix.back() == '\r')) prefix.pop_back();
    return std::optional<std::string>(std::move(prefix));
}

// Status, index listing and snapshot all take the pathspec "." so that they cover the same
// directory; narrowing one alone would let changes slip past the comparison.
std::vector<std::string> const kSourceStatusArgs = {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--", "."};
std::vector<std::string> const kIndexArgs = {"ls-files", "--stage", "-z", "--", "."};
std::vector<std::string> const kSnapshotAddArgs = {"add", "-A", "--", "."};

// Sets only what the listing tells. The commit, branch and proof values stay none until the caller
// fills them in.
WorktreeSourceChanges fill(ParsedSourceChanges parsed) {
    WorktreeSourceChanges r;
    r.is_git_repo = true;
    r.changes = std::move(parsed.changes);
    r.tracked_count = parsed.tracked;
    r.untracked_count = parsed.untracked;
    r.total_count = parsed.tracked + parsed.untracked < parsed.tracked ? UINT64_MAX : parsed.tracked + parsed.untracked;
    r.truncated = parsed.truncated;
    return r;
}

}  // namespace

std::expected<WorktreeSourceChanges, std::string> collect_worktree_source_changes(
    std::filesystem::path const& checkout) {
    auto prefix = TRY(opened_prefix(checkout));
    if (!prefix) return WorktreeSourceChanges{};
    // A look that kept changing is asked again; the last attempt tells why
    // there is no answer.
    std::string_view why = kStaleMessage;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Set anew on each attempt, so a snapshot that fails leaves this reason and a mismatch
        // replaces it below. Two mismatches followed by a failed snapshot report the snapshot.
        // Other failed runs return at once and are not retried.
        why = kSnapshotFailed;
        auto branch_before = TRY(worktree_source_branch(checkout));
        auto head_before = TRY(worktree_source_head_sha(checkout));
        auto index_before = TRY(git_stdout_required(checkout, kIndexArgs));
        auto snap_before = snapshot_working_tree_with_add_args(checkout, kSnapshotAddArgs);
        if (!snap_before) continue;
        auto status = TRY(git_stdout_required(checkout, kSourceStatusArgs));
        auto snap_after = snapshot_working_tree_with_add_args(checkout, kSnapshotAddArgs);
        if (!snap_after) continue;
        auto index_after = TRY(git_stdout_required(checkout, kIndexArgs));
        auto head_after = TRY(worktree_source_head_sha(checkout));
        auto branch_after = TRY(worktree_source_branch(checkout));
        why = kStaleMessage;
        // Branch and HEAD are compared separately because switching to another branch at the same
        // commit moves only the first.
        if (branch_before != branch_after || head_before != head_after || index_before != index_after ||
            *snap_before != *snap_after)
            continue;
        // Must run before the moves below, which empty the branch and snapshot strings it reads.
        std::string state = source_state_sha(index_before, status, *snap_before,
                                             branch_before ? std::optional<std::string_view>(*branch_before)
                                                           : std::nullopt);
        auto parsed = TRY(parse_worktree_source_changes(status, *prefix));
        WorktreeSourceChanges r = fill(std::move(parsed));
        r.head_sha = std::move(head_before);
        r.source_branch = std::move(branch_before);
        r.source_snapshot_sha = std::move(*snap_before);
        r.source_state_sha = std::move(state);
        return r;
    }
    return std::unexpected(std::string(why));
}

// Nothing is read twice here, so branch, HEAD and status may describe different moments if the
// project changes meanwhile.
std::expected<WorktreeSourceChanges, std::string> collect_worktree_source_changes_light(
    std::filesystem::path const& checkout) {
    auto prefix = TRY(opened_prefix(checkout));
    if (!prefix) return WorktreeSourceChanges{};
    auto branch = TRY(worktree_source_branch(checkout));
    auto head = TRY(worktree_source_head_sha(checkout));
    auto status = TRY(git_stdout_required(checkout, kSourceStatusArgs));
    auto parsed = TRY(parse_worktree_source_changes(status, *prefix));
    WorktreeSourceChanges r = fill(std::move(parsed));
    r.head_sha = std::move(head);
    r.source_branch = std::move(branch);
    return r;
}

}  // namespace ravel::git
