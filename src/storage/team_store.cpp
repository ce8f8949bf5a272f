/*
 * Looks up which Team run and role a session row is bound to, with one query by session id under
 * the database lock.
 */
#include "storage/team_store.h"

#include "storage/row_reader.h"
#include "storage/statements.h"

namespace ravel {

Result<std::optional<SessionTeamInfo>> session_team_info(Database& db, std::string_view session_id) {
    auto guard = TRY(db.lock());
    return storage::worded(
        storage::query_optional<SessionTeamInfo>(
            guard.conn(), "SELECT team_run_id, team_role FROM sessions WHERE id = ?1",
            [](sqlite::Statement const& s) -> sqlite::Result<SessionTeamInfo> {
                // Either column may be NULL, so an existing session without a Team gives a present
                // value with two empty fields, not nullopt.
                auto team_run_id = TRY(storage::read_optional_text(s, 0));
                auto team_role = TRY(storage::read_optional_text(s, 1));
                return SessionTeamInfo{std::move(team_run_id), std::move(team_role)};
            },
            session_id),
        "Get session team info failed");
}

}  // namespace ravel
