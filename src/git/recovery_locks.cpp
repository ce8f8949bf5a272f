/*
 * Takes a checkout's HEAD lock and index lock as a pair or not at all: when the second cannot be
 * had, the first is given back.
 */
#include "git/recovery_locks.h"


namespace ravel::git {

std::expected<void, std::string> RecoveryLocks::release() {
    if (auto released = index.release(); !released) return std::unexpected(released.error());
    if (auto released = head.release(); !released)
        return std::unexpected(op_error_text(released.error()));
    return {};
}

std::expected<std::optional<RecoveryLocks>, std::string> take_recovery_locks(std::filesystem::path const& checkout) {
    auto const refusal = [](GitOpError const& e) -> std::expected<std::optional<RecoveryLocks>, std::string> {
        // Busy is told from failure by the message text alone, so both locks must report exactly
        // this one.
        if (e.message == kCheckoutBusyMessage) return std::nullopt;
        return std::unexpected(op_error_text(e));
    };
    auto head = HeadLock::acquire(checkout);
    if (!head) return refusal(head.error());
    auto index = CheckoutIndexLock::acquire(checkout);
    if (!index) {
        (void)head->release();
        return refusal(index.error());
    }
    // Swept only now, with both locks held.
    sweep_stranded_private_indexes(index->index_path());
    return std::optional<RecoveryLocks>(RecoveryLocks{std::move(*head), std::move(*index)});
}

}  // namespace ravel::git
