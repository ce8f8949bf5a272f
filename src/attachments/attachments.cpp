#include "attachments/attachments.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/text.h"
#include "core/unique_fd.h"

namespace ravel::attachments {

namespace {

constexpr char kIgnoreLine[] = ".ravelthorn/";

struct MediaType {
    std::string_view extension;
    std::string_view mime;
    bool image;
};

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

// Opens name inside parent (or the path itself when parent is -1) as a
// directory without following a link; creates it first when asked.
std::expected<UniqueFd, std::string> open_plain_directory(int parent, std::filesystem::path const& path,
                                                          bool create) {
    std::string const name_text = parent < 0 ? path.string() : path.filename().string();
    char const* name = name_text.c_str();
    if (create && ::mkdirat(parent < 0 ? AT_FDCWD : parent, name, 0755) != 0 && errno != EEXIST)
        return std::unexpected(system_error(errno));
    struct stat st {};
    if (::fstatat(parent < 0 ? AT_FDCWD : parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(system_error(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(not_plain(path));
    int fd = ::openat(parent < 0 ? AT_FDCWD : parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno == ELOOP || errno == ENOTDIR ? not_plain(path) : system_error(errno));
    return UniqueFd(fd);
}

// The attachments folder: the project's ".ravelthorn/attachments", each of
// the two a plain directory. ENOENT when it does not exist and create is off.
struct AttachmentsFolder {
    std::filesystem::path path;
    UniqueFd fd;
};

std::expected<AttachmentsFolder, std::string> attachments_folder(std::filesystem::path const& project, bool create,
                                                                 bool& missing) {
    missing = false;
    auto program = project / ".ravelthorn";
    auto folder = program / "attachments";
    struct stat st {};
    if (!create && ::lstat(program.c_str(), &st) != 0) {
        if (errno != ENOENT) return std::unexpected(system_error(errno));
        missing = true;
        return AttachmentsFolder{};
    }
    auto program_fd = open_plain_directory(-1, program, create);
    if (!program_fd) return std::unexpected(program_fd.error());
    if (!create && ::fstatat(program_fd->get(), "attachments", &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return std::unexpected(system_error(errno));
        missing = true;
        return AttachmentsFolder{};
    }
    auto folder_fd = open_plain_directory(program_fd->get(), folder, create);
    if (!folder_fd) return std::unexpected(folder_fd.error());
    return AttachmentsFolder{folder, std::move(*folder_fd)};
}

// Writes all of text to fd.
bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::expected<void, std::string> write_file_no_follow(std::filesystem::path const& path, std::string_view text) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) return std::unexpected(system_error(errno));
    if (!write_all(fd.get(), text)) return std::unexpected(system_error(errno));
    return {};
}

// The last component of a name as a path library sees it: none for "", "/",
// "." or a name ending in "..".
std::optional<std::string> last_component(std::string const& name) {
    std::filesystem::path p(name);
    std::filesystem::path last = p.filename();
    if (last.empty()) last = p.parent_path().filename();  // "shot.png/"
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    return last.string();
}

}  // namespace

std::pair<std::string, bool> media_type_of(std::string_view file_name) {
    std::filesystem::path name{std::string(file_name)};
    std::string extension = to_lower_ascii(utf8_lossy(name.extension().string()));
    if (!extension.empty()) extension.erase(0, 1);  // the dot
    for (auto const& m : kMediaTypes)
        if (m.extension == extension) return {std::string(m.mime), m.image};
    return {"application/octet-stream", false};
}

std::expected<AttachmentInfo, std::string> save_clipboard_image_inner(std::filesystem::path const& project,
                                                                      std::vector<std::uint8_t> const& image,
                                                                      std::string const& filename) {
    if (image.size() > kAttachmentSizeLimit)
        return std::unexpected(
            fmt::format("Image too large: {} bytes (max {} bytes)", image.size(), kAttachmentSizeLimit));
    std::error_code ec;
    std::filesystem::create_directories(project, ec);
    if (ec) return std::unexpected(os_error_text(ec));
    bool missing = false;
    auto folder = attachments_folder(project, /*create=*/true, missing);
    if (!folder) return std::unexpected(folder.error());
    auto name = last_component(filename);
    if (!name) return std::unexpected(std::string("Invalid filename"));
    if (!is_valid_utf8(*name)) return std::unexpected(std::string("Non-UTF8 filename"));
    if (name->find("..") != std::string::npos || name->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
        return std::unexpected(std::string("Filename contains invalid characters"));
    // Relative to the opened folder, never through a link at the name.
    UniqueFd fd(::openat(folder->fd.get(), name->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) return std::unexpected(system_error(errno));
    if (!write_all(fd.get(), std::string_view(reinterpret_cast<char const*>(image.data()), image.size())))
        return std::unexpected(system_error(errno));
    fd.reset();
    ensure_gitignore(project);
    auto written = folder->path / *name;
    return AttachmentInfo{utf8_lossy(written.native()), filename, image.size(), "image/png", true};
}

void ensure_gitignore(std::filesystem::path const& project) {
    auto path = project / ".gitignore";
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (auto created = write_file_no_follow(path, std::string(kIgnoreLine) + "\n"); !created)
            spdlog::warn("Failed to create .gitignore: {}", created.error());
        return;
    }
    if (S_ISLNK(st.st_mode)) {
        spdlog::warn("Failed to update .gitignore: {} is a symbolic link and is left alone", path.string());
        return;
    }
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    std::string text;
    char buf[8192];
    for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    if (!is_valid_utf8(text)) return;
    for (std::size_t start = 0; start <= text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (trim(std::string_view(text).substr(start, end - start)) == kIgnoreLine) return;
        start = end + 1;
    }
    std::string updated = text;
    if (updated.empty() || updated.back() != '\n') updated += '\n';
    updated += std::string(kIgnoreLine) + "\n";
    if (auto written = write_file_no_follow(path, updated); !written)
        spdlog::warn("Failed to update .gitignore: {}", written.error());
}

std::expected<std::uint32_t, std::string> cleanup_old_attachments_inner(std::filesystem::path const& project,
                                                                        std::uint64_t max_age_days) {
    bool missing = false;
    auto folder = attachments_folder(project, /*create=*/false, missing);
    if (!folder) return std::unexpected(folder.error());
    if (missing) return 0u;
    auto now = std::chrono::system_clock::now();
    int dup = ::dup(folder->fd.get());
    if (dup < 0) return std::unexpected(system_error(errno));
    DIR* listing = ::fdopendir(dup);
    if (!listing) {
        ::close(dup);
        return std::unexpected(system_error(errno));
    }
    using Seconds = std::chrono::duration<long double>;
    long double const limit = static_cast<long double>(max_age_days) * 86400.0L;
    std::uint32_t removed = 0;
    while (dirent* entry = ::readdir(listing)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(folder->fd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Only files (and links, themselves) are attachments; a folder stays.
        if (S_ISDIR(st.st_mode)) continue;
        auto modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        if (modified > now) continue;
        if (Seconds(now - modified).count() <= limit) continue;
        if (::unlinkat(folder->fd.get(), entry->d_name, 0) == 0 && removed < std::numeric_limits<std::uint32_t>::max())
            ++removed;
    }
    ::closedir(listing);
    return removed;
}

std::expected<AttachmentInfo, std::string> get_file_info(std::string const& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(fmt::format("File not found: {}", path));
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(system_error(errno));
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
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_error(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("Not a regular file: {}", path));
    if (static_cast<std::uint64_t>(st.st_size) > kAttachmentSizeLimit)
        return std::unexpected(std::string("File too large for preview"));
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(system_error(errno));
        if (n == 0) break;
        // A file that grew while it was read is cut off at the limit, not read on.
        if (bytes.size() + static_cast<std::size_t>(n) > kAttachmentSizeLimit)
            return std::unexpected(std::string("File too large for preview"));
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}

}  // namespace ravel::attachments
