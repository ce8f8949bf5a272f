// The preview window's toolbar callbacks: screenshot to chat, open in the
// browser, close the preview and send the console to chat, with the CORS
// answers that let a page served from localhost call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravel {
class ApprovalServerState;
}

namespace ravel::approval {

/// The answer of one callback: a status, headers and no body.
struct PreviewAnswer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
};

/// What a callback reads of its request.
struct PreviewRequest {
    std::optional<std::string> origin;  ///< the "origin" header as received
    std::string content_type;
    std::string body;
};

/// Whether an origin is http(s) on the host localhost or 127.0.0.1.
bool is_localhost_origin(std::string_view origin);
/// "access-control-allow-origin" echoing a local origin, or no header.
std::vector<std::pair<std::string, std::string>> cors_header(std::optional<std::string> const& origin);

PreviewAnswer preview_cors_preflight(PreviewRequest const& request);
PreviewAnswer handle_preview_screenshot(ApprovalServerState& state, PreviewRequest const& request);
PreviewAnswer handle_preview_open_browser(ApprovalServerState& state, PreviewRequest const& request);
PreviewAnswer handle_preview_close(ApprovalServerState& state, PreviewRequest const& request);
PreviewAnswer handle_preview_console_to_chat(ApprovalServerState& state, PreviewRequest const& request);

}  // namespace ravel::approval
