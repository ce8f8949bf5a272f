#include "lifecycle/diagnostic_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/app_paths.h"
#include "core/dir_handle.h"
#include "core/entry_moves.h"
#include "core/temp_folder.h"
#include "core/fs.h"
#include "core/own_files.h"
#include "core/private_folders.h"
#include "core/temporary_files.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace ravel {

namespace {

constexpr std::size_t kCategoryChars = 32;

// The byte length of the UTF-8 character starting at text[i]; an ill-formed
// sequence counts as one character of one byte.
std::size_t char_length(std::string_view text, std::size_t i) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::size_t len = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 1;
    if (i + len > text.size()) return 1;
    for (std::size_t k = 1; k < len; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
    return len;
}

bool keeps(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

// Rotation and appending of one process's writers are kept apart; each record
// is also one append-mode write, so no record is ever split.
std::mutex& writers_mutex() {
    static std::mutex m;
    return m;
}

// The log name of folder, opened for appending as one of the application's
// own files and locked (open_own_file_locked): the processes that share the
// log folder (instances of other data folders) append and rotate one at a
// time. What stands there and is none (a link, a folder, a socket, another
// user's file) is moved aside and named in the log, and a new log begun; a
// log with another name too is taken into a file of its own first, under
// its lock, so no record another process appends to it is left out.
OwnResult<UniqueFd> open_diagnostic_file(DirHandle const& folder, std::string const& name) {
    OwnEntryOptions const options{.missing = Missing::Create, .stranger = Stranger::MoveAside};
    auto locked = open_own_file_locked(folder, name, O_WRONLY | O_APPEND, options);
    // Where the file system keeps no lock, the log is written unlocked.
    if (!locked && lock_unsupported(locked.error())) locked = open_own_file(folder, name, O_WRONLY | O_APPEND, options);
    auto file = TRY(std::move(locked));
    if (file.moved_aside)
        spdlog::warn("[diagnostics] The log file {} {}; it was moved aside to {} and a new log begun",
                     debug_quote(file.moved_aside->from.native()), file.moved_aside->why,
                     debug_quote(file.moved_aside->to.native()));
    if (file.taken_over)
        spdlog::warn("[diagnostics] The log file {} {}", debug_quote((folder.path() / name).native()),
                     kTakenIntoOwnCopy);
    return std::move(file.fd);
}

void say_moved_aside(MovedAside const& moved) {
    spdlog::warn("[diagnostics] The log file {} {}; it was moved aside to {}", debug_quote(moved.from.native()),
                 moved.why, debug_quote(moved.to.native()));
}

// Moves the log name of folder to "{name}.1", replacing the older generation
// only where that is still the application's own log when it goes: whatever
// stands at "{name}.1" first moves under a temporary name, and is judged
// there, where nothing else changes it: the application's own log is
// removed (one with another name too loses this name alone), a stranger
// moved aside whole and named. The log then moves only
// while nothing stands at "{name}.1", so whatever took that name meanwhile
// stays. False when the log stays where it is.
bool rotate(DirHandle const& folder, std::string const& name) {
    std::string const older = name + ".1";
    // What a rotation cut short left under a temporary name goes first.
    if (auto swept = sweep_stranded_temporaries(folder); !swept)
        spdlog::warn("[diagnostics] The stranded temporaries of {} could not be swept: {}",
                     debug_quote(folder.path().native()), swept.error().text());
    std::string const temp = temporary_name_for(older);
    if (auto taken = move_to_free_name({folder, older}, {folder, temp}, FreeNameCheck::UnderLock); taken) {
        struct ::stat left {};
        if (::fstatat(folder.fd(), temp.c_str(), &left, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (auto why = not_an_own_file_to_read(left)) {
            auto moved = move_aside(folder, temp, *why, older);
            if (!moved) {
                spdlog::warn("[diagnostics] The log file {} {}; it could not be moved aside ({}) and waits at {}",
                             debug_quote((folder.path() / older).native()), *why, moved.error(),
                             debug_quote((folder.path() / temp).native()));
                return false;
            }
            say_moved_aside(*moved);
        } else if (::unlinkat(folder.fd(), temp.c_str(), 0) != 0) {
            return false;
        }
    } else if (!taken.error().is(ENOENT)) {
        return false;
    }
    return move_to_free_name({folder, name}, {folder, older}, FreeNameCheck::UnderLock).has_value();
}

// Appends one record to the category's log in the held folder, rotating it
// first when it is larger than 1 MiB.
std::expected<void, std::string> append_diagnostic_record_in(DirHandle const& folder, std::string_view category, std::string_view line,
                                           SystemTime now) {
    std::string const name = sanitize_category(category) + ".log";
    std::filesystem::path const file = folder.path() / name;
    std::string const record = rfc3339_utc(now) + " " + sanitize_line(line) + "\n";
    auto cannot_open = [&](std::string const& why) {
        return std::unexpected(fmt::format("open({}): {}", file.string(), why));
    };

    std::lock_guard lock(writers_mutex());
    auto opened = open_diagnostic_file(folder, name);
    if (!opened) return cannot_open(opened.error().text());
    UniqueFd fd = std::move(*opened);
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kDiagnosticLogRotateBytes) {
        // A failed rotation keeps appending.
        if (rotate(folder, name)) {
            fd.reset();
            auto fresh = open_diagnostic_file(folder, name);
            if (!fresh) return cannot_open(fresh.error().text());
            fd = std::move(*fresh);
        }
    }
    std::string_view rest = record;
    while (!rest.empty()) {
        ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(fmt::format("write to {}: {}", file.string(), os_error_text(errno)));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

std::string sanitize_category(std::string_view category) {
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < category.size() && chars < kCategoryChars; ++chars) {
        std::size_t len = char_length(category, i);
        out.push_back(len == 1 && keeps(category[i]) ? category[i] : '_');
        i += len;
    }
    if (out.empty()) return "default";
    return out;
}

std::string sanitize_line(std::string_view line) {
    std::string out(line);
    for (char& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return out;
}

std::filesystem::path diagnostic_log_dir() {
    if (auto dir = app_log_dir()) return *dir;
    return private_temp_folder_path() / std::string(kFallbackLogFolder);
}

std::expected<void, std::string> append_diagnostic_log_in(std::filesystem::path const& dir, std::string_view category,
                                                          std::string_view line, SystemTime now) {
    // The records are the user's alone: a new folder is 0700 and a new file
    // 0600. The folder is reached as the system resolves it: a logs folder
    // that is the user's link to a folder elsewhere is written through as the
    // user set it, as the log file's own folder is.
    auto folder = open_private_root(dir);
    if (!folder) return std::unexpected(fmt::format("create_dir_all({}): {}", dir.string(), folder.error().cause()));
    return append_diagnostic_record_in(*folder, category, line, now);
}

std::expected<void, std::string> append_fallback_diagnostic_log_in(std::filesystem::path const& temp_dir,
                                                                   std::string_view category, std::string_view line,
                                                                   SystemTime now) {
    std::filesystem::path const dir = private_temp_folder_path(temp_dir) / std::string(kFallbackLogFolder);
    auto cannot_make = [&](OwnEntryError const& error) {
        return std::unexpected(fmt::format("create_dir_all({}): {}", dir.string(), error.cause()));
    };
    // Both names are ones any local user can predict: what stands at them is
    // used only where it is a private folder of the user's, and anything else
    // is left as it is, never followed, written or waited on.
    auto holder = open_private_temp_folder(temp_dir);
    if (!holder) return cannot_make(holder.error());
    auto folder = open_private_folder_in(*holder, kFallbackLogFolder);
    if (!folder) return cannot_make(folder.error());
    return append_diagnostic_record_in(*folder, category, line, now);
}

std::expected<void, std::string> append_diagnostic_log(std::string_view category, std::string_view line) {
    auto const now = std::chrono::system_clock::now();
    if (auto dir = app_log_dir()) return append_diagnostic_log_in(*dir, category, line, now);
    return append_fallback_diagnostic_log_in(system_temp_folder(), category, line, now);
}

void write_diagnostic_log(std::string_view category, std::string_view line) {
    if (auto r = append_diagnostic_log(category, line); !r)
        spdlog::warn("[diagnostics] failed to write {}: {}", category, r.error());
}

}  // namespace ravel
