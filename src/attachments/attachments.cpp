/*
 * Saves pasted images into a project's attachments folder, purges old ones, and describes or reads
 * files for previews. Saving and purging both reach the folder through directory handles opened
 * one level at a time, then work relative to the last handle, so a link in place of either program
 * folder is refused. A save makes missing folders and afterwards adds the ignore line; a purge
 * makes nothing and treats a missing folder as nothing to do. The preview functions take any path
 * and are not tied to a project.
 */
#include "attachments/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/dir_handle.h"
#include "core/file_save.h"
#include "core/temporary_files.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace ravel::attachments {

namespace {

// Compared whole with each trimmed line of the ignore file. White space at either end here would
// keep it from ever matching, and each save would add the line again.
constexpr char kIgnoreLine[] = ".ravelthorn/";

struct MediaType {
    std::string_view extension;
    std::string_view mime;
    bool image;
};

// Extensions stand in lower case and without the dot, because media_type_of brings the name into
// that form before comparing.
constexpr MediaType kMediaTypes[] = {
    {"png", "image/png", true},          {"jpg", "image/jpeg", true},         {"jpeg", "image/jpeg", true},
    {"gif", "image/gif", true},          {"webp", "image/webp", true},        {"svg", "image/svg+xml", true},
    {"pdf", "application/pdf", false},   {"json", "application/json", false}, {"md", "text/plain", false},
    {"markdown", "text/plain", false},   {"txt", "text/plain", false},        {"log", "text/plain", false},
    {"js", "text/javascript", false},    {"mjs", "text/javascript", false},   {"cjs", "text/javascript", false},
    {"ts", "text/typescript", false},    {"tsx", "text/typescript", false},   {"jsx", "text/typescript", false},
    {"py", "text/x-python", false},      {"rs", "text/x-rust", false},        {"go", "text/x-go", false},
    {"rb", "text/x-ruby", false},        {"java", "text/x-java", false},      {"sh", "text/x-shellscript", false},
    {"bash", "text/x-shellscript", false}, {"zsh", "text/x-shellscript", false}, {"html", "text/html", false},
    {"htm", "text/html", false},         {"css", "text/css", false},          {"csv", "text/csv", false},
    {"xml", "text/xml", false},          {"sql", "text/sql", false},          {"yaml", "text/yaml", false},
    {"yml", "text/yaml", false},         {"toml", "text/toml", false},
};

std::string system_error(int err) { return os_error_text(err); }

std::string not_plain(std::filesystem::path const& dir) {
    return fmt::format("Attachments folder is not a plain directory: {}", dir.string());
}

// The program folder or the attachments folder, which must be a plain
// directory (a link or a file there is refused); none when it is missing and
// is not to be made.
std::expected<std::optional<DirHandle>, std::string> plain_folder(DirHandle const& parent, char const* name,
                                                                  bool create) {
    auto folder = parent.folder(name, create ? Missing::Create : Missing::Fail);
    if (folder) return std::optional<DirHandle>(std::move(*folder));
    FsError const& e = folder.error();
    // A link or a non-directory at the name gets its own message; other failures keep the system's
    // text.
    if (e.kind == FsError::Kind::Link || e.is(ENOTDIR)) return std::unexpected(not_plain(parent.path() / name));
    // Without create, a missing folder is an ordinary answer, an empty optional, which callers
    // must tell apart from an error.
    if (!create && e.is(ENOENT)) return std::optional<DirHandle>{};
    return std::unexpected(e.text());
}

// The attachments folder: the project's ".ravelthorn/attachments", each of
// the two a plain directory. None when it does not exist and create is off.
std::expected<std::optional<DirHandle>, std::string> attachments_folder(std::filesystem::path const& project,
                                                                        bool create) {
    auto root = DirHandle::open(project);
    if (!root) {
        // A project that does not exist has no attachments either, so a purge there ends quietly.
        if (!create && root.error().is(ENOENT)) return std::optional<DirHandle>{};
        return std::unexpected(root.error().text());
    }
    auto program = plain_folder(*root, ".ravelthorn", create);
    // An error and an empty optional both go straight back; the second step needs an open handle
    // to start from.
    if (!program || !*program) return program;
    return plain_folder(**program, "attachments", create);
}

// The last component of a name as a path library sees it: none for "", "/",
// "." or a name ending in "..".
std::optional<std::string> last_component(std::string const& name) {
    std::filesystem::path p(name);
    std::filesystem::path last = p.filename();
    // A trailing slash makes filename() empty, so the parent's last part is taken: "shot.png/"
    // gives "shot.png". For "/" that is empty as well, and the answer is none.
    if (last.empty()) last = p.parent_path().filename();  // "shot.png/"
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    return last.string();
}

}  // namespace

std::pair<std::string, bool> media_type_of(std::string_view file_name) {
    std::filesystem::path name{std::string(file_name)};
    // "Shot.PNG" becomes ".png", then "png" once the dot is gone, and matches image/png. A name
    // such as ".bashrc" has no extension by the path library's rules and falls through to the
    // general type.
    std::string extension = to_lower_ascii(utf8_lossy(name.extension().string()));
    if (!extension.empty()) extension.erase(0, 1);  // the dot
    for (auto const& m : kMediaTypes)
        if (m.extension == extension) return {std::string(m.mime), m.image};
    return {"application/octet-stream", false};
}

std::expected<AttachmentInfo, std::string> save_clipboard_image_inner(std::filesystem::path const& project,
                                                                      std::vector<std::uint8_t> const& image,
                                                                      std::string const& filename) {
    // Checked before anything is created on disk. An image of exactly the limit is accepted.
    if (image.size() > kAttachmentSizeLimit)
        return std::unexpected(
            fmt::format("Image too large: {} bytes (max {} bytes)", image.size(), kAttachmentSizeLimit));
    std::error_code ec;
    // The project folder must exist before attachments_folder opens it. An existing one is no
    // error.
    std::filesystem::create_directories(project, ec);
    if (ec) return std::unexpected(os_error_text(ec));
    auto folder = attachments_folder(project, /*create=*/true);
    if (!folder) return std::unexpected(folder.error());
    auto name = last_component(filename);
    if (!name) return std::unexpected(std::string("Invalid filename"));
    if (!is_valid_utf8(*name)) return std::unexpected(std::string("Non-UTF8 filename"));
    // Directories were already cut off, so "x/shot.png" arrives as "shot.png". A backslash is an
    // ordinary character in a POSIX name and is refused here, as is ".." anywhere, even in
    // "a..b.png". The explicit length 3 keeps the zero byte in the searched set.
    if (name->find("..") != std::string::npos || name->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
        return std::unexpected(std::string("Filename contains invalid characters"));
    // Replaced whole inside the opened folder, never through a link at the
    // name: a crash or a full disk leaves the earlier attachment of that name.
    DirHandle const& dir = **folder;
    (void)sweep_stranded_temporaries(dir);
    std::string_view const bytes(reinterpret_cast<char const*>(image.data()), image.size());
    if (auto saved = save_file(dir, *name, bytes, 0644); !saved) return std::unexpected(saved.error().text());
    // Comes after the image is in place and only logs its problems, so a failure here does not
    // turn a finished save into an error.
    ensure_gitignore(project);
    auto written = dir.path() / *name;
    // The path ends in the cleaned name, while file_name repeats the caller's text: "x/shot.png"
    // stays so. The media type is fixed and does not depend on the extension.
    return AttachmentInfo{utf8_lossy(written.native()), filename, image.size(), "image/png", true};
}

void ensure_gitignore(std::filesystem::path const& project) {
    auto root = DirHandle::open(project);
    // A failed open is folded into the same result, so one check covers both steps and root can be
    // used after it.
    auto kind = root ? root->entry_kind(".gitignore") : std::unexpected(root.error());
    if (!kind) {
        spdlog::warn("Failed to create .gitignore: {}", kind.error().text());
        return;
    }
    std::string const line = std::string(kIgnoreLine) + "\n";
    if (!*kind) {
        (void)sweep_stranded_temporaries(*root);
        // Placed only where nothing stands: a file made meanwhile is kept.
        if (auto created = root->place_new_file(".gitignore", line, {}, 0644); !created)
            spdlog::warn("Failed to create .gitignore: {}", created.error().text());
        return;
    }
    if (**kind == EntryKind::Link) {
        spdlog::warn("Failed to update .gitignore: {} is a symbolic link and is left alone",
                     (project / ".gitignore").string());
        return;
    }
    auto text = root->read_file(".gitignore");  // a folder or a device is left alone
    // A file that cannot be read or is not UTF-8 is left untouched, with no log entry.
    if (!text || !is_valid_utf8(*text)) return;
    // Start may equal the size: after a final line feed that is one last empty line. End is then
    // the size, start moves past it and the loop stops. An empty file takes one such round.
    for (std::size_t start = 0; start <= text->size();) {
        auto end = text->find('\n', start);
        if (end == std::string::npos) end = text->size();
        // Only the exact entry counts. A line ".ravelthorn" without the slash does not match, and
        // the entry is still added.
        if (trim(std::string_view(*text).substr(start, end - start)) == kIgnoreLine) return;
        start = end + 1;
    }
    std::string updated = *text;
    // Ends an unfinished last line, or the entry would be glued to it: "build" becomes "build",
    // then ".ravelthorn/" on its own line. An empty file gets an empty first line.
    if (updated.empty() || updated.back() != '\n') updated += '\n';
    updated += line;
    // The user's ignore list is replaced whole, its other lines as they were.
    (void)sweep_stranded_temporaries(*root);
    if (auto written = save_file(*root, ".gitignore", updated); !written)
        spdlog::warn("Failed to update .gitignore: {}", written.error().text());
}

std::expected<std::uint32_t, std::string> cleanup_old_attachments_inner(std::filesystem::path const& project,
                                                                        std::uint64_t max_age_days) {
    auto folder = attachments_folder(project, /*create=*/false);
    if (!folder) return std::unexpected(folder.error());
    if (!*folder) return 0u;
    DirHandle const& dir = **folder;
    // Taken once, so all entries are measured against the same moment.
    auto now = std::chrono::system_clock::now();
    (void)sweep_stranded_temporaries(dir);  // what a killed save left is no attachment
    auto names = dir.names();
    if (!names) return std::unexpected(names.error().text());
    using Seconds = std::chrono::duration<long double>;
    // Seven days give 604800 seconds. The product is formed in floating point because a very large
    // day count would wrap around in 64-bit integers.
    long double const limit = static_cast<long double>(max_age_days) * 86400.0L;
    std::uint32_t removed = 0;
    for (auto const& name : *names) {
        struct stat st {};
        // Looked up relative to the open folder, without following links, so a link is judged by
        // its own age. An entry that has vanished since the listing is skipped.
        if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Only files (and links, themselves) are attachments; a folder stays.
        if (S_ISDIR(st.st_mode)) continue;
        auto modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        // A modification time in the future has no age, so the file stays.
        if (modified > now) continue;
        // A file exactly at the limit stays. With zero days the limit is zero, and any file
        // modified before now goes.
        if (Seconds(now - modified).count() <= limit) continue;
        // Removes a link itself and not its target. A failed removal is passed over uncounted. The
        // removal is tried before the counter is compared, so files still go once the count has
        // reached its maximum.
        if (::unlinkat(dir.fd(), name.c_str(), 0) == 0 && removed < std::numeric_limits<std::uint32_t>::max())
            ++removed;
    }
    return removed;
}

std::expected<AttachmentInfo, std::string> get_file_info(std::string const& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(fmt::format("File not found: {}", path));
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(system_error(errno));
    // A path that ends in a slash has an empty last part, which gives an empty name and the
    // general media type.
    std::string name = utf8_lossy(std::filesystem::path(path).filename().native());
    auto [mime, image] = media_type_of(name);
    return AttachmentInfo{path, name, static_cast<std::uint64_t>(st.st_size), std::move(mime), image};
}

std::expected<std::vector<std::uint8_t>, std::string> read_file_bytes(std::string const& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(fmt::format("File not found: {}", path));
    // Opened without waiting (a FIFO would block), then judged by what was opened.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(system_error(errno));
    // Overwrites what the path lookup found: the path may have been replaced before the open, so
    // type and size must come from the descriptor.
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_error(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("Not a regular file: {}", path));
    if (static_cast<std::uint64_t>(st.st_size) > kAttachmentSizeLimit)
        return std::unexpected(std::string("File too large for preview"));
    std::vector<std::uint8_t> bytes;
    // The size check above bounds this reservation. The size is only a hint, and the loop reads
    // until the end of the file.
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        // A signal can interrupt a read before any byte arrives; the read is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(system_error(errno));
        // Zero marks the end of the file. With full reads, 150000 bytes arrive as 65536, 65536 and
        // 18928, then zero.
        if (n == 0) break;
        // A file that grew while it was read is cut off at the limit, not read on.
        if (bytes.size() + static_cast<std::size_t>(n) > kAttachmentSizeLimit)
            return std::unexpected(std::string("File too large for preview"));
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}

}  // namespace ravel::attachments
