// LanguageServiceManager: the application's language servers, one per
// canonical workspace and server family and at most four at a time, started
// on first use and shared by every session of that workspace; the per-server
// lifecycle locks, the editor requests in flight, the document, request,
// status and diagnostics operations of the commands, and the shutdown of a
// session's, a checkout's or every server.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"
#include "language_services/client.h"
#include "language_services/language_service_types.h"
#include "language_services/workspace_context.h"
#include "runtime/handoff_mutex.h"
#include "runtime/locked.h"

namespace ravel {

class TaskPool;

namespace language_services {

/// One server instance: a canonical workspace and a family.
struct ServerKey {
    std::string workspace_key;
    std::string server_id;
    auto operator<=>(ServerKey const&) const = default;
};

/// One editor request in flight.
struct ActiveRequest {
    ServerKey key;
    LanguageServerClient client;
    std::int64_t id = 0;
};

/// A usable client with its running status, or (no client) the status that
/// says why there is none.
struct EnsureClient {
    LanguageServiceStatus status;
    std::optional<LanguageServerClient> client;
};

/// The answer of a semantic request: the server's status and, when a server
/// was asked, its result with editor URIs.
struct SemanticResponse {
    LanguageServiceStatus status;
    std::optional<Json> result;
};

/// True when the key, as a path, is absolute and lies at or below checkout.
bool workspace_key_is_within_checkout(std::string const& workspace_key, std::filesystem::path const& checkout);

/// The status of a context's language.
LanguageServiceStatus status_for(WorkspaceContext const& context, std::string const& language_id,
                                 std::string const& server_id, LanguageServiceState state,
                                 std::optional<std::string> message);
/// An unavailable status (the server id only when known).
LanguageServiceStatus unavailable_status(WorkspaceContext const& context, std::string const& language_id,
                                         std::optional<std::string> server_id, std::string message);

}  // namespace language_services

/// The language servers of the application (a managed state).
class LanguageServiceManager {
public:
    /// Without a runtime no server can be started (every start fails).
    LanguageServiceManager();
    explicit LanguageServiceManager(std::shared_ptr<language_services::ClientRuntime const> runtime);
    ~LanguageServiceManager();
    LanguageServiceManager(LanguageServiceManager const&) = delete;
    LanguageServiceManager& operator=(LanguageServiceManager const&) = delete;

    using ServerKey = language_services::ServerKey;
    using LanguageServerClient = language_services::LanguageServerClient;
    using WorkspaceContext = language_services::WorkspaceContext;
    using LanguageServiceEvents = language_services::LanguageServiceEvents;
    using LanguageServiceStatus = language_services::LanguageServiceStatus;

    // ---- the server table ----
    /// A running client for the context's language (started when needed,
    /// within the four-server limit), or the status that says why not.
    language_services::EnsureClient ensure_client(WorkspaceContext const& context, std::string const& language_id,
                                                  LanguageServiceEvents const& events);
    /// The registered client of the key while it is open.
    std::optional<LanguageServerClient> live_instance(ServerKey const& key);
    /// The key's lifecycle mutex (created on first use); the caller locks it.
    std::shared_ptr<HandoffMutex> lifecycle_lock(ServerKey const& key);
    /// Drops the key's lifecycle mutex when the caller's handle is the last
    /// one besides the table's. Consumes the handle.
    void prune_lifecycle_lock(ServerKey const& key, std::shared_ptr<HandoffMutex> handle);
    /// Removes the client from the table when it has no open document and no
    /// active request (and still is the key's client); the caller holds the
    /// key's lifecycle mutex and stops a returned client.
    std::optional<LanguageServerClient> remove_idle_instance_locked(ServerKey const& key,
                                                                    LanguageServerClient const& client);
    std::size_t active_request_count();

    // ---- the command bodies ----
    std::expected<LanguageServiceStatus, std::string> open_document(LanguageServiceEvents const& events,
                                                                    WorkspaceContext const& context,
                                                                    std::string const& language_id,
                                                                    std::string const& uri, std::int64_t version,
                                                                    std::string const& text);
    std::expected<LanguageServiceStatus, std::string> change_document(LanguageServiceEvents const& events,
                                                                      WorkspaceContext const& context,
                                                                      std::string const& language_id,
                                                                      std::string const& uri, std::int64_t version,
                                                                      std::string const& text);
    std::expected<LanguageServiceStatus, std::string> close_document(WorkspaceContext const& context,
                                                                     std::string const& language_id,
                                                                     std::string const& uri);
    /// Forwards one request. workspace_guard is released once the request is
    /// sent, before its answer is awaited.
    std::expected<language_services::SemanticResponse, std::string> request(
        LanguageServiceEvents const& events, WorkspaceContext const& context, std::string const& language_id,
        std::string const& request_token, std::string const& method, Json params,
        std::optional<worktree::WorktreeLifecycleGuard> workspace_guard);
    /// Withdraws the request in flight under (session, token): whether it
    /// was still waiting.
    std::expected<bool, std::string> cancel(std::string const& session_id, std::string const& request_token);
    /// What the status of the language would be, without starting anything.
    LanguageServiceStatus status(WorkspaceContext const& context, std::string const& language_id);
    /// The cached diagnostics of a document for the context's session.
    std::optional<language_services::LanguageServiceDiagnostics> diagnostics(WorkspaceContext const& context,
                                                                             std::string const& language_id,
                                                                             std::string const& uri);

    // ---- shutdown ----
    /// Cancels the session's requests, closes its documents and stops the
    /// servers it leaves idle.
    void shutdown_session(std::string const& session_id);
    /// Stops every server whose workspace lies in the checkout, then proves on
    /// the pool that no language-server process of the checkout remains.
    std::expected<void, std::string> shutdown_workspace(TaskPool& pool, std::filesystem::path const& checkout);
    /// Refuses every later start, cancels every request and stops every server.
    void shutdown_all();

private:
    /// A key's lifecycle mutex held over its usable client.
    struct KeyedClient {
        ServerKey key;
        std::shared_ptr<HandoffMutex> lock;
        HandoffMutex::Guard guard;
        LanguageServerClient client;
        LanguageServiceStatus status;
    };
    /// The client of the context's language under its key's lifecycle mutex,
    /// or (the mutex released and pruned) the status that says why there is none.
    std::expected<KeyedClient, LanguageServiceStatus> keyed_client(LanguageServiceEvents const& events,
                                                                   WorkspaceContext const& context,
                                                                   std::string const& language_id);
    using EditDocument = std::function<language_services::ClientResult<void>(LanguageServerClient const&)>;
    std::expected<LanguageServiceStatus, std::string> edit_document(LanguageServiceEvents const& events,
                                                                    WorkspaceContext const& context,
                                                                    std::string const& language_id,
                                                                    EditDocument const& edit);
    void remove_spawn_lock(ServerKey const& key);
    /// Takes the in-flight requests that which selects out of the table.
    std::vector<language_services::ActiveRequest> take_active_requests(
        std::function<bool(std::pair<std::pair<std::string, std::string> const, language_services::ActiveRequest> const&)>
            const& which);
    /// Removes the idle client under the key's held lifecycle lock and stops
    /// it; true when it was removed.
    bool stop_if_idle_locked(ServerKey const& key, LanguageServerClient const& client);

    std::shared_ptr<language_services::ClientRuntime const> runtime_;
    PlainLocked<std::map<ServerKey, LanguageServerClient>> clients_;
    PlainLocked<std::map<ServerKey, std::shared_ptr<HandoffMutex>>> spawn_locks_;
    PlainLocked<std::map<ServerKey, std::shared_ptr<HandoffMutex>>> lifecycle_locks_;
    HandoffMutex spawn_gate_;
    PlainLocked<std::map<std::pair<std::string, std::string>, language_services::ActiveRequest>> active_requests_;
    std::atomic<bool> accepting_{true};
};

}  // namespace ravel
