/*
 * Collects what one agent turn produces and turns it into a single terminal record. Deltas gather
 * in the pending text, closing a message moves that text to the completed list, and token counts,
 * cost and the first failure are kept beside them. finish_attested_turn reads the provider's last
 * event, stores its usage and any failure in the capture, then picks the outcome and calls
 * finish_terminal. That order matters, because the terminal copies the captured values when it is
 * set and later calls do not replace it.
 */
#include "orchestration/managed_turn_capture.h"

#include <cmath>

#include <fmt/format.h>

#include "core/text.h"
#include "json/json.h"
#include "json/members.h"
#include "orchestration/plan_json.h"

namespace ravel {


std::string_view managed_turn_outcome_text(ManagedTurnOutcome outcome) {
    switch (outcome) {
        case ManagedTurnOutcome::Succeeded: return "succeeded";
        case ManagedTurnOutcome::Failed: return "failed";
        case ManagedTurnOutcome::Cancelled: return "cancelled";
    }
    // Reached only by a value outside the enumerators, which then reads as a failure.
    return "failed";
}

std::string bounded_terminal_error(std::string_view text) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Every byte that does not continue a sequence starts a character.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // The cut falls on the first byte of the character after the limit, so no UTF-8
            // sequence is split. A text of exactly 16,384 characters never gets here and is
            // returned whole.
            if (chars == kManagedTerminalErrorChars) return std::string(text.substr(0, i));
            ++chars;
        }
    }
    return std::string(text);
}

// Counts one line feed per completed message, as output() joins them. With "ab" and "c" completed
// and "de" pending, 3 + 2 + 2 gives 7, the length of the joined text.
std::size_t OrchestrationAgentTurnCapture::committed_bytes() const { return completed_bytes_ + completed_.size(); }

void OrchestrationAgentTurnCapture::append_delta(std::string_view text) {
    if (committed_bytes() + pending_.size() + text.size() > kManagedTurnOutputLimit) {
        note_failure(kManagedOutputLimitFailure);
        return;
    }
    pending_.append(text);
}

// Without a full text no limit check is needed, since append_delta already counted every pending
// byte. A full text is measured against the completed messages alone, because it replaces the
// pending deltas instead of adding to them.
void OrchestrationAgentTurnCapture::complete_message(std::optional<std::string_view> full_text) {
    if (full_text) {
        if (committed_bytes() + full_text->size() > kManagedTurnOutputLimit) {
            note_failure(kManagedOutputLimitFailure);
            return;
        }
        pending_.assign(*full_text);
    }
    // An empty full text has just cleared the deltas, so such a message leaves no entry and costs
    // no separator byte.
    if (pending_.empty()) return;
    completed_bytes_ += pending_.size();
    completed_.push_back(std::move(pending_));
    // A moved-from string has an unspecified value, so it is cleared before the next message's
    // deltas are appended.
    pending_.clear();
}

void OrchestrationAgentTurnCapture::record_tokens(std::optional<std::uint64_t> input, std::optional<std::uint64_t> output) {
    if (input) input_tokens_ = input;
    if (output) output_tokens_ = output;
}

void OrchestrationAgentTurnCapture::note_failure(std::string_view text) {
    if (!first_failure_) first_failure_ = bounded_terminal_error(text);
}

// A failure noted earlier wins over this text: after an output limit failure, a later teardown
// text is discarded and the terminal reports the limit. The outcome still comes from this call.
void OrchestrationAgentTurnCapture::terminal_failure(ManagedTurnOutcome outcome, std::string_view text) {
    if (terminal_) return;
    note_failure(text);
    finish_terminal(outcome, first_failure_);
}

// Builds the record directly instead of through finish_terminal, which would call the usage
// unattested because no token counts were reported. Here zero tokens and zero cost are the known
// usage. The caller must know that nothing was dispatched, as dispatched_ is not consulted.
void OrchestrationAgentTurnCapture::finish_pre_dispatch_cancellation(std::string_view error) {
    if (terminal_) return;
    terminal_ = ManagedTurnTerminal{ManagedTurnOutcome::Cancelled, output(), std::string(error), 0.0, 0, 0, std::nullopt};
}

void OrchestrationAgentTurnCapture::finish_terminal(ManagedTurnOutcome outcome, std::optional<std::string> error) {
    if (terminal_) return;
    ManagedTurnTerminal t;
    t.outcome = outcome;
    t.output = output();
    t.error = error;
    // Unattested usage does not change the outcome: a succeeded turn stays succeeded, but its
    // token fields stay 0 and its cost stays unset, even if one count or a cost was captured. With
    // only input tokens reported and no error, the text ends in "missing output_tokens".
    if (!input_tokens_ || !output_tokens_) {
        std::vector<std::string> missing;
        if (!input_tokens_) missing.emplace_back("input_tokens");
        if (!output_tokens_) missing.emplace_back("output_tokens");
        // The hand-off marks it as unattested provider usage.
        t.unattested_usage = bounded_terminal_error(
            fmt::format("{}; missing {}", error.value_or("Managed agent reached a native terminal without complete usage"),
                        join(missing, ", ")));
    } else if (*input_tokens_ > orchestration::kMaxDurableInteger) {
        t.unattested_usage = "Managed agent terminal input token count exceeds the durable integer range";
    } else if (*output_tokens_ > orchestration::kMaxDurableInteger) {
        t.unattested_usage = "Managed agent terminal output token count exceeds the durable integer range";
    } else {
        t.input_tokens = static_cast<std::int64_t>(*input_tokens_);
        t.output_tokens = static_cast<std::int64_t>(*output_tokens_);
        t.cost_usd = cost_usd_;
    }
    terminal_ = std::move(t);
}

std::string OrchestrationAgentTurnCapture::output() const {
    std::vector<std::string> parts;
    for (std::string const& text : completed_)
        if (!text.empty()) parts.push_back(text);
    // Text of a message that was never closed is included, so a turn that ends in mid-message
    // keeps its partial output.
    if (!pending_.empty()) parts.push_back(pending_);
    return join(parts, "\n");
}

namespace {

using json::text_member;

// One token count of the event's "usage" object.
std::optional<std::uint64_t> usage_count(Json const& event, char const* key) {
    // The caller must already have checked that the event is an object.
    auto usage = event.find("usage");
    if (usage == event.end()) return std::nullopt;
    return json::count_member(*usage, key);
}

// Matches parts of words without regard to ASCII case, so "Cancelled", "aborted" and
// "user_interrupt" all count.
bool reports_cancellation(std::string_view reason) {
    std::string const text = to_lower_ascii(reason);
    for (std::string_view word : {"cancel", "abort", "interrupt"})
        if (text.find(word) != std::string::npos) return true;
    return false;
}

}  // namespace

void finish_attested_turn(OrchestrationAgentTurnCapture& capture, Json const& event, bool cancellation_requested) {
    if (!event.is_object()) return;
    std::optional<std::string> const stop_reason = text_member(event, "stop_reason");
    std::optional<std::string> const terminal_reason = text_member(event, "terminal_reason");
    if (auto cost = event.find("cost_usd"); cost != event.end() && cost->is_number()) {
        double const value = cost->get<double>();
        // Rejects NaN, infinities and negative values. Negative zero passes the test and is stored
        // as plain 0.0. A rejected cost is noted as a failure, which rules out success below,
        // whereas an absent or non-numeric cost is skipped without one.
        if (std::isfinite(value) && value >= 0)
            capture.record_cost(value == 0 ? 0.0 : value);
        else
            capture.note_failure("Managed agent terminal cost is not finite and non-negative");
    }
    capture.record_tokens(usage_count(event, "input_tokens"), usage_count(event, "output_tokens"));
    if (capture.input_tokens() && *capture.input_tokens() > orchestration::kMaxDurableInteger)
        capture.note_failure("Managed agent input token count exceeds the durable integer range");
    if (capture.output_tokens() && *capture.output_tokens() > orchestration::kMaxDurableInteger)
        capture.note_failure("Managed agent output token count exceeds the durable integer range");

    std::string const stop_shown = stop_reason && !stop_reason->empty() ? *stop_reason : "missing";
    std::string const terminal_shown = terminal_reason.value_or("missing");
    ManagedTurnOutcome outcome = ManagedTurnOutcome::Failed;
    std::string message;
    // Requested teardown is tested first, so it ends the turn as cancelled even if the provider
    // reports "completed".
    if (cancellation_requested) {
        outcome = ManagedTurnOutcome::Cancelled;
        message = fmt::format(
            "Managed agent turn was cancelled by orchestration teardown before its provider terminal was accepted "
            "(stop_reason={}, terminal_reason={})",
            stop_shown, terminal_shown);
    } else {
        // A missing stop reason compares unequal to both words and so cannot succeed, while a
        // missing terminal reason is accepted. "end_turn" alone succeeds, but "end_turn" with a
        // terminal reason of "error" fails.
        bool const successful_stop = stop_reason == "completed" || stop_reason == "end_turn";
        bool const successful_terminal = !terminal_reason || *terminal_reason == "completed";
        if (successful_stop && successful_terminal && !capture.first_failure()) {
            capture.finish_terminal(ManagedTurnOutcome::Succeeded, std::nullopt);
            return;
        }
        if (reports_cancellation(stop_reason.value_or("")) ||
            (terminal_reason && reports_cancellation(*terminal_reason)))
            outcome = ManagedTurnOutcome::Cancelled;
        message = fmt::format(
            "Managed agent turn ended without an explicit successful terminal status (stop_reason={}, "
            "terminal_reason={})",
            stop_shown, terminal_shown);
    }
    // The earlier failure goes in front so that it survives if the joined text is cut. The result
    // goes straight to finish_terminal, because terminal_failure would report the first failure
    // alone and drop the stop and terminal reasons.
    std::string const text =
        capture.first_failure() ? fmt::format("{}; {}", *capture.first_failure(), message) : std::move(message);
    capture.finish_terminal(outcome, bounded_terminal_error(text));
}

}  // namespace ravel
