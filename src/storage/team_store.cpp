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
                return SessionTeamInfo{TRY(storage::read_optional_text(s, 0)), TRY(storage::read_optional_text(s, 1))};
            },
            session_id),
        "Get session team info failed");
}

}  // namespace ravel
