#include "team/effects/team_lifecycle_commands.h"

#include "app_state/app_state.h"
#include "shell/command.h"
#include "team/effects/team_run_listing.h"

namespace ravel {

void register_team_lifecycle_commands(CommandRegistry& r) {
    add_command(r, "team_recover_interrupted", CommandMode::Async, args(state<AppState>("state")),
                [](AppState& s) { return team_effects::recover_interrupted_runs(*s.db); });
}

}  // namespace ravel
