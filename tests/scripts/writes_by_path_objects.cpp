// Cases for the object reading of scripts/writes-by-path.py: compiled as the
// modules are (never linked), then read back from the object. Each function
// that reaches a file by its path, however its text spells the writer, ends
// the line of its name with "// by path"; no other function may be reported.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include <fmt/os.h>
#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "core/dir_handle.h"
#include "core/fs.h"
#include "core/private_folders.h"
#include "core/private_log_file.h"
#include "core/private_tree.h"
#include "core/temporary_files.h"

// GLib's temporary maker and rename, declared as GLib declares them.
extern "C" {
int g_mkstemp(char* name_template);
void* g_file_set_display_name(void* file, char const* name, void* cancellable, void** error);
// WebKit's save of a page, declared as WebKit declares it (its types left opaque).
void webkit_web_view_save_to_file(void* web_view, void* file, int save_mode, void* cancellable, void* callback,
                                  void* user_data);
}

namespace disk = std::filesystem;

#define KEEP_TEXT(path) (std::ofstream(path) << "text")
#define OPEN_LOG(path) fmt::output_file(path)

using std::filesystem::remove_all;

namespace ravel::writes_by_path_cases {

// Found by argument-dependent lookup on a path.
bool made_by_lookup(std::filesystem::path const& path, std::error_code& ec) {  // by path
    return create_directories(path, ec);
}

void renamed_by_lookup(std::filesystem::path const& from, std::filesystem::path const& to,  // by path
                       std::error_code& ec) {
    rename(from, to, ec);
}

// Brought in by a using-declaration, or reached through an alias.
std::uintmax_t dropped_by_using(std::filesystem::path const& path) { return remove_all(path); }  // by path

bool removed_through_alias(disk::path const& path, std::error_code& ec) { return disk::remove(path, ec); }  // by path

// Hidden in a macro.
bool kept_through_macro(std::string const& path) { return static_cast<bool>(KEEP_TEXT(path)); }  // by path

// Through a pointer to the C library's writer.
int unlinked_through_pointer(char const* path) {  // by path
    auto* drop = &::unlink;
    return drop(path);
}

// A stream made on the heap, and one whose buffer is opened for writing.
std::unique_ptr<std::ofstream> stream_on_heap(std::string const& path) {  // by path
    return std::unique_ptr<std::ofstream>(new std::ofstream(path));
}

// A lambda that writes, handed on to run later.
std::function<void()> removal_for_later(std::filesystem::path path) {  // by path
    return [path] {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    };
}

// A logger that makes a file sink, inside the library's inline factory.
std::shared_ptr<spdlog::logger> logger_at(std::string const& path) {  // by path
    return spdlog::basic_logger_mt("cases", path);
}

// The application's own by-path helpers.
bool folder_made_by_path(std::filesystem::path const& path) {  // by path
    return DirHandle::open_creating(path).has_value();
}

bool locked_by_path(std::filesystem::path const& path) {  // by path
    return FileLock::acquire(path, "not a regular file").has_value();
}

// An open the object cannot judge, called through a pointer: its flags go unseen.
int opened_through_pointer(char const* path, int flags) {  // by path
    int (*opener)(char const*, int, ...) = &::open;
    return opener(path, flags);
}

// GLib's writers: a temporary made at a template's path, a rename.
int made_by_glib(char* name_template) { return g_mkstemp(name_template); }  // by path

void* renamed_by_glib(void* file) { return g_file_set_display_name(file, "other", nullptr, nullptr); }  // by path

// fmt's file, opened inside its inline output_file, reached through a macro.
void logged_through_fmt(std::string const& path) {  // by path
    auto out = OPEN_LOG(path);
    out.print("text");
}

// The application's own helpers that make at the path they are given.
bool home_folder_made(std::filesystem::path const& home) {  // by path
    return open_own_folder_in_home(home, ".ravelthorn").has_value();
}

bool log_folder_made(std::filesystem::path const& root) {  // by path
    return PrivateLogFile::prepare_directory(root, "wire-logs").has_value();
}

std::size_t tree_tightened(std::filesystem::path const& dir) { return tighten_private_tree(dir).tightened; }  // by path

// WebKit's save, and spdlog's file helper opened by the library's own code.
void page_saved(void* view, void* file) {  // by path
    webkit_web_view_save_to_file(view, file, 0, nullptr, nullptr, nullptr);
}

void helper_opened(std::string const& path) {  // by path
    spdlog::details::file_helper helper;
    helper.open(path);
}

// Held: read, reached through a folder held open, or opened as the text shows.
bool root_found(std::filesystem::path const& path) { return open_private_root(path, Missing::Fail).has_value(); }

std::string read_whole(std::string const& path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

int opened_to_read(char const* path) { return ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW); }

bool written_below(std::filesystem::path const& root, std::string const& bytes) {
    auto folder = DirHandle::open(root);
    return folder && folder->write_new_file("name", bytes).has_value() &&
           folder->rename("name", *folder, "other").has_value();
}

bool made_in_held_folder(DirHandle const& parent) { return TemporaryFolder::make_in(parent, "name").has_value(); }

int read_through_fmt(std::string const& path) { return fmt::file(path, fmt::file::RDONLY).descriptor(); }

bool looked_at(std::filesystem::path const& path) {
    std::error_code ec;
    return std::filesystem::is_directory(std::filesystem::symlink_status(path, ec));
}

}  // namespace ravel::writes_by_path_cases
