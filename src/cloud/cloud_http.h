// One request to the cloud API: a client made for it, 30 s in total, no
// retries, the bearer token never shown in diagnostics.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ravel::cloud {

inline constexpr std::chrono::seconds kCloudRequestTimeLimit{30};

/// What to send.
struct CloudRequest {
    std::string method = "GET";  ///< GET, POST or PUT
    std::string url;
    std::optional<std::string> bearer_token;
    std::optional<std::string> json_body;
    std::vector<std::pair<std::string, std::string>> headers;
};

/// An answer: the status and the body, unless reading it failed.
struct CloudReply {
    long status = 0;
    std::optional<std::string> body;
    bool success() const { return status >= 200 && status <= 299; }
};

/// Why there is no answer.
enum class CloudTransportFailure { NotPrepared, Unreachable };

std::expected<CloudReply, CloudTransportFailure> send_cloud_request(CloudRequest const& request);

}  // namespace ravel::cloud
