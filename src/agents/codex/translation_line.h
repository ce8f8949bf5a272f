// Translation straight from a received line: the hot notifications (message,
// reasoning and command-output deltas, token usage) are read off a reused
// token tape into the translator's typed steps without building a JSON
// value; every other notification goes through Translator::on_notification
// with its params. Both ways give the same events.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "agents/codex/translation.h"
#include "agents/normalized_event.h"

namespace ravel::json {
class TokenTape;
}  // namespace ravel::json

namespace ravel::agents::codex {

/// Translates notification lines one after the other, reusing its token
/// tape; one per reader (not shared between threads).
class NotificationLineTranslator {
public:
    NotificationLineTranslator();
    ~NotificationLineTranslator();
    NotificationLineTranslator(NotificationLineTranslator const&) = delete;
    NotificationLineTranslator& operator=(NotificationLineTranslator const&) = delete;

    /// The events of one line. A line that is not JSON, not an object or not
    /// a notification (it has an "id", or both "result" and "error") gives none.
    std::vector<NormalizedEvent> translate(Translator const& translator, std::string_view line);

private:
    std::unique_ptr<json::TokenTape> tape_;
};

}  // namespace ravel::agents::codex
