// The registrar of child reaping over the process-ownership ledger of this
// application instance, and a contained tree over OwnedProcessTree.
#pragma once

#include "agents/process_registrar.h"
#include "process/contained_spawn.h"

namespace ravel::agents {

/// Registers, shuts down and releases through the ledger (pid_tracker) of
/// the application data directory; errors are the ledger's messages.
class LedgerRegistrar final : public ProcessRegistrar {
public:
    std::expected<RegistrationPtr, std::string> register_session_workspace(
        std::uint32_t pid, pid_tracker::OwnedProcessKind kind, std::string const& session_id,
        std::filesystem::path const& workspace) override;
    std::expected<RegistrationPtr, std::string> register_workspace(std::uint32_t pid,
                                                                   pid_tracker::OwnedProcessKind kind,
                                                                   std::filesystem::path const& workspace) override;
    std::expected<std::unique_ptr<ShutdownPermit>, std::string> start_group_shutdown(
        pid_tracker::ProcessRegistration const& registration, std::chrono::milliseconds grace) override;
    std::expected<pid_tracker::ReleaseOutcome, std::string> complete_exit(
        pid_tracker::ProcessRegistration const& registration) override;
};

/// The contained tree of a spawned child (OwnedProcessTree::terminate).
class OwnedContainedTree final : public ContainedProcessTree {
public:
    explicit OwnedContainedTree(OwnedProcessTree tree) : tree_(std::move(tree)) {}
    std::expected<void, std::string> terminate() const override { return tree_.terminate(); }
    OwnedProcessTree const& tree() const { return tree_; }

private:
    OwnedProcessTree tree_;
};

}  // namespace ravel::agents
