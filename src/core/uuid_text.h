// Reading UUIDs written by people and other programs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ravel {

/// The lower-case hyphenated form of a UUID given as 32 hex digits, in the
/// 8-4-4-4-12 hyphenated form, braced ("{...}") or as "urn:uuid:...", in
/// any letter case; none for any other text.
std::optional<std::string> canonical_uuid(std::string_view text);

}  // namespace ravel
