/*
 * Parses CLI versions, fetches the latest release from an npm registry and judges the installed
 * version against it. fetch_latest_version answers from a shared cache while its entry is fresh
 * and otherwise downloads the document and refreshes the entry. apply_classification takes that
 * result, which may be empty, and fills in the verdict and the version texts of a status, using
 * classify when the latest release is known and a fixed minimum when it is not.
 */
#include "agents/claude_code/cli_version.h"


#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "core/text.h"
#include "http/curl_library.h"
#include "settings/settings_store.h"
#include "json/json.h"

namespace ravel::agents::claude_code {

namespace {

constexpr std::string_view kCliVersionPrefix = "claude-code ";
constexpr long kRegistryTimeLimitMs = 5000;
// The latest-version document is a few kilobytes; anything far larger is not it.
constexpr std::size_t kRegistryBodyLimit = 4 * 1024 * 1024;

// The identifiers "rc" and "1" become "rc.1", the form in which version_text appends them after
// "-" or "+".
std::string join_identifiers(std::vector<std::string> const& ids) {
    std::string out;
    for (auto const& id : ids) {
        if (!out.empty()) out += '.';
        out += id;
    }
    return out;
}

std::size_t append_registry_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    std::size_t n = size * count;
    // Checked before appending, so the body never exceeds 4194304 bytes. Returning 0 for a
    // non-empty block makes libcurl fail the transfer, and fetch_registry_document then returns
    // nothing instead of a truncated document.
    if (body->size() + n > kRegistryBodyLimit) return 0;  // aborts the transfer
    body->append(data, n);
    return n;
}

// GET url with the 5 s total limit: the body of a 2xx answer, else nothing.
std::optional<std::string> fetch_registry_document(std::string const& url) {
    http::CurlLibrary const* lib = http::curl_library();
    if (!lib) return std::nullopt;
    // The handle is bound to its clean-up function at once, so every early return below frees it.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(lib->easy_init(), lib->easy_cleanup);
    if (!curl) return std::nullopt;
    std::string body;
    lib->easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    lib->easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
    lib->easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, kRegistryTimeLimitMs);
    // Keeps libcurl from using signals for its timeouts, which matters when transfers run in a
    // program with several threads.
    lib->easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    lib->easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    lib->easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &append_registry_body);
    lib->easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    if (lib->easy_perform(curl.get()) != CURLE_OK) return std::nullopt;
    long status = 0;
    lib->easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    // libcurl reports success for an HTTP error answer too, so the status is checked separately.
    // Redirects are not followed by default, so a 3xx answer also ends here.
    if (status < 200 || status > 299) return std::nullopt;
    return body;
}

std::optional<SemVer> read_latest_document(std::string const& body) {
    auto value = parse_json(body);
    // Unparsable JSON, a value that is not an object, and a missing or non-string "version" all
    // give nothing, as does a string that SemVer::parse rejects.
    if (!value || !value->is_object()) return std::nullopt;
    auto version = value->find("version");
    if (version == value->end() || !version->is_string()) return std::nullopt;
    return SemVer::parse(version->get<std::string>());
}

}  // namespace

std::string version_text(SemVer const& v) {
    std::string out = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
    if (!v.pre.empty()) out += "-" + join_identifiers(v.pre);
    if (!v.build.empty()) out += "+" + join_identifiers(v.build);
    return out;
}

// Accepts the version with or without the product prefix and a leading "v", and ignores what
// follows the first word: "claude-code v2.1.3 (extra)" loses the prefix, is cut to "v2.1.3" and is
// parsed as "2.1.3".
std::optional<SemVer> parse_version(std::string_view text) {
    text = trim(text);
    if (text.size() >= kCliVersionPrefix.size() && text.substr(0, kCliVersionPrefix.size()) == kCliVersionPrefix)
        text.remove_prefix(kCliVersionPrefix.size());
    text = trim_start(text);
    // The first word ends where white space (as trimming knows it) begins.
    std::size_t end = 0;
    while (end < text.size() && trim_start(text.substr(end)).size() == text.size() - end) ++end;
    std::string_view word = text.substr(0, end);
    if (word.empty()) return std::nullopt;
    if (word.front() == 'v') word.remove_prefix(1);
    return SemVer::parse(word);
}

SemVer minimum_supported_version(SemVer const& latest) {
    // The comparison guards the unsigned subtraction, which would otherwise wrap to a huge patch
    // number. If the window were 20, latest 2.1.50 would give 2.1.30, and latest 2.1.5 would give
    // 2.1.0.
    std::uint64_t patch = latest.patch > kSupportedPatchWindow ? latest.patch - kSupportedPatchWindow : 0;
    return SemVer{latest.major, latest.minor, patch, {}, {}};
}

// Compares major, then minor, then the patch window. If the minimum were 2.1.30 for latest 2.1.50,
// then 1.9.0, 2.0.99 and 2.1.29 would be outdated, 2.1.30 and 2.1.60 supported, and 2.2.0 and
// 3.0.0 unknown. Being ahead in major or minor is thus left undecided, while being ahead in patch
// alone is accepted.
CliSupport classify(SemVer const& installed, SemVer const& latest) {
    SemVer const minimum = minimum_supported_version(latest);
    auto too_old_minor = [&] {
        return CliSupport::outdated(fmt::format("Detected v{}, minimum supported is v{} (latest v{}).",
                                                version_text(installed), version_text(minimum),
                                                version_text(latest)));
    };
    if (installed.major < latest.major)
        return CliSupport::outdated(fmt::format("Detected v{}, but the supported major release is v{}.x. Latest is v{}.",
                                                version_text(installed), latest.major, version_text(latest)));
    if (installed.major > latest.major)
        return CliSupport::unknown(
            fmt::format("Detected v{}, which is newer than the latest known release v{}. Proceeding optimistically.",
                        version_text(installed), version_text(latest)));
    if (installed.minor < latest.minor) return too_old_minor();
    if (installed.minor > latest.minor)
        return CliSupport::unknown(
            fmt::format("Detected v{}, which is ahead of the latest known release v{}. Proceeding optimistically.",
                        version_text(installed), version_text(latest)));
    if (compare_semver(installed, minimum) >= 0) return CliSupport::supported();
    return too_old_minor();
}

void apply_classification(ClaudeStatus& status, std::optional<SemVer> const& latest) {
    if (!status.installed) {
        status.support = CliSupport::not_installed();
        return;
    }
    std::optional<SemVer> installed;
    if (status.parsed_version) installed = SemVer::parse(*status.parsed_version);
    // Covers both a status without a version text and one whose text does not parse; the latest
    // and minimum versions are then not filled in, even if the latest is known.
    if (!installed) {
        status.support = CliSupport::unknown(
            "Could not parse the installed CLI version. Stream-json compatibility will be probed at session start.");
        return;
    }
    if (latest) {
        status.latest_version = version_text(*latest);
        status.min_supported_version = version_text(minimum_supported_version(*latest));
        status.support = classify(*installed, *latest);
        return;
    }
    status.min_supported_version = version_text(kMinimumVerifiedVersion);
    // Without the latest release no version is called supported: one below the verified minimum is
    // outdated and any other stays unknown, which lets promote_unknown_via_probe decide by the
    // help text.
    if (compare_semver(*installed, kMinimumVerifiedVersion) < 0) {
        status.support = CliSupport::outdated(fmt::format(
            "Detected v{}; minimum verified version is v{}. (Could not reach the npm registry to confirm latest.)",
            version_text(*installed), version_text(kMinimumVerifiedVersion)));
    } else {
        status.support = CliSupport::unknown(
            "Could not reach the npm registry to verify the latest CLI version. Proceeding optimistically \u2014 "
            "stream-json will be probed at session start.");
    }
}

std::string npm_registry_base_url() {
    // Unreadable settings, an unset registry and one made of white space only all lead to the
    // default.
    if (auto settings = get_settings(); settings && settings->npm_registry_url) {
        std::string_view configured = trim(*settings->npm_registry_url);
        if (!configured.empty()) return std::string(configured);
    }
    return std::string(kDefaultNpmRegistry);
}

// The cache lock is held only for the lookup and for the store, not during the download, so a slow
// registry does not block other users of the cache. Two callers that both find it stale may
// therefore both download, and the later store wins.
std::optional<SemVer> fetch_latest_version(LatestVersionCache& cache, std::string_view registry_base) {
    {
        auto entry = cache.lock();
        if (*entry && cache_is_fresh((*entry)->fetched_at, std::chrono::steady_clock::now(),
                                     kClaudeLatestVersionMaxAge)) {
            // An entry whose text does not parse is treated as a miss and falls through to the
            // download.
            if (auto cached = SemVer::parse((*entry)->version)) return cached;
        }
    }
    // Trailing slashes are removed, so a base written with or without them gives the same URL once
    // the document path is appended.
    std::string base(registry_base);
    while (!base.empty() && base.back() == '/') base.pop_back();
    auto body = fetch_registry_document(base + std::string(kClaudeLatestDocumentPath));
    // A failed download or an unusable document leaves the cache as it was and does not fall back
    // to a stale entry; the failure is not remembered, so the next call tries again.
    if (!body) return std::nullopt;
    auto latest = read_latest_document(*body);
    if (!latest) return std::nullopt;
    auto entry = cache.lock();
    *entry = ClaudeVersionCache{version_text(*latest), std::chrono::steady_clock::now()};
    return latest;
}

}  // namespace ravel::agents::claude_code
