// How the monitoring library compiles its regular expressions: UTF with
// Unicode classes, so "\b", "\d" and "\s" see every script, and a match limit
// and a depth limit on every search. A search that hits either counts as no
// match (a replacement leaves the text as it was), so no pattern can stall a
// scan.
#pragma once

#include <cstdint>

#include "core/regex.h"

namespace ravel::monitoring {

inline constexpr std::uint32_t kLogMatchLimit = 1'000'000;
inline constexpr std::uint32_t kLogDepthLimit = 10'000;

/// The options of every pattern the monitoring library compiles.
inline RegexOptions log_pattern_options() {
    RegexOptions options;
    options.match_limit = kLogMatchLimit;
    options.depth_limit = kLogDepthLimit;
    return options;
}

}  // namespace ravel::monitoring
