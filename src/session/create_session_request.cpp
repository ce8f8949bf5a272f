#include "session/create_session_request.h"

#include <algorithm>

#include "core/random.h"
#include "core/text.h"

namespace ravel::session {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 32 hex digits, or the 8-4-4-4-12 groups with hyphens.
std::optional<std::string> uuid_digits(std::string_view text) {
    std::string digits;
    if (text.size() == 32) {
        digits.assign(text);
    } else if (text.size() == 36) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            bool const hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
            if (hyphen_place != (text[i] == '-')) return std::nullopt;
            if (!hyphen_place) digits.push_back(text[i]);
        }
    } else {
        return std::nullopt;
    }
    for (char& c : digits) {
        int v = hex_value(c);
        if (v < 0) return std::nullopt;
        c = "0123456789abcdef"[v];
    }
    return digits;
}

// True when some character is white space (as trim sees it) or a control
// character (U+0000-U+001F, U+007F-U+009F).
bool holds_space_or_control(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto lead = static_cast<unsigned char>(text[i]);
        std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        len = std::min(len, text.size() - i);
        std::string_view ch = text.substr(i, len);
        if (lead < 0x20 || lead == 0x7F || trim(ch).empty()) return true;
        if (lead == 0xC2 && len == 2 && static_cast<unsigned char>(ch[1]) <= 0x9F) return true;
        i += len;
    }
    return false;
}

}  // namespace

std::optional<std::string> canonical_uuid(std::string_view text) {
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}') text = text.substr(1, text.size() - 2);
    constexpr std::string_view kUrn = "urn:uuid:";
    if (text.size() > kUrn.size() && to_lower_ascii(text.substr(0, kUrn.size())) == kUrn) text.remove_prefix(kUrn.size());
    auto digits = uuid_digits(text);
    if (!digits) return std::nullopt;
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < digits->size(); ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
        out.push_back((*digits)[i]);
    }
    return out;
}

bool is_valid_cli_session_id(std::string_view id) {
    if (trim(id).empty() || id.front() == '-') return false;
    return !holds_space_or_control(id);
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
        return std::unexpected(std::string("resumeCliSessionId is not a valid CLI session id."));
    if (request.superseded_session_id) {
        std::string trimmed(trim(*request.superseded_session_id));
        if (!trimmed.empty()) identity.recovery_source_id = std::move(trimmed);
    }
    return identity;
}

}  // namespace ravel::session
