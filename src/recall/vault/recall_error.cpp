/*
 * Builds the display text of a RecallError by putting a fixed prefix for its kind before the
 * carried text. System error codes become text on construction.
 */
#include "recall/vault/recall_error.h"

#include <fmt/format.h>

#include "core/text.h"

namespace ravel::recall {

RecallError RecallError::io(std::error_code const& ec) { return io(os_error_text(ec)); }

std::string RecallError::message() const {
    switch (kind) {
    case Kind::VaultPath: return fmt::format("vault path is invalid or not accessible: {}", text);
    case Kind::Io: return fmt::format("io error: {}", text);
    case Kind::Markdown: return fmt::format("markdown parse error in {}: {}", text, detail);
    case Kind::Frontmatter: return fmt::format("yaml frontmatter parse error: {}", text);
    case Kind::Db: return fmt::format("database error: {}", text);
    case Kind::NotFound: return fmt::format("note not found: {}", text);
    case Kind::Config: return fmt::format("config error: {}", text);
    }
    // Reached when kind holds no listed enumerator, since each case above returns.
    return text;
}

}  // namespace ravel::recall
