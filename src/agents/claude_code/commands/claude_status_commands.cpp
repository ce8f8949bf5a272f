/*
 * Exposes the CLI status checks to the command registry as three asynchronous commands. Each
 * handler only builds a CliStatusContext from the AppState and returns what the matching cc
 * function gives; none keeps state of its own.
 */
#include "agents/claude_code/commands/claude_status_commands.h"

#include "agents/claude_code/cli_status_check.h"
#include "app_state/app_state.h"
#include "shell/command.h"

namespace ravel {

// Stands before the registrations because a specialization must be declared ahead of the first use
// that would instantiate it. It hands the conversion to claude_status_to_json, so the wire form is
// defined there.
template <>
struct json::Writer<agents::claude_code::ClaudeStatus> {
    static Json write(agents::claude_code::ClaudeStatus const& status) {
        return agents::claude_code::claude_status_to_json(status);
    }
};

void register_claude_status_commands(CommandRegistry& r) {
    namespace cc = agents::claude_code;
    add_command(r, "check_claude_status", CommandMode::Async, args(state<AppState>("state")),
                [](AppState& state) { return cc::check_claude_status(cc::CliStatusContext::of(state)); });
    add_command(r, "check_claude_auth_status", CommandMode::Async, args(state<AppState>("state")),
                [](AppState& state) { return cc::check_claude_auth_status(cc::CliStatusContext::of(state)); });
    add_command(r, "set_claude_binary_override", CommandMode::Async,
                args(state<AppState>("state"), arg<std::string>("path")),
                [](AppState& state, std::string const& path) {
                    return cc::set_claude_binary_override(cc::CliStatusContext::of(state), path);
                });
}

}  // namespace ravel
