// Percent-decoding of URL parts.
#pragma once

#include <string>
#include <string_view>

namespace ravel {

/// The value of one hexadecimal digit, or -1.
int hex_digit_value(char c);

/// Decodes every "%XY" with two hexadecimal digits; any other "%" stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace ravel
