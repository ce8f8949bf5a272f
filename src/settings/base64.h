// Standard Base64 (RFC 4648 alphabet, with padding), decoded strictly.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravel {

/// Encodes bytes with the standard alphabet and "=" padding.
std::string base64_encode(std::string_view bytes);
std::string base64_encode(std::vector<unsigned char> const& bytes);

/// Decodes canonical standard Base64: padding required, no white space, and
/// unused trailing bits zero. Anything else gives nothing.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text);

}  // namespace ravel
