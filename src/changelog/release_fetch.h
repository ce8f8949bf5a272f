// The download of one version's release content from the maker's downloads
// host: at most 1,048,576 bytes within 12 seconds, validated whole; a version
// without published content answers nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "changelog/release_content.h"

namespace ravel::release_content {

/// The largest body read.
inline constexpr std::size_t kMaxReleaseContentBytes = 1'048'576;
/// The bound of one download, from connecting until the body is read.
inline constexpr std::chrono::milliseconds kReleaseContentTimeLimit{12'000};

/// The final answer: its status and, for status 200, its body.
struct ReleaseContentHttpResponse {
    std::uint16_t status = 0;
    std::string body;
};

/// Fetches one URL.
class ReleaseContentTransport {
public:
    virtual ~ReleaseContentTransport() = default;
    virtual std::expected<ReleaseContentHttpResponse, std::string> get(std::string const& url) = 0;
};

/// The transport over HTTPS: "Accept: application/json", the product's
/// User-Agent, redirects followed (at most 10), the body capped.
class HttpReleaseContentTransport final : public ReleaseContentTransport {
public:
    explicit HttpReleaseContentTransport(std::chrono::milliseconds time_limit = kReleaseContentTimeLimit)
        : time_limit_(time_limit) {}
    std::expected<ReleaseContentHttpResponse, std::string> get(std::string const& url) override;

private:
    std::chrono::milliseconds time_limit_;
};

/// The document URL of a normalised version under a base address.
std::string release_content_url(std::string_view base, std::string_view normalized_version);

/// The validated document of the version; none when the host has none (404).
std::expected<std::optional<ReleaseContent>, std::string> fetch_with_transport(std::string_view version,
                                                                               ReleaseContentTransport& transport,
                                                                               std::string_view base);

}  // namespace ravel::release_content
