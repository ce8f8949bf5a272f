/*
 * Forwards to redact_secrets and adds no rules of its own.
 */
#include "snapshot/key_file_redaction.h"

#include "process/redaction.h"

namespace ravel::snapshot {

std::string redact_key_file_text(std::string_view text) { return redact_secrets(text); }

}  // namespace ravel::snapshot
