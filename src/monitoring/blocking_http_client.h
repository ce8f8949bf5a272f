// The application's HTTP client of the monitoring features: one blocking GET
// per call with a bearer token, "accept: application/json" and a
// whole-request time limit.
#pragma once

#include "monitoring/render_source.h"

namespace ravel::monitoring {

/// HttpClient over the shared HTTP layer. The bearer is sent only over https,
/// or plain http to this machine.
class BlockingHttpClient : public HttpClient {
public:
    std::expected<RenderHttpResponse, std::string> get(std::string const& url, std::string const& bearer,
                                                      std::chrono::milliseconds time_limit) const override;
};

}  // namespace ravel::monitoring
