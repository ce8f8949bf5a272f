// Semantic Versioning 2.0.0: strict parsing and precedence ordering.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravel {

/// A version "major.minor.patch[-pre][+build]".
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;    ///< dot-separated pre-release identifiers
    std::vector<std::string> build;  ///< dot-separated build metadata identifiers

    /// Parses the whole text strictly (no blanks, no leading zeros in numbers
    /// and numeric pre-release identifiers, no empty identifiers).
    static std::optional<SemVer> parse(std::string_view text);
};

/// Orders by major, minor, patch, then pre-release precedence (a release
/// ranks above its pre-releases), then build metadata (none ranks lowest;
/// identifiers compared numerically when both are numeric, numeric before
/// alphanumeric, otherwise by bytes; a shorter list that is a prefix ranks lower).
int compare_semver(SemVer const& a, SemVer const& b);

}  // namespace ravel
