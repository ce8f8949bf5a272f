/*
 * Runs the background work of one spawned CLI as blocking tasks on a pool. start_process_tasks
 * wires them: stdout goes through parse_stream to route_events over a channel, with
 * run_attestation_relay between two channels for a managed session, while other tasks feed stdin
 * from the queue, keep the last stderr lines and report a protocol failure. run_exit_monitor polls
 * the shared child slot and, if it is the one to empty it, ends what is left and reports the exit.
 * Closing a channel is how one task tells its neighbour to stop.
 */
#include "agents/claude_code/process_tasks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/claude_code/claude_emission.h"
#include "agents/claude_code/cli_arguments.h"
#include "agents/claude_code/frontend_event.h"
#include "agents/claude_code/hook_scripts.h"
#include "agents/claude_code/message_router.h"
#include "agents/emission/session_events.h"
#include "agents/session_channels.h"
#include "app_state/app_state.h"
#include "approval/approval_server_state.h"
#include "core/app_paths.h"
#include "core/fd_lines.h"
#include "core/fs.h"
#include "core/own_files.h"
#include "core/text.h"
#include "orchestration/agent_session_registry.h"
#include "platform/shell.h"
#include "runtime/task_pool.h"

namespace ravel::agents::claude_code {

namespace {

constexpr std::string_view kRegistryUnavailable = "orchestration session registry is unavailable";

// How one watch of the child ended.
enum class ExitOutcome { Exited, FailedCheck, Orphaned };

// The registry's record of an attestation; the text of why it could not be
// recorded (or of the rejection itself) when the turn must fail closed.
std::optional<std::string> record_attestation(CommandContext const& app, std::string const& session_id,
                                              ManagedInitPolicy const& policy) {
    // The turn must fail when the policy was rejected, when app state or registry is missing, or
    // when the registry refuses the record. An empty return means the attestation was recorded and
    // holds no rejection.
    std::optional<std::string> rejection;
    if (policy.kind == ManagedInitPolicy::Kind::Rejected) rejection = policy.rejection;
    auto state = app.shell.state<AppState>();
    if (!state) return std::string("Could not publish managed Claude policy attestation: Ravelthorn app state is unavailable");
    std::shared_ptr<OrchestrationAgentSessionRegistry> registry = state->orchestration_agent_sessions;
    std::expected<void, std::string> recorded =
        registry ? registry->record_managed_claude_policy_attestation(session_id, rejection)
                 : std::unexpected(std::string(kRegistryUnavailable));
    // A failed recording outranks a rejection: its text is returned and the rejection's is
    // dropped.
    if (!recorded) return fmt::format("Could not publish managed Claude policy attestation: {}", recorded.error());
    return rejection;
}

// Fails the managed session's turn closed for reason, and hands its terminal
// stage over when orchestration asks for it.
void fail_managed_turn_closed(CommandContext const& app, std::string const& session_id, std::string const& reason) {
    auto state = app.shell.state<AppState>();
    if (!state) {
        spdlog::error(
            "Managed Claude policy rejection for {} could not fail its turn closed: Ravelthorn app state is "
            "unavailable ({})",
            session_id, reason);
        return;
    }
    std::shared_ptr<OrchestrationAgentSessionRegistry> registry = state->orchestration_agent_sessions;
    std::expected<bool, std::string> failed = registry ? registry->fail_managed_claude_policy_rejection(session_id, reason)
                                                       : std::unexpected(std::string(kRegistryUnavailable));
    if (!failed) {
        spdlog::error("Managed Claude policy rejection for {} could not fail its turn closed: {} ({})", session_id,
                      failed.error(), reason);
        return;
    }
    spdlog::error("Managed Claude session {} failed its native policy attestation and was cancelled: {}", session_id,
                  reason);
    // The turn has been failed, but the registry did not ask for a handoff, so there is nothing to
    // stage.
    if (!*failed) return;
    auto staged = registry->stage_and_terminalize_managed_agent_terminal_for_handoff(*state, session_id);
    if (!staged) {
        spdlog::error("Managed Claude policy rejection for {} could not be durably staged: {}", session_id,
                      staged.error());
    }
}

std::optional<Child> take_slot_child(ChildSlot::Guard& guard) {
    // Moving from an optional leaves it engaged with a moved-from Child; the reset is what makes
    // the slot read as empty to is_running() and the other holders of the slot.
    std::optional<Child> child = std::move(*guard);
    guard->reset();
    return child;
}

// Ends what remains of a child that was not seen to exit: the whole tree,
// then the child itself with (or, when the tree could not be ended, without)
// its registration.
void end_unwatched_child(ExitMonitorInputs const& in, Child& child, bool orphan) {
    std::string const label = fmt::format("monitor:{}", in.session_id);
    auto terminated = in.process_tree->terminate();
    // With the tree ended, the registration goes along to be settled. Otherwise nullptr is passed
    // below, so the record is kept while the direct child is still cleaned up.
    if (terminated) {
        in.reaper.cleanup_spawned_child(child, orphan ? "claude orphan monitor" : "claude monitor",
                                        in.registration.get());
        return;
    }
    spdlog::warn("[{}] {}containment termination failed; retaining receipt: {}", label, orphan ? "orphan " : "",
                 terminated.error());
    in.reaper.cleanup_spawned_child(
        child, orphan ? "claude orphan direct-child fallback" : "claude monitor direct-child fallback", nullptr);
}

}  // namespace

// Copies of a sender share one Closer, and the queue is closed when the last copy dies. The writer
// task holds the queue itself and no sender, so it does not keep the queue open.
StdinSender::StdinSender(std::shared_ptr<StdinQueue> queue)
    : closer_(std::make_shared<Closer>(std::move(queue))) {}

StdinSender::Closer::~Closer() {
    if (queue) queue->close();
}

Result<void> StdinSender::push(std::string line) const {
    // A sender without a closer, such as a moved-from one, reports the same error as a closed
    // queue.
    if (!closer_ || !closer_->queue) return std::unexpected(AppError::send_failed("channel closed"));
    if (!closer_->queue->send(std::move(line))) return std::unexpected(AppError::send_failed("channel closed"));
    return {};
}

std::shared_ptr<StdinQueue> const& StdinSender::queue() const {
    static std::shared_ptr<StdinQueue> const none;
    return closer_ ? closer_->queue : none;
}

void run_stdin_writer(UniqueFd stdin_fd, std::shared_ptr<StdinQueue> queue) {
    while (std::optional<std::string> line = queue->recv()) {
        std::string_view rest = *line;
        std::optional<std::string> failure;
        // write() may take less than it was given: if it takes 4 bytes of a 10-byte line, 6 stay
        // in rest for the next round. EINTR retries with nothing lost, and a result of 0 counts as
        // failure because retrying it might loop without end.
        while (!rest.empty()) {
            ssize_t n = ::write(stdin_fd.get(), rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                failure = os_error_text(errno);
                break;
            }
            if (n == 0) {
                failure = "failed to write whole buffer";
                break;
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        if (failure) {
            spdlog::warn("Failed to write to stdin: {}", *failure);
            // One failed line ends the writer, since a later line would follow one that was cut
            // off.
            break;
        }
    }
    spdlog::debug("Stdin writer task finished");
    // Closing this end of the pipe lets the CLI see end of input. Closing the queue makes later
    // pushes return an error instead of piling up unread, which matters after a failed write, when
    // senders may still be alive.
    stdin_fd.reset();
    queue->close();
}

void run_stderr_reader(UniqueFd stderr_fd, std::string session_id, std::shared_ptr<StderrTail> tail) {
    read_utf8_lines(stderr_fd.get(), [&](std::string_view line) {
        spdlog::debug("[stderr:{}] {}", session_id, line);
        tail->with([&](std::deque<std::string>& lines) {
            // Append first, then trim, so that between calls the tail holds at most
            // kStderrTailLines lines, the newest ones.
            lines.emplace_back(line);
            if (lines.size() > kStderrTailLines) lines.pop_front();
        });
    });
}

void run_attestation_relay(CommandContext app, std::string session_id, std::shared_ptr<StreamEventChannel> from_parser,
                           std::shared_ptr<StreamEventChannel> to_router) {
    while (std::optional<RawStreamEvent> event = from_parser->recv()) {
        // Judged before the event is moved on, so the attestation is recorded, or the turn failed,
        // before the router sees the event. The event is passed on even after a rejection.
        ManagedInitPolicy const policy = managed_init_policy_result(*event);
        if (policy.kind != ManagedInitPolicy::Kind::NotApplicable) {
            if (std::optional<std::string> reason = record_attestation(app, session_id, policy))
                fail_managed_turn_closed(app, session_id, *reason);
        }
        if (!to_router->send(std::move(*event))) {
            // The router is gone: stop the parser too.
            from_parser->close();
            return;
        }
    }
    // The parser's channel is closed and drained; closing this one lets the router finish in turn.
    to_router->close();
}

void run_protocol_failure_notifier(CommandContext app, std::string session_id,
                                   std::shared_ptr<ProtocolNoticeChannel> notices) {
    // Waits for a single notice; an empty result means the channel closed without one, so there is
    // no failure to report.
    std::optional<std::string> notice = notices->recv();
    if (!notice) return;
    FrontendEvent event{session_id, fe::ProcessError{protocol_failure_text(*notice), std::nullopt, std::nullopt}};
    auto emitted = emit_session_event(app, chat_channel(AgentId::ClaudeCode, session_id), to_json(event));
    if (!emitted) spdlog::warn("[process:{}] failed to emit protocol-failure event: {}", session_id, emitted.error());
    notices->close();
}

void run_exit_monitor(ExitMonitorInputs in) {
    std::string const label = fmt::format("monitor:{}", in.session_id);
    ExitOutcome outcome;
    std::optional<Child> child;
    for (;;) {
        auto guard = in.child->lock();
        // Someone else took the child, as a shutdown does: the reaping is theirs, so the monitor
        // leaves without an event or a change of the session's status.
        if (!guard->has_value()) return;
        auto status = (*guard)->try_wait();
        if (!status) {
            spdlog::error("[{}] Failed to check child: {}", label, status.error().message());
            child = take_slot_child(guard);
            outcome = ExitOutcome::FailedCheck;
            break;
        }
        // Tested before the orphan case, so a CLI that exited just as its handle was dropped is
        // reported with its exit code.
        if (*status) {
            child = take_slot_child(guard);
            outcome = ExitOutcome::Exited;
            break;
        }
        // Only this task still holds the slot: the process record is gone
        // without having ended the CLI.
        if (in.child.use_count() == 1) {
            spdlog::warn("[{}] session handle dropped; terminating orphaned CLI PID {}", label,
                         in.registration->pid());
            child = take_slot_child(guard);
            outcome = ExitOutcome::Orphaned;
            break;
        }
        // Unlocked during the sleep so that is_running(), a drop or a shutdown can reach the slot
        // between polls.
        guard.unlock();
        std::this_thread::sleep_for(in.timing.exit_poll_interval);
    }

    std::optional<std::int32_t> exit_code;
    // The guard died with the loop body, so the slot's lock is not held while waiting here. That
    // order matters: a shutdown holds the settlement lock while its reaper works on the slot.
    std::unique_lock settling(*in.settlement);
    if (outcome == ExitOutcome::Exited) {
        if (child->status() && child->status()->code) exit_code = *child->status()->code;
        // The CLI itself is gone, but processes it started may not be. The registration is settled
        // only once the tree is ended; if that fails, the record is left unsettled.
        auto terminated = in.process_tree->terminate();
        if (terminated) {
            in.reaper.settle_reaped_process_registration(*in.registration, "claude monitor");
        } else {
            spdlog::warn("[{}] could not terminate contained descendants after leader exit: {}", label,
                         terminated.error());
        }
    } else {
        end_unwatched_child(in, *child, outcome == ExitOutcome::Orphaned);
    }
    child.reset();
    settling.unlock();
    release_session_approvals(in.approvals.get(), in.session_id);

    // Taken after the cleanup but before the report delay: a CLI started at 0 and cleaned up at
    // 2000 ms is reported with 2000, however long the delay is.
    auto const elapsed = std::chrono::steady_clock::now() - in.started_at;
    std::uint64_t const elapsed_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    // Gives the stderr reader, a task of its own, time to store the last lines before the tail is
    // read.
    std::this_thread::sleep_for(in.timing.exit_report_delay);

    // No lines give no tail rather than an empty string. Otherwise newlines go between lines and
    // not after the last, so two lines are joined by one newline.
    std::optional<std::string> stderr_tail = in.stderr_tail->with([](std::deque<std::string> const& lines) {
        if (lines.empty()) return std::optional<std::string>();
        std::string joined;
        for (auto const& line : lines) {
            if (!joined.empty()) joined += '\n';
            joined += line;
        }
        return std::optional<std::string>(std::move(joined));
    });
    spdlog::info("[{}] Process exited with code {} after {}ms", label,
                 optional_debug_form(std::optional<long long>(exit_code)), elapsed_ms);

    // A Closed session stays Closed; other states become Idle. The sessions lock ends with this
    // block, before the event is emitted, so a listener that looks the session up finds the new
    // status.
    if (auto state = in.app.shell.state<AppState>()) {
        auto sessions = state->sessions.lock();
        if (auto it = sessions->find(in.session_id); it != sessions->end() && it->second.status != SessionStatus::Closed)
            it->second.status = SessionStatus::Idle;
    }
    FrontendEvent event{in.session_id, fe::ProcessExited{exit_code, std::move(stderr_tail), elapsed_ms}};
    emit_or_warn(in.app, chat_channel(AgentId::ClaudeCode, in.session_id), event);
}

void release_session_approvals(ApprovalServerState* approvals, std::string const& session_id) {
    if (!approvals) return;
    approvals->cancel_session(session_id);
    approvals->clear_shown(session_id);
}

std::optional<UniqueFd> maybe_open_raw_stream_log(std::string const& session_id) {
    char const* flag = std::getenv("RAVELTHORN_RAW_STREAM_LOG");
    // Capture is opt-in: a value other than exactly 1, such as true, leaves it off. Failures below
    // return nothing too, so the caller cannot tell them from a capture that is off.
    if (!flag || std::string_view(flag) != "1") return std::nullopt;
    auto home = home_dir();
    if (!home) return std::nullopt;
    auto dir = open_ravelthorn_dir_in(*home);
    if (!dir) {
        spdlog::warn("[raw-stream-log] cannot create dir: {}", dir.error());
        return std::nullopt;
    }
    std::string const name = fmt::format("raw-stream-{}.jsonl", session_id);
    std::filesystem::path const path = dir->path() / name;
    // One of the application's own files, reached through its folder and
    // never waited on: what stands at the name and is none (a link, a pipe,
    // a folder, another user's file) is moved aside whole and named, and a
    // new capture begun; one with another name too is taken into a file of
    // its own first, the other name keeping its file.
    auto file = open_own_file(*dir, name, O_WRONLY | O_APPEND,
                              {.missing = Missing::Create, .stranger = Stranger::MoveAside});
    if (!file) {
        spdlog::warn("[raw-stream-log] cannot open {}: {}", path.string(), file.error().text());
        return std::nullopt;
    }
    if (auto const& moved = file->moved_aside)
        spdlog::warn("[raw-stream-log] The capture file {} {}; it was moved aside to {} and a new capture begun",
                     debug_quote(moved->from.native()), moved->why, debug_quote(moved->to.native()));
    if (file->taken_over)
        spdlog::warn("[raw-stream-log] The capture file {} {}", debug_quote(path.native()), kTakenIntoOwnCopy);
    // The capture holds the whole conversation: readable by the user alone,
    // set on the descriptor of the file found to be the application's own.
    if (::fchmod(file->fd.get(), 0600) != 0) {
        // Without the private mode nothing is captured; the descriptor is dropped together with
        // file on return.
        spdlog::warn("[raw-stream-log] cannot open {}: {}", path.string(), os_error_text(errno));
        return std::nullopt;
    }
    spdlog::info("[raw-stream-log] capturing CLI stdout to {}", path.string());
    return std::move(file->fd);
}

void start_process_tasks(ProcessTaskSet set) {
    TaskPool& pool = set.app.pool;
    CommandContext const app = set.app;
    std::string const id = set.session_id;

    pool.spawn([fd = std::move(set.stdin_fd), queue = set.stdin_queue]() mutable {
        run_stdin_writer(std::move(fd), std::move(queue));
    });

    auto tail = std::make_shared<StderrTail>();
    pool.spawn([fd = std::move(set.stderr_fd), id, tail]() mutable { run_stderr_reader(std::move(fd), id, tail); });

    auto router_events = std::make_shared<StreamEventChannel>(kStreamEventChannelCapacity);
    auto notices = std::make_shared<ProtocolNoticeChannel>(1);
    // Without a relay the parser writes straight into the router's channel; a managed session gets
    // a second channel, making the path parser, relay, router.
    std::shared_ptr<StreamEventChannel> parser_events = router_events;
    // A managed session is not captured, even if a capture file was passed in.
    std::optional<UniqueFd> capture = set.managed ? std::nullopt : std::move(set.capture_file);
    if (set.managed) parser_events = std::make_shared<StreamEventChannel>(kStreamEventChannelCapacity);
    pool.spawn([fd = std::move(set.stdout_fd), parser_events, capture = std::move(capture), notices]() mutable {
        parse_stream(std::move(fd), std::move(parser_events), std::move(capture), std::move(notices));
    });
    if (set.managed) {
        pool.spawn([app, id, parser_events, router_events]() mutable {
            run_attestation_relay(app, id, std::move(parser_events), std::move(router_events));
        });
    }
    pool.spawn([app, id, notices]() mutable { run_protocol_failure_notifier(app, id, std::move(notices)); });
    pool.spawn([app, id, router_events]() mutable { route_events(app, id, std::move(router_events)); });

    // The slot is moved in, not copied: the monitor takes a use count of 1 as the sign that the
    // process record is gone, and a copy left in another task would hide that. The tail is the one
    // the stderr reader fills.
    ExitMonitorInputs monitor{app,
                              id,
                              std::move(set.child),
                              tail,
                              std::move(set.registration),
                              std::move(set.process_tree),
                              std::move(set.reaper),
                              set.started_at,
                              set.timing,
                              std::move(set.approvals),
                              std::move(set.settlement)};
    pool.spawn([monitor = std::move(monitor)]() mutable { run_exit_monitor(std::move(monitor)); });
}

}  // namespace ravel::agents::claude_code
