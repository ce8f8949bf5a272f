// The system's own language preference, where a platform keeps one apart
// from the POSIX locale variables.
#pragma once

#include <optional>
#include <string>

namespace ravel {

/// The platform's global locale preference, trimmed. On macOS: AppleLocale
/// from the environment when it is valid UTF-8 and not blank, else the
/// answer of `defaults read -g AppleLocale`. Elsewhere nothing, without
/// starting any process: the locale variables are the whole preference.
std::optional<std::string> platform_locale_preference();

}  // namespace ravel
