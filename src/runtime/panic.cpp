#include "runtime/panic.h"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cxxabi.h>

#include <exception>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "core/dir_handle.h"
#include "core/fs.h"
#include "core/own_files.h"
#include "core/private_folders.h"

namespace ravel {

std::string format_panic_record(PanicInfo const& info, std::string_view backtrace) {
    return fmt::format("[panic] thread '{}' panicked at {}: {}\n{}\n", info.thread_name, info.location,
                       info.message, backtrace);
}

std::string current_backtrace() {
    void* frames[64];
    int n = ::backtrace(frames, 64);
    char** symbols = ::backtrace_symbols(frames, n);
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += fmt::format("  {:>2}: {}\n", i, symbols ? symbols[i] : "?");
    }
    std::free(symbols);
    if (!out.empty()) out.pop_back();
    return out;
}

std::string current_thread_name() {
    // The main thread carries the program's name; it is reported as "main".
    if (::getpid() == static_cast<pid_t>(::gettid())) return "main";
    char name[32] = {};
    if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "<unnamed>";
    return name;
}

void set_current_thread_name(std::string_view name) {
    std::string n(name.substr(0, 15));
    ::pthread_setname_np(::pthread_self(), n.c_str());
}

std::string location_text(std::source_location const& loc) {
    return fmt::format("{}:{}:{}", loc.file_name(), loc.line(), loc.column());
}

std::string current_exception_text() {
    try {
        throw;
    } catch (std::exception const& e) {
        return e.what();
    } catch (std::string const& s) {
        return s;
    } catch (char const* s) {
        return s;
    } catch (...) {
        return "<non-string panic payload>";
    }
}

void append_panic_record(std::filesystem::path const& path, PanicInfo const& info) {
    // The data folder is made when a panic comes before start-up made it:
    // the user's alone, as start-up makes it. Only a file of the
    // application's own is written: a link standing at the name is moved
    // aside, never written through, and a file with another name too is
    // taken into a file of its own first.
    auto const folder = open_private_root(path.parent_path());
    if (!folder) return;
    auto file = open_own_file(*folder, path.filename().native(), O_WRONLY | O_APPEND,
                              {.missing = Missing::Create, .stranger = Stranger::MoveAside});
    if (!file) return;
    int const fd = file->fd.get();
    std::string record = format_panic_record(info, current_backtrace());
    std::string_view rest = record;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace ravel
