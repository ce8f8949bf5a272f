// The one HTTP exchange of the approval hook: a JSON POST to the local
// approval server, its outcome told in the exit codes curl gives the same
// failures (the hook's log records them).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ravel::hook {

/// What came back: curl's exit code for the exchange (0, 7 no connection,
/// 22 a status of 400 or more, 28 out of time, 52 no reply, 55 send failed,
/// 56 receive failed, 8 unreadable reply), the status and, on 0, the body.
struct HttpOutcome {
    int curl_exit = 0;
    int status = 0;
    std::string body;
};

/// POSTs body to http://127.0.0.1:{port}{path} with the approval token
/// header, within limit_secs for the whole exchange.
HttpOutcome post_json(std::uint16_t port, std::string_view path, std::string_view token, std::string_view body,
                      int limit_secs);

}  // namespace ravel::hook
