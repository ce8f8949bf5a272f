// The state that the manager shares with its worker tasks; private to the
// project-context runtime (included only by its own .cpp files).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "project_context/claim_writes.h"
#include "project_context/compiler.h"
#include "project_context/enrichment_run.h"
#include "project_context/lifecycle.h"
#include "project_context/local_data_fence.h"
#include "project_context/resource_governor.h"
#include "project_context/scanner.h"
#include "project_context/scheduler.h"
#include "project_context/storage/database.h"
#include "project_context/storage/recovery.h"
#include "project_context/telemetry.h"
#include "project_context/turn_accounting.h"
#include "runtime/fair_rw_lock.h"
#include "runtime/notifier.h"
#include "runtime/task_pool.h"
#include "settings/project_context_config.h"

namespace ravel {
class Shell;
}

namespace ravel::project_context {

namespace evidence::generic {
class GenericContentCache;
}

/// The application settings that switch evidence providers on.
struct ProviderSwitches {
    bool documentation = false;
    bool recall = false;  ///< recall enabled and its mode not "off"
};

/// The stop signal of one worker and its end.
struct WorkerControl {
    std::mutex mutex;
    std::condition_variable cv;
    bool stop = false;
    bool done = false;
    /// Wakes the worker's wait: its stop request, its watcher's batches and
    /// the cancellation of its lease and of the manager.
    std::shared_ptr<Notifier> wake = std::make_shared<Notifier>();

    void request_stop();
    void mark_done();
    bool stop_requested();
    /// Whether the worker ended before the deadline.
    bool wait_done_until(std::chrono::steady_clock::time_point deadline);
};

/// A condition the worker waits for; true once it holds (it may take what
/// it found, as the inbox takes its batch).
using WakeSource = std::function<bool()>;

/// Waits until one of the sources holds and answers its index. Each look
/// goes round the sources from a randomly chosen start, so none has
/// priority over the others; whatever makes a source hold must wake the
/// notifier. The notifier is also looked at again by wake_by at the latest.
std::size_t wait_for_first(Notifier& wake, std::vector<WakeSource> const& sources,
                           std::chrono::steady_clock::time_point wake_by, std::minstd_rand& random);

/// The worker-facing state of the manager.
struct RuntimeCore : EnrichmentHost, std::enable_shared_from_this<RuntimeCore> {
    using SettingsReader = std::function<std::optional<ProjectContextConfig>()>;
    using Fingerprints = std::map<std::string, storage::FileMetadata>;
    /// The provider switches; none when the settings cannot be read.
    using SwitchReader = std::function<std::optional<ProviderSwitches>()>;

    explicit RuntimeCore(SettingsReader reader);

    SettingsReader read_settings;
    std::mutex switches_mutex;
    SwitchReader read_switches = [] { return std::optional<ProviderSwitches>(); };  // guarded by switches_mutex
    std::mutex config_mutex;
    std::optional<std::pair<std::chrono::steady_clock::time_point, ProjectContextConfig>> config_cache;
    std::mutex enabled_mutex;
    std::optional<std::pair<std::chrono::steady_clock::time_point, bool>> enabled_cache;

    LifecycleRegistry lifecycle;
    /// Keeps what creates a project's store files apart from the folder's deletion.
    LocalDataFence local_data;
    /// Attaches a project's store (set before any worker starts; a test may
    /// hold a worker inside it).
    std::function<storage::PcResult<storage::StoreHandle>(std::string_view)> open_store = storage::open_or_recover;
    Scheduler scheduler{256};
    ResourceGovernor governor;
    Telemetry telemetry;
    CancelToken shutdown;

    FairRwLock app_lock;
    Shell* app = nullptr;

    std::mutex workers_mutex;
    std::map<std::string, std::shared_ptr<WorkerControl>> workers;

    WorkspaceEpochs change_states;

    std::mutex fingerprints_mutex;
    std::map<std::string, Fingerprints> fingerprints;

    std::mutex compiler_mutex;
    std::shared_ptr<ContextCompiler> compiler = std::make_shared<AbstainingCompiler>();

    std::mutex caches_mutex;
    // (project key, workspace key, "1") -> the workspace's cache
    std::map<std::array<std::string, 3>, std::shared_ptr<evidence::generic::GenericContentCache>> content_caches;

    PendingObservations pending_observations;

    std::mutex enrichment_mutex;
    EnrichmentPass enrichment;

    std::unique_ptr<TaskPool> pool;

    std::mutex suspend_mutex;
    SuspendDetector suspend_detector;
    /// Notes a suspend of the machine seen since the last look (the boot
    /// clock ran ahead of the monotonic one): background work then waits out
    /// the sleep window after the wake.
    void check_suspend();

    ProjectContextConfig config();
    bool enabled();
    void invalidate();

    /// The workspace's attached store, opened and attached while its lease
    /// holds (inside the project's local-data fence).
    SharedStore ensure_store(ProjectDescriptor const& descriptor);
    /// Runs a step that may create files in the project's store folder inside
    /// the local-data fence; false, with nothing run, once the lease is cancelled.
    template <class Step>
    bool create_local_data(std::string const& project_key, CancelToken const& lease, Step&& step) {
        auto const hold = local_data.creating(project_key);
        if (lease.is_cancelled()) return false;
        std::forward<Step>(step)();
        return true;
    }
    /// Appends accepted observations to the project's journal while one of
    /// the project's workspaces holds a live lease; how many were appended.
    std::size_t journal_observations(std::string const& project_key, std::vector<AgentObservation> const& observations);
    /// Given the leases cancel_project removed: cancels the queued jobs of
    /// the project's workspaces, stops its workers (250 ms, then abandoned),
    /// waits for the creating steps already under way and removes the
    /// project's store folder.
    storage::PcResult<storage::DeleteReport> remove_local_data(ProjectDescriptor const& descriptor,
                                                               std::vector<WorkspaceLease> cancelled);
    void publish(ProjectDescriptor const& descriptor, std::optional<std::string> const& job_id,
                 std::function<void(WorkerStatus&)> const& change);
    void remember_app(Shell* shell);
    Fingerprints prior_fingerprints(std::string const& workspace_key);
    void remember_fingerprints(std::string const& workspace_key, std::vector<storage::FileRow> const& rows,
                               bool replace);

    /// Records a validated watcher batch: a file_change job for its safe,
    /// not excluded paths; whether the queue took it.
    bool note_file_change_batch(std::string const& workspace_key, std::uint64_t event_count,
                                std::vector<std::string> const& paths);
    /// Offers a git_head job when the HEAD signature changed since the last
    /// poll (the first poll only records it).
    bool poll_git_head(ProjectDescriptor const& descriptor, std::optional<std::string>& last_signature);

    /// The workspace's content cache of generic evidence, created on first use.
    std::shared_ptr<evidence::generic::GenericContentCache> generic_content_cache(ProjectDescriptor const& descriptor);
    /// Drops the content caches of a workspace (or, without one, of the project).
    void drop_content_caches(std::string const& project_key, std::optional<std::string> const& workspace_key);

    /// Writes one provider result into the store and records the provider's
    /// status and coverage on the workspace; the result's written claims.
    std::vector<Claim> absorb(storage::PcDatabase& db, ProjectDescriptor const& descriptor,
                              ProviderResult const& result);
    /// Queues the agent observations of a workspace for the next enrichment
    /// pass while project context and AI enrichment are on; how many.
    std::size_t note_agent_observations_for_enrichment(std::string const& workspace_key,
                                                       std::vector<Claim> const& claims);
    /// Settles an enrichment call's reservation (refund, spent tokens) and,
    /// when the model was called, stores its result; whether it was called.
    bool apply_ai_enrichment_outcome(storage::PcDatabase& db, ProjectDescriptor const& descriptor,
                                     std::uint32_t reserved_tokens, ProviderResult const& result, bool provider_called,
                                     bool tokens_reported, std::uint32_t tokens_used) override;
    bool enrichment_should_pause() override;
    void acknowledge_ai_observations(std::string const& workspace_key, std::set<std::string> const& ids) override;
    /// The provider switches of the saved settings; both off when unreadable.
    ProviderSwitches provider_switches();

    bool ensure_worker(ProjectDescriptor const& descriptor);
    /// Stops the workers under these keys together: one 250 ms deadline,
    /// then the ones still running are abandoned (and logged).
    void stop_workers(std::vector<std::string> const& keys);
    void suspend_workers();
    bool worker_running(std::string const& key);
};

/// Whether a batch path is a plain relative path: not blank, not absolute,
/// no drive prefix, no ".." segment, at least one real segment.
bool safe_relative_event_path(std::string_view path);

/// The body of a workspace's worker task.
void run_worker(std::shared_ptr<RuntimeCore> core, ProjectDescriptor descriptor, CancelToken lease,
                std::shared_ptr<WorkerControl> control);
/// Runs one job of the workspace; the error of a failed job.
std::expected<void, ProjectContextError> run_job(RuntimeCore& core, ProjectDescriptor const& descriptor,
                                                 Job const& job, CancelToken const& lease);
/// Keeps an indexed workspace current: rescans the job's paths (or the whole
/// workspace), writes the differences, invalidates claims and graph around
/// them, runs the providers again over the changed paths (with the
/// workspace's generic content cache) and publishes the new status.
void run_incremental(RuntimeCore& core, ProjectDescriptor const& descriptor, Job const& job, CancelToken const& cancel);
/// The provider scan of an incremental run: the workspace as last known with
/// fresh rows for the scanned paths, the deleted ones left out; a whole
/// workspace run keeps its scan.
scanner::ScanOutcome incremental_provider_scan(scanner::ScanOutcome const& scan,
                                               RuntimeCore::Fingerprints const& prior,
                                               std::vector<std::string> const& deleted, bool whole_workspace);
/// The staged build of a workspace under the job id: the scan into the
/// store's file index, then the evidence providers stage by stage (relations,
/// git, curated, static) with the documentation and recall switches of the
/// saved settings and the lease checked before each stage, then, with agent
/// learning on, the replay of the observation journal.
std::expected<void, ProjectContextError> run_initial_build(RuntimeCore& core, ProjectDescriptor const& descriptor,
                                                           std::string const& job_id, bool rebuild,
                                                           CancelToken const& lease);

}  // namespace ravel::project_context
