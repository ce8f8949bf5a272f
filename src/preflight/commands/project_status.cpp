/*
 * Joins a project's manifest with its rows in the status store. Reading gives a summary of both;
 * acknowledging a skip finds the capability in the manifest first, then reads its row, sets the
 * flag and writes it back. Storage errors are turned into plain text on the way out.
 */
#include "preflight/commands/project_status.h"

#include <fmt/format.h>

#include "core/time_format.h"
#include "preflight/manifest.h"
#include "preflight/store/capability_status_store.h"

namespace ravel::preflight {

std::expected<Capability const*, std::string> manifest_capability(Manifest const& manifest,
                                                                  std::string_view capability_id) {
    Capability const* capability = find_capability(manifest, capability_id);
    if (!capability) return std::unexpected(fmt::format("Capability {} not in manifest", capability_id));
    return capability;
}

std::expected<PreflightStatus, std::string> preflight_status(Database& db, std::string const& project_path) {
    // Deliberately not checked here: summarize receives the load result, value or error. Only a
    // failed row listing ends the call.
    auto manifest = load_manifest_from_project(project_path);
    auto rows = status_store::list_for_project(db, project_path);
    if (!rows) return std::unexpected(rows.error().message());
    return summarize(project_path, manifest, std::move(*rows));
}

std::expected<CapabilityStatus, std::string> apply_acknowledge_skip(Database& db, Manifest const& manifest,
                                                                    std::string_view project_id,
                                                                    std::string_view capability_id) {
    auto capability = manifest_capability(manifest, capability_id);
    if (!capability) return std::unexpected(capability.error());
    // Two levels: the outer one is a storage failure, the inner one tells whether a row exists.
    auto stored = status_store::get(db, project_id, capability_id);
    if (!stored) return std::unexpected(stored.error().message());
    CapabilityStatus status;
    if (*stored) {
        // An existing row keeps its state and check time; only the flag below changes.
        status = std::move(**stored);
    } else {
        // Without a row, one is made up from the manifest's capability, so the flag has somewhere
        // to live.
        status.project_id = std::string(project_id);
        status.capability_id = std::string(capability_id);
        status.catalog_ref = (*capability)->catalog_ref;
        status.state = CapabilityState::Missing;
        status.last_checked = unix_millis();
    }
    status.user_acknowledged_optional_skip = true;
    if (auto written = status_store::upsert(db, status); !written) return std::unexpected(written.error().message());
    return status;
}

}  // namespace ravel::preflight
