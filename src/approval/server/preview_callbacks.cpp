#include "approval/server/preview_callbacks.h"

#include <spdlog/spdlog.h>

#include "approval/absolute_url.h"
#include "approval/approval_server_state.h"
#include "core/text.h"
#include "json/record.h"
#include "platform/shell.h"
#include "preview/preview_screenshot.h"
#include "preview/preview_state.h"
#include "shell/command_registry.h"

namespace ravel::approval {

namespace {

struct OpenBrowserRequest {
    std::string url;
};
struct ConsoleToChat {
    std::string logs;
};

}  // namespace

}  // namespace ravel::approval

namespace ravel::json {
template <>
struct RecordSpec<approval::OpenBrowserRequest> {
    static constexpr std::string_view name = "OpenBrowserRequest";
    static constexpr FieldSpec fields[] = {required<&approval::OpenBrowserRequest::url>("url")};
};
template <>
struct RecordSpec<approval::ConsoleToChat> {
    static constexpr std::string_view name = "ConsoleToChat";
    static constexpr FieldSpec fields[] = {required<&approval::ConsoleToChat::logs>("logs")};
};
}  // namespace ravel::json

namespace ravel::approval {

namespace {

bool preview_is_visible_ascii(std::string_view text) {
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 32 || b > 126)) return false;
    }
    return true;
}

// The JSON body of a callback, or the status it is refused with: 415
// without a JSON content type, 400 for malformed JSON, 422 for a missing,
// repeated or mistyped field.
template <class Body>
std::expected<Body, int> preview_read_body(PreviewRequest const& request) {
    std::string lower = to_lower_ascii(request.content_type);
    std::string_view mime = trim(std::string_view(lower).substr(0, lower.find(';')));
    if (mime != "application/json" && !(mime.starts_with("application/") && mime.ends_with("+json")))
        return std::unexpected(415);
    auto parsed = parse_json(request.body, DuplicateKeys::KeepAll);
    if (!parsed) return std::unexpected(400);
    auto body = json::read<Body>(*parsed);
    if (!body) return std::unexpected(422);
    return std::move(*body);
}

PreviewAnswer preview_answer(int status, std::optional<std::string> const& origin) {
    return PreviewAnswer{status, cors_header(origin)};
}

}  // namespace

bool is_localhost_origin(std::string_view origin) {
    auto url = parse_absolute_url(origin);
    if (!url || !url->hierarchical) return false;
    if (url->scheme != "http" && url->scheme != "https") return false;
    return url->host == "127.0.0.1" || url->host == "localhost";
}

std::vector<std::pair<std::string, std::string>> cors_header(std::optional<std::string> const& origin) {
    std::string text = origin && preview_is_visible_ascii(*origin) ? *origin : std::string();
    if (!is_localhost_origin(text)) return {};
    return {{"access-control-allow-origin", text}};
}

PreviewAnswer preview_cors_preflight(PreviewRequest const& request) {
    PreviewAnswer answer{204, cors_header(request.origin)};
    answer.headers.emplace_back("access-control-allow-methods", "POST, OPTIONS");
    // The access token travels in its own header, which pages may send.
    answer.headers.emplace_back("access-control-allow-headers", "content-type, x-ravelthorn-approval-token");
    return answer;
}

PreviewAnswer handle_preview_screenshot(ApprovalServerState& state, PreviewRequest const& request) {
    auto app = state.app_handle();
    if (!app) {
        spdlog::warn("[preview-callback] No app handle available for screenshot");
        return preview_answer(500, request.origin);
    }
    auto path = capture_screenshot_inner(app->shell);
    if (!path) {
        spdlog::warn("[preview-callback] Screenshot failed: {}", path.error());
        return preview_answer(500, request.origin);
    }
    spdlog::info("[preview-callback] Screenshot captured: {}", *path);
    if (auto sent = app->shell.try_emit("preview-screenshot-taken", Json(*path)); !sent)
        spdlog::warn("[approval-server] Failed to emit preview-screenshot-taken: {}", sent.error());
    return preview_answer(200, request.origin);
}

PreviewAnswer handle_preview_open_browser(ApprovalServerState& state, PreviewRequest const& request) {
    auto body = preview_read_body<OpenBrowserRequest>(request);
    if (!body) return PreviewAnswer{body.error(), {}};
    auto url = parse_absolute_url(body->url);
    if (!url || (url->scheme != "http" && url->scheme != "https")) {
        spdlog::warn("[preview-callback] Rejected open request with invalid/disallowed URL: {}", body->url);
        return preview_answer(400, request.origin);
    }
    std::string const normalized = url->text();
    spdlog::info("[preview-callback] Opening in browser: {}", normalized);
    auto app = state.app_handle();
    if (!app || !app->shell.open_external(normalized))
        spdlog::warn("[preview-callback] Failed to open URL: {}",
                     app ? "the system's URL handler refused it" : "no application handle");
    return preview_answer(200, request.origin);
}

PreviewAnswer handle_preview_close(ApprovalServerState& state, PreviewRequest const& request) {
    auto app = state.app_handle();
    if (!app) return preview_answer(500, request.origin);
    if (auto preview = app->shell.state<PreviewState>()) {
        auto token = preview->poll_cancel.lock();
        token->request_stop();
        *token = std::stop_source();
        auto record = preview->preview_project.lock();
        record->reset();
    }
    if (auto window = app->shell.window("preview")) window->close();
    return preview_answer(200, request.origin);
}

PreviewAnswer handle_preview_console_to_chat(ApprovalServerState& state, PreviewRequest const& request) {
    auto body = preview_read_body<ConsoleToChat>(request);
    if (!body) return PreviewAnswer{body.error(), {}};
    auto app = state.app_handle();
    if (!app) {
        spdlog::warn("[preview-callback] No app handle available for console-to-chat");
        return preview_answer(500, request.origin);
    }
    spdlog::info("[preview-callback] Sending console logs to chat ({} bytes)", body->logs.size());
    if (auto sent = app->shell.try_emit("preview-console-to-chat", Json(body->logs)); !sent)
        spdlog::warn("[approval-server] Failed to emit preview-console-to-chat: {}", sent.error());
    return preview_answer(200, request.origin);
}

}  // namespace ravel::approval
