// ProjectContextManager: the one project-context object of the application
// (held by AppState). It serves the session side of project context: the
// configuration with its caches, the workspace leases, the session bindings,
// the bootstrap marks, the packets delivered to sessions and their
// telemetry, and the guarded compile of a prompt's packet.
//
// Project stores and their background workers are attached by the store and
// worker runtimes; while none is attached to a workspace, a prompt's compile
// abstains with "no_coverage".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "project_context/session_runtime.h"
#include "project_context/turn_accounting.h"
#include "project_context/verification_evidence.h"
#include "settings/project_context_config.h"
#include "settings/project_context_hook.h"

namespace ravel::project_context {

/// One workspace lease of the lifecycle registry.
struct WorkspaceLeaseEntry {
    ProjectDescriptor descriptor;
    std::shared_ptr<std::atomic<bool>> cancelled;  ///< fired when the last holder leaves
    std::uint32_t holders = 1;
};

/// The workspaces currently wanted, keyed "{project key}:{workspace key}".
class LifecycleRegistry {
public:
    /// A lease on the descriptor's workspace: a live lease gains a holder
    /// (false), a missing or cancelled one is replaced by a new one (true).
    bool acquire_lease(ProjectDescriptor const& descriptor);
    /// One holder less; the last one fires the token and removes the lease
    /// (true). False without a lease or while holders remain.
    bool release(std::string const& project_key, std::string const& workspace_key);
    /// The holders of a live lease, 0 without one.
    std::uint32_t holders(std::string const& project_key, std::string const& workspace_key) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, WorkspaceLeaseEntry> leases_;
};

/// Counters of what project context delivered and decided.
struct ProjectContextTelemetry {
    std::uint64_t compilations = 0;
    std::uint64_t abstentions = 0;
    std::string last_abstention;
    std::uint64_t automatic_deliveries = 0;
    std::uint64_t automatic_chars = 0;
    std::uint64_t issued_citations = 0;
    std::uint64_t citation_turn_events = 0;
};

/// The manager.
class ProjectContextManager final : public ProjectContextHook, public SessionRuntime {
public:
    /// Reads the `projectContext` settings; none when they cannot be read.
    using SettingsReader = std::function<std::optional<ProjectContextConfig>()>;

    /// Reads the settings file of the application data directory.
    ProjectContextManager();
    explicit ProjectContextManager(SettingsReader read_settings);

    /// The configuration, clamped; cached for 2 s; the defaults (switched
    /// off) when the settings cannot be read.
    ProjectContextConfig config();
    /// Drops the cached configuration and switch.
    void invalidate_config_cache();
    /// Stops starting background work (application exit).
    void shut_down() { shutting_down_ = true; }
    bool is_shutting_down() const { return shutting_down_; }

    /// The descriptor bound to the session, if any.
    std::optional<ProjectDescriptor> session_descriptor(std::string const& session_id);
    /// The citation ids of a packet still kept for the session.
    std::optional<std::vector<std::string>> issued_packet_citations(std::string const& session_id,
                                                                    std::string const& packet_id);
    ProjectContextTelemetry telemetry() const;
    LifecycleRegistry const& lifecycle() const { return lifecycle_; }

    // ProjectContextHook
    void on_settings_saved(Shell* app) override;
    bool is_enabled() override;
    SessionRuntime* session_runtime() override { return this; }

    // SessionRuntime
    void remember_app_handle(CommandContext const& app) override;
    std::uint32_t automatic_context_budget_chars() override;
    std::uint32_t combined_context_budget_chars() override;
    std::expected<SessionActivation, ProjectContextError> activate_session(
        std::string const& session_id, std::string const& project_path,
        std::optional<std::string> const& workspace_path) override;
    bool release_session(std::string const& session_id) override;
    void clear_verification_evidence(std::string const& session_id) override;
    CompileResult compile_for_prompt(PromptCompileRequest const& request) override;
    bool bootstrap_was_delivered(std::string const& session_id) override;
    void mark_bootstrap_delivered(std::string const& session_id) override;
    void note_citation_turn_event(std::string const& session_id, std::vector<std::string> const& ids) override;
    void record_automatic_delivery(std::string const& session_id, std::vector<Citation> const& citations,
                                   std::uint64_t injected_chars) override;
    void note_turn_activity(std::string const& session_id) override;
    /// No background indexing runs yet, so the resource governor has nobody
    /// to hold back.
    void note_activity_at(std::string_view, std::chrono::steady_clock::time_point) override {}
    std::optional<ProjectDescriptor> try_session_descriptor(std::string const& session_id) override;
    std::optional<WorkspaceEpoch> workspace_change_epoch(std::string const& workspace_key) override;
    /// Records the event while project context is on; an "edit" or "write"
    /// is a change of the session's workspace (its epoch grows).
    bool note_session_turn_event(std::string const& session_id, std::string_view kind,
                                 std::vector<std::string> const& values,
                                 std::optional<std::string> const& value) override;
    VerificationCaptures* verification_captures() override { return &verification_; }
    /// The turn record of the session, if any.
    std::optional<TurnRecord> turn_record(std::string const& session_id) const { return turns_.record(session_id); }

private:
    struct IssuedPacket {
        std::string packet_id;
        std::vector<Citation> citations;
    };

    void bind_session(std::string const& session_id, ProjectDescriptor const& descriptor);
    void forget_session(std::string const& session_id);
    std::string record_issued_packet(std::string const& session_id, std::vector<Citation> const& citations);
    CompileResult finish_compile(CompileResult result);

    SettingsReader read_settings_;
    LifecycleRegistry lifecycle_;

    std::mutex config_mutex_;
    std::optional<std::pair<std::chrono::steady_clock::time_point, ProjectContextConfig>> config_cache_;
    std::mutex enabled_mutex_;
    std::optional<std::pair<std::chrono::steady_clock::time_point, bool>> enabled_cache_;

    std::mutex app_mutex_;
    Shell* app_shell_ = nullptr;

    std::atomic<bool> shutting_down_{false};

    std::mutex scopes_mutex_;
    std::map<std::string, ProjectDescriptor> session_scopes_;  // at most 64
    std::mutex leases_mutex_;
    std::map<std::string, ProjectDescriptor> session_leases_;
    std::mutex bootstrap_mutex_;
    std::set<std::string> bootstrap_delivered_;  // at most 64
    std::mutex packets_mutex_;
    std::map<std::string, std::deque<IssuedPacket>> issued_packets_;  // at most 64 sessions, 8 packets each

    mutable std::mutex telemetry_mutex_;
    ProjectContextTelemetry telemetry_;

    TurnAccounting turns_;
    WorkspaceEpochs epochs_;
    VerificationCaptures verification_;
};

}  // namespace ravel::project_context
