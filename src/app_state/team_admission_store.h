// The Team write checks' store over the application's database.
#pragma once

#include "app_state/team_admission.h"

namespace ravel {

// Adapts one open database to the store interface the Team write checks call, so those checks need
// not know the storage functions. A forward declaration is enough because the class below only
// holds a reference to the database.
class Database;

/// TeamAdmissionStore answered by the Team tables of one database.
class DatabaseTeamAdmissionStore final : public TeamAdmissionStore {
public:
    // The database must outlive this object, since only a reference is kept.
    explicit DatabaseTeamAdmissionStore(Database& db) : db_(db) {}

    Result<std::optional<SessionTeamInfo>> session_team_info(std::string const& session_id) override;
    Result<std::optional<TeamRunRow>> get_team_run(std::string const& run_id) override;
    // Generations above the signed 64-bit maximum are reported as that maximum.
    Result<std::vector<TeamClaimRow>> list_team_claims(std::string const& run_id, bool active_only) override;
    Result<std::vector<TeamTaskRow>> list_team_tasks(std::string const& run_id) override;
    Result<std::optional<TeamRunControlRow>> get_team_run_control(std::string const& run_id) override;
    // Gives an empty optional, not an error, for a negative assignment_generation.
    Result<std::optional<TeamWriteLeaseRow>> get_team_write_lease(std::string const& run_id,
                                                                  std::string const& session_id,
                                                                  std::int64_t assignment_generation) override;
    // A negative generation of either kind is an error here, not false.
    Result<bool> validate_team_write_lease(std::string const& run_id, std::string const& session_id,
                                           std::int64_t assignment_generation, std::int64_t base_generation,
                                           std::int64_t now_ms) override;
    // Refuses negative generations before anything is written.
    Result<void> invalidate_team_write_lease(std::string const& run_id, std::string const& session_id,
                                             std::int64_t assignment_generation, std::int64_t base_generation,
                                             std::string const& reason, std::int64_t now_ms) override;
    Result<void> insert_team_event(std::string const& id, std::string const& run_id, std::int64_t ts_ms,
                                   std::string const& kind, std::string const& actor_session_id,
                                   std::string const& payload_json) override;

private:
    // Not owned. As a reference it also rules out assigning one store to another.
    Database& db_;
};

}  // namespace ravel
