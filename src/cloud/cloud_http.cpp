/*
 * Builds one HTTP request from a CloudRequest, runs it once and sorts the result. A reply with any
 * status, even 500, counts as an answer, so callers check success() first and then whether a body
 * is there; the error value is for requests that got no answer.
 */
#include "cloud/cloud_http.h"

#include "providers/http_client.h"

namespace ravel::cloud {

std::expected<CloudReply, CloudTransportFailure> send_cloud_request(CloudRequest const& request) {
    providers::HttpRequest http;
    http.method = request.method;
    http.url = request.url;
    http.time_limit = kCloudRequestTimeLimit;
    http.body_limit = 64 * 1024 * 1024;
    http.headers.emplace_back("Accept", "application/json");
    if (request.bearer_token) {
        http.headers.emplace_back("Authorization", "Bearer " + *request.bearer_token);
        http.sensitive_headers.emplace_back("Authorization");
    }
    if (request.json_body) {
        http.headers.emplace_back("Content-Type", "application/json");
        http.raw_body = *request.json_body;
    }
    // Caller headers are appended, not merged, so one named Accept would stand beside the one set
    // above.
    for (auto const& h : request.headers) http.headers.push_back(h);
    auto answer = providers::perform_http(http);
    if (!answer) {
        if (answer.error().kind == providers::HttpFailure::Kind::ClientInit ||
            answer.error().kind == providers::HttpFailure::Kind::BadRequest)
            return std::unexpected(CloudTransportFailure::NotPrepared);
        return std::unexpected(CloudTransportFailure::Unreachable);
    }
    CloudReply reply;
    reply.status = answer->status;
    if (!answer->body_error) reply.body = std::move(answer->body);
    return reply;
}

}  // namespace ravel::cloud
