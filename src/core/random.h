// Secure random bytes and identifiers.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ravel {

/// n bytes from the operating system's secure generator.
std::vector<unsigned char> random_bytes(std::size_t n);

/// n random characters from [A-Za-z0-9].
std::string random_alnum(std::size_t n);

/// A random (version 4) UUID, lower-case with hyphens.
std::string uuid_v4();

/// A random UUID as 32 lower-case hex digits without hyphens.
std::string uuid_v4_simple();

}  // namespace ravel
