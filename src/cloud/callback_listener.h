// The one-shot loopback listener that receives the browser's return from the
// sign-in page: a random high port on 127.0.0.1 (and ::1 when possible), one
// connection, one strictly checked request line, one short answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/credential_vault.h"
#include "core/unique_fd.h"

namespace ravel::cloud {

/// The bound listeners of one sign-in attempt; dropping it closes them.
struct LoopbackBind {
    UniqueFd ipv4;
    UniqueFd ipv6;  ///< invalid when ::1 could not be bound
    std::uint16_t port = 0;
};

/// What the browser brought back.
struct CallbackResult {
    std::string authorization_result;
    std::string state;
};

/// How long the listener waits.
struct CallbackTimeouts {
    std::chrono::milliseconds connect{300'000};
    std::chrono::milliseconds request{10'000};
};

CloudResult<LoopbackBind> bind_loopback_listener();

/// Accepts one connection, checks it, answers the browser and returns the
/// result. account_home is the address the success page links to.
CloudResult<CallbackResult> receive_callback(LoopbackBind const& bind, std::string const& expected_path,
                                             std::string const& expected_state, std::string const& account_home,
                                             CallbackTimeouts timeouts = {});

CloudResult<CallbackResult> parse_callback_request(std::string_view request, std::string const& expected_path,
                                                   std::string const& expected_state);

/// The answer's bytes: status line, the fixed headers, the body.
std::string callback_answer(std::string_view status, std::string_view body);
/// The HTML page shown after a good callback.
std::string callback_success_page(std::string const& account_home);

inline constexpr std::string_view kCallbackErrorBody = "Sign-in could not be completed.";

}  // namespace ravel::cloud
