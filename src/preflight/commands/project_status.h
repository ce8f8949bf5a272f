// The preflight operations over a project's stored statuses: the project
// summary and the user's acknowledgement that a capability may be skipped.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "preflight/capability_status.h"

namespace ravel {
class Database;
}

namespace ravel::preflight {

struct Manifest;
struct Capability;

/// The manifest's capability of that id, or "Capability {} not in manifest".
std::expected<Capability const*, std::string> manifest_capability(Manifest const& manifest,
                                                                  std::string_view capability_id);

/// The summary of the project's manifest against its stored rows; the
/// storage error's text when the rows cannot be listed.
std::expected<PreflightStatus, std::string> preflight_status(Database& db, std::string const& project_path);

/// Sets the skip flag on the capability's status, creating a "missing" one
/// when there is none; "Capability {} not in manifest" or the storage
/// error's text on failure.
std::expected<CapabilityStatus, std::string> apply_acknowledge_skip(Database& db, Manifest const& manifest,
                                                                    std::string_view project_id,
                                                                    std::string_view capability_id);

}  // namespace ravel::preflight
