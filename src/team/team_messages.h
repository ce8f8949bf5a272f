// The coordination messages the harness injects into member sessions, each
// framed by the envelope "[team #N from:ravelthorn re:subject]" (the only line
// of a message that may read as one), and the messaging port through which a
// finished message is handed over.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "team/team_blocks.h"

namespace ravel::team {

/// The harness's sender name in envelopes.
inline constexpr std::string_view kHarnessSender = "ravelthorn";

/// The envelope line of a coordination message.
std::string team_envelope(std::uint64_t seq, std::string_view sender, std::string_view subject);
/// Text built from what agents wrote, made safe to hand to another agent: a
/// line whose first visible character is an opening bracket gets a backslash
/// before it, so that no line of it reads as an envelope.
std::string without_envelope_lines(std::string_view text);
/// A coordination message of the harness: its envelope line, then the body
/// with no line that reads as an envelope.
std::string team_message(std::uint64_t seq, std::string_view subject, std::string_view body);
std::string build_assignment_message(std::uint64_t seq, TeamPlanTask const& task, std::uint64_t generation);
std::string build_nudge_message(std::uint64_t seq, std::string_view task_id);
std::string build_reask_message(std::uint64_t seq, std::string_view tag, ParseFailure const& failure);
std::string build_digest_message(std::uint64_t seq, std::vector<std::string> const& lines);
/// summaries: (task label, summary) pairs in order.
std::string build_verification_message(std::uint64_t seq, std::uint64_t wave, std::string_view base_checkpoint,
                                       std::string_view fingerprint,
                                       std::vector<std::pair<std::string, std::string>> const& summaries);
std::string build_verification_reask_message(std::uint64_t seq, std::uint64_t wave, std::string_view fingerprint,
                                             ParseFailure const& failure);

/// The transport named by a run's "messagingPort".
enum class MessagingPortKind : unsigned char { InjectedTurns, McpBus };

/// A configured port text that names no transport.
struct UnknownMessagingPort {
    std::string text;
    /// "unknown Team messaging port {}".
    std::string message() const;
};

/// Empty or "injected_turns" gives InjectedTurns, "mcp_bus" McpBus (exact).
std::expected<MessagingPortKind, UnknownMessagingPort> messaging_port_from_config(std::string_view text);

/// One injected turn to perform.
struct InjectedTurn {
    std::string session_id;
    std::string text;
};

/// The interface of a message transport.
class MessagingPort {
public:
    virtual ~MessagingPort() = default;
    virtual InjectedTurn deliver(std::string_view session_id, std::string_view text) const = 0;
};

/// Delivers a message as a user turn of the member's session.
class InjectedTurnsPort final : public MessagingPort {
public:
    InjectedTurn deliver(std::string_view session_id, std::string_view text) const override {
        return {std::string(session_id), std::string(text)};
    }
};

}  // namespace ravel::team
