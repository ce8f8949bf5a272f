// The text rules of shared boards: trimming of Unicode white space and
// lengths counted in Unicode scalar values.
#pragma once

#include <cstddef>
#include <string_view>

namespace ravel::task_collaboration {

/// The text without Unicode White_Space at either end (the bytes between kept as they are).
std::string_view trim_white_space(std::string_view text);
/// True when the text holds something other than white space.
bool has_visible_text(std::string_view text);
/// The number of characters (ill-formed bytes count one each).
std::size_t scalar_count(std::string_view text);

}  // namespace ravel::task_collaboration
