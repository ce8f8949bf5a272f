/*
 * Sorts the app-server's requests by method name and then through a chain of checks: the program's
 * own tools, the Team rules, the user. After classification a request is looked up in the
 * ThreadState by its request_id, and the entry there decides who may answer: the path that takes
 * it out sends the reply. Replies from the pool tasks go through the ClientSlot, which stays
 * locked during the send. A prompt left open for the user ends in deliver_codex_approval, which
 * lets one delivery run at a time and keeps a receipt of each decision sent.
 */
#include "agents/codex/server_requests.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/codex/emission.h"
#include "agents/codex/json_members.h"
#include "agents/emission/event_tap.h"
#include "agents/emission/session_events.h"
#include "app_state/app_state.h"
#include "core/random.h"
#include "core/time_format.h"
#include "platform/shell.h"
#include "runtime/task_pool.h"
#include "settings/project_context_hook.h"
#include "shell/command_registry.h"
#include "storage/team_events.h"

namespace ravel::agents::codex {

namespace {

// Used twice for one prompt, for the front end's event and for the tap, so both carry the same
// name.
constexpr std::string_view kApprovalEvent = "tool-approval-request";

// Runs send with the session's client while holding the slot; false when the
// slot holds no live client (nothing was sent).
template <class Send>
bool with_slot_client(ClientSlot& slot, Send&& send) {
    // The guard lives until the return, so the send happens under the slot's lock and other tasks
    // replying through this slot wait for it.
    auto guard = slot.lock();
    if (!guard->has_value()) return false;
    // The slot holds a weak reference. Locking it keeps the client alive for the length of the
    // send, or shows that it is already gone.
    auto client = (*guard)->lock();
    if (!client) return false;
    // The true that follows means that send ran, not that the reply got through; a failed send is
    // the callback's to report.
    send(*client);
    return true;
}

jsonrpc::RpcError rpc_error(std::int32_t code, std::string message) {
    return jsonrpc::RpcError{code, std::move(message), std::nullopt};
}

void answer_token_refresh(AppHandle const& app, std::string const& session_id, ClientSlot& slot,
                          jsonrpc::Id const& id, Json const& params) {
    // A missing account id stays empty in the event, while a missing reason is filled in as
    // "unauthorized".
    event::AuthTokenRefreshRequested refresh{string_member(params, "previousAccountId"),
                                             string_member(params, "reason").value_or("unauthorized")};
    // The event goes out before the reply, so it is emitted even when the slot holds no client to
    // take the error.
    emit_event_for(app, codex_event(session_id, std::move(refresh)));
    with_slot_client(slot, [&](CodexClient& client) {
        (void)client.respond_error(
            id, rpc_error(-32603,
                          "Ravelthorn cannot refresh ChatGPT tokens yet — please run `codex login` in a terminal and "
                          "reopen the session"));
    });
}

void answer_dynamic_tool_call(AppHandle const& app, std::string const& session_id, ClientSlot& slot,
                              jsonrpc::Id const& id, Json const& params) {
    // The "?" keeps the event and the refusal text readable when the request names no tool.
    std::string const tool = string_member(params, "tool").value_or("?");
    std::optional<std::string> const ns = string_member(params, "namespace");
    emit_event_for(app, codex_event(session_id, event::DynamicToolCallDenied{tool, ns}));
    with_slot_client(slot, [&](CodexClient& client) {
        // The namespace is joined with a dot when there is one: namespace "files" and tool "read"
        // give 'files.read', and without a namespace the text says just 'read'.
        std::string text = fmt::format(
            "Ravelthorn does not implement client-side dynamic tool execution. The tool '{}{}' was not run.",
            ns ? *ns + "." : std::string(), tool);
        Json item = Json::object();
        item["type"] = "inputText";
        item["text"] = std::move(text);
        // The refusal is an ordinary result with success set to false, not a JSON-RPC error, so
        // its text travels as the output of the tool call.
        Json result = Json::object();
        result["success"] = false;
        result["contentItems"] = Json::array({std::move(item)});
        (void)client.respond(id, std::move(result));
    });
}

// A missing AppState or a missing manager counts as disabled, so callers may pass null.
bool project_context_enabled(AppState* state) {
    return state && state->project_context_manager && state->project_context_manager->is_enabled();
}

}  // namespace

ServerRequestHandler make_server_request_handler(AppHandle app, std::string session_id,
                                                 std::shared_ptr<ThreadState> thread_state,
                                                 std::shared_ptr<ClientSlot> client_slot,
                                                 std::optional<InternalToolGate> gate) {
    // The gate sits behind a shared pointer so that the handler and its tasks copy a pointer and
    // not the gate. It is const because several tasks may read it at once.
    auto shared_gate = std::make_shared<std::optional<InternalToolGate> const>(std::move(gate));
    return [app, session_id = std::move(session_id), thread_state = std::move(thread_state),
            client_slot = std::move(client_slot),
            shared_gate = std::move(shared_gate)](jsonrpc::Id id, std::string const& method, Json params) {
        // The task outlives this call, and method is a reference to the caller's string, so the
        // task holds its own copies. The shared pointers keep the thread state and the slot alive
        // until it ends.
        app.pool.spawn([app, session_id, thread_state, client_slot, shared_gate, id = std::move(id), method,
                        params = std::move(params)]() mutable {
            // Moving params out is why the lambda is mutable: in a const closure the move would
            // turn into a copy.
            handle_server_request(app, session_id, *thread_state, *client_slot, *shared_gate, id, method,
                                  std::move(params));
        });
    };
}

void handle_server_request(AppHandle const& app, std::string const& session_id, ThreadState& thread_state,
                           ClientSlot& client_slot, std::optional<InternalToolGate> const& gate, jsonrpc::Id const& id,
                           std::string const& method, Json params) {
    // These two methods return before classification, so they are answered directly by the wire id
    // and do not pass through the approval steps below.
    if (method == "account/chatgptAuthTokens/refresh") return answer_token_refresh(app, session_id, client_slot, id, params);
    if (method == "item/tool/call") return answer_dynamic_tool_call(app, session_id, client_slot, id, params);

    spdlog::info("[codex {} server-request] received method=`{}`", session_id, method);
    // May be null. The gate and the Team rules are then skipped, and the request can still reach
    // the user's prompt.
    std::shared_ptr<AppState> state = app.shell.state<AppState>();
    // The gate serves only sessions that are no Team workers.
    bool const gate_usable = gate && state && !strict_team_file_approval(app, session_id, {}).has_value();
    bool const pc_enabled = project_context_enabled(state.get());
    // The tool is looked for at the top of params first and then inside a nested "action" object,
    // since requests may carry it in either place.
    std::optional<RequestedToolIdentity> identity = RequestedToolIdentity::read(params);
    if (!identity) {
        if (Json const* action = member(params, "action")) identity = RequestedToolIdentity::read(*action);
    }
    // The order of the tests matters: gate_usable proves that gate holds a value, and identity is
    // tested before it is dereferenced.
    bool const internal_call = gate_usable && identity && gate->accepts(session_id, *identity, pc_enabled);

    // Classification comes before the internal call is allowed, because the answer is built from
    // the request_id it yields. An unknown method is therefore refused even when the gate accepted
    // the tool.
    std::optional<ApprovalRequest> request = classify_server_request(thread_state, session_id, id, method, params);
    if (!request) {
        spdlog::warn("[codex {} server-request] unknown method `{}` — replying -32601", session_id, method);
        with_slot_client(client_slot, [&](CodexClient& client) {
            // -32601 is the JSON-RPC code for an unknown method. Replying with it ends the
            // request, where silence would leave the app-server waiting.
            if (auto sent = client.respond_error(id, rpc_error(-32601, fmt::format("method not found: {}", method)));
                !sent) {
                spdlog::error("[codex {} server-request] respond_error for unknown method failed: {}", session_id,
                              sent.error().debug());
            }
        });
        return;
    }

    if (internal_call) {
        // When no answer can be built the call is not refused here: it falls through to the Team
        // rules and the prompt like any other request.
        if (auto answer = build_response_for(thread_state, request->request_id, ApprovalDecision::Accept)) {
            spdlog::info("[codex {} server-request] auto-allowed internal Project Context tool `{}` method=`{}` (no modal)",
                         session_id, identity->tool, method);
            bool const had_client = with_slot_client(client_slot, [&](CodexClient& client) {
                if (auto sent = client.respond(answer->id, std::move(answer->result)); !sent) {
                    spdlog::error("[codex {} server-request] auto-allow respond failed for tool `{}`: {}", session_id,
                                  identity->tool, sent.error().debug());
                }
            });
            // False means that the callback did not run at all. A send that was tried and failed
            // is logged inside it, so the two failures have separate messages.
            if (!had_client) {
                spdlog::error("[codex {} server-request] auto-allow for tool `{}` had no client to respond on",
                              session_id, identity->tool);
            }
            return;
        }
    }

    std::string const approval_id = request->request_id;
    std::string const tool = request->tool_name;
    if (state) {
        // The Team rules come before any prompt is emitted, so a request they decide does not
        // reach the user. Without a resolution the request goes on to the front end.
        if (auto resolution = resolve_strict_team_approval(app, session_id, *request)) {
            answer_strict_team_approval(app, session_id, thread_state, client_slot, id, approval_id, tool, *resolution);
            return;
        }
    }

    Json const payload = request->to_json();
    // Three outcomes follow: an error means the event was not delivered, true means it was
    // consumed and no prompt will appear, and false means it went out and the user will decide.
    auto emitted = emit_session_event(app, kApprovalEvent, payload);
    if (!emitted) {
        spdlog::error(
            "[codex {} server-request] emit failed for request_id={} tool={} method=`{}`: {} — unblocking Codex with "
            "-32603",
            session_id, approval_id, tool, method, emitted.error());
        // Whoever takes the pending request answers it; when it is already
        // gone its answer was sent and a second one must not follow.
        if (thread_state.take_server_request(approval_id)) {
            with_slot_client(client_slot, [&](CodexClient& client) {
                auto sent = client.respond_error(
                    id, rpc_error(-32603, fmt::format("Ravelthorn lost the approval event for `{}` (could not deliver "
                                                      "tool-approval-request to the UI). Please retry.",
                                                      method)));
                if (!sent)
                    spdlog::error("[codex {} server-request] respond_error also failed: {}", session_id,
                                  sent.error().debug());
            });
        }
        // Emitted whether or not an error reply was sent above, so that the session shows why no
        // prompt appeared.
        emit_event_for(app, codex_event(session_id,
                                        event::ProcessError{fmt::format(
                                            "Ravelthorn couldn't show an approval prompt for `{}`. The Codex turn was "
                                            "rolled back — please try again.",
                                            method)}));
        return;
    }
    if (*emitted) {
        spdlog::info(
            "[codex {} server-request] consumed tool-approval-request request_id={} tool={} method=`{}` "
            "(managed/private review — no modal, declining to unblock the turn)",
            session_id, approval_id, tool, method);
        // No decision will come from a front end for a consumed event, so the request is taken and
        // declined here; left pending, it would hold up the turn.
        auto taken = thread_state.take_server_request(approval_id);
        // An entry that is already gone was taken by another path, which owns the reply.
        if (!taken) return;
        with_slot_client(client_slot, [&](CodexClient& client) {
            ApprovalResponse decline = build_response(*taken, ApprovalDecision::Decline, std::nullopt);
            if (auto sent = client.respond(decline.id, std::move(decline.result)); !sent) {
                spdlog::error("[codex {} server-request] fail-closed decline for consumed request_id={} failed: {}",
                              session_id, approval_id, sent.error().debug());
            }
        });
        return;
    }
    // Reached when the event went out unconsumed. The request stays pending in thread_state, where
    // deliver_codex_approval finds it by its request_id.
    tap_agent_event(app.shell, kApprovalEvent, payload);
    spdlog::info("[codex {} server-request] emitted tool-approval-request request_id={} tool={} method=`{}`",
                 session_id, approval_id, tool, method);
}

void answer_strict_team_approval(AppHandle const& app, std::string const& session_id, ThreadState& thread_state,
                                 ClientSlot& client_slot, jsonrpc::Id const& received_id,
                                 std::string const& approval_id, std::string const& tool_name,
                                 StrictTeamApprovalResolution const& resolution) {
    // The reply to Codex is sent first and the bookkeeping follows, so the database does not hold
    // up the turn. The Team event is recorded even when no reply could be sent.
    bool const allowed = resolution.decision.allowed;
    auto answer = build_response_for(thread_state, approval_id,
                                      allowed ? ApprovalDecision::Accept : ApprovalDecision::Decline);
    if (!answer) {
        spdlog::error("[codex {} team approval] pending request {} disappeared; replying with -32603", session_id,
                      approval_id);
        // The wire id normally comes from the pending entry. With that entry gone, received_id,
        // kept from the incoming request, is what lets the error reach the right call.
        with_slot_client(client_slot, [&](CodexClient& client) {
            (void)client.respond_error(received_id, rpc_error(-32603, "Team STRICT approval state was lost"));
        });
    } else {
        bool const had_client = with_slot_client(client_slot, [&](CodexClient& client) {
            if (auto sent = client.respond(answer->id, std::move(answer->result)); !sent)
                spdlog::error("[codex {} team approval] response failed: {}", session_id, sent.error().debug());
        });
        if (!had_client)
            spdlog::error("[codex {} team approval] no client available to send the STRICT decision", session_id);
    }

    std::string const& run_id = resolution.decision.run_id;
    std::string const kind = allowed ? "approval_auto_allowed" : "approval_auto_denied";
    // Taken once, so that the database row and the emitted event carry the same time.
    std::int64_t const ts = unix_millis();
    std::string const payload = strict_team_approval_payload(tool_name, resolution);
    std::shared_ptr<AppState> state = app.shell.state<AppState>();
    // The result is dropped on purpose: the reply has already gone out, so a failed insert changes
    // neither the decision nor the event below.
    if (state && state->db)
        (void)storage::insert_team_event(*state->db, storage::new_team_event_id(), run_id, ts, kind, session_id, payload);
    Json team_event = Json::object();
    team_event["runId"] = run_id;
    team_event["ts"] = ts;
    team_event["kind"] = kind;
    team_event["actorSessionId"] = session_id;
    // The payload is put in as a string, the same text as in the database row, and not as a nested
    // object.
    team_event["payload"] = payload;
    (void)app.shell.try_emit("team:event", team_event);

    auto link = app.shell.state<CodexTeamLink>();
    if (!allowed && link) {
        // The prefix of the reason picks the case: "STALE_BASE: file changed" pauses the run and
        // then queues the note, while "outside scope" goes straight to the note.
        if (resolution.decision.reason.starts_with("STALE_BASE:")) {
            // Without a snapshot the run's stored status is left alone and no "team:state" event
            // is emitted, so both change together or not at all.
            if (auto snapshot = link->pause_run_for_stale_base(run_id)) {
                if (state && state->db) (void)storage::update_team_run_status(*state->db, run_id, "interrupted", std::nullopt);
                (void)app.shell.try_emit("team:state", *snapshot);
            }
        }
        // Stays false when the session belongs to no run as a member, which leads to the same
        // warning as a note that was turned down.
        bool queued = false;
        if (auto member_run = link->run_id_for_member(session_id))
            queued = link->queue_member_note(*member_run, session_id,
                                             strict_approval_correction_note(resolution.decision.reason));
        if (!queued)
            spdlog::warn("[codex {} team approval] denial correction could not be queued for the next turn boundary",
                         session_id);
    }
    spdlog::info("[codex {} team approval] {} {} request {} ({})", session_id, allowed ? "allowed" : "denied",
                 tool_name, approval_id, resolution.classification);
}

AgentResult<bool> deliver_codex_approval(ThreadState& thread_state, CodexClient& client,
                                         std::string const& request_id, bool approved, std::optional<Json> answer) {
    ApprovalDecision const decision = approved ? ApprovalDecision::Accept : ApprovalDecision::Decline;
    // The receipt holds the content beside the decision, so two accepts with different answers are
    // different receipts. An approval without an answer has "accept" and an empty content.
    Json receipt = Json::object();
    receipt["decision"] = approved ? "accept" : "decline";
    receipt["content"] = answer ? *answer : Json();
    // Held until the return. Without it two deliveries of one request could both pass the receipt
    // check before either had recorded its decision.
    auto delivery = thread_state.approval_delivery_lock.lock();
    ReceiptCheck const check = thread_state.decision_receipts.lock()->check(request_id, receipt);
    // A repeated delivery reports success without sending a second reply.
    if (check == ReceiptCheck::Duplicate) return true;
    if (check == ReceiptCheck::Conflict)
        return std::unexpected(
            AgentError::protocol(fmt::format("approval {} was already delivered with a different decision", request_id)));
    {
        // The map stays locked from the lookup to the erase, so the iterator remains valid and no
        // other path can remove the entry while its reply is being sent.
        auto requests = thread_state.server_requests.lock();
        auto it = requests->find(request_id);
        if (it == requests->end()) return false;
        ApprovalResponse response = build_response(it->second, decision, std::move(answer));
        // A failed send returns before the erase and before the receipt is recorded, so the
        // request is still pending and the delivery can be tried again.
        if (auto sent = client.respond(response.id, std::move(response.result)); !sent)
            return std::unexpected(AgentError::send_failed(sent.error().message()));
        requests->erase(it);
    }
    // Recorded after the send succeeded, with the map's lock released but the delivery lock still
    // held, so the next delivery sees the receipt.
    thread_state.decision_receipts.lock()->record(request_id, std::move(receipt));
    return true;
}

}  // namespace ravel::agents::codex
