/*
 * Works out how a project should send its traces and, when asked, writes that into the project's
 * settings folder. The entry point checks the directory and the environment name, builds the setup
 * by only reading the disk, and then writes both files from that same setup, so what the caller
 * gets back matches what was written. File-system probes report through error codes, so a path
 * that cannot be read counts as absent instead of throwing.
 */
#include "monitoring/telemetry_bootstrap.h"

#include <filesystem>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/text.h"
#include "json/json.h"

namespace ravel::monitoring {

namespace fs = std::filesystem;

namespace {

struct Ecosystem {
    char const* name;
    char const* hint;
};

// The names must match the strings detect_ecosystem returns, because hint_of compares them as
// text; a name without a row gets the hint of the last row.
constexpr Ecosystem kEcosystems[] = {
    {"node", "Use @opentelemetry/auto-instrumentations-node (zero-code Node bootstrap)."},
    {"python", "Use opentelemetry-distro and opentelemetry-instrument for zero-code startup."},
    {"rust", "Use opentelemetry-otlp with a Tokio batch exporter."},
    {"java", "Start with the OpenTelemetry Java agent (-javaagent)."},
    {"dotnet", "Use the OpenTelemetry .NET automatic instrumentation module."},
    {"opentelemetry", "Point any OTLP/HTTP exporter at the local Ravelthorn endpoint."},
};

// The first marker found wins, in table order: a project with both package.json and Cargo.toml is
// "node". Only the top folder is looked at, never its subfolders.
std::string detect_ecosystem(fs::path const& project) {
    std::error_code ec;
    struct Marker {
        char const* file;
        char const* ecosystem;
    } const markers[] = {{"package.json", "node"},    {"pyproject.toml", "python"}, {"requirements.txt", "python"},
                         {"Cargo.toml", "rust"},      {"pom.xml", "java"},          {"build.gradle", "java"},
                         {"build.gradle.kts", "java"}};
    for (auto const& m : markers)
        if (fs::is_regular_file(project / m.file, ec)) return m.ecosystem;
    // A .csproj file has no fixed name, so the folder is listed instead. Opening it resets ec, so
    // a failed probe above does not stop the scan; a folder that cannot be opened skips the loop.
    fs::directory_iterator it(project, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->path().extension() == ".csproj") return "dotnet";
    return "opentelemetry";
}

std::string hint_of(std::string const& ecosystem) {
    for (auto const& e : kEcosystems)
        if (ecosystem == e.name) return e.hint;
    // The position of the "opentelemetry" row; a row added ahead of it shifts this index.
    return kEcosystems[5].hint;
}

// Replaces the file whole or not at all (a temporary renamed over it), so a
// crash or a full disk never leaves a cut file that a later write without
// overwrite would keep; a link at path is replaced, never written through.
std::expected<void, std::string> write_whole(fs::path const& path, std::string const& text) {
    if (auto written = atomic_write_file(path, text); !written) return std::unexpected(written.error().text());
    return {};
}

}  // namespace

// Percent-encodes byte by byte, so "a b,c" becomes "a%20b%2Cc" and a two-byte UTF-8 letter becomes
// two escapes. An empty value stays empty.
std::string encode_resource_attribute(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        // Where char is signed, a byte from 0x80 up is negative and would be formatted with a
        // minus sign.
        auto const b = static_cast<unsigned char>(c);
        // A comma would end the attribute in the joined list, and a bare percent sign would read
        // as the start of an escape, so both are encoded. Space lies just below the range.
        bool const plain = b >= 0x21 && b <= 0x7E && c != '"' && c != ',' && c != ';' && c != '\\' && c != '%';
        if (plain)
            out.push_back(c);
        else
            out += fmt::format("%{:02X}", b);
    }
    return out;
}

TelemetrySetup setup_for(std::string const& project_path, std::string const& environment,
                         std::optional<std::uint16_t> port) {
    fs::path const project(project_path);
    TelemetrySetup setup;
    setup.project_path = utf8_lossy(project_path);
    setup.receiver_online = port.has_value();
    // Without a port the endpoint still names 4318, so receiver_online is what tells a live
    // address from the default one.
    setup.endpoint = fmt::format("http://127.0.0.1:{}", port.value_or(4318));
    fs::path const manifest = project / ".ravelthorn" / "telemetry.json";
    setup.manifest_path = utf8_lossy(manifest.native());
    std::error_code ec;
    // The manifest on disk is the only record that export was enabled earlier.
    setup.enabled = fs::is_regular_file(manifest, ec);
    setup.ecosystem = detect_ecosystem(project);
    setup.environment = environment;
    // A path ending in a slash has an empty last component: "/srv/app" gives "app", while
    // "/srv/app/" gives "application".
    std::string const last = project.filename().native();
    std::string const service = !last.empty() && is_valid_utf8(last) ? last : std::string("application");
    setup.environment_variables = {
        {"OTEL_SERVICE_NAME", service},
        {"OTEL_EXPORTER_OTLP_ENDPOINT", setup.endpoint},
        {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/protobuf"},
        {"OTEL_RESOURCE_ATTRIBUTES",
         fmt::format("ravelthorn.project.path={},deployment.environment.name={}",
                     encode_resource_attribute(setup.project_path), encode_resource_attribute(environment))},
    };
    setup.install_hint = hint_of(setup.ecosystem);
    return setup;
}

// Each file is checked and replaced on its own, so without overwrite one may be kept and the other
// created. A failure on the second leaves the first in place.
std::expected<void, std::string> write_bootstrap(TelemetrySetup const& setup, bool overwrite) {
    fs::path const project(setup.project_path);
    std::error_code ec;
    if (!fs::is_directory(project, ec))
        return std::unexpected(fmt::format("Project directory does not exist: {}", setup.project_path));
    fs::path const dir = project / ".ravelthorn";
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::format("create telemetry directory: {}", os_error_text(ec)));
    fs::path const manifest = dir / "telemetry.json";
    // symlink_status does not follow a link, so even a dangling link counts as existing and is
    // kept unless overwrite is set.
    if (overwrite || !fs::exists(fs::symlink_status(manifest, ec))) {
        std::string attributes;
        // Found by name in the list setup_for builds; renaming the variable there would leave the
        // manifest's attributes empty.
        for (auto const& v : setup.environment_variables)
            if (v.name == "OTEL_RESOURCE_ATTRIBUTES") attributes = v.value;
        Json m = Json::object();
        m["version"] = 1;
        m["provider"] = "opentelemetry";
        m["protocol"] = "otlp/http";
        m["endpoint"] = setup.endpoint;
        m["environment"] = setup.environment;
        m["ecosystem"] = setup.ecosystem;
        m["resourceAttributes"] = attributes;
        if (auto w = write_whole(manifest, dump_json_pretty(m, 2)); !w)
            return std::unexpected(fmt::format("write telemetry manifest: {}", w.error()));
    }
    fs::path const env = dir / "telemetry.env";
    if (!overwrite && fs::exists(fs::symlink_status(env, ec))) return {};
    std::string lines;
    for (auto const& v : setup.environment_variables) lines += v.name + "=" + v.value + "\n";
    if (auto w = write_whole(env, lines); !w)
        return std::unexpected(fmt::format("write telemetry environment: {}", w.error()));
    return {};
}

std::expected<TelemetrySetup, std::string> monitor_telemetry_setup_impl(std::string const& project_path,
                                                                        std::optional<std::string> const& environment,
                                                                        bool enable,
                                                                        std::optional<std::uint16_t> port) {
    std::error_code ec;
    if (!fs::is_directory(project_path, ec))
        return std::unexpected(fmt::format("Project directory does not exist: {}", project_path));
    // A missing environment means "dev". The comparison is exact, so "Prod" or an empty string is
    // refused.
    std::string const env = environment.value_or("dev");
    if (env != "dev" && env != "staging" && env != "prod")
        return std::unexpected(std::string("environment must be dev, staging or prod"));
    TelemetrySetup setup = setup_for(project_path, env, port);
    if (enable) {
        // Overwriting lets a repeated enable replace an endpoint written with an earlier port.
        if (auto w = write_bootstrap(setup, true); !w) return std::unexpected(w.error());
        // setup_for looked for the manifest before it was written, so the flag is set here.
        setup.enabled = true;
    }
    return setup;
}

}  // namespace ravel::monitoring
