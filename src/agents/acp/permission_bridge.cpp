/*
 * Answers an agent's permission requests, either by rule or by asking the user.
 * handle_permission_request first tries decide_automatically; when no rule answers, ask_user
 * stores a pending entry, emits the question and starts a time-out task. The entry ends through
 * the user's decision, the time-out, a cancellation or a withheld question. Whoever removes it
 * from pending_permissions under the state lock also sends the reply, so one question gets one
 * reply. sleepers_ only cuts the time-out task's wait short, and receipts_ remembers delivered
 * decisions. The policies are read without a lock and have to be set before the first request.
 */
#include "agents/acp/permission_bridge.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <thread>
#include <utility>
#include <variant>

#include "agents/acp/tool_rules.h"
#include "agents/child_reaping.h"
#include "agents/codex/approvals.h"
#include "agents/emission/session_events.h"
#include "agents/normalized_event.h"
#include "agents/session_channels.h"
#include "app_state/app_state.h"
#include "approval/approval_server_state.h"
#include "approval/auto_approval.h"
#include "approval/file_targets.h"
#include "approval/private_review.h"
#include "approval/worktree_guard.h"
#include "core/random.h"
#include "core/text.h"
#include "json/json.h"
#include "platform/shell.h"
#include "project_context/tools/internal_tools.h"
#include "runtime/task_pool.h"
#include "settings/project_context_hook.h"
#include "shell/command_registry.h"
#include "storage/orchestration_ownership.h"

namespace ravel::agents::acp {

namespace {

// The emitter at the end recognises these two names to hold back questions of managed sessions, so
// ask_user and emit_dismiss must send exactly these.
constexpr std::string_view kBridgeRequestEvent = "tool-approval-request";
constexpr std::string_view kBridgeDismissEvent = "tool-approval-dismiss";
constexpr std::string_view kBridgeInternalServerName = "ravelthorn_project_context";

std::string bridge_text_member(Json const& object, char const* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json bridge_copy_member(Json const& object, char const* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it != object.end() ? *it : Json(nullptr);
}

std::string bridge_mode_debug_form(std::optional<SessionMode> mode) {
    return mode ? "Some(" + std::string(session_mode_debug_name(*mode)) + ")" : std::string("None");
}

// Whether the URL is "http://127.0.0.1:{digits}/pc-mcp/{capability}" with a
// capability that is not empty and holds no further "/".
bool bridge_is_loopback_capability_url(std::string_view url) {
    constexpr std::string_view origin = "http://127.0.0.1:";
    constexpr std::string_view route = "/pc-mcp/";
    if (!starts_with(url, origin)) return false;
    std::string_view rest = url.substr(origin.size());
    auto at = rest.find(route);
    // Position 0 means that no port digits precede the route. With "8123/pc-mcp/abc" as the rest,
    // the route is found at 4, "8123" passes the digit test and "abc" is the capability;
    // "/pc-mcp/abc" and "8123/pc-mcp/abc/x" are refused.
    if (at == std::string_view::npos || at == 0) return false;
    for (char c : rest.substr(0, at))
        if (c < '0' || c > '9') return false;
    std::string_view capability = rest.substr(at + route.size());
    return !capability.empty() && capability.find('/') == std::string_view::npos;
}

}  // namespace

// The protocol nests the word twice: {"outcome": {"outcome": "selected", "optionId": "a"}}. An
// unset option id reads as "cancelled", which is also what a rejection becomes when the agent
// offered no fitting option.
Json Selection::to_outcome_json() const {
    Json outcome = Json::object();
    if (option_id) {
        outcome["outcome"] = "selected";
        outcome["optionId"] = *option_id;
    } else {
        outcome["outcome"] = "cancelled";
    }
    return Json{{"outcome", std::move(outcome)}};
}

// Looks through the whole list for the one-time kind before it accepts another kind of the same
// direction, so the agent's order doesn't matter: "allow_always" followed by "allow_once" picks
// the second. Kinds ending in "_always" are skipped, so a single answer never grants or refuses
// for good; a list with only "allow_always" gives none.
std::optional<std::string> select_option(std::vector<Json> const& options, bool allow) {
    std::string_view const exact = allow ? "allow_once" : "reject_once";
    std::string_view const prefix = allow ? "allow" : "reject";
    auto kind_of = [](Json const& option) -> std::optional<std::string> {
        if (!option.is_object()) return std::nullopt;
        auto it = option.find("kind");
        if (it == option.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    Json const* chosen = nullptr;
    for (auto const& option : options) {
        if (kind_of(option) == exact) {
            chosen = &option;
            break;
        }
    }
    if (!chosen) {
        for (auto const& option : options) {
            auto kind = kind_of(option);
            if (kind && starts_with(*kind, prefix) && !ends_with(*kind, "_always")) {
                chosen = &option;
                break;
            }
        }
    }
    if (!chosen) return std::nullopt;
    auto id = chosen->find("optionId");
    if (id == chosen->end() || !id->is_string()) return std::nullopt;
    return id->get<std::string>();
}

bool isolated_read_only_allows(std::string_view tool_name) { return approval::is_read_only_tool(tool_name); }

// Each condition has to hold, and any missing or oddly typed member means no. The server's name
// and URL are checked as well as the call, because the title alone proves nothing about where the
// tool lives.
bool is_internal_project_context_request(
    Json const& tool_call, std::optional<project_context::tools::bridge::InternalMcpServer> const& server,
    bool project_context_enabled) {
    if (!server || server->name != kBridgeInternalServerName) return false;
    if (!bridge_is_loopback_capability_url(server->url)) return false;
    if (!tool_call.is_object()) return false;
    auto title = tool_call.find("title");
    if (title == tool_call.end() || !title->is_string()) return false;
    std::string const& name = title->get_ref<std::string const&>();
    if (!project_context::tools::is_internal_tool(name)) return false;
    // The title is the agent's own wording: a call whose kind makes it a
    // shell command, an edit or a read is that tool, whatever it is called.
    if (map_tool_kind(bridge_text_member(tool_call, "kind"), name) != name) return false;
    return project_context_enabled;
}

// The bridge must be owned by a shared_ptr: ask_user calls shared_from_this, which throws when
// there is no such owner.
std::shared_ptr<AcpPermissionBridge> AcpPermissionBridge::create(AcpPermissionBridgeParts parts) {
    return std::shared_ptr<AcpPermissionBridge>(new AcpPermissionBridge(std::move(parts)));
}

AcpPermissionBridge::AcpPermissionBridge(AcpPermissionBridgeParts parts)
    : parts_(std::move(parts)), receipts_(DecisionReceipts{}) {}

AcpPermissionBridge::~AcpPermissionBridge() = default;

void AcpPermissionBridge::with_managed_policy(ManagedToolPolicy policy) { managed_policy_ = std::move(policy); }

// In a private review both values are required; while either is unset, decide_automatically
// refuses each call.
void AcpPermissionBridge::with_private_review_policy(std::string snapshot_root, PrivateReviewGitScope scope) {
    review_root_ = std::move(snapshot_root);
    review_scope_ = std::move(scope);
}

// Applies to questions asked afterwards, since ask_user copies the value into the time-out task.
void AcpPermissionBridge::set_permission_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

void AcpPermissionBridge::handle_permission_request(RpcId id, Json params) {
    Json const tool_call = bridge_copy_member(params, "toolCall");
    std::string const tool_name =
        map_tool_kind(bridge_text_member(tool_call, "kind"), bridge_text_member(tool_call, "title"));
    std::vector<Json> options;
    if (Json offered = bridge_copy_member(params, "options"); offered.is_array())
        for (auto& option : offered) options.push_back(std::move(option));
    // The four keys are present in each case, null where the agent left them out, and the policies
    // and the user's question get this same object: {"title": "ls", "kind": "execute", "rawInput":
    // null, "locations": null}.
    Json tool_input = Json::object();
    for (char const* key : {"title", "kind", "rawInput", "locations"}) tool_input[key] = bridge_copy_member(tool_call, key);

    if (auto decided = decide_automatically(tool_call, tool_name, options, tool_input)) {
        answer(id, options, *decided);
        return;
    }
    ask_user(std::move(id), std::move(options), tool_name, std::move(tool_input));
}

// The first rule with an answer wins, and none means that the user is asked. The order carries the
// meaning: private review, managed policy, response-only and isolated sessions come before any
// approval by internal tool or mode, so a permissive mode can't override them.
std::optional<AcpPermissionBridge::AutoAnswer> AcpPermissionBridge::decide_automatically(
    Json const& tool_call, std::string const& tool_name, std::vector<Json> const& options, Json const& tool_input) {
    std::string const& sid = parts_.session_id;
    if (parts_.private_review) {
        std::optional<std::string> refusal;
        if (!review_root_) {
            refusal = "Private review snapshot root is unavailable";
        } else if (!review_scope_) {
            refusal = "Private review Git scope is unavailable";
        } else {
            // The result is the reason for a refusal, so none means allowed. Either way the answer
            // is final here: a private review reaches neither the later rules nor the user.
            refusal = approval::evaluate_private_review_tool_with_cwd(tool_name, &tool_input, *review_root_,
                                                                      *review_scope_, std::nullopt);
        }
        if (!refusal) {
            spdlog::info("[acp {}] private review allowing {}", sid, tool_name);
            return AutoAnswer::Allow;
        }
        spdlog::warn("[acp {}] private review denying {}: {}", sid, tool_name, *refusal);
        return AutoAnswer::Reject;
    }

    // A policy error rejects the call. A decision that is neither a denial nor an allowance falls
    // through to the ordinary rules below.
    if (managed_policy_) {
        ManagedToolDecision decision = managed_policy_(sid, tool_name, tool_input);
        if (!decision) {
            spdlog::warn("[acp {}] managed permission policy unavailable: {}", sid, decision.error());
            return AutoAnswer::Reject;
        }
        if (auto* denied = std::get_if<ManagedToolDenied>(&*decision)) {
            spdlog::warn("[acp {}] managed permission denied for {}: {}", sid, tool_name, denied->reason);
            return AutoAnswer::Reject;
        }
        if (auto* allowed = std::get_if<ManagedToolAllowed>(&*decision)) {
            // An allowance holds only while its lease has time left for the reply; once that is
            // over, the call is rejected although the policy had allowed it.
            if (auto in_time = ensure_response_deadline(allowed->lease); !in_time) {
                spdlog::warn("[acp {}] managed permission expired for {}: {}", sid, tool_name, in_time.error());
                return AutoAnswer::Reject;
            }
            return AutoAnswer::Allow;
        }
    }

    // With nothing to select, even a user's approval would be sent as "cancelled", so no question
    // is asked.
    if (options.empty()) {
        spdlog::warn("[acp {}] permission request with empty options — answering cancelled", sid);
        return AutoAnswer::Cancelled;
    }

    if (parts_.approval_state && parts_.approval_state->is_response_only(sid)) {
        spdlog::info("[acp {}] rejecting {} for response-only turn", sid, tool_name);
        return AutoAnswer::Reject;
    }

    bool isolated = false;
    approval::DecidingModes modes;
    std::optional<project_context::tools::bridge::InternalMcpServer> server;
    {
        // Copies what the rules need in one go and releases the lock before they run, because they
        // log, read application state and load patterns.
        auto state = parts_.state->lock();
        isolated = state->isolated_read_only;
        modes.current = state->session_mode;
        modes.chosen = state->mode_before_agent_switch;
        server = state->internal_mcp_server;
    }
    std::optional<SessionMode> const mode = modes.current;

    if (isolated) {
        if (isolated_read_only_allows(tool_name)) {
            spdlog::info("[acp {}] isolated read-only helper allowing {}", sid, tool_name);
            return AutoAnswer::Allow;
        }
        spdlog::warn("[acp {}] isolated read-only helper denying {}", sid, tool_name);
        return AutoAnswer::Reject;
    }

    // The server test comes first, so application state is consulted only when an internal server
    // was recorded for this session.
    if (server && is_internal_project_context_request(tool_call, server, project_context_enabled())) {
        spdlog::info("[acp {}] auto-approving internal Project Context tool {}", sid,
                     bridge_text_member(tool_call, "title"));
        return AutoAnswer::Allow;
    }

    // Must stay ahead of the mode check, or a mode that approves shell commands would let a
    // guarded one through. The guard itself only rejects or has no say.
    if (auto guarded = worktree_guard_answer(tool_call, tool_name)) return guarded;

    approval::TargetPlacement const targets =
        approval::place_file_targets(tool_name, &tool_input, working_directory(), approval::agent_home_directory());
    if (approval::mode_approves_call(tool_name, modes, targets)) {
        spdlog::info("[acp {}] auto-approving {} (mode {})", sid, tool_name, bridge_mode_debug_form(mode));
        return AutoAnswer::Allow;
    }
    // Changes nothing in the decision; it logs why the user is asked although the mode alone would
    // have approved the tool.
    if (targets == approval::TargetPlacement::Outside && approval::evaluate_auto_approval(tool_name, mode))
        spdlog::info("[acp {}] asking for {}: it targets a path outside the session's working directory", sid,
                     tool_name);
    return std::nullopt;
}

std::optional<std::filesystem::path> AcpPermissionBridge::working_directory() {
    if (!parts_.approval_state) return std::nullopt;
    auto app = parts_.approval_state->app_handle();
    if (!app) return std::nullopt;
    auto app_state = app->shell.state<AppState>();
    if (!app_state) return std::nullopt;
    return app_state->live_session_working_directory(parts_.session_id);
}

// Applies to shell commands of sessions that run in a worktree. Anything missing on the way
// (command, application, session, patterns) gives none, which leaves the call to the next rules
// and does not approve it.
std::optional<AcpPermissionBridge::AutoAnswer> AcpPermissionBridge::worktree_guard_answer(Json const& tool_call,
                                                                                         std::string const& tool_name) {
    if (tool_name != "Bash" && tool_name != "Monitor") return std::nullopt;
    auto command = approval::extract_acp_command(tool_call);
    if (!command || !parts_.approval_state) return std::nullopt;
    auto app = parts_.approval_state->app_handle();
    if (!app) return std::nullopt;
    auto app_state = app->shell.state<AppState>();
    if (!app_state) return std::nullopt;
    std::optional<std::string> project_path;
    {
        auto sessions = app_state->sessions.lock();
        // The worktree path is only the condition; the patterns come from the project's own path.
        // It is copied out so that the session lock is free again before they are loaded.
        if (auto it = sessions->find(parts_.session_id); it != sessions->end() && it->second.worktree_path)
            project_path = it->second.project_path;
    }
    if (!project_path) return std::nullopt;
    auto patterns = approval::load_guard_patterns(*project_path);
    if (patterns.empty()) return std::nullopt;
    auto refusal = approval::worktree_guard_decision(*command, patterns, *project_path);
    if (!refusal) return std::nullopt;
    spdlog::warn("[acp {}] worktree deploy guard denying {}: {}", parts_.session_id, tool_name, *refusal);
    emit_notice(*refusal);
    return AutoAnswer::Reject;
}

bool AcpPermissionBridge::project_context_enabled() {
    if (!parts_.approval_state) return false;
    auto app = parts_.approval_state->app_handle();
    if (!app) return false;
    auto app_state = app->shell.state<AppState>();
    return app_state && app_state->project_context_manager && app_state->project_context_manager->is_enabled();
}

// Used by the automatic, withheld, timed-out and cancelled paths. Allow and Reject still depend on
// the offered options: a Reject without a one-time reject option goes out as "cancelled".
void AcpPermissionBridge::answer(RpcId const& id, std::vector<Json> const& options, AutoAnswer how) {
    Selection selection;
    if (how != AutoAnswer::Cancelled) selection.option_id = select_option(options, how == AutoAnswer::Allow);
    // A closed transport only means the agent is gone.
    (void)parts_.client.respond(id, selection.to_outcome_json());
}

void AcpPermissionBridge::ask_user(RpcId id, std::vector<Json> options, std::string const& tool_name,
                                   Json tool_input) {
    // This id, not the agent's request id, links the pending entry, the sleeper, the question and
    // the later decision.
    std::string const approval_id = uuid_v4();
    // The sleeper first: whoever takes the entry from now on also ends the
    // time-out task's sleep, even before that task has started.
    {
        std::lock_guard lock(sleepers_mutex_);
        sleepers_.insert(approval_id);
    }
    {
        // Stored before the question is emitted, so even an immediate decision finds its entry.
        auto state = parts_.state->lock();
        state->pending_permissions.insert_or_assign(
            approval_id, PendingPermission{id, options, std::chrono::steady_clock::now()});
    }
    Json const payload =
        codex::ApprovalRequest{approval_id, parts_.session_id, tool_name, std::move(tool_input)}.to_json();
    // Without an emitter nobody can see the question: it counts as withheld.
    bool const withheld = parts_.emitter ? parts_.emitter(std::string(kBridgeRequestEvent), payload) : true;
    // No time-out task has been started yet, so the question is settled here. The entry may
    // already be gone through a concurrent cancellation; then that path has replied and nothing
    // more is sent.
    if (withheld) {
        std::optional<PendingPermission> taken;
        {
            auto state = parts_.state->lock();
            if (auto it = state->pending_permissions.find(approval_id); it != state->pending_permissions.end()) {
                taken = std::move(it->second);
                state->pending_permissions.erase(it);
            }
        }
        wake_time_out(approval_id);
        if (taken) answer(taken->request_id, taken->options, AutoAnswer::Reject);
        return;
    }
    // Holding self keeps the bridge alive until the task ends, even if its other owners let go
    // during the wait.
    auto task = [self = shared_from_this(), approval_id, timeout = timeout_] { self->run_time_out(approval_id, timeout); };
    if (parts_.pool)
        parts_.pool->spawn(std::move(task));
    else
        std::thread(std::move(task)).detach();
}

void AcpPermissionBridge::run_time_out(std::string const& approval_id, std::chrono::milliseconds timeout) {
    {
        std::unique_lock lock(sleepers_mutex_);
        // The wait ends when the time is up or the id has left sleepers_. As the predicate is
        // tested before sleeping, a wake-up sent before this task began is not lost. The result is
        // ignored: the pending entry below decides whether this really was a time-out.
        sleepers_cv_.wait_for(lock, timeout, [&] { return !sleepers_.contains(approval_id); });
        sleepers_.erase(approval_id);
    }
    std::optional<PendingPermission> taken;
    {
        auto state = parts_.state->lock();
        if (auto it = state->pending_permissions.find(approval_id); it != state->pending_permissions.end()) {
            taken = std::move(it->second);
            state->pending_permissions.erase(it);
        }
    }
    // No entry means that a decision or a cancellation came first, so neither a reply nor a notice
    // is due.
    if (!taken) return;
    spdlog::warn("[acp {}] permission {} timed out after {} — rejecting", parts_.session_id, approval_id,
                 duration_debug_text(timeout));
    answer(taken->request_id, taken->options, AutoAnswer::Reject);
    emit_dismiss(approval_id);
    emit_notice(std::string(kTimeoutNotice));
}

// A second call for the same id finds nothing and returns. All time-out tasks share one condition
// variable, so each is notified and goes back to sleep unless its own id is gone.
void AcpPermissionBridge::wake_time_out(std::string const& approval_id) {
    {
        std::lock_guard lock(sleepers_mutex_);
        if (sleepers_.erase(approval_id) == 0) return;
    }
    sleepers_cv_.notify_all();
}

void AcpPermissionBridge::cancel_all_pending() {
    std::map<std::string, PendingPermission> taken;
    {
        // The swap empties the map in one step, so no other path can take these entries, and the
        // replies go out without the state lock. A question stored after the swap stays pending.
        auto state = parts_.state->lock();
        taken.swap(state->pending_permissions);
    }
    for (auto const& [approval_id, pending] : taken) {
        wake_time_out(approval_id);
        answer(pending.request_id, pending.options, AutoAnswer::Cancelled);
        emit_dismiss(approval_id);
    }
}

AgentResult<bool> AcpPermissionBridge::respond_to_approval(std::string const& approval_id, bool approved,
                                                           std::optional<Json>) {
    return respond(approval_id, approved);
}

// True means delivered, now or earlier; false means that no question with this id is pending, for
// example after a time-out. Approving "x" twice sends one reply and returns true both times;
// denying "x" afterwards is an error, since the first decision already went out.
AgentResult<bool> AcpPermissionBridge::respond(std::string const& approval_id, bool approved) {
    Json const decision{{"approved", approved}};
    bool delivered = false;
    {
        // Held through the send and the record, so two simultaneous decisions for one id can't
        // both count as new. The order is receipts first, then state; code that needs both locks
        // must keep it to avoid a deadlock.
        auto receipts = receipts_.lock();
        switch (receipts->check(approval_id, decision)) {
        case ReceiptCheck::Duplicate:
            return true;
        case ReceiptCheck::Conflict:
            return std::unexpected(AgentError::protocol(
                fmt::format("approval {} was already delivered with a different decision", approval_id)));
        case ReceiptCheck::New:
            break;
        }
        // Kept while the reply is sent, so the time-out and a cancellation can't take the entry
        // and reply a second time.
        auto state = parts_.state->lock();
        auto it = state->pending_permissions.find(approval_id);
        if (it == state->pending_permissions.end()) return false;
        Selection const selection{select_option(it->second.options, approved)};
        auto sent = parts_.client.respond(it->second.request_id, selection.to_outcome_json());
        // A failed send leaves the entry and the receipts as they were, so the decision can be
        // tried again and the time-out still applies.
        if (!sent) {
            spdlog::warn("[acp {}] permission reply for {} failed: {}", parts_.session_id, approval_id,
                         sent.error().message());
            return std::unexpected(AgentError::send_failed(fmt::format(
                "OpenCode approval {} was not accepted by the provider channel: {}", approval_id, sent.error().message())));
        }
        state->pending_permissions.erase(it);
        receipts->record(approval_id, decision);
        delivered = true;
    }
    // Called after both locks are released; the sleepers' mutex is not taken together with the
    // state lock elsewhere in this class either.
    wake_time_out(approval_id);
    return delivered;
}

void AcpPermissionBridge::emit_notice(std::string const& text) {
    if (!parts_.emitter) return;
    NormalizedEvent const event{parts_.agent_id, parts_.session_id, event::SessionNotice{text}};
    (void)parts_.emitter(chat_channel(parts_.agent_id, parts_.session_id), to_json(event));
}

bool AcpPermissionBridge::emit_dismiss(std::string const& approval_id) {
    if (!parts_.emitter) return true;
    Json payload = Json::object();
    payload["requestId"] = approval_id;
    payload["wexelSessionId"] = parts_.session_id;
    return parts_.emitter(std::string(kBridgeDismissEvent), payload);
}

// The returned flag tells ask_user whether the question was withheld. For a managed session, or
// when its ownership can't be determined, question and dismissal are dropped with true, which
// makes ask_user reject at once. Other events, such as chat notices, skip the ownership check.
BridgeEventEmitter make_bridge_event_emitter(AppHandle const& app, std::string session_id) {
    return [app, session_id = std::move(session_id)](std::string const& event_name, Json const& payload) -> bool {
        if (event_name == kBridgeRequestEvent || event_name == kBridgeDismissEvent) {
            auto state = app.shell.state<AppState>();
            std::expected<bool, std::string> managed =
                state && state->db ? is_orchestration_managed_session_id(*state->db, session_id)
                                   : std::expected<bool, std::string>(
                                         std::unexpected(std::string("Ravelthorn app state is unavailable")));
            if (!managed) {
                spdlog::warn("[acp {}] suppressed {}: managed ownership unavailable: {}", session_id, event_name,
                             managed.error());
                return true;
            }
            if (*managed) return true;
        }
        auto emitted = emit_session_event(app, event_name, payload);
        // A failed emission counts as not withheld: the question stays pending until a decision, a
        // cancellation or the time-out ends it.
        if (!emitted) {
            spdlog::warn("[acp] failed to emit {}: {}", event_name, emitted.error());
            return false;
        }
        return *emitted;
    };
}

// Application state and evaluator are looked up at each call, so an evaluator registered after the
// bridge was built is still used. Without one, the fallback decides from the session id and the
// state alone.
ManagedToolPolicy make_managed_tool_policy(AppHandle const& app) {
    return [app](std::string const& session_id, std::string const& tool_name,
                 std::optional<Json> const& tool_input) -> ManagedToolDecision {
        auto state = app.shell.state<AppState>();
        if (!state) return std::unexpected(std::string("Ravelthorn app state is unavailable"));
        if (auto evaluator = app.shell.state<ManagedToolPermissionEvaluator>())
            return evaluator->evaluate_managed_tool_permission(session_id, tool_name, tool_input, *state);
        return evaluate_without_orchestration_runtime(session_id, *state);
    };
}

// Sets the policies before it hands the bridge out, so no request can arrive ahead of them.
// Without application state approval_state is null; the response-only check, the worktree guard
// and the Project Context approval then do not apply, and the working directory is unknown.
std::shared_ptr<AcpPermissionBridge> make_session_permission_bridge(AppHandle const& app, SessionBridgeSetup setup) {
    auto app_state = app.shell.state<AppState>();
    AcpPermissionBridgeParts parts{.session_id = setup.session_id,
                                   .agent_id = setup.agent_id,
                                   .state = std::move(setup.state),
                                   .client = std::move(setup.client)};
    parts.emitter = make_bridge_event_emitter(app, setup.session_id);
    parts.approval_state = app_state ? app_state->approval_state : nullptr;
    // A plain pointer without ownership, so the pool has to outlive the bridge.
    parts.pool = &app.pool;
    parts.private_review = setup.private_review;
    auto bridge = AcpPermissionBridge::create(std::move(parts));
    bridge->with_managed_policy(make_managed_tool_policy(app));
    if (setup.review_snapshot_root && setup.review_scope)
        bridge->with_private_review_policy(std::move(*setup.review_snapshot_root), std::move(*setup.review_scope));
    return bridge;
}

}  // namespace ravel::agents::acp
