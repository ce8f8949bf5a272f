#include "git_changes/discard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/result.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "git/git_runner.h"
#include "git_changes/digest.h"
#include "git_changes/path_staging.h"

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

OpResult<void> remove_confirmed_untracked(Path const& repo, std::string_view path,
                                          DiscardTargetIdentity const& expected) {
    auto target = TRY(resolve_untracked_target(repo, path));
    auto fresh = TRY(discard_target_identity_at(target, path));
    if (!(fresh == expected))
        return std::unexpected(git_error_with_files(
            GitErrorKind::StalePreview,
            "The untracked file changed after you reviewed it. Refresh Git and confirm the current file before deleting it.",
            "untracked target identity no longer matches the discard preview", {std::string(path)}));
    if (::unlink(target.c_str()) != 0)
        return std::unexpected(git_error(GitErrorKind::Unknown, "Couldn't delete the untracked file.", os_error_text(errno)));
    return {};
}

bool index_entry_is_regular_file(Path const& repo, std::string_view path) {
    auto out = git::run_git_capture(repo, {"--literal-pathspecs", "ls-files", "--stage", "--", std::string(path)});
    if (!out) return false;
    auto text = trim_start(*out);
    auto word = text.substr(0, text.find_first_of(" \t\n"));
    return word == "100644" || word == "100755";
}

OpResult<DiscardGitPathPreview> discard_git_path_preview(Path const& repo, std::string const& path) {
    if (!git::inside_work_tree(repo))
        return std::unexpected(git_error(GitErrorKind::NotARepo, "This folder is not a Git repository."));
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
        auto run = git::run_git_full(repo, {"--literal-pathspecs", "restore", "--worktree", "--", entry.path});
        if (!run.success)
            return std::unexpected(git_error(GitErrorKind::Unknown, "Couldn't discard the selected working-tree changes.",
                                             run.stderr_text));
    }
    return successful_index_result(repo, fmt::format("Discarded changes in {}.", path));
}

}  // namespace ravel::git_changes
