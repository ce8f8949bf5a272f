/*
 * Runs one OpenCode handover turn and blocks the caller until it completes, fails or exceeds a
 * safety limit. The order of steps matters: the run is admitted and registered, a session is found
 * or created, its permission mode is set, and the listener is attached before the prompt goes out,
 * so that early events are heard. The run and the listener share an accumulator for the result, a
 * guard for the closing report and a one-shot channel for the outcome. Failures that go through
 * the shared fail helper roll back a session the run created and leave a caller's session in
 * place.
 */
#include "session/opencode_handover_run.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <future>
#include <memory>
#include <utility>

#include "agents/child_reaping.h"
#include "agents/emission/session_event_listeners.h"
#include "agents/session_channels.h"
#include "app_state/app_state.h"
#include "core/random.h"
#include "json/json.h"
#include "platform/shell.h"
#include "runtime/own_task.h"
#include "runtime/task_pool.h"
#include "session/lock_ranks.h"
#include "session/opencode_handover_admission.h"
#include "session/permission_mode.h"
#include "session/send_message.h"
#include "shell/command_registry.h"
#include "storage/session_store.h"
#include "team/team_registry.h"

namespace ravel::session {

namespace {

constexpr std::size_t kHandoverTitleChars = 24;
constexpr std::string_view kHandoverStartedMessage =
    "OpenCode ACP is continuing the handover in an interactive session.";
constexpr std::string_view kHandoverChannelClosed = "OpenCode orchestration completion channel closed unexpectedly.";
constexpr std::string_view kHandoverResultUnavailable = "OpenCode handover result is unavailable.";
constexpr std::string_view kHandoverNoDetachedCancel =
    "OpenCode session disappeared or cannot detach timeout cancellation.";
constexpr std::string_view kHandoverCancelTooSlow = "OpenCode timeout cancellation request did not complete in time.";
constexpr std::string_view kHandoverListenerUnavailable = "OpenCode handover listener is unavailable.";

// The run's registration on its session's chat channel; unregisters itself
// once, at the latest when the run ends.
class HandoverListening {
public:
    HandoverListening(std::shared_ptr<agents::SessionEventListeners> registry, std::uint64_t id)
        : registry_(std::move(registry)), id_(id) {}
    // A copy would unregister the same id a second time, so copying is ruled out.
    HandoverListening(HandoverListening const&) = delete;
    HandoverListening& operator=(HandoverListening const&) = delete;
    ~HandoverListening() { stop(); }

    // Dropping the registry makes later calls do nothing, the destructor's included. The run can
    // therefore stop at a chosen point and still rely on the destructor for other ways out.
    void stop() {
        if (registry_) registry_->unlisten(id_);
        registry_.reset();
    }

private:
    std::shared_ptr<agents::SessionEventListeners> registry_;
    std::uint64_t id_;
};

// Leaves the terminal guard alone, since "started" does not end the run, and carries no cost
// because no turn has completed yet.
void emit_started_progress(Shell& shell, std::string const& run_id, std::string const& session_id) {
    OpenCodeHandoverProgress const report{run_id, "started", std::string(kHandoverStartedMessage), session_id,
                                          std::nullopt};
    auto sent = shell.try_emit(kOpenCodeHandoverProgressEvent, json::write(report));
    if (!sent) spdlog::debug("[opencode {}] handover progress not delivered: {}", run_id, sent.error());
}

// The session the run works in, and whether the run created it.
struct HandoverSession {
    std::string id;
    // Decides whether a failure may delete the session.
    bool fresh = false;
};

std::expected<HandoverSession, std::string> obtain_handover_session(agents::AppHandle const& app, AppState& state,
                                                                    OpenCodeRunArgs const& args,
                                                                    AdapterLookup const& adapters) {
    if (args.session_id) {
        // A session named by the caller must match the project, model and variant of this run. It
        // is returned as not fresh, so a later failure does not remove it.
        if (auto checked = check_existing_handover_session(state, *args.session_id, args.project_path, args.model,
                                                           args.variant);
            !checked)
            return std::unexpected(checked.error());
        return HandoverSession{*args.session_id, false};
    }
    CreateSessionRequest request;
    request.project_path = args.project_path;
    request.name = handover_session_title(args.run_id);
    request.agent_id = agents::AgentId::OpenCode;
    request.model = args.model;
    request.effort = args.variant;
    request.isolation = "shared";
    // A random id is requested, but the run continues with the id that the created session
    // reports.
    request.requested_session_id = uuid_v4();
    auto created = create_session(app, state, request, adapters);
    if (!created) return std::unexpected(created.error());
    return HandoverSession{created->id, true};
}

// The detached cancellation of the session's turn, waited for at most the
// limit: none when it was cancelled, else the reason it was not.
std::optional<std::string> cancel_timed_out_turn(agents::AppHandle const& app, AppState& state,
                                                 std::string const& session_id, std::chrono::milliseconds limit) {
    // The cancellation is picked up under the lock and run after its release, so a slow one does
    // not block other users of the live handles. It stays empty when the session has no entry,
    // when the entry is null or when the handle offers no detached cancellation.
    std::optional<agents::DetachedWork<void>> cancel;
    {
        auto handles = lock_ranked(state.process_handles, LockRank::LiveHandles);
        if (auto it = handles->find(session_id); it != handles->end() && it->second)
            cancel = it->second->detached_cancel_turn();
    }
    if (!cancel) return std::string(kHandoverNoDetachedCancel);
    // The promise is shared with the task because the wait below may give up first. The task can
    // then still deliver its result after this function has returned; giving up does not stop the
    // cancellation itself.
    auto done = std::make_shared<std::promise<agents::AgentResult<void>>>();
    auto future = done->get_future();
    app.pool.spawn([done, cancel = std::move(*cancel)]() mutable {
        try {
            done->set_value(cancel());
        } catch (...) {
            // The exception travels through the future and comes out of get() below, where it
            // becomes the reason text.
            done->set_exception(std::current_exception());
        }
    });
    if (future.wait_for(limit) != std::future_status::ready) return std::string(kHandoverCancelTooSlow);
    try {
        auto cancelled = future.get();
        if (!cancelled) return cancelled.error().message();
    } catch (std::exception const& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

std::string handover_limit_text(std::chrono::milliseconds limit) { return agents::duration_debug_text(limit); }

}  // namespace

// Builds the title from the first 24 characters of the run id, counted as UTF-8 characters rather
// than bytes so that the cut does not split one.
std::string handover_session_title(std::string_view run_id) {
    std::size_t chars = 0;
    std::size_t end = 0;
    while (end < run_id.size()) {
        // A character starts at every byte that is not a continuation byte.
        if ((static_cast<unsigned char>(run_id[end]) & 0xC0) != 0x80) {
            // Stops only where the 25th character starts, so the trailing bytes of the 24th are
            // kept. An id of 30 two-byte characters is cut at byte 48; one of 24 letters is kept
            // whole.
            if (chars == kHandoverTitleChars) break;
            ++chars;
        }
        ++end;
    }
    return "OpenCode handover " + std::string(run_id.substr(0, end));
}

// The restricting inputs win: read_only or the "plan" agent gives Plan even when auto_accept is
// true. After that only an explicit false gives Normal, and an unset auto_accept counts as
// accepting.
agents::SessionMode handover_permission_mode(std::optional<bool> read_only, std::optional<std::string> const& agent,
                                             std::optional<bool> auto_accept) {
    if (read_only.value_or(false)) return agents::SessionMode::Plan;
    if (agent && *agent == "plan") return agents::SessionMode::Plan;
    if (auto_accept && !*auto_accept) return agents::SessionMode::Normal;
    return agents::SessionMode::AutoAccept;
}

HandoverWait wait_for_handover_completion(OneshotReceiver<HandoverCompletion>& receiver,
                                          std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    auto const now = Clock::now();
    std::expected<HandoverCompletion, ChannelError> got = std::unexpected(ChannelError::Closed);
    // A deadline past the clock's range never fires.
    if (limit > std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) {
        if (auto value = receiver.recv()) return HandoverWait{HandoverWait::Kind::Completed, std::move(*value)};
        return HandoverWait{HandoverWait::Kind::Closed, {}};
    }
    got = receiver.recv_until(now + limit);
    if (got) return HandoverWait{HandoverWait::Kind::Completed, std::move(*got)};
    // Kept apart from Closed because the run reacts differently: a timeout leads to cancelling the
    // turn, a closed channel fails the run at once.
    if (got.error() == ChannelError::TimedOut) return HandoverWait{HandoverWait::Kind::TimedOut, {}};
    return HandoverWait{HandoverWait::Kind::Closed, {}};
}

// Undoes a session this run created: first the live process, then the in-memory entries, then the
// stored session. A shutdown that is still pending after the wait does not hold back the later
// steps.
void rollback_fresh_orchestration_session(agents::AppHandle const& app, AppState& state,
                                          std::string const& session_id, std::chrono::milliseconds shutdown_wait) {
    std::unique_ptr<agents::AgentProcessHandle> handle;
    {
        auto handles = lock_ranked(state.process_handles, LockRank::LiveHandles);
        if (auto it = handles->find(session_id); it != handles->end()) {
            // Taking the handle out of the map under the lock means that no one else can find it
            // there while it shuts down, and the shutdown itself runs without the lock.
            handle = std::move(it->second);
            handles->erase(it);
        }
    }
    if (handle) {
        auto stopped = std::make_shared<std::promise<void>>();
        auto future = stopped->get_future();
        app.pool.spawn([stopped, handle = std::move(handle)]() mutable {
            try {
                std::move(*handle).shutdown();
            } catch (std::exception const& e) {
                spdlog::warn("[opencode] fresh-session rollback shutdown failed: {}", e.what());
            }
            // The handle is destroyed before the promise is fulfilled, so a wait that ends in time
            // means that the handle is gone and not merely shut down.
            handle.reset();
            stopped->set_value();
        });
        if (future.wait_for(shutdown_wait) != std::future_status::ready)
            spdlog::warn("[opencode {}] fresh-session rollback shutdown is still pending", session_id);
    }
    // Each of these locks is a temporary released at the end of its own statement, so no two of
    // them are held together.
    lock_ranked(state.sessions, LockRank::SessionSummaries)->erase(session_id);
    lock_ranked(state.session_modes, LockRank::SessionModes)->erase(session_id);
    state.cli_session_ids.lock()->erase(session_id);
    if (!state.db) {
        spdlog::warn("[opencode {}] fresh-session rollback DB cleanup failed: {}", session_id,
                     "the database is unavailable");
        return;
    }
    // A failed deletion is only logged, because the caller is already returning the error that led
    // to the rollback.
    if (auto deleted = delete_session(*state.db, session_id); !deleted)
        spdlog::warn("[opencode {}] fresh-session rollback DB cleanup failed: {}", session_id,
                     deleted.error().message());
}

// Blocks until the turn ends. After a timeout it can wait further, in turn, for cancel_request,
// cancel_grace and, with a fresh session, rollback_shutdown.
std::expected<OpenCodeRunResult, std::string> run_opencode_orchestration(agents::AppHandle const& app,
                                                                         AppState& state, OpenCodeRunArgs args,
                                                                         OpenCodeRunOptions const& options) {
    OpenCodeRunLimits const& limits = options.limits;

    // Admission.
    if (auto valid = validate_handover_input(args.run_id, args.project_path, args.prompt); !valid)
        return std::unexpected(valid.error());
    auto workspace_key = canonical_workspace_key(args.project_path);
    if (!workspace_key) return std::unexpected(workspace_key.error());
    if (auto agent_ok = check_read_only_handover_agent(args.read_only.value_or(false), args.agent); !agent_ok)
        return std::unexpected(agent_ok.error());
    // Held in a local for the rest of the function, so the registration covers the wait and a
    // rollback too. A refused registration returns before a session is created.
    auto guard = ActiveHandoverGuard::register_run(app.shell.state<ActiveHandoverRegistry>(), args.run_id,
                                                   std::move(*workspace_key));
    if (!guard) return std::unexpected(guard.error());

    // The session.
    auto obtained = obtain_handover_session(app, state, args, options.adapters);
    if (!obtained) return std::unexpected(obtained.error());
    HandoverSession const session = std::move(*obtained);
    // Rolls back before returning the error, and only for a session this run created. Once the
    // listener is registered, callers stop listening first, so events raised by the shutdown do
    // not reach it.
    auto fail = [&](std::string message) -> std::expected<OpenCodeRunResult, std::string> {
        if (session.fresh) rollback_fresh_orchestration_session(app, state, session.id, limits.rollback_shutdown);
        return std::unexpected(std::move(message));
    };

    // The permission mode.
    agents::SessionMode const mode = handover_permission_mode(args.read_only, args.agent, args.auto_accept);
    // Set before the prompt is sent, so the turn runs under this mode from its first action.
    if (auto applied = set_session_mode(state, app.pool, session.id, mode, false); !applied)
        return fail(applied.error());

    // Started.
    emit_started_progress(app.shell, args.run_id, session.id);

    // The listener on the session's chat channel.
    auto accumulator = std::make_shared<PoisoningLocked<HandoverAccumulator>>();
    auto terminal = std::make_shared<TerminalProgressGuard>();
    auto [sender, receiver] = oneshot<HandoverCompletion>();
    auto completion = std::make_shared<HandoverCompletionSlot>(std::optional(std::move(sender)));
    auto listeners = app.shell.state<agents::SessionEventListeners>();
    if (!listeners) {
        emit_terminal_progress_once(app.shell, args.run_id, session.id, kHandoverListenerUnavailable, std::nullopt,
                                    *terminal);
        return fail(std::string(kHandoverListenerUnavailable));
    }
    // The completion slot is moved, not copied, so the run keeps no reference to the sender. If
    // the listener is dropped without an outcome, the sender goes with it and the wait can end as
    // Closed.
    HandoverListener listener(app.shell, args.run_id, session.id, accumulator, terminal, std::move(completion));
    HandoverListening listening(
        listeners, listeners->listen(agents::chat_channel(agents::AgentId::OpenCode, session.id),
                                     [listener = std::move(listener)](Json const& payload) {
                                         listener(dump_json(payload));
                                     }));

    // The prompt.
    auto teams = app.shell.state<TeamRegistry>();
    // send_message takes a reference, so an empty local registry is passed when the application
    // has none.
    TeamRegistry fallback_teams;
    auto sent = send_message(state, teams ? *teams : fallback_teams, session.id, args.prompt, std::nullopt, true);
    if (!sent) {
        // Listening stops first, but the report still goes through the guard because an event may
        // already have produced a "finished" one.
        listening.stop();
        emit_terminal_progress_once(app.shell, args.run_id, session.id,
                                    fmt::format("OpenCode orchestration could not start: {}", sent.error()),
                                    std::nullopt, *terminal);
        return fail(sent.error());
    }

    // The wait and its outcome.
    HandoverWait waited = wait_for_handover_completion(receiver, limits.safety_limit);
    switch (waited.kind) {
    case HandoverWait::Kind::Completed: {
        // No closing report is emitted in this case: the listener deals with the "finished" report
        // before it sends the outcome that ended the wait.
        listening.stop();
        if (!waited.completion) return fail(std::move(waited.completion.error()));
        auto result = accumulator->with([&](HandoverAccumulator& acc) {
            return OpenCodeRunResult{args.run_id, session.id, acc.full_text, acc.cost_usd, acc.input_tokens,
                                     acc.output_tokens};
        });
        // The accumulator gives nothing once an event has failed inside it, so the run returns an
        // error rather than a partial result.
        if (!result) return std::unexpected(std::string(kHandoverResultUnavailable));
        return std::move(*result);
    }
    case HandoverWait::Kind::Closed:
        listening.stop();
        emit_terminal_progress_once(app.shell, args.run_id, session.id, kHandoverChannelClosed, std::nullopt,
                                    *terminal);
        return fail(std::string(kHandoverChannelClosed));
    case HandoverWait::Kind::TimedOut: break;
    }

    // The turn outlived the safety limit: cancel it.
    bool const emit_terminal = terminal->claim();
    std::optional<std::string> cancel_error = cancel_timed_out_turn(app, state, session.id, limits.cancel_request);
    (void)wait_for_handover_completion(receiver, limits.cancel_grace);
    // Listening lasts through the grace wait above so that the turn's own end can cut that wait
    // short. The outcome it brings is discarded: even a success arriving now leaves the run timed
    // out.
    listening.stop();
    std::string const limit_text = handover_limit_text(limits.safety_limit);
    std::string const message =
        cancel_error ? fmt::format("OpenCode orchestration exceeded the {} safety limit; cancellation failed: {}",
                                   limit_text, *cancel_error)
                     : fmt::format("OpenCode orchestration exceeded the {} safety limit and was cancelled.",
                                   limit_text);
    // The cost is left out even when a late turn_complete has stored one.
    if (emit_terminal) emit_terminal_progress(app.shell, args.run_id, session.id, message, std::nullopt);
    return fail(message);
}

}  // namespace ravel::session

namespace ravel::json {

Json Writer<session::OpenCodeRunResult>::write(session::OpenCodeRunResult const& v) {
    Json out = Json::object();
    out["runId"] = v.run_id;
    out["sessionId"] = v.session_id ? Json(*v.session_id) : Json(nullptr);
    out["output"] = v.output;
    // A cost of 0 is written as 0 here, whereas the listener's progress reports turn it into null;
    // only a value that is not finite becomes null.
    out["costUsd"] = std::isfinite(v.cost_usd) ? Json(v.cost_usd) : Json(nullptr);
    out["inputTokens"] = v.input_tokens;
    out["outputTokens"] = v.output_tokens;
    return out;
}

}  // namespace ravel::json
