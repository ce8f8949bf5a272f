/*
 * Registers the terminal commands and checks the ones that could change a working tree. Creating a
 * terminal and sending input both pass through acquire_terminal_mutation_guard, which takes the
 * worktree lifecycle guard and then asks whether the session and its paths may be changed.
 * Listing, resizing and closing go straight to the terminal pool. Errors reach the caller as plain
 * strings.
 */
#include "terminal/terminal_commands.h"

#include <set>

#include "app_state/app_state.h"
#include "core/text.h"
#include "json/record.h"
#include "shell/command.h"
#include "terminal/terminal_pool.h"
#include "worktree/integration_guard.h"

namespace ravel::json {

// Gives the JSON field names for a terminal's record; all three fields are required.
template <>
struct RecordSpec<TerminalInfo> {
    using S = TerminalInfo;
    static constexpr std::string_view name = "TerminalInfo";
    static constexpr FieldSpec fields[] = {
        required<&S::id>("id"),
        required<&S::session_id>("session_id"),
        required<&S::name>("name"),
    };
};

}  // namespace ravel::json

namespace ravel {

// Takes the lifecycle guard first and makes the checks while holding it, so their answers still
// stand when the guard reaches the caller. Any refusal returns its error and releases the guard on
// the way out.
std::expected<worktree::WorktreeLifecycleGuard, std::string> acquire_terminal_mutation_guard(
    AppState& state, std::string const& session_id, std::optional<std::string> const& working_dir) {
    auto guard = worktree::acquire_worktree_lifecycle_guard(state);
    if (!guard) return std::unexpected(guard.error());
    if (auto allowed = worktree::reject_unsupervised_session_mutation(*state.db, session_id); !allowed)
        return std::unexpected(allowed.error());
    // Copied under the lock, so the sessions are not locked during the database checks below. A
    // session that is not found leaves just the working directory to check.
    std::optional<SessionInfo> session;
    {
        auto sessions = state.sessions.lock();
        if (auto it = sessions->find(session_id); it != sessions->end()) session = it->second;
    }
    // A set, so a working directory equal to the project or worktree path is checked once. A blank
    // directory is left out.
    std::set<std::string> paths;
    if (working_dir && !trim(*working_dir).empty()) paths.insert(*working_dir);
    if (session) {
        paths.insert(session->project_path);
        if (session->worktree_path) paths.insert(*session->worktree_path);
    }
    for (auto const& path : paths)
        if (auto allowed = worktree::reject_unsupervised_git_mutation(*state.db, path); !allowed)
            return std::unexpected(allowed.error());
    // Ownership passes to the caller, who decides how long the guard is held.
    return std::move(*guard);
}

void register_terminal_commands(CommandRegistry& r) {
    add_command(r, "list_terminals", CommandMode::Async,
                args(state<TerminalPool>("terminalPool"), arg<std::string>("sessionId")),
                [](TerminalPool& pool, std::string const& session_id) { return pool.list_for_session(session_id); });

    // The guard lives until the handler returns, so it covers the start of the terminal. A missing
    // name becomes "Terminal" in the returned record.
    add_command(r, "create_terminal", CommandMode::Async,
                args(app("app"), state<AppState>("state"), state<TerminalPool>("terminalPool"),
                     arg<std::string>("sessionId"), arg<std::string>("cwd"), arg<std::optional<std::string>>("shell"),
                     arg<std::optional<std::string>>("name"), arg<std::optional<std::vector<std::string>>>("args")),
                [](Shell& app, AppState& state, TerminalPool& pool, std::string const& session_id,
                   std::string const& cwd, std::optional<std::string> const& shell,
                   std::optional<std::string> const& name,
                   std::optional<std::vector<std::string>> const& args) -> std::expected<TerminalInfo, std::string> {
                    auto guard = acquire_terminal_mutation_guard(state, session_id, cwd);
                    if (!guard) return std::unexpected(guard.error());
                    auto id = pool.create_terminal(app, session_id, cwd, shell, args);
                    if (!id) return std::unexpected(id.error().message());
                    return TerminalInfo{std::move(*id), session_id, name.value_or("Terminal")};
                });

    add_command(r, "send_terminal_input", CommandMode::Async,
                args(state<AppState>("state"), state<TerminalPool>("terminalPool"), arg<std::string>("terminalId"),
                     arg<std::string>("data")),
                [](AppState& state, TerminalPool& pool, std::string const& terminal_id,
                   std::string const& data) -> std::expected<void, std::string> {
                    // The command receives just a terminal id, so the session is looked up first;
                    // the guard needs it to find the project and worktree paths.
                    auto session_id = pool.session_for_terminal(terminal_id);
                    if (!session_id) return std::unexpected("Terminal not found: " + terminal_id);
                    auto cwd = pool.terminal_cwd(terminal_id);
                    // The guard's refusals hold; its lock is not kept across
                    // the write, which may wait for a program that does not
                    // read its input.
                    {
                        // The inner block releases the guard before the input is sent. Holding it
                        // longer would let one stalled program block others that need the guard.
                        auto guard = acquire_terminal_mutation_guard(state, *session_id, cwd);
                        if (!guard) return std::unexpected(guard.error());
                    }
                    if (auto sent = pool.send_input(terminal_id, data); !sent)
                        return std::unexpected(sent.error().message());
                    return {};
                });

    add_command(r, "resize_terminal", CommandMode::Async,
                args(state<TerminalPool>("terminalPool"), arg<std::string>("terminalId"), arg<std::uint16_t>("cols"),
                     arg<std::uint16_t>("rows")),
                [](TerminalPool& pool, std::string const& terminal_id, std::uint16_t cols, std::uint16_t rows) {
                    // The pool takes rows before columns, the reverse of the command's arguments.
                    // Both are 16-bit numbers, so a swap would compile unnoticed.
                    return pool.resize(terminal_id, rows, cols);
                });

    // Takes no mutation guard, so a terminal can still be closed in a session whose changes are
    // refused.
    add_command(r, "close_terminal", CommandMode::Async,
                args(state<TerminalPool>("terminalPool"), arg<std::string>("terminalId")),
                [](TerminalPool& pool, std::string const& terminal_id) { return pool.close_terminal(terminal_id); });
}

}  // namespace ravel
