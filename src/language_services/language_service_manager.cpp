/*
 * Shares language-server processes between sessions: a server is keyed by workspace and server id,
 * starts when a document or request first needs it, and stops once neither remains. Work that uses
 * a server takes the key's lifecycle lock, then finds or starts the client through keyed_client
 * and ensure_client, and calls it while the lock is held. Requests are the exception: they are
 * entered in the active-request table, which keeps the server in use while they wait unlocked. The
 * server, request and lock tables have separate short locks, so a client found in one step is
 * compared with same_client before a later step acts on it. Ordinary trouble such as a missing
 * executable comes back as a status, while a failed edit or request comes back as an error text.
 */
#include "language_services/language_service_manager.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "language_services/catalog.h"
#include "language_services/document_uris.h"
#include "process/absence_proofs.h"
#include "runtime/own_task.h"
#include "runtime/task_pool.h"
#include "worktree/repository_identity.h"

namespace ravel {

using namespace language_services;

namespace {

// Counts open servers over all workspaces and server ids together, not per session or per
// checkout.
constexpr std::size_t kMaxLiveServers = 4;
constexpr std::string_view kShuttingDown = "Language services are shutting down";
constexpr std::string_view kNoFamily = "No language server is configured for this language";
constexpr std::string_view kNoExecutable = "No supported language-server executable was found on PATH";

// Cancels every request; each cancel is quick (its notice to the server waits
// at most a moment for room), so one after the other.
void cancel_all(std::vector<ActiveRequest> const& requests) {
    for (auto const& request : requests) (void)request.client.cancel(request.id);
}

}  // namespace

namespace language_services {

// A relative key is never inside a checkout, whatever the prefix test would say.
// shutdown_workspace passes the resolved checkout here, both to choose requests and to choose
// servers.
bool workspace_key_is_within_checkout(std::string const& workspace_key, std::filesystem::path const& checkout) {
    std::filesystem::path const key(workspace_key);
    return key.is_absolute() && worktree::has_path_prefix(key, checkout);
}

LanguageServiceStatus status_for(WorkspaceContext const& context, std::string const& language_id,
                                 std::string const& server_id, LanguageServiceState state,
                                 std::optional<std::string> message) {
    return LanguageServiceStatus{context.session_id, language_id,      server_id,
                                 context.workspace_key, state, std::move(message)};
}

// The server id is optional because a language without a family has none to report. Callers that
// did find a family pass its id, so the two cases can be told apart.
LanguageServiceStatus unavailable_status(WorkspaceContext const& context, std::string const& language_id,
                                         std::optional<std::string> server_id, std::string message) {
    return LanguageServiceStatus{context.session_id,  language_id, std::move(server_id), context.workspace_key,
                                 LanguageServiceState::Unavailable, std::move(message)};
}

}  // namespace language_services

LanguageServiceManager::LanguageServiceManager() = default;
LanguageServiceManager::LanguageServiceManager(std::shared_ptr<ClientRuntime const> runtime)
    : runtime_(std::move(runtime)) {}
LanguageServiceManager::~LanguageServiceManager() = default;

// ---- the server table --------------------------------------------------------------

std::optional<LanguageServerClient> LanguageServiceManager::live_instance(ServerKey const& key) {
    auto client = clients_.with([&](auto& clients) -> std::optional<LanguageServerClient> {
        auto it = clients.find(key);
        if (it == clients.end()) return std::nullopt;
        return it->second;
    });
    // A client whose connection has closed counts as missing although its entry is still in the
    // table. The entry stays until ensure_client sweeps closed ones before its next start, or
    // until a stop removes it.
    if (!client || !client->is_open()) return std::nullopt;
    return client;
}

// Gives the key's mutex, made on first use. The returned handle shares ownership, so the mutex
// outlives its table entry for as long as a task holds or waits for it.
std::shared_ptr<HandoffMutex> LanguageServiceManager::lifecycle_lock(ServerKey const& key) {
    return lifecycle_locks_.with([&](auto& locks) {
        auto& entry = locks[key];
        if (!entry) entry = std::make_shared<HandoffMutex>();
        return entry;
    });
}

// Callers unlock first and move their own handle in. The count of two is then the table's handle
// and this parameter; a third means another task still relies on this mutex, and erasing the entry
// would let a newcomer lock a different one for the same key.
void LanguageServiceManager::prune_lifecycle_lock(ServerKey const& key, std::shared_ptr<HandoffMutex> handle) {
    lifecycle_locks_.with([&](auto& locks) {
        auto it = locks.find(key);
        // Another task that holds or waits for the mutex has a handle too.
        if (it != locks.end() && it->second == handle && handle.use_count() == 2) locks.erase(it);
    });
}

// The caller must hold the key's lifecycle lock: documents, requests and the server table are
// looked at one after the other, and that lock keeps an edit or a new request from slipping in
// between. Returns the client only to the caller that took it out of the table, so two tasks that
// both find it idle cannot both stop it.
std::optional<LanguageServerClient> LanguageServiceManager::remove_idle_instance_locked(
    ServerKey const& key, LanguageServerClient const& client) {
    if (client.open_document_count() > 0) return std::nullopt;
    bool const in_use = active_requests_.with([&](auto const& requests) {
        return std::any_of(requests.begin(), requests.end(),
                           [&](auto const& entry) { return entry.second.client.same_client(client); });
    });
    if (in_use) return std::nullopt;
    return clients_.with([&](auto& clients) -> std::optional<LanguageServerClient> {
        auto it = clients.find(key);
        // The key may by now belong to a newer server, or to none; only the very client that was
        // found idle may be removed.
        if (it == clients.end() || !it->second.same_client(client)) return std::nullopt;
        LanguageServerClient removed = std::move(it->second);
        clients.erase(it);
        return removed;
    });
}

std::size_t LanguageServiceManager::active_request_count() {
    return active_requests_.with([](auto const& requests) { return requests.size(); });
}

// Takes the matching entries out in one step under the table's lock and hands them to the caller,
// so the cancels, which can wait for room, run after that lock is released.
std::vector<ActiveRequest> LanguageServiceManager::take_active_requests(
    std::function<bool(std::pair<std::pair<std::string, std::string> const, ActiveRequest> const&)> const& which) {
    return active_requests_.with([&](auto& table) {
        std::vector<ActiveRequest> removed;
        for (auto it = table.begin(); it != table.end();) {
            if (which(*it)) {
                removed.push_back(std::move(it->second));
                // Erasing gives the next valid iterator; advancing the old one after the erase
                // would be undefined.
                it = table.erase(it);
            } else {
                ++it;
            }
        }
        return removed;
    });
}

// Drops only the table's handle. A task already waiting for this start keeps the old mutex through
// its own handle, while a later one may get a new mutex; the application-wide gate and the second
// look in ensure_client still keep them from starting two servers.
void LanguageServiceManager::remove_spawn_lock(ServerKey const& key) {
    spawn_locks_.with([&](auto& locks) { locks.erase(key); });
}

// Needs the key's lifecycle lock. The client leaves the table before it is shut down, so
// live_instance does not hand out a server that is on its way down. True means this call did the
// stopping, and callers then prune the lock.
bool LanguageServiceManager::stop_if_idle_locked(ServerKey const& key, LanguageServerClient const& client) {
    auto removed = remove_idle_instance_locked(key, client);
    if (!removed) return false;
    (void)removed->shutdown();
    return true;
}

// Looks for a live server twice: first without a start lock, which is the quick path, then again
// once both start locks are held. A new start emits Starting and then Running, Failed or
// Unavailable; joining a live server emits nothing and only adds the session to it.
EnsureClient LanguageServiceManager::ensure_client(WorkspaceContext const& context, std::string const& language_id,
                                                   LanguageServiceEvents const& events) {
    if (!accepting_.load())
        return {unavailable_status(context, language_id, std::nullopt, std::string(kShuttingDown)), std::nullopt};
    ServerFamily const* family = family_for_language(language_id);
    if (!family) return {unavailable_status(context, language_id, std::nullopt, std::string(kNoFamily)), std::nullopt};
    std::string const server_id(family->server_id);
    ServerKey const key{context.workspace_key, server_id};
    auto running = [&](LanguageServerClient client) {
        client.add_session(context.session_id, language_id);
        return EnsureClient{status_for(context, language_id, server_id, LanguageServiceState::Running, std::nullopt),
                            std::move(client)};
    };
    if (auto live = live_instance(key)) return running(std::move(*live));

    // One start per key, and one start at a time in the whole application:
    // nothing gets between the limit count and the insertion.
    auto start_mutex = spawn_locks_.with([&](auto& locks) {
        auto& entry = locks[key];
        if (!entry) entry = std::make_shared<HandoffMutex>();
        return entry;
    });
    // The order is fixed: the key's start mutex first, then the gate for the whole application.
    // Both guards last until the function returns, so the discovery and the spawn run under them
    // too.
    HandoffMutex::Guard start_guard = HandoffMutex::lock_owned(start_mutex);
    HandoffMutex::Guard gate_guard = spawn_gate_.lock();
    // Ends a start that did not happen: forgets the key's start mutex and answers with Unavailable
    // and no client. Shutdown is the one refusal that emits no status.
    auto refuse = [&](std::string message, bool emit) {
        remove_spawn_lock(key);
        LanguageServiceStatus status = unavailable_status(context, language_id, server_id, std::move(message));
        if (emit) events.emit_status(status);
        return EnsureClient{std::move(status), std::nullopt};
    };

    // Shutdown may have begun while this task waited for the two locks, so the check at the top is
    // repeated.
    if (!accepting_.load()) return refuse(std::string(kShuttingDown), false);
    // Another task may have started this very server during the wait; without this second look the
    // same key would get a second process.
    if (auto live = live_instance(key)) {
        remove_spawn_lock(key);
        return running(std::move(*live));
    }
    // Closed servers are swept out before counting. With four entries of which one is closed, the
    // count is 3 and a start may go on; with four open ones it is 4 and the start is refused.
    std::size_t const live_count = clients_.with([](auto& clients) {
        std::erase_if(clients, [](auto const& entry) { return !entry.second.is_open(); });
        return clients.size();
    });
    if (live_count >= kMaxLiveServers)
        return refuse("The four-process language-server limit is already in use", true);

    events.emit_status(status_for(context, language_id, server_id, LanguageServiceState::Starting, std::nullopt));
    std::optional<ServerCandidate> candidate = discover(*family, context.workspace_path);
    if (!candidate) return refuse(std::string(kNoExecutable), true);

    // Without a runtime the start fails like any other spawn error: the session sees Failed with
    // the message, and nothing enters the table.
    auto started = runtime_ ? LanguageServerClient::spawn(runtime_, server_id, context.workspace_path, *candidate,
                                                          events, context.session_id, language_id)
                            : ClientResult<LanguageServerClient>(std::unexpected(
                                  ClientError::spawn("no runtime to run language servers on")));
    if (!started) {
        LanguageServiceStatus failed = status_for(context, language_id, server_id, LanguageServiceState::Failed,
                                                  started.error().message());
        events.emit_status(failed);
        remove_spawn_lock(key);
        return {std::move(failed), std::nullopt};
    }
    // The table gets a copy before the client is moved into the result below. It is entered while
    // the gate is still held, so the next start counts it.
    clients_.with([&](auto& clients) { clients.insert_or_assign(key, *started); });
    LanguageServiceStatus status =
        status_for(context, language_id, server_id, LanguageServiceState::Running, std::nullopt);
    events.emit_status(status);
    remove_spawn_lock(key);
    return {std::move(status), std::move(*started)};
}

// ---- documents ----------------------------------------------------------------------------

std::expected<LanguageServiceManager::KeyedClient, LanguageServiceStatus> LanguageServiceManager::keyed_client(
    LanguageServiceEvents const& events, WorkspaceContext const& context, std::string const& language_id) {
    ServerFamily const* family = family_for_language(language_id);
    if (!family)
        return std::unexpected(unavailable_status(context, language_id, std::nullopt, std::string(kNoFamily)));
    ServerKey key{context.workspace_key, std::string(family->server_id)};
    auto lock = lifecycle_lock(key);
    HandoffMutex::Guard guard = HandoffMutex::lock_owned(lock);
    EnsureClient ensured = ensure_client(context, language_id, events);
    if (!ensured.client) {
        guard.unlock();
        prune_lifecycle_lock(key, std::move(lock));
        return std::unexpected(std::move(ensured.status));
    }
    return KeyedClient{std::move(key), std::move(lock), std::move(guard), std::move(*ensured.client),
                       std::move(ensured.status)};
}

std::expected<LanguageServiceStatus, std::string> LanguageServiceManager::edit_document(
    LanguageServiceEvents const& events, WorkspaceContext const& context, std::string const& language_id,
    EditDocument const& edit) {
    auto keyed = keyed_client(events, context, language_id);
    // A server that cannot be had is not an error for the editor: its status is returned as the
    // ordinary value. The error side is kept for an edit that the client itself refused.
    if (!keyed) return std::move(keyed.error());
    auto edited = edit(keyed->client);
    keyed->guard.unlock();
    if (!edited) return std::unexpected(edited.error().message());
    return std::move(keyed->status);
}

std::expected<LanguageServiceStatus, std::string> LanguageServiceManager::open_document(
    LanguageServiceEvents const& events, WorkspaceContext const& context, std::string const& language_id,
    std::string const& uri, std::int64_t version, std::string const& text) {
    return edit_document(events, context, language_id, [&](LanguageServerClient const& client) {
        return client.open_document(context.session_id, uri, language_id, version, text);
    });
}

std::expected<LanguageServiceStatus, std::string> LanguageServiceManager::change_document(
    LanguageServiceEvents const& events, WorkspaceContext const& context, std::string const& language_id,
    std::string const& uri, std::int64_t version, std::string const& text) {
    return edit_document(events, context, language_id, [&](LanguageServerClient const& client) {
        return client.change_document(context.session_id, uri, language_id, version, text);
    });
}

// Never starts a server: with none live there is nothing to close, and the answer is Stopped.
// After a close the server goes down only if no session has a document open in it and no request
// is using it.
std::expected<LanguageServiceStatus, std::string> LanguageServiceManager::close_document(
    WorkspaceContext const& context, std::string const& language_id, std::string const& uri) {
    ServerFamily const* family = family_for_language(language_id);
    if (!family) return unavailable_status(context, language_id, std::nullopt, std::string(kNoFamily));
    std::string const server_id(family->server_id);
    ServerKey const key{context.workspace_key, server_id};
    auto lock = lifecycle_lock(key);
    HandoffMutex::Guard guard = HandoffMutex::lock_owned(lock);
    auto client = live_instance(key);
    if (!client) {
        guard.unlock();
        prune_lifecycle_lock(key, std::move(lock));
        return status_for(context, language_id, server_id, LanguageServiceState::Stopped, std::nullopt);
    }
    if (auto closed = client->close_document(context.session_id, uri); !closed)
        return std::unexpected(closed.error().message());
    if (stop_if_idle_locked(key, *client)) {
        guard.unlock();
        prune_lifecycle_lock(key, std::move(lock));
        return status_for(context, language_id, server_id, LanguageServiceState::Stopped,
                          "Stopped after the final document closed");
    }
    return status_for(context, language_id, server_id, LanguageServiceState::Running, std::nullopt);
}

// ---- semantic requests -----------------------------------------------------------------------

std::expected<SemanticResponse, std::string> LanguageServiceManager::request(
    LanguageServiceEvents const& events, WorkspaceContext const& context, std::string const& language_id,
    std::string const& request_token, std::string const& method, Json params,
    std::optional<worktree::WorktreeLifecycleGuard> workspace_guard) {
    auto keyed = keyed_client(events, context, language_id);
    if (!keyed) return SemanticResponse{std::move(keyed.error()), std::nullopt};
    ServerKey const key = keyed->key;
    // This handle is kept through the wait. It raises the use count, so a prune by another task
    // leaves the entry alone and both keep meeting at the same mutex.
    std::shared_ptr<HandoffMutex> lock = std::move(keyed->lock);
    HandoffMutex::Guard guard = std::move(keyed->guard);
    LanguageServerClient const client = keyed->client;
    LanguageServiceStatus status = std::move(keyed->status);
    // The token is paired with the session, so equal tokens from two sessions do not replace each
    // other.
    std::pair<std::string, std::string> const entry_key{context.session_id, request_token};

    // A newer request under the same token replaces (and cancels) the older.
    auto older = active_requests_.with([&](auto& requests) -> std::optional<ActiveRequest> {
        auto node = requests.extract(entry_key);
        if (!node) return std::nullopt;
        return std::move(node.mapped());
    });
    if (older) (void)older->client.cancel(older->id);

    auto begun = client.begin_request(method, std::move(params));
    if (!begun) {
        // Nothing was registered, and the older request may just have been removed, so this server
        // may have no use left and is checked here.
        bool const stopped = stop_if_idle_locked(key, client);
        guard.unlock();
        if (stopped) prune_lifecycle_lock(key, std::move(lock));
        return std::unexpected(begun.error().message());
    }
    auto [id, receiver] = std::move(*begun);
    // Registered before the lock is released. Otherwise closing the last document in between would
    // find no request and stop the server under this one.
    active_requests_.with(
        [&](auto& requests) { requests.insert_or_assign(entry_key, ActiveRequest{key, client, id}); });
    guard.unlock();
    // The request is out: the wait holds neither the key's lock nor the
    // worktree lifecycle lock, so a slow server stalls nobody else.
    workspace_guard.reset();

    auto answered = client.finish_request(id, std::move(receiver), kEditorRequestTimeLimit);

    // The entry may already be gone through a cancel, or belong to a newer request. If id 7 was
    // replaced by id 9 under the same token, the return of 7 finds 9 and leaves it. The client is
    // compared too, so an equal id on another server does not match.
    active_requests_.with([&](auto& requests) {
        auto it = requests.find(entry_key);
        if (it != requests.end() && it->second.id == id && it->second.client.same_client(client)) requests.erase(it);
    });
    guard = HandoffMutex::lock_owned(lock);
    if (stop_if_idle_locked(key, client)) {
        guard.unlock();
        prune_lifecycle_lock(key, std::move(lock));
        status.state = LanguageServiceState::Stopped;
        status.message = "Stopped because no documents or requests remain";
        events.emit_status(status);
    } else {
        guard.unlock();
    }

    // Looked at only after the cleanup above, so a failed, cancelled or timed-out request also
    // leaves the table and lets an idle server stop.
    if (!answered) {
        if (answered.error().kind() == ClientError::Kind::Cancelled)
            return std::unexpected(std::string("Language service request cancelled"));
        return std::unexpected(answered.error().message());
    }
    rewrite_response_uris(*answered, context.workspace_path, context.session_id);
    return SemanticResponse{std::move(status), std::move(*answered)};
}

// False means that no such request was registered, or that the client no longer had it waiting;
// neither is an error. Blank ids are refused before the table is touched.
std::expected<bool, std::string> LanguageServiceManager::cancel(std::string const& session_id,
                                                                 std::string const& request_token) {
    if (trim(session_id).empty() || trim(request_token).empty())
        return std::unexpected(std::string("Language service cancellation request is invalid"));
    auto taken = active_requests_.with([&](auto& requests) -> std::optional<ActiveRequest> {
        auto node = requests.extract(std::pair{session_id, request_token});
        if (!node) return std::nullopt;
        return std::move(node.mapped());
    });
    if (!taken) return false;
    bool const was_waiting = taken->client.cancel(taken->id);
    // The cancelled request may have been the server's last use. The waiting task makes the same
    // check when it wakes; whichever gets the lock first removes the server, and the other finds
    // it gone.
    auto lock = lifecycle_lock(taken->key);
    HandoffMutex::Guard guard = HandoffMutex::lock_owned(lock);
    if (stop_if_idle_locked(taken->key, taken->client)) {
        guard.unlock();
        prune_lifecycle_lock(taken->key, std::move(lock));
    }
    return was_waiting;
}

// ---- status and diagnostics ---------------------------------------------------------------

LanguageServiceStatus LanguageServiceManager::status(WorkspaceContext const& context, std::string const& language_id) {
    ServerFamily const* family = family_for_language(language_id);
    if (!family) return unavailable_status(context, language_id, std::nullopt, std::string(kNoFamily));
    std::string const server_id(family->server_id);
    if (live_instance(ServerKey{context.workspace_key, server_id}))
        return status_for(context, language_id, server_id, LanguageServiceState::Running, std::nullopt);
    if (discover(*family, context.workspace_path))
        return status_for(context, language_id, server_id, LanguageServiceState::Stopped,
                          "Installed; starts when semantic features are used");
    return unavailable_status(context, language_id, server_id, std::string(kNoExecutable));
}

// Reads only what a live server has cached. An unknown language, no live server and no cached
// entry all give the same empty result.
std::optional<LanguageServiceDiagnostics> LanguageServiceManager::diagnostics(WorkspaceContext const& context,
                                                                             std::string const& language_id,
                                                                             std::string const& uri) {
    ServerFamily const* family = family_for_language(language_id);
    if (!family) return std::nullopt;
    auto client = live_instance(ServerKey{context.workspace_key, std::string(family->server_id)});
    if (!client) return std::nullopt;
    auto cached = client->cached_diagnostics(uri);
    if (!cached) return std::nullopt;
    std::optional<std::string> shown;
    // A file with a known path relative to the workspace is reported under this session's editor
    // URI; otherwise the caller's own URI is returned unchanged.
    if (cached->relative_path) shown = monaco_uri(context.session_id, *cached->relative_path);
    return LanguageServiceDiagnostics{context.session_id,     cached->language_id,  client->workspace_path(),
                                      client->server_id(),    shown.value_or(uri), cached->relative_path,
                                      cached->version,        cached->diagnostics};
}

// ---- shutdown ----------------------------------------------------------------------------------

void LanguageServiceManager::shutdown_session(std::string const& session_id) {
    cancel_all(take_active_requests([&](auto const& entry) { return entry.first.first == session_id; }));

    // Works on a copy, since waiting for a lifecycle lock or a shutdown with the table locked
    // would block work on other servers.
    auto snapshot = clients_.with([](auto const& clients) {
        return std::vector<std::pair<ServerKey, LanguageServerClient>>(clients.begin(), clients.end());
    });
    for (auto const& [key, client] : snapshot) {
        auto lock = lifecycle_lock(key);
        HandoffMutex::Guard guard = HandoffMutex::lock_owned(lock);
        // The server may have been stopped or replaced between the copy and this lock, so it is
        // looked up again before its documents are closed.
        bool const current = clients_.with([&](auto const& clients) {
            auto it = clients.find(key);
            return it != clients.end() && it->second.same_client(client);
        });
        bool stopped = false;
        if (current) {
            client.close_session_documents(session_id);
            stopped = stop_if_idle_locked(key, client);
        }
        guard.unlock();
        // When the server was already gone, the lookup above may have created a fresh lock entry
        // for its key; it is pruned here as well.
        if (stopped || !current) prune_lifecycle_lock(key, std::move(lock));
    }
}

std::expected<void, std::string> LanguageServiceManager::shutdown_workspace(TaskPool& pool,
                                                                            std::filesystem::path const& checkout) {
    // Two layers of failure: the outer one is the task itself, the inner one the path lookup.
    // Either returns before a request is cancelled or a server stopped.
    auto resolved = run_on_own_task(pool, [checkout] { return pid_tracker::workspace_path_for_proof(checkout); });
    if (!resolved) return std::unexpected(fmt::format("Language-service checkout task failed: {}", resolved.error()));
    if (!*resolved)
        return std::unexpected(fmt::format("Cannot resolve language-service checkout: {}", resolved->error().message()));
    std::filesystem::path const root = **resolved;

    cancel_all(take_active_requests(
        [&](auto const& entry) { return workspace_key_is_within_checkout(entry.second.key.workspace_key, root); }));

    auto snapshot = clients_.with([&](auto const& clients) {
        std::vector<std::pair<ServerKey, LanguageServerClient>> inside;
        for (auto const& [key, client] : clients)
            if (workspace_key_is_within_checkout(key.workspace_key, root)) inside.emplace_back(key, client);
        return inside;
    });
    for (auto const& [key, client] : snapshot) {
        auto lock = lifecycle_lock(key);
        HandoffMutex::Guard guard = HandoffMutex::lock_owned(lock);
        // Erased under the lifecycle lock, and only if it is still the client from the copy, so a
        // server that another task removed is not shut down a second time here.
        bool const removed = clients_.with([&](auto& clients) {
            auto it = clients.find(key);
            if (it == clients.end() || !it->second.same_client(client)) return false;
            clients.erase(it);
            return true;
        });
        // Stopped whoever uses it: the checkout is going away.
        if (removed) (void)client.shutdown();
        guard.unlock();
        remove_spawn_lock(key);
        prune_lifecycle_lock(key, std::move(lock));
    }

    // The results of the shutdowns are ignored; success rests on this proof, which runs even when
    // the table held no server for the checkout.
    auto proven = run_on_own_task(pool, [root] { return pid_tracker::prove_language_server_workspace_absent(root); });
    if (!proven) return std::unexpected(fmt::format("Language-server absence proof task failed: {}", proven.error()));
    if (!*proven)
        return std::unexpected(fmt::format("Language-server absence proof failed: {}", proven->error().message()));
    return {};
}

void LanguageServiceManager::shutdown_all() {
    // Set before anything is drained, so that later calls to ensure_client are refused.
    accepting_.store(false);
    cancel_all(take_active_requests([](auto const&) { return true; }));
    auto clients = clients_.with([](auto& table) {
        std::vector<LanguageServerClient> drained;
        for (auto& [key, client] : table) drained.push_back(std::move(client));
        table.clear();
        return drained;
    });
    spawn_locks_.with([](auto& locks) { locks.clear(); });
    // Tasks that hold or wait for one of these mutexes have their own handles, so clearing the
    // table does not destroy a mutex in use.
    lifecycle_locks_.with([](auto& locks) { locks.clear(); });
    // Also guards the runtime used below: ensure_client enters a server only after a spawn with a
    // runtime, so a manager without one has an empty table and returns here.
    if (clients.empty()) return;
    // All servers stop at once: each stop is bounded, and together they fit
    // the exit's wait.
    std::vector<OwnTaskFuture<bool>> stops;
    // The first loop only starts the stops and the second waits for them; joining inside the first
    // would run them one after the other. The tasks hold their own copies of the clients.
    for (auto const& client : clients)
        stops.push_back(start_on_own_task(runtime_->pool, [client] { return client.shutdown(); }));
    for (auto& stop : stops) (void)join_own_task(stop);
}

}  // namespace ravel
