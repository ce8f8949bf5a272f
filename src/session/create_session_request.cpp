/*
 * Checks the ids of a start request before a start acts on them. derive_session_start_identity
 * settles the session id first, then tests the resume id with is_valid_cli_session_id, which
 * relies on contains_space_or_control, and last keeps a trimmed recovery source. The first bad id
 * ends the derivation with its error text.
 */
#include "session/create_session_request.h"

#include <algorithm>

#include "core/random.h"
#include "core/text.h"
#include "core/uuid_text.h"

namespace ravel::session {

bool contains_space_or_control(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto lead = static_cast<unsigned char>(text[i]);
        std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // A character cut off at the end of the text is clamped to the bytes left, so the index
        // cannot run past it.
        len = std::min(len, text.size() - i);
        std::string_view ch = text.substr(i, len);
        if (lead < 0x20 || lead == 0x7F || trim(ch).empty()) return true;
        // U+0080 to U+009F are encoded as 0xC2 followed by 0x80 to 0x9F.
        if (lead == 0xC2 && len == 2 && static_cast<unsigned char>(ch[1]) <= 0x9F) return true;
        i += len;
    }
    return false;
}

bool is_valid_cli_session_id(std::string_view id) {
    // A leading hyphen could be read by a CLI as an option. The blank test comes first, so front()
    // has a character to read.
    if (trim(id).empty() || id.front() == '-') return false;
    return !contains_space_or_control(id);
}

std::expected<SessionStartIdentity, std::string> derive_session_start_identity(CreateSessionRequest const& request) {
    SessionStartIdentity identity;
    if (request.requested_session_id) {
        auto id = canonical_uuid(*request.requested_session_id);
        if (!id) return std::unexpected(std::string("requestedSessionId must be a valid UUID"));
        identity.session_id = std::move(*id);
    } else {
        identity.session_id = uuid_v4();
    }
    if (request.resume_cli_session_id && !is_valid_cli_session_id(*request.resume_cli_session_id))
        return std::unexpected(std::string(kInvalidResumeCliSessionId));
    if (request.superseded_session_id) {
        std::string trimmed(trim(*request.superseded_session_id));
        if (!trimmed.empty()) identity.recovery_source_id = std::move(trimmed);
    }
    return identity;
}

}  // namespace ravel::session
