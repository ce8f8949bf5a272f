// AppError: the application-wide error with its fixed message texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace ravel {

/// The variants of AppError, in declaration order.
enum class AppErrorKind {
    ClaudeNotFound,
    ClaudeCliError,
    SessionNotFound,
    ProcessNotRunning,
    Io,
    JsonParse,
    SendFailed,
    FileSystem,
    Database,
    Terminal,
    OrchestrationEffectDeadlineExceeded,
    OrchestrationBudgetBackpressure,
};

/// One failure of the native side. message() is the only text users see.
class AppError {
public:
    /// Names the install script at install_script_url (the published one when empty).
    static AppError claude_not_found(std::string install_script_url = {});
    static AppError claude_cli(std::string text);
    static AppError session_not_found(std::string session_id);
    static AppError process_not_running(std::string session_id);
    static AppError io(std::string description);
    static AppError io(std::error_code const& ec);
    static AppError io_errno(int err);
    static AppError json_parse(std::string description);
    static AppError send_failed(std::string text);
    static AppError file_system(std::string text);
    static AppError database(std::string text);
    static AppError terminal(std::string text);
    static AppError orchestration_effect_deadline_exceeded();
    static AppError orchestration_budget_backpressure(std::string run_id, std::string step_id,
                                                      std::int64_t attempt, std::string budget_kind);

    AppErrorKind kind() const { return kind_; }
    /// The blocked attempt of an OrchestrationBudgetBackpressure (run id is text()).
    std::string const& backpressure_step_id() const { return step_id_; }
    std::int64_t backpressure_attempt() const { return attempt_; }
    std::string const& backpressure_budget_kind() const { return budget_kind_; }
    /// The payload text (the wrapped description for Io and JsonParse).
    std::string const& text() const { return text_; }
    /// The display text, e.g. "Database error: ...".
    std::string message() const;
    /// Variant name and payload, for diagnostics only.
    std::string debug() const;

    bool operator==(AppError const&) const = default;

private:
    AppError(AppErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    AppErrorKind kind_;
    std::string text_;
    // Only OrchestrationBudgetBackpressure uses these.
    std::string step_id_;
    std::int64_t attempt_ = 0;
    std::string budget_kind_;
};

/// The address of the Claude Code install script named by ClaudeNotFound.
inline constexpr std::string_view kClaudeInstallScriptUrl = "https://claude.ai/install.sh";

}  // namespace ravel
