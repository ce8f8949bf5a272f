/*
 * Creates, duplicates, deletes, renames, writes and reads paths on disk, and reports failures as
 * text for the caller to show. An operation first refuses a path with a NUL byte, then looks at
 * what stands there, and most go on to split the path into folder and name with the helpers at the
 * top. The early existence checks follow links and give a clear message; creating and copying
 * still refuse a name that was taken in the meantime. Nothing is remembered between calls.
 */
#include "project_files/file_operations.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "core/dir_handle.h"
#include "core/file_save.h"
#include "core/temporary_files.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace ravel::project_files {

namespace fs = std::filesystem;

namespace {

// The count starts at 1, whose name carries no number, so at most 101 names are tried.
constexpr int kDuplicateNumbers = 101;  // " copy 2" … " copy 101"

// System calls stop at the first NUL, so a path holding one would act on a shorter path than the
// one given: a, NUL, b would be taken as "a".
bool has_nul(std::string const& path) { return path.find('\0') != std::string::npos; }

// A dangling link counts as absent here, since the status call looks at the target; so does a path
// whose status cannot be read.
bool exists_following_links(std::string const& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// With a null buffer realpath allocates the result, which is freed here after the copy. The whole
// path must exist, so a file still to be made is resolved through its folder.
std::expected<std::string, int> resolve(std::string const& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return std::unexpected(errno);
    std::string out(resolved);
    std::free(resolved);
    return out;
}

// The path without trailing separators; the root stays "/".
std::string_view without_trailing_slashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}

// The folder a path lies in: "" for a bare name, none for the root or "".
std::optional<std::string> parent_of(std::string_view path) {
    path = without_trailing_slashes(path);
    if (path.empty() || path == "/") return std::nullopt;
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::string();
    if (slash == 0) return std::string("/");
    // For "a//b/" the stripped path is "a//b", the part before the last slash is "a/", and this
    // second strip gives "a".
    return std::string(without_trailing_slashes(path.substr(0, slash)));
}

// The final name of a path; none for the root, "" or a final "..".
std::optional<std::string> file_name_of(std::string_view path) {
    path = without_trailing_slashes(path);
    if (path.empty() || path == "/") return std::nullopt;
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == ".." || name.empty()) return std::nullopt;
    return std::string(name);
}

// An empty folder means the current one, so a bare name stays relative instead of turning into
// "/name".
std::string join_path(std::string const& folder, std::string const& name) {
    if (folder.empty()) return name;
    if (folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

std::expected<void, std::string> create_parents(std::string const& folder) {
    if (folder.empty()) return {};
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(os_error_text(ec));
    return {};
}

// Creates an empty file where nothing stands: a file (or a link) that
// appeared after the caller's check is never truncated.
std::expected<void, std::string> create_empty(std::string const& file_path) {
    // The process umask narrows the mode 0666.
    UniqueFd fd(::open(file_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd.valid()) {
        if (errno == EEXIST) return std::unexpected("File already exists: " + file_path);
        return std::unexpected(os_error_text(errno));
    }
    // release gives up ownership, so the descriptor is closed once, and an error that shows only
    // at close still reaches the caller.
    if (::close(fd.release()) != 0) return std::unexpected(os_error_text(errno));
    return {};
}

// The folder a write goes to, with what a killed earlier write left there
// swept away (only the application's own temporaries whose maker is gone).
std::expected<DirHandle, std::string> open_target_folder(std::string const& folder) {
    auto dir = DirHandle::open(folder.empty() ? std::string(".") : folder);
    if (!dir) return std::unexpected(dir.error().text());
    (void)sweep_stranded_temporaries(*dir);
    return std::move(*dir);
}

// Whether the entry itself is a symbolic link (a trailing "/" would make the
// status call look through it).
bool path_is_symlink(std::string const& path) {
    struct stat st{};
    std::string const entry(without_trailing_slashes(path));
    return ::lstat(entry.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The entry itself for a symbolic link (its folder resolved, the link's own
// name kept), else the canonical path.
std::expected<std::string, int> resolve_entry_itself(std::string const& path) {
    // Resolving a link as a whole would give its target, and a rename would then move the target
    // instead of the link. For a link /p/l that points to /q/f the result is /p/l.
    if (!path_is_symlink(path)) return resolve(path);
    auto parent = parent_of(path);
    auto name = file_name_of(path);
    if (!parent || !name) return resolve(path);
    auto folder = resolve(parent->empty() ? std::string(".") : *parent);
    if (!folder) return folder;
    return join_path(*folder, *name);
}

}  // namespace

std::expected<void, std::string> create_directory_inner(std::string const& dir_path) {
    if (has_nul(dir_path)) return std::unexpected(std::string("Invalid directory path"));
    // Checked separately, because create_directories treats an existing folder as success.
    if (exists_following_links(dir_path)) return std::unexpected("Already exists: " + dir_path);
    std::error_code ec;
    fs::create_directories(dir_path, ec);
    if (ec) return std::unexpected(os_error_text(ec));
    return {};
}

std::expected<void, std::string> create_file_inner(std::string const& file_path) {
    if (has_nul(file_path)) return std::unexpected(std::string("Invalid file path"));
    // A dangling link passes this check, but the exclusive create at the end refuses it.
    if (exists_following_links(file_path)) return std::unexpected("File already exists: " + file_path);
    if (auto parent = parent_of(file_path)) {
        if (auto made = create_parents(*parent); !made) return made;
    }
    return create_empty(file_path);
}

// Copies a file beside itself under the first free name of "x copy", "x copy 2" and so on. The
// returned path is built on the folder as given, not on the resolved one.
std::expected<std::string, std::string> duplicate_file_inner(std::string const& file_path) {
    struct stat st{};
    if (has_nul(file_path) || ::stat(file_path.c_str(), &st) != 0)
        return std::unexpected("File does not exist: " + file_path);
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("Can only duplicate files, not directories"));
    auto parent = parent_of(file_path);
    auto name = file_name_of(file_path);
    if (!parent || !name) return std::unexpected(std::string("Cannot determine parent directory"));

    std::string stem = *name;
    std::optional<std::string> extension;
    // The last dot splits the name, so "a.tar.gz" becomes "a.tar copy.gz". A leading dot belongs
    // to the stem, so ".env" becomes ".env copy".
    if (auto dot = name->rfind('.'); dot != std::string::npos && dot != 0) {
        stem = name->substr(0, dot);
        extension = name->substr(dot + 1);
    }
    auto candidate = [&](int number) {
        std::string base = number == 1 ? stem + " copy" : fmt::format("{} copy {}", stem, number);
        if (extension) base += "." + *extension;
        return base;
    };
    // The copy is read from the file itself (a link's target) and made beside
    // the path as given, under a temporary name that is moved to the chosen
    // name only while nothing stands there: a killed copy never leaves a
    // finished-looking one, and the next call takes the same name again.
    auto source = resolve(file_path);
    if (!source) return std::unexpected(os_error_text(source.error()));
    auto source_folder = parent_of(*source);
    auto source_name = file_name_of(*source);
    if (!source_folder || !source_name) return std::unexpected(std::string("Cannot determine parent directory"));
    auto from = DirHandle::open(*source_folder);
    if (!from) return std::unexpected(from.error().text());
    auto to = open_target_folder(*parent);
    if (!to) return std::unexpected(std::move(to.error()));
    for (int number = 1; number <= kDuplicateNumbers; ++number) {
        std::string const copy_name = candidate(number);
        std::string path = join_path(*parent, copy_name);
        // Skips a taken name before any copying: with "x copy" and "x copy 2" present, number 3 is
        // the first to reach place_copy.
        if (exists_following_links(path)) continue;
        auto copied = from->place_copy(*source_name, *to, copy_name);
        if (!copied && copied.error().is(EEXIST)) continue;  // taken since the check
        if (!copied) return std::unexpected(copied.error().text());
        return path;
    }
    return std::unexpected(std::string("Too many copies exist"));
}

std::expected<void, std::string> delete_file_inner(std::string const& file_path) {
    if (has_nul(file_path)) return std::unexpected(std::string("Invalid file path"));
    if (!exists_following_links(file_path)) return std::unexpected("Path does not exist: " + file_path);
    // A link goes as the link: what it points to may lie anywhere.
    if (path_is_symlink(file_path)) {
        // With a trailing slash unlink would address what lies behind the link and fail.
        std::string const link(without_trailing_slashes(file_path));
        if (::unlink(link.c_str()) != 0) return std::unexpected(os_error_text(errno));
        return {};
    }
    auto resolved = resolve(file_path);
    if (!resolved) return std::unexpected("Cannot resolve path: " + os_error_text(resolved.error()));
    struct stat st{};
    std::error_code ec;
    // remove_all takes the whole tree but does not follow links inside it; remove would refuse a
    // folder that is not empty.
    if (::lstat(resolved->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        fs::remove_all(*resolved, ec);
    } else {
        fs::remove(*resolved, ec);
    }
    if (ec) return std::unexpected(os_error_text(ec));
    return {};
}

std::expected<void, std::string> rename_file_inner(std::string const& old_path, std::string const& new_path) {
    if (has_nul(old_path) || has_nul(new_path)) return std::unexpected(std::string("Invalid file path"));
    if (!exists_following_links(old_path)) return std::unexpected("Source does not exist: " + old_path);
    // Renaming a path to itself ends here too, since the destination is then the source.
    if (exists_following_links(new_path)) return std::unexpected("Destination already exists: " + new_path);
    auto source = resolve_entry_itself(old_path);
    if (!source) return std::unexpected("Cannot resolve source path: " + os_error_text(source.error()));
    auto parent = parent_of(new_path);
    if (!parent) return std::unexpected(std::string("Invalid destination path: no parent directory"));
    // Unlike a write, a rename does not create missing parent folders.
    if (!exists_following_links(*parent)) return std::unexpected("Destination directory does not exist: " + *parent);
    auto folder = resolve(*parent);
    if (!folder) return std::unexpected("Cannot resolve destination parent: " + os_error_text(folder.error()));
    auto name = file_name_of(new_path);
    if (!name) return std::unexpected(std::string("Invalid destination path: no filename"));
    // Only the folder is resolved, because the final name should not exist yet and realpath would
    // fail on it.
    std::string const target = join_path(*folder, *name);
    // Never over an entry that appeared since the check (or a dangling link
    // the check could not see).
    if (::renameat2(AT_FDCWD, source->c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        int const err = errno;
        if (err == EEXIST) return std::unexpected("Destination already exists: " + new_path);
        // EINVAL and ENOSYS can mean that the file system or kernel lacks the no-replace flag, so
        // a plain rename is tried; other errors are final. EINVAL also comes from moving a folder
        // into itself, which the plain rename refuses again.
        if (err != EINVAL && err != ENOSYS) return std::unexpected(os_error_text(err));
        if (::rename(source->c_str(), target.c_str()) != 0) return std::unexpected(os_error_text(errno));
    }
    return {};
}

std::expected<void, std::string> write_file_content_inner(std::string const& file_path, std::string const& content) {
    if (has_nul(file_path)) return std::unexpected(std::string("Invalid file path"));
    // The file is replaced whole: its folder and name once links are resolved.
    std::string folder;
    std::string name;
    if (exists_following_links(file_path)) {
        // For a link this gives the target's folder and name, so the link itself stays and its
        // target gets the new content.
        auto resolved = resolve(file_path);
        if (!resolved) return std::unexpected("Cannot resolve path: " + os_error_text(resolved.error()));
        auto resolved_folder = parent_of(*resolved);
        auto resolved_name = file_name_of(*resolved);
        if (!resolved_folder || !resolved_name) return std::unexpected(os_error_text(EISDIR));  // the root
        folder = std::move(*resolved_folder);
        name = std::move(*resolved_name);
    } else {
        auto parent = parent_of(file_path);
        // Only the empty path ends here, as the root exists and takes the branch above.
        if (!parent) return std::unexpected(std::string("Invalid file path: no parent directory"));
        if (!parent->empty() && !exists_following_links(*parent)) {
            if (auto made = create_parents(*parent); !made) return made;
        }
        // realpath needs an existing folder, so this must come after the parents are made.
        auto resolved_folder = resolve(parent->empty() ? std::string(".") : *parent);
        if (!resolved_folder) return std::unexpected("Cannot resolve parent: " + os_error_text(resolved_folder.error()));
        auto final_name = file_name_of(file_path);
        if (!final_name) return std::unexpected(std::string("Invalid file path: no filename"));
        folder = std::move(*resolved_folder);
        name = std::move(*final_name);
    }
    auto dir = open_target_folder(folder);
    if (!dir) return std::unexpected(std::move(dir.error()));
    if (auto saved = save_file(*dir, name, content); !saved) return std::unexpected(saved.error().text());
    return {};
}

std::expected<std::string, std::string> read_file_content(std::string const& file_path) {
    struct stat st{};
    if (has_nul(file_path) || ::stat(file_path.c_str(), &st) != 0)
        return std::unexpected("File not found: " + file_path);
    // Tested before opening, because opening a named pipe for reading would block until a writer
    // came.
    if (!S_ISREG(st.st_mode)) return std::unexpected("Not a file: " + file_path);
    UniqueFd fd(::open(file_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(os_error_text(errno));
    // The size is taken again from the open descriptor, since the path may name another file by
    // now.
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error_text(errno));
    auto const size = static_cast<std::uint64_t>(st.st_size);
    if (size > kMaxReadableFileBytes)
        return std::unexpected(fmt::format("File too large: {} bytes (max {} bytes)", size, kMaxReadableFileBytes));
    std::string content;
    // The size serves only as a reservation; the loop runs until read returns 0, so a file that
    // reports size 0, as many under /proc do, still comes out whole.
    content.reserve(size);
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            // A signal interrupted the read before any data came, so nothing is lost by trying
            // again.
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    // Tested on the whole text, since a character may straddle two chunks of 65536 bytes.
    if (!is_valid_utf8(content)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return content;
}

// Asks only whether something is there; a folder passes as well as a file.
std::expected<void, std::string> validate_openable_path(std::string const& file_path) {
    if (has_nul(file_path)) return std::unexpected(std::string("Invalid file path"));
    if (!exists_following_links(file_path)) return std::unexpected("File not found: " + file_path);
    return {};
}

}  // namespace ravel::project_files
