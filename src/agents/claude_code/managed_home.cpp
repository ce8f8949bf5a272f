#include "agents/claude_code/managed_home.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/fs.h"
#include "core/text.h"
#include "json/json.h"

namespace ravel::agents::claude_code {

namespace {

// The variables a managed CLI keeps from the application's environment.
constexpr std::array<std::string_view, 21> kKeptVariables = {
    "SystemRoot", "WINDIR",        "ComSpec",     "PATHEXT",     "TEMP",      "TMP",         "TMPDIR",
    "LANG",       "LC_ALL",        "LC_CTYPE",    "SSL_CERT_FILE", "SSL_CERT_DIR", "NODE_EXTRA_CA_CERTS",
    "HTTP_PROXY", "HTTPS_PROXY",   "ALL_PROXY",   "NO_PROXY",    "http_proxy", "https_proxy", "all_proxy",
    "no_proxy"};

bool is_kept_variable(std::string_view name) {
    std::string const lowered = to_lower_ascii(utf8_lossy(name));
    for (std::string_view kept : kKeptVariables)
        if (to_lower_ascii(kept) == lowered) return true;
    return false;
}

AppError managed_home_error(std::string text) { return AppError::claude_cli(std::move(text)); }

std::string managed_io_text(int err) { return AppError::io_errno(err).text(); }

Result<void> write_managed_auth_file(std::filesystem::path const& path, std::string_view bytes) {
    auto fd = open_cloexec(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!fd) {
        return std::unexpected(managed_home_error(fmt::format("Could not write isolated managed Claude authentication {}: {}",
                                                              path.string(), fd.error().text())));
    }
    std::string_view rest = bytes;
    while (!rest.empty()) {
        ssize_t n = ::write(fd->get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            return std::unexpected(managed_home_error(fmt::format(
                "Could not write isolated managed Claude authentication {}: {}", path.string(), managed_io_text(errno))));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fchmod(fd->get(), 0600) != 0) {
        return std::unexpected(managed_home_error(fmt::format(
            "Could not secure isolated managed Claude authentication {}: {}", path.string(), managed_io_text(errno))));
    }
    return {};
}

// The newest modification time of a directory and its immediate entries
// (links not followed); none when the directory's own time cannot be read.
std::optional<std::chrono::system_clock::time_point> managed_home_newest_change(std::filesystem::path const& dir) {
    auto mtime_of = [](std::filesystem::path const& p) -> std::optional<std::chrono::system_clock::time_point> {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
        return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    };
    auto newest = mtime_of(dir);
    if (!newest) return std::nullopt;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return newest;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (auto t = mtime_of(it->path()); t && *t > *newest) newest = *t;
    }
    return newest;
}

}  // namespace

Result<void> copy_managed_claude_json_field(std::filesystem::path const& source,
                                            std::filesystem::path const& destination, std::string_view key) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) return {};
    if (!S_ISREG(st.st_mode)) {
        return std::unexpected(managed_home_error(
            fmt::format("Managed Claude authentication source {} is not a regular file", source.string())));
    }
    auto text = read_file(source);
    if (!text || !is_valid_utf8(*text)) {
        std::string cause = text ? std::string("stream did not contain valid UTF-8") : text.error().text();
        return std::unexpected(managed_home_error(
            fmt::format("Could not read managed Claude authentication source {}: {}", source.string(), cause)));
    }
    auto doc = parse_json(*text);
    if (!doc) {
        return std::unexpected(managed_home_error(fmt::format("Managed Claude authentication source {} is malformed: {}",
                                                              source.string(), doc.error().message)));
    }
    if (!doc->is_object()) return {};
    auto value = doc->find(std::string(key));
    if (value == doc->end() || value->is_null()) return {};
    std::string encoded;
    try {
        Json copy = Json::object();
        copy[std::string(key)] = *value;
        encoded = dump_json(copy);
    } catch (std::exception const& e) {
        return std::unexpected(
            managed_home_error(fmt::format("Could not encode isolated managed Claude authentication: {}", e.what())));
    }
    return write_managed_auth_file(destination, encoded);
}

Result<TempDirectory> prepare_managed_claude_home(std::filesystem::path const& user_home) {
    // Only the owner may enter the home: it holds the user's login records.
    auto home = TempDirectory::create(kManagedHomePrefix, 0700);
    if (!home) {
        return std::unexpected(
            managed_home_error(fmt::format("Could not create isolated managed Claude home: {}", home.error().text())));
    }
    std::filesystem::path const claude_dir = home->path() / ".claude";
    if (::mkdir(claude_dir.c_str(), 0700) != 0) {
        return std::unexpected(managed_home_error(
            fmt::format("Could not create isolated managed Claude credential directory: {}", managed_io_text(errno))));
    }
    if (::chmod(claude_dir.c_str(), 0700) != 0) {
        return std::unexpected(managed_home_error(
            fmt::format("Could not secure isolated managed Claude credential directory: {}", managed_io_text(errno))));
    }
    TRY_VOID(copy_managed_claude_json_field(user_home / ".claude" / ".credentials.json",
                                            claude_dir / ".credentials.json", "claudeAiOauth"));
    TRY_VOID(copy_managed_claude_json_field(user_home / ".claude.json", home->path() / ".claude.json", "oauthAccount"));
    return std::move(*home);
}

Result<void> configure_managed_claude_environment(EnvironmentList& env, std::filesystem::path const& managed_home,
                                                  std::string_view path_value) {
    EnvironmentList rebuilt;
    for (std::string const& entry : current_environment_list())
        if (is_kept_variable(environment_entry_name(entry))) rebuilt.push_back(entry);
    env = std::move(rebuilt);

    std::filesystem::path const config = managed_home / ".config";
    std::filesystem::path const data = managed_home / ".local" / "share";
    std::filesystem::path const cache = managed_home / ".cache";
    for (auto const* dir : {&config, &data, &cache}) {
        std::error_code ec;
        std::filesystem::create_directories(*dir, ec);
        if (ec) {
            return std::unexpected(managed_home_error(fmt::format(
                "Could not create isolated managed Claude runtime directory {}: {}", dir->string(), os_error_text(ec))));
        }
    }
    set_environment_value(env, "PATH", path_value);
    set_environment_value(env, "HOME", managed_home.string());
    set_environment_value(env, "USERPROFILE", managed_home.string());
    set_environment_value(env, "APPDATA", data.string());
    set_environment_value(env, "LOCALAPPDATA", data.string());
    set_environment_value(env, "XDG_CONFIG_HOME", config.string());
    set_environment_value(env, "XDG_DATA_HOME", data.string());
    set_environment_value(env, "XDG_CACHE_HOME", cache.string());
    return {};
}

std::size_t sweep_stranded_managed_homes_in(std::filesystem::path const& temp_dir,
                                            std::chrono::system_clock::time_point now) {
    std::error_code ec;
    std::filesystem::directory_iterator it(temp_dir, ec);
    if (ec) return 0;
    std::size_t removed = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string const name = it->path().filename().native();
        if (!is_valid_utf8(name) || name.size() < kManagedHomePrefix.size() || !starts_with(name, kManagedHomePrefix))
            continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        auto newest = managed_home_newest_change(it->path());
        if (!newest || *newest > now) continue;
        if (std::chrono::duration_cast<std::chrono::seconds>(now - *newest) < kStrandedManagedHomeAge) continue;
        std::error_code rm;
        std::filesystem::remove_all(it->path(), rm);
        if (rm) {
            spdlog::warn("[managed-home] could not remove stranded managed Claude home {}: {}", it->path().string(),
                         os_error_text(rm));
            continue;
        }
        ++removed;
        spdlog::info("[managed-home] removed stranded managed Claude home {}", it->path().string());
    }
    return removed;
}

std::size_t sweep_stranded_managed_homes() {
    return sweep_stranded_managed_homes_in(TempDirectory::system_temp_dir(), std::chrono::system_clock::now());
}

}  // namespace ravel::agents::claude_code
