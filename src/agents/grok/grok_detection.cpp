#include "agents/grok/grok_detection.h"

#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/app_paths.h"
#include "core/environment_paths.h"
#include "core/fs.h"
#include "core/text.h"
#include "json/json.h"
#include "process/login_path.h"
#include "process/subprocess.h"
#include "process/version_text.h"
#include "settings/settings_store.h"

namespace ravel::agents::acp::grok {

namespace fs = std::filesystem;

namespace {

bool grok_regular_file(fs::path const& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Json grok_optional_text(std::optional<std::string> const& text) { return text ? Json(*text) : Json(nullptr); }

// The trimmed, non-empty "currentVersion" text of a version report.
std::optional<std::string> grok_reported_version(std::string const& output) {
    auto report = parse_json(output);
    if (!report || !report->is_object()) return std::nullopt;
    auto it = report->find("currentVersion");
    if (it == report->end() || !it->is_string()) return std::nullopt;
    std::string text(trim(it->get<std::string>()));
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<std::string> grok_first_word_version(std::string const& version) {
    std::string_view rest = trim(version);
    auto end = rest.find_first_of(" \t\n\r\f\v");
    std::string_view word = rest.substr(0, end);
    if (word.empty()) return std::nullopt;
    return parse_cli_version(word);
}

bool grok_nonblank_text(Json const& entry, char const* key) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() && !trim(it->get_ref<std::string const&>()).empty();
}

}  // namespace

std::string_view grok_binary_source_json_text(GrokBinarySource source) {
    switch (source) {
        case GrokBinarySource::BinaryOverride: return "binary_override";
        case GrokBinarySource::GrokBinDir: return "grok_bin_dir";
        case GrokBinarySource::ProcessPath: return "process_path";
        case GrokBinarySource::DefaultInstall: return "default_install";
        case GrokBinarySource::LocalBin: return "local_bin";
        case GrokBinarySource::RefreshedPath: return "refreshed_path";
    }
    return "binary_override";
}

GrokDiscoveryInputs GrokDiscoveryInputs::gather(std::optional<std::string> override_path) {
    GrokDiscoveryInputs inputs;
    inputs.override_path = std::move(override_path);
    if (auto dir = environment_path("GROK_BIN_DIR")) inputs.grok_bin_dir = dir->string();
    inputs.home = home_dir();
    if (char const* path = std::getenv("PATH")) inputs.process_path = path;
    inputs.login_shell_path = ravel::login_shell_path();
    return inputs;
}

GrokResolution resolve_binary(std::optional<std::string> const& override_path) {
    return resolve_binary(GrokDiscoveryInputs::gather(override_path));
}

GrokResolution resolve_binary(GrokDiscoveryInputs const& in) {
    GrokResolution out;
    auto found = [&](fs::path path, GrokBinarySource source) {
        out.path = std::move(path);
        out.source = source;
        return out;
    };
    if (in.override_path) {
        out.details.push_back(fmt::format("binary override: {}", *in.override_path));
        if (grok_regular_file(*in.override_path)) return found(*in.override_path, GrokBinarySource::BinaryOverride);
        spdlog::warn("[grok] binary_override '{}' is not a file — falling back to discovery", *in.override_path);
    }
    if (in.grok_bin_dir && !in.grok_bin_dir->empty()) {
        fs::path candidate = fs::path(*in.grok_bin_dir) / in.executable_name;
        out.details.push_back(fmt::format("GROK_BIN_DIR: {}", utf8_lossy(candidate.native())));
        if (grok_regular_file(candidate)) return found(candidate, GrokBinarySource::GrokBinDir);
    }
    out.details.push_back(fmt::format("process PATH: {}", in.executable_name));
    if (in.process_path)
        if (auto hit = find_in_path(in.executable_name, *in.process_path); hit && grok_regular_file(*hit))
            return found(*hit, GrokBinarySource::ProcessPath);
    if (in.home) {
        fs::path default_install = *in.home / ".grok" / "bin" / in.executable_name;
        out.details.push_back(fmt::format("default install: {}", utf8_lossy(default_install.native())));
        if (grok_regular_file(default_install)) return found(default_install, GrokBinarySource::DefaultInstall);
        fs::path local_bin = *in.home / ".local" / "bin" / in.executable_name;
        out.details.push_back(fmt::format("local bin: {}", utf8_lossy(local_bin.native())));
        if (grok_regular_file(local_bin)) return found(local_bin, GrokBinarySource::LocalBin);
    } else {
        out.details.push_back("default install: user profile unavailable");
    }
    out.details.push_back(fmt::format("refreshed {} PATH: {}", "login-shell", in.executable_name));
    if (auto hit = find_in_path(in.executable_name, in.login_shell_path); hit && grok_regular_file(*hit))
        return found(*hit, GrokBinarySource::RefreshedPath);
    return out;
}

std::optional<fs::path> locate_binary(std::optional<std::string> const& override_path) {
    return resolve_binary(override_path).path;
}

std::optional<std::string> settings_binary_override() {
    auto settings = get_settings();
    if (!settings) return std::nullopt;
    return settings->grok.binary_override;
}

Json grok_status_to_json(GrokStatus const& status) {
    Json out = Json::object();
    out["installed"] = status.installed;
    out["version"] = grok_optional_text(status.version);
    out["parsedVersion"] = grok_optional_text(status.parsed_version);
    out["binaryPath"] = grok_optional_text(status.binary_path);
    out["binarySource"] = status.binary_source ? Json(std::string(grok_binary_source_json_text(*status.binary_source)))
                                               : Json(nullptr);
    out["discoveryDetails"] = status.discovery_details;
    out["support"] = std::string(support_level_json_text(status.support));
    out["authenticated"] = status.authenticated ? Json(*status.authenticated) : Json(nullptr);
    out["minVersion"] = status.min_version;
    out["testedMaxVersion"] = status.tested_max_version;
    return out;
}

bool grok_signed_in(std::optional<fs::path> const& home) {
    if (!home) return false;
    auto text = read_file(*home / ".grok" / "auth.json");
    if (!text) return false;
    auto auth = parse_json(*text);
    if (!auth || !auth->is_object()) return false;
    for (auto const& [name, entry] : auth->items()) {
        if (!entry.is_object()) continue;
        if (entry.contains("refresh_token")) {
            if (grok_nonblank_text(entry, "refresh_token")) return true;
            continue;
        }
        if (grok_nonblank_text(entry, "key")) return true;
    }
    return false;
}

GrokStatus detect(std::optional<std::string> const& override_path) {
    return detect(GrokDiscoveryInputs::gather(override_path));
}

GrokStatus detect(GrokDiscoveryInputs const& inputs, std::chrono::milliseconds version_limit) {
    GrokResolution resolution = resolve_binary(inputs);
    GrokStatus status;
    status.discovery_details = std::move(resolution.details);
    if (!resolution.path) return status;
    status.installed = true;
    status.binary_path = utf8_lossy(resolution.path->native());
    status.binary_source = resolution.source;
    if (auto output = run_cli_for_output(*resolution.path, {"version", "--json"}, version_limit))
        status.version = grok_reported_version(*output);
    if (status.version) status.parsed_version = grok_first_word_version(*status.version);
    status.support = classify_version_support(status.parsed_version, kGrokMinVersion, kGrokTestedMaxVersion);
    status.authenticated = grok_signed_in(inputs.home);
    return status;
}

std::optional<std::string> probe_parsed_version(std::optional<std::string> const& override_path) {
    return detect(override_path).parsed_version;
}

}  // namespace ravel::agents::acp::grok
