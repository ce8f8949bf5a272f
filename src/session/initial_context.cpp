/*
 * Checks the context text a caller supplies for a new session and puts the framing sentence before
 * it. The first failed check returns, so an oversized text for a resumed session is refused for
 * the resume, not for its size.
 */
#include "session/initial_context.h"

#include <fmt/format.h>

#include "core/text.h"

namespace ravel::session {

namespace {

// A character below U+0020 other than tab, line feed and carriage return, or
// one of U+007F..U+009F (in UTF-8: 0x7F, or 0xC2 followed by 0x80..0x9F).
bool has_unsupported_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Without the cast, bytes from 0x80 up could be negative and pass for values below 0x20.
        auto const c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return true;
        if (c == 0x7F) return true;
        // U+0085 is C2 85 and is refused, while U+00A0, C2 A0, passes.
        if (c == 0xC2 && i + 1 < text.size()) {
            auto const next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> validated_initial_context(
    std::optional<std::string> const& initial_context, std::optional<std::string> const& isolation,
    std::optional<std::string> const& resume_cli_session_id, std::optional<std::string> const& resume_worktree_path,
    std::optional<std::string> const& resume_branch, std::optional<std::string> const& recovery_source_id) {
    if (!initial_context) return std::optional<std::string>();
    // An absent isolation does not equal "worktree", and a resume value that is present but empty
    // still counts as given.
    bool const fresh_isolated = isolation == "worktree" && !resume_cli_session_id && !resume_worktree_path &&
                                !resume_branch && !recovery_source_id;
    if (!fresh_isolated)
        return std::unexpected(std::string("initialContext is only allowed for a fresh isolated worktree session."));
    // Measured before trimming: 262145 bytes are refused even if the last one is a newline.
    if (initial_context->size() > kMaxInitialContextBytes)
        return std::unexpected(fmt::format("initialContext is {} bytes; maximum is {} bytes.", initial_context->size(),
                                           kMaxInitialContextBytes));
    std::string_view const trimmed = trim(*initial_context);
    if (trimmed.empty()) return std::unexpected(std::string("initialContext must not be empty."));
    if (has_unsupported_control_character(trimmed))
        return std::unexpected(std::string("initialContext contains unsupported control characters."));
    return std::optional<std::string>(fmt::format("{}\n\n{}", kInitialContextFraming, trimmed));
}

}  // namespace ravel::session
