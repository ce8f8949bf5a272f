/*
 * Turns paths and session ids into project and workspace keys, keeps the leases and tables of
 * sessions, and answers prompts with compiled packets inside a fixed wait. Most of the work is
 * forwarded to a shared RuntimeCore, which prompt jobs also hold, so it outlives a caller that has
 * stopped waiting. activate_session takes a lease and binds the session; compile_for_prompt reads
 * that binding, record_issued_packet remembers what was delivered, and the end of a turn turns
 * both into metrics. release_session drops the session's tables and gives the lease back. The
 * session tables sit behind separate mutexes, while workers, queue, stores and telemetry belong to
 * the core.
 */
#include "project_context/manager.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/random.h"
#include "core/text.h"
#include "project_context/compiler.h"
#include "project_context/task_input.h"
#include "project_context/errors.h"
#include "project_context/evidence/generic.h"
#include "project_context/identity.h"
#include "project_context/live_state.h"
#include "project_context/runtime_core.h"
#include "project_context/storage/recovery.h"
#include "project_context/storage/store.h"
#include "settings/settings_store.h"
#include "shell/command_registry.h"

namespace ravel::project_context {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bounds the tables that go through evict_for: session scopes, delivered bootstraps and issued
// packets. The lease table is not evicted, because losing an entry would lose the generation that
// release_session needs to give the lease back.
constexpr std::size_t kSessionTableLimit = 64;
constexpr std::size_t kPacketsPerSession = 8;
// The whole wait a prompt may spend on context, counted from the dispatch and shared by queueing
// in the pool, resolving the workspace and compiling.
constexpr auto kPromptBudget = 150ms;

bool is_blank(std::string const& text) { return trim(text).empty(); }

// A blank workspace path is treated as no path at all, so identity::describe sees one form for
// "not given" instead of an empty string.
std::optional<std::string> non_blank(std::optional<std::string> const& text) {
    if (!text || is_blank(*text)) return std::nullopt;
    return text;
}

// Makes room for one more session id in a bounded table: when it is full and
// the id is new, the entry with the byte-wise smallest id goes.
template <class Table>
void evict_for(Table& table, std::string const& session_id) {
    // With 64 entries and a new id, one entry goes and the caller's insert brings the table back
    // to 64; an id already present evicts nobody. The choice follows the order of ids and not age,
    // so a session still in use can lose its entry and lookups must cope with that. The caller
    // holds the table's mutex.
    if (table.size() >= kSessionTableLimit && !table.contains(session_id)) table.erase(table.begin());
}

// An empty answer says that the settings could not be had, which is kept apart from settings that
// turn the feature off.
std::optional<ProjectContextConfig> read_settings_file() {
    auto settings = get_settings();
    if (!settings) return std::nullopt;
    return settings->project_context;
}

std::optional<ProviderSwitches> read_provider_switches() {
    auto settings = get_settings();
    if (!settings) return std::nullopt;
    // Recall counts as on only when its switch is set and its mode is not Off; either one alone
    // disables it.
    return ProviderSwitches{settings->documentation_enabled,
                            settings->recall.enabled && settings->recall.mode != RecallMode::Off};
}

ProjectContextError invalid_path(std::string_view text) { return make_error(ErrorClass::InvalidPath, text); }

// finish_compile compares this text with "abstained" to decide whether to record an abstention, so
// the two must change together.
std::string outcome_name(CompileResult const& result) {
    if (std::holds_alternative<CompiledPacket>(result)) return "compiled";
    if (std::holds_alternative<CompileAbstained>(result)) return "abstained";
    return "unavailable";
}

// An abstention gives its own reason and an unavailable result the text of its error class; a
// compiled packet has none, which leaves the record's reason unset.
std::optional<std::string> outcome_reason(CompileResult const& result) {
    if (auto const* abstained = std::get_if<CompileAbstained>(&result)) return abstained->reason;
    if (auto const* unavailable = std::get_if<CompileUnavailable>(&result))
        return std::string(error_class_text(unavailable->error_class));
    return std::nullopt;
}

}  // namespace

// ---- construction and exit ---------------------------------------------------------

ProjectContextManager::ProjectContextManager() : ProjectContextManager(read_settings_file) {
    core_->read_switches = read_provider_switches;
}

// Lets the caller supply the settings. The provider switches are not read from the settings store
// in this form; set_provider_switch_reader installs a reader for them.
ProjectContextManager::ProjectContextManager(SettingsReader read_settings)
    : core_(std::make_shared<RuntimeCore>(std::move(read_settings))) {}

ProjectContextManager::~ProjectContextManager() { shut_down(); }

// Stops the runtime in a fixed order: no new work first, then stores and leases, then the queue
// and the workers, and the shell pointer last.
void ProjectContextManager::shut_down() {
    // Makes a repeated call return at once, such as the destructor's after an explicit shutdown.
    if (core_->shutdown.is_cancelled()) return;
    core_->governor.shut_down();
    // activate, activate_session and on_settings_saved test this flag before they start a worker,
    // so it is set before the worker keys are collected below.
    core_->shutdown.cancel();
    std::vector<std::string> keys;
    {
        std::lock_guard lock(core_->workers_mutex);
        // Only the keys are copied under the mutex; stop_workers runs later without it, so a
        // worker that needs the mutex while it ends is not blocked by this call.
        for (auto const& [key, control] : core_->workers) keys.push_back(key);
    }
    // The stores are listed and checkpointed before cancel_all touches the leases.
    for (auto const& store : core_->lifecycle.stores()) store->database->checkpoint();
    core_->lifecycle.cancel_all();
    {
        std::lock_guard lock(leases_mutex_);
        // A release_session that arrives after this finds no entry and returns false, instead of
        // releasing a lease that was already cancelled.
        session_leases_.clear();
    }
    core_->change_states.clear();
    core_->scheduler.clear();
    core_->stop_workers(keys);
    // A worker abandoned after its grace must not reach a shell that is
    // going away.
    auto guard = core_->app_lock.write();
    core_->app = nullptr;
}

bool ProjectContextManager::is_shutting_down() const { return core_->shutdown.is_cancelled(); }

// These accessors return references into the core, so they must not be kept beyond its life.
LifecycleRegistry& ProjectContextManager::registry() { return core_->lifecycle; }
LifecycleRegistry const& ProjectContextManager::lifecycle() const { return core_->lifecycle; }
Scheduler& ProjectContextManager::scheduler() { return core_->scheduler; }
ResourceGovernor& ProjectContextManager::governor() { return core_->governor; }
Telemetry& ProjectContextManager::measurements() { return core_->telemetry; }

// A null compiler is replaced by one that abstains, because the prompt job calls the pointer
// without testing it. A job already started keeps the compiler it copied, so a change takes effect
// from the next prompt.
void ProjectContextManager::set_compiler(std::shared_ptr<ContextCompiler> compiler) {
    std::lock_guard lock(core_->compiler_mutex);
    core_->compiler = compiler ? std::move(compiler) : std::make_shared<AbstainingCompiler>();
}

void ProjectContextManager::set_provider_switch_reader(std::function<std::optional<ProviderSwitches>()> reader) {
    std::lock_guard lock(core_->switches_mutex);
    core_->read_switches = std::move(reader);
}

void ProjectContextManager::set_enrichment_pass(EnrichmentPass pass) {
    std::lock_guard lock(core_->enrichment_mutex);
    core_->enrichment = std::move(pass);
}

// ---- claims and AI enrichment bookkeeping -------------------------------------------

std::size_t ProjectContextManager::journal_observations(std::string const& project_key,
                                                       std::vector<AgentObservation> const& observations) {
    return core_->journal_observations(project_key, observations);
}

std::size_t ProjectContextManager::note_agent_observations_for_enrichment(std::string const& workspace_key,
                                                                         std::vector<Claim> const& claims) {
    return core_->note_agent_observations_for_enrichment(workspace_key, claims);
}

std::vector<Claim> ProjectContextManager::pending_ai_observations(std::string const& workspace_key) const {
    return core_->pending_observations.pending(workspace_key);
}

void ProjectContextManager::acknowledge_ai_observations(std::string const& workspace_key,
                                                        std::set<std::string> const& ids) {
    core_->acknowledge_ai_observations(workspace_key, ids);
}

bool ProjectContextManager::apply_ai_enrichment_outcome(storage::PcDatabase& db, ProjectDescriptor const& descriptor,
                                                        std::uint32_t reserved_tokens, ProviderResult const& result,
                                                        bool provider_called, bool tokens_reported,
                                                        std::uint32_t tokens_used) {
    return core_->apply_ai_enrichment_outcome(db, descriptor, reserved_tokens, result, provider_called,
                                              tokens_reported, tokens_used);
}

std::vector<Claim> ProjectContextManager::absorb(storage::PcDatabase& db, ProjectDescriptor const& descriptor,
                                                 ProviderResult const& result) {
    return core_->absorb(db, descriptor, result);
}

// ---- configuration ------------------------------------------------------------

ProjectContextConfig ProjectContextManager::config() { return core_->config(); }

void ProjectContextManager::invalidate_config_cache() { core_->invalidate(); }

bool ProjectContextManager::is_enabled() { return core_->enabled(); }

std::uint32_t ProjectContextManager::automatic_context_budget_chars() {
    return config().automatic_context_budget_chars;
}

std::uint32_t ProjectContextManager::combined_context_budget_chars() { return config().combined_context_budget_chars; }

void ProjectContextManager::on_settings_saved(Shell* app) {
    core_->remember_app(app);
    // The cache is dropped before config() is read below, or the decision to start or suspend
    // workers could rest on the settings from before the save.
    core_->invalidate();
    if (core_->shutdown.is_cancelled()) return;
    if (config().enabled) {
        // Leases are taken even while the feature is off, so turning it on can start a worker for
        // each active one without any session having to activate again.
        for (auto const& lease : core_->lifecycle.active()) core_->ensure_worker(lease.descriptor);
        return;
    }
    // The enabled branch finds its workspaces through the active leases, so stopping workers here
    // must not give those leases up.
    core_->suspend_workers();
}

void ProjectContextManager::remember_app_handle(CommandContext const& app) { core_->remember_app(&app.shell); }

void ProjectContextManager::remember_app(Shell* app) { core_->remember_app(app); }

void ProjectContextManager::note_activity_at(std::string_view signal, std::chrono::steady_clock::time_point at) {
    core_->governor.note_activity_at(signal, at);
}

// ---- workspaces ------------------------------------------------------------------

bool ProjectContextManager::note_file_change_batch(std::string const& workspace_key, std::uint64_t event_count,
                                                   std::vector<std::string> const& paths) {
    return core_->note_file_change_batch(workspace_key, event_count, paths);
}

// The path is described without a workspace and only its project key is compared, so the event
// reaches every active workspace of the project. With two leased worktrees of one repository, a
// commit queues two jobs, one per workspace key.
void ProjectContextManager::note_repository_event(RepositoryEventKind kind, std::string const& project_path) {
    if (!config().enabled || core_->shutdown.is_cancelled()) return;
    if (is_blank(project_path)) return;
    auto described = identity::describe(project_path, std::nullopt);
    if (!described) return;
    // Every kind other than Commit is queued as a worktree change.
    JobTrigger const trigger = kind == RepositoryEventKind::Commit ? JobTrigger::Commit : JobTrigger::Worktree;
    for (auto const& lease : core_->lifecycle.active())
        if (lease.descriptor.project_key == described->project_key)
            core_->scheduler.enqueue_tracked(Job::for_trigger(trigger, lease.descriptor.workspace_key, {}));
}

bool ProjectContextManager::ensure_worker(ProjectDescriptor const& descriptor) {
    return core_->ensure_worker(descriptor);
}

// The key is the one lease_key builds from project key and workspace key together; a workspace key
// alone does not name a worker.
void ProjectContextManager::stop_worker(std::string const& worker_key) { core_->stop_workers({worker_key}); }

void ProjectContextManager::suspend_workers() { core_->suspend_workers(); }

bool ProjectContextManager::worker_running(std::string const& worker_key) {
    return core_->worker_running(worker_key);
}

SharedStore ProjectContextManager::ensure_store(ProjectDescriptor const& descriptor) {
    return core_->ensure_store(descriptor);
}

void ProjectContextManager::publish(ProjectDescriptor const& descriptor, std::optional<std::string> const& job_id,
                                    std::function<void(WorkerStatus&)> const& change) {
    core_->publish(descriptor, job_id, change);
}

std::expected<void, ProjectContextError> ProjectContextManager::activate(
    Shell* app, std::string const& project_path, std::optional<std::string> const& workspace_path) {
    core_->remember_app(app);
    if (is_blank(project_path)) return std::unexpected(invalid_path("project path is empty"));
    auto described = identity::describe(project_path, non_blank(workspace_path));
    if (!described) return std::unexpected(std::move(described.error()));
    // The lease is taken whether or not the feature is enabled, since on_settings_saved looks for
    // active leases when it is switched on. It belongs to no session and is given back through
    // release().
    core_->lifecycle.acquire_lease(*described);
    if (config().enabled && !core_->shutdown.is_cancelled()) core_->ensure_worker(*described);
    return {};
}

// Runs once the lifecycle reports that a release ended the lease. Queued jobs are cancelled before
// the worker is stopped, so it has none left to pick up on its way out, and the caches are dropped
// after the stop. The queue and the change state go by workspace key, the worker by the combined
// lease key.
void ProjectContextManager::release_descriptor(ProjectDescriptor const& descriptor) {
    core_->scheduler.cancel_workspace(descriptor.workspace_key);
    core_->stop_workers({lease_key(descriptor.project_key, descriptor.workspace_key)});
    core_->change_states.forget(descriptor.workspace_key);
    core_->drop_content_caches(descriptor.project_key, descriptor.workspace_key);
}

std::shared_ptr<evidence::generic::GenericContentCache> ProjectContextManager::generic_content_cache(
    ProjectDescriptor const& descriptor) {
    return core_->generic_content_cache(descriptor);
}

void ProjectContextManager::release(std::string const& project_path,
                                    std::optional<std::string> const& workspace_path) {
    if (is_blank(project_path)) return;
    auto described = identity::describe(project_path, non_blank(workspace_path));
    if (!described) return;
    // No generation is given here, unlike in release_session, because a lease taken by activate()
    // is not remembered by this class.
    if (core_->lifecycle.release(described->project_key, described->workspace_key)) release_descriptor(*described);
}

std::expected<std::string, ProjectContextError> ProjectContextManager::enqueue_user_job(
    std::string const& project_path, std::optional<std::string> const& workspace_path, JobTrigger trigger) {
    // "disabled" comes back as a success value and not as an error, so a caller must compare it
    // before using the text as a job id.
    if (!config().enabled) return std::string("disabled");
    if (is_blank(project_path)) return std::unexpected(invalid_path("project path is empty"));
    auto described = identity::describe(project_path, non_blank(workspace_path));
    if (!described) return std::unexpected(std::move(described.error()));
    auto id = core_->scheduler.enqueue_tracked(Job::for_trigger(trigger, described->workspace_key, {}));
    // A full queue is reported before any worker is started, so a failed request leaves no worker
    // behind that it alone had asked for.
    if (!id) return std::unexpected(provider_error("scheduler", "bounded work queue is full"));
    // The job is queued first, so a worker started here already finds it.
    core_->ensure_worker(*described);
    return *id;
}

// Works on the whole project, whichever workspace the path belongs to, and also while the feature
// is disabled. The leases must be cancelled before the folder is removed: creating steps check
// their lease inside the fence, and only a cancelled one keeps them from making the folder again.
std::expected<storage::DeleteReport, ProjectContextError> ProjectContextManager::delete_local_data(
    std::string const& project_path) {
    if (is_blank(project_path)) return std::unexpected(invalid_path("project path is empty"));
    auto described = identity::describe(project_path, std::nullopt);
    if (!described) return std::unexpected(std::move(described.error()));
    std::string const& pk = described->project_key;
    auto cancelled = core_->lifecycle.cancel_project(pk);
    // Sessions lose their leases of this project with them, so that a later
    // release of theirs cannot take a holder from a fresh lease.
    {
        std::lock_guard lock(leases_mutex_);
        std::erase_if(session_leases_, [&](auto const& entry) { return entry.second.descriptor.project_key == pk; });
    }
    return core_->remove_local_data(*described, std::move(cancelled));
}

// ---- status --------------------------------------------------------------------

ProjectContextStatus ProjectContextManager::status(std::string const& project_path,
                                                   std::optional<std::string> const& workspace_path) {
    // The answer has three shapes: unresolved when the path gives no keys, disabled when the
    // feature is off, and the full status otherwise. Only the last one reads the store or git.
    if (is_blank(project_path)) return ProjectContextStatus::unresolved(project_path, workspace_path);
    auto described = identity::describe(project_path, non_blank(workspace_path));
    if (!described) return ProjectContextStatus::unresolved(project_path, workspace_path);
    auto const& d = *described;
    auto const cfg = config();
    if (!cfg.enabled) return ProjectContextStatus::disabled(d);
    WorkerStatus worker = core_->lifecycle.status(d.project_key, d.workspace_key).value_or(WorkerStatus{});
    ProjectContextStatus out;
    out.project_key = d.project_key;
    out.workspace_key = d.workspace_key;
    out.project_path = d.project_path;
    out.workspace_path = d.workspace_path;
    out.is_git = d.is_git_repository;
    // The worker's last published counts serve as a fallback; an open store replaces them below
    // with counts read from the database.
    out.indexed_files = worker.indexed_files;
    out.claim_count = worker.claim_count;
    if (auto store = core_->lifecycle.store(d.project_key, d.workspace_key)) {
        auto const [files, claims] = store->database->status_counts(d.project_key, d.workspace_key);
        out.indexed_files = files;
        out.claim_count = claims;
        out.index_generation = store->database->index_generation();
        out.usage_30d = store->database->usage_30d(d.project_key);
        out.disk_bytes = store->database->disk_bytes();
    }
    if (d.is_git_repository) {
        // Can hold the caller for up to two seconds. When the budget runs out the snapshot returns
        // what was published so far, so branch and head may be empty for a repository that has
        // both.
        auto live = live_state::snapshot(*core_->pool, d, {}, 2s);
        out.branch = live.branch;
        out.head = live.head;
    }
    out.state = worker.state;
    out.last_success_at = worker.last_success_at;
    out.coverage = worker.coverage;
    // The degraded ids are derived from the sources before the next statement moves them out of
    // the worker status.
    out.degraded_sources = degraded_source_ids(worker.sources);
    out.sources = std::move(worker.sources);
    out.last_error_class = worker.last_error_class;
    return out;
}

ProjectContextDiagnostics ProjectContextManager::diagnostics(std::string const& project_path,
                                                             std::optional<std::string> const& workspace_path) {
    ProjectContextDiagnostics out;
    // The latest latency and abstention belong to the whole process and not to one project, so
    // they are filled in before the path is checked and are returned even for a blank or
    // unresolved one.
    out.last_compile_latency_ms = core_->telemetry.last_compile_latency_ms();
    out.last_abstention = core_->telemetry.last_abstention();
    if (is_blank(project_path)) return out;
    auto described = identity::describe(project_path, non_blank(workspace_path));
    if (!described) return out;
    auto const& d = *described;
    out.project_key = d.project_key;
    out.workspace_key = d.workspace_key;
    auto store = core_->lifecycle.store(d.project_key, d.workspace_key);
    WorkerStatus worker = core_->lifecycle.status(d.project_key, d.workspace_key).value_or(WorkerStatus{});
    if (store) {
        out.database_path = store->database->path().string();
        out.jobs = store->database->recent_jobs(d.project_key, 20);
        out.corruption_history = store->notes;
        out.disk_bytes = store->database->disk_bytes();
    } else if (auto root = storage::store_root(d.project_key)) {
        // Without an open store this is the path where the database would lie, so the file it
        // names need not exist.
        out.database_path = (*root / std::string(storage::kStoreFileName)).string();
    }
    out.capability_mode = capability_mode(worker.coverage);
    out.sources = std::move(worker.sources);
    return out;
}

// ---- sessions -----------------------------------------------------------------

void ProjectContextManager::bind_session(std::string const& session_id, ProjectDescriptor const& descriptor) {
    if (is_blank(session_id)) return;
    std::lock_guard lock(scopes_mutex_);
    evict_for(session_scopes_, session_id);
    // Binding a known session again replaces its workspace and evicts nobody. A session pushed out
    // of this table still keeps its entry in session_leases_, so its lease can be released later.
    session_scopes_.insert_or_assign(session_id, descriptor);
}

// Returns a copy, so the caller holds neither the mutex nor a reference into a table from which
// another session's binding may evict the entry.
std::optional<ProjectDescriptor> ProjectContextManager::session_descriptor(std::string const& session_id) {
    std::lock_guard lock(scopes_mutex_);
    auto it = session_scopes_.find(session_id);
    if (it == session_scopes_.end()) return std::nullopt;
    return it->second;
}

// Safe to repeat for the same workspace: the second call takes no further lease and reports
// lease_acquired as false. A call that names another workspace while the lease is held fails with
// an Identity error and leaves the old binding in place.
std::expected<SessionActivation, ProjectContextError> ProjectContextManager::activate_session(
    std::string const& session_id, std::string const& project_path, std::optional<std::string> const& workspace_path) {
    if (is_blank(session_id)) return std::unexpected(invalid_path("empty session id"));
    if (is_blank(project_path)) return std::unexpected(invalid_path("project path is empty"));
    auto described = identity::describe(project_path, non_blank(workspace_path));
    if (!described) return std::unexpected(std::move(described.error()));
    SessionActivation activation{std::move(*described), false};
    {
        // Held across the lookup and the acquisition, so two simultaneous activations of one
        // session cannot both take a lease when only one could be remembered.
        std::lock_guard lock(leases_mutex_);
        auto it = session_leases_.find(session_id);
        if (it != session_leases_.end()) {
            if (it->second.descriptor.project_key != activation.descriptor.project_key ||
                it->second.descriptor.workspace_key != activation.descriptor.workspace_key)
                return std::unexpected(ProjectContextError{
                    ErrorClass::Identity,
                    "project context identity error: session workspace changed while its lease was active"});
        } else {
            auto ticket = core_->lifecycle.acquire_lease(activation.descriptor);
            // The generation ties the session to this particular lease; release_session passes it
            // back so that a newer lease on the same workspace is not the one released.
            session_leases_.emplace(session_id, SessionLease{activation.descriptor, ticket.generation});
            activation.lease_acquired = true;
        }
    }
    // Also runs when the lease already existed, which restores a binding that eviction had
    // removed.
    bind_session(session_id, activation.descriptor);
    core_->change_states.track(activation.descriptor.workspace_key);
    if (config().enabled && !core_->shutdown.is_cancelled()) core_->ensure_worker(activation.descriptor);
    return activation;
}

// Clears the turn, the binding, the bootstrap mark and the issued packets, taking one mutex at a
// time so that no lock order arises. The lease and the verification evidence stay; release_session
// and clear_verification_evidence handle those.
void ProjectContextManager::forget_session(std::string const& session_id) {
    turns_.forget(session_id);
    {
        std::lock_guard lock(scopes_mutex_);
        session_scopes_.erase(session_id);
    }
    {
        std::lock_guard lock(bootstrap_mutex_);
        bootstrap_delivered_.erase(session_id);
    }
    std::lock_guard lock(packets_mutex_);
    issued_packets_.erase(session_id);
}

bool ProjectContextManager::release_session(std::string const& session_id) {
    std::optional<SessionLease> leased;
    {
        std::lock_guard lock(leases_mutex_);
        if (auto it = session_leases_.find(session_id); it != session_leases_.end()) {
            // The lease leaves the table under the mutex and is released after it, so stopping a
            // worker does not block other sessions, and of two simultaneous calls only one finds
            // the lease.
            leased = std::move(it->second);
            session_leases_.erase(it);
        }
    }
    forget_session(session_id);
    if (!leased) return false;
    auto const& d = leased->descriptor;
    if (core_->lifecycle.release(d.project_key, d.workspace_key, leased->generation)) release_descriptor(d);
    // True means that the session held a lease, even if others still hold the workspace and its
    // worker therefore keeps running.
    return true;
}

void ProjectContextManager::clear_verification_evidence(std::string const& session_id) {
    verification_.clear_verification_evidence(session_id);
}

// ---- turns --------------------------------------------------------------------

std::optional<ProjectDescriptor> ProjectContextManager::try_session_descriptor(std::string const& session_id) {
    // record_turn_metrics holds this mutex during a database write, so a prompt only tries it. A
    // busy mutex looks the same as an unbound session; compile_for_prompt then resolves the
    // workspace inside its job, within the deadline.
    std::unique_lock lock(scopes_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    auto it = session_scopes_.find(session_id);
    if (it == session_scopes_.end()) return std::nullopt;
    return it->second;
}

std::optional<WorkspaceEpoch> ProjectContextManager::workspace_change_epoch(std::string const& workspace_key) {
    return core_->change_states.epoch(workspace_key);
}

void ProjectContextManager::note_turn_activity(std::string const& session_id) {
    if (is_blank(session_id) || !is_enabled()) return;
    turns_.note_activity(session_id);
}

std::optional<TurnDelta> ProjectContextManager::turn_delta(std::string const& session_id) const {
    return turns_.delta(session_id);
}

std::vector<std::string> ProjectContextManager::turn_citation_ids(std::string const& session_id) const {
    return turns_.citation_ids(session_id);
}

bool ProjectContextManager::note_session_turn_event(std::string const& session_id, std::string_view kind,
                                                    std::vector<std::string> const& values,
                                                    std::optional<std::string> const& value) {
    if (is_blank(session_id) || !is_enabled()) return false;
    auto const now = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before the epoch gives a negative count, which is raised to zero because the
    // cast to unsigned below would turn it into a huge time.
    auto const now_ms = now.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    auto noted = turns_.note_event(session_id, kind, values, value, static_cast<std::uint64_t>(now_ms));
    if (!noted.recorded) return false;
    // Trimmed and lowercased for the comparison below, so " Edit " counts as "edit".
    std::string const name = to_lower_ascii(trim(kind));
    // A change made by the agent bumps the bound workspace's change state, whose epoch
    // compile_for_prompt hands to the compiler. An unbound session has no workspace to bump.
    if (name == "edit" || name == "write")
        if (auto descriptor = session_descriptor(session_id)) core_->change_states.bump(descriptor->workspace_key);
    if (noted.ended) {
        // The turn's files are refreshed once the burst of its end settles.
        if (auto descriptor = session_descriptor(session_id))
            core_->scheduler.enqueue_tracked(
                Job::for_trigger(JobTrigger::PostTurn, descriptor->workspace_key, noted.ended->paths));
        record_turn_metrics(session_id, *noted.ended);
    }
    return true;
}

// Runs once per ended turn. It records the calls before the first edit, edits made without a
// check, and the reads that cited files made unnecessary, then writes the session's whole report
// to the store if one is open.
void ProjectContextManager::record_turn_metrics(std::string const& session_id, TurnSnapshot const& turn) {
    auto& telemetry = core_->telemetry;
    auto const& delta = turn.delta;
    auto const first_edit = std::find_if(delta.events.begin(), delta.events.end(), [](TurnEventEntry const& e) {
        return e.name == "write" || e.name == "edit";
    });
    // For the events read, search, edit this records two calls before the edit, then the edit's
    // time beside the time of the read. When the edit comes first, no call is recorded and both
    // times are equal. Finding an edit also proves that the list is not empty, which front()
    // needs.
    if (first_edit != delta.events.end()) {
        for (auto it = delta.events.begin(); it != first_edit; ++it)
            telemetry.with_session(session_id, ToolCallBeforeEdit{it->name});
        telemetry.with_session(session_id, FirstEdit{static_cast<std::int64_t>(first_edit->at_ms),
                                                     static_cast<std::int64_t>(delta.events.front().at_ms)});
    }
    // A turn with edits but neither an impact nor a verification phase adds one missed call,
    // however many files it edited.
    bool const checked = std::ranges::any_of(
        delta.phases, [](std::string const& phase) { return phase == "impact" || phase == "verification"; });
    if (!delta.edits.empty() && !checked) telemetry.add("missed_phase_calls", 1);

    std::vector<Citation> intake;
    {
        std::lock_guard lock(packets_mutex_);
        if (auto it = issued_packets_.find(session_id); it != issued_packets_.end())
            for (auto& packet : it->second)
                if (!packet.counted) {
                    // Marks the packet so that its citations enter the figures of one turn only.
                    // The mark is set even when this turn made no edit, so a later turn does not
                    // claim them. The citations are copied because the files are examined after
                    // the mutex is released.
                    packet.counted = true;
                    intake.insert(intake.end(), packet.citations.begin(), packet.citations.end());
                }
    }
    auto const binding = session_descriptor(session_id);
    if (!delta.edits.empty() && binding) {
        std::set<std::string> handled;
        std::filesystem::path const root(binding->workspace_path);
        for (auto const& citation : intake) {
            if (!citation.path) continue;
            auto const& path = *citation.path;
            // A cited file that the turn read anyway saved nothing. The set lets each remaining
            // path count once, even when several citations or packets name it.
            if (std::ranges::find(delta.reads, path) != delta.reads.end() || !handled.insert(path).second) continue;
            // A cited path never leaves the workspace: absolute and ".." forms are skipped.
            auto const relative = safe_path(path);
            if (!relative) continue;
            std::error_code ec;
            auto const size = std::filesystem::file_size(root / *relative, ec);
            // A file that is missing or cannot be measured sets the error code instead of
            // throwing, and is skipped like an empty one.
            if (ec || size == 0) continue;
            // Bytes are capped at 16384 and divided by four, rounded up: 10 bytes give 13 / 4 = 3,
            // and 20000 bytes give 16387 / 4 = 4096. The cap keeps one large file from dominating
            // the estimate.
            telemetry.record_estimated_saving((std::min<std::uintmax_t>(size, 16384) + 3) / 4);
            telemetry.with_session(session_id, AvoidedRead{});
        }
    }

    // Held until the metrics are written, so the session cannot be forgotten or bound to another
    // workspace between reading its report and storing it under the bound keys.
    std::lock_guard lock(scopes_mutex_);
    auto const report = telemetry.session_report(session_id);
    auto const bound = session_scopes_.find(session_id);
    if (!report || bound == session_scopes_.end()) return;
    auto const& d = bound->second;
    if (auto store = core_->lifecycle.store(d.project_key, d.workspace_key))
        if (auto written = store->database->record_session_metrics(d.project_key, d.workspace_key, report->metrics);
            !written)
            spdlog::debug("project context session metrics persistence failed for {}: {}", session_id,
                          written.error().message);
}

// ---- prompt packets -----------------------------------------------------------

CompileResult ProjectContextManager::finish_compile(CompileResult result, std::string const& agent,
                                                    std::string const& session, SharedStore const& store,
                                                    ProjectDescriptor const* descriptor, std::string_view phase) {
    // Records how a compilation ended and returns the result unchanged. compile_for_prompt comes
    // through here for everything past its first checks, timeouts included.
    std::string const outcome = outcome_name(result);
    auto record = compilation_record_from_metrics(std::visit([](auto const& r) { return r.metrics; }, result), outcome,
                                                  agent);
    record.session_id = bounded_label(session);
    record.phase = std::string(phase);
    if (auto reason = outcome_reason(result)) record.reason = bounded_label(*reason);
    // The job owns copies of the record and the keys and shares the store, because the descriptor
    // pointer refers to a local of the caller that may be gone when the write runs. Without a
    // store the record stays in memory only.
    if (store && descriptor) {
        // The store's write (a transaction with its disk sync) happens beside
        // the prompt, so the prompt's wait stays within its budget.
        core_->pool->spawn([store, record, pk = descriptor->project_key, wk = descriptor->workspace_key] {
            if (auto written = store->database->record_compilation(pk, wk, record); !written)
                spdlog::debug("project context telemetry write skipped: {}", written.error().message);
        });
    }
    // The reason is copied out first, since the record is moved into the telemetry on the next
    // line.
    std::optional<std::string> const abstention =
        outcome == "abstained" ? record.reason : std::optional<std::string>{};
    core_->telemetry.record_compilation_detailed(std::move(record));
    if (abstention) core_->telemetry.record_abstention(*abstention);
    return result;
}

namespace {

// The label a compilation record carries for a query phase.
std::string query_phase_label(QueryPhase phase) {
    switch (phase) {
        case QueryPhase::Initial: return "initial";
        case QueryPhase::Plan: return "plan";
        case QueryPhase::Lookup: return "lookup";
        case QueryPhase::Impact: return "impact";
        case QueryPhase::Verification: return "verification";
    }
    // Reached only by a value outside the enumerators, which gets the same label as a request
    // without a phase.
    return "initial";
}

// What the bounded compile job hands back: its result, and the workspace and
// store it found on the way.
struct GuardedOutcome {
    // Stays in place only if no branch of the job sets another result.
    CompileResult result = CompileAbstained{"deadline"};
    std::optional<ProjectDescriptor> descriptor;
    SharedStore store;
};

// Shared by the waiting prompt and its job through a shared_ptr, so a job that finishes after the
// prompt has given up still writes into live memory. The mutex guards outcome and ended together.
struct GuardedSlot {
    std::mutex mutex;
    std::condition_variable ready_cv;
    std::optional<GuardedOutcome> outcome;
    bool ended = false;
};

}  // namespace

// Runs the compile on the pool and waits for it until the deadline. A bound session uses its known
// workspace and open store; an unbound one is resolved inside the job and bound afterwards, so its
// next prompt takes the shorter way.
CompileResult ProjectContextManager::compile_for_prompt(PromptCompileRequest const& request) {
    auto const cfg = config();
    std::string const phase = request.task && request.task->phase ? query_phase_label(*request.task->phase) : "initial";
    // This answer and the next two return without finish_compile, so they leave no compilation
    // record and do not count as abstentions.
    if (!cfg.enabled) return CompileAbstained{"disabled"};
    if (is_blank(request.prompt)) return CompileAbstained{"empty_task"};
    if (is_blank(request.project_path)) return CompileAbstained{"scope_unresolved"};
    auto const started = Clock::now();
    core_->governor.note_activity_at("prompt_dispatch", started);
    auto const deadline = started + kPromptBudget;

    // The session's bound workspace needs no git; only an unbound session is
    // resolved, and then inside the deadline like the compile itself.
    std::optional<ProjectDescriptor> bound = try_session_descriptor(request.session_id);
    SharedStore bound_store;
    if (bound) {
        bound_store = core_->lifecycle.store(bound->project_key, bound->workspace_key);
        // A bound workspace without an open store is answered without starting a job. The null
        // store keeps this abstention in memory, as there is no database to write it to.
        if (!bound_store) return finish_compile(CompileAbstained{"no_coverage"}, request.agent_name, request.session_id,
                                                nullptr, nullptr, phase);
    }

    auto slot = std::make_shared<GuardedSlot>();
    std::shared_ptr<ContextCompiler> compiler;
    {
        std::lock_guard lock(core_->compiler_mutex);
        // Copied under the mutex so that the job keeps this compiler alive and set_compiler can
        // replace it at any time.
        compiler = core_->compiler;
    }
    // Everything is captured by value and the core by shared_ptr, because the job may outlive this
    // call, the request and the manager itself. It must not capture this.
    auto job = [core = core_, slot, request, cfg, bound, bound_store, compiler, deadline]() {
        GuardedOutcome outcome;
        try {
            outcome.descriptor = bound;
            outcome.store = bound_store;
            if (!outcome.descriptor) {
                std::optional<std::string> workspace;
                if (!is_blank(request.workspace_path)) workspace = request.workspace_path;
                auto described = identity::describe(request.project_path, workspace);
                if (!described) {
                    outcome.result = CompileAbstained{"scope_unresolved"};
                } else {
                    outcome.descriptor = std::move(*described);
                    // Tracking starts here for a workspace met through a prompt, as
                    // activate_session does for an activated one, so the epoch lookup below has a
                    // state to read.
                    core->change_states.track(outcome.descriptor->workspace_key);
                    outcome.store =
                        core->lifecycle.store(outcome.descriptor->project_key, outcome.descriptor->workspace_key);
                    if (!outcome.store) outcome.result = CompileAbstained{"no_coverage"};
                }
            }
            if (outcome.descriptor && outcome.store) {
                auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                // Time spent queued or resolving the workspace counts. The cast drops fractions,
                // so 0.4 ms left becomes 0 and abstains like a deadline already passed.
                if (left <= 0ms) {
                    outcome.result = CompileAbstained{"deadline"};
                } else {
                    CompileRequest compile{*outcome.descriptor, cfg, request, outcome.store, std::nullopt};
                    // An epoch marked unreliable is withheld and change_epoch stays empty, so the
                    // compiler is not given a change count it could wrongly rely on.
                    if (auto epoch = core->change_states.epoch(outcome.descriptor->workspace_key);
                        epoch && epoch->reliable)
                        compile.change_epoch = epoch;
                    std::tie(compile.budget_limit_chars, compile.first_trim_chars) =
                        packet_budget(cfg.automatic_context_budget_chars);
                    // The compiler gets what remains and not the full budget: after 40 ms of
                    // queueing and resolving, 110 of the 150 ms are left.
                    compile.deadline = left;
                    outcome.result = compiler->compile(compile);
                }
            }
        } catch (...) {
            // An exception becomes an ordinary result, so the slot is still filled below.
            // Otherwise the prompt would wait out its deadline and report the wrong cause.
            spdlog::error("project context compilation panicked and was contained");
            outcome.result = CompileUnavailable{ErrorClass::Panic};
        }
        {
            std::lock_guard lock(slot->mutex);
            slot->outcome = std::move(outcome);
            slot->ended = true;
        }
        // Signalled after the mutex is released, so the woken prompt can take it at once.
        slot->ready_cv.notify_all();
    };
    core_->pool->spawn(std::move(job));

    std::optional<GuardedOutcome> outcome;
    {
        std::unique_lock lock(slot->mutex);
        // The predicate covers a job that finished before the wait began, as well as wake-ups
        // without a signal. It is tested once more at the deadline, so a result that arrives just
        // then is still used.
        slot->ready_cv.wait_until(lock, deadline, [&] { return slot->ended; });
        if (slot->ended) outcome = std::move(slot->outcome);
    }
    if (!outcome) {
        // The job keeps running to its end; its result is dropped.
        return finish_compile(CompileAbstained{"deadline"}, request.agent_name, request.session_id, bound_store,
                              bound ? &*bound : nullptr, phase);
    }
    // The workspace is bound even when the job abstained for want of a store, so the next prompt
    // needs no second resolution.
    if (!bound && outcome->descriptor) bind_session(request.session_id, *outcome->descriptor);
    return finish_compile(std::move(outcome->result), request.agent_name, request.session_id, outcome->store,
                          outcome->descriptor ? &*outcome->descriptor : nullptr, phase);
}

bool ProjectContextManager::bootstrap_was_delivered(std::string const& session_id) {
    std::lock_guard lock(bootstrap_mutex_);
    return bootstrap_delivered_.contains(session_id);
}

void ProjectContextManager::mark_bootstrap_delivered(std::string const& session_id) {
    if (is_blank(session_id)) return;
    std::lock_guard lock(bootstrap_mutex_);
    // A session evicted here reads as not delivered again, so the mark holds only while the
    // session stays in the table.
    evict_for(bootstrap_delivered_, session_id);
    bootstrap_delivered_.insert(session_id);
}

void ProjectContextManager::note_citation_turn_event(std::string const& session_id,
                                                     std::vector<std::string> const& ids) {
    if (is_blank(session_id) || ids.empty()) return;
    // Counts citation events as they arrive, before note_session_turn_event decides whether to
    // record them, so this figure can exceed the events kept in turns.
    ++citation_turn_events_;
    note_session_turn_event(session_id, "citation", ids, std::nullopt);
}

// Keeps the packet in the session's queue for later checks and turn metrics, then reports it to
// telemetry and to the store if the session has one open. The id is returned even when the store
// write fails.
std::string ProjectContextManager::record_issued_packet(std::string const& session_id,
                                                        std::vector<Citation> const& citations) {
    std::string packet_id = "packet-" + uuid_v4_simple();
    {
        std::lock_guard lock(packets_mutex_);
        evict_for(issued_packets_, session_id);
        auto& queue = issued_packets_[session_id];
        // The ninth packet of a session pushes out its first, after which issued_packet_citations
        // no longer knows that id and usage reported for it counts as zero.
        if (queue.size() >= kPacketsPerSession) queue.pop_front();
        queue.push_back(IssuedPacket{packet_id, citations});
    }
    std::vector<std::string> ids;
    for (auto const& citation : citations) ids.push_back(citation.id);
    core_->telemetry.record_packet_citations(packet_id, ids);
    issued_citations_ += citations.size();
    if (auto descriptor = session_descriptor(session_id))
        if (auto store = core_->lifecycle.store(descriptor->project_key, descriptor->workspace_key))
            if (auto written = store->database->record_packet_citations(descriptor->project_key,
                                                                        descriptor->workspace_key, packet_id, citations);
                !written)
                spdlog::debug("project context packet citation persistence failed for {}: {}", session_id,
                              written.error().message);
    return packet_id;
}

// An empty list means a known packet without citations; no value means that the session or packet
// is unknown, for instance after it was pushed out of the queue.
std::optional<std::vector<std::string>> ProjectContextManager::issued_packet_citations(std::string const& session_id,
                                                                                       std::string const& packet_id) {
    std::lock_guard lock(packets_mutex_);
    auto it = issued_packets_.find(session_id);
    if (it == issued_packets_.end()) return std::nullopt;
    for (auto const& packet : it->second) {
        if (packet.packet_id != packet_id) continue;
        std::vector<std::string> ids;
        for (auto const& citation : packet.citations) ids.push_back(citation.id);
        return ids;
    }
    return std::nullopt;
}

void ProjectContextManager::record_automatic_delivery(std::string const& session_id,
                                                      std::vector<Citation> const& citations,
                                                      std::uint64_t injected_chars) {
    // Nothing is recorded when no text reached the prompt, so deliveries and issued citations
    // count only context that was really injected.
    if (injected_chars == 0 || is_blank(session_id)) return;
    record_issued_packet(session_id, citations);
    core_->telemetry.record_automatic_delivery(std::string_view(session_id), injected_chars);
    ++automatic_deliveries_;
    if (auto descriptor = session_descriptor(session_id))
        if (auto store = core_->lifecycle.store(descriptor->project_key, descriptor->workspace_key))
            if (auto written = store->database->record_automatic_delivery(descriptor->project_key,
                                                                          descriptor->workspace_key, injected_chars);
                !written)
                spdlog::debug("project context delivery persistence failed for {}: {}", session_id,
                              written.error().message);
}

// Counts which issued citations were used, and returns that number even if the store write fails.
// With a and b issued, the ids " a ", "a" and "c" give 1: the first is trimmed to a, the second is
// a repeat and c was not issued.
std::uint32_t ProjectContextManager::record_observed_citation_usage(std::string const& session_id,
                                                                   std::string const& packet_id,
                                                                   std::vector<std::string> const& citation_ids) {
    auto issued = issued_packet_citations(session_id, packet_id);
    if (!issued) return 0;
    std::vector<std::string> used;
    for (auto const& raw : citation_ids) {
        std::string id(trim(raw));
        // Checking against the issued list keeps an id that the packet did not contain out of both
        // telemetry and store.
        if (id.empty() || std::find(used.begin(), used.end(), id) != used.end() ||
            std::find(issued->begin(), issued->end(), id) == issued->end())
            continue;
        used.push_back(std::move(id));
    }
    for (auto const& id : used) core_->telemetry.record_observed_citation(std::string_view(session_id), packet_id, id);
    if (auto descriptor = session_descriptor(session_id))
        if (auto store = core_->lifecycle.store(descriptor->project_key, descriptor->workspace_key))
            if (auto written = store->database->record_observed_citation_usage(
                    descriptor->project_key, descriptor->workspace_key, packet_id, used);
                !written)
                spdlog::debug("project context observed citation persistence failed for {}: {}", session_id,
                              written.error().message);
    return static_cast<std::uint32_t>(used.size());
}

// Combines the core's counters with this class's own atomics, read one after another, so figures
// taken while prompts run may be slightly out of step. With no abstention yet, the reason is empty
// text.
ProjectContextTelemetry ProjectContextManager::telemetry() const {
    auto const& t = core_->telemetry;
    ProjectContextTelemetry out;
    out.compilations = t.counter("compilations");
    out.abstentions = t.counter("abstained");
    out.last_abstention = t.last_abstention().value_or("");
    out.automatic_deliveries = automatic_deliveries_.load();
    out.automatic_chars = t.counter("injected_chars");
    out.issued_citations = issued_citations_.load();
    out.citation_turn_events = citation_turn_events_.load();
    return out;
}

}  // namespace ravel::project_context
