// The telemetry bootstrap of a project: the manifest ".ravelthorn/
// telemetry.json" and ".ravelthorn/telemetry.env" that point the project's
// own services at the local trace receiver.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace ravel::monitoring {

/// One exporter variable.
struct TelemetryEnvironmentVariable {
    std::string name;
    std::string value;
};

/// What the front end shows of a project's telemetry set-up.
struct TelemetrySetup {
    std::string project_path;
    std::string ecosystem;
    bool enabled = false;
    std::string manifest_path;
    std::string endpoint;
    std::string environment;
    std::vector<TelemetryEnvironmentVariable> environment_variables;
    std::string install_hint;
    bool receiver_online = false;
};

/// Percent-encodes a resource attribute value: every byte outside 0x21-0x7E
/// and '"', ',', ';', '\' and '%' as %XX.
std::string encode_resource_attribute(std::string_view value);

/// The set-up of a project (nothing written). port: the receiver's, if bound.
TelemetrySetup setup_for(std::string const& project_path, std::string const& environment,
                         std::optional<std::uint16_t> port);
/// Writes the two files; without overwrite an existing file stays.
std::expected<void, std::string> write_bootstrap(TelemetrySetup const& setup, bool overwrite);
/// Validates, computes and, when asked, writes (overwriting) the bootstrap.
std::expected<TelemetrySetup, std::string> monitor_telemetry_setup_impl(std::string const& project_path,
                                                                        std::optional<std::string> const& environment,
                                                                        bool enable,
                                                                        std::optional<std::uint16_t> port);

}  // namespace ravel::monitoring

namespace ravel::json {
template <>
struct RecordSpec<monitoring::TelemetryEnvironmentVariable> {
    static constexpr std::string_view name = "TelemetryEnvironmentVariable";
    static constexpr FieldSpec fields[] = {
        required<&monitoring::TelemetryEnvironmentVariable::name>("name"),
        required<&monitoring::TelemetryEnvironmentVariable::value>("value"),
    };
};
template <>
struct RecordSpec<monitoring::TelemetrySetup> {
    static constexpr std::string_view name = "TelemetrySetup";
    static constexpr FieldSpec fields[] = {
        required<&monitoring::TelemetrySetup::project_path>("projectPath"),
        required<&monitoring::TelemetrySetup::ecosystem>("ecosystem"),
        required<&monitoring::TelemetrySetup::enabled>("enabled"),
        required<&monitoring::TelemetrySetup::manifest_path>("manifestPath"),
        required<&monitoring::TelemetrySetup::endpoint>("endpoint"),
        required<&monitoring::TelemetrySetup::environment>("environment"),
        required<&monitoring::TelemetrySetup::environment_variables>("environmentVariables"),
        required<&monitoring::TelemetrySetup::install_hint>("installHint"),
        required<&monitoring::TelemetrySetup::receiver_online>("receiverOnline"),
    };
};
}  // namespace ravel::json
