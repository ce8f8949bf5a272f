// The secret masking applied to key-file text before a snapshot leaves the
// process.
#pragma once

#include <string>
#include <string_view>

namespace ravel::snapshot {

/// The text with credentials masked.
std::string redact_key_file_text(std::string_view text);

}  // namespace ravel::snapshot
