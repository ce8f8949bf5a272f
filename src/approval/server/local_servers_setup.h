// The start-up of the program's loopback servers: the approval server, then
// the local trace receiver. Their ports go into AppState.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace ravel {
struct CommandContext;
class LoopbackServer;
}  // namespace ravel

namespace ravel::approval {

/// The loopback servers of the process, as a managed state: they serve until
/// stop(), which the application calls before its pool shuts down.
class LocalServers {
public:
    LocalServers() = default;
    LocalServers(LocalServers const&) = delete;
    LocalServers& operator=(LocalServers const&) = delete;

    /// Keeps a started server; after stop() it is stopped at once.
    void hold(std::shared_ptr<LoopbackServer> server);
    /// Stops every held server (their waiting requests end as abandoned).
    void stop();

private:
    std::mutex mutex_;
    bool stopped_ = false;
    std::vector<std::shared_ptr<LoopbackServer>> servers_;
};

/// Stores the application handle in the approval state, starts the approval
/// server and then the trace receiver, recording each port once it listens
/// and handing each server to the managed LocalServers, when there is one.
/// Failures are logged; the program runs on without that server.
void start_local_servers(CommandContext const& app);

}  // namespace ravel::approval
