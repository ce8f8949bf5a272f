#include "shell/commands/shell_commands.h"

#include <sys/stat.h>

#include "lifecycle/clean_shutdown.h"
#include "shell/command.h"

namespace ravel {

void register_shell_commands(CommandRegistry& r) {
    add_command(r, "was_clean_shutdown", CommandMode::Sync, args(state<StartupFlags>("flags")),
                [](StartupFlags& flags) { return flags.previous_run_clean; });
    // Lets the start card greet a first start instead of reporting an
    // unclean end of a run that never was.
    add_command(r, "was_first_start", CommandMode::Sync, args(state<StartupFlags>("flags")),
                [](StartupFlags& flags) { return flags.first_start; });

    // Follows symbolic links; any failure (missing entry, dangling link,
    // unsearchable parent, empty text) answers false.
    add_command(r, "path_exists", CommandMode::Sync, args(arg<std::string>("path")), [](std::string const& path) {
        struct stat st {};
        return !path.empty() && ::stat(path.c_str(), &st) == 0;
    });
}

}  // namespace ravel
