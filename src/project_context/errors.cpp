/*
 * Builds the display text of an error from its class and a detail message, and limits how much of
 * such text leaves the module: a command caller gets the class text alone while the log takes the
 * full message. Stored labels are masked first and then cut by characters.
 */
#include "project_context/errors.h"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/text.h"
#include "process/redaction.h"

namespace ravel::project_context {

// Cancelled, Timeout and Disabled ignore the message, while Panic and Unknown pass it through with
// no prefix. Provider leaves early with an empty name, so it reads "project context provider ''
// failed: ...".
ProjectContextError make_error(ErrorClass error_class, std::string_view message) {
    std::string text;
    switch (error_class) {
    case ErrorClass::Storage: text = fmt::format("project context storage error: {}", message); break;
    case ErrorClass::Io: text = fmt::format("project context io error: {}", message); break;
    case ErrorClass::Identity: text = fmt::format("project context identity error: {}", message); break;
    case ErrorClass::Provider: return provider_error("", message);
    case ErrorClass::Cancelled: text = "project context work was cancelled"; break;
    case ErrorClass::Timeout: text = "project context deadline elapsed"; break;
    case ErrorClass::Corrupt: text = fmt::format("project context data is corrupt: {}", message); break;
    case ErrorClass::Disabled: text = "project context is disabled"; break;
    case ErrorClass::InvalidPath: text = fmt::format("project context received an invalid path: {}", message); break;
    case ErrorClass::Serialization: text = fmt::format("project context serialization error: {}", message); break;
    case ErrorClass::Panic:
    case ErrorClass::Unknown: text = std::string(message); break;
    }
    return ProjectContextError{error_class, std::move(text)};
}

ProjectContextError provider_error(std::string_view provider, std::string_view message) {
    return ProjectContextError{ErrorClass::Provider,
                               fmt::format("project context provider '{}' failed: {}", provider, message)};
}

std::string ipc_error(ProjectContextError const& error) {
    spdlog::warn("[project-context] command failed: {}", error.message);
    return std::string(error_class_text(error.error_class));
}

// Masking comes before the cut, since a secret sliced at the limit might no longer be recognised
// and its first part would stay.
std::string bounded_label(std::string_view text) {
    std::string masked = redact_secrets(text);
    std::string_view trimmed = trim(masked);
    // Cut after 120 characters (code points), never inside one.
    std::size_t chars = 0;
    std::size_t i = 0;
    while (i < trimmed.size() && chars < 120) {
        auto lead = static_cast<unsigned char>(trimmed[i]);
        // The lead byte gives the sequence length: 0xC3 shifted right by 5 is 6, so two bytes. A
        // stray continuation byte counts as one character, which keeps the loop advancing.
        std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
        // A sequence broken off at the end of the text would step past it, so the position is
        // clamped.
        i = std::min(trimmed.size(), i + len);
        ++chars;
    }
    return std::string(trimmed.substr(0, i));
}

}  // namespace ravel::project_context
