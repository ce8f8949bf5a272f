/*
 * Runs the loopback HTTP server that takes tool-approval hooks and the calls of the preview page.
 * On a POST route a gate first judges the token from the request's head; the handler then turns
 * the request into plain input, passes it to the decision or preview code and writes the answer
 * back. The gates and POST handlers share one ApprovalServerState through a shared_ptr, which
 * keeps it alive as long as they exist. Limits, routes and the error hook are set before the
 * server starts.
 */
#include "approval/server/approval_server.h"

#include <algorithm>
#include <utility>

#include <spdlog/spdlog.h>

#include "agents/grok/grok_tool_names.h"
#include "approval/approval_server_state.h"
#include "approval/server/decision_flow.h"
#include "approval/server/hook_protocol.h"
#include "approval/server/preview_callbacks.h"
#include "platform/shell.h"
#include "preview/preview_state.h"
#include "shell/command_registry.h"
#include "http/loopback_server.h"

namespace ravel::approval {

namespace {

// Used both to register the routes and by hook_form_of to recognise them in the error hook, so the
// two uses cannot drift apart.
constexpr std::string_view kClaudeHookPath = "/tool-approval";
constexpr std::string_view kGrokHookPath = "/grok-tool-approval";
// A hook request holds its connection while it waits for the user, and many
// agents may be waiting at once.
constexpr std::size_t kApprovalConnectionLimit = 256;

// Fixed by the route, this selects the JSON shape of the answer and whether tool names are
// normalized first.
enum class HookForm { Claude, Grok };

// Decisions and refusals both go out through here, so a caller gets JSON in its own form whatever
// the status is.
void write_hook_answer(HttpResponse& res, int status, HookForm form, HookResponse const& answer) {
    Json wire = form == HookForm::Claude ? hook_response_wire(answer) : grok_hook_response_wire(answer);
    res.status = status;
    res.set_content(dump_json(wire), "application/json");
}

// Hook calls that cannot be decided are denied in the hook's own form, so
// that no hook script ever reads a plain-text refusal as "no objection".
void deny_unreadable_hook(HttpResponse& res, int status, HookForm form, std::string const& why) {
    write_hook_answer(res, status, form,
                      HookResponse::denied("Ravelthorn could not read this tool-approval request: " + why));
}

// The error hook has only the request's path to go by. Nothing is returned for the preview routes
// and unknown paths.
std::optional<HookForm> hook_form_of(std::string const& path) {
    if (path == kClaudeHookPath) return HookForm::Claude;
    if (path == kGrokHookPath) return HookForm::Grok;
    return std::nullopt;
}

void canonicalize_grok_tool(HookInput& input) {
    if (!input.tool_name) return;
    // Copied because the field is overwritten at the end while both log lines still need the name
    // as it came in. A name without a mapping is passed on as canonical_tool_name returns it, with
    // a log line if it is not a known one.
    std::string const received = *input.tool_name;
    std::string canonical = agents::grok::canonical_tool_name(received);
    if (canonical != received)
        spdlog::debug("[approval-server] grok tool {} normalized to {}", received, canonical);
    else if (!agents::grok::is_known_grok_tool(received))
        spdlog::info("[approval-server] grok tool {} has no canonical mapping; it will be surfaced for approval",
                     received);
    input.tool_name = std::move(canonical);
}

// Judged from the request's head, before any of its body is read: a client
// without the run's token is answered at once, whatever it declared.
void refuse_hook_without_token(ApprovalServerState& state, HookForm form, HttpRequest const& req,
                               HttpResponse& res) {
    // A matching token leaves the response untouched; otherwise a 403 is written in the hook's own
    // form.
    if (state.token_matches(req.get_header_value(std::string(kApprovalTokenHeader)))) return;
    write_hook_answer(res, 403, form,
                      HookResponse::denied("Ravelthorn refused this tool-approval request: its access token is "
                                           "missing or wrong."));
}

void serve_hook(ApprovalServerState& state, HookForm form, HttpRequest const& req, HttpResponse& res) {
    auto input = read_hook_input(req.get_header_value("Content-Type"), req.body);
    if (!input) {
        deny_unreadable_hook(res, input.error().status, form, input.error().text);
        return;
    }
    // Must come before the decision, which works with whatever name the input then holds.
    if (form == HookForm::Grok) canonicalize_grok_tool(*input);
    HookResponse answer = handle_tool_approval(state, *input, LoopbackServer::current_client_gone_probe());
    // The status is 200 for a denial as well; the verdict is in the body.
    write_hook_answer(res, 200, form, answer);
}

PreviewRequest preview_request_of(HttpRequest const& req) {
    PreviewRequest request;
    // Set only when the header is present, so a request without an Origin stays distinct from one
    // with an empty Origin.
    if (req.has_header("Origin")) request.origin = req.get_header_value("Origin");
    request.content_type = req.get_header_value("Content-Type");
    request.body = req.body;
    return request;
}

// Sends only a status and headers; a preview answer has no body.
void write_preview_answer(HttpResponse& res, PreviewAnswer const& answer) {
    res.status = answer.status;
    for (auto const& [name, value] : answer.headers) res.set_header(name, value);
}

using PreviewHandler = PreviewAnswer (*)(ApprovalServerState&, PreviewRequest const&);

// Judged from the request's head, as for the hooks. The preview page sends
// its window's own token; the approval token is never given to a page.
void refuse_preview_without_token(ApprovalServerState& state, HttpRequest const& req, HttpResponse& res) {
    std::string const presented = req.get_header_value(std::string(kApprovalTokenHeader));
    if (state.token_matches(presented)) return;
    auto app = state.app_handle();
    // Either the app or its preview state may be absent. Then only the approval token, tested
    // above, is accepted.
    auto preview = app ? app->shell.state<PreviewState>() : nullptr;
    if (preview && preview->preview_token_matches(presented)) return;
    // The 403 carries the result of cors_header because a browser hides a cross-origin answer, its
    // status included, from a page that the headers do not admit.
    write_preview_answer(res, PreviewAnswer{403, cors_header(preview_request_of(req).origin)});
}

void serve_preview(ApprovalServerState& state, PreviewHandler handler, HttpRequest const& req,
                   HttpResponse& res) {
    write_preview_answer(res, handler(state, preview_request_of(req)));
}

}  // namespace

std::expected<std::shared_ptr<LoopbackServer>, std::string> start_approval_server(
    std::shared_ptr<ApprovalServerState> state) {
    // Port 0 lets the system pick a free port; the caller learns it from the returned server's
    // port().
    auto bound = LoopbackServer::bind(0);
    if (!bound) {
        auto const& e = bound.error();
        return std::unexpected(e.stage == LoopbackBindError::Stage::Bind
                                   ? "Failed to bind approval server: " + e.text
                                   : "Failed to get approval server address: " + e.text);
    }
    std::shared_ptr<LoopbackServer> server = *bound;
    // The server has a single body limit, so it takes the larger of the two, while each gate below
    // carries the limit of its own route.
    server->set_body_limit(std::max(kHookBodyLimit, kPreviewBodyLimit));
    server->set_connection_limit(kApprovalConnectionLimit);

    for (auto [path, form] : {std::pair{kClaudeHookPath, HookForm::Claude}, std::pair{kGrokHookPath, HookForm::Grok}}) {
        // The lambdas copy the shared_ptr and the form. Capturing by reference would leave them
        // with a dangling form once this loop ends.
        BodyGate gate{[state, form](HttpRequest const& req, HttpResponse& res) {
                          refuse_hook_without_token(*state, form, req, res);
                      },
                      kHookBodyLimit};
        server->post(
            std::string(path),
            [state, form](HttpRequest const& req, HttpResponse& res) { serve_hook(*state, form, req, res); },
            std::move(gate));
    }
    struct PreviewRoute {
        char const* path;
        PreviewHandler handler;
    };
    // The four preview routes differ only in their handler, so they share one gate rule and one
    // preflight answer.
    for (PreviewRoute route : {PreviewRoute{"/screenshot", &handle_preview_screenshot},
                               PreviewRoute{"/open", &handle_preview_open_browser},
                               PreviewRoute{"/close", &handle_preview_close},
                               PreviewRoute{"/console-to-chat", &handle_preview_console_to_chat}}) {
        BodyGate gate{[state](HttpRequest const& req, HttpResponse& res) {
                          refuse_preview_without_token(*state, req, res);
                      },
                      kPreviewBodyLimit};
        server->post(
            route.path,
            [state, handler = route.handler](HttpRequest const& req, HttpResponse& res) {
                serve_preview(*state, handler, req, res);
            },
            std::move(gate));
        // The preflight route has no token gate: browsers send that request without the page's
        // custom headers, so a token could not be presented.
        server->options(route.path, [](HttpRequest const& req, HttpResponse& res) {
            write_preview_answer(res, preview_cors_preflight(preview_request_of(req)));
        });
    }
    server->set_error_hook([](HttpRequest const& req, HttpResponse& res) {
        auto form = hook_form_of(req.path);
        // Returning false leaves the response as it is. That covers paths that are not hooks and
        // answers that already have a body, such as the 403 from the token gate, whose own text
        // would otherwise be replaced.
        if (!form || !res.body.empty()) return false;
        std::string why = res.status == 413 ? "the request body is too large"
                                            : fmt::format("HTTP status {}", res.status);
        // Keeps the error status and adds a denial as the body, so a 413 goes out as a 413 that
        // names the size as the reason.
        deny_unreadable_hook(res, res.status, *form, why);
        return true;
    });

    // The port is already known here, as the socket was bound above.
    spdlog::info("[approval-server] Listening on 127.0.0.1:{}", server->port());
    server->start([](std::string const& error) { spdlog::error("[approval-server] Server failed: {}", error); });
    return server;
}

}  // namespace ravel::approval
