// The HTTP probe: one request to the manifest's address, with the stored
// secret placed as the probe says, judged by the answer's status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "preflight/verification/check_outcome.h"
#include "preflight/verification_spec.h"

namespace ravel::preflight::api {

/// Passes on the expected status (200, or the "status == N" of the rule).
CheckOutcome evaluate_response(std::uint16_t status, std::optional<std::string> const& success_when);
/// url with "name=secret" appended for an auth of "query_param:{name}" when
/// there is a secret; url unchanged otherwise.
std::string build_url_with_query_auth(std::string_view url, std::optional<std::string> const& auth,
                                      std::optional<std::string> const& secret);
/// Percent-encodes every byte but ASCII letters, digits, "-", ".", "_" and "~".
std::string urlencoding(std::string_view text);

/// Sends the probe (no body; the answer's body is not read).
CheckOutcome check(Verification::ApiProbe const& probe, std::optional<std::string> const& secret);

}  // namespace ravel::preflight::api
