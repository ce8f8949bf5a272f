#include "team/team_registry.h"

#include <fmt/format.h>

#include "storage/team_store.h"

namespace ravel {

std::optional<std::string> TeamRegistry::run_id_for_member(std::string const&) {
    // Live runs register their members when they start; none runs yet.
    return std::nullopt;
}

HandoffMutex::Guard TeamRegistry::lock_turn_dispatch(std::string const& run_id) {
    return turn_dispatch_locks_.lock(run_id);
}

std::expected<std::optional<TeamTurnAdmission>, std::string> TeamRegistry::admit_member_turn(
    Database& db, std::string const& session_id, std::string_view) {
    auto stored = session_team_info(db, session_id);
    if (!stored) return std::unexpected(stored.error().message());
    std::optional<std::string> run_id = run_id_for_member(session_id);
    if (!run_id && *stored) run_id = (*stored)->team_run_id;
    if (!run_id) return std::optional<TeamTurnAdmission>{};
    // A member's turn is admitted only by its run's live controller.
    return std::unexpected(fmt::format("Team run {} has no live admission controller", *run_id));
}

std::expected<void, std::string> TeamRegistry::release_member_turn_reservation(Database&,
                                                                               TeamTurnAdmission const& admission,
                                                                               std::string const&) {
    return std::unexpected(fmt::format("Team run {} has no live admission controller", admission.run_id));
}

}  // namespace ravel
