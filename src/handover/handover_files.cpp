/*
 * Creates a note as a file in the checkout and, in separate calls, stores text as a git blob and
 * builds a commit that adds one file to a given parent. The file side works relative to open
 * folder handles, so a folder swapped during the work can't redirect the write. The commit side
 * stages in a private index, so the checkout's own index is left alone. write_handover_blob
 * returns the id that build_handover_commit takes, and the caller gets the new commit's id back
 * with no branch moved to it. Small text helpers form file names and read git's listings.
 */
#include "handover/handover_files.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <fmt/format.h>

#include "core/random.h"
#include "core/result.h"
#include "core/temporary_files.h"
#include "core/text.h"
#include "core/time_format.h"
#include "git/branch_references.h"
#include "git/commit_signing.h"
#include "git/git_read.h"
#include "git/write_runners.h"

namespace ravel::handover {

namespace {

using git::GitErrorKind;
using git::GitOpError;

// The index mode of a regular, non-executable file. The same text is staged, compared with the
// listing and returned with the commit.
constexpr std::string_view kMode = "100644";

std::unexpected<GitOpError> file_refusal(GitErrorKind kind, std::string message, std::string raw,
                                         std::vector<std::string> files = {}) {
    return std::unexpected(GitOpError{kind, std::move(message), std::move(raw), std::move(files)});
}

// The system calls take C strings, which end at the first nul: "a\0b" would silently open "a".
std::expected<std::string, GitOpError> handover_component(std::string_view name) {
    if (name.find('\0') != std::string_view::npos)
        return file_refusal(GitErrorKind::InvalidName, "The handover path contains an invalid filename.",
                            "file name contained an unexpected nul byte");
    return std::string(name);
}

}  // namespace

// Each run of other characters becomes one hyphen, and none is added at the start: "Feat/Ü--x!"
// gives "feat-x". The two bytes of "Ü" are stepped over together.
std::string handover_branch_slug(std::string_view branch) {
    std::string slug;
    // Each pass adds at most one character, so the slug can't pass 64. A multi-byte character cut
    // off at the end may carry i past the size, which just ends the loop.
    for (std::size_t i = 0; i < branch.size() && slug.size() < 64;) {
        auto const c = static_cast<unsigned char>(branch[i]);
        // One step per Unicode scalar value.
        std::size_t len = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            slug.push_back(static_cast<char>(c));
        } else if (c >= 'A' && c <= 'Z') {
            slug.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (!slug.empty() && slug.back() != '-') {
            slug.push_back('-');
        }
        i += len;
    }
    while (slug.ends_with('-')) slug.pop_back();
    // A branch name without an ASCII letter or digit, such as "///", leaves nothing to use.
    return slug.empty() ? std::string("branch") : slug;
}

std::expected<UniqueFd, GitOpError> open_handover_directory_at(int parent, std::string_view name) {
    auto const component = TRY(handover_component(name));
    // EEXIST is accepted whatever stands at the name, a file or a link included; the open below
    // decides whether it is a real folder.
    if (::mkdirat(parent, component.c_str(), 0755) != 0 && errno != EEXIST)
        return file_refusal(GitErrorKind::Unknown, "Couldn't create the handover folder.", os_error_text(errno));
    UniqueFd fd(::openat(parent, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        int const err = errno;
        // A link opened with both O_DIRECTORY and O_NOFOLLOW may be reported as either of these
        // errors, so both mean that no real folder stands here. Others, such as EACCES, stay
        // Unknown.
        bool const not_real = err == ELOOP || err == ENOTDIR;
        return file_refusal(not_real ? GitErrorKind::InvalidName : GitErrorKind::Unknown,
                            "The handover folder must be a normal directory inside this workspace.", os_error_text(err));
    }
    return fd;
}

// Goes through the held handle, so it removes the entry from the folder the note was created in
// even if the path now leads elsewhere. Folders made for the note stay.
void PendingHandoverArtifact::cleanup() const {
    if (directory) (void)::unlinkat(directory.get(), file_name.c_str(), 0);
}

// Creates nothing, and counts a folder as missing only on ENOENT. A link, a file or denied access
// gives 0, so 0 does not promise that a note can be written.
std::uint64_t handover_folders_missing(std::filesystem::path const& root) {
    UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root_fd) return 0;
    struct stat st {};
    // Without following links, a dangling link is found as itself and not taken for a missing
    // folder.
    if (::fstatat(root_fd.get(), ".ravelthorn", &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 2 : 0;
    UniqueFd dot(::openat(root_fd.get(), ".ravelthorn", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dot) return 0;
    if (::fstatat(dot.get(), "handovers", &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 1 : 0;
    return 0;
}

std::string new_handover_file_name(std::string_view branch) {
    auto stamp = rfc3339_millis_z();
    // The path rule for reading a note back allows no colon, so the time "10:20:30" becomes
    // "10-20-30".
    std::ranges::replace(stamp, ':', '-');
    // The random digits keep apart two notes made for one branch in the same millisecond.
    return fmt::format("{}-{}-{}.md", stamp, handover_branch_slug(branch), uuid_v4_simple().substr(0, 12));
}

std::expected<PendingHandoverArtifact, GitOpError> create_handover_file(std::filesystem::path const& root,
                                                                       std::string_view branch,
                                                                       std::string_view markdown) {
    return create_handover_file_named(root, new_handover_file_name(branch), markdown);
}

// Opens each folder from its parent's handle, writes and flushes a temporary, moves it to its
// name, flushes the folder and then checks the path. A failure before the move removes the
// temporary, one after it removes the note; folders made on the way stay. On success the folder
// handle belongs to the caller, who can still call cleanup.
std::expected<PendingHandoverArtifact, GitOpError> create_handover_file_named(std::filesystem::path const& root,
                                                                             std::string const& file_name,
                                                                             std::string_view markdown) {
    PendingHandoverArtifact artifact;
    artifact.file_name = file_name;
    artifact.relative_path = fmt::format("{}/{}", kHandoverFolder, artifact.file_name);
    // Serves only the comparison at the end and its message; the writing goes through the handles.
    auto const absolute = root / std::string(kHandoverFolder) / artifact.file_name;
    std::vector<std::string> const files{artifact.relative_path};

    // O_NOFOLLOW covers the last component of root only; folders above it may be links.
    UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root_fd)
        return file_refusal(GitErrorKind::NotARepo, "The session workspace is no longer available.", os_error_text(errno));
    auto dot = TRY(open_handover_directory_at(root_fd.get(), ".ravelthorn"));
    artifact.directory = TRY(open_handover_directory_at(dot.get(), "handovers"));
    auto const component = TRY(handover_component(artifact.file_name));
    int const folder = artifact.directory.get();

    // Written whole under a temporary name of the application's own first;
    // a crash leaves that temporary (swept by the recovery), never a cut note.
    std::string const temp = temporary_name_for(component);
    // O_EXCL makes a leftover of the same name an error instead of overwriting it. The move keeps
    // the mode, so the finished note is open to its owner alone.
    UniqueFd file(::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return file_refusal(GitErrorKind::Unknown, "Couldn't create the handover file.", os_error_text(errno), files);
    auto drop_temporary = [&] { (void)::unlinkat(folder, temp.c_str(), 0); };
    // The error number comes in as an argument because the unlink may change errno.
    auto unwritten = [&](int err) {
        drop_temporary();
        return file_refusal(GitErrorKind::Unknown, "Couldn't write the complete handover file.", os_error_text(err), files);
    };
    // write may take less than it is given: if the first call takes 4096 of 10000 bytes, the next
    // starts at offset 4096. An interrupted call is repeated, and one that writes nothing counts
    // as EIO so the loop can't spin. Empty Markdown skips the loop and makes an empty note.
    for (std::size_t written = 0; written < markdown.size();) {
        auto n = ::write(file.get(), markdown.data() + written, markdown.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return unwritten(n < 0 ? errno : EIO);
        written += static_cast<std::size_t>(n);
    }
    // The content must reach the disk before the final name appears, or a crash could leave that
    // name on an incomplete note.
    if (::fsync(file.get()) != 0) return unwritten(errno);

    // Placed at its name only while nothing stands there: a name that exists
    // fails as an exclusive creation does.
    int err = ::renameat2(folder, temp.c_str(), folder, component.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
    if (err == EINVAL || err == ENOSYS) {
        // A file system without the no-replace rename: an exclusive hard link.
        err = ::linkat(folder, temp.c_str(), folder, component.c_str(), 0) == 0 ? 0 : errno;
        drop_temporary();
    }
    if (err != 0) {
        // After a failed rename this removes the temporary. After the hard link attempt it is
        // already gone, and the ignored error does no harm.
        drop_temporary();
        return file_refusal(GitErrorKind::Unknown,
                            err == EEXIST ? "Couldn't create the handover file."
                                          : "Couldn't write the complete handover file.",
                            os_error_text(err), files);
    }
    // Flushing the file does not cover its entry in the folder; this makes the new name last
    // through a crash. The note now stands at its final name, so a failure needs cleanup and not
    // drop_temporary.
    if (::fsync(folder) != 0) {
        err = errno;
        artifact.cleanup();
        return file_refusal(GitErrorKind::Unknown, "Couldn't write the complete handover file.", os_error_text(err), files);
    }
    struct stat opened {};
    struct stat named {};
    // Device and inode together tell whether the full path leads to the file still open here. If
    // "handovers" was moved away and replaced after it was opened, the note sits in the old folder
    // and the two differ. lstat also keeps a link at the final name from passing.
    bool const pinned = ::fstat(file.get(), &opened) == 0 && ::lstat(absolute.c_str(), &named) == 0 &&
                        S_ISREG(named.st_mode) && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
    if (!pinned) {
        artifact.cleanup();
        return file_refusal(GitErrorKind::InvalidName,
                            "The handover folder changed while the file was being created. No external file was "
                            "written.",
                            fmt::format("{} no longer identifies the pinned file", absolute.string()), files);
    }
    return artifact;
}

// With --stdin and no --path git applies no filters or line-ending conversion, so the blob holds
// the given bytes. Nothing refers to the blob until a tree includes it.
std::expected<std::string, GitOpError> write_handover_blob(std::filesystem::path const& root,
                                                          std::string const& markdown,
                                                          std::chrono::milliseconds deadline) {
    // Through the runner, under the caller's deadline: a hung git must not
    // hold the locks its caller runs under.
    std::vector<std::string> const args = {"hash-object", "-w", "--stdin"};
    auto run = git::command_output_with_timeout(git::PreparedCommand{"git", args, root, {}, markdown}, deadline, args);
    // Tested before the general failure below, which would also catch a timeout but could not name
    // the deadline.
    if (!run && run.error().kind == git::GitCommandError::Kind::TimedOut)
        return file_refusal(GitErrorKind::Unknown, "Git stopped before storing the reviewed handover content.",
                            fmt::format("git hash-object did not finish within {}",
                                        git::format_deadline(deadline)));
    if (!run)
        return file_refusal(GitErrorKind::Unknown, "Couldn't prepare the reviewed handover content for Git.",
                            run.error().message());
    if (!run->success())
        return file_refusal(GitErrorKind::Unknown, "Git couldn't store the reviewed handover content.",
                            std::string(trim(utf8_lossy(run->stderr_bytes))));
    // Git ends the id with a newline, which has to go before the id is checked.
    return git::require_full_commit_id("handover blob", trim(utf8_lossy(run->stdout_bytes)));
}

// The parent's tree is loaded, the note added and checked, and the result written as a tree and
// committed. A failure on the way may leave unused objects in the repository, but these steps
// update no reference.
std::expected<BuiltHandoverCommit, GitOpError> build_handover_commit(std::filesystem::path const& root,
                                                                    std::string const& parent,
                                                                    std::string const& relative_path,
                                                                    std::string const& blob,
                                                                    std::string const& message) {
    auto index = git::PrivateIndexFile::make("handover", git::room_for_index_of(root));
    if (!index)
        return file_refusal(GitErrorKind::Unknown, "Couldn't prepare the reviewed handover commit. No branch was changed.",
                            std::move(index.error()));
    // Every run on the private index, which is the application's own: a run
    // that gave no answer (killed, cut short, out of memory) is named.
    auto in_index = [&](std::vector<std::string> const& args) {
        return git::read_git(root, args, {.deadline = git::kSnapshotDeadline, .index_file = index->path});
    };
    auto failed = [](std::string text, git::GitNoAnswer const& none) {
        return file_refusal(GitErrorKind::Unknown, std::move(text), none.message());
    };
    // Without the parent's entries the index would hold the note alone, and the commit would
    // delete all other files.
    if (auto r = in_index({"read-tree", parent}); !r)
        return failed("Couldn't prepare the reviewed handover commit. No branch was changed.", r.error());
    // --cacheinfo stages the blob by its id, so no file in the checkout is read. --add is needed
    // because the path is normally new to the parent.
    if (auto r = in_index({"update-index", "--add", "--cacheinfo", fmt::format("{},{},{}", kMode, blob, relative_path)});
        !r)
        return failed("Couldn't stage the handover in its isolated commit. No branch was changed.", r.error());
    auto entry = in_index({"ls-files", "--stage", "--", relative_path});
    if (!entry) return failed("Couldn't verify the isolated handover index. No branch was changed.", entry.error());
    // Checks what the index really holds before a tree is made of it; an empty listing fails as
    // well.
    if (!index_entry_matches(kMode, blob, entry->text()))
        return file_refusal(GitErrorKind::Unknown,
                            "Couldn't verify the isolated handover index. No branch was changed.",
                            std::string(trim(entry->err)));
    auto written = in_index({"write-tree"});
    if (!written) return failed("Couldn't build the reviewed handover tree. No branch was changed.", written.error());
    auto const tree = written->text();
    if (tree.empty())
        return file_refusal(GitErrorKind::Unknown, "Couldn't build the reviewed handover tree. No branch was changed.",
                            std::string(trim(written->err)));
    // Signed as git commit of the note would sign it: the commit becomes the
    // session branch's tip.
    auto commit = git::commit_tree_as_git_commits(root, {tree, "-p", parent, "-m", message});
    if (!commit.success || commit.stdout_text.empty())
        return file_refusal(GitErrorKind::Unknown,
                            "Couldn't create the reviewed handover commit. No branch was changed.", commit.stderr_text);
    return BuiltHandoverCommit{commit.stdout_text, tree, blob, std::string(kMode)};
}

// A listing line reads "mode blob stage", a tab, then the path, so "100644 ab12 0" and a path
// gives the three words needed. The stage must be there but its value is not compared, and later
// lines are not looked at.
bool index_entry_matches(std::string_view mode, std::string_view blob, std::string_view output) {
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    // Stopping at three words leaves the path unread, so spaces in it don't matter.
    while (i < output.size() && tokens.size() < 3) {
        while (i < output.size() && std::isspace(static_cast<unsigned char>(output[i]))) ++i;
        auto start = i;
        while (i < output.size() && !std::isspace(static_cast<unsigned char>(output[i]))) ++i;
        if (i > start) tokens.push_back(output.substr(start, i - start));
    }
    return tokens.size() >= 3 && tokens[0] == mode && tokens[1] == blob;
}

// trim only decides whether a line is blank; spaces around a name are kept. "a.md\r\n\n b.md"
// gives "a.md" and " b.md".
std::vector<std::string> changed_path_list(std::string_view output) {
    std::vector<std::string> paths;
    while (!output.empty()) {
        auto end = output.find('\n');
        auto line = output.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!trim(line).empty()) paths.emplace_back(line);
        // A last line without a newline is already taken. Going on would add 1 to npos, which
        // wraps to 0, and the loop would not end.
        if (end == std::string_view::npos) break;
        output.remove_prefix(end + 1);
    }
    return paths;
}

}  // namespace ravel::handover
