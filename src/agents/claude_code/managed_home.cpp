#include "agents/claude_code/managed_home.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/dir_handle.h"
#include "core/fs.h"
#include "core/own_files.h"
#include "core/own_sweeps.h"
#include "core/private_folders.h"
#include "core/temp_folder.h"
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

// Writes bytes to the new file name of the home's folder dir: made
// exclusively (whatever stands there already fails) and 0600 whatever the
// umask, through the folder's descriptor.
Result<void> write_managed_auth_file(DirHandle const& dir, std::string_view name, std::string_view bytes) {
    if (auto written = write_new_own_file(dir, name, bytes); !written) {
        return std::unexpected(managed_home_error(fmt::format("Could not write isolated managed Claude authentication {}: {}",
                                                              (dir.path() / std::string(name)).string(),
                                                              written.error().cause())));
    }
    return {};
}

// The newest modification time of the folder entry of dir and of its
// immediate entries (links not followed), read through the folder's
// descriptor; none when it cannot be opened or is no longer the entry found.
std::optional<std::chrono::system_clock::time_point> managed_home_newest_change(DirHandle const& dir,
                                                                                OwnEntry const& entry) {
    auto time_of = [](struct stat const& st) {
        return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    };
    auto home = dir.folder(entry.name);
    if (!home) return std::nullopt;
    struct stat st {};
    if (::fstat(home->fd(), &st) != 0 || st.st_dev != entry.st.st_dev || st.st_ino != entry.st.st_ino)
        return std::nullopt;
    auto newest = time_of(st);
    auto names = home->names();
    if (!names) return newest;
    for (auto const& name : *names) {
        struct stat inner {};
        if (::fstatat(home->fd(), name.c_str(), &inner, AT_SYMLINK_NOFOLLOW) == 0 && time_of(inner) > newest)
            newest = time_of(inner);
    }
    return newest;
}

}  // namespace

Result<void> copy_managed_claude_json_field(std::filesystem::path const& source, DirHandle const& destination_dir,
                                            std::string_view destination_name, std::string_view key) {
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
    return write_managed_auth_file(destination_dir, destination_name, encoded);
}

Result<TempDirectory> prepare_managed_claude_home(std::filesystem::path const& user_home) {
    // Only the owner may enter the home: it holds the user's login records.
    // Made exclusively and written through its descriptor alone, so a link
    // put at its name meanwhile never leads a write elsewhere.
    auto home = TempDirectory::create(kManagedHomePrefix, 0700);
    if (!home) {
        return std::unexpected(
            managed_home_error(fmt::format("Could not create isolated managed Claude home: {}", home.error().text())));
    }
    auto claude_dir = open_own_folder(home->dir(), ".claude", {.missing = Missing::Create, .stranger = Stranger::Leave});
    if (!claude_dir) {
        return std::unexpected(managed_home_error(
            fmt::format("Could not create isolated managed Claude credential directory: {}", claude_dir.error().cause())));
    }
    TRY_VOID(copy_managed_claude_json_field(user_home / ".claude" / ".credentials.json", claude_dir->dir,
                                            ".credentials.json", "claudeAiOauth"));
    TRY_VOID(copy_managed_claude_json_field(user_home / ".claude.json", home->dir(), ".claude.json", "oauthAccount"));
    return std::move(*home);
}

Result<void> configure_managed_claude_environment(EnvironmentList& env, DirHandle const& managed_home,
                                                  std::string_view path_value) {
    EnvironmentList rebuilt;
    for (std::string const& entry : current_environment_list())
        if (is_kept_variable(environment_entry_name(entry))) rebuilt.push_back(entry);
    env = std::move(rebuilt);

    std::filesystem::path const home = managed_home.path();
    std::filesystem::path const config = home / ".config";
    std::filesystem::path const data = home / ".local" / "share";
    std::filesystem::path const cache = home / ".cache";
    // Each made through the home's descriptor, one name at a time, never
    // through a link.
    OwnEntryOptions const make{.missing = Missing::Create, .stranger = Stranger::Leave};
    auto cannot_create = [&](std::filesystem::path const& dir, OwnEntryError const& error) {
        return std::unexpected(managed_home_error(fmt::format(
            "Could not create isolated managed Claude runtime directory {}: {}", dir.string(), error.cause())));
    };
    if (auto made = open_own_folder(managed_home, ".config", make); !made) return cannot_create(config, made.error());
    auto local = open_own_folder(managed_home, ".local", make);
    if (!local) return cannot_create(data, local.error());
    if (auto made = open_own_folder(local->dir, "share", make); !made) return cannot_create(data, made.error());
    if (auto made = open_own_folder(managed_home, ".cache", make); !made) return cannot_create(cache, made.error());
    set_environment_value(env, "PATH", path_value);
    set_environment_value(env, "HOME", home.string());
    set_environment_value(env, "USERPROFILE", home.string());
    set_environment_value(env, "APPDATA", data.string());
    set_environment_value(env, "LOCALAPPDATA", data.string());
    set_environment_value(env, "XDG_CONFIG_HOME", config.string());
    set_environment_value(env, "XDG_DATA_HOME", data.string());
    set_environment_value(env, "XDG_CACHE_HOME", cache.string());
    return {};
}

namespace {

std::size_t sweep_stranded_managed_homes_of(DirHandle const& dir, std::chrono::system_clock::time_point now) {
    std::filesystem::path const& temp_dir = dir.path();
    // Where other users may rename folders of the user's to a home's name,
    // no folder there is certainly a home the application left.
    if (auto judged = judge_shared_folder(dir); !judged) {
        spdlog::warn("[managed-home] no stranded managed Claude home is swept: {}", judged.error().with_path());
        return 0;
    }
    // Only folders of the user's are its homes: a link, a file and another
    // user's folder at such a name stay, whoever put them there.
    auto listing = list_for_sweep(
        dir,
        [](std::string_view name) {
            return is_valid_utf8(name) && name.size() >= kManagedHomePrefix.size() && starts_with(name, kManagedHomePrefix);
        },
        OwnKinds::FilesAndFolders);
    if (!listing) return 0;
    for (auto const& left : listing->left)
        spdlog::debug("[managed-home] left {} as it is: it {}", (temp_dir / left.name).string(), left.why);
    std::size_t removed = 0;
    for (auto const& entry : listing->own) {
        std::filesystem::path const path = temp_dir / entry.name;
        if (!S_ISDIR(entry.st.st_mode)) continue;
        auto newest = managed_home_newest_change(dir, entry);
        if (!newest || *newest > now) continue;
        if (std::chrono::duration_cast<std::chrono::seconds>(now - *newest) < kStrandedManagedHomeAge) continue;
        auto gone = remove_own_entry(dir, entry);
        if (!gone) {
            spdlog::warn("[managed-home] could not remove stranded managed Claude home {}: {}", path.string(),
                         gone.error().text());
            continue;
        }
        if (!*gone) continue;  // something else stands at its name now, and stays
        ++removed;
        spdlog::info("[managed-home] removed stranded managed Claude home {}", path.string());
    }
    return removed;
}

}  // namespace

std::size_t sweep_stranded_managed_homes_in(std::filesystem::path const& temp_dir,
                                            std::chrono::system_clock::time_point now) {
    auto dir = DirHandle::open(temp_dir);
    if (!dir) return 0;
    return sweep_stranded_managed_homes_of(*dir, now);
}

std::size_t sweep_stranded_managed_homes() {
    auto dir = open_temporaries_folder();
    if (!dir) {
        spdlog::warn("[managed-home] no stranded managed Claude home is swept: {}", dir.error().with_path());
        return 0;
    }
    return sweep_stranded_managed_homes_of(*dir, std::chrono::system_clock::now());
}

}  // namespace ravel::agents::claude_code
