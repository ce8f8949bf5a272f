// Translation straight from a received line: the hot notifications (message,
// reasoning and command-output deltas, token usage) are read off a reused
// token tape into the translator's typed steps without building a JSON
// value; every other notification goes through Translator::on_notification
// with its params. Both ways give the same events.
//
// A line is tokenised once: the stdout reader reads it into a TokenizedLine,
// which tells a notification from everything else, and a hot notification
// travels to the translating worker with its tape.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/codex/translation.h"
#include "agents/normalized_event.h"
#include "json/json.h"

namespace ravel::json {
class TokenTape;
}  // namespace ravel::json

namespace ravel::agents::codex {

/// One received line on its token tape, read as a JSON-RPC message far
/// enough to tell a notification from the rest. Move-only; the tape's slots
/// are reused by the next read.
class TokenizedLine {
public:
    enum class Kind {
        /// The tape refused the text (not JSON, or nested over its limit):
        /// only the general parser can judge it.
        Unread,
        /// JSON, but not a plain notification: no object, a request, a
        /// response, a method that is no text, or repeated keys somewhere.
        Other,
        /// A notification whose params the translator takes as a JSON value.
        Notification,
        /// A notification translated straight off the tape.
        HotNotification,
    };

    TokenizedLine();
    ~TokenizedLine();
    TokenizedLine(TokenizedLine&&) noexcept;
    TokenizedLine& operator=(TokenizedLine&&) noexcept;

    /// Tokenises the line (white space around it ignored) and classifies it.
    Kind read(std::string_view line);
    Kind kind() const { return kind_; }
    /// The notification's method (Notification and HotNotification).
    std::string const& method() const { return method_; }
    /// The notification's params as a JSON value, null when absent.
    Json params() const;

private:
    friend class NotificationLineTranslator;
    enum class Hot { None, AgentMessageDelta, ReasoningDelta, CommandOutputDelta, TokenUsage };

    std::unique_ptr<json::TokenTape> tape_;
    Kind kind_ = Kind::Unread;
    Hot hot_ = Hot::None;
    std::string method_;
    std::size_t params_ = 0;
};

/// Translates notification lines one after the other, reusing its token
/// tape; one per reader (not shared between threads).
class NotificationLineTranslator {
public:
    NotificationLineTranslator() = default;
    NotificationLineTranslator(NotificationLineTranslator const&) = delete;
    NotificationLineTranslator& operator=(NotificationLineTranslator const&) = delete;

    /// The events of one line. A line that is not JSON, not an object or not
    /// a notification (it has an "id", or both "result" and "error") gives none.
    std::vector<NormalizedEvent> translate(Translator const& translator, std::string_view line);

    /// The events of a line already read as a notification (plain or hot);
    /// a hot line's strings are moved off its tape. Any other line gives none.
    static std::vector<NormalizedEvent> translate(Translator const& translator, TokenizedLine& line);

private:
    TokenizedLine line_;
};

}  // namespace ravel::agents::codex
