#include "preflight/verification/api_check.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "providers/http_client.h"
#include "core/text.h"

namespace ravel::preflight::api {

namespace ap = providers;

namespace {

// "status == N": N when it reads as an unsigned 16-bit number.
std::optional<std::uint16_t> expected_status(std::optional<std::string> const& success_when) {
    if (!success_when) return std::nullopt;
    std::string_view rule = trim(*success_when);
    constexpr std::string_view kPrefix = "status == ";
    if (!rule.starts_with(kPrefix)) return std::nullopt;
    std::string_view number = trim(rule.substr(kPrefix.size()));
    if (number.starts_with('+')) number.remove_prefix(1);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint16_t value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return value;
}

}  // namespace

CheckOutcome evaluate_response(std::uint16_t status, std::optional<std::string> const& success_when) {
    std::uint16_t const expected = expected_status(success_when).value_or(200);
    if (status == expected) return CheckOutcome::pass(fmt::format("HTTP {}", status));
    if (status == 401 || status == 403)
        return CheckOutcome::fail(fmt::format("Auth rejected (HTTP {}). Re-check the value.", status));
    return CheckOutcome::fail(fmt::format("Expected HTTP {} but server replied {}", expected, status));
}

std::string urlencoding(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool const keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (keep)
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string build_url_with_query_auth(std::string_view url, std::optional<std::string> const& auth,
                                      std::optional<std::string> const& secret) {
    constexpr std::string_view kQueryParam = "query_param:";
    if (!auth || !secret || auth->size() < kQueryParam.size() || !auth->starts_with(kQueryParam))
        return std::string(url);
    char const separator = url.find('?') != std::string_view::npos ? '&' : '?';
    return fmt::format("{}{}{}={}", url, separator, urlencoding(std::string_view(*auth).substr(kQueryParam.size())),
                       urlencoding(*secret));
}

CheckOutcome check(Verification::ApiProbe const& probe, std::optional<std::string> const& secret) {
    std::string method = probe.method;
    for (auto& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ap::HttpRequest request;
    request.url = build_url_with_query_auth(probe.url, probe.auth, secret);
    if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE" && method != "HEAD")
        return CheckOutcome::error(fmt::format("unsupported HTTP method: {}", method));
    request.method = method;
    if (probe.auth && secret) {
        if (*probe.auth == "bearer") {
            request.headers.emplace_back("Authorization", fmt::format("Bearer {}", *secret));
            request.sensitive_headers.push_back("Authorization");
        } else if (*probe.auth == "x_api_key") {
            request.headers.emplace_back("x-api-key", *secret);
            request.sensitive_headers.push_back("x-api-key");
        }
    }
    for (auto const& header : probe.extra_headers) request.headers.push_back(header);
    // A limit too large for the client means none; a zero limit ends the request at once.
    constexpr std::uint64_t kLargest = static_cast<std::uint64_t>(std::numeric_limits<long>::max());
    request.time_limit = probe.timeout_ms > kLargest
                             ? std::chrono::milliseconds(0)
                             : std::chrono::milliseconds(std::max<std::uint64_t>(probe.timeout_ms, 1));
    request.follow_redirects = true;
    request.read_body = ap::HttpRequest::BodyRead::Never;
    auto response = ap::perform_http(request);
    if (!response) {
        switch (response.error().kind) {
        case ap::HttpFailure::Kind::ClientInit:
            return CheckOutcome::error(fmt::format("HTTP client build failed: {}", response.error().text));
        case ap::HttpFailure::Kind::TimedOut:
            return CheckOutcome::error(fmt::format("Request timed out after {} ms", probe.timeout_ms));
        case ap::HttpFailure::Kind::BadRequest:
        case ap::HttpFailure::Kind::Transport:
        case ap::HttpFailure::Kind::Aborted:
            break;
        }
        return CheckOutcome::error(fmt::format("Network error: {}", response.error().text));
    }
    return evaluate_response(static_cast<std::uint16_t>(response->status), probe.success_when);
}

}  // namespace ravel::preflight::api
