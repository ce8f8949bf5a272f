/*
 * Finds the Claude Code CLI, judges whether it can be used and reports the login state.
 * check_claude_status and set_claude_binary_override both obtain a status and pass it through
 * complete_status, then put the executable's path into the shared cache. check_claude_auth_status
 * reads that cache first and resolves a path itself only when the cache is empty. Settings are
 * changed in set_claude_binary_override alone.
 */
#include "agents/claude_code/cli_status_check.h"

#include <fmt/format.h>

#include "agents/claude_code/auth_probe.h"
#include "agents/claude_code/cli_handshake_probe.h"
#include "app_state/app_state.h"
#include "settings/project_context_hook.h"
#include "settings/settings_store.h"

namespace ravel::agents::claude_code {

namespace {

// Classification (or not-installed), the handshake step and the login probe.
void complete_status(CliStatusContext const& ctx, ClaudeStatus& status) {
    if (!status.installed) {
        status.support = CliSupport::not_installed();
    } else {
        apply_classification(status, fetch_latest_version(ctx.latest_version, ctx.registry_base));
    }
    // Must follow the classification, because it acts only on an Unknown verdict and may turn it
    // into Outdated.
    promote_unknown_via_probe(status, ctx.probes);
    status.authenticated = false;
    if (status.binary_path) {
        auto answer = probe_auth_status(*status.binary_path, ctx.probes);
        // A probe that fails counts as not logged in here, whereas check_claude_auth_status passes
        // its error on.
        status.authenticated = answer && *answer;
    }
}

void remember_resolved_path(CliStatusContext const& ctx, ClaudeStatus const& status) {
    auto resolved = ctx.resolved_path.lock();
    *resolved = status.binary_path;
}

}  // namespace

CliStatusContext CliStatusContext::of(AppState& state) {
    // The context keeps references to the caches and the hook, so state must outlive it. The
    // state's claude_binary_override is the cache of the resolved path, not the setting of the
    // same name.
    return CliStatusContext{state.claude_latest_version_cache,
                            state.claude_binary_override,
                            *state.project_context_manager,
                            npm_registry_base_url(),
                            DetectionPlaces::of_this_process(),
                            ProbeEnvironment::system()};
}

ClaudeStatus check_claude_status(CliStatusContext const& ctx) {
    std::optional<std::string> override_path;
    if (auto settings = get_settings()) override_path = settings->claude_binary_override;

    std::optional<ClaudeStatus> status;
    if (override_path) status = validate_claude_binary(*override_path, ctx.probes);
    // Reached without an override and also when the override does not validate; a stale override
    // therefore falls back to detection and stays in the settings.
    if (!status) status = detect_claude(ctx.places, ctx.probes);

    complete_status(ctx, *status);
    // When nothing is installed, the cached path is left as it was.
    if (status->installed) remember_resolved_path(ctx, *status);
    return std::move(*status);
}

std::expected<bool, std::string> check_claude_auth_status(CliStatusContext const& ctx) {
    // The lock is a temporary that ends with this statement, so it is not held during the
    // detection and probes below.
    std::optional<std::string> path = *ctx.resolved_path.lock();
    if (!path) {
        // An unreadable settings file or an override that does not validate
        // only moves on to detection.
        if (auto settings = get_settings(); settings && settings->claude_binary_override) {
            if (auto status = validate_claude_binary(*settings->claude_binary_override, ctx.probes))
                path = status->binary_path;
        }
    }
    if (!path) path = detect_claude(ctx.places, ctx.probes).binary_path;
    if (!path) return false;
    auto answer = probe_auth_status(*path, ctx.probes);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return *answer;
}

std::expected<ClaudeStatus, std::string> set_claude_binary_override(CliStatusContext const& ctx,
                                                                     std::string const& path) {
    // Validation comes first, so a path that fails it never reaches the settings. The verdict does
    // not matter: an outdated CLI is stored too.
    auto status = validate_claude_binary(path, ctx.probes);
    if (!status) return std::unexpected(fmt::format("No valid Claude binary found at: {}", path));
    complete_status(ctx, *status);

    // Read, change and write in one hold of the settings locks, so that a
    // settings write made meanwhile is not lost.
    auto written = modify_settings_at_path(settings_path(), [&](AppSettings& settings) -> SettingsResult<void> {
        settings.claude_binary_override = path;
        return {};
    });
    // A failed write returns before the hook and the cache are touched, so neither learns of an
    // override that was not saved.
    if (!written) return std::unexpected(std::move(written.error()));
    ctx.project_context.on_settings_saved(nullptr);

    remember_resolved_path(ctx, *status);
    return std::move(*status);
}

}  // namespace ravel::agents::claude_code
