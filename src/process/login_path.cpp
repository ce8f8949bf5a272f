/*
 * Assembles one PATH string from several sources and looks tools up by running a shell with it. A
 * refresh asks the login shell for its PATH, adds this process's own and then fixed and per-user
 * directories, and stores the joined result in a mutex-guarded cache that later calls read. Each
 * directory goes through append_path_dir, so the first offer of a directory fixes its place and
 * thus its priority. The look-ups share one helper that runs the command shell under a time limit.
 */
#include "process/login_path.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "core/app_paths.h"
#include "core/text.h"
#include "process/child_environment.h"
#include "process/semver.h"
#include "process/subprocess.h"

namespace ravel {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// The login shell and tool look-ups are bounded so that a hanging profile
// cannot block the callers (spawners wait for the PATH); profiles that set up
// version managers can take seconds, so the bound is generous.
constexpr auto kShellTimeLimit = 10s;

// value stays empty until the first refresh stores a result. The mutex guards the value only, not
// the computation, so two early callers may both run the shell and the later store wins.
struct PathCache {
    std::mutex mutex;
    std::optional<std::string> value;
};

PathCache& path_cache() {
    static PathCache cache;
    return cache;
}

// Accepts null, so an unset variable can be passed straight in. The leading '/' checked first
// guarantees that rfind finds a slash.
bool usable_shell(char const* candidate) {
    if (!candidate || candidate[0] != '/') return false;
    std::string_view name = candidate;
    name = name.substr(name.rfind('/') + 1);
    if (name == "nologin" || name == "false") return false;
    struct stat st {};
    return ::stat(candidate, &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate, X_OK) == 0;
}

void offer_split(std::vector<fs::path>& dirs, std::string_view value) {
    std::size_t pos = 0;
    // With <= an empty value or a trailing ':' gives one more, empty piece, which append_path_dir
    // refuses as not absolute. ":/bin" offers "" and then "/bin".
    while (pos <= value.size()) {
        std::size_t colon = value.find(':', pos);
        if (colon == std::string_view::npos) colon = value.size();
        append_path_dir(dirs, fs::path(std::string(value.substr(pos, colon - pos))));
        pos = colon + 1;
    }
}

// Paths compared component by component ("/usr/bin/" equals "/usr/bin").
bool same_components(fs::path const& a, fs::path const& b) {
    // A trailing slash shows up as an empty last component. Links and ".." are not resolved, so
    // two such spellings of one directory both stay listed.
    auto skip = [](fs::path::iterator& it, fs::path::iterator end) {
        while (it != end && (it->empty() || *it == ".")) ++it;
    };
    auto ia = a.begin(), ib = b.begin();
    for (;;) {
        skip(ia, a.end());
        skip(ib, b.end());
        if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
        if (*ia != *ib) return false;
        ++ia;
        ++ib;
    }
}

// Nothing means the shell did not run or timed out; a tool that was not found still returns
// output, with a failing status the callers must check.
std::optional<CommandOutput> run_command_v(std::string_view tool, std::string const& path_value) {
    SpawnOptions options;
    options.argv = {command_shell_program(), "-c", "command -v " + shell_single_quote(tool)};
    options.env = inherited_environment_with_path(path_value);
    auto out = run_with_deadline(std::move(options), kShellTimeLimit);
    if (!out || out->timed_out) return std::nullopt;
    return std::move(*out);
}

}  // namespace

std::string shell_single_quote(std::string_view name) {
    std::string out = "'";
    for (char c : name) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and a new one opened: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string user_login_shell() {
    if (struct passwd* pw = ::getpwuid(::getuid()); pw && usable_shell(pw->pw_shell)) return pw->pw_shell;
    if (char const* shell = std::getenv("SHELL"); usable_shell(shell)) return shell;
    return "/bin/sh";
}

std::string command_shell_program() { return ::access("/bin/zsh", X_OK) == 0 ? "/bin/zsh" : "/bin/sh"; }

void append_path_dir(std::vector<fs::path>& dirs, fs::path const& dir) {
    // A ':' inside a name would split it in the joined PATH: "/a:b" would read as "/a" and "b".
    if (!dir.is_absolute() || dir.native().find(':') != std::string::npos) return;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return;
    for (auto const& existing : dirs)
        if (same_components(existing, dir)) return;
    dirs.push_back(dir);
}

void append_child_bin_dirs(std::vector<fs::path>& dirs, fs::path const& parent, fs::path const& suffix) {
    std::error_code ec;
    fs::directory_iterator it(parent, ec);
    if (ec) return;
    std::vector<fs::path> children;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        children.push_back(it->path());
    }
    // Directory iteration has no set order. Sorting first makes the stable sort below repeatable
    // for equal versions such as "20.1.0" and "v20.1.0".
    std::sort(children.begin(), children.end());
    struct Entry {
        fs::path path;
        std::optional<SemVer> version;
    };
    std::vector<Entry> entries;
    for (auto& child : children) {
        std::string name = utf8_lossy(child.filename().native());
        std::string_view rest = name;
        while (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
        entries.push_back({std::move(child), SemVer::parse(rest)});
    }
    // Versions compare by number, so v10.0.0 precedes v9.0.0, which path order would reverse.
    std::stable_sort(entries.begin(), entries.end(), [](Entry const& a, Entry const& b) {
        if (a.version && b.version) return compare_semver(*a.version, *b.version) > 0;
        if (a.version || b.version) return a.version.has_value();
        return a.path > b.path;
    });
    for (auto const& e : entries) append_path_dir(dirs, e.path / suffix);
}

std::string refresh_login_shell_path() {
    std::string shell_path;
    {
        SpawnOptions options;
        options.argv = {user_login_shell(), "-l", "-c", "printf '%s\\n' \"$PATH\""};
        auto out = run_with_deadline(std::move(options), kShellTimeLimit);
        // Without usable output shell_path stays empty and the list is built from the other
        // sources.
        if (out && is_valid_utf8(out->stdout_text)) shell_path = std::string(trim(out->stdout_text));
    }

    std::vector<fs::path> dirs;
    offer_split(dirs, shell_path);
    if (char const* own = std::getenv("PATH"); own && is_valid_utf8(own)) offer_split(dirs, own);
    for (char const* dir : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"}) append_path_dir(dirs, dir);
    if (auto home = home_dir()) {
        for (char const* rel : {".local/bin", ".npm-global/bin", ".cargo/bin", ".bun/bin", ".volta/bin",
                                ".fnm/current/bin", ".local/share/fnm/aliases/default/bin"})
            append_path_dir(dirs, *home / rel);
        append_child_bin_dirs(dirs, *home / ".nvm/versions/node", "bin");
        append_child_bin_dirs(dirs, *home / ".local/share/fnm/node-versions", "installation/bin");
    }

    std::string joined;
    for (auto const& dir : dirs) {
        if (!joined.empty()) joined += ':';
        joined += dir.native();
    }
    // Both PATH values were checked above, but the home directory and version folder names were
    // not; one invalid byte replaces the whole list.
    if (!is_valid_utf8(joined)) joined = "/usr/bin:/bin";

    auto& cache = path_cache();
    std::lock_guard lock(cache.mutex);
    cache.value = joined;
    return joined;
}

std::string login_shell_path() {
    {
        auto& cache = path_cache();
        std::lock_guard lock(cache.mutex);
        if (cache.value) return *cache.value;
    }
    // The block above must end first: the refresh locks the same non-recursive mutex and would
    // deadlock.
    return refresh_login_shell_path();
}

std::optional<fs::path> locate_via_login_shell(std::string_view tool) {
    auto out = run_command_v(tool, login_shell_path());
    if (!out || !out->status.success()) return std::nullopt;
    std::string text(trim(utf8_lossy(out->stdout_text)));
    if (text.empty()) return std::nullopt;
    std::error_code ec;
    // For a builtin or alias the shell succeeds but prints no file path, so success alone does not
    // prove a file.
    if (!fs::exists(text, ec)) return std::nullopt;
    return fs::path(text);
}

// A shell builtin counts as found here, and a timeout reads as not found.
bool tool_exists_in_login_shell(std::string_view tool, std::string const& path_value) {
    auto out = run_command_v(tool, path_value);
    return out && out->status.success();
}

}  // namespace ravel
