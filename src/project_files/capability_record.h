// The project capability record: .claude/project-capabilities.json in a
// project, telling the agents that write specifications which test runners,
// checks, services and keys the project really has, with the evidence for
// each. Filled by the passive probe and the live-fire checks; stored only as
// the front end passes it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace ravel {
class AppState;
}

namespace ravel::project_files {

/// How a capability was found.
enum class DiscoveryMethod { PassiveProbe, UserHandshake, LiveFire };

/// One capability with its evidence.
struct ProbedCapability {
    std::string id;
    std::string status;  ///< "verified", "absent", "claimed-unverified", …
    DiscoveryMethod discovered_by = DiscoveryMethod::PassiveProbe;
    std::string evidence;
    std::string last_verified_at;
    std::optional<std::string> verify_method;
    std::optional<std::string> expires;
    std::optional<std::string> notes;  ///< left out of the JSON when absent
};

/// The whole file.
struct ProjectCapabilitiesRecord {
    std::uint32_t schema_version = 1;
    std::string probed_at;
    std::optional<std::string> probed_by_cli_version;
    std::optional<std::string> probed_by_dede_revoro_version;
    std::vector<ProbedCapability> capabilities;
    std::string staleness_window;
};

/// {project}/.claude/project-capabilities.json.
std::filesystem::path capabilities_file(std::string const& project_path);

/// The stored record; none when there is no file.
std::expected<std::optional<ProjectCapabilitiesRecord>, std::string> read_project_capabilities(
    std::string const& project_path);
/// Writes the record (pretty, through a temporary sibling); the caller holds
/// the repository mutation guard.
std::expected<void, std::string> write_project_capabilities_inner(std::string const& project_path,
                                                                  ProjectCapabilitiesRecord const& record);
/// write_project_capabilities_inner under the guard of the project folder.
std::expected<void, std::string> write_project_capabilities(AppState& state, std::string const& project_path,
                                                            ProjectCapabilitiesRecord const& record);

}  // namespace ravel::project_files

namespace ravel::json {

template <>
struct EnumSpec<project_files::DiscoveryMethod> {
    static constexpr std::string_view name = "DiscoveryMethod";
    static constexpr std::string_view names[] = {"passive-probe", "user-handshake", "live-fire"};
};

template <>
struct RecordSpec<project_files::ProbedCapability> {
    using P = project_files::ProbedCapability;
    static constexpr std::string_view name = "ProbedCapability";
    static constexpr FieldSpec fields[] = {
        required<&P::id>("id"),
        required<&P::status>("status"),
        required<&P::discovered_by>("discoveredBy"),
        required<&P::evidence>("evidence"),
        required<&P::last_verified_at>("lastVerifiedAt"),
        optional<&P::verify_method>("verifyMethod"),
        optional<&P::expires>("expires"),
        optional<&P::notes>("notes").skip_if_none(),
    };
};

template <>
struct RecordSpec<project_files::ProjectCapabilitiesRecord> {
    using R = project_files::ProjectCapabilitiesRecord;
    static constexpr std::string_view name = "ProjectCapabilitiesRecord";
    static constexpr FieldSpec fields[] = {
        required<&R::schema_version>("schemaVersion"),
        required<&R::probed_at>("probedAt"),
        optional<&R::probed_by_cli_version>("probedByCliVersion"),
        optional<&R::probed_by_dede_revoro_version>("probedByDedeRevoroVersion"),
        required<&R::capabilities>("capabilities"),
        required<&R::staleness_window>("stalenessWindow"),
    };
};

}  // namespace ravel::json
