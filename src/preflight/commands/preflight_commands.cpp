/*
 * Binds the preflight command names to handlers that join the manifest, status store,
 * verification, installer and events. The verification, detection, capability install and skip
 * handlers read the project's manifest anew on each call and return the error's text when it
 * cannot be loaded. The project path doubles as the project id for stored statuses, secrets and
 * events. The handlers keep no state of their own between calls, so what one command leaves for
 * the next lies in the database, the secrets or the project's files.
 */
#include "preflight/commands/preflight_commands.h"

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "json/json.h"
#include "preflight/commands/manifest_generation.h"
#include "preflight/commands/project_status.h"
#include "core/app_paths.h"
#include "preflight/cli_setup.h"
#include "preflight/detection.h"
#include "preflight/installer.h"
#include "worktree/integration_guard.h"
#include "preflight/events.h"
#include "preflight/manifest.h"
#include "preflight/secrets.h"
#include "preflight/store/capability_status_store.h"
#include "preflight/verification/verify.h"
#include "shell/command.h"

namespace ravel {

using namespace preflight;

namespace {

// Where an agent's installer runs: the home folder, else the root folder.
std::filesystem::path install_folder(std::optional<std::filesystem::path> const& home) {
    std::error_code ec;
    // The error_code overload does not throw: a home that is missing, unreadable or not a folder
    // gives false and falls through to the root.
    if (home && std::filesystem::is_directory(*home, ec)) return *home;
    return "/";
}

}  // namespace

void register_preflight_commands(CommandRegistry& r) {
    add_command(r, "preflight_load_manifest", CommandMode::Async, args(arg<std::string>("projectPath")),
                [](std::string const& project_path) -> std::expected<Json, std::string> {
                    // The handler turns the manifest into JSON itself, so its result type is Json
                    // and not Manifest.
                    auto manifest = load_manifest_from_project(project_path);
                    if (!manifest) return std::unexpected(manifest.error());
                    return manifest_json(*manifest);
                });

    // A manifest that fails to load is no error at this point: preflight_status passes the failed
    // load on to the summary, unlike the handlers that need a capability from it.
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
                    // The result is a pointer, hence the double dereference below; the manifest
                    // local stays alive for as long as it is used.
                    auto capability = manifest_capability(*manifest, capability_id);
                    if (!capability) return std::unexpected(capability.error());
                    // Sent only after both lookups have succeeded, so a bad path or an unknown id
                    // returns its error without announcing a verification.
                    emit_verification_started(shell, project_path, capability_id);
                    // The status is stored before the completion event, so a listener that asks
                    // for the summary on that event reads a store already written to. A failed
                    // store is ignored: the fresh status is still emitted and returned.
                    CapabilityStatus status = verify_capability(project_path, **capability);
                    (void)status_store::upsert(*s.db, status);
                    emit_verification_complete(shell, status);
                    return status;
                });

    // Takes the whole command context where the single verification takes just the shell, because
    // the checks are spread over the context's pool.
    add_command(r, "preflight_verify_all", CommandMode::Async,
                args(app_context("app"), state<AppState>("state"), arg<std::string>("projectPath")),
                [](CommandContext ctx, AppState& s,
                   std::string const& project_path) -> std::expected<std::vector<CapabilityStatus>, std::string> {
                    auto manifest = load_manifest_from_project(project_path);
                    if (!manifest) return std::unexpected(manifest.error());
                    // The started events for the whole manifest go out before the first check is
                    // launched.
                    for (auto const& c : manifest->capabilities)
                        emit_verification_started(ctx.shell, project_path, c.id);
                    // Returns once the full list of statuses is there, so the completion events
                    // below come together at the end and not as each check finishes.
                    auto statuses = verify_capabilities(ctx.pool, project_path, manifest->capabilities);
                    for (auto const& status : statuses) {
                        (void)status_store::upsert(*s.db, status);
                        emit_verification_complete(ctx.shell, status);
                    }
                    // Built from the stored rows, so it has to follow the upserts above. When it
                    // fails, the command returns that error without the all-complete event,
                    // although the single completion events have already gone out.
                    auto summary = preflight_status(*s.db, project_path);
                    if (!summary) return std::unexpected(summary.error());
                    emit_all_complete(ctx.shell, project_path, *summary);
                    return statuses;
                });

    add_command(r, "preflight_store_secret", CommandMode::Async,
                args(arg<std::string>("projectPath"), arg<std::string>("capabilityId"), arg<std::string>("value")),
                [](std::string const& project_path, std::string const& capability_id,
                   std::string const& value) -> std::expected<void, std::string> {
                    // Stored under the same project path and capability id that the detection scan
                    // asks about, so a saved secret shows up there as a hit.
                    if (auto stored = write(project_path, capability_id, value); !stored)
                        return std::unexpected(stored.error().message());
                    return {};
                });

    add_command(r, "preflight_detect_existing", CommandMode::Async,
                args(app("app"), arg<std::string>("projectPath")),
                [](Shell& shell, std::string const& project_path) -> std::expected<std::vector<DetectionHit>, std::string> {
                    auto manifest = load_manifest_from_project(project_path);
                    if (!manifest) return std::unexpected(manifest.error());
                    // The scan is finished before the first event, and the same hits are both
                    // emitted one by one and returned as a list.
                    auto hits = detection::scan(*manifest, project_path);
                    for (auto const& hit : hits) emit_detection_hit(shell, project_path, hit);
                    return hits;
                });

    add_command(r, "preflight_generate_manifest", CommandMode::Async,
                args(state<AppState>("state"), arg<ExtractionRequest>("request")),
                [](AppState& s, ExtractionRequest const& request) -> std::expected<Json, std::string> {
                    // The client is built from the settings of the moment, so a changed setting
                    // counts from the next call on.
                    auto result = generate_manifest(s, request,
                                                    providers::ProviderClient::from_current_settings());
                    if (!result) return std::unexpected(result.error());
                    return extraction_result_json(*result);
                });

    add_command(r, "preflight_run_auto_install", CommandMode::Async,
                args(app("app"), state<AppState>("state"), arg<std::string>("projectPath"),
                     arg<std::string>("capabilityId")),
                [](Shell& shell, AppState& s, std::string const& project_path,
                   std::string const& capability_id) -> std::expected<InstallResult, std::string> {
                    // Taken before the manifest is read and held until the handler returns, so the
                    // installer runs inside it.
                    auto guard = worktree::acquire_unsupervised_repository_mutation_guard(s, {project_path});
                    if (!guard) return std::unexpected(guard.error());
                    auto manifest = load_manifest_from_project(project_path);
                    if (!manifest) return std::unexpected(manifest.error());
                    auto capability = manifest_capability(*manifest, capability_id);
                    if (!capability) return std::unexpected(capability.error());
                    auto catalog = load_catalog();
                    if (!catalog) return std::unexpected(catalog.error());
                    // The way to the remediation is capability id, then the manifest's
                    // catalog_ref, then the catalogue entry. The entry is a pointer obtained from
                    // the local catalogue, which must outlive the run.
                    CatalogEntry const* entry = catalog->get((*capability)->catalog_ref);
                    if (!entry)
                        return std::unexpected(fmt::format("Catalog entry {} not found", (*capability)->catalog_ref));
                    // The callback holds the handler's locals by reference, so it may be called
                    // only while the run lasts.
                    auto result = installer::run(
                        entry->remediation,
                        [&](std::string_view line, ProgressStream stream) {
                            emit_installer_progress(shell, project_path, capability_id, line, stream);
                        },
                        project_path);
                    // Only a failed run becomes the command's error; the contents of a returned
                    // InstallResult are passed on without being looked at here.
                    if (!result) return std::unexpected(result.error().message());
                    return std::move(*result);
                });

    add_command(r, "install_or_update_cli", CommandMode::Async,
                args(app("app"), arg<agents::AgentId>("agent"), arg<std::optional<std::string>>("channel")),
                [](Shell& shell, agents::AgentId agent,
                   std::optional<std::string> const& channel) -> std::expected<InstallResult, std::string> {
                    auto const home = home_dir();
                    // An unusable channel is dropped and not reported: "beta;1" holds a ";" and
                    // becomes none, so the command line is built as if no channel had been given.
                    auto usable = sanitize_channel(channel);
                    // The short circuit keeps the file lookup to Claude Code; for another agent
                    // native is false whatever lies in the home folder.
                    bool const native = agent == agents::AgentId::ClaudeCode && claude_is_native(home);
                    auto remediation = build_remediation(
                        agent, usable, native, providers::ProviderClient::from_current_settings().endpoints);
                    std::string const wire_id(agents::agent_id_text(agent));
                    auto result = installer::run(
                        Remediation{std::move(remediation)},
                        [&](std::string_view line, ProgressStream stream) {
                            // A payload of its own, keyed by the agent, because a CLI install
                            // belongs to no project or capability.
                            Json payload = Json::object();
                            payload["agent"] = wire_id;
                            payload["line"] = std::string(line);
                            payload["stream"] = json::write(stream);
                            (void)shell.try_emit("cli-setup:progress", payload);
                        },
                        install_folder(home));
                    if (!result) return std::unexpected(result.error().message());
                    return std::move(*result);
                });

    add_command(r, "preflight_acknowledge_skip", CommandMode::Async,
                args(app("app"), state<AppState>("state"), arg<std::string>("projectPath"),
                     arg<std::string>("capabilityId")),
                [](Shell& shell, AppState& s, std::string const& project_path,
                   std::string const& capability_id) -> std::expected<CapabilityStatus, std::string> {
                    auto manifest = load_manifest_from_project(project_path);
                    if (!manifest) return std::unexpected(manifest.error());
                    // The manifest is passed in already loaded, and the project path serves as the
                    // project id of the stored row.
                    auto status = apply_acknowledge_skip(*s.db, *manifest, project_path, capability_id);
                    if (!status) return status;
                    // Reuses the completion event, so listeners learn of the changed flag although
                    // no verification has run.
                    emit_verification_complete(shell, *status);
                    return status;
                });
}

}  // namespace ravel
