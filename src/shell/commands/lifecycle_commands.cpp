/*
 * Registers four synchronous commands for wake recovery, diagnostic logging and the user guide,
 * and holds the two helpers behind the guide. The guide's path runs from the executable's
 * directory through read_user_guide, which turns each failure into a text for the caller. Being
 * synchronous, the handlers run on the dispatcher lane and hold up later calls until they return.
 */
#include "shell/commands/lifecycle_commands.h"

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "core/fs.h"
#include "core/text.h"
#include "lifecycle/diagnostic_log.h"
#include "shell/command.h"

namespace ravel {

std::expected<std::filesystem::path, std::string> application_resource_dir() {
    std::error_code ec;
    // The Linux link to the running binary makes the result independent of the working directory.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(os_error_text(ec));
    return exe.parent_path();
}

std::expected<std::string, std::string> read_user_guide(
    std::expected<std::filesystem::path, std::string> const& resource_dir) {
    // The directory arrives as a result, not a plain path, so a failed lookup gets its prefix
    // here.
    if (!resource_dir) return std::unexpected(fmt::format("Failed to resolve user guide path: {}", resource_dir.error()));
    auto text = read_file(*resource_dir / "resources" / "user-guide.md");
    if (!text) return std::unexpected(fmt::format("Failed to read user guide: {}", text.error().text()));
    if (!is_valid_utf8(*text)) return std::unexpected(std::string("Failed to read user guide: stream did not contain valid UTF-8"));
    // Without the move, the whole text would be copied into the returned value.
    return std::move(*text);
}

// In wake_pong, fetch_add gives the value before the increment, so a counter at 4 becomes 5 and 5
// is the reply. The recovery flag is read and cleared in one atomic exchange, so two callers
// cannot both see the same true.
void register_lifecycle_commands(CommandRegistry& r) {
    // The front end's answer to the wake health check's probe.
    add_command(r, "wake_pong", CommandMode::Sync, args(state<AppState>("state")),
                [](AppState& s) -> std::uint64_t { return s.wake_pong_counter->fetch_add(1) + 1; });

    // True once after the wake recovery reloaded the web view.
    add_command(r, "consume_wake_recovery_flag", CommandMode::Sync, args(state<AppState>("state")),
                [](AppState& s) { return s.wake_recovery_reload->exchange(false); });

    add_command(r, "append_diagnostic_log", CommandMode::Sync,
                args(arg<std::string>("category"), arg<std::string>("line")),
                [](std::string const& category, std::string const& line) {
                    return append_diagnostic_log(category, line);
                });

    add_command(r, "read_user_guide", CommandMode::Sync, args(app("appHandle")),
                [](Shell&) { return read_user_guide(application_resource_dir()); });
}

}  // namespace ravel
