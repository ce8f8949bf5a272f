/*
 * Asks a language model for a probable cause of each new finding and stores the answers.
 * build_triage_fn turns the current settings into a prompt-to-reply function, or none when no
 * usable key exists; triage_findings takes that function, sends the findings as JSON in batches
 * and matches the replies back to findings by fingerprint. A failed batch adds a warning and the
 * loop goes on with the next one, so its findings keep the status they had.
 */
#include "monitoring/commands/triage.h"

#include <map>

#include <fmt/format.h>

#include "core/text.h"
#include "json/json.h"
#include "providers/provider_client.h"
#include "settings/settings_store.h"
#include "storage/monitor_store.h"

namespace ravel::monitoring {

namespace {

constexpr std::size_t kTriageBatch = 10;
constexpr std::size_t kTriageSampleChars = 300;
constexpr char const* kTriageSystem = "You are a precise log-triage assistant. Respond with JSON only.";
// The key names requested here are the ones triage_findings looks up in each reply element, so the
// two must change together.
constexpr char const* kTriageHead =
    "You triage production log errors. For EACH item, return a JSON array of objects {\"fingerprint\", "
    "\"summary\"} where summary is a one-sentence probable root cause. Return ONLY the JSON array.\n";

}  // namespace

std::optional<TriageFn> build_triage_fn() {
    auto settings = get_settings();
    if (!settings) return std::nullopt;
    std::string const provider = settings->changelog_provider;
    std::string const model = settings->changelog_model;
    auto key = settings->api_keys.find(provider);
    // The end check comes first because the last test dereferences the iterator.
    if (key == settings->api_keys.end() || provider.empty() || key->second.empty()) return std::nullopt;
    // Provider, key and model are captured by value, so the function outlives the settings object
    // and keeps using these values if the settings change later.
    return TriageFn([provider, api_key = key->second, model](std::string const& prompt)
                        -> std::expected<std::string, std::string> {
        auto reply = providers::call_provider(provider, api_key, model, kTriageSystem, prompt, "off");
        if (!reply) return std::unexpected(reply.error());
        return std::move(reply->text);
    });
}

void triage_findings(TriageFn const& fn, Database& db, std::vector<MonitorFinding> const& findings,
                     std::int64_t now, std::vector<std::string>& warnings) {
    // Points into findings, which must stay unchanged during the call. With duplicate fingerprints
    // emplace keeps the first finding, so a diagnosis is written to that one.
    std::map<std::string, MonitorFinding const*> by_fingerprint;
    for (auto const& f : findings) by_fingerprint.emplace(f.fingerprint, &f);
    // 23 findings make three calls, for indexes 0-9, 10-19 and 20-22; an empty list makes none.
    for (std::size_t start = 0; start < findings.size(); start += kTriageBatch) {
        Json items = Json::array();
        for (std::size_t i = start; i < std::min(findings.size(), start + kTriageBatch); ++i) {
            Json item = Json::object();
            item["fingerprint"] = findings[i].fingerprint;
            item["severity"] = findings[i].severity;
            item["title"] = findings[i].title;
            item["sample"] = std::string(utf8_char_prefix(findings[i].sample, kTriageSampleChars));
            items.push_back(std::move(item));
        }
        auto reply = fn(std::string(kTriageHead) + dump_json(items));
        if (!reply) {
            warnings.push_back(fmt::format("triage call failed: {}", reply.error()));
            continue;
        }
        // Cutting from the first '[' to the last ']' drops prose or code fences that a model may
        // put around the array despite the prompt.
        auto open = reply->find('[');
        auto close = reply->rfind(']');
        if (open == std::string::npos || close == std::string::npos || open >= close) {
            warnings.push_back("triage response contained no JSON array");
            continue;
        }
        auto parsed = parse_json(std::string_view(*reply).substr(open, close - open + 1));
        if (!parsed || !parsed->is_array()) {
            warnings.push_back("triage response JSON did not parse");
            continue;
        }
        // Elements of the wrong shape, or with a fingerprint that was not among the findings, are
        // skipped without a warning; the rest of the array still counts.
        for (auto const& element : *parsed) {
            if (!element.is_object()) continue;
            auto fp = element.find("fingerprint");
            auto summary = element.find("summary");
            if (fp == element.end() || summary == element.end() || !fp->is_string() || !summary->is_string())
                continue;
            auto found = by_fingerprint.find(fp->get<std::string>());
            if (found == by_fingerprint.end()) continue;
            auto updated = update_monitor_finding_status(db, found->second->id, "triaged", summary->get<std::string>(),
                                                         std::nullopt, std::nullopt, now);
            if (!updated)
                warnings.push_back(fmt::format("triage update failed for {}: {}", found->first, updated.error().message()));
        }
    }
}

}  // namespace ravel::monitoring
