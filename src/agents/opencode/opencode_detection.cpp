#include "agents/opencode/opencode_detection.h"

#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/app_paths.h"
#include "core/text.h"
#include "json/json.h"
#include "process/login_path.h"
#include "process/subprocess.h"
#include "process/version_text.h"
#include "settings/settings_store.h"

namespace ravel::agents::acp::opencode {

namespace fs = std::filesystem;

namespace {

Json opencode_optional_text(std::optional<std::string> const& text) { return text ? Json(*text) : Json(nullptr); }

// The override's test: a status query that follows links succeeds.
bool opencode_path_exists(fs::path const& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::optional<fs::path> opencode_in_home(fs::path const& home) {
    for (char const* rel : {".local/bin/opencode", ".npm-global/bin/opencode"})
        if (fs::path candidate = home / rel; opencode_path_exists(candidate)) return candidate;
    std::error_code ec;
    fs::directory_iterator it(home / ".nvm/versions/node", ec);
    if (ec) return std::nullopt;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        if (fs::path candidate = it->path() / "bin" / kOpenCodeExecutable; opencode_path_exists(candidate))
            return candidate;
    }
    return std::nullopt;
}

}  // namespace

OpenCodeStatus OpenCodeStatus::not_installed() { return OpenCodeStatus{}; }

Json opencode_status_to_json(OpenCodeStatus const& status) {
    Json out = Json::object();
    out["installed"] = status.installed;
    out["version"] = opencode_optional_text(status.version);
    out["parsed_version"] = opencode_optional_text(status.parsed_version);
    out["binary_path"] = opencode_optional_text(status.binary_path);
    out["support"] = std::string(support_level_json_text(status.support));
    out["min_version"] = status.min_version;
    out["tested_max_version"] = status.tested_max_version;
    return out;
}

OpenCodeSearch OpenCodeSearch::system() {
    OpenCodeSearch search;
    if (char const* path = std::getenv("PATH")) search.process_path = path;
    search.home = home_dir();
    search.login_shell_lookup = [](std::string_view name) { return locate_via_login_shell(name); };
    search.fixed_candidates = {"/usr/local/bin/opencode", "/opt/homebrew/bin/opencode"};
    return search;
}

std::optional<fs::path> locate_binary(std::optional<std::string> const& override_path) {
    return locate_binary(override_path, OpenCodeSearch::system());
}

std::optional<fs::path> locate_binary(std::optional<std::string> const& override_path, OpenCodeSearch const& search) {
    if (override_path) {
        if (opencode_path_exists(*override_path)) return fs::path(*override_path);
        spdlog::warn("[opencode] binary_override '{}' does not exist — falling back to PATH discovery",
                     *override_path);
    }
    if (search.process_path)
        if (auto found = find_in_path(std::string(kOpenCodeExecutable), *search.process_path)) return found;
    if (search.login_shell_lookup)
        if (auto found = search.login_shell_lookup(kOpenCodeExecutable)) return found;
    if (search.home)
        if (auto found = opencode_in_home(*search.home)) return found;
    for (auto const& candidate : search.fixed_candidates)
        if (opencode_path_exists(candidate)) return candidate;
    return std::nullopt;
}

std::optional<std::string> settings_binary_override() {
    auto settings = get_settings();
    if (!settings) return std::nullopt;
    return settings->opencode.binary_override;
}

std::optional<std::string> probe_version(std::string const& executable, std::chrono::milliseconds limit) {
    auto output = run_cli_for_output(executable, {"--version"}, limit);
    if (!output) return std::nullopt;
    std::string text(trim(utf8_lossy(*output)));
    if (text.empty()) return std::nullopt;
    return text;
}

SupportLevel classify_support(std::optional<std::string> const& version) {
    return classify_version_support(version, kOpenCodeMinVersion, kOpenCodeTestedMaxVersion);
}

OpenCodeStatus detect(std::optional<std::string> const& override_path) {
    return detect(override_path, OpenCodeSearch::system());
}

OpenCodeStatus detect(std::optional<std::string> const& override_path, OpenCodeSearch const& search) {
    auto found = locate_binary(override_path, search);
    if (!found) return OpenCodeStatus::not_installed();
    OpenCodeStatus status;
    status.installed = true;
    status.binary_path = utf8_lossy(found->native());
    status.version = probe_version(*status.binary_path, search.version_limit);
    if (status.version) status.parsed_version = parse_cli_version(*status.version);
    status.support = classify_support(status.parsed_version);
    return status;
}

std::optional<std::string> probe_parsed_version(std::optional<std::string> const& override_path) {
    return detect(override_path).parsed_version;
}

std::expected<void, std::string> validate_managed_binary(std::string const& executable,
                                                         std::chrono::milliseconds limit) {
    auto version = probe_version(executable, limit);
    if (!version)
        return std::unexpected(fmt::format("managed OpenCode sessions could not verify `{} --version`", executable));
    auto parsed = parse_cli_version(*version);
    SupportLevel const support = classify_support(parsed);
    if (support != SupportLevel::Supported)
        return std::unexpected(fmt::format("managed OpenCode sessions require the verified {} release; detected {} ({})",
                                           kOpenCodeTestedMaxVersion, parsed.value_or("an unparseable version"),
                                           support_level_name(support)));
    return {};
}

}  // namespace ravel::agents::acp::opencode
