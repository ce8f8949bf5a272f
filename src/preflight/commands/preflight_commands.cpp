#include "preflight/commands/preflight_commands.h"

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "json/json.h"
#include "preflight/commands/manifest_generation.h"
#include "preflight/commands/project_status.h"
#include "preflight/detection.h"
#include "preflight/events.h"
#include "preflight/manifest.h"
#include "preflight/secrets.h"
#include "preflight/store/capability_status_store.h"
#include "preflight/verification/verify.h"
#include "shell/command.h"

namespace ravel {

using namespace preflight;

void register_preflight_commands(CommandRegistry& r) {
    add_command(r, "preflight_load_manifest", CommandMode::Async, args(arg<std::string>("projectPath")),
                [](std::string const& project_path) -> std::expected<Json, std::string> {
                    auto manifest = load_manifest_from_project(project_path);
                    if (!manifest) return std::unexpected(manifest.error());
                    return manifest_json(*manifest);
                });

    add_command(r, "preflight_status", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("projectPath")),
                [](AppState& s, std::string const& project_path) { return preflight_status(*s.db, project_path); });

    add_command(r, "preflight_verify_one", CommandMode::Async,
                args(app("app"), state<AppState>("state"), arg<std::string>("projectPath"),
                     arg<std::string>("capabilityId")),
                [](Shell& shell, AppState& s, std::string const& project_path,
                   std::string const& capability_id) -> std::expected<CapabilityStatus, std::string> {
                    auto manifest = load_manifest_from_project(project_path);
                    if (!manifest) return std::unexpected(manifest.error());
                    Capability const* capability = find_capability(*manifest, capability_id);
                    if (!capability) return std::unexpected(fmt::format("Capability {} not in manifest", capability_id));
                    emit_verification_started(shell, project_path, capability_id);
                    CapabilityStatus status = verify_capability(project_path, *capability);
                    (void)status_store::upsert(*s.db, status);
                    emit_verification_complete(shell, status);
                    return status;
                });

    add_command(r, "preflight_verify_all", CommandMode::Async,
                args(app_context("app"), state<AppState>("state"), arg<std::string>("projectPath")),
                [](CommandContext ctx, AppState& s,
                   std::string const& project_path) -> std::expected<std::vector<CapabilityStatus>, std::string> {
                    auto manifest = load_manifest_from_project(project_path);
                    if (!manifest) return std::unexpected(manifest.error());
                    for (auto const& c : manifest->capabilities)
                        emit_verification_started(ctx.shell, project_path, c.id);
                    auto statuses = verify_capabilities(ctx.pool, project_path, manifest->capabilities);
                    for (auto const& status : statuses) {
                        (void)status_store::upsert(*s.db, status);
                        emit_verification_complete(ctx.shell, status);
                    }
                    auto summary = preflight_status(*s.db, project_path);
                    if (!summary) return std::unexpected(summary.error());
                    emit_all_complete(ctx.shell, project_path, *summary);
                    return statuses;
                });

    add_command(r, "preflight_store_secret", CommandMode::Async,
                args(arg<std::string>("projectPath"), arg<std::string>("capabilityId"), arg<std::string>("value")),
                [](std::string const& project_path, std::string const& capability_id,
                   std::string const& value) -> std::expected<void, std::string> {
                    if (auto stored = write(project_path, capability_id, value); !stored)
                        return std::unexpected(stored.error().message());
                    return {};
                });

    add_command(r, "preflight_detect_existing", CommandMode::Async,
                args(app("app"), arg<std::string>("projectPath")),
                [](Shell& shell, std::string const& project_path) -> std::expected<std::vector<DetectionHit>, std::string> {
                    auto manifest = load_manifest_from_project(project_path);
                    if (!manifest) return std::unexpected(manifest.error());
                    auto hits = detection::scan(*manifest, project_path);
                    for (auto const& hit : hits) emit_detection_hit(shell, project_path, hit);
                    return hits;
                });

    add_command(r, "preflight_generate_manifest", CommandMode::Async,
                args(state<AppState>("state"), arg<ExtractionRequest>("request")),
                [](AppState& s, ExtractionRequest const& request) -> std::expected<Json, std::string> {
                    auto result = generate_manifest(s, request,
                                                    changelog::summarizer::ProviderClient::from_current_settings());
                    if (!result) return std::unexpected(result.error());
                    return extraction_result_json(*result);
                });

    add_command(r, "preflight_acknowledge_skip", CommandMode::Async,
                args(app("app"), state<AppState>("state"), arg<std::string>("projectPath"),
                     arg<std::string>("capabilityId")),
                [](Shell& shell, AppState& s, std::string const& project_path,
                   std::string const& capability_id) -> std::expected<CapabilityStatus, std::string> {
                    auto manifest = load_manifest_from_project(project_path);
                    if (!manifest) return std::unexpected(manifest.error());
                    auto status = apply_acknowledge_skip(*s.db, *manifest, project_path, capability_id);
                    if (!status) return status;
                    emit_verification_complete(shell, *status);
                    return status;
                });
}

}  // namespace ravel
