// ProjectContextManager: the one project-context object of the application
// (held by AppState). It holds the configuration with its caches, the
// workspace leases with their stores and statuses, the job queue, the
// resource governor, telemetry, the background worker of every leased
// workspace, the session bindings, the bootstrap marks and the packets
// delivered to sessions, and compiles a prompt's packet under a deadline.
//
// The worker-facing state lives in a shared core that every worker task
// keeps alive; the manager's destructor stops the workers.
//
// One worker runs per leased workspace (runtime_core.h): the initial build,
// then the jobs the scheduler hands it, a periodic reconcile and maintenance,
// and a poll of HEAD. An ended agent turn queues one post-turn refresh of its
// paths and records the turn's metrics: the tool calls before its first edit,
// an edit without an impact or verification phase (missed_phase_calls), and
// the reads the citations of its packets saved (estimated avoided reads),
// written to the store with the session's metrics. The deletion of a
// project's local data cancels its leases, drops its jobs, stops its workers
// and then removes the folder inside the project's LocalDataFence
// (local_data_fence.h).
#pragma once

#include <array>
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

#include "project_context/enrichment_run.h"
#include "project_context/lifecycle.h"
#include "project_context/resource_governor.h"
#include "project_context/scheduler.h"
#include "project_context/session_runtime.h"
#include "project_context/status_records.h"
#include "project_context/telemetry.h"
#include "project_context/turn_accounting.h"
#include "project_context/verification_evidence.h"
#include "settings/project_context_config.h"
#include "settings/project_context_hook.h"

namespace ravel {
class Shell;
}

namespace ravel::project_context {

namespace evidence::generic {
class GenericContentCache;
}

namespace storage {
struct DeleteReport;
class PcDatabase;
}

struct RuntimeCore;
struct ProviderSwitches;
class ContextCompiler;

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
    /// Stops every worker (see shutdown).
    ~ProjectContextManager() override;
    ProjectContextManager(ProjectContextManager const&) = delete;
    ProjectContextManager& operator=(ProjectContextManager const&) = delete;

    /// The configuration, clamped; cached for 2 s; the defaults (switched
    /// off) when the settings cannot be read.
    ProjectContextConfig config();
    /// Drops the cached configuration and switch.
    void invalidate_config_cache();
    /// Application exit: the governor pauses for good, the shutdown token
    /// fires, every worker is told to stop, every store is checkpointed,
    /// every lease cancelled, the queue cleared; workers get 250 ms in all.
    void shut_down();
    bool is_shutting_down() const;

    // ---- workspaces, workers and status ---------------------------------------

    /// Keeps the application handle for events when none is kept yet.
    void remember_app(Shell* app);
    /// Takes a lease on the workspace and starts its worker when project
    /// context is on. Errors: InvalidPath "project path is empty", identity.
    std::expected<void, ProjectContextError> activate(Shell* app, std::string const& project_path,
                                                      std::optional<std::string> const& workspace_path);
    /// One holder less; the last one ends the workspace's jobs and worker.
    void release(std::string const& project_path, std::optional<std::string> const& workspace_path);
    /// The workspace's shared content cache of generic evidence, created
    /// empty on first use; dropped when the workspace's last lease goes.
    std::shared_ptr<evidence::generic::GenericContentCache> generic_content_cache(ProjectDescriptor const& descriptor);
    /// The status of a project and workspace; never fails.
    ProjectContextStatus status(std::string const& project_path, std::optional<std::string> const& workspace_path);
    /// The diagnostics record of a project and workspace; never fails.
    ProjectContextDiagnostics diagnostics(std::string const& project_path,
                                          std::optional<std::string> const& workspace_path);
    /// Queues a user job: its id, "disabled" while project context is off, or
    /// the provider error "scheduler" when the queue is full.
    std::expected<std::string, ProjectContextError> enqueue_user_job(
        std::string const& project_path, std::optional<std::string> const& workspace_path, JobTrigger trigger);
    /// Ends every lease and worker of the project and removes its store folder.
    std::expected<storage::DeleteReport, ProjectContextError> delete_local_data(std::string const& project_path);
    /// Makes sure the workspace's worker runs; true when this call started it.
    bool ensure_worker(ProjectDescriptor const& descriptor);
    /// Stops the worker "{project key}:{workspace key}" (250 ms, then abandoned).
    void stop_worker(std::string const& worker_key);
    /// Stops every worker and publishes every leased workspace as off.
    void suspend_workers();
    /// Whether a worker task of the workspace is running.
    bool worker_running(std::string const& worker_key);
    /// The attached store of the workspace, opened and attached when needed.
    SharedStore ensure_store(ProjectDescriptor const& descriptor);
    /// Applies the change to the workspace's status and emits the event.
    void publish(ProjectDescriptor const& descriptor, std::optional<std::string> const& job_id,
                 std::function<void(WorkerStatus&)> const& change);
    /// Replaces the compiler of prompt packets (the default abstains).
    void set_compiler(std::shared_ptr<ContextCompiler> compiler);
    /// Replaces the reader of the provider switches (documentation, recall);
    /// the default reads the saved settings.
    void set_provider_switch_reader(std::function<std::optional<ProviderSwitches>()> reader);
    /// Replaces the AI enrichment pass run at the end of incremental jobs
    /// (the default does nothing).
    void set_enrichment_pass(EnrichmentPass pass);

    // ---- claims and AI enrichment bookkeeping -----------------------------------

    /// Appends reported observations to the project's journal while one of
    /// its workspaces holds a live lease (never after its local data was
    /// deleted, until it is activated again); how many were appended.
    std::size_t journal_observations(std::string const& project_key, std::vector<AgentObservation> const& observations);
    /// Queues accepted agent observations of the workspace for the next AI
    /// enrichment pass; how many were queued (0 while AI enrichment is off).
    std::size_t note_agent_observations_for_enrichment(std::string const& workspace_key,
                                                       std::vector<Claim> const& claims);
    /// The first twelve queued observations of the workspace, oldest first.
    std::vector<Claim> pending_ai_observations(std::string const& workspace_key) const;
    /// Removes the queued observations with these ids.
    void acknowledge_ai_observations(std::string const& workspace_key, std::set<std::string> const& ids);
    /// Settles an enrichment call against its token reservation and stores
    /// its result when the model was called; whether it was called.
    bool apply_ai_enrichment_outcome(storage::PcDatabase& db, ProjectDescriptor const& descriptor,
                                     std::uint32_t reserved_tokens, ProviderResult const& result, bool provider_called,
                                     bool tokens_reported, std::uint32_t tokens_used);
    /// Writes one provider result and records the provider's status; the
    /// result's written live claims.
    std::vector<Claim> absorb(storage::PcDatabase& db, ProjectDescriptor const& descriptor,
                              ProviderResult const& result);

    LifecycleRegistry& registry();
    Scheduler& scheduler();
    ResourceGovernor& governor();
    Telemetry& measurements();

    /// The descriptor bound to the session, if any.
    std::optional<ProjectDescriptor> session_descriptor(std::string const& session_id);
    /// The citation ids of a packet still kept for the session.
    std::optional<std::vector<std::string>> issued_packet_citations(std::string const& session_id,
                                                                    std::string const& packet_id);
    /// Keeps a packet issued to the session (8 per session) and records its
    /// citations; the new packet id.
    std::string record_issued_packet(std::string const& session_id, std::vector<Citation> const& citations);
    /// Counts the citations of a kept packet that the agent reported using
    /// (distinct, trimmed, issued by that packet); 0 for a packet not kept.
    std::uint32_t record_observed_citation_usage(std::string const& session_id, std::string const& packet_id,
                                                 std::vector<std::string> const& citation_ids);
    ProjectContextTelemetry telemetry() const;
    LifecycleRegistry const& lifecycle() const;

    /// Records a validated watcher batch of the workspace; whether a job was queued.
    bool note_file_change_batch(std::string const& workspace_key, std::uint64_t event_count,
                                std::vector<std::string> const& paths);

    // ProjectContextHook
    void on_settings_saved(Shell* app) override;
    /// Queues a commit (incremental) or worktree (bootstrap) job for every
    /// leased workspace of the project.
    void note_repository_event(RepositoryEventKind kind, std::string const& project_path) override;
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
    void note_activity_at(std::string_view signal, std::chrono::steady_clock::time_point at) override;
    std::optional<ProjectDescriptor> try_session_descriptor(std::string const& session_id) override;
    std::optional<WorkspaceEpoch> workspace_change_epoch(std::string const& workspace_key) override;
    /// Records the event while project context is on; an "edit" or "write"
    /// is a change of the session's workspace (its epoch grows).
    bool note_session_turn_event(std::string const& session_id, std::string_view kind,
                                 std::vector<std::string> const& values,
                                 std::optional<std::string> const& value) override;
    VerificationCaptures* verification_captures() override { return &verification_; }
    /// A copy of the session's turn delta, if any.
    std::optional<TurnDelta> turn_delta(std::string const& session_id) const;
    /// The citation ids the session's current turn received.
    std::vector<std::string> turn_citation_ids(std::string const& session_id) const;

private:
    struct IssuedPacket {
        std::string packet_id;
        std::vector<Citation> citations;
        bool counted = false;  ///< taken into a turn's avoided-read estimate
    };

    struct SessionLease {
        ProjectDescriptor descriptor;
        std::uint64_t generation = 0;
    };

    void bind_session(std::string const& session_id, ProjectDescriptor const& descriptor);
    void release_descriptor(ProjectDescriptor const& descriptor);
    void forget_session(std::string const& session_id);
    /// The effect of an ended turn on the session's metrics, written to the
    /// workspace's store when the session is bound.
    void record_turn_metrics(std::string const& session_id, TurnSnapshot const& turn);
    CompileResult finish_compile(CompileResult result, std::string const& agent, std::string const& session,
                                 SharedStore const& store, ProjectDescriptor const* descriptor,
                                 std::string_view phase = "initial");

    std::shared_ptr<RuntimeCore> core_;

    std::mutex scopes_mutex_;
    std::map<std::string, ProjectDescriptor> session_scopes_;  // at most 64
    std::mutex leases_mutex_;
    std::map<std::string, SessionLease> session_leases_;
    std::mutex bootstrap_mutex_;
    std::set<std::string> bootstrap_delivered_;  // at most 64
    std::mutex packets_mutex_;
    std::map<std::string, std::deque<IssuedPacket>> issued_packets_;  // at most 64 sessions, 8 packets each

    std::atomic<std::uint64_t> automatic_deliveries_{0};
    std::atomic<std::uint64_t> issued_citations_{0};
    std::atomic<std::uint64_t> citation_turn_events_{0};

    TurnAccounting turns_;
    VerificationCaptures verification_;
};

}  // namespace ravel::project_context
