/*
 * Folds absent and blank texts into nullopt, so a string that is returned is never empty.
 */
#include "core/optional_text.h"

#include "core/text.h"

namespace ravel {

std::optional<std::string> trimmed_non_blank(std::optional<std::string> const& text) {
    if (!text) return std::nullopt;
    std::string_view t = trim(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

}  // namespace ravel
