/*
 * Copies a text piece by piece and masks what follows each route marker, so "/pc-mcp/ab_1?x" keeps
 * its marker and its "?x".
 */
#include "project_context/capability_redaction.h"

namespace ravel::project_context {

namespace {

constexpr std::string_view kCapabilityRoute = "/pc-mcp/";

bool is_capability_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string redact_capability(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (;;) {
        std::size_t hit = text.find(kCapabilityRoute, pos);
        if (hit == std::string_view::npos) break;
        std::size_t run = hit + kCapabilityRoute.size();
        // The copy runs through the marker itself; only the run after it is left out.
        out.append(text, pos, run - pos);
        while (run < text.size() && is_capability_char(text[run])) ++run;
        out.append("<redacted>");
        pos = run;
    }
    // Copies the tail, or the whole text when nothing was found.
    out.append(text, pos);
    return out;
}

}  // namespace ravel::project_context
