/*
 * Answers two small questions about owned processes: whether a kind is handled as a group, and how
 * a signal outcome reads as text.
 */
#include "agents/process_registrar.h"

#include "core/text.h"

namespace ravel::agents {

bool is_group_kind(OwnedProcessKind kind) {
    // Bit n stands for the kind whose enum value is n, so reordering the enum changes the answers;
    // values must stay below 32.
    constexpr std::uint32_t kGroupKinds = 0x1D7C9;
    return (kGroupKinds >> static_cast<unsigned>(kind)) & 1u;
}

std::string SignalOutcome::debug_text() const {
    switch (kind) {
    case Kind::Sent: return "Sent";
    case Kind::AlreadyExited: return "AlreadyExited";
    case Kind::IdentityMismatch: return "IdentityMismatch";
    case Kind::IdentityUnavailable: return "IdentityUnavailable";
    case Kind::GroupSignalRefused: return "GroupSignalRefused";
    case Kind::GracePeriodActive: return "GracePeriodActive";
    case Kind::PermitExpired: return "PermitExpired";
    case Kind::Failed: return "Failed(" + debug_quote(failure) + ")";
    }
    return "Failed";
}

}  // namespace ravel::agents
