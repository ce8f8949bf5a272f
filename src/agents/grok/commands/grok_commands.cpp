#include "agents/grok/commands/grok_commands.h"

#include "agents/grok/grok_detection.h"
#include "json/json.h"
#include "shell/command.h"

namespace ravel {

void register_grok_commands(CommandRegistry& r) {
    namespace gk = agents::acp::grok;
    // An unreadable settings file means no override; detection itself never fails.
    add_command(r, "check_grok_status", CommandMode::Async, args(),
                [] { return gk::grok_status_to_json(gk::detect(gk::settings_binary_override())); });
}

}  // namespace ravel
