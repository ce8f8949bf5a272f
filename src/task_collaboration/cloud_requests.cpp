/*
 * Sends one JSON request per call and sorts what comes back into success or a structured error.
 * The verb functions are thin wrappers round perform, which builds the request, sends it and
 * judges the reply; a success body reaches the caller only through its AnswerReader. The forms
 * returning Detailed keep status and code for callers that branch on them, while the Outcome forms
 * flatten the error to its sentence. Nothing is kept between calls.
 */
#include "task_collaboration/cloud_requests.h"

#include <fmt/format.h>

#include "cloud/cloud_http.h"
#include "cloud/cloud_session.h"
#include "json/json.h"
#include "task_sync/codec.h"

namespace ravel::task_collaboration {

namespace {

using Kind = CloudTaskSyncRequestError::Kind;

// Only a rejection carries a status, code and message, so the kinds made here leave them at 0 and
// empty.
CloudTaskSyncRequestError request_error(Kind kind) { return CloudTaskSyncRequestError{kind, 0, {}, {}}; }

Detailed<void> perform(CloudRequestTarget const& target, std::string method, std::string_view path,
                       Json const* body, std::optional<std::string> idempotency_key, AnswerReader const& read) {
    // Without an API address the call ends here, before anything is sent.
    if (!target.api_base_url) return std::unexpected(request_error(Kind::ConnectionSetup));
    cloud::CloudRequest request;
    request.method = std::move(method);
    // Address and path are joined with no separator, so a path has to begin with its own slash.
    request.url = *target.api_base_url + std::string(path);
    request.bearer_token = target.access_token;
    if (body) request.json_body = dump_json(*body);
    if (idempotency_key) request.headers.emplace_back("idempotency-key", std::move(*idempotency_key));
    auto reply = cloud::send_cloud_request(request);
    if (!reply)
        return std::unexpected(request_error(reply.error() == cloud::CloudTransportFailure::NotPrepared
                                                 ? Kind::ConnectionSetup
                                                 : Kind::Unreachable));
    if (!reply->success()) {
        // The status is narrowed to 16 bits, so a value outside 1 to 65535 becomes 0 instead of
        // wrapping: 65537 would otherwise turn into 1.
        auto status = reply->status > 0 && reply->status <= 0xFFFF ? static_cast<std::uint16_t>(reply->status) : 0;
        return std::unexpected(cloud_task_sync_failure(status, reply->body));
    }
    // A success without a body is an invalid response for each verb, DELETE included. Passing
    // any_answer drops the demands on the content, not the need for an answer.
    if (!reply->body) return std::unexpected(request_error(Kind::InvalidResponse));
    auto parsed = cloud::parse_answer(*reply->body);
    if (!parsed || !read(*parsed)) return std::unexpected(request_error(Kind::InvalidResponse));
    return {};
}

Outcome<void> as_text(Detailed<void> const& done) {
    if (!done) return std::unexpected(done.error().text());
    return {};
}

}  // namespace

std::string CloudTaskSyncRequestError::text() const {
    // A rejection leaves the switch and gets the most detailed sentence its fields allow: HTTP
    // status alone, code with status, or both followed by the message.
    switch (kind) {
    case Kind::ConnectionSetup: return "Could not prepare the Ravelthorn Cloud connection.";
    case Kind::Unreachable: return "Ravelthorn Cloud could not be reached.";
    case Kind::InvalidResponse: return "Ravelthorn Cloud returned an invalid task-sync response.";
    case Kind::Rejected: break;
    }
    if (!code) return fmt::format("Ravelthorn Cloud rejected the task-sync request (HTTP {}).", status);
    if (message && !message->empty())
        return fmt::format("Ravelthorn Cloud rejected the task-sync request ({}, HTTP {}): {}", *code, status, *message);
    return fmt::format("Ravelthorn Cloud rejected the task-sync request ({}, HTTP {}).", *code, status);
}

CloudTaskSyncRequestError cloud_task_sync_failure(std::uint16_t status, std::optional<std::string> const& body) {
    CloudTaskSyncRequestError error{Kind::Rejected, status, {}, {}};
    // Each early return from here on still reports the rejection, with the status alone.
    if (!body) return error;
    auto parsed = parse_json(*body);
    if (!parsed || !parsed->is_object()) return error;
    auto outer = parsed->find("error");
    if (outer == parsed->end() || !outer->is_object()) return error;
    auto code = outer->find("code");
    auto message = outer->find("message");
    // Code and message are taken as a pair: an error object with a code but no string message
    // yields neither, and text() then prints just the HTTP status.
    if (code == outer->end() || message == outer->end() || !code->is_string() || !message->is_string()) return error;
    error.code = code->get<std::string>();
    error.message = message->get<std::string>();
    return error;
}

Detailed<void> cloud_get_detailed(CloudRequestTarget const& target, std::string_view path, AnswerReader const& read) {
    return perform(target, "GET", path, nullptr, std::nullopt, read);
}

Outcome<void> cloud_get(CloudRequestTarget const& target, std::string_view path, AnswerReader const& read) {
    return as_text(cloud_get_detailed(target, path, read));
}

Outcome<void> cloud_post(CloudRequestTarget const& target, std::string_view path, Json const& body,
                         AnswerReader const& read) {
    return as_text(perform(target, "POST", path, &body, std::nullopt, read));
}

Outcome<void> cloud_post_with_idempotency(CloudRequestTarget const& target, std::string_view path, Json const& body,
                                          std::string_view idempotency_key, AnswerReader const& read) {
    if (auto valid = task_sync::validate_canonical_uuid(idempotency_key); !valid) return std::unexpected(valid.error());
    return as_text(perform(target, "POST", path, &body, std::string(idempotency_key), read));
}

// Stays structured because device registration has to tell a 409 from a 403 and compare the code.
Detailed<void> cloud_put_detailed(CloudRequestTarget const& target, std::string_view path, Json const& body,
                                  AnswerReader const& read) {
    return perform(target, "PUT", path, &body, std::nullopt, read);
}

Outcome<void> cloud_delete(CloudRequestTarget const& target, std::string_view path, AnswerReader const& read) {
    return as_text(perform(target, "DELETE", path, nullptr, std::nullopt, read));
}

bool any_answer(Json const&) { return true; }

}  // namespace ravel::task_collaboration
