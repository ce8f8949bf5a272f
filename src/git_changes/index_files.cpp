/*
 * Reads and replaces files of the git directory as plain bytes, and has git build trees from a
 * private index. A replacement is written in full to a temporary file beside the target and
 * renamed over it, so readers find either the old content or the new. Private index files are
 * created exclusively under temporary names, which lets the sweep recognise those a dead process
 * left. Errors mostly travel as text ready to show, and an absent file is an empty optional, not
 * an error.
 */
#include "git_changes/index_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/dir_handle.h"
#include "core/fs.h"
#include "core/temporary_files.h"
#include "core/text.h"
#include "git/exit_answers.h"

namespace ravel::git_changes {

namespace {

// write may take fewer bytes than offered: of 10 bytes it may accept 4, and the loop goes on with
// the remaining 6. A call interrupted by a signal is repeated.
TextResult<void> write_all_bytes(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t w = ::write(fd, bytes.data(), bytes.size());
        if (w < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(w));
    }
    return {};
}

// The failure texts of each step; each but no_parent is followed by the cause.
struct ReplaceTexts {
    std::string no_parent;
    std::string create;
    std::string write;
    std::string mode;
    std::string flush;
    std::string rename;
};

// The temporary file must lie in the target's own directory, because a rename is atomic only
// within one file system. Until that rename the target is not touched, and the failures before it
// remove the temporary file.
TextResult<void> replace_through_sibling(std::filesystem::path const& target, std::string_view bytes,
                                         ReplaceTexts const& t) {
    auto dir = target.parent_path();
    // A bare name such as "index" has an empty parent and is refused here.
    if (dir.empty()) return std::unexpected(std::string(t.no_parent));
    std::filesystem::path temp;
    int fd = -1;
    // A name already taken or an interrupted open leads to a new name, 16 times at most; other
    // errors end the attempt at once.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = dir / temporary_name_for(target.filename().native());
        // O_EXCL with O_NOFOLLOW makes sure the file is new and not reached through a link. Mode
        // 0666, less the umask, is what remains when there is no target to copy the mode from.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST && errno != EINTR)
            return std::unexpected(t.create + os_error_text(errno));
    }
    if (fd < 0) return std::unexpected(t.create + os_error_text(EEXIST));
    UniqueFd owned(fd);
    // The error number comes in as a parameter, since closing and unlinking may overwrite errno
    // before the text is made.
    auto fail = [&](std::string const& what, int err) -> TextResult<void> {
        owned.reset();
        ::unlink(temp.c_str());
        return std::unexpected(what + os_error_text(err));
    };
    if (auto w = write_all_bytes(fd, bytes); !w) {
        owned.reset();
        ::unlink(temp.c_str());
        return std::unexpected(t.write + w.error());
    }
    struct stat st {};
    // Copies the target's permission bits. With a umask of 077 the temporary file starts as 0600,
    // and fchmod, which ignores the umask, brings it back to a target's 0644. A missing target is
    // fine; another stat error is not, as the mode would be lost unnoticed.
    if (::stat(target.c_str(), &st) == 0) {
        if (::fchmod(fd, st.st_mode & 07777) != 0) return fail(t.mode, errno);
    } else if (errno != ENOENT) {
        return fail(t.mode, errno);
    }
    // The data has to reach the disk before the rename; otherwise a crash could leave the target's
    // name on incomplete content.
    if (::fsync(fd) != 0) return fail(t.flush, errno);
    owned.reset();
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        // Saved before unlink, which may change errno.
        int err = errno;
        ::unlink(temp.c_str());
        return std::unexpected(t.rename + os_error_text(err));
    }
    // The rename is durable once the directory is.
    (void)fsync_directory(dir);
    // The result of the directory flush is dropped because the new content is already in place; an
    // error here would claim that the replacement failed.
    return {};
}

}  // namespace

TextResult<std::filesystem::path> locate_index(std::filesystem::path const& repo) {
    auto run = git::read_git_text(repo, {"rev-parse", "--git-path", "index"});
    if (!run) return std::unexpected(run.error().message());
    // Joining an empty path to repo would name the directory itself as the index.
    if (run->empty()) return std::unexpected(std::string("git rev-parse --git-path index named no index file"));
    std::filesystem::path p(*run);
    // Git may print a path relative to the repository: ".git/index" in /work/app becomes
    // /work/app/.git/index.
    return p.is_absolute() ? p : repo / p;
}

TextResult<std::optional<std::string>> read_index_contents(std::filesystem::path const& path) {
    auto r = read_optional_file(path);
    if (!r) return std::unexpected(fmt::format("Couldn't read the Git index: {}", r.error()));
    return r;
}

// Only ENOENT counts as absent. A file that exists with no bytes yields an empty string, so
// callers can tell the two apart.
TextResult<std::optional<std::string>> read_optional_file(std::filesystem::path const& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return std::unexpected(os_error_text(errno));
    }
    UniqueFd owned(fd);
    std::string out;
    char buf[1 << 16];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        // Zero bytes mark the end of the file; the size is not asked beforehand, so a file that
        // changes length meanwhile is still read to its end.
        if (r == 0) break;
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        out.append(buf, static_cast<std::size_t>(r));
    }
    return std::optional<std::string>(std::move(out));
}

TextResult<void> replace_index_atomically(std::filesystem::path const& index, std::string_view bytes) {
    // The texts are matched to the fields by position, so their order must follow ReplaceTexts.
    ReplaceTexts const texts{
        "The Git index path has no parent directory.",
        "Couldn't create a replacement Git index: ",
        "Couldn't write the replacement Git index: ",
        "Couldn't preserve Git index permissions: ",
        "Couldn't update the replacement Git index: ",
        "Couldn't replace the Git index atomically: ",
    };
    return replace_through_sibling(index, bytes, texts);
}

TextResult<void> replace_git_file_atomically(std::filesystem::path const& path, std::string_view bytes) {
    std::string quoted = debug_quote(path_text(path));
    auto dir = path.parent_path();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);
    // ec stays clear when the path has no parent, which leaves that case to
    // replace_through_sibling and its own text.
    if (ec) return std::unexpected(fmt::format("couldn't recreate Git metadata directory: {}", os_error_text(ec)));
    std::string what = fmt::format("couldn't restore {}: ", quoted);
    ReplaceTexts texts{"couldn't restore a file without a parent directory", what, what, what, what, what};
    return replace_through_sibling(path, bytes, texts);
}

void sweep_stranded_git_temporaries(std::filesystem::path const& dir) {
    auto handle = DirHandle::open(dir);
    // A directory that cannot be opened and a sweep that fails end in the same warning; nothing is
    // returned, so the caller carries on either way.
    auto swept = handle ? sweep_stranded_temporaries(*handle) : std::unexpected(handle.error());
    if (!swept) spdlog::warn("[git-changes] couldn't sweep {}: {}", path_text(dir), swept.error().text());
}

// The caller owns the file and has to remove it. The descriptor is closed on return and the bytes
// are not flushed to disk, as the file is for temporary use.
TextResult<std::filesystem::path> create_exclusive_file(std::filesystem::path const& dir, std::string_view prefix,
                                                        std::string_view suffix, std::string_view bytes) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string_view stem = prefix;
        while (stem.ends_with('-')) stem.remove_suffix(1);
        // Trailing dashes go before the suffix is joined: "hunk-" and ".index" give the stem
        // "hunk.index".
        auto path = dir / temporary_name_for(fmt::format("{}{}", stem, suffix));
        // Mode 0600 keeps the private copy readable by its owner alone.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST || errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        UniqueFd owned(fd);
        if (auto w = write_all_bytes(fd, bytes); !w) {
            owned.reset();
            ::unlink(path.c_str());
            return std::unexpected(w.error());
        }
        return path;
    }
    return std::unexpected(os_error_text(EEXIST));
}

git::GitRead<git::GitReply> write_private_tree(std::filesystem::path const& repo,
                                               std::filesystem::path const& index_file) {
    git::GitReadOptions options;
    // Points git at the private file, so the repository's own index is not the one the tree is
    // built from.
    options.index_file = index_file;
    options.answers = {git::kUnwritableIndex};
    return git::read_git(repo, {"write-tree"}, options);
}

TextResult<std::string> tree_of_private_index(std::filesystem::path const& repo,
                                           std::filesystem::path const& index_file) {
    auto out = write_private_tree(repo, index_file);
    if (!out) return std::unexpected(out.error().message());
    if (out->code != 0) {
        // Git's words may hold bytes that are not valid UTF-8, and the error has to be text that
        // can be shown.
        std::string err(trim(utf8_lossy(out->err)));
        if (err.empty()) err = "git write-tree failed";
        return std::unexpected(std::move(err));
    }
    return out->text();
}

// Uses the overload that reports through ec and does not throw for file system errors. The code is
// ignored, so a file that could not be removed stays behind without a word.
void remove_quietly(std::filesystem::path const& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

}  // namespace ravel::git_changes
