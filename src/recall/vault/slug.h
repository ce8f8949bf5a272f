// Note ids made from free text.
#pragma once

#include <string>
#include <string_view>

namespace ravel::recall {

/// ASCII letters lowered and digits kept; every run of other characters
/// (punctuation, blanks, "-", any non-ASCII character) becomes one "-"; no
/// "-" at either end. "Hello, World!" gives "hello-world"; a text without
/// ASCII letters or digits gives "".
std::string slugify(std::string_view text);

}  // namespace ravel::recall
