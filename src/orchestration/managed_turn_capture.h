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

#include "json/json_fwd.h"

namespace ravel {

/// How a managed turn ended.
enum class ManagedTurnOutcome { Succeeded, Failed, Cancelled };

/// "succeeded", "failed", "cancelled".
std::string_view managed_turn_outcome_text(ManagedTurnOutcome outcome);

/// The turn's terminal record as it is staged for hand-off.
struct ManagedTurnTerminal {
    ManagedTurnOutcome outcome = ManagedTurnOutcome::Succeeded;
    std::string output;
    std::optional<std::string> error;
    std::optional<double> cost_usd;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    /// Why the provider's usage cannot be attested (the step attempt is then
    /// terminalized with unattested usage); none when the usage is attested.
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
    /// Whether the turn was armed (its one prompt dispatched).
    bool dispatched() const { return dispatched_; }
    void mark_dispatched() { dispatched_ = true; }
    std::optional<std::string> const& first_failure() const { return first_failure_; }
    std::optional<ManagedTurnTerminal> const& terminal() const { return terminal_; }
    std::optional<std::uint64_t> input_tokens() const { return input_tokens_; }
    std::optional<std::uint64_t> output_tokens() const { return output_tokens_; }
    std::optional<double> cost_usd() const { return cost_usd_; }

    /// A streamed fragment of the message in progress; a fragment that would
    /// take the output past 2 MiB is dropped and noted as the failure.
    void append_delta(std::string_view text);
    /// Closes the message in progress; a full text replaces its deltas.
    void complete_message(std::optional<std::string_view> full_text = std::nullopt);
    /// The latest reported token counts; an absent count keeps the earlier one.
    void record_tokens(std::optional<std::uint64_t> input, std::optional<std::uint64_t> output);
    /// A finite, non-negative provider cost.
    void record_cost(double cost_usd) { cost_usd_ = cost_usd; }
    /// Records the bounded text as the first failure unless one is recorded.
    void note_failure(std::string_view text);
    /// Finishes the turn with a failure; the terminal's error is the turn's
    /// first failure. Ignored once the terminal is set.
    void terminal_failure(ManagedTurnOutcome outcome, std::string_view text);
    /// Before any dispatch: finishes as cancelled with zero usage and cost.
    void finish_pre_dispatch_cancellation(std::string_view error);
    /// Sets the terminal once: attested from the captured output and usage,
    /// or unattested when a token count is missing or out of range.
    void finish_terminal(ManagedTurnOutcome outcome, std::optional<std::string> error);
    /// The non-empty completed messages and the pending text, joined by line feeds.
    std::string output() const;

private:
    std::size_t committed_bytes() const;

    bool dispatched_ = false;
    std::vector<std::string> completed_;
    std::size_t completed_bytes_ = 0;
    std::string pending_;
    std::optional<std::string> first_failure_;
    std::optional<std::uint64_t> input_tokens_;
    std::optional<std::uint64_t> output_tokens_;
    std::optional<double> cost_usd_;
    std::optional<ManagedTurnTerminal> terminal_;
};

/// Ends the turn from its "turn_complete" event: takes the event's cost and
/// usage, then succeeds only on an explicit successful stop with no failure
/// noted; otherwise it fails, or is cancelled when teardown was requested or
/// the provider reported a cancel, abort or interrupt.
void finish_attested_turn(OrchestrationAgentTurnCapture& capture, Json const& event, bool cancellation_requested);

}  // namespace ravel
