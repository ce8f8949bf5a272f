#include "preflight/verification/value_checks.h"

#include <cstdlib>

#include <fmt/format.h>

#include "core/text.h"
#include "preflight/pattern.h"

namespace ravel::preflight {

bool matches_validation(std::optional<std::string> const& value, std::optional<ValueValidation> const& validation) {
    if (!validation) return true;
    auto const* regex = std::get_if<ValueValidation::Regex>(&validation->rule);
    if (!regex) return true;
    if (!value) return false;
    return pattern_found(regex->pattern, *value);
}

namespace env {

CheckOutcome check(std::string_view var_name, std::optional<ValueValidation> const& validation) {
    char const* raw = std::getenv(std::string(var_name).c_str());
    if (!raw || !is_valid_utf8(raw)) return CheckOutcome::fail(fmt::format("${} is not set", var_name));
    std::string const value(raw);
    if (value.empty()) return CheckOutcome::fail(fmt::format("${} is set but empty", var_name));
    if (matches_validation(value, validation)) return CheckOutcome::pass(fmt::format("${} is set", var_name));
    return CheckOutcome::fail(fmt::format("${} doesn't match the expected format", var_name));
}

}  // namespace env

namespace secret_present {

CheckOutcome check(std::optional<std::string> const& secret, std::optional<ValueValidation> const& validation) {
    if (!secret) return CheckOutcome::fail("No value has been entered yet");
    if (secret->empty()) return CheckOutcome::fail("The stored value is empty");
    if (matches_validation(secret, validation)) return CheckOutcome::pass("Stored and matches expected format");
    return CheckOutcome::fail("The stored value doesn't match the expected format");
}

}  // namespace secret_present

}  // namespace ravel::preflight
