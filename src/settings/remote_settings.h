// The remote-access section of the settings (key `remote`).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/read.h"

namespace ravel {

/// The privilege tier of remote access; "safe" is the default.
enum class PrivilegeTier { Safe, Power, None };

/// "safe", "power" or "none".
std::string_view privilege_tier_name(PrivilegeTier tier);

/// One project admitted to remote access.
struct ProjectAdmission {
    std::string project_id;
    PrivilegeTier tier = PrivilegeTier::Safe;
    bool operator==(ProjectAdmission const&) const = default;
};

/// Whether and how this installation may be reached from linked devices.
/// Stored and returned only; nothing in the application interprets it.
struct RemoteSettings {
    bool enabled = false;
    std::optional<std::string> installation_name;
    PrivilegeTier default_tier = PrivilegeTier::Safe;
    std::vector<ProjectAdmission> admitted_projects;
    bool background_presence = false;
    bool operator==(RemoteSettings const&) const = default;
};

}  // namespace ravel

RAVEL_JSON_DECLARE(ravel::PrivilegeTier)
RAVEL_JSON_DECLARE(ravel::ProjectAdmission)
RAVEL_JSON_DECLARE(ravel::RemoteSettings)
