// Fingerprints of log events: the first line with its volatile parts (times,
// ids, numbers, long quoted data, white space runs) replaced, then hashed, so
// that repeats of one error fall on one fingerprint.
#pragma once

#include <string>
#include <string_view>

namespace ravel::monitoring {

/// The normalised first line of text, at most 300 characters.
std::string normalize(std::string_view text);

/// The first 32 hex digits of SHA-256 over environment, "|" and the
/// normalised text. Stable across processes and machines.
std::string fingerprint(std::string_view environment, std::string_view text);

}  // namespace ravel::monitoring
