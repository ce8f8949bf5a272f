#include "agents/opencode/commands/opencode_commands.h"

#include "agents/opencode/opencode_detection.h"
#include "json/json.h"
#include "shell/command.h"

namespace ravel {

void register_opencode_commands(CommandRegistry& r) {
    namespace oc = agents::acp::opencode;
    // An unreadable settings file means no override; detection itself never fails.
    add_command(r, "check_opencode_status", CommandMode::Async, args(),
                [] { return oc::opencode_status_to_json(oc::detect(oc::settings_binary_override())); });
}

}  // namespace ravel
