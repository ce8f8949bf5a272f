// The one character limit of every bounded changelog text: headlines,
// provider descriptions, digest step descriptions, goal prompts and titles.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ravel::changelog::limits {

/// The text unchanged when it has at most limit characters (Unicode scalar
/// values); otherwise its first limit characters, cut before the last white
/// space when that lies in the second half, trailing white space removed and
/// "…" appended.
std::string bounded_text(std::string_view text, std::size_t limit);

}  // namespace ravel::changelog::limits
