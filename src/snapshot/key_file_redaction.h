// The secret masking applied to key-file text before a snapshot leaves the
// process.
//
// The masking is the redaction of the process module (process/redaction.h).
#pragma once

#include <string>
#include <string_view>

namespace ravel::snapshot {

/// The text with credentials masked.
std::string redact_key_file_text(std::string_view text);

}  // namespace ravel::snapshot
