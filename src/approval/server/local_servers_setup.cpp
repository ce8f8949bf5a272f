#include "approval/server/local_servers_setup.h"

#include <spdlog/spdlog.h>

#include "app_state/app_state.h"
#include "approval/approval_server_state.h"
#include "approval/server/approval_server.h"
#include "http/loopback_server.h"
#include "monitoring/trace_receiver.h"
#include "platform/shell.h"
#include "shell/command_registry.h"

namespace ravel::approval {

void LocalServers::hold(std::shared_ptr<LoopbackServer> server) {
    {
        std::lock_guard lock(mutex_);
        if (!stopped_) {
            servers_.push_back(std::move(server));
            return;
        }
    }
    server->stop();
}

void LocalServers::stop() {
    std::vector<std::shared_ptr<LoopbackServer>> servers;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        servers.swap(servers_);
    }
    for (auto& server : servers) server->stop();
}

void start_local_servers(CommandContext const& app) {
    auto holder = app.shell.state<LocalServers>();
    auto state = app.shell.state<AppState>();
    if (!state) {
        spdlog::error("[setup] AppState is not managed; the approval server is not started");
        return;
    }
    if (state->approval_state) {
        state->approval_state->set_app_handle(app);
        auto approval = start_approval_server(state->approval_state);
        if (approval) {
            {
                auto port = state->approval_server_port.lock();
                *port = (*approval)->port();
                spdlog::info("[setup] Approval server started on port {}", **port);
            }
            if (holder) holder->hold(*approval);
        } else {
            spdlog::error("[setup] Failed to start approval server: {}", approval.error());
        }
    }
    auto receiver = start_telemetry_server(state->db);
    if (receiver) {
        std::uint16_t port = (*receiver)->port();
        *state->telemetry_receiver_port.lock() = port;
        spdlog::info("[setup] OTLP telemetry receiver started on port {}", port);
        if (holder) holder->hold(*receiver);
    } else {
        spdlog::error("[setup] Failed to start telemetry receiver: {}", receiver.error());
    }
}

}  // namespace ravel::approval
