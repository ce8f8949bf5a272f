// The SHA-256 digest of a text, written out as it is stored and compared:
// revisions of documents, hashes of note bodies and portal pages.
#pragma once

#include <string>
#include <string_view>

namespace ravel {

/// SHA-256 of the text's bytes as 64 lower-case hex digits.
std::string sha256_text_hex(std::string_view text);

}  // namespace ravel
