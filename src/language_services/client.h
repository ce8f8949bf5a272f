// LanguageServerClient: one running language server for one workspace and
// server family, shared by every session working in that workspace. Its
// process is contained in its own group and recorded in the ownership ledger
// before use; four tasks serve it (stdin writer, stdout reader, stderr
// reader, a 200 ms process monitor). Requests, server messages, open
// documents, diagnostics and the orderly and forced stops are methods of the
// handle.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "agents/child_reaping.h"
#include "core/unique_fd.h"
#include "json/json.h"
#include "language_services/catalog.h"
#include "language_services/language_service_types.h"
#include "runtime/channel.h"
#include "runtime/locked.h"
#include "runtime/oneshot.h"

namespace ravel {
class TaskPool;
class TimerService;
}  // namespace ravel

namespace ravel::language_services {

/// The error of every client operation; message() is what commands answer.
class ClientError {
public:
    enum class Kind { Spawn, Closed, TooManyPending, Cancelled, Rpc, Timeout, Protocol };

    static ClientError spawn(std::string text) { return {Kind::Spawn, std::move(text)}; }
    static ClientError closed() { return {Kind::Closed}; }
    static ClientError too_many_pending() { return {Kind::TooManyPending}; }
    static ClientError cancelled() { return {Kind::Cancelled}; }
    static ClientError rpc(std::int64_t code, std::string message) { return {Kind::Rpc, std::move(message), code}; }
    static ClientError timeout() { return {Kind::Timeout}; }
    static ClientError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }

    Kind kind() const { return kind_; }
    std::int64_t code() const { return code_; }
    std::string const& text() const { return text_; }
    /// "language server process could not start: {}", "language server
    /// transport is closed", ...
    std::string message() const;
    bool operator==(ClientError const&) const = default;

private:
    ClientError(Kind kind, std::string text = {}, std::int64_t code = 0)
        : kind_(kind), text_(std::move(text)), code_(code) {}
    Kind kind_;
    std::string text_;
    std::int64_t code_ = 0;
};

template <class T>
using ClientResult = std::expected<T, ClientError>;

/// How a waiting request ends without an answer.
struct PendingFailure {
    enum class Kind { Cancelled, Closed, Rpc };
    Kind kind = Kind::Closed;
    std::int64_t code = 0;
    std::string message;
};
/// A waiting request's outcome: the server's result, or a failure.
using PendingOutcome = std::variant<Json, PendingFailure>;
using PendingReceiver = OneshotReceiver<PendingOutcome>;

/// One item of the outbound queue: a message to write, or (empty) the order
/// to close the server's standard input. A message may carry a sender the
/// writer tells once the message is written.
struct Outbound {
    std::optional<Json> message;
    OneshotSender<bool> written;
};

/// One document as the server knows it.
struct OpenDocument {
    std::string language_id;
    std::set<std::string> session_ids;
    std::int64_t version = 1;
};

/// One cached publication of diagnostics.
struct CachedDiagnostics {
    std::string language_id;
    std::optional<std::string> relative_path;
    std::optional<std::int64_t> version;
    std::vector<Json> diagnostics;
};

/// The latest diagnostics per document URI, at most 512 URIs, evicted in the
/// order of their first publication.
class DiagnosticsCache {
public:
    static constexpr std::size_t kMaxEntries = 512;
    void insert(std::string const& uri, CachedDiagnostics value);
    void remove(std::string const& uri);
    CachedDiagnostics const* find(std::string const& uri) const;
    std::size_t size() const { return entries_.size(); }

private:
    std::deque<std::string> order_;
    std::unordered_map<std::string, CachedDiagnostics> entries_;
};

/// What every client shares: the pool its tasks run on, the timers of its
/// monitor and the reaper that settles its process group.
struct ClientRuntime {
    TaskPool& pool;
    TimerService& timers;
    agents::ChildReaper reaper;
    std::chrono::milliseconds initialize_time_limit{10'000};
    /// How long an orderly stop gives "exit" to be queued and written, from
    /// the end of the "shutdown" request.
    std::chrono::milliseconds exit_time_limit{500};
};

/// The contained process behind a client.
struct ClientProcess {
    std::shared_ptr<agents::ChildSlot> child;
    agents::RegistrationPtr registration;
    std::shared_ptr<agents::ContainedProcessTree const> tree;
    std::uint32_t pid = 0;
};

/// The one shared record of a client.
struct ClientInner {
    std::shared_ptr<ClientRuntime const> runtime;
    LanguageServiceEvents events;
    std::string server_id;
    std::filesystem::path workspace;
    std::string workspace_path;
    std::shared_ptr<Channel<Outbound>> outbound;
    PlainLocked<std::unordered_map<std::int64_t, OneshotSender<PendingOutcome>>> pending;
    PlainLocked<std::unordered_map<std::string, OpenDocument>> documents;
    PlainLocked<std::map<std::string, std::set<std::string>>> sessions;
    PlainLocked<DiagnosticsCache> diagnostics;
    std::optional<ClientProcess> process;  ///< none for a client over bare pipes
    PlainLocked<std::deque<std::string>> stderr_tail;
    /// Set (and stderr_ended notified) when the stderr reader has ended.
    std::mutex stderr_mutex;
    std::condition_variable stderr_ended;
    bool stderr_done = false;
    std::atomic<std::int64_t> next_request_id{1};
    std::atomic<bool> open{true};
    std::atomic<bool> shutting_down{false};
    /// Set when a forced stop begins: it reaps the process itself, so the
    /// monitor and the transport-failure path leave the reap to it.
    std::atomic<bool> stopping{false};
};

/// The largest number of waiting requests per client.
inline constexpr std::size_t kMaxPendingRequests = 256;
/// The capacity of the outbound queue.
inline constexpr std::size_t kOutboundCapacity = 256;
/// The newest standard-error lines a client keeps.
inline constexpr std::size_t kStderrTailLines = 80;
/// The most diagnostics kept of one publication.
inline constexpr std::size_t kMaxDiagnosticsPerPublication = 2000;

inline constexpr std::chrono::milliseconds kShutdownTimeLimit{1'200};
inline constexpr std::chrono::milliseconds kEditorRequestTimeLimit{30'000};
/// The longest wait for room in a full outbound queue (a server that stopped
/// reading its input must not hold its callers, and the locks they hold).
inline constexpr std::chrono::milliseconds kEnqueueTimeLimit{5'000};

/// A cheap handle to one client's shared record.
class LanguageServerClient {
public:
    /// Starts the server in the workspace (own process group, the login-shell
    /// PATH), records it in the ledger, starts its tasks and runs the
    /// initialize handshake. The session and language become its first user.
    static ClientResult<LanguageServerClient> spawn(std::shared_ptr<ClientRuntime const> runtime,
                                                    std::string server_id, std::filesystem::path workspace,
                                                    ServerCandidate const& candidate, LanguageServiceEvents events,
                                                    std::string const& session_id, std::string const& language_id);

    /// A client over pipes already connected to a server (its tasks started,
    /// no handshake); process, when given, is monitored and reaped.
    static LanguageServerClient connect(std::shared_ptr<ClientRuntime const> runtime, std::string server_id,
                                        std::filesystem::path workspace, LanguageServiceEvents events,
                                        std::string const& session_id, std::string const& language_id,
                                        UniqueFd server_stdin, UniqueFd server_stdout, UniqueFd server_stderr,
                                        std::optional<ClientProcess> process);

    /// The last component of the workspace (lossy UTF-8), or "workspace".
    std::string workspace_name() const;
    std::string const& server_id() const { return inner_->server_id; }
    std::filesystem::path const& workspace() const { return inner_->workspace; }
    std::string const& workspace_path() const { return inner_->workspace_path; }
    bool is_open() const { return inner_->open.load(); }
    std::optional<std::uint32_t> pid() const;
    /// The same shared record.
    bool same_client(LanguageServerClient const& other) const { return inner_ == other.inner_; }
    ClientInner& inner() const { return *inner_; }

    // ---- requests and notifications ----
    /// Registers and queues one request: its id and the receiver of its outcome.
    /// The wait for room in the outbound queue is bounded by enqueue_deadline
    /// (default: kEnqueueTimeLimit from now); past it the request fails with
    /// Timeout, unsent.
    ClientResult<std::pair<std::int64_t, PendingReceiver>> begin_request(
        std::string const& method, Json params,
        std::optional<std::chrono::steady_clock::time_point> enqueue_deadline = std::nullopt) const;
    /// Waits for a begun request's answer; at the time limit cancels it.
    ClientResult<Json> finish_request(std::int64_t id, PendingReceiver receiver,
                                      std::chrono::nanoseconds time_limit) const;
    ClientResult<Json> request_with_timeout(std::string const& method, Json params,
                                            std::chrono::nanoseconds time_limit) const;
    /// True when the id was still waiting: it ends as cancelled and the server
    /// is sent "$/cancelRequest".
    bool cancel(std::int64_t id) const;
    /// Queues a notification (waiting at most kEnqueueTimeLimit for room).
    ClientResult<void> notify(std::string const& method, Json params) const;

    // ---- incoming messages ----
    /// Handles one message the server wrote (answer, server request or
    /// notification). Never fails. A server request is answered from a fixed
    /// table: "workspace/configuration" with nulls, "workspace/workspaceFolders"
    /// with the workspace, capability registrations and progress with null,
    /// "workspace/applyEdit" refused (no server-initiated edits), anything else
    /// "Unsupported server request: {method}".
    void handle_incoming(Json message) const;
    /// A copy of the cached diagnostics of a document URI.
    std::optional<CachedDiagnostics> cached_diagnostics(std::string const& uri) const;

    // ---- documents ----
    void add_session(std::string const& session_id, std::string const& language_id) const;
    ClientResult<void> open_document(std::string const& session_id, std::string const& uri,
                                     std::string const& language_id, std::int64_t version,
                                     std::string const& text) const;
    ClientResult<void> change_document(std::string const& session_id, std::string const& uri,
                                       std::string const& language_id, std::int64_t version,
                                       std::string const& text) const;
    /// Ends one session's use of one document ("textDocument/didClose" once
    /// no session holds it).
    ClientResult<void> close_document(std::string const& session_id, std::string const& uri) const;
    /// Ends the session's use of every document and of the client.
    void close_session_documents(std::string const& session_id) const;
    std::size_t open_document_count() const;

    /// The workspace-relative path of a URI inside the workspace.
    std::optional<std::string> relative_path_from_uri(std::string_view uri) const;

    // ---- ending ----
    /// Closes the client once: waiting requests fail as closed, and (unless
    /// it is being shut down in order) its sessions get a failed status.
    /// True for the call that closed it.
    bool mark_closed(std::string_view reason) const;
    /// Closes the client and reaps its process tree (reader and writer).
    void handle_transport_failure(std::string_view reason) const;
    /// The orderly stop ("shutdown", "exit", then the forced end); true when
    /// the process's end was proven.
    bool shutdown() const;
    /// Kills the process group, reaps and settles it, then marks the client
    /// closed; true when the end was proven.
    bool force_stop() const;

private:
    explicit LanguageServerClient(std::shared_ptr<ClientInner> inner) : inner_(std::move(inner)) {}
    void start_tasks(UniqueFd server_stdin, UniqueFd server_stdout, UniqueFd server_stderr) const;
    void schedule_monitor() const;
    bool monitor_tick() const;
    bool reap_detached() const;
    void fail_all_pending() const;
    void emit_diagnostics(std::string const& session_id, std::string const& language_id, std::string const& uri,
                          std::optional<std::string> const& relative_path, std::optional<std::int64_t> version,
                          std::vector<Json> const& diagnostics) const;
    void handle_publish_diagnostics(Json const& params) const;
    Json server_request_answer(std::string const& method, Json const& params, Json const& id) const;
    /// Queues a message, waiting for room until the deadline: Closed when
    /// the queue is closed, Timeout when the deadline passed. written, when
    /// given, is told once the writer has written the message.
    ClientResult<void> queue(Json message, std::chrono::steady_clock::time_point deadline,
                             OneshotSender<bool> written = {}) const;
    ClientResult<void> notify_until(std::string const& method, Json params,
                                    std::chrono::steady_clock::time_point deadline) const;
    /// Queues "exit" and waits until the writer has written it, both until
    /// the deadline at most.
    ClientResult<void> send_exit(std::chrono::steady_clock::time_point deadline) const;

    std::shared_ptr<ClientInner> inner_;
};

/// The request id an answer carries: a JSON integer within 64 signed bits,
/// or a decimal string of one ("+12", "-3"); nothing for anything else.
std::optional<std::int64_t> rpc_numeric_id(Json const& id);

/// The process label of a server in clean-up logs: "language-server:{}".
std::string server_process_label(std::string_view server_id);

}  // namespace ravel::language_services
