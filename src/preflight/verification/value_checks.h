// The checks of a value: an environment variable of the program's own
// environment, or the stored secret, each tested against the value rule.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "preflight/verification/check_outcome.h"
#include "preflight/verification_spec.h"

namespace ravel::preflight {

/// True without a rule (or with one this version does not know); else
/// whether the value exists and the rule's pattern is found in it.
bool matches_validation(std::optional<std::string> const& value, std::optional<ValueValidation> const& validation);

namespace env {
/// "${} is not set", "${} is set but empty", "${} is set" or
/// "${} doesn't match the expected format".
CheckOutcome check(std::string_view var_name, std::optional<ValueValidation> const& validation);
}  // namespace env

namespace secret_present {
/// "No value has been entered yet", "The stored value is empty",
/// "Stored and matches expected format" or "The stored value doesn't match
/// the expected format".
CheckOutcome check(std::optional<std::string> const& secret, std::optional<ValueValidation> const& validation);
}  // namespace secret_present

}  // namespace ravel::preflight
