#include "project_files/live_fire.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "providers/http_client.h"
#include "core/fs.h"
#include "core/text.h"
#include "core/time_format.h"

namespace ravel::project_files {

namespace {

namespace fs = std::filesystem;
namespace ap = ::ravel::providers;

using EnvValues = std::map<std::string, std::string>;

constexpr std::string_view kLiveFireFiles[] = {".env",            ".env.local",           ".env.development",
                                               ".env.development.local", ".env.production", ".env.production.local"};

constexpr std::chrono::milliseconds kCheckLimit{10000};
constexpr std::chrono::milliseconds kAnthropicLimit{15000};

/// A variable found for a role: its name and value.
struct Found {
    std::string name;
    std::string value;
};

std::optional<Found> lookup(EnvValues const& env, std::initializer_list<std::string_view> patterns) {
    for (auto const& [name, value] : env)
        for (auto pattern : patterns)
            if (name.find(pattern) != std::string::npos) return Found{name, value};
    return std::nullopt;
}

std::string_view strip_quote_chars(std::string_view value) {
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    return value;
}

ProbedCapability live_fire_result(std::string id, std::string status, std::string evidence,
                                  std::optional<std::string> verify, std::string const& timestamp) {
    return ProbedCapability{std::move(id),  std::move(status), DiscoveryMethod::LiveFire, std::move(evidence),
                            timestamp,      std::move(verify), std::nullopt,              std::nullopt};
}

// The request's outcome: a status, or the description of why none came.
struct Sent {
    std::optional<long> status;
    std::string failure;
};

Sent send(ap::HttpRequest request) {
    // The body is never wanted: success bodies are skipped, others are cut
    // at their first byte.
    request.read_body = ap::HttpRequest::BodyRead::OnlyUnsuccessful;
    request.body_limit = 0;
    auto response = ap::perform_http(request);
    if (!response) return Sent{std::nullopt, response.error().text};
    return Sent{response->status, {}};
}

bool success(long status) { return status >= 200 && status <= 299; }

// The address as texts show it: whatever credentials it carries are left out.
std::string shown_url(std::string const& url) {
    auto scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    auto authority_end = url.find_first_of("/?#", scheme + 3);
    auto at = url.rfind('@', authority_end == std::string::npos ? std::string::npos : authority_end);
    if (at == std::string::npos || at < scheme + 3) return url;
    return url.substr(0, scheme + 3) + url.substr(at + 1);
}

std::string trim_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// The transport description with every text of the request that must not
// be shown replaced.
std::string scrubbed(std::string description, std::initializer_list<std::string_view> hidden) {
    for (auto secret : hidden) {
        if (secret.empty()) continue;
        for (auto at = description.find(secret); at != std::string::npos; at = description.find(secret, at))
            description.replace(at, secret.size(), "[hidden]");
    }
    return description;
}

ProbedCapability fire_supabase(EnvValues const& env, std::string const& timestamp, bool service_role) {
    std::string const id = service_role ? "db.supabase-service-role" : "db.supabase-anon";
    auto url = lookup(env, {"SUPABASE_URL", "SUPABASE_PROJECT_URL"});
    auto key = service_role ? lookup(env, {"SUPABASE_SERVICE_ROLE", "SERVICE_ROLE_KEY"})
                            : lookup(env, {"SUPABASE_ANON_KEY", "SUPABASE_PUBLISHABLE"});
    if (!url || !key)
        return live_fire_result(id, "absent", "Required env vars missing at live-fire time",
                                service_role ? "skipped: SUPABASE_URL + SUPABASE_SERVICE_ROLE_KEY required"
                                             : "skipped: SUPABASE_URL + SUPABASE_ANON_KEY required",
                                timestamp);
    std::string const request_url = fmt::format("{}/rest/v1/", trim_trailing_slashes(url->value));
    std::string const shown = shown_url(request_url);
    ap::HttpRequest request;
    request.url = request_url;
    request.headers = {{"apikey", key->value}, {"Authorization", "Bearer " + key->value}};
    request.time_limit = kCheckLimit;
    Sent const sent = send(std::move(request));
    if (!sent.status)
        return live_fire_result(id, "absent", "HTTP error: " + scrubbed(sent.failure, {key->value}),
                                "GET " + shown, timestamp);
    long const status = *sent.status;
    if (service_role) {
        if (success(status))
            return live_fire_result(id, "verified",
                                    fmt::format("REST {} returned {} with service-role key ({} + {})", shown, status,
                                                url->name, key->name),
                                    fmt::format("GET {} (service-role Bearer)", shown), timestamp);
        return live_fire_result(id, "absent", fmt::format("REST {} returned {}", shown, status), "GET " + shown, timestamp);
    }
    if (success(status))
        return live_fire_result(
            id, "verified", fmt::format("REST {} returned {} using env keys {} + {}", shown, status, url->name, key->name),
            fmt::format("GET {} (with apikey + Bearer)", shown), timestamp);
    return live_fire_result(
        id, "absent", fmt::format("REST {} returned {} (env keys present: {} + {})", shown, status, url->name, key->name),
        "GET " + shown, timestamp);
}

ProbedCapability fire_anthropic(EnvValues const& env, LiveFireHosts const& hosts, std::string const& timestamp) {
    std::string const id = "llm-key.anthropic";
    auto key = lookup(env, {"ANTHROPIC_API_KEY"});
    if (!key) return live_fire_result(id, "absent", "ANTHROPIC_API_KEY missing at live-fire time", "skipped", timestamp);
    std::string const url = trim_trailing_slashes(hosts.anthropic) + "/v1/messages";
    ap::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"x-api-key", key->value}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}};
    request.raw_body = R"({"model":"claude-haiku-4-5","max_tokens":1,"messages":[{"role":"user","content":"hi"}]})";
    request.time_limit = kAnthropicLimit;
    Sent const sent = send(std::move(request));
    if (!sent.status)
        return live_fire_result(id, "absent", "HTTP error: " + scrubbed(sent.failure, {key->value}), "POST " + url,
                                timestamp);
    if (success(*sent.status))
        return live_fire_result(id, "verified",
                                fmt::format("POST {} returned {} using env key {}", url, *sent.status, key->name),
                                fmt::format("POST {} (max_tokens=1)", url), timestamp);
    return live_fire_result(id, "absent", fmt::format("POST {} returned {}", url, *sent.status), "POST " + url, timestamp);
}

ProbedCapability fire_openai(EnvValues const& env, LiveFireHosts const& hosts, std::string const& timestamp) {
    std::string const id = "llm-key.openai";
    auto key = lookup(env, {"OPENAI_API_KEY"});
    if (!key) return live_fire_result(id, "absent", "OPENAI_API_KEY missing at live-fire time", "skipped", timestamp);
    std::string const url = trim_trailing_slashes(hosts.openai) + "/v1/models";
    ap::HttpRequest request;
    request.url = url;
    request.headers = {{"Authorization", "Bearer " + key->value}};
    request.time_limit = kCheckLimit;
    Sent const sent = send(std::move(request));
    if (!sent.status)
        return live_fire_result(id, "absent", "HTTP error: " + scrubbed(sent.failure, {key->value}), "GET " + url,
                                timestamp);
    if (success(*sent.status))
        return live_fire_result(id, "verified",
                                fmt::format("GET {} returned {} using env key {}", url, *sent.status, key->name),
                                "GET " + url, timestamp);
    return live_fire_result(id, "absent", fmt::format("GET {} returned {}", url, *sent.status), "GET " + url, timestamp);
}

ProbedCapability fire_gemini(EnvValues const& env, LiveFireHosts const& hosts, std::string const& timestamp) {
    std::string const id = "llm-key.gemini";
    auto key = lookup(env, {"GEMINI_API_KEY", "GOOGLE_API_KEY"});
    if (!key)
        return live_fire_result(id, "absent", "GEMINI_API_KEY / GOOGLE_API_KEY missing at live-fire time", "skipped",
                                timestamp);
    // The key travels in this address: no text of this check shows it.
    std::string const url = trim_trailing_slashes(hosts.gemini) + "/v1beta/models?key=" + key->value;
    ap::HttpRequest request;
    request.url = url;
    request.time_limit = kCheckLimit;
    Sent const sent = send(std::move(request));
    std::string const verify = "GET v1beta/models";
    if (!sent.status)
        return live_fire_result(id, "absent", "HTTP error: " + scrubbed(sent.failure, {url, key->value}), verify,
                                timestamp);
    if (success(*sent.status))
        return live_fire_result(id, "verified",
                                fmt::format("GET v1beta/models returned {} using env key {}", *sent.status, key->name),
                                verify, timestamp);
    return live_fire_result(id, "absent", fmt::format("GET v1beta/models returned {}", *sent.status), verify, timestamp);
}

ProbedCapability fire_browser_mcp_marker(std::string const& timestamp) {
    auto result = live_fire_result(
        "browser-mcp", "claimed-unverified",
        "Native command dispatcher cannot invoke MCP tools; frontend must complete the live-fire via a Claude Code "
        "session.",
        "frontend: mcp__browsermcp__browser_navigate about:blank + browser_snapshot", timestamp);
    result.notes = "PR 3 wires the actual browser-mcp live-fire through a Claude Code dispatcher. For now this remains "
                   "claimed-unverified after Phase 0c.";
    return result;
}

ProbedCapability fire_unknown(std::string const& id, std::string const& timestamp) {
    auto result = live_fire_result(
        id, "claimed-unverified",
        fmt::format("Live-fire requested for unknown capability `{}` — dispatcher has no handler.", id), std::nullopt,
        timestamp);
    result.notes = "Add a fire_* handler in project_capabilities to support this capability.";
    return result;
}

}  // namespace

std::map<std::string, std::string> read_env_values_for_live_fire(std::string const& project_path) {
    EnvValues env;
    for (auto file : kLiveFireFiles) {
        auto text = read_file(fs::path(project_path) / file);
        if (!text || !is_valid_utf8(*text)) continue;
        std::string_view rest = *text;
        while (!rest.empty()) {
            auto end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
            line = trim(line);
            if (line.empty() || line.front() == '#') continue;
            auto eq = line.find('=');
            if (eq == std::string_view::npos) continue;
            std::string_view name = trim(line.substr(0, eq));
            std::string_view value = strip_quote_chars(trim(line.substr(eq + 1)));
            if (name.empty() || value.empty()) continue;
            env[std::string(name)] = std::string(value);
        }
    }
    return env;
}

std::vector<ProbedCapability> live_fire_capabilities(std::string const& project_path,
                                                     std::vector<std::string> const& capability_ids,
                                                     LiveFireHosts const& hosts, std::chrono::system_clock::time_point now) {
    EnvValues const env = read_env_values_for_live_fire(project_path);
    std::string const timestamp = rfc3339_seconds_z(now);
    std::vector<ProbedCapability> results;
    results.reserve(capability_ids.size());
    for (auto const& id : capability_ids) {
        if (id == "db.supabase-anon") results.push_back(fire_supabase(env, timestamp, false));
        else if (id == "db.supabase-service-role") results.push_back(fire_supabase(env, timestamp, true));
        else if (id == "llm-key.anthropic") results.push_back(fire_anthropic(env, hosts, timestamp));
        else if (id == "llm-key.openai") results.push_back(fire_openai(env, hosts, timestamp));
        else if (id == "llm-key.gemini") results.push_back(fire_gemini(env, hosts, timestamp));
        else if (id == "browser-mcp") results.push_back(fire_browser_mcp_marker(timestamp));
        else results.push_back(fire_unknown(id, timestamp));
    }
    spdlog::info("Live-fire complete: project={}, fired={}", project_path, results.size());
    return results;
}

}  // namespace ravel::project_files
