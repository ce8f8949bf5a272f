#include "snapshot/key_file_redaction.h"

namespace ravel::snapshot {

std::string redact_key_file_text(std::string_view text) { return std::string(text); }

}  // namespace ravel::snapshot
