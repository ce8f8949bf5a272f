// SwitchableLedger: the real process-ownership ledger of the test's data
// directory, with switches that make registrations fail, make every release
// of a shutdown permit report the group as still running, or make exit
// settlements report it too (a proof that cannot be had); it counts the exit
// settlements it answered, so a test can wait for one. It can also make the
// next exit settlement hold the record's claim while a shutdown arrives, as
// this instance's own settlement of a natural exit does, or make a shutdown
// arrive only after the exit it caused was settled.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "agents/ledger_registrar.h"
#include "support/sync.h"

namespace ravel::test {

class SwitchableLedger final : public agents::ProcessRegistrar {
public:
    std::atomic<bool> registrations_fail{false};
    std::atomic<bool> releases_fail{false};  ///< shutdown permits only
    std::atomic<bool> proofs_fail{false};    ///< shutdown permits and exit settlements
    std::atomic<int> exit_settlements{0};    ///< complete_exit calls answered so far
    /// The next exit settlement first holds the record's claim itself until a
    /// group shutdown has been tried meanwhile and answered (or has waited
    /// 300 ms for the claim); held_settlements counts those that took it.
    std::atomic<bool> hold_next_settlement{false};
    std::atomic<int> held_settlements{0};
    /// A group shutdown first waits (up to 30 s) until this many exit
    /// settlements were answered: the run's own task, woken by the kill that
    /// comes before the shutdown, settles the exit first, as it can on a
    /// loaded machine.
    std::atomic<int> shutdowns_wait_for_settlements{0};

    std::expected<agents::RegistrationPtr, std::string> register_session_workspace(
        std::uint32_t pid, pid_tracker::OwnedProcessKind kind, std::string const& session_id,
        std::filesystem::path const& workspace) override {
        if (registrations_fail) return std::unexpected(std::string("ledger is read-only"));
        return real_.register_session_workspace(pid, kind, session_id, workspace);
    }
    std::expected<std::unique_ptr<agents::ShutdownPermit>, std::string> start_group_shutdown(
        pid_tracker::ProcessRegistration const& registration, std::chrono::milliseconds grace) override {
        ++shutdowns_started_;
        if (int const wanted = shutdowns_wait_for_settlements.load(); wanted > 0)
            (void)eventually([&] { return exit_settlements.load() >= wanted; }, std::chrono::seconds(30));
        auto permit = real_.start_group_shutdown(registration, grace);
        ++shutdowns_answered_;
        if (!permit) return std::unexpected(permit.error());
        return std::make_unique<Permit>(std::move(*permit), releases_fail.load() || proofs_fail.load());
    }
    std::expected<pid_tracker::ReleaseOutcome, std::string> complete_exit(
        pid_tracker::ProcessRegistration const& registration) override {
        if (hold_next_settlement.exchange(false)) hold_claim_while_a_shutdown_arrives(registration);
        auto answered = proofs_fail ? std::expected<pid_tracker::ReleaseOutcome, std::string>(
                                          pid_tracker::ReleaseOutcome::StillRunning)
                                    : real_.complete_exit(registration);
        ++exit_settlements;
        return answered;
    }

private:
    void hold_claim_while_a_shutdown_arrives(pid_tracker::ProcessRegistration const& registration) {
        using namespace std::chrono_literals;
        auto context = pid_tracker::TrackerContext::global();
        if (!context) return;
        auto claim = pid_tracker::try_claim_record(context->paths, registration.record_id());
        if (!claim || !*claim) return;
        int const started = shutdowns_started_.load();
        int const answered = shutdowns_answered_.load();
        ++held_settlements;
        if (!eventually([&] { return shutdowns_started_.load() > started; })) return;
        (void)eventually([&] { return shutdowns_answered_.load() > answered; }, 300ms);
    }

    std::atomic<int> shutdowns_started_{0};
    std::atomic<int> shutdowns_answered_{0};

    class Permit final : public agents::ShutdownPermit {
    public:
        Permit(std::unique_ptr<agents::ShutdownPermit> inner, bool fail) : inner_(std::move(inner)), fail_(fail) {}
        pid_tracker::SignalOutcome term_outcome() const override { return inner_->term_outcome(); }
        std::expected<pid_tracker::SignalOutcome, std::string> force_if_needed() override {
            return inner_->force_if_needed();
        }
        std::expected<pid_tracker::ReleaseOutcome, std::string> finish() && override {
            if (fail_) return pid_tracker::ReleaseOutcome::StillRunning;
            return std::move(*inner_).finish();
        }

    private:
        std::unique_ptr<agents::ShutdownPermit> inner_;
        bool fail_;
    };
    agents::LedgerRegistrar real_;
};

}  // namespace ravel::test
