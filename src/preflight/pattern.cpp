#include "preflight/pattern.h"

#include <cstdint>

namespace ravel::preflight {

namespace {

constexpr std::uint32_t kRuleMatchLimit = 10'000'000;

}  // namespace

Result<Regex, RegexError> compile_rule_pattern(std::string_view pattern) {
    RegexOptions options;
    options.jit = false;
    options.match_limit = kRuleMatchLimit;
    return Regex::compile(pattern, options);
}

bool pattern_found(std::string_view pattern, std::string_view value) {
    auto compiled = compile_rule_pattern(pattern);
    return compiled && compiled->matches(value);
}

}  // namespace ravel::preflight
