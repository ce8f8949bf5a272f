#include "monitoring/telemetry_bootstrap.h"

#include <filesystem>

#include "core/fs.h"
#include "json/json.h"

namespace ravel::monitoring {

namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t kDefaultOtlpPort = 4318;

struct Ecosystem {
    char const* marker;
    char const* name;
    char const* hint;
};

constexpr Ecosystem kEcosystems[] = {
    {"package.json", "node", "npm install @opentelemetry/sdk-node @opentelemetry/exporter-trace-otlp-http"},
    {"pyproject.toml", "python", "pip install opentelemetry-distro opentelemetry-exporter-otlp"},
    {"requirements.txt", "python", "pip install opentelemetry-distro opentelemetry-exporter-otlp"},
    {"Cargo.toml", "rust", "cargo add opentelemetry opentelemetry-otlp"},
    {"go.mod", "go", "go get go.opentelemetry.io/otel go.opentelemetry.io/otel/exporters/otlp/otlptrace/otlptracehttp"},
};

std::expected<void, std::string> write_one(fs::path const& path, std::string const& text, bool overwrite,
                                           char const* what) {
    std::error_code ec;
    if (!overwrite && fs::exists(path, ec)) return {};
    if (auto written = atomic_write_file(path, text); !written)
        return std::unexpected(std::string(what) + ": " + written.error().text());
    return {};
}

}  // namespace

TelemetrySetup setup_for(std::string const& project_path, std::string const& environment, bool receiver_online,
                         std::uint16_t port) {
    TelemetrySetup setup;
    setup.project_path = project_path;
    setup.environment = environment;
    setup.ecosystem = "unknown";
    setup.install_hint = "Add an OpenTelemetry SDK with an OTLP/HTTP trace exporter";
    std::error_code ec;
    for (auto const& e : kEcosystems) {
        if (fs::exists(fs::path(project_path) / e.marker, ec)) {
            setup.ecosystem = e.name;
            setup.install_hint = e.hint;
            break;
        }
    }
    setup.endpoint = "http://127.0.0.1:" + std::to_string(receiver_online ? port : kDefaultOtlpPort);
    setup.resource_attributes = {{"project.path", project_path}, {"deployment.environment", environment}};
    return setup;
}

std::expected<void, std::string> write_bootstrap(TelemetrySetup const& setup, bool overwrite) {
    std::error_code ec;
    if (!fs::is_directory(setup.project_path, ec))
        return std::unexpected("Project directory does not exist: " + setup.project_path);
    fs::path const dir = fs::path(setup.project_path) / ".ravelthorn";
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected("create telemetry directory: " + ec.message());

    Json attributes = Json::object();
    std::string attribute_line;
    for (auto const& [key, value] : setup.resource_attributes) {
        attributes[key] = value;
        if (!attribute_line.empty()) attribute_line += ',';
        attribute_line += key + "=" + value;
    }
    Json manifest = Json::object();
    manifest["ecosystem"] = setup.ecosystem;
    manifest["endpoint"] = setup.endpoint;
    manifest["protocol"] = "http/json";
    manifest["environment"] = setup.environment;
    manifest["resource_attributes"] = attributes;
    manifest["install_hint"] = setup.install_hint;
    if (auto w = write_one(dir / "telemetry.json", manifest.dump(2) + "\n", overwrite, "write telemetry manifest"); !w)
        return w;
    std::string env = "OTEL_EXPORTER_OTLP_ENDPOINT=" + setup.endpoint + "\n" +
                      "OTEL_EXPORTER_OTLP_PROTOCOL=http/json\n" + "OTEL_RESOURCE_ATTRIBUTES=" + attribute_line + "\n";
    return write_one(dir / "telemetry.env", env, overwrite, "write telemetry environment");
}

}  // namespace ravel::monitoring
