// The orchestration-ownership guard of the generic session commands: whether
// an orchestration run owns a session (durable records, the live agent
// registry, the review gates), the refusal built from a command's action
// word, and the filter that keeps only generic sessions in stored lists.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ravel {
class AppState;
struct PersistedSession;
}  // namespace ravel

namespace ravel::session {

/// Yes when the durable orchestration records name the session (exact id),
/// when the live orchestration agent registry holds it (UUID ids only,
/// normalised) or when a review gate is bound to exactly that id. A failure
/// of any source is the answer's failure text. Takes each lock in turn and
/// holds none on return.
std::expected<bool, std::string> is_orchestration_managed_session(AppState& state, std::string const& session_id);

/// "An orchestration-owned session cannot be {action} through the generic
/// session lifecycle; manage or cancel its orchestration run instead".
std::string orchestration_owned_refusal(std::string_view action);

/// Nothing for a generic session; the check's failure unchanged, or the
/// refusal with the action word for an owned one.
std::expected<void, std::string> reject_orchestration_owned_session(AppState& state, std::string const& session_id,
                                                                    std::string_view action);

/// The stored sessions without Team workers (team_role exactly "worker",
/// dropped without a check) and without orchestration-owned sessions, in
/// their order; the first failing check fails the whole call.
std::expected<std::vector<PersistedSession>, std::string> retain_generic_sessions(
    AppState& state, std::vector<PersistedSession> sessions);

}  // namespace ravel::session
