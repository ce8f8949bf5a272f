/*
 * Runs the usage probe that belongs to an agent id, stores what it reports and answers from the
 * database rather than from the probe. sync_agent_usage maps the id, locates the CLI, then builds
 * a ProbeCommand per agent; Codex, Grok and the Claude Code get_usage probe end in store_or_keep,
 * which replaces the agent's set. The Claude Code wake-turn fallback merges its records instead.
 * Probe and detection errors return before anything is written, while failed writes are only
 * logged, so the answer may then show older rows.
 */
#include "usage/usage_sync.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/acp/profiles.h"
#include "agents/claude_code/usage_windows.h"
#include "agents/grok/managed_home.h"
#include "agents/registry.h"
#include "core/text.h"
#include "core/time_format.h"
#include "process/login_path.h"
#include "usage/claude_usage_probe.h"
#include "usage/codex_usage_probe.h"
#include "usage/grok_usage_probe.h"
#include "usage/probe_process.h"

namespace ravel::usage {

namespace {

std::int64_t now_seconds() { return unix_seconds(); }

// Leaves path and cwd unset: the child inherits our PATH, and the probe makes and removes its own
// working folder.
ProbeCommand claude_command(std::string const& program, std::vector<std::string> args, bool piped,
                            std::chrono::milliseconds limit) {
    ProbeCommand c;
    c.program = program;
    c.args = std::move(args);
    c.unset_env = {"CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT"};
    c.piped_input = piped;
    c.limit = limit;
    c.texts = &kClaudeProbeTexts;
    return c;
}

// Stores the wake-turn's records one by one under the merge rule; nothing is removed.
void merge_wake_records(Database& db, std::vector<agents::claude_code::RateLimitInfo> const& infos, std::int64_t now) {
    // Two passes with different conditions. This one writes reset rows and needs a type and a
    // reset time; the next writes account rows and accepts a record with either a utilization or a
    // type. A record with only a utilization therefore skips this pass and is stored there under
    // the normalised form of "usage".
    for (auto const& info : infos) {
        if (!info.rate_limit_type || !info.resets_at) continue;
        std::string type = agents::claude_code::normalize_usage_window_type(*info.rate_limit_type);
        if (auto stored = upsert_usage_window(db, "claude_code", type, reset_seconds(*info.resets_at), now); !stored)
            spdlog::warn("[usage-sync] persist failed for claude_code/{}: {}", type, stored.error().message());
    }
    for (auto const& info : infos) {
        auto snapshot = snapshot_from(info);
        if (!snapshot) continue;
        AccountUsageWindow row = account_window_from_snapshot(*snapshot, now);
        if (auto stored = upsert_account_usage_window(db, row); !stored)
            spdlog::warn("[usage-sync] account usage persist failed for {}/{}: {}", row.agent_id, row.window_type,
                         stored.error().message());
    }
}

// Stores a probe's complete answer, or keeps the stored windows (logging
// why) when it reported none; then answers the agent's stored windows.
std::expected<std::vector<UsageWindowSnapshot>, std::string> store_or_keep(
    Database& db, std::string_view agent, std::vector<UsageWindowSnapshot> const& snapshots, std::int64_t now,
    std::string_view kept_log) {
    // No windows in an answer is not taken as no usage: replacing with an empty set would drop the
    // windows stored by an earlier sync.
    if (snapshots.empty())
        spdlog::info("{}", kept_log);
    else
        persist_snapshots_replace(db, agent, snapshots, now);
    // Read back even when nothing was written, so the caller gets the kept windows with their
    // earlier updated_at.
    return agent_snapshots_from_db(db, agent);
}

}  // namespace

UsageSyncContext application_usage_sync_context(Database& db) {
    // The context holds the database by reference and must not outlive it. The limits keep their
    // defaults.
    UsageSyncContext c{db, {}, {}, {}, {}};
    c.detect_binary = [](agents::AgentId id, std::string_view id_text) -> std::expected<std::string, std::string> {
        auto adapter = agents::registry::get(id);
        if (!adapter) return std::unexpected(fmt::format("{} adapter not registered", id_text));
        auto binary = adapter->detect_binary();
        if (!binary) return std::unexpected(binary.error().message());
        return *binary;
    };
    c.grok_home = []() -> std::expected<std::filesystem::path, std::string> {
        // The script comes first because preparing the home takes its result.
        auto hook = agents::grok::ensure_hook_script();
        if (!hook) return std::unexpected(hook.error().message());
        auto home = agents::grok::prepare_managed_home(*hook);
        if (!home) return std::unexpected(home.error().message());
        return *home;
    };
    c.login_path = [] { return login_shell_path(); };
    return c;
}

std::expected<agents::AgentId, std::string> sync_agent_for(std::string_view agent_id) {
    if (agent_id == "claude_code") return agents::AgentId::ClaudeCode;
    if (agent_id == "codex") return agents::AgentId::Codex;
    if (agent_id == "grok") return agents::AgentId::Grok;
    return std::unexpected(fmt::format("Usage sync is not available for agent '{}'.", agent_id));
}

// Tries get_usage first and falls back to a wake turn only when that probe succeeded with
// something other than rate limits. A probe error, such as a passed limit, is returned at once and
// starts no second child.
std::expected<std::vector<UsageWindowSnapshot>, std::string> sync_claude_usage(
    Database& db, std::string const& program, std::vector<std::string> const& get_usage_arguments,
    std::vector<std::string> const& wake_arguments, ProbeLimits const& limits) {
    auto probe = run_probe<GetUsageProbe>(claude_command(program, get_usage_arguments, true, limits.get_usage),
                                          run_get_usage_probe);
    if (!probe) return std::unexpected(probe.error());
    if (auto* rate_limits = std::get_if<GetUsageRateLimits>(&*probe)) {
        // One time for both the conversion and the stored rows, taken after the probe because the
        // run can last many seconds.
        std::int64_t now = now_seconds();
        return store_or_keep(db, "claude_code", snapshots_from_get_usage(*rate_limits, now), now,
                             "[usage-sync] get_usage reported no windows; keeping cached usage");
    }
    spdlog::info("[usage-sync] get_usage unsupported by this CLI; using wake-turn fallback");
    // Started without piped input, unlike the probe above. Once the reader is done, the child gets
    // wake_exit_grace to end by itself.
    auto infos = run_wake_probe<agents::claude_code::RateLimitInfo>(
        claude_command(program, wake_arguments, false, limits.wake), run_usage_probe, limits.wake_exit_grace);
    if (!infos) return std::unexpected(infos.error());
    // Merged, not replaced: windows that the wake turn did not mention stay stored. An empty list
    // writes nothing and still answers the stored windows.
    merge_wake_records(db, *infos, now_seconds());
    return agent_snapshots_from_db(db, "claude_code");
}

std::expected<std::vector<UsageWindowSnapshot>, std::string> sync_agent_usage(UsageSyncContext const& context,
                                                                              std::string_view agent_id) {
    // Mapped before detection, so an unknown id gets its error without a search for any CLI.
    auto agent = sync_agent_for(agent_id);
    if (!agent) return std::unexpected(agent.error());
    auto program = context.detect_binary(*agent, agent_id);
    if (!program) return std::unexpected(program.error());

    switch (*agent) {
        case agents::AgentId::ClaudeCode:
            return sync_claude_usage(context.db, *program, get_usage_args(), wake_args(), context.limits);
        case agents::AgentId::Codex: {
            ProbeCommand c;
            c.program = *program;
            c.args = codex_app_server_args();
            // Codex gets the login-shell PATH in place of ours; the Claude Code commands keep the
            // inherited one.
            c.path = context.login_path();
            c.limit = context.limits.codex;
            c.texts = &kCodexProbeTexts;
            auto response = run_probe<CodexRateLimitsResponse>(c, run_codex_rate_limits_probe);
            if (!response) return std::unexpected(response.error());
            std::int64_t now = now_seconds();
            return store_or_keep(context.db, "codex", snapshots_from_codex(*response, now), now,
                                 "[usage-sync] Codex reported no rate-limit windows; keeping cached usage");
        }
        case agents::AgentId::Grok: {
            auto home = context.grok_home();
            if (!home) return std::unexpected(home.error());
            // The working folder is one of the probe's own, named to the CLI too.
            auto folder = make_probe_folder();
            // The template is chosen at run time, so fmt needs fmt::runtime to accept it. A folder
            // that cannot be made is reported with the same text as a failed start.
            if (!folder) return std::unexpected(fmt::format(fmt::runtime(kGrokProbeTexts.spawn_failed), folder.error()));
            ProbeCommand c;
            c.program = *program;
            // The folder is made here, not by the probe, because the arguments must name the same
            // path. The variable folder has to stay in scope until run_probe returns, so that the
            // directory is there while the child runs.
            c.cwd = folder->path();
            c.args = agents::acp::kGrokProfile.spawn_args(c.cwd.string(), std::nullopt, std::nullopt);
            c.path = context.login_path();
            c.set_env = {{"GROK_HOME", utf8_lossy(home->native())}};
            c.limit = context.limits.grok;
            c.texts = &kGrokProbeTexts;
            auto response = run_probe<GrokBillingResponse>(c, run_grok_billing_probe);
            if (!response) return std::unexpected(response.error());
            std::int64_t now = now_seconds();
            return store_or_keep(context.db, "grok", snapshots_from_grok(*response, now), now,
                                 "[usage-sync] Grok reported no billing window; keeping cached usage");
        }
        // sync_agent_for does not yield this value; the case completes the switch, and the shared
        // error below would answer it.
        case agents::AgentId::OpenCode: break;
    }
    return std::unexpected(fmt::format("Usage sync is not available for agent '{}'.", agent_id));
}

}  // namespace ravel::usage
