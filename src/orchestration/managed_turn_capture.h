// The capture of a managed session's one orchestration turn: its streamed
// message texts (kept within 2 MiB), its reported usage, its first failure
// and, once the provider or orchestration ended the turn, its terminal
// record, which is set once and never replaced. Not synchronised itself: the
// session state keeps it behind its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravel {

/// How a managed turn ended.
enum class ManagedTurnOutcome { Succeeded, Failed, Cancelled };

/// "succeeded", "failed", "cancelled".
std::string_view managed_turn_outcome_text(ManagedTurnOutcome outcome);

/// The usage the provider reported for the turn.
struct ManagedTurnUsage {
    std::optional<double> cost_usd;
    std::optional<std::int64_t> input_tokens;
    std::optional<std::int64_t> output_tokens;
};

/// The turn's terminal record as it is staged for hand-off.
struct ManagedTurnTerminal {
    ManagedTurnOutcome outcome = ManagedTurnOutcome::Succeeded;
    std::string output;
    std::optional<std::string> error;
    std::optional<double> cost_usd;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    /// Why the provider's usage cannot be attested (the step attempt is then
    /// terminalized with unattested usage); none when it is complete.
    std::optional<std::string> unattested_usage;
};

/// Limit of the stored message texts of one turn.
inline constexpr std::size_t kManagedTurnOutputLimit = 2'097'152;
/// Limit, in characters, of every terminal error text.
inline constexpr std::size_t kManagedTerminalErrorChars = 16'384;
inline constexpr std::string_view kManagedOutputLimitFailure =
    "Managed agent output exceeded the 2 MiB native attestation limit";
inline constexpr std::string_view kManagedTeardownCancellation =
    "Managed agent turn was cancelled by orchestration teardown before a provider terminal envelope";

/// The text cut to its first 16,384 characters (Unicode scalar values).
std::string bounded_terminal_error(std::string_view text);

/// One turn's capture.
class OrchestrationAgentTurnCapture {
public:
    bool dispatched() const { return dispatched_; }
    void mark_dispatched() { dispatched_ = true; }
    std::optional<std::string> const& first_failure() const { return first_failure_; }
    std::optional<ManagedTurnTerminal> const& terminal() const { return terminal_; }

    /// Streamed text of the current message.
    void append_delta(std::string_view text);
    /// Closes the current message (with text appended first, when given).
    void complete_message(std::string_view text = {});
    /// Closes the current message with the provider's full text of it, which
    /// replaces the streamed deltas.
    void complete_message_text(std::string_view full_text);
    /// Records the provider's reported usage (later reports replace earlier ones).
    void record_usage(ManagedTurnUsage usage) { usage_ = usage; }
    /// Records the bounded text as the first failure unless one is recorded.
    void note_failure(std::string_view text);
    /// Finishes the turn with a failure; the terminal's error is the turn's
    /// first failure. Ignored once the terminal is set.
    void terminal_failure(ManagedTurnOutcome outcome, std::string_view text);
    /// Before any dispatch: finishes as cancelled with zero usage.
    void finish_pre_dispatch_cancellation(std::string_view error);
    /// Sets the terminal once, from the captured output and usage; a usage
    /// without both token counts, or with a cost that is not finite and
    /// non-negative, leaves the terminal unattested.
    void finish_terminal(ManagedTurnOutcome outcome, std::optional<std::string> error);
    /// The non-empty message texts, completed ones first, joined by line feeds.
    std::string output() const;

private:
    bool store_text(std::string_view text);

    bool dispatched_ = false;
    std::vector<std::string> completed_;
    std::string current_;
    std::size_t stored_bytes_ = 0;
    std::optional<std::string> first_failure_;
    ManagedTurnUsage usage_;
    std::optional<ManagedTurnTerminal> terminal_;
};

}  // namespace ravel
