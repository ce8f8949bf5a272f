// The application's name, version and identifiers.
#pragma once

#include <string_view>

namespace ravel {

inline constexpr std::string_view kAppName = "Ravelthorn";
inline constexpr std::string_view kAppVersion = "1.35.0";
/// The identifier the per-user directories are named after.
inline constexpr std::string_view kAppIdentifier = "dev.ravelthorn.desktop";
/// The product's web address (sent as "HTTP-Referer" to OpenRouter).
inline constexpr std::string_view kProductWebAddress = "https://ravelthorn.dev";
/// The identifier of earlier releases; its data directory is moved at start-up.
inline constexpr std::string_view kFormerAppIdentifier = "com.ravelthorn.app";

}  // namespace ravel
