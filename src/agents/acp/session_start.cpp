/*
 * Launches the agent's child and builds the objects that serve it. The child is contained in a
 * process tree and registered before the connection takes it over. The request handler needs the
 * client and the permission bridge, yet both depend on the connection it is installed on, so it
 * gets two empty shared slots that are filled once the connection exists. The notification queue
 * links the connection to the loop in the same way. At the end the handle takes over the
 * connection and the shared parts.
 */
#include "agents/acp/session_start.h"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/acp/event_mapper.h"
#include "agents/acp/permission_bridge.h"
#include "agents/ledger_registrar.h"
#include "app_state/app_state.h"
#include "platform/shell.h"
#include "process/contained_spawn.h"
#include "process/family_lock.h"
#include "runtime/task_pool.h"
#include "shell/command_registry.h"

namespace ravel::agents::acp {

AgentResult<std::unique_ptr<AcpProcessHandle>> start_acp_session(AppHandle const& app, AcpSessionLaunch launch) {
    // A reference into launch, which therefore has to stay alive to the end. argv and env are
    // copied into the command, as env is read again for the managed test.
    std::string const& session_id = launch.session_id;
    SpawnOptions command;
    command.argv = launch.argv;
    command.env = launch.env;
    command.cwd = launch.cwd;
    command.in = Stdio::Pipe;
    command.out = Stdio::Pipe;
    command.err = Stdio::Pipe;
    command.new_process_group = true;

    // Recorded below: it holds this instance's family lock.
    pid_tracker::hand_family_lock(command);
    // Taken before the spawn, so the start time in the exit report is never later than the child's
    // real start.
    auto const spawned_at = std::chrono::steady_clock::now();
    auto spawned = spawn(command);
    if (!spawned)
        return std::unexpected(
            AgentError::spawn_failed(fmt::format("{} acp: {}", launch.profile_id, spawned.error().text())));
    Child child = std::move(*spawned);
    ChildReaper const reaper(launch.registrar, launch.reap_limits);
    // No tree exists if this fails, hence the null passed to the cleanup, which has only the child
    // itself to work on.
    auto owned_tree = attach_owned_process_tree(child);
    if (!owned_tree) {
        reaper.cleanup_spawned_child(child, "acp process-tree containment", nullptr);
        return std::unexpected(AgentError::spawn_failed(
            fmt::format("could not contain {} acp process tree: {}", launch.profile_id, owned_tree.error())));
    }
    auto tree = std::make_shared<OwnedContainedTree const>(std::move(*owned_tree));
    // Every agent other than Grok is recorded as an OpenCode session.
    auto const kind = launch.agent_id == AgentId::Grok ? pid_tracker::OwnedProcessKind::GrokSession
                                                       : pid_tracker::OwnedProcessKind::OpenCodeSession;
    // Must precede the connection, which takes the child by move and needs the registration among
    // its inputs.
    auto registration =
        reaper.register_spawned_session_child(child, kind, session_id, launch.cwd, "acp registration");
    if (!registration) {
        (void)tree->terminate();
        return std::unexpected(AgentError::spawn_failed(
            fmt::format("could not register {} acp child for crash recovery: {}", launch.profile_id, registration.error())));
    }

    // Filled in before it goes behind the mutex, so no lock is needed for this write.
    AcpSessionData initial;
    initial.isolated_read_only = launch.isolated_read_only;
    auto state = std::make_shared<AcpSessionState>(std::move(initial));
    auto mapper = std::make_shared<AcpEventMapper>(launch.agent_id, launch.display_name, session_id, state);
    // Both slots start empty. The handler shares them by pointer and so sees what is stored later.
    auto client_slot = std::make_shared<AcpClientSlot>();
    auto permissions = std::make_shared<PermissionSlot>();
    auto notifications = std::make_shared<AcpNotificationQueue>();

    AcpConnectionInputs inputs;
    inputs.pool = &app.pool;
    inputs.child = std::move(child);
    inputs.registration = *registration;
    inputs.tree = tree;
    inputs.reaper = reaper;
    inputs.session_id = session_id;
    // A child started with the managed orchestration environment is managed
    // whatever the flag says: it never gets a wire log.
    inputs.managed = launch.managed ||
                     (launch.env && std::ranges::find(*launch.env, std::string("RAVELTHORN_MANAGED_ORCHESTRATION=1")) !=
                                        launch.env->end());
    inputs.on_notification = make_acp_notification_handler(notifications);
    inputs.on_request = make_acp_request_handler(app.pool, AcpRequestContext{session_id, client_slot, permissions});
    inputs.on_exit = make_acp_exit_callback(
        app, AcpExitReport{launch.agent_id, session_id, launch.profile_id, spawned_at, launch.exit_report_delay});
    // The body never uses keep; its capture alone holds the object for as long as the exit
    // callback exists. The original callback is moved inside and called with the same arguments.
    if (launch.keep_alive)
        inputs.on_exit = [report = std::move(inputs.on_exit), keep = launch.keep_alive](
                             std::optional<std::int32_t> code, AcpStderrTail& tail) { report(code, tail); };
    inputs.poll_interval = launch.exit_poll_interval;
    auto connection = AcpConnection::spawn(std::move(inputs));
    if (!connection) return std::unexpected(AgentError::spawn_failed(connection.error()));

    // Notifications that arrived since the connection was made wait in the queue until this loop
    // takes them. The slot filled next gets a weak client: the client's own handler holds the
    // slot, and a strong reference would keep both alive forever.
    start_acp_notification_loop(app, session_id, mapper, notifications);
    *client_slot->lock() = connection->client().weak();
    // The bridge answers response-only sessions from the approval server's
    // registry; without the application state it could not tell them.
    if (!app.shell.state<AppState>()) {
        (void)std::move(connection->start_reap()).finish();
        return std::unexpected(AgentError::spawn_failed("response-only permission registry is unavailable"));
    }
    *permissions->lock() = make_session_permission_bridge(
        app, SessionBridgeSetup{.session_id = session_id,
                                .agent_id = launch.agent_id,
                                .state = state,
                                .client = connection->client(),
                                .private_review = launch.private_review,
                                .review_snapshot_root = std::move(launch.review_snapshot_root),
                                .review_scope = std::move(launch.review_scope)});
    // The connection is moved away here, so the bridge had to take its client earlier. The bridge
    // received a copy of the state pointer, leaving this one free to move.
    AcpHandleParts parts{app,
                         session_id,
                         launch.agent_id,
                         std::move(*connection),
                         std::move(state),
                         std::move(mapper),
                         std::move(permissions),
                         std::move(client_slot),
                         std::move(notifications),
                         launch.shutdown_timing};
    return std::make_unique<AcpProcessHandle>(std::move(parts));
}

}  // namespace ravel::agents::acp
