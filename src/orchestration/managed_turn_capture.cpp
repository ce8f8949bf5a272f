#include "orchestration/managed_turn_capture.h"

#include <cmath>

#include "core/text.h"

namespace ravel {

std::string_view managed_turn_outcome_text(ManagedTurnOutcome outcome) {
    switch (outcome) {
        case ManagedTurnOutcome::Succeeded: return "succeeded";
        case ManagedTurnOutcome::Failed: return "failed";
        case ManagedTurnOutcome::Cancelled: return "cancelled";
    }
    return "failed";
}

std::string bounded_terminal_error(std::string_view text) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Every byte that does not continue a sequence starts a character.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (chars == kManagedTerminalErrorChars) return std::string(text.substr(0, i));
            ++chars;
        }
    }
    return std::string(text);
}

bool OrchestrationAgentTurnCapture::store_text(std::string_view text) {
    if (stored_bytes_ + text.size() > kManagedTurnOutputLimit) {
        note_failure(kManagedOutputLimitFailure);
        return false;
    }
    stored_bytes_ += text.size();
    return true;
}

void OrchestrationAgentTurnCapture::append_delta(std::string_view text) {
    if (store_text(text)) current_.append(text);
}

void OrchestrationAgentTurnCapture::complete_message(std::string_view text) {
    if (!text.empty() && store_text(text)) current_.append(text);
    completed_.push_back(std::move(current_));
    current_.clear();
}

void OrchestrationAgentTurnCapture::complete_message_text(std::string_view full_text) {
    stored_bytes_ -= current_.size();
    current_.clear();
    complete_message(full_text);
}

void OrchestrationAgentTurnCapture::note_failure(std::string_view text) {
    if (!first_failure_) first_failure_ = bounded_terminal_error(text);
}

void OrchestrationAgentTurnCapture::terminal_failure(ManagedTurnOutcome outcome, std::string_view text) {
    if (terminal_) return;
    note_failure(text);
    finish_terminal(outcome, first_failure_);
}

void OrchestrationAgentTurnCapture::finish_pre_dispatch_cancellation(std::string_view error) {
    if (terminal_) return;
    terminal_ = ManagedTurnTerminal{ManagedTurnOutcome::Cancelled, output(), bounded_terminal_error(error),
                                    std::nullopt, 0, 0, std::nullopt};
}

void OrchestrationAgentTurnCapture::finish_terminal(ManagedTurnOutcome outcome, std::optional<std::string> error) {
    if (terminal_) return;
    ManagedTurnTerminal t;
    t.outcome = outcome;
    t.output = output();
    if (error) t.error = bounded_terminal_error(*error);
    t.input_tokens = usage_.input_tokens.value_or(0);
    t.output_tokens = usage_.output_tokens.value_or(0);
    bool const cost_ok = !usage_.cost_usd || (std::isfinite(*usage_.cost_usd) && *usage_.cost_usd >= 0);
    if (cost_ok) t.cost_usd = usage_.cost_usd;
    bool const tokens_ok = usage_.input_tokens && usage_.output_tokens && *usage_.input_tokens >= 0 &&
                           *usage_.output_tokens >= 0;
    if (dispatched_ && (!tokens_ok || !cost_ok))
        t.unattested_usage = bounded_terminal_error(
            !cost_ok ? "managed agent turn reported a provider cost that is not finite and non-negative"
                     : "managed agent turn ended without complete provider token usage");
    if (!tokens_ok) t.input_tokens = t.output_tokens = 0;
    terminal_ = std::move(t);
}

std::string OrchestrationAgentTurnCapture::output() const {
    std::vector<std::string> parts;
    for (std::string const& text : completed_)
        if (!text.empty()) parts.push_back(text);
    if (!current_.empty()) parts.push_back(current_);
    return join(parts, "\n");
}

}  // namespace ravel
