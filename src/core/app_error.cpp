/*
 * Builds the application's errors and turns them into text. The factories pair a kind with one
 * payload string through the private constructor; the backpressure factory then fills three
 * further fields on top. message() and debug() both switch on that kind, the first for the wording
 * users read, the second for diagnostics. An error is a plain value with no shared state, so these
 * functions may be called in any order.
 */
#include "core/app_error.h"

#include <cstring>

#include <fmt/format.h>

#include "core/text.h"

namespace ravel {

AppError AppError::claude_not_found(std::string install_script_url) {
    // An empty address is kept as it is here; message() puts the published one in its place, so
    // text() still shows that none was given.
    return {AppErrorKind::ClaudeNotFound, std::move(install_script_url)};
}
AppError AppError::claude_cli(std::string t) { return {AppErrorKind::ClaudeCliError, std::move(t)}; }
AppError AppError::session_not_found(std::string id) { return {AppErrorKind::SessionNotFound, std::move(id)}; }
AppError AppError::process_not_running(std::string id) { return {AppErrorKind::ProcessNotRunning, std::move(id)}; }
AppError AppError::io(std::string d) { return {AppErrorKind::Io, std::move(d)}; }
AppError AppError::io(std::error_code const& ec) { return io(os_error_text(ec)); }
// Wraps the errno value in the generic category, so both system overloads take their wording from
// os_error_text.
AppError AppError::io_errno(int err) { return io(os_error_text(std::error_code(err, std::generic_category()))); }
AppError AppError::json_parse(std::string d) { return {AppErrorKind::JsonParse, std::move(d)}; }
AppError AppError::send_failed(std::string t) { return {AppErrorKind::SendFailed, std::move(t)}; }
AppError AppError::file_system(std::string t) { return {AppErrorKind::FileSystem, std::move(t)}; }
AppError AppError::database(std::string t) { return {AppErrorKind::Database, std::move(t)}; }
AppError AppError::terminal(std::string t) { return {AppErrorKind::Terminal, std::move(t)}; }
AppError AppError::orchestration_effect_deadline_exceeded() {
    return {AppErrorKind::OrchestrationEffectDeadlineExceeded, {}};
}
AppError AppError::orchestration_budget_backpressure(std::string run_id, std::string step_id,
                                                     std::int64_t attempt, std::string budget_kind) {
    // The run id travels in text_, as the private constructor takes only one string; the other
    // three parts are set afterwards and also count in operator==.
    AppError e{AppErrorKind::OrchestrationBudgetBackpressure, std::move(run_id)};
    e.step_id_ = std::move(step_id);
    e.attempt_ = attempt;
    e.budget_kind_ = std::move(budget_kind);
    return e;
}

std::string AppError::message() const {
    switch (kind_) {
    case AppErrorKind::ClaudeNotFound:
        // The explicit string_view gives both branches of the choice one type; it only borrows
        // text_, which outlives the call.
        return fmt::format(
            "Claude Code CLI not found. Install it from the Ravelthorn Welcome screen, or run: "
            "curl -fsSL {} | bash",
            text_.empty() ? kClaudeInstallScriptUrl : std::string_view(text_));
    case AppErrorKind::ClaudeCliError: return "Claude CLI error: " + text_;
    case AppErrorKind::SessionNotFound: return "Session not found: " + text_;
    case AppErrorKind::ProcessNotRunning: return "Process not running for session: " + text_;
    case AppErrorKind::Io: return "IO error: " + text_;
    case AppErrorKind::JsonParse: return "JSON parse error: " + text_;
    case AppErrorKind::SendFailed: return "Failed to send message: " + text_;
    case AppErrorKind::FileSystem: return "File system error: " + text_;
    case AppErrorKind::Database: return "Database error: " + text_;
    case AppErrorKind::Terminal: return "Terminal error: " + text_;
    case AppErrorKind::OrchestrationEffectDeadlineExceeded:
        return "Orchestration effect deadline elapsed before provider enqueue";
    case AppErrorKind::OrchestrationBudgetBackpressure:
        // Run "r1", step "s2", attempt 3 and kind "k" read "... admission for r1/s2 attempt 3 is
        // temporarily blocked by active k reservations".
        return fmt::format(
            "Orchestration budget admission for {}/{} attempt {} is temporarily blocked by active {} "
            "reservations",
            text_, step_id_, attempt_, budget_kind_);
    }
    // Reached only when kind_ holds a value outside the enumerators. The switch has no default, so
    // a compiler can warn when a new kind lacks its text.
    return text_;
}

std::string AppError::debug() const {
    // Indexed by the numeric value of the kind, so the order must match AppErrorKind entry for
    // entry: Io has value 4 and finds "Io" at index 4. A kind added to the enum needs its name at
    // the same place here.
    static constexpr const char* kNames[] = {
        "ClaudeNotFound", "ClaudeCliError", "SessionNotFound", "ProcessNotRunning",
        "Io", "JsonParse", "SendFailed", "FileSystem", "DatabaseError", "TerminalError",
        "OrchestrationEffectDeadlineExceeded", "OrchestrationBudgetBackpressure"};
    std::string name = kNames[static_cast<int>(kind_)];
    switch (kind_) {
    // Neither kind shows a payload, so an install address given to ClaudeNotFound does not appear
    // in this text.
    case AppErrorKind::ClaudeNotFound:
    case AppErrorKind::OrchestrationEffectDeadlineExceeded:
        return name;
    case AppErrorKind::OrchestrationBudgetBackpressure:
        return fmt::format("{} {{ run_id: {}, step_id: {}, attempt: {}, budget_kind: {} }}", name,
                           debug_quote(text_), debug_quote(step_id_), attempt_, debug_quote(budget_kind_));
    default:
        return fmt::format("{}({})", name, debug_quote(text_));
    }
}

}  // namespace ravel
