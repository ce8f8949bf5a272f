#include "git_changes/discard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include <spdlog/spdlog.h>

#include "core/dir_handle.h"
#include "core/fs.h"
#include "core/proven_swap.h"
#include "core/result.h"
#include "core/temporary_files.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "git/exit_answers.h"
#include "git/git_read.h"
#include "git/repository_check.h"
#include "git/users_hand.h"
#include "git/write_intent.h"
#include "git_changes/digest.h"
#include "git_changes/git_answers.h"
#include "git_changes/index_files.h"
#include "git_changes/index_publication.h"
#include "git_changes/path_staging.h"
#include "json/members.h"

namespace ravel::git_changes {

using git::GitErrorKind;

namespace {

// Whether inner equals root or lies below it, by whole components.
bool within_root(Path const& inner, Path const& root) {
    auto i = inner.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++i) {
        if (r->empty()) continue;
        if (i == inner.end() || *i != *r) return false;
    }
    return true;
}

OpResult<void> refuse_conflicted(GitChangeFile const& entry) {
    if (!entry.conflicted) return {};
    return std::unexpected(git_error_with_files(GitErrorKind::MergeConflict,
                                                "Resolve or abort the merge before discarding this file.", {},
                                                {utf8_lossy(entry.path)}));
}

git::GitOpError only_unstaged(std::string const& path) {
    return git_error_with_files(GitErrorKind::StalePreview, "Only unstaged working-tree changes can be discarded here.",
                                {}, {path});
}

}  // namespace

OpResult<Path> resolve_untracked_target(Path const& repo, std::string_view path) {
    std::error_code ec;
    auto root = std::filesystem::canonical(repo, ec);
    if (ec) return std::unexpected(git_error(GitErrorKind::Unknown, "Couldn't verify the repository path.", os_error_text(ec)));
    auto target = repo / Path(path);
    auto parent = target.parent_path();
    if (parent.empty() || !target.has_filename())
        return std::unexpected(git_error(GitErrorKind::InvalidName, "The selected file path is invalid.", std::string(path)));
    auto canonical_parent = std::filesystem::canonical(parent, ec);
    if (ec) return std::unexpected(git_error(GitErrorKind::Unknown, "Couldn't verify the selected file.", os_error_text(ec)));
    if (!within_root(canonical_parent, root))
        return std::unexpected(
            git_error(GitErrorKind::InvalidName, "The selected file is outside this repository.", std::string(path)));
    return target;
}

OpResult<DiscardTargetIdentity> discard_target_identity_at(Path const& target, std::string_view path) {
    std::vector<std::string> files{std::string(path)};
    struct stat first {};
    if (::lstat(target.c_str(), &first) != 0)
        return std::unexpected(git_error(GitErrorKind::StalePreview,
                                         "The untracked file changed or disappeared. Refresh Git and try again.",
                                         os_error_text(errno)));
    DiscardTargetIdentity id;
    id.mode = first.st_mode;
    Sha256 digest;
    if (S_ISLNK(first.st_mode)) {
        std::string link(static_cast<std::size_t>(first.st_size) + 1, '\0');
        for (;;) {
            ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
            if (n < 0)
                return std::unexpected(git_error_with_files(
                    GitErrorKind::StalePreview,
                    "The untracked link changed or couldn't be read. Refresh Git and try again.", os_error_text(errno),
                    files));
            if (static_cast<std::size_t>(n) < link.size()) {
                link.resize(static_cast<std::size_t>(n));
                break;
            }
            link.resize(link.size() * 2);
        }
        digest.update(link);
        id.byte_length = link.size();
        id.file_type = DiscardTargetFileType::Symlink;
    } else if (S_ISREG(first.st_mode)) {
        auto unreadable = [&](int err) {
            return std::unexpected(git_error_with_files(
                GitErrorKind::StalePreview, "The untracked file changed or couldn't be read. Refresh Git and try again.",
                os_error_text(err), files));
        };
        int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return unreadable(errno);
        UniqueFd owned(fd);
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR) continue;
                return unreadable(errno);
            }
            digest.update(std::string_view(buf, static_cast<std::size_t>(n)));
            id.byte_length += static_cast<std::uint64_t>(n);
        }
        id.file_type = DiscardTargetFileType::RegularFile;
    } else {
        return std::unexpected(git_error_with_files(GitErrorKind::InvalidName,
                                                    "Only regular untracked files and symbolic links can be discarded here.",
                                                    "unsupported untracked filesystem entry", files));
    }
    struct stat second {};
    if (::lstat(target.c_str(), &second) != 0)
        return std::unexpected(git_error_with_files(GitErrorKind::StalePreview,
                                                    "The untracked file changed or disappeared. Refresh Git and try again.",
                                                    os_error_text(errno), files));
    if (second.st_mode != first.st_mode)
        return std::unexpected(git_error_with_files(
            GitErrorKind::StalePreview, "The untracked file changed while it was being verified. Refresh Git and try again.",
            "file type or mode changed during target identity capture", files));
    id.content_sha256 = digest.hex();
    return id;
}

OpResult<DiscardTargetIdentity> discard_target_identity(Path const& repo, std::string_view path) {
    auto target = TRY(resolve_untracked_target(repo, path));
    return discard_target_identity_at(target, path);
}

namespace {

// The write of a discard is recorded before anything leaves the file's name:
// the target, the private folder beside it where what left waits, and what
// the recovery needs to judge what it finds there.
constexpr std::string_view kDiscardIntent = "discardPath";

git::GitOpError untracked_changed(std::string const& path, std::string detail = {}) {
    std::string raw = "untracked target identity no longer matches the discard preview";
    if (!detail.empty()) raw += "; " + detail;
    return git_error_with_files(
        GitErrorKind::StalePreview,
        "The untracked file changed after you reviewed it. Refresh Git and confirm the current file before deleting it.",
        std::move(raw), {path});
}

git::GitOpError tracked_changed(std::string const& path, std::string detail = {}) {
    return git_error_with_files(GitErrorKind::StalePreview, std::string(kStaleProofMessage), std::move(detail), {path});
}

std::string kept_detail(Path const& dir, std::string const& name) {
    return fmt::format("the file found there was kept as {}", path_text(dir / name));
}

// A swap's detail followed by what the file system lacked and what was used
// instead.
std::string with_fallbacks(std::string detail, SwapReport const& report) {
    if (report.fallbacks.empty()) return detail;
    return detail.empty() ? report.fallbacks : detail + "; " + report.fallbacks;
}

void log_fallbacks(std::string_view path, SwapReport const& report) {
    if (!report.fallbacks.empty()) spdlog::info("[git-changes] discarded {}: {}", path, report.fallbacks);
}

// Git's own lock of the index, held while the file moves: no git command of
// the user's writes the index or the working tree meanwhile, and a lock git
// holds (a commit waiting in its editor) refuses the discard and stays, as it
// refuses git's own restore.
OpResult<IndexLockGuard> hold_index_lock(Path const& repo, std::string_view message) {
    auto index = locate_index(repo);
    if (!index) return std::unexpected(git_error(GitErrorKind::Unknown, std::string(message), index.error()));
    auto lock = lock_index(*index);
    if (!lock) return std::unexpected(git_error(GitErrorKind::Unknown, std::string(message), lock.error()));
    return std::move(*lock);
}

// The identity of the untracked entry at a place, as the preview took it.
bool untracked_identity_is(EntryPlace const& place, std::string_view path, DiscardTargetIdentity const& expected) {
    auto fresh = discard_target_identity_at(place.dir.path() / place.name, path);
    return fresh && *fresh == expected;
}

// A tracked file as the reviewed working tree holds it: its mode and blob.
struct ReviewedFile {
    std::string mode;
    std::string blob;
};

// The entry of path in tree ("ls-tree -z"); none when the tree has none.
std::expected<std::optional<ReviewedFile>, std::string> tree_entry(Path const& repo, std::string const& tree,
                                                                 std::string const& path) {
    auto out = git::read_git_output(repo, {"--literal-pathspecs", "ls-tree", "-z", tree, "--", path});
    if (!out) return std::unexpected(out.error().message());
    if (out->empty()) return std::nullopt;
    // "<mode> SP <type> SP <object> TAB <path> NUL"
    auto const space = out->find(' ');
    auto const second = out->find(' ', space + 1);
    auto const tab = out->find('\t');
    if (space == std::string::npos || second == std::string::npos || tab == std::string::npos || tab < second)
        return std::unexpected(fmt::format("unexpected listing of {}", debug_quote(path)));
    return ReviewedFile{out->substr(0, space), out->substr(second + 1, tab - second - 1)};
}

// Whether the entry at a place is the reviewed file of path: the same kind,
// the same blob as git makes of it at path, and (where git records it) the
// same executable bit. No answer where git gave none for the blob.
git::GitRead<bool> is_reviewed_file(Path const& repo, std::string const& path, ReviewedFile const& reviewed,
                                    bool file_mode, EntryPlace const& place) {
    struct stat st {};
    if (::fstatat(place.dir.fd(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    auto const full = place.dir.path() / place.name;
    std::vector<std::string> args;
    git::GitReadOptions options;
    if (reviewed.mode == "120000") {
        if (!S_ISLNK(st.st_mode)) return false;
        std::error_code ec;
        auto link = std::filesystem::read_symlink(full, ec);
        if (ec) return false;
        options.input = link.native();
        args = {"hash-object", "--no-filters", "--stdin"};
    } else if (reviewed.mode == "100644" || reviewed.mode == "100755") {
        if (!S_ISREG(st.st_mode)) return false;
        if (file_mode && ((st.st_mode & S_IXUSR) != 0) != (reviewed.mode == "100755")) return false;
        args = {"hash-object", "--path=" + path, "--", full.string()};
    } else {
        return false;
    }
    auto blob = git::read_git_text(repo, args, options);
    if (!blob) return std::unexpected(std::move(blob.error()));
    return *blob == reviewed.blob;
}

// A judge of whether an entry is the reviewed file that takes a blob git gave
// no answer for as not the reviewed one (the entry stays), and keeps why.
struct ReviewedFileJudge {
    std::optional<git::GitNoAnswer> unanswered;

    EntryJudge judge(Path const& repo, std::string const& path, std::optional<ReviewedFile> const& reviewed,
                     bool file_mode) {
        return [this, &repo, &path, &reviewed, file_mode](EntryPlace const& p) {
            if (!reviewed) return false;
            auto is = is_reviewed_file(repo, path, *reviewed, file_mode, p);
            if (is) return *is;
            unanswered = std::move(is.error());
            return false;
        };
    }
};

// What a file left under a private name is known by: the replacement this
// write made, while nobody wrote to it.
struct FileStamp {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(FileStamp const&) const = default;
};

std::optional<FileStamp> stamp_of(EntryPlace const& place) {
    struct stat st {};
    if (::fstatat(place.dir.fd(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

Json stamp_json(FileStamp const& s) {
    return Json{{"device", s.device}, {"inode", s.inode}, {"size", s.size}, {"mtimeNs", s.mtime_ns}};
}

std::optional<FileStamp> stamp_from(Json const& j) {
    if (!j.is_object()) return std::nullopt;
    auto num = [&](char const* key) -> std::optional<Json> {
        auto it = j.find(key);
        if (it == j.end() || !it->is_number_integer()) return std::nullopt;
        return *it;
    };
    auto d = num("device"), i = num("inode"), z = num("size"), m = num("mtimeNs");
    if (!d || !i || !z || !m) return std::nullopt;
    return FileStamp{d->get<std::uint64_t>(), i->get<std::uint64_t>(), z->get<std::uint64_t>(), m->get<std::int64_t>()};
}

// Whether the repository records the executable bit (core.filemode, true
// where it is not set: status 1, no words).
git::GitRead<bool> file_mode_recorded(Path const& repo) {
    auto set = git::read_git_lookup(repo, {"config", "--type=bool", "--get", "core.filemode"}, git::kQuietAbsence);
    if (!set) return std::unexpected(std::move(set.error()));
    return *set != "false";
}

// The private place of what leaves target: the replacement's, or for a
// removal the one entry of the folder.
std::string const kAsideName = "entry";

}  // namespace

OpResult<void> remove_confirmed_untracked(Path const& repo, std::string_view path,
                                          DiscardTargetIdentity const& expected) {
    auto target = TRY(resolve_untracked_target(repo, path));
    auto fresh = TRY(discard_target_identity_at(target, path));
    if (!(fresh == expected)) return std::unexpected(untracked_changed(std::string(path)));
    constexpr std::string_view kRemovalFailed = "Couldn't delete the untracked file.";
    auto removal_failed = [&](std::string const& why) {
        return std::unexpected(git_error(GitErrorKind::Unknown, std::string(kRemovalFailed), why));
    };
    auto const index_lock = TRY(hold_index_lock(repo, kRemovalFailed));
    // What leaves the target waits in a private folder beside it, so the
    // swap stays on one file system.
    auto const folder_path = target.parent_path() / temporary_name_for("ravelthorn-discard");
    auto intent = git::WriteIntent::begin(kDiscardIntent, repo,
                                          {{"kind", "delete"},
                                           {"path", std::string(path)},
                                           {"target", path_text(target)},
                                           {"folder", path_text(folder_path)},
                                           {"identity", json::write(expected)}});
    if (!intent) return std::unexpected(std::move(intent.error()));
    auto const folder = TemporaryFolder::make(folder_path);
    if (!folder) return removal_failed(fmt::format("couldn't create {}: {}", path_text(folder_path), folder.error().text()));
    auto dir = DirHandle::open(target.parent_path());
    auto aside_dir = DirHandle::open(folder_path);
    if (!dir || !aside_dir) return removal_failed((dir ? aside_dir.error() : dir.error()).text());
    // The file moves aside first and is judged where it then stands: one the
    // user saved anew right before goes back under its name.
    auto report = remove_if_reviewed(EntryPlace{*dir, target.filename().native()}, EntryPlace{*aside_dir, kAsideName},
                                     [&](EntryPlace const& p) { return untracked_identity_is(p, path, expected); });
    if (!report) return removal_failed(report.error().text());
    if (report->outcome == SwapReport::Outcome::Refused)
        return std::unexpected(untracked_changed(std::string(path), with_fallbacks({}, *report)));
    if (report->outcome == SwapReport::Outcome::KeptAside)
        return std::unexpected(untracked_changed(
            std::string(path), with_fallbacks(kept_detail(target.parent_path(), report->kept_name), *report)));
    log_fallbacks(path, *report);
    return {};
}

namespace {

constexpr std::string_view kRestoreFailed = "Couldn't discard the selected working-tree changes.";

git::GitOpError restore_failed(std::string raw) {
    return git_error(GitErrorKind::Unknown, std::string(kRestoreFailed), std::move(raw));
}

// Puts the index's version of a tracked file at its path, in exchange for the
// file the reviewed working tree held there: the index's version is written
// by git beside it under a private name, the two are exchanged, and the file
// that left is proven to be the reviewed one; a file saved anew meanwhile
// goes back, and the index's version goes.
OpResult<void> restore_reviewed_file(Path const& repo, std::string const& path, GitStateProof const& expected) {
    auto reviewed = tree_entry(repo, expected.working_tree_sha, path);
    if (!reviewed) return std::unexpected(restore_failed(reviewed.error()));
    auto target = repo / Path(path);
    std::error_code ec;
    bool const parent_there = std::filesystem::is_directory(target.parent_path(), ec);
    auto const index_mode =
        TRY(answered(git::read_git_output(repo, {"--literal-pathspecs", "ls-files", "--stage", "--", path}),
                     kRestoreFailed));
    auto file_mode_word = [](std::string_view mode) {
        return mode.starts_with("100644") || mode.starts_with("100755") || mode.starts_with("120000");
    };
    bool const swappable = file_mode_word(index_mode) && (!*reviewed || file_mode_word((*reviewed)->mode));
    if (!swappable || (!*reviewed && !parent_there)) {
        // Nothing stands at the path to be replaced (its folder is gone), or
        // the index entry or what the review saw there is no file (a
        // submodule, a folder): git's own restore.
        auto run = git::run_git_full(repo, {"--literal-pathspecs", "restore", "--worktree", "--", path});
        if (!run.success) return std::unexpected(restore_failed(run.stderr_text));
        return {};
    }
    target = TRY(resolve_untracked_target(repo, path));
    auto const prefix = TRY(answered(git::read_git_output(repo, {"rev-parse", "--show-prefix"}), kRestoreFailed));
    bool const file_mode = TRY(answered(file_mode_recorded(repo), kRestoreFailed));
    auto const folder_path = target.parent_path() / temporary_name_for("ravelthorn-discard");
    // The index's version stands where git writes it below the folder: the
    // path from the top of the checkout.
    Path const replacement_rel = Path(std::string(trim(prefix))) / Path(path);
    Json details{{"kind", "restore"},
                 {"path", path},
                 {"target", path_text(target)},
                 {"folder", path_text(folder_path)},
                 {"replacement", path_text(replacement_rel)}};
    if (*reviewed) details["reviewed"] = Json{{"mode", (*reviewed)->mode}, {"blob", (*reviewed)->blob}};
    auto const index_lock = TRY(hold_index_lock(repo, kRestoreFailed));
    auto intent = git::WriteIntent::begin(kDiscardIntent, repo, details);
    if (!intent) return std::unexpected(std::move(intent.error()));
    auto const folder = TemporaryFolder::make(folder_path);
    if (!folder)
        return std::unexpected(
            restore_failed(fmt::format("couldn't create {}: {}", path_text(folder_path), folder.error().text())));
    auto written = git::run_git_full(
        repo, {"--literal-pathspecs", "checkout-index", "--prefix=" + folder_path.string() + "/", "--", path});
    if (!written.success) return std::unexpected(restore_failed(written.stderr_text));
    auto dir = DirHandle::open(target.parent_path());
    auto private_dir = DirHandle::open(folder_path);
    if (!dir || !private_dir) return std::unexpected(restore_failed((dir ? private_dir.error() : dir.error()).text()));
    auto replacement_dir = private_dir->folder_at(replacement_rel.parent_path());
    if (!replacement_dir) return std::unexpected(restore_failed(replacement_dir.error().text()));
    EntryPlace const replacement{*replacement_dir, replacement_rel.filename().native()};
    auto const stamp = stamp_of(replacement);
    if (!stamp) return std::unexpected(restore_failed("git wrote no file for the index's version"));
    details["stamp"] = stamp_json(*stamp);
    if (auto advanced = intent->advance(details); !advanced) return std::unexpected(advanced.error());

    // A file git gave no blob for is kept as if it were not the reviewed
    // one, and the answer names the run.
    ReviewedFileJudge judged;
    auto report = replace_if_reviewed(EntryPlace{*dir, target.filename().native()}, replacement, reviewed->has_value(),
                                      judged.judge(repo, path, *reviewed, file_mode),
                                      [&](EntryPlace const& p) { return stamp_of(p) == stamp; });
    if (!report) return std::unexpected(restore_failed(report.error().text()));
    if (judged.unanswered && report->outcome != SwapReport::Outcome::Done) {
        std::string detail = judged.unanswered->message();
        detail += report->outcome == SwapReport::Outcome::KeptAside
                      ? "; " + kept_detail(target.parent_path(), report->kept_name)
                      : std::string("; the file was left as it was");
        return std::unexpected(git_error_with_files(GitErrorKind::Unknown, std::string(kRestoreFailed),
                                                    with_fallbacks(std::move(detail), *report), {path}));
    }
    if (report->outcome == SwapReport::Outcome::Refused)
        return std::unexpected(tracked_changed(path, with_fallbacks({}, *report)));
    if (report->outcome == SwapReport::Outcome::KeptAside)
        return std::unexpected(
            tracked_changed(path, with_fallbacks(kept_detail(target.parent_path(), report->kept_name), *report)));
    log_fallbacks(path, *report);
    return {};
}

}  // namespace

std::expected<git::RecoveryOutcome, std::string> recover_interrupted_discard(git::PendingIntent const& intent) {
    Json const& details = intent.details;
    auto const kind = json::text_member(details, "kind");
    auto const path = json::text_member(details, "path");
    auto const target_text = json::text_member(details, "target");
    auto const folder_text = json::text_member(details, "folder");
    if (!kind || !path || !target_text || !folder_text)
        return std::unexpected(std::string("the record of the discard is incomplete"));
    Path const target(*target_text), folder_path(*folder_text);
    bool const deletion = *kind == "delete";
    git::WriteMade const made{fmt::format("the discard of {} in {}", *path, path_text(intent.repository)), {}, {},
                              {}};
    auto const told = [&](std::string cut, std::string ended, git::UsersHand const& hand) {
        git::log_recovery("[git_changes]", {made.write, std::move(cut), {}, std::move(ended),
                                            git::kept_as_the_user_has_them(hand)},
                          !hand.empty());
    };
    std::error_code ec;
    // The private folder moves with a checkout that was moved: judged once
    // the checkout is back where the record names it.
    if (!std::filesystem::exists(std::filesystem::symlink_status(folder_path, ec))) {
        if (!std::filesystem::is_directory(intent.repository, ec)) return git::RecoveryOutcome::Unfound;
        told("was cut short", fmt::format("nothing of it is left: {} is as it stands", *path), {});
        return git::RecoveryOutcome::Settled;
    }
    auto dir = DirHandle::open(target.parent_path());
    auto private_dir = DirHandle::open(folder_path);
    if (!dir || !private_dir)
        return std::unexpected(fmt::format("couldn't open {}: {}", path_text(folder_path),
                                           (dir ? private_dir.error() : dir.error()).text()));
    EntryPlace const target_place{*dir, target.filename().native()};
    // What left the target waits in the folder: it goes back unless it is the
    // reviewed file; the index's version a crash left goes. A file is told by
    // what the discard recorded of it (the reviewed file's identity or blob,
    // the stamp of the version it wrote), never by its bytes alone.
    std::optional<SwapReport> report;
    EntryJudge reviewed_file, ours = [](EntryPlace const&) { return false; };
    std::optional<DiscardTargetIdentity> identity;
    std::optional<ReviewedFile> reviewed;
    ReviewedFileJudge judged;
    std::optional<FileStamp> stamp;
    if (deletion) {
        auto read = json::read<DiscardTargetIdentity>(details.value("identity", Json()));
        if (!read) return std::unexpected(fmt::format("the record names no identity: {}", read.error()));
        identity = std::move(*read);
        reviewed_file = [&](EntryPlace const& p) { return untracked_identity_is(p, *path, *identity); };
        auto settled = settle_set_aside(target_place, EntryPlace{*private_dir, kAsideName}, reviewed_file, ours);
        if (!settled) return std::unexpected(settled.error().text());
        report = *settled;
    } else {
        if (auto r = details.find("reviewed"); r != details.end() && r->is_object())
            reviewed = ReviewedFile{r->value("mode", ""), r->value("blob", "")};
        auto const file_mode = file_mode_recorded(intent.repository);
        if (!file_mode) return std::unexpected(file_mode.error().message());
        // A file git gave no blob for is taken for the user's: it goes back.
        reviewed_file = judged.judge(intent.repository, *path, reviewed, *file_mode);
    }
    if (!deletion && (stamp = stamp_from(details.value("stamp", Json())))) {
        // Without its stamp the index's version never left the folder.
        Path const rel(json::text_member(details, "replacement").value_or(""));
        auto replacement_dir = private_dir->folder_at(rel.parent_path());
        if (!replacement_dir) return std::unexpected(replacement_dir.error().text());
        ours = [&](EntryPlace const& p) { return stamp_of(p) == stamp; };
        // Where the file was set aside, the index's version still waiting
        // moves in: the path ends with the user's text or the index's.
        auto settled = settle_replacement(target_place, EntryPlace{*replacement_dir, rel.filename().native()},
                                          reviewed_file, ours);
        if (!settled) return std::unexpected(settled.error().text());
        report = *settled;
    }
    TemporaryFolder::remove(folder_path);
    // What stands at the path now says how the discard ended: the version it
    // wrote (or, for a deletion, nothing), the reviewed file it was to replace
    // or remove, or a file of the user's, kept at the path or beside it.
    bool const there = std::filesystem::exists(std::filesystem::symlink_status(target, ec));
    std::string const cut = stamp || deletion ? "was cut short while it swapped the file"
                                              : "was cut short before the index's version was written";
    bool const kept_aside = report && report->outcome == SwapReport::Outcome::KeptAside;
    git::UsersHand hand;
    std::string ended;
    if (deletion && !there && report && report->outcome == SwapReport::Outcome::Done) {
        ended = fmt::format("it is finished: {} is deleted", *path);
    } else if (!deletion && there && stamp && stamp_of(target_place) == stamp) {
        ended = fmt::format("it is finished: {} holds the index's version", *path);
    } else if (there && reviewed_file && reviewed_file(target_place)) {
        ended = fmt::format("it is taken back: {} holds the file the discard was to {} again", *path,
                            deletion ? "delete" : "replace");
    } else if (!there && !kept_aside) {
        ended = fmt::format("nothing of it is left: no file stands at {}", *path);
    } else {
        // A file of the user's: the one at the path, or the one kept beside it.
        hand.changes.changes.push_back({*path, "written since", std::nullopt, std::nullopt});
        ended = "it is left as it stands";
        if (kept_aside)
            ended += fmt::format(", and the file found there is kept as {}",
                                 path_text(target.parent_path() / report->kept_name));
    }
    if (judged.unanswered)
        spdlog::warn("[git-changes] an interrupted discard of {} took the file found as the user's: {}", *path,
                     judged.unanswered->message());
    told(cut, std::move(ended), hand);
    return git::RecoveryOutcome::Settled;
}

OpResult<bool> index_entry_is_regular_file(Path const& repo, std::string_view path) {
    auto out = TRY(answered(
        git::read_git_output(repo, {"--literal-pathspecs", "ls-files", "--stage", "--", std::string(path)})));
    auto text = trim_start(out);
    auto word = text.substr(0, text.find_first_of(" \t\n"));
    return word == "100644" || word == "100755";
}

OpResult<DiscardGitPathPreview> discard_git_path_preview(Path const& repo, std::string const& path) {
    if (auto const check = git::check_work_tree(repo); !check.readable()) return git::not_a_work_tree(check);
    TRY_VOID(validate_relative_path(path));
    auto snapshot = TRY(changed_files_for_repo(repo));
    auto entry = TRY(changed_file(snapshot.files, path));
    TRY_VOID(refuse_conflicted(entry));
    DiscardGitPathPreview preview;
    if (entry.untracked) {
        preview.target_identity = TRY(discard_target_identity(repo, entry.path));
        preview.untracked = true;
    } else if (!entry.unstaged) {
        return std::unexpected(only_unstaged(path));
    }
    preview.path = utf8_lossy(entry.path);
    preview.proof = std::move(snapshot.proof);
    return preview;
}

OpResult<git::GitOpResult> discard_git_path(Path const& repo, std::string const& path, bool confirmed_untracked_delete,
                                            GitStateProof const& expected,
                                            std::optional<DiscardTargetIdentity> const& expected_identity) {
    auto frame = TRY(open_write_frame(repo, expected, path));
    auto entry = TRY(changed_file(frame.snapshot.files, path));
    TRY_VOID(refuse_conflicted(entry));
    if (entry.untracked) {
        if (!confirmed_untracked_delete)
            return std::unexpected(git_error_with_files(
                GitErrorKind::StalePreview, "Confirm that you want to permanently delete this untracked file.", {}, {path}));
        if (!expected_identity)
            return std::unexpected(git_error_with_files(
                GitErrorKind::StalePreview,
                "The exact untracked file identity is missing. Refresh Git and confirm the delete again.",
                "discard confirmation omitted expected_target_identity", {path}));
        TRY_VOID(remove_confirmed_untracked(repo, entry.path, *expected_identity));
    } else {
        if (!entry.unstaged) return std::unexpected(only_unstaged(path));
        TRY_VOID(restore_reviewed_file(repo, entry.path, expected));
    }
    return successful_index_result(repo, fmt::format("Discarded changes in {}.", path));
}

}  // namespace ravel::git_changes
