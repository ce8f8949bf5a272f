/*
 * Puts the pid_tracker ledger behind the ProcessRegistrar and ShutdownPermit interfaces, so child
 * reaping handles error text instead of the ledger's own error type. A registering call yields a
 * shared registration, which the caller later passes either to start_group_shutdown, for a permit
 * to signal and then finish, or to complete_exit. LedgerRegistrar has no state of its own; a
 * shutdown's progress is held in the wrapped permit.
 */
#include "agents/ledger_registrar.h"

namespace ravel::agents {

namespace {

namespace pt = pid_tracker;

// The ledger's permit behind the reaping interface.
class LedgerPermit final : public ShutdownPermit {
public:
    explicit LedgerPermit(pt::GroupShutdownPermit permit) : permit_(std::move(permit)) {}

    pt::SignalOutcome term_outcome() const override { return permit_.term_outcome(); }

    std::expected<pt::SignalOutcome, std::string> force_if_needed() override {
        auto outcome = permit_.force_if_needed();
        if (!outcome) return std::unexpected(outcome.error().message());
        return *outcome;
    }

    // Callable only on an rvalue, as in std::move(*permit).finish(), which marks the permit as
    // used up; the wrapped permit is consumed the same way.
    std::expected<pt::ReleaseOutcome, std::string> finish() && override {
        auto outcome = std::move(permit_).finish();
        if (!outcome) return std::unexpected(outcome.error().message());
        return *outcome;
    }

private:
    pt::GroupShutdownPermit permit_;
};

}  // namespace

std::expected<RegistrationPtr, std::string> LedgerRegistrar::register_workspace(std::uint32_t pid,
                                                                                pt::OwnedProcessKind kind,
                                                                                std::filesystem::path const& workspace) {
    auto registration = pt::register_workspace(pid, kind, workspace);
    if (!registration) return std::unexpected(registration.error().message());
    // Moved into a shared pointer to const: all holders refer to this one registration, and none
    // can alter it through the pointer.
    return std::make_shared<pt::ProcessRegistration const>(std::move(*registration));
}

std::expected<RegistrationPtr, std::string> LedgerRegistrar::register_session_workspace(
    std::uint32_t pid, pt::OwnedProcessKind kind, std::string const& session_id,
    std::filesystem::path const& workspace) {
    auto registration = pt::register_session_workspace(pid, kind, session_id, workspace);
    if (!registration) return std::unexpected(registration.error().message());
    return std::make_shared<pt::ProcessRegistration const>(std::move(*registration));
}

std::expected<std::unique_ptr<ShutdownPermit>, std::string> LedgerRegistrar::start_group_shutdown(
    pt::ProcessRegistration const& registration, std::chrono::milliseconds grace) {
    auto permit = pt::start_group_shutdown(registration, grace);
    if (!permit) return std::unexpected(permit.error().message());
    // The ledger's permit moves into the wrapper, so the caller's unique_ptr becomes its sole
    // owner.
    return std::make_unique<LedgerPermit>(std::move(*permit));
}

std::expected<pt::ReleaseOutcome, std::string> LedgerRegistrar::complete_exit(
    pt::ProcessRegistration const& registration) {
    auto outcome = pt::complete_exit(registration);
    if (!outcome) return std::unexpected(outcome.error().message());
    return *outcome;
}

}  // namespace ravel::agents
