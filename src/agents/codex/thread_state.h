// ThreadState: the bookkeeping of one Codex session's app-server thread,
// shared by the handle, the notification translation, the notification
// callable and the server-request tasks. Each member sits behind a lock of
// its own and every operation takes one lock at a time, except the approval
// delivery, which holds the delivery lock while it takes the receipts and
// the pending requests in turn.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agents/codex/jsonrpc.h"
#include "approval/decision_receipts.h"
#include "json/json.h"
#include "runtime/locked.h"

namespace ravel::agents::codex {

/// A pending app-server request: its method's kind, the JSON-RPC id to
/// answer and the item (or call) it concerns.
struct ServerRequestKind {
    enum class Type { CommandExecution, FileChange, McpElicitation, Permissions, LegacyExecCommand, LegacyApplyPatch,
                      ToolUserInput };
    Type type = Type::CommandExecution;
    jsonrpc::Id request_id;
    std::string item_id;

    bool operator==(ServerRequestKind const&) const = default;
};

/// The streamed output of one item between its start and its completion.
struct ItemBuffer {
    std::string text;
    std::optional<Json> item;  ///< the item as its "item/started" announced it
    bool flag = false;
};

/// A child agent thread of the session's thread.
struct ChildAgentState {
    std::string owner;                           ///< the agent path
    std::optional<std::string> terminal_status;  ///< none while it runs
};

/// Paths announced by one fileChange item, or why they cannot be read.
using FileChangePaths = std::expected<std::vector<std::string>, std::string>;

/// The per-session thread bookkeeping.
class ThreadState {
public:
    ThreadState() = default;
    ThreadState(ThreadState const&) = delete;
    ThreadState& operator=(ThreadState const&) = delete;

    std::optional<std::string> thread_id();
    void set_thread_id(std::string thread_id);
    /// Records the id as the root thread when none is recorded yet; the
    /// recorded id afterwards.
    std::string claim_thread_id(std::string const& thread_id);

    std::optional<std::string> current_turn();
    void set_current_turn(std::optional<std::string> turn);
    /// The turn/start reply named this turn: it becomes the current turn
    /// unless its completion was already translated (the notifications can
    /// overtake the reply's caller).
    void note_turn_accepted(std::string const& turn);
    /// A turn completed: no turn runs now; a later note_turn_accepted of the
    /// same turn is ignored.
    void complete_turn(std::optional<std::string> const& turn);

    std::optional<Json> start_params();
    void set_start_params(Json params);

    /// No turn in flight and every child agent finished.
    bool is_process_idle();

    void register_server_request(std::string const& request_id, ServerRequestKind kind);
    /// Removes and returns the pending request, so that it is answered once.
    std::optional<ServerRequestKind> take_server_request(std::string const& request_id);

    /// Creates the child, or gives a known one the new owner and clears its
    /// terminal status.
    void register_child_agent(std::string const& child_thread_id, std::string owner);
    /// Stores the status when the child is known and still running.
    bool mark_child_terminal(std::string const& child_thread_id, std::string status);
    std::optional<ChildAgentState> child_agent(std::string const& child_thread_id);

    /// Appends text to the item's buffer (created when missing).
    void append_item_text(std::string const& item_id, std::string_view text);
    std::optional<ItemBuffer> item_buffer(std::string const& item_id);
    /// Starts the item's buffer afresh: no text, the item as announced.
    void open_item_buffer(std::string const& item_id, Json item);
    /// Removes and returns the item's buffer.
    std::optional<ItemBuffer> take_item_buffer(std::string const& item_id);
    /// The item as its start announced it, when its buffer holds one.
    std::optional<Json> started_item(std::string const& item_id);

    /// Records the paths of fileChange items ("item/started"), forgets them at
    /// their "item/completed" and at the "turn/completed" of their thread.
    void observe_file_change_notification(std::string const& method, Json const& params);
    /// Takes the paths recorded for the item; its error text otherwise.
    FileChangePaths take_file_change_approval_paths(std::string const& thread_id, std::string const& item_id);

    std::uint64_t model_context_window() const { return model_context_window_.load(std::memory_order_relaxed); }
    void set_model_context_window(std::uint64_t tokens) { model_context_window_.store(tokens, std::memory_order_relaxed); }

    // The members the approval delivery works on directly.
    AsyncLocked<std::unordered_map<std::string, ServerRequestKind>> server_requests;
    AsyncLocked<std::monostate> approval_delivery_lock;
    AsyncLocked<DecisionReceipts> decision_receipts;
    AsyncLocked<std::map<std::string, Json>> rate_limit_windows;

private:
    AsyncLocked<std::optional<std::string>> thread_id_;
    struct TurnSlot {
        std::optional<std::string> current;
        std::optional<std::string> last_completed;
    };
    AsyncLocked<TurnSlot> current_turn_;
    PlainLocked<std::map<std::pair<std::string, std::string>, FileChangePaths>> file_change_paths_;
    AsyncLocked<std::optional<Json>> start_params_;
    AsyncLocked<std::unordered_map<std::string, ItemBuffer>> item_buffers_;
    AsyncLocked<std::map<std::string, ChildAgentState>> child_agents_;
    std::atomic<std::uint64_t> model_context_window_{0};
};

/// The sorted, duplicate-free paths (move destinations included) of a
/// fileChange item, or the first fault found.
FileChangePaths file_change_paths_from_item(Json const& item);

}  // namespace ravel::agents::codex
