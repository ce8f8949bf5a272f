/*
 * Keeps one background worker per leased workspace and runs the jobs that hold its project context
 * store up to date. A worker starts a watcher, makes an initial build, then loops: file changes,
 * git head moves and timers become scheduler jobs, which run_job turns into a build, an
 * incremental run, a rebuild or a prune. Those read files through the scanner, pass them to
 * evidence providers and write claims through absorb, while publish reports the status. Workers
 * share the caches, the scheduler, the governor and the lease registry held in RuntimeCore, with a
 * mutex for each of the caches. Stopping is cooperative: leases, the shutdown token and
 * WorkerControl are checked between steps, and steps that create files run under the local_data
 * fence so that a deletion can't be undone by a late worker.
 */
#include "project_context/runtime_core.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <limits>

#include "core/random.h"
#include "core/text.h"
#include "core/time_format.h"
#include "json/json.h"
#include "platform/shell.h"
#include "project_context/errors.h"
#include "project_context/evidence/generic.h"
#include "project_context/evidence/providers.h"
#include "project_context/graph/invalidation.h"
#include "project_context/scanner.h"
#include "project_context/live_state.h"
#include "project_context/status_events.h"
#include "project_context/watcher.h"
#include "project_context/storage/observations.h"
#include "project_context/storage/recovery.h"
#include "project_context/storage/store.h"

namespace ravel::project_context {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Serves twice: as the task pool's shutdown grace and as the one deadline that stop_workers shares
// among all workers it stops.
constexpr auto kStopGrace = 250ms;
// The shortest sleep of the worker loop and of a paused refresh; the governor's poll_interval
// stretches it as the back-off level rises.
constexpr auto kWorkerTick = 250ms;
// 250 MiB (250 * 1,048,576 bytes), measured over the database and the observation journal
// together.
constexpr std::uint64_t kDiskCeiling = 262'144'000;
constexpr std::uint64_t kJournalCeiling = 8'388'608;

// The Cancelled class matters to run_worker: a build that ends with it isn't queued again, while
// other errors go to note_failure for a retry.
std::expected<void, ProjectContextError> cancelled_error() {
    return std::unexpected(make_error(ErrorClass::Cancelled, ""));
}

}  // namespace

// ---- worker control ------------------------------------------------------------

void WorkerControl::request_stop() {
    {
        // The flag is set under the mutex but both notifications go out after it is released, so a
        // woken thread doesn't run straight into a held lock.
        std::lock_guard lock(mutex);
        stop = true;
    }
    cv.notify_all();
    // A worker sleeps on the notifier inside wait_for_first, not on cv, so without this call it
    // would see the stop only when its poll interval ran out.
    wake->notify_all();
}

bool WorkerControl::stop_requested() {
    std::lock_guard lock(mutex);
    return stop;
}

// Called from a destructor in run_worker, so the flag is set on an early return and after an
// exception too. ensure_worker replaces an entry only once it is set.
void WorkerControl::mark_done() {
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    cv.notify_all();
}

// Gives the value of done when the wait ends: false means the worker is still running. With a
// deadline already past it returns the current value without sleeping.
bool WorkerControl::wait_done_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex);
    return cv.wait_until(lock, deadline, [&] { return done; });
}

// Returns the index of the first source found ready, asking them in a ring from a random start so
// that one source that is ready all the time can't hide the others. With 5 sources and start 3 the
// order is 3, 4, 0, 1, 2. A source may have side effects, such as taking a batch from a channel,
// so the search ends at the first that says yes.
std::size_t wait_for_first(Notifier& wake, std::vector<WakeSource> const& sources, Clock::time_point wake_by,
                           std::minstd_rand& random) {
    // Without this check sources.size() - 1 would wrap around to a huge upper bound and the modulo
    // would divide by zero.
    if (sources.empty()) return 0;
    while (true) {
        // Registered before looking, so a wake-up sent while looking is kept.
        auto waiter = wake.waiter();
        std::size_t const start = std::uniform_int_distribution<std::size_t>(0, sources.size() - 1)(random);
        for (std::size_t i = 0; i < sources.size(); ++i) {
            std::size_t const index = (start + i) % sources.size();
            if (sources[index]()) return index;
        }
        (void)waiter.wait_until(wake_by);
        // Once the deadline has passed with no source ready, wait_until would return at once and
        // the loop would spin. Moving the deadline to at least 1 ms from now keeps a short sleep
        // in each round.
        wake_by = std::max(wake_by, Clock::now() + 1ms);
    }
}

// ---- configuration ---------------------------------------------------------------

RuntimeCore::RuntimeCore(SettingsReader reader)
    : read_settings(std::move(reader)),
      pool(std::make_unique<TaskPool>(TaskPool::Options{.name = "project-context",
                                                        .core_threads = 2,
                                                        .shutdown_grace = kStopGrace})) {}

// Reads the settings at most once in 2 s. The lock is held during the read, so callers that arrive
// together wait for one read instead of each making their own.
ProjectContextConfig RuntimeCore::config() {
    std::lock_guard lock(config_mutex);
    auto const now = Clock::now();
    if (config_cache && now - config_cache->first < 2s) return config_cache->second;
    auto read = read_settings();
    // A failed read yields the default configuration, and that is cached for the same 2 s as a
    // good one, so a broken settings source isn't asked again on every call.
    ProjectContextConfig value = read ? read->clamped() : ProjectContextConfig{};
    config_cache.emplace(now, value);
    return value;
}

// Has its own 1 s cache, apart from config(). A failed read counts as off here, whatever the
// default configuration says.
bool RuntimeCore::enabled() {
    std::lock_guard lock(enabled_mutex);
    auto const now = Clock::now();
    if (enabled_cache && now - enabled_cache->first < 1s) return enabled_cache->second;
    auto read = read_settings();
    bool const on = read && read->enabled;
    enabled_cache.emplace(now, on);
    return on;
}

// Makes the next enabled() and config() read the settings again. The two locks are taken one after
// the other and never together, so no lock order arises between them.
void RuntimeCore::invalidate() {
    {
        std::lock_guard lock(enabled_mutex);
        enabled_cache.reset();
    }
    std::lock_guard lock(config_mutex);
    config_cache.reset();
}

// ---- stores, caches and status ---------------------------------------------------

SharedStore RuntimeCore::ensure_store(ProjectDescriptor const& descriptor) {
    // The usual path: a store already attached to this workspace is returned without taking the
    // creation fence.
    if (auto attached = lifecycle.store(descriptor.project_key, descriptor.workspace_key)) return attached;
    // Without a live lease nothing may open (and so recreate) the store
    // folder. The lease is looked at inside the fence: a deletion that
    // cancelled it first is seen here, and one that comes later waits until
    // this opening is over.
    auto const hold = local_data.creating(descriptor.project_key);
    auto lease = lifecycle.token(descriptor.project_key, descriptor.workspace_key);
    if (!lease || lease->is_cancelled()) return nullptr;
    auto opened = open_store(descriptor.project_key);
    if (!opened) {
        spdlog::warn("project context store unavailable ({}) — running with no context",
                     error_class_text(opened.error().error_class));
        return nullptr;
    }
    auto shared = std::make_shared<storage::StoreHandle>(std::move(*opened));
    // The registry may refuse the store, for instance to a lease that ended meanwhile. The new
    // handle is then given up with its last local reference and the caller sees the same nullptr
    // as for a failed opening.
    if (!lifecycle.attach_store(descriptor.project_key, descriptor.workspace_key, shared)) return nullptr;
    return shared;
}

// Returns how many observations were written, counted from the front. It stops at the first
// failure, so if the third of five fails the result is 2 and the last two were not tried.
std::size_t RuntimeCore::journal_observations(std::string const& project_key,
                                              std::vector<AgentObservation> const& observations) {
    if (observations.empty()) return 0;
    auto const folder = storage::store_root(project_key);
    if (!folder) return 0;
    auto const hold = local_data.creating(project_key);
    // After the project's local data was deleted its leases are gone, and a
    // late report must not make the folder again.
    auto const leases = lifecycle.active();
    // A live lease on any workspace of the project is enough, because the journal belongs to the
    // project and not to one workspace.
    bool const leased = std::any_of(leases.begin(), leases.end(), [&](WorkspaceLease const& lease) {
        return lease.descriptor.project_key == project_key && !lease.token.is_cancelled();
    });
    if (!leased) {
        spdlog::debug("[project-context] observation journal append skipped: the project holds no lease");
        return 0;
    }
    // Its folder is reached below the data folder, never through a link.
    storage::ObservationJournal const journal(*folder / std::string(storage::kJournalFileName),
                                              storage::data_dir().value_or(std::filesystem::path()));
    std::size_t appended = 0;
    for (auto const& observation : observations) {
        if (auto done = journal.append(observation); !done) {
            spdlog::debug("[project-context] observation journal append failed: {}", done.error().message);
            break;
        }
        ++appended;
    }
    return appended;
}

// The order is the point here: drop store references, cancel queued jobs, stop the workers, forget
// cached state, then take the deletion fence and remove the folder. The cancelled leases come in
// by value so that this method can release what they hold.
storage::PcResult<storage::DeleteReport> RuntimeCore::remove_local_data(ProjectDescriptor const& descriptor,
                                                                         std::vector<WorkspaceLease> cancelled) {
    std::string const& pk = descriptor.project_key;
    // The workspace named by the caller is cleaned up even if the list of cancelled leases is
    // empty; the set keeps one that appears in both from being handled twice.
    std::set<std::string> workspaces{descriptor.workspace_key};
    for (auto const& lease : cancelled) workspaces.insert(lease.descriptor.workspace_key);
    cancelled.clear();  // the registry's store references go before the folder does
    std::vector<std::string> keys;
    {
        // Keys are copied under the lock and the lock is let go, because stop_workers takes the
        // same mutex. The colon in the prefix keeps project \"ab\" from also matching keys of
        // project \"abc\".
        std::lock_guard lock(workers_mutex);
        for (auto const& [key, control] : workers)
            if (key.starts_with(pk + ":")) keys.push_back(key);
    }
    for (auto const& workspace : workspaces) scheduler.cancel_workspace(workspace);
    // Every worker of the project stops before its store folder is removed.
    stop_workers(keys);
    for (auto const& workspace : workspaces) {
        change_states.forget(workspace);
        std::lock_guard lock(fingerprints_mutex);
        fingerprints.erase(workspace);
    }
    // A worker abandoned in the middle of opening its store (or anything
    // else creating the project's files) ends that step before the folder
    // goes; every later step finds its lease cancelled and creates nothing.
    auto const fence = local_data.deleting(pk);
    // The fence object lives until the return value has been made, so creation stays shut out for
    // the whole removal.
    return storage::delete_local_data(pk);
}

// The first shell offered is kept and later ones are ignored; once shutdown has begun none is
// taken.
void RuntimeCore::remember_app(Shell* shell) {
    if (!shell || this->shutdown.is_cancelled()) return;
    auto guard = app_lock.write();
    if (!app) app = shell;
}

// Applies change to the registry's status first and sends events built from the result, so
// listeners see the state as stored. An update the registry doesn't report as changed sends
// nothing. Callers work out counts and times before the call, which keeps database queries out of
// the callback.
void RuntimeCore::publish(ProjectDescriptor const& descriptor, std::optional<std::string> const& job_id,
                          std::function<void(WorkerStatus&)> const& change) {
    auto changed = lifecycle.update_status(descriptor.project_key, descriptor.workspace_key, change);
    if (!changed) return;
    StatusEvent const event = StatusEvent::from_status(descriptor, job_id, *changed);
    // Never waits: while the handle slot is being written the event is dropped.
    auto guard = app_lock.try_read();
    if (!guard || !app) return;
    Json const payload = event.payload();
    (void)app->try_emit(kStatusChangedEvent, payload);
    // Progress events need a job to belong to; a publish without a job id, such as the Off status
    // of suspend_workers, sends just the status event.
    if (event.job_id) (void)app->try_emit(kJobProgressEvent, payload);
}

// Returns a copy, so a long scan can use it while other threads change the map. An unknown
// workspace gives an empty map.
RuntimeCore::Fingerprints RuntimeCore::prior_fingerprints(std::string const& workspace_key) {
    std::lock_guard lock(fingerprints_mutex);
    auto it = fingerprints.find(workspace_key);
    return it == fingerprints.end() ? Fingerprints{} : it->second;
}

// With replace the rows become the whole memory of the workspace; without it they are laid over
// what is there. If a and b are remembered and the rows are b and c, replace leaves b and c, while
// merging leaves a, b and c.
void RuntimeCore::remember_fingerprints(std::string const& workspace_key, std::vector<storage::FileRow> const& rows,
                                        bool replace) {
    std::lock_guard lock(fingerprints_mutex);
    // The reference points into the shared map and is good only while the lock above is held.
    auto& map = fingerprints[workspace_key];
    if (replace) map.clear();
    for (auto const& row : rows) map[row.path] = storage::FileMetadata{row.size, row.mtime_ms, row.content_hash};
}

// The cache is made on first use and shared by later callers with the same key. Since it is handed
// out as a shared_ptr, a provider still working with it keeps it alive after drop_content_caches
// has removed the entry.
std::shared_ptr<evidence::generic::GenericContentCache> RuntimeCore::generic_content_cache(
    ProjectDescriptor const& descriptor) {
    std::lock_guard lock(caches_mutex);
    auto& cache = content_caches[{descriptor.project_key, descriptor.workspace_key, "1"}];
    if (!cache) cache = std::make_shared<evidence::generic::GenericContentCache>();
    return cache;
}

// Without a workspace key, all caches of the project go, as rebuild_store needs when it replaces
// the store they were filled for.
void RuntimeCore::drop_content_caches(std::string const& project_key,
                                      std::optional<std::string> const& workspace_key) {
    std::lock_guard lock(caches_mutex);
    std::erase_if(content_caches, [&](auto const& entry) {
        return entry.first[0] == project_key && (!workspace_key || entry.first[1] == *workspace_key);
    });
}

// The one way provider results enter the store during builds and refreshes: it writes them, then
// notes source health and coverage in the status, and hands back the claims written so that
// run_incremental can pass them to enrichment.
std::vector<Claim> RuntimeCore::absorb(storage::PcDatabase& db, ProjectDescriptor const& descriptor,
                                       ProviderResult const& result) {
    auto absorbed = write_provider_result(db, descriptor, result);
    // The registry's lock only after every store write.
    lifecycle.update_status(descriptor.project_key, descriptor.workspace_key, [&](WorkerStatus& status) {
        status.record_source(absorbed.source);
        mark_coverage(status.coverage, result.provider_id, absorbed.usable);
    });
    return std::move(absorbed.written);
}

// Keeps the claims for a later enrichment pass. With the feature or its enrichment switched off
// nothing is kept and the result is 0, so claims noted in that time don't pile up.
std::size_t RuntimeCore::note_agent_observations_for_enrichment(std::string const& workspace_key,
                                                                std::vector<Claim> const& claims) {
    if (claims.empty()) return 0;
    auto const cfg = config();
    if (!cfg.enabled || !cfg.ai_enrichment_enabled) return 0;
    return pending_observations.note(workspace_key, claims);
}

// Settles a token reservation after an enrichment attempt: the unused part is refunded, the used
// part goes to telemetry, and the result is stored only if the provider was really called. A
// failed refund is logged and doesn't hold back the result. Returns provider_called unchanged.
bool RuntimeCore::apply_ai_enrichment_outcome(storage::PcDatabase& db, ProjectDescriptor const& descriptor,
                                              std::uint32_t reserved_tokens, ProviderResult const& result,
                                              bool provider_called, bool tokens_reported, std::uint32_t tokens_used) {
    auto const settled = settle_ai_tokens(reserved_tokens, provider_called, tokens_reported, tokens_used);
    if (settled.refund > 0)
        if (auto refunded = db.refund_ai_tokens(descriptor.project_key, descriptor.workspace_key, settled.refund);
            !refunded)
            spdlog::debug("project context AI quota refund unavailable: {}",
                          error_class_debug_name(refunded.error().error_class));
    if (settled.used > 0) telemetry.record_llm_maintenance_tokens(std::nullopt, settled.used);
    if (provider_called) (void)absorb(db, descriptor, result);
    return provider_called;
}

// Not a plain query: asking the governor also moves its back-off level, which lengthens the
// workers' poll interval.
bool RuntimeCore::enrichment_should_pause() { return governor.should_pause_at(Clock::now()); }

void RuntimeCore::acknowledge_ai_observations(std::string const& workspace_key, std::set<std::string> const& ids) {
    pending_observations.acknowledge(workspace_key, ids);
}

// The reader is copied under the lock and called after it is released, so a slow reader, or one
// that calls back into this object, can't block on the mutex. No reader, or one without an answer,
// gives the default switches.
ProviderSwitches RuntimeCore::provider_switches() {
    SwitchReader reader;
    {
        std::lock_guard lock(switches_mutex);
        reader = read_switches;
    }
    auto switches = reader ? reader() : std::nullopt;
    return switches.value_or(ProviderSwitches{});
}

// All workers share one detector, and a suspend shows up in a single reading, so just one worker
// notices it. Passing it to the shared governor is what makes the others pause too.
void RuntimeCore::check_suspend() {
    bool suspended = false;
    {
        std::lock_guard lock(suspend_mutex);
        suspended = suspend_detector.observe(SuspendDetector::now());
    }
    if (suspended) governor.note_activity_at("system_sleep", Clock::now());
}

// ---- change tracking -------------------------------------------------------------

bool safe_relative_event_path(std::string_view raw) {
    // A check of the text alone; the file system isn't asked. It accepts paths such as
    // \"src/./a.cpp\" and refuses \"a/../b\" even though that would stay inside the root.
    std::string path(trim(raw));
    if (path.empty()) return false;
    // Backslashes become slashes first, so \"a\\..\\b\" is split into segments and refused by the
    // same rule as \"a/../b\".
    std::replace(path.begin(), path.end(), '\\', '/');
    // Refuses absolute paths and anything with a colon as its second character, which covers drive
    // forms such as \"C:x\" as well as \"C:/x\".
    if (path.starts_with('/') || (path.size() > 1 && path[1] == ':')) return false;
    // Set once a segment names something. Paths like \".\" or \"./\" never set it and are refused,
    // since they name the root itself and not an entry below it.
    bool real = false;
    std::size_t start = 0;
    // The bound is inclusive so that an empty last segment, as after \"a/\", is still visited;
    // start then moves past the size and the loop ends.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string_view const segment(path.data() + start, end - start);
        if (segment == "..") return false;
        if (!segment.empty() && segment != ".") real = true;
        start = end + 1;
    }
    return real;
}

// Turns one watcher batch into a FileChange job. Returns true only if the scheduler accepted a
// job; false also covers a disabled feature and a batch in which no path survived the filters.
bool RuntimeCore::note_file_change_batch(std::string const& workspace_key, std::uint64_t event_count,
                                         std::vector<std::string> const& paths) {
    auto const cfg = config();
    if (!cfg.enabled) return false;
    // The raw event count is noted before filtering, so a storm in excluded folders, a build
    // output for example, still makes background work pause.
    governor.note_watch_events_at(event_count, Clock::now());
    std::string project_key;
    // The exclusion globs are configured per project, while the batch carries only a workspace
    // key, so the project is looked up through the lease.
    for (auto const& lease : lifecycle.active())
        if (lease.descriptor.workspace_key == workspace_key) {
            project_key = lease.descriptor.project_key;
            break;
        }
    std::vector<std::string> globs;
    if (auto it = cfg.project_exclusion_globs.find(project_key); it != cfg.project_exclusion_globs.end())
        globs = it->second;
    std::vector<std::string> kept;
    for (auto const& path : paths) {
        if (!safe_relative_event_path(path)) continue;
        // Trailing white space is cut for the exclusion test alone; the path that goes into the
        // job stays as it came. \"out/ \" is tested as \"out/x\".
        std::string_view trimmed_end = path;
        while (!trimmed_end.empty() && std::isspace(static_cast<unsigned char>(trimmed_end.back())))
            trimmed_end.remove_suffix(1);
        // A directory path is tested as the folder it names.
        std::string const tested = trimmed_end.ends_with('/') ? std::string(trimmed_end) + "x" : path;
        if (scanner::is_excluded(tested, globs)) continue;
        kept.push_back(path);
    }
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    // This return must stay: run_incremental reads a job with no paths as a scan of the whole
    // workspace, so a batch made only of excluded files would otherwise cause a full scan.
    if (kept.empty()) return false;
    // The change state advances before the job is queued, so the workspace is already known to
    // have changed when the job can first run.
    change_states.advance(workspace_key);
    return scheduler.enqueue_tracked(Job::for_trigger(JobTrigger::FileChange, workspace_key, std::move(kept)))
        .has_value();
}

// Compares the head commit, branch and detached state with the last poll and queues a GitHead job
// when they differ. The first successful poll only records the signature, as the initial build has
// just covered that state. A snapshot without a head leaves the signature untouched.
bool RuntimeCore::poll_git_head(ProjectDescriptor const& descriptor, std::optional<std::string>& last_signature) {
    auto const state = live_state::snapshot(*pool, descriptor, {}, 2s);
    if (!state.head) return false;
    std::string signature = *state.head;
    // The zero byte separates the fields, so a commit and branch can't run together into the text
    // of another pair.
    signature += '\0';
    signature += state.branch.value_or("");
    signature += '\0';
    // Tells a missing branch from one with an empty name, which value_or would otherwise make look
    // alike.
    signature += state.branch ? "false" : "true";
    if (!last_signature) {
        last_signature = std::move(signature);
        return false;
    }
    if (*last_signature == signature) return false;
    last_signature = std::move(signature);
    scheduler.enqueue_tracked(Job::for_trigger(JobTrigger::GitHead, descriptor.workspace_key, {}));
    return true;
}

// ---- workers ---------------------------------------------------------------------

bool RuntimeCore::ensure_worker(ProjectDescriptor const& descriptor) {
    // The cheap refusals come first: shutdown, a disabled feature, a missing or cancelled lease.
    // The return value is true only when a new worker was started, not when one was already
    // running.
    if (shutdown.is_cancelled()) return false;
    if (!config().enabled) return false;
    auto lease = lifecycle.token(descriptor.project_key, descriptor.workspace_key);
    if (!lease || lease->is_cancelled()) return false;
    std::string const key = lease_key(descriptor.project_key, descriptor.workspace_key);
    // Held from the lookup to the insert, so two callers at once can't both start a worker for the
    // same workspace.
    std::lock_guard lock(workers_mutex);
    if (auto it = workers.find(key); it != workers.end()) {
        // The lock order is workers_mutex, then a control's mutex, here and in worker_running.
        // Taking them the other way round elsewhere could deadlock.
        std::lock_guard control_lock(it->second->mutex);
        if (!it->second->done) return false;
    }
    auto control = std::make_shared<WorkerControl>();
    workers.insert_or_assign(key, control);
    // The task holds a shared reference to the core, so the core lives at least as long as the
    // worker. The lambda is mutable so that its captures can be moved into run_worker.
    pool->spawn([core = shared_from_this(), descriptor, lease = *lease, control]() mutable {
        run_worker(std::move(core), std::move(descriptor), std::move(lease), std::move(control));
    });
    return true;
}

// Takes the controls out of the map under the lock and waits without it, so other threads can use
// the map meanwhile. Unknown keys are skipped. A worker must not pass its own key, as it would
// wait for itself until the deadline.
void RuntimeCore::stop_workers(std::vector<std::string> const& keys) {
    std::vector<std::pair<std::string, std::shared_ptr<WorkerControl>>> taken;
    {
        std::lock_guard lock(workers_mutex);
        for (auto const& key : keys)
            if (auto node = workers.extract(key)) taken.emplace_back(node.key(), std::move(node.mapped()));
    }
    // All are asked to stop before the first wait, so they wind down side by side. The deadline is
    // shared: if the first takes 100 ms, the rest have 150 ms left, and the whole call waits about
    // 250 ms at most, however many there are.
    for (auto& [key, control] : taken) control->request_stop();
    auto const deadline = Clock::now() + kStopGrace;
    for (auto& [key, control] : taken)
        if (!control->wait_done_until(deadline))
            spdlog::debug("project context worker {} did not stop within 250 ms; abandoned", key);
}

// Brings everything to rest while the leases stay in place: workers stopped, queue and caches
// emptied, stores detached after a checkpoint, status set to Off. ensure_worker can start again
// from those leases later.
void RuntimeCore::suspend_workers() {
    std::vector<std::string> keys;
    {
        std::lock_guard lock(workers_mutex);
        for (auto const& [key, control] : workers) keys.push_back(key);
    }
    scheduler.clear();
    stop_workers(keys);
    // Cleared a second time because a worker on its way out may have put jobs back, as
    // run_pending_jobs does with drained jobs it can't run.
    scheduler.clear();
    {
        std::lock_guard lock(fingerprints_mutex);
        fingerprints.clear();
    }
    {
        std::lock_guard lock(caches_mutex);
        content_caches.clear();
    }
    change_states.clear();
    for (auto const& lease : lifecycle.active()) {
        auto const& d = lease.descriptor;
        // Detaching gives back the registry's reference, so the checkpoint runs on a store that
        // the registry no longer hands out.
        if (auto store = lifecycle.detach_store(d.project_key, d.workspace_key)) store->database->checkpoint();
        publish(d, std::nullopt, [](WorkerStatus& status) {
            status.state = ProjectContextState::Off;
            status.active_job_id.reset();
        });
    }
}

// Looks only at entries still in the map. A worker taken out by stop_workers counts as not
// running, even if it outlasted the grace time.
bool RuntimeCore::worker_running(std::string const& key) {
    std::lock_guard lock(workers_mutex);
    auto it = workers.find(key);
    if (it == workers.end()) return false;
    std::lock_guard control_lock(it->second->mutex);
    return !it->second->done;
}

// ---- jobs ------------------------------------------------------------------------

namespace {

using ProviderList = std::vector<std::shared_ptr<evidence::FileEvidenceProvider const>>;

// The evidence stages of a build and the providers each runs, by id.
struct EvidenceStage {
    BuildStage stage;
    std::vector<std::string_view> providers;
};

// The order of this list is the order in which an initial build runs the stages and reports them.
// A provider whose id stands in no stage is skipped there, though run_incremental would still run
// it, so a new provider needs an entry here.
std::vector<EvidenceStage> const& evidence_stages() {
    static std::vector<EvidenceStage> const stages{
        {BuildStage::Relations, {"generic", "build"}},
        {BuildStage::Git, {"git"}},
        {BuildStage::Curated, {"documentation", "recall", "agent"}},
        {BuildStage::Static, {"syntax", "semantic"}},
    };
    return stages;
}

// The switches are read anew for each run, so a provider turned on or off takes effect at the next
// build or refresh.
ProviderList run_providers(RuntimeCore& core, ProjectContextConfig const& config) {
    auto const switches = core.provider_switches();
    return evidence::build_providers(config, switches.documentation, switches.recall);
}

std::size_t scan_cap(ProjectContextConfig const& config) { return scanner::content_budget(config.resource_mode); }

// Replays the project's journaled agent observations into the store; how
// many claims were written.
std::size_t replay_observations(storage::StoreHandle const& store, ProjectDescriptor const& descriptor) {
    // Uses the journal that came with the store handle, or else opens the one in the store folder
    // by its fixed name.
    storage::ObservationJournal const journal =
        store.journal ? *store.journal
                      : storage::ObservationJournal(store.folder / std::string(storage::kJournalFileName),
                                                    storage::data_dir().value_or(std::filesystem::path()));
    std::vector<Claim> claims;
    // Records of other projects are passed over, so their claims can't be merged under this
    // descriptor.
    for (auto& observation : journal.read_all())
        if (observation.project_key == descriptor.project_key) claims.push_back(std::move(observation.claim));
    if (claims.empty()) return 0;
    return merge_claims(*store.database, descriptor, claims);
}

}  // namespace

// Scans the workspace, brings the file index in line, runs the evidence stages in order and
// replays the journal at the end. The status goes from Building through Partial after each stage
// to Ready. The lease is checked between steps, and what was written before a cancellation stays
// in the store.
std::expected<void, ProjectContextError> run_initial_build(RuntimeCore& core, ProjectDescriptor const& descriptor,
                                                           std::string const& job_id, bool rebuild,
                                                           CancelToken const& lease) {
    auto store = core.ensure_store(descriptor);
    if (!store) {
        core.publish(descriptor, job_id, [&](WorkerStatus& status) {
            status.state = ProjectContextState::Unavailable;
            status.last_error_class = ErrorClass::Storage;
        });
        return std::unexpected(make_error(ErrorClass::Storage, "store unavailable"));
    }
    if (lease.is_cancelled()) return cancelled_error();
    auto& db = *store->database;
    auto const& pk = descriptor.project_key;
    auto const& wk = descriptor.workspace_key;
    // The file metadata comes from the database and not from the in-memory fingerprints, which are
    // empty after a start or a rebuild.
    auto const stored = db.file_metadata_fingerprints(pk, wk);
    auto const config = core.config();
    auto cancelled = [&] { return lease.is_cancelled() || core.shutdown.is_cancelled(); };
    auto outcome = scanner::scan_with_options(descriptor, config, stored, cancelled, scan_cap(config));

    // Only rows whose content changed are written back.
    std::vector<storage::FileRow> changed;
    // The hash alone decides. A file that was merely touched, with a new time but the same
    // content, isn't written back.
    for (auto const& row : outcome.rows) {
        auto known = stored.find(row.path);
        if (stored.empty() || known == stored.end() || known->second.content_hash != row.content_hash)
            changed.push_back(row);
    }
    // A file index that could not be written (the store stayed busy past its
    // timeout, or refused the rows) fails the build: its status says so and
    // the build is run again, instead of a workspace left without its rows.
    auto failed_write = [&](ProjectContextError error) -> std::expected<void, ProjectContextError> {
        spdlog::warn("[project-context] the initial build of workspace {} could not write its file index: {}", wk,
                     error.message);
        auto const error_class = error.error_class;
        core.publish(descriptor, job_id, [&](WorkerStatus& status) {
            status.state = ProjectContextState::Partial;
            status.last_error_class = error_class;
            status.active_job_id.reset();
        });
        return std::unexpected(std::move(error));
    };
    if (!changed.empty())
        if (auto written = db.upsert_files(pk, wk, changed); !written) return failed_write(std::move(written.error()));
    // Only a complete scan proves that a file is gone. After one that was cut short, a missing
    // path may simply not have been reached, and deleting its row would lose valid claims.
    if (!outcome.incomplete) {
        std::set<std::string> present;
        for (auto const& row : outcome.rows) present.insert(row.path);
        std::vector<std::string> gone;
        for (auto const& [path, meta] : stored)
            if (!present.contains(path)) gone.push_back(path);
        if (!gone.empty()) {
            if (auto deleted = db.delete_files(pk, wk, gone); !deleted) return failed_write(std::move(deleted.error()));
            if (auto invalidated = db.invalidate_claims_for_paths(pk, wk, gone); !invalidated)
                return failed_write(std::move(invalidated.error()));
        }
    }
    // Done after the writes above have succeeded, so a failed write leaves the remembered
    // fingerprints as they were. The scan covers the workspace, hence the full replacement.
    core.remember_fingerprints(wk, outcome.rows, true);
    auto const scanned = static_cast<std::uint32_t>(outcome.rows.size());
    core.publish(descriptor, job_id, [&](WorkerStatus& status) {
        status.state = ProjectContextState::Building;
        status.stage = BuildStage::Identity;
        status.last_error_class.reset();
        status.indexed_files = scanned;
        status.coverage.generic = scanned != 0;
    });
    if (lease.is_cancelled()) return cancelled_error();

    auto const providers = run_providers(core, core.config());
    auto cache = core.generic_content_cache(descriptor);
    // A rebuild must not reuse content prepared before it, so the shared cache is emptied while
    // its entry in content_caches stays.
    if (rebuild) cache->clear();
    // Stands in for the listed provider with id \"generic\" in the loop below and is handed the
    // scan outcome made above.
    std::shared_ptr<evidence::FileEvidenceProvider const> const generic =
        evidence::generic::PreparedGenericProvider::with_cache(outcome, cache);
    for (auto const& stage : evidence_stages()) {
        if (lease.is_cancelled()) return cancelled_error();
        for (auto const& provider : providers) {
            auto const id = provider->provider_id();
            if (std::find(stage.providers.begin(), stage.providers.end(), id) == stage.providers.end()) continue;
            evidence::EvidenceRequest request;
            request.descriptor = descriptor;
            request.rebuild = rebuild;
            // The lease is captured by value, so the check handed to the pool doesn't refer to
            // this function's frame.
            auto result = evidence::collect_guarded(*core.pool, id == "generic" ? generic : provider,
                                                    std::move(request), [lease] { return lease.is_cancelled(); });
            (void)core.absorb(db, descriptor, result);
        }
        // Counted after each stage so that the status shows usable claims early; the state stays
        // Partial until the last stage is over.
        auto const claims = db.status_counts(pk, wk).second;
        core.publish(descriptor, job_id, [&](WorkerStatus& status) {
            status.state = ProjectContextState::Partial;
            status.stage = stage.stage;
            status.claim_count = claims;
        });
    }
    if (lease.is_cancelled()) return cancelled_error();

    // The journal is replayed after the providers, so that agent claims are merged into a store
    // that already holds this build's evidence.
    std::size_t merged = 0;
    if (config.agent_learning_enabled) merged = replay_observations(*store, descriptor);
    // Counted once more, since the replay may have changed the number of claims since the last
    // stage.
    auto const [files, claims] = db.status_counts(pk, wk);
    db.bump_index_generation();
    std::string const finished = rfc3339_millis_z();
    core.publish(descriptor, job_id, [&](WorkerStatus& status) {
        // Ready needs all recorded sources to be healthy; one unhealthy source makes the finished
        // build Partial. With no sources recorded all_of is true, so the state is Ready.
        bool const healthy = std::all_of(status.sources.begin(), status.sources.end(),
                                         [](SourceStatus const& source) { return source.healthy; });
        status.stage = BuildStage::Complete;
        status.state = healthy ? ProjectContextState::Ready : ProjectContextState::Partial;
        if (merged > 0) status.coverage.agent_observations = true;
        status.indexed_files = files;
        status.claim_count = claims;
        status.last_success_at = finished;
        status.last_error_class.reset();
    });
    return {};
}

// Gives the providers a view of the full workspace after a scan of just a few paths. With a, b and
// c remembered, b and d scanned and c deleted, the result holds a from memory and b and d from the
// scan. A scan of the whole workspace is already complete and is returned unchanged.
scanner::ScanOutcome incremental_provider_scan(scanner::ScanOutcome const& scan,
                                               RuntimeCore::Fingerprints const& prior,
                                               std::vector<std::string> const& deleted, bool whole_workspace) {
    if (whole_workspace) return scan;
    std::map<std::string, storage::FileRow> rows;
    for (auto const& [path, meta] : prior) {
        storage::FileRow row;
        row.path = path;
        row.content_hash = meta.content_hash;
        row.size = meta.size;
        row.mtime_ms = meta.mtime_ms;
        // The fingerprints don't hold a classification, so it is worked out again from the path.
        row.classification = scanner::classify(path);
        rows.emplace(path, std::move(row));
    }
    // Scanned rows replace remembered ones, and deletions come last; in another order stale rows
    // or removed files would reach the providers.
    for (auto const& row : scan.rows) rows.insert_or_assign(row.path, row);
    for (auto const& path : deleted) rows.erase(path);
    // Copied whole to keep the outcome's other fields, such as incomplete; only the rows are
    // replaced.
    scanner::ScanOutcome merged = scan;
    merged.rows.clear();
    merged.rows.reserve(rows.size());
    for (auto& [path, row] : rows) merged.rows.push_back(std::move(row));  // std::map keeps byte order
    return merged;
}

namespace {

// Runs every provider again over the refresh's paths; the claims they wrote.
std::vector<Claim> refresh_incremental_evidence(RuntimeCore& core, ProjectDescriptor const& descriptor,
                                                storage::PcDatabase& db, ProjectContextConfig const& config,
                                                scanner::ScanOutcome provider_scan,
                                                std::vector<std::string> const& paths, CancelToken const& cancel) {
    auto const providers = run_providers(core, config);
    std::shared_ptr<evidence::FileEvidenceProvider const> const generic =
        evidence::generic::PreparedGenericProvider::incremental(std::move(provider_scan),
                                                                core.generic_content_cache(descriptor), paths);
    std::vector<Claim> claims;
    for (auto const& provider : providers) {
        // Checked before each provider, so a build or prompt that starts in the middle of a
        // refresh holds back the next one. The wait ends early on cancellation, and the claims
        // written so far are returned, as they are already in the store.
        while (core.governor.should_pause_at(Clock::now()))
            if (cancel.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(
                    core.governor.poll_interval(kWorkerTick))))
                return claims;
        if (cancel.is_cancelled()) return claims;
        evidence::EvidenceRequest request;
        request.descriptor = descriptor;
        request.changed_paths = paths;
        auto result = evidence::collect_guarded(*core.pool, provider->provider_id() == "generic" ? generic : provider,
                                                std::move(request), [cancel] { return cancel.is_cancelled(); });
        auto written = core.absorb(db, descriptor, result);
        claims.insert(claims.end(), std::make_move_iterator(written.begin()), std::make_move_iterator(written.end()));
    }
    return claims;
}

}  // namespace

// Brings the store up to date for a set of paths, or for the whole workspace if the job names
// none. It scans, compares hashes with the database, removes what is gone, invalidates claims that
// rest on changed files, runs the providers and then the enrichment pass. It works only on a store
// that is already attached and opens none.
void run_incremental(RuntimeCore& core, ProjectDescriptor const& descriptor, Job const& job,
                     CancelToken const& cancel) {
    auto store = core.lifecycle.store(descriptor.project_key, descriptor.workspace_key);
    if (!store) return;
    auto& db = *store->database;
    auto const& pk = descriptor.project_key;
    auto const& wk = descriptor.workspace_key;
    auto const config = core.config();
    core.publish(descriptor, job.id, [&](WorkerStatus& status) {
        status.state = ProjectContextState::Updating;
        status.active_job_id = job.id;
    });
    // Two sources are compared on purpose: the remembered fingerprints serve the scanner, while
    // the hashes stored in the database decide below what counts as changed.
    auto const prior = core.prior_fingerprints(wk);
    auto cancelled = [&] { return cancel.is_cancelled() || core.shutdown.is_cancelled(); };
    bool const whole_workspace = job.paths.empty();
    auto const outcome = whole_workspace
                             ? scanner::scan_with_options(descriptor, config, prior, cancelled, scan_cap(config))
                             : scanner::scan_paths(descriptor, config, job.paths, prior, cancelled);
    // A cancelled scan is dropped before anything is compared or written; only the active job id
    // is taken off the status.
    if (cancel.is_cancelled()) {
        core.publish(descriptor, job.id, [](WorkerStatus& status) { status.active_job_id.reset(); });
        return;
    }

    auto const stored = db.file_fingerprints(pk, wk);
    std::vector<std::string> changed;
    std::vector<storage::FileRow> upserted;
    std::set<std::string> scanned;
    for (auto const& row : outcome.rows) {
        scanned.insert(row.path);
        auto known = stored.find(row.path);
        if (known != stored.end() && known->second == row.content_hash) continue;
        changed.push_back(row.path);
        upserted.push_back(row);
    }
    std::vector<std::string> deleted;
    if (whole_workspace) {
        for (auto const& [path, hash] : stored)
            if (!scanned.contains(path)) deleted.push_back(path);
    } else {
        // Only paths the job names can be found deleted. With a, b and c stored, a job for a, b
        // and n, and a scan that finds only a, the result is b: c was not looked at and n was
        // never stored. The list may name a path twice, hence the sort and unique.
        for (auto const& path : job.paths)
            if (stored.contains(path) && !scanned.contains(path)) deleted.push_back(path);
        std::sort(deleted.begin(), deleted.end());
        deleted.erase(std::unique(deleted.begin(), deleted.end()), deleted.end());
    }
    if (!upserted.empty()) (void)db.upsert_files(pk, wk, upserted);  // unchanged hashes bring it back next run
    if (!deleted.empty()) {
        (void)db.delete_files(pk, wk, deleted);
        {
            // A run over single paths merges into this map further down and removes nothing, so a
            // deleted file would otherwise stay remembered and come back through
            // incremental_provider_scan.
            std::lock_guard lock(core.fingerprints_mutex);
            if (auto remembered = core.fingerprints.find(wk); remembered != core.fingerprints.end())
                for (auto const& path : deleted) remembered->second.erase(path);
        }
        // Deleted paths count as changed from here on, so their claims are invalidated and the
        // providers hear of them.
        changed.insert(changed.end(), deleted.begin(), deleted.end());
    }
    // Invalidation comes before the providers run; done afterwards it would strike the claims they
    // had just written for the same files.
    if (!changed.empty()) {
        (void)db.invalidate_claims_for_paths(pk, wk, changed);
        graph::invalidate_for_paths(db, pk, wk, changed);
    }

    std::vector<Claim> run_claims;
    // A reconcile that finds nothing changed runs no provider, which keeps the periodic check
    // cheap. An incremental job refreshes even with equal hashes, using its own paths as the
    // changed ones.
    bool const refresh = !changed.empty() || job.kind == JobKind::Incremental;
    if (refresh && !cancel.is_cancelled()) {
        auto const& paths = changed.empty() ? job.paths : changed;
        auto provider_scan = incremental_provider_scan(outcome, prior, deleted, whole_workspace);
        run_claims = refresh_incremental_evidence(core, descriptor, db, config, std::move(provider_scan), paths, cancel);
    }
    // Claims noted from agents join the run's own claims only after a turn. Removing them from the
    // pending set is a separate step, through acknowledge_ai_observations.
    if (job.trigger == JobTrigger::PostTurn) {
        auto pending = core.pending_observations.pending(wk);
        run_claims.insert(run_claims.end(), std::make_move_iterator(pending.begin()),
                          std::make_move_iterator(pending.end()));
    }
    core.remember_fingerprints(wk, outcome.rows, whole_workspace);
    if (!cancel.is_cancelled()) {
        // The pass is copied under the lock and called without it, so replacing it doesn't have to
        // wait for a long run. An empty one means that no enrichment is set up.
        EnrichmentPass pass;
        {
            std::lock_guard lock(core.enrichment_mutex);
            pass = core.enrichment;
        }
        if (pass) pass(core, EnrichmentRun{store, descriptor, config, std::move(run_claims), job.trigger, cancel});
    }
    // Counted after the enrichment pass, so that claims it wrote are included.
    auto const [files, claims] = db.status_counts(pk, wk);
    std::string const finished = rfc3339_millis_z();
    bool const incomplete = outcome.incomplete;
    core.publish(descriptor, job.id, [&](WorkerStatus& status) {
        status.state = incomplete ? ProjectContextState::Partial : ProjectContextState::Ready;
        status.active_job_id.reset();
        status.indexed_files = files;
        status.claim_count = claims;
        status.last_success_at = finished;
    });
}

namespace {

// Keeps the project's data within bounds in three steps: drop expired records, prune and
// checkpoint again if the disk use nears the ceiling, and shorten the journal. A failed prune is
// only logged; the job itself fails only without a store.
std::expected<void, ProjectContextError> prune(RuntimeCore& core, ProjectDescriptor const& descriptor,
                                               CancelToken const& lease) {
    auto store = core.ensure_store(descriptor);
    if (!store) return std::unexpected(make_error(ErrorClass::Storage, "store unavailable"));
    auto& db = *store->database;
    if (auto pruned = db.prune_expired(30); !pruned)
        spdlog::debug("project context retention prune skipped: {}", pruned.error().message);
    DiskCeilingOutcome outcome;
    outcome.ceiling = kDiskCeiling;
    // Action starts at 90 percent of the ceiling: 262,144,000 * 90 / 100 = 235,929,600 bytes.
    // Multiplying first keeps the integer result exact and fits easily in 64 bits.
    outcome.threshold = kDiskCeiling * 90 / 100;
    std::error_code ec;
    auto const journal = std::filesystem::file_size(store->folder / std::string(storage::kJournalFileName), ec);
    // A journal that can't be measured, for example because it doesn't exist yet, counts as 0
    // bytes.
    std::uint64_t const extra = ec ? 0 : journal;
    outcome.before = db.disk_bytes() + extra;
    outcome.after = outcome.before;
    if (outcome.before >= outcome.threshold) {
        auto pruned = db.prune_expired(30);
        outcome.pruned = pruned ? *pruned : 0;
        db.checkpoint();
        // The size is taken after the checkpoint, so that the pruning can show in it. The
        // journal's share is the earlier reading, as it is shortened only further down.
        outcome.after = db.disk_bytes() + extra;
        outcome.attempted = true;
        outcome.degraded = outcome.after >= outcome.threshold;
        if (outcome.degraded) outcome.reason = "disk_ceiling_exceeded";
    }
    core.telemetry.record_disk_ceiling(std::move(outcome));
    // The observation journal is held to 8 MiB, its newest records kept.
    auto const journal_size =
        std::filesystem::file_size(store->folder / std::string(storage::kJournalFileName), ec);
    // The compaction runs through create_local_data, so it can't write a file into a folder that
    // is being deleted. If the size can't be read, ec is set and the step is skipped.
    if (!ec && journal_size > kJournalCeiling && store->journal)
        (void)core.create_local_data(descriptor.project_key, lease,
                                     [&] { (void)store->journal->compact(kJournalCeiling); });
    return {};
}

// Replaces the project's store with one rebuilt from its journal; the other
// workers of the project are stopped meanwhile and started again after.
std::expected<void, ProjectContextError> rebuild_store(RuntimeCore& core, ProjectDescriptor const& descriptor,
                                                       std::string const& job_id, CancelToken const& lease) {
    // With no attached store there is nothing to rebuild from, so a plain initial build with the
    // rebuild flag takes its place.
    auto store = core.lifecycle.store(descriptor.project_key, descriptor.workspace_key);
    if (!store) {
        (void)run_initial_build(core, descriptor, job_id, true, lease);
        return {};
    }
    auto const& pk = descriptor.project_key;
    // Copied because the handle is released before the staged store is put in place, and the
    // folder is still needed then.
    std::filesystem::path const folder = store->folder;
    std::vector<ProjectDescriptor> workspaces;
    std::vector<ProjectDescriptor> siblings;
    for (auto const& held : core.lifecycle.active()) {
        if (held.descriptor.project_key != pk) continue;
        workspaces.push_back(held.descriptor);
        // This workspace is left out, since its worker is the one running this job and would wait
        // for itself. The other list keeps it, because its fingerprints must go too.
        if (held.descriptor.workspace_key != descriptor.workspace_key) siblings.push_back(held.descriptor);
    }
    // The siblings use the same store, so they stop before the staged copy is made; otherwise they
    // could go on writing to the store about to be replaced.
    for (auto const& sibling : siblings) core.stop_workers({lease_key(pk, sibling.workspace_key)});
    // Must be called on each way out from here on, or the other workspaces would be left without a
    // worker.
    auto restart_siblings = [&] {
        for (auto const& sibling : siblings) core.ensure_worker(sibling);
    };

    // The staged file is made inside the project's folder, so not once the
    // project's data is being deleted.
    storage::PcResult<void> rebuilt;
    // A false result means the step was refused and never ran, so it is tested first; rebuilt says
    // nothing about the work in that case.
    if (!core.create_local_data(pk, lease, [&] { rebuilt = storage::rebuild(*store); })) {
        restart_siblings();
        return cancelled_error();
    }
    if (!rebuilt) {
        restart_siblings();
        auto const error_class = rebuilt.error().error_class;
        core.publish(descriptor, job_id, [&](WorkerStatus& status) {
            status.state = ProjectContextState::Partial;
            status.last_error_class = error_class;
            status.active_job_id.reset();
        });
        return std::unexpected(rebuilt.error());
    }
    // This function's reference goes first, then the registry's in the loop below, so that the old
    // database isn't kept open by either of them when the files are exchanged.
    store.reset();
    for (auto& detached : core.lifecycle.detach_project_stores(pk)) detached->database->checkpoint();
    {
        // The fingerprints describe the file index of the old store. Forgetting them for all
        // workspaces of the project keeps later scans from relying on rows the new store may not
        // hold.
        std::lock_guard lock(core.fingerprints_mutex);
        for (auto const& workspace : workspaces) core.fingerprints.erase(workspace.workspace_key);
    }
    core.drop_content_caches(pk, std::nullopt);
    bool activated = false;
    if (!core.create_local_data(pk, lease, [&] { activated = storage::activate_staged_now(folder); })) {
        restart_siblings();
        return cancelled_error();
    }
    // The initial build fills the new store before the siblings start, so they don't compete with
    // it for the same database.
    if (activated) {
        (void)run_initial_build(core, descriptor, job_id, true, lease);
        restart_siblings();
        return {};
    }
    (void)core.ensure_store(descriptor);
    restart_siblings();
    // Activation failed: a store has been opened again so that work can go on, but the status
    // turns Partial and the returned error makes the scheduler treat the job as failed.
    core.publish(descriptor, job_id, [](WorkerStatus& status) {
        status.state = ProjectContextState::Partial;
        status.last_error_class = ErrorClass::Storage;
        status.active_job_id.reset();
    });
    return std::unexpected(make_error(ErrorClass::Storage, "staged rebuild activation failed"));
}

}  // namespace

std::expected<void, ProjectContextError> run_job(RuntimeCore& core, ProjectDescriptor const& descriptor,
                                                 Job const& job, CancelToken const& lease) {
    // Reconcile and Incremental share one function that reports no error, so those jobs count as
    // done whenever it returns; the two kinds differ in whether unchanged files are refreshed.
    switch (job.kind) {
    case JobKind::Bootstrap: return run_initial_build(core, descriptor, job.id, false, lease);
    case JobKind::Rebuild: return rebuild_store(core, descriptor, job.id, lease);
    case JobKind::Reconcile:
    case JobKind::Incremental: run_incremental(core, descriptor, job, lease); return {};
    case JobKind::Prune: return prune(core, descriptor, lease);
    }
    return {};
}

namespace {

// Runs the jobs that are due for this workspace, one after the other on the worker's own thread.
// Nothing is drained while the governor asks for a pause, so due jobs stay in the queue.
void run_pending_jobs(RuntimeCore& core, ProjectDescriptor const& descriptor, CancelToken const& lease) {
    auto const now = Clock::now();
    if (lease.is_cancelled() || core.shutdown.is_cancelled() || core.governor.should_pause_at(now)) return;
    auto jobs = core.scheduler.drain_ready(now);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        Job& job = jobs[i];
        // The drain hands out due jobs of all workspaces. One that belongs to another worker is
        // put back, as it needs that worker's descriptor and lease.
        if (job.workspace_key != descriptor.workspace_key) {
            core.scheduler.enqueue_tracked(std::move(job));
            continue;
        }
        if (lease.is_cancelled() || core.shutdown.is_cancelled()) {
            // Starts at i, so the current job, not yet begun, goes back together with those after
            // it. If the stop comes at the second of four jobs, three return to the queue.
            for (std::size_t j = i; j < jobs.size(); ++j) core.scheduler.enqueue_tracked(std::move(jobs[j]));
            return;
        }
        // The scheduler decides whether the workspace may begin a job now; a refused one is queued
        // again, not lost.
        if (!core.scheduler.try_begin(job.workspace_key)) {
            core.scheduler.enqueue_tracked(std::move(job));
            continue;
        }
        auto const started = Clock::now();
        auto outcome = run_job(core, descriptor, job, lease);
        // Noted for failed jobs as well, since they used the processor all the same; the governor
        // needs the total to notice high load.
        core.governor.note_job_duration_at(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started),
                                           Clock::now());
        if (outcome) {
            // Only a reconcile that wasn't interrupted may make the change state reliable again,
            // since a cancelled one hasn't compared all files.
            if (job.kind == JobKind::Reconcile && !lease.is_cancelled() && !core.shutdown.is_cancelled())
                core.change_states.mark_reconciled(job.workspace_key);
            core.scheduler.note_success(job.workspace_key);
        } else {
            spdlog::debug("project context job {} degraded: {}", job_kind_text(job.kind),
                          error_class_debug_name(outcome.error().error_class));
            core.scheduler.note_failure(job);
        }
    }
}

// Queues the periodic prune. All workspaces of a project share one store, so only the worker of
// the project's first active lease does it; the others look again after 60 s in case that lease
// has ended.
bool tick_maintenance(RuntimeCore& core, ProjectDescriptor const& descriptor, Clock::time_point& next_due) {
    auto const now = Clock::now();
    if (now < next_due) return false;
    std::optional<std::string> first;
    for (auto const& lease : core.lifecycle.active())
        if (lease.descriptor.project_key == descriptor.project_key) {
            first = lease.descriptor.workspace_key;
            break;
        }
    if (!first || *first != descriptor.workspace_key) {
        next_due = now + 60s;
        return false;
    }
    auto accepted = core.scheduler.enqueue_tracked(Job::for_trigger(JobTrigger::Maintenance, descriptor.workspace_key, {}));
    if (!accepted) {
        next_due = now + 60s;
        return false;
    }
    // Once a day, or every two days (172,800 s) in conservative mode. The short 60 s delay above
    // is for a refused job, so that it isn't put off for a whole day.
    next_due = now + (core.config().resource_mode == ResourceMode::Conservative ? 172800s : 86400s);
    return true;
}

}  // namespace

// The life of one worker: start the watcher, build once, then loop until stop, lease end or
// shutdown. Each round takes at most one watcher batch, handles watcher trouble, and, unless
// disabled or paused, runs due jobs and the timers for git head, reconcile and maintenance.
void run_worker(std::shared_ptr<RuntimeCore> core, ProjectDescriptor descriptor, CancelToken lease,
                std::shared_ptr<WorkerControl> control) {
    // Declared outside the try block, so it is destroyed after all that the block holds. Whoever
    // waits in wait_done_until therefore sees done only when the watcher is gone and the inbox is
    // closed.
    struct Done {
        WorkerControl& control;
        ~Done() { control.mark_done(); }
    } done{*control};
    try {
        std::filesystem::path const root(descriptor.workspace_path);
        auto [sender, inbox] = watcher_channel(128, root, control->wake);
        // Ties both tokens to the notifier the loop sleeps on, so a cancellation wakes the worker
        // at once instead of at its next tick.
        lease.wake_on_cancel(control->wake);
        core->shutdown.wake_on_cancel(control->wake);
        // Declared before the watcher, so on the way out the watcher is destroyed first and the
        // channel it sends to is closed after it.
        struct CloseInbox {
            Channel<WatcherBatch>& channel;
            ~CloseInbox() { channel.close(); }
        } close_inbox{*inbox.channel};
        std::unique_ptr<WorkspaceWatcher> watcher;
        std::uint32_t retry_count = 0;
        std::optional<Clock::time_point> retry_at;
        auto const& wk = descriptor.workspace_key;
        // The delay doubles from 5 s up to 300 s: retries 1, 2 and 3 give 5, 10 and 20 s, retry 6
        // gives 160 s, and retry 7 would give 320 s and is cut to 300. The count must be at least
        // 1, so callers raise it first. The limit of 16 keeps the shift in range for large counts.
        auto backoff = [&] {
            return std::chrono::seconds(std::min<std::int64_t>(5LL << std::min<std::uint32_t>(retry_count - 1, 16), 300));
        };
        // Used when changes may have been missed: the workspace counts as unreliable until a full
        // comparison, queued here, has run to its end and run_pending_jobs marks it reconciled.
        auto reconcile = [&] {
            core->change_states.mark_unreliable(wk);
            core->scheduler.enqueue_tracked(Job::for_trigger(JobTrigger::IdleReconcile, wk, {}));
        };
        // The watcher starts before the initial build, so files changed while the build runs
        // gather in the inbox and are handled by the loop afterwards.
        if (auto started = WorkspaceWatcher::start(root, sender)) {
            watcher = std::move(*started);
            core->change_states.track(wk);
        } else {
            retry_count = 1;
            retry_at = Clock::now() + 5s;
            core->change_states.mark_unreliable(wk);
            // No events arrive without a watcher, so the first round of the loop is made to queue
            // a reconcile.
            inbox.flags->rescan_needed = true;
            spdlog::warn("[project-context] watcher startup degraded for workspace {}: {}", wk, started.error());
        }
        std::string const job_id = "job-" + uuid_v4_simple();
        // Called directly and not through the scheduler, so the loop below starts only when the
        // build has ended, with or without success.
        if (auto built = run_initial_build(*core, descriptor, job_id, false, lease); !built) {
            spdlog::debug("project context initial build degraded: {}",
                          error_class_debug_name(built.error().error_class));
            // A build that failed is run again as a job, after the failure's backoff.
            if (built.error().error_class != ErrorClass::Cancelled && !lease.is_cancelled())
                (void)core->scheduler.note_failure(Job::for_trigger(JobTrigger::ProjectOpen, wk, {}));
        }
        // The timers start after the build, so a long build doesn't make all of them due in the
        // first round.
        auto last_reconcile = Clock::now();
        auto last_head_poll = Clock::now();
        std::optional<std::string> last_head;
        auto next_maintenance = Clock::now() + 120s;
        std::minstd_rand random(std::random_device{}());
        while (true) {
            // The tick is 250 ms at back-off level 0 and grows with the level, so a paused worker
            // wakes less often.
            auto const until = Clock::now() + core->governor.poll_interval(kWorkerTick);
            std::optional<WatcherBatch> pending_batch;
            // The positions carry meaning: 0 is the tick, 1 a watcher batch, and 2 and up are
            // reasons to exit, which the comparison with 2 below relies on. A new source that
            // shouldn't end the worker must go before the stop check, and the number must follow.
            std::vector<WakeSource> const sources = {
                [&] { return Clock::now() >= until; },
                [&] {
                    auto batch = inbox.channel->try_recv();
                    if (!batch) return false;
                    pending_batch = std::move(*batch);
                    return true;
                },
                [&] { return control->stop_requested(); },
                [&] { return lease.is_cancelled(); },
                [&] { return core->shutdown.is_cancelled(); },
            };
            if (wait_for_first(*control->wake, sources, until, random) >= 2) return;
            // Asked again because the random start may have picked the tick or a batch while a
            // cancellation was also waiting.
            if (lease.is_cancelled() || core->shutdown.is_cancelled()) return;
            // Comes before the pause check below, so a wake from sleep already counts in this
            // round.
            core->check_suspend();
            if (pending_batch) {
                // A batch that fails the check isn't used in part; a reconcile of the whole
                // workspace takes its place, so the changes it told of are still found.
                auto valid = validate_worker_batch(root, *pending_batch);
                pending_batch.reset();
                if (valid)
                    core->note_file_change_batch(wk, valid->event_count, valid->paths);
                else
                    reconcile();
            }
            // The exchange reads and clears the flag in one step, so a loss reported right after
            // it is kept for the next round. The watcher is dropped, and a new one is tried after
            // the backoff.
            if (inbox.flags->delivery_lost.exchange(false)) {
                watcher.reset();
                // Stops at the highest value; wrapping to 0 would break the backoff's need for a
                // count of at least 1.
                if (retry_count < std::numeric_limits<std::uint32_t>::max()) ++retry_count;
                retry_at = Clock::now() + backoff();
                spdlog::warn("[project-context] watcher backend lost delivery for workspace {}; retry {} scheduled", wk,
                             retry_count);
            }
            if (inbox.flags->rescan_needed.exchange(false)) reconcile();
            auto const config = core->config();
            // While the feature is off the worker keeps draining its inbox, but starts no watcher,
            // runs no job and moves no timer.
            if (!config.enabled) continue;
            bool const paused = core->governor.should_pause_at(Clock::now());
            if (!paused && !watcher && retry_at && Clock::now() >= *retry_at) {
                if (auto started = WorkspaceWatcher::start(root, sender)) {
                    watcher = std::move(*started);
                    retry_count = 0;
                    retry_at.reset();
                    spdlog::info("[project-context] watcher recovered for workspace {}", wk);
                } else {
                    if (retry_count < std::numeric_limits<std::uint32_t>::max()) ++retry_count;
                    retry_at = Clock::now() + backoff();
                    core->change_states.mark_unreliable(wk);
                    // Makes the next round queue another reconcile, so as long as no watcher runs,
                    // changes are found by comparing files instead.
                    inbox.flags->rescan_needed = true;
                    spdlog::debug("[project-context] watcher retry {} degraded for workspace {}: {}", retry_count, wk,
                                  started.error());
                }
            }
            // Placed after the inbox has been read, so during a pause events still become queued
            // jobs and the channel doesn't fill up; only running them waits.
            if (paused) continue;
            run_pending_jobs(*core, descriptor, lease);
            if (Clock::now() - last_head_poll >= 30s) {
                // Set before the poll, which can itself take up to about 2 s, so the 30 s count
                // from start to start.
                last_head_poll = Clock::now();
                core->poll_git_head(descriptor, last_head);
            }
            // A full comparison every 5 minutes, or every 15 in conservative mode, finds changes
            // the watcher never reported.
            auto const reconcile_every = config.resource_mode == ResourceMode::Conservative ? 900s : 300s;
            if (Clock::now() - last_reconcile >= reconcile_every) {
                last_reconcile = Clock::now();
                core->scheduler.enqueue_tracked(Job::for_trigger(JobTrigger::IdleReconcile, descriptor.workspace_key, {}));
            }
            tick_maintenance(*core, descriptor, next_maintenance);
        }
    } catch (std::exception const& e) {
        // An exception ends only this worker. The done flag is still set on the way out, so a
        // later ensure_worker can start a new one for the workspace.
        spdlog::warn("[project-context] worker for workspace {} failed: {}", descriptor.workspace_key, e.what());
    }
}

}  // namespace ravel::project_context
