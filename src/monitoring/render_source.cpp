/*
 * Fetches logs over HTTP from the Render API, turns each JSON answer into log events and feeds
 * them to a scan engine; it also lists an account's services. A scan walks forward from a start
 * time: each page names the time window of the next one, until the API reports no more or the page
 * cap is reached. The result pairs the outcome with a cursor, which the caller passes as the start
 * of its next scan. Each failed step ends the call with a typed SourceError. Nothing is kept
 * between calls, and the HTTP client is passed in, so the caller decides how requests travel.
 */
#include "monitoring/render_source.h"

#include <limits>
#include <thread>

#include <fmt/format.h>

#include "json/json.h"

namespace ravel::monitoring {

namespace {

// Applies to each single request, so a scan of many pages, or one that waits between retries, can
// take far longer than this.
constexpr auto kRenderTimeLimit = std::chrono::seconds(30);
constexpr int kRenderPageCap = 50;
constexpr int kRenderAttempts = 3;

// Paths are appended with a leading slash, so a base that kept its own would give a double one:
// "host//" becomes "host", then "host/v1/logs".
std::string trimmed_base(std::string base) {
    while (base.ends_with('/')) base.pop_back();
    return base;
}

SourceError render_error(SourceError::Kind kind, std::string message) { return SourceError{kind, std::move(message)}; }

// Folds a non-object, an absent key and a value of another type into one empty result, so callers
// can probe untrusted JSON without checking its shape first.
std::optional<std::string> string_member(Json const& object, char const* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A direct string member wins over a label of the same name. Otherwise `labels` is searched as a
// list of name/value objects: for "level", an element with name "level" and value "error" gives
// "error". A matching label without a string value does not end the search, so a later one can
// still supply it. Entry must be an object, which parse_logs_page checks beforehand.
std::optional<std::string> label_or_field(Json const& entry, char const* key) {
    if (auto direct = string_member(entry, key)) return direct;
    auto labels = entry.find("labels");
    if (labels == entry.end() || !labels->is_array()) return std::nullopt;
    for (auto const& label : *labels)
        if (string_member(label, "name") == key)
            if (auto value = string_member(label, "value")) return value;
    return std::nullopt;
}

// The next times matter only when has_more is true; scan_render then needs both of them and treats
// a missing one as a parse error.
struct LogsPage {
    std::vector<LogEvent> entries;
    std::optional<std::string> next_start_time;
    std::optional<std::string> next_end_time;
    bool has_more = false;
};

// Only a body that is not JSON, or that lacks the `logs` array, fails the page. Single entries
// that are malformed or have no text are dropped, so one odd entry does not cost the rest.
std::expected<LogsPage, SourceError> parse_logs_page(std::string const& body) {
    auto parsed = parse_json(body);
    if (!parsed)
        return std::unexpected(
            render_error(SourceError::Kind::Parse, fmt::format("logs response is not JSON: {}", parsed.error().message)));
    Json const& root = *parsed;
    auto logs = root.is_object() ? root.find("logs") : root.end();
    if (!root.is_object() || logs == root.end() || !logs->is_array())
        return std::unexpected(render_error(SourceError::Kind::Parse, "logs response has no `logs` array"));
    LogsPage page;
    for (auto const& entry : *logs) {
        if (!entry.is_object()) continue;
        std::string text;
        // `message` is consulted only when `text` is absent altogether. An entry whose `text` is
        // null or a number keeps an empty string and is skipped below, even if it has a message.
        if (auto t = entry.find("text"); t != entry.end()) {
            if (t->is_string()) text = t->get<std::string>();
        } else if (auto m = string_member(entry, "message")) {
            text = *m;
        }
        if (text.empty()) continue;
        page.entries.push_back({std::move(text), label_or_field(entry, "level")});
    }
    if (auto more = root.find("hasMore"); more != root.end() && more->is_boolean()) page.has_more = more->get<bool>();
    page.next_start_time = string_member(root, "nextStartTime");
    page.next_end_time = string_member(root, "nextEndTime");
    return page;
}

// 401/403, 429 and other statuses as the source reports them.
std::optional<SourceError> status_error(RenderHttpResponse const& r, std::string const& url) {
    // Just 200 counts as success; another 2xx status is an error too. Callers handle 429 before
    // calling this, since here it would come out as a Network error instead of RateLimit.
    if (r.status == 200) return std::nullopt;
    if (r.status == 401 || r.status == 403)
        return render_error(SourceError::Kind::Auth, fmt::format("Render rejected the API key (HTTP {})", r.status));
    return render_error(SourceError::Kind::Network, fmt::format("HTTP {} from {}", r.status, url));
}

}  // namespace

// The owner and service ids are copied even when empty, because they have no defaults to fall back
// on. The back-off is not part of the stored form, so it stays at the 1000 ms the struct starts
// with.
RenderSourceConfig render_config_of(RenderCfg const& cfg, std::string base_url) {
    RenderSourceConfig config;
    config.owner_id = cfg.owner_id;
    config.resource_ids = cfg.service_ids;
    if (!cfg.log_types.empty()) config.log_types = cfg.log_types;
    if (!cfg.levels.empty()) config.levels = cfg.levels;
    config.base_url = std::move(base_url);
    return config;
}

std::string encode(std::string_view text) {
    std::string out;
    for (char c : text) {
        // Works on bytes, not characters: "é" in UTF-8 becomes "%C3%A9", and the colon of a
        // timestamp becomes "%3A". The unsigned cast keeps bytes above 127 from being formatted as
        // negative numbers.
        auto const b = static_cast<unsigned char>(c);
        bool const unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved)
            out.push_back(c);
        else
            out += fmt::format("%{:02X}", b);
    }
    return out;
}

std::vector<RenderService> parse_services(Json const& value) {
    std::vector<RenderService> out;
    if (!value.is_array()) return out;
    for (auto const& element : value) {
        // An element may be the service itself or an object that wraps it under "service"; item
        // points at whichever applies. It points into value, so nothing is copied until the fields
        // are read.
        Json const* item = &element;
        if (element.is_object())
            if (auto s = element.find("service"); s != element.end()) item = &*s;
        auto id = string_member(*item, "id");
        // The id is the one field a service cannot do without. A missing name becomes an empty
        // string, and the other fields stay unset.
        if (!id) continue;
        RenderService service;
        service.id = *id;
        service.name = string_member(*item, "name").value_or("");
        service.repo = string_member(*item, "repo");
        service.branch = string_member(*item, "branch");
        service.service_type = string_member(*item, "type");
        if (auto details = item->find("serviceDetails"); details != item->end())
            service.url = string_member(*details, "url");
        out.push_back(std::move(service));
    }
    return out;
}

std::expected<std::vector<RenderService>, SourceError> list_services(std::string const& api_key,
                                                                     std::string const& base_url,
                                                                     HttpClient const& client) {
    std::string const url = trimmed_base(base_url) + "/v1/services?limit=100";
    auto response = client.get(url, api_key, kRenderTimeLimit);
    if (!response) return std::unexpected(render_error(SourceError::Kind::Network, response.error()));
    // Checked before status_error so that the caller sees RateLimit. Unlike scan_render, this call
    // does not retry.
    if (response->status == 429)
        return std::unexpected(render_error(SourceError::Kind::RateLimit, "Render rate limit (HTTP 429)"));
    if (auto failed = status_error(*response, url)) return std::unexpected(*failed);
    auto parsed = parse_json(response->body);
    if (!parsed)
        return std::unexpected(render_error(SourceError::Kind::Parse,
                                            fmt::format("services response is not JSON: {}", parsed.error().message)));
    if (!parsed->is_array())
        return std::unexpected(render_error(SourceError::Kind::Parse, "services response is not an array"));
    return parse_services(*parsed);
}

// Events reach the engine page by page, so when a later page fails, those of the earlier pages are
// already in it although the call returns an error. The caller decides what becomes of that
// engine.
std::expected<std::pair<SourceScanOutcome, std::string>, SourceError> scan_render(
    RenderSourceConfig const& config, std::string const& api_key, std::string const& since, std::string const& now,
    HttpClient const& client, ScanEngine& engine) {
    SourceScanOutcome outcome;
    std::string start = since;
    std::string end = now;
    std::string const base = trimmed_base(config.base_url);
    // The URL is rebuilt for each page because start and end move on; the owner, the filters and
    // the limit of 100 stay the same.
    for (int request = 1;; ++request) {
        std::string url = fmt::format("{}/v1/logs?ownerId={}&limit={}&direction=forward", base,
                                      encode(config.owner_id), 100);
        for (auto const& r : config.resource_ids) url += "&resource=" + encode(r);
        for (auto const& t : config.log_types) url += "&type=" + encode(t);
        for (auto const& l : config.levels) url += "&level=" + encode(l);
        // An empty since means no lower bound, so the parameter is left out rather than sent
        // empty.
        if (!start.empty()) url += "&startTime=" + encode(start);
        url += "&endTime=" + encode(end);

        // Reset for each page, so waits on one page do not lengthen those on the next. With the
        // default of 1000 ms, a page waits 1000 ms, then 2000 ms, and a third 429 fails the scan.
        std::uint64_t backoff = config.rate_limit_backoff_ms;
        std::expected<RenderHttpResponse, std::string> response;
        for (int attempt = 1;; ++attempt) {
            response = client.get(url, api_key, kRenderTimeLimit);
            if (!response) return std::unexpected(render_error(SourceError::Kind::Network, response.error()));
            if (response->status != 429) break;
            if (attempt == kRenderAttempts)
                return std::unexpected(render_error(
                    SourceError::Kind::RateLimit,
                    fmt::format("Render rate limit persisted after {} attempts", kRenderAttempts)));
            std::this_thread::sleep_for(std::chrono::milliseconds(backoff));
            backoff = backoff > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max()
                                                                              : backoff * 2;
        }
        if (auto failed = status_error(*response, url)) return std::unexpected(*failed);
        auto page = parse_logs_page(response->body);
        if (!page) return std::unexpected(page.error());
        // Items are pages here, not log entries; the entries are counted in events.
        ++outcome.items_scanned;
        for (auto const& event : page->entries) {
            engine.ingest(event);
            ++outcome.events;
        }
        // The window has been read to its end, so the next scan can start at now, the time the
        // caller fixed before the first request.
        if (!page->has_more) return std::pair{std::move(outcome), now};
        if (!page->next_start_time || !page->next_end_time)
            return std::unexpected(
                render_error(SourceError::Kind::Parse, "hasMore=true but nextStartTime/nextEndTime missing"));
        start = *page->next_start_time;
        end = *page->next_end_time;
        // Tested after start has moved on, so the cursor handed back is where page 51 would have
        // begun and the next scan resumes there instead of skipping to now. At 100 entries a page,
        // the cap allows up to 5000 entries per scan.
        if (request >= kRenderPageCap) {
            outcome.warnings.push_back(fmt::format("stopped after {} pages; scan window incomplete", kRenderPageCap));
            outcome.truncated = true;
            return std::pair{std::move(outcome), start};
        }
    }
}

}  // namespace ravel::monitoring
