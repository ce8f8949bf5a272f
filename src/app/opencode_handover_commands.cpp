/*
 * Offers one asynchronous command that packs the caller's values into a single argument struct and
 * starts an OpenCode run through the session layer.
 */
#include "app/opencode_handover_commands.h"

#include <utility>

#include "app_state/app_state.h"
#include "session/opencode_handover_run.h"
#include "shell/command.h"

namespace ravel {

void register_opencode_handover_commands(CommandRegistry& r) {
    using Text = std::optional<std::string>;
    using Flag = std::optional<bool>;
    // An absent optional stays distinct from an empty string or false, so a flag has three states.
    // The key "auto" arrives as auto_accept because auto is a C++ keyword.
    add_command(r, "run_opencode_orchestration", CommandMode::Async,
                args(app_context("appHandle"), state<AppState>("state"), arg<std::string>("runId"),
                     arg<std::string>("projectPath"), arg<Text>("model"), arg<std::string>("prompt"),
                     arg<Text>("sessionId"), arg<Text>("variant"), arg<Flag>("auto"), arg<Text>("agent"),
                     arg<Flag>("readOnly")),
                [](CommandContext const& app, AppState& state, std::string run_id, std::string project_path,
                   Text model, std::string prompt, Text session_id, Text variant, Flag auto_accept, Text agent,
                   Flag read_only) {
                    // The texts are taken by value and moved into the struct by position. The
                    // whole context is passed on, not just its pool.
                    return session::run_opencode_orchestration(
                        app, state,
                        session::OpenCodeRunArgs{std::move(run_id), std::move(project_path), std::move(model),
                                                 std::move(prompt), std::move(session_id), std::move(variant),
                                                 auto_accept, std::move(agent), read_only});
                });
}

}  // namespace ravel
