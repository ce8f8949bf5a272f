/*
 * Turns log events into finding drafts, one for each distinct fingerprint. Each event passed to
 * ingest gets a severity from its reported level or its first line, then either opens a draft or
 * is merged into the one with the same fingerprint. After the last event, flush_into empties the
 * engine into a sink. Pattern compilation is separate: ingest does not test patterns, so the
 * caller must pick out the error lines beforehand.
 */
#include "monitoring/scan_engine.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"
#include "core/unicode.h"
#include "monitoring/fingerprint.h"
#include "monitoring/log_pattern.h"

namespace ravel::monitoring {

namespace {

constexpr std::size_t kTitleChars = 200;
constexpr std::size_t kSampleChars = 2000;

// The first three and the last three need a word boundary on both sides, while `panic` has one
// only in front, so "panicked" matches as well.
constexpr std::string_view kDefaultPatterns[] = {
    R"((?i)\bERROR\b)",     R"((?i)\bFATAL\b)",     R"((?i)\bCRITICAL\b)",  R"((?i)\bpanic)",
    R"((?i)\bTraceback\b)", R"((?i)\bUnhandled\b)", R"((?i)\bException\b)",
};

// Cuts the text at its first newline; a text without one is its own head. The result is a view
// into text and must not outlive it.
std::string_view event_head(std::string_view text) {
    auto nl = text.find('\n');
    if (nl != std::string_view::npos) {
        text = text.substr(0, nl);
        if (text.ends_with('\r')) text.remove_suffix(1);
    }
    return trim(text);
}

}  // namespace

std::string_view severity_text(Severity severity) {
    switch (severity) {
        case Severity::Warning: return "warning";
        case Severity::Error: return "error";
        case Severity::Critical: return "critical";
    }
    return "error";
}

std::string SourceError::display() const {
    std::string_view prefix;
    switch (kind) {
        case Kind::Auth: prefix = "auth"; break;
        case Kind::RateLimit: prefix = "rate-limit"; break;
        case Kind::Network: prefix = "network"; break;
        case Kind::Exec: prefix = "exec"; break;
        case Kind::Parse: prefix = "parse"; break;
    }
    return fmt::format("{}: {}", prefix, message);
}

bool CompiledPatterns::any_matches(std::string_view text) const {
    return std::ranges::any_of(patterns, [&](Regex const& p) { return p.matches(text); });
}

CompiledPatterns compile_patterns(std::vector<std::string> const& patterns) {
    CompiledPatterns out;
    for (auto const& pattern : patterns) {
        auto compiled = Regex::compile(pattern, log_pattern_options());
        if (compiled)
            out.patterns.push_back(std::move(*compiled));
        else
            out.warnings.push_back(
                fmt::format("invalid error pattern {}: {}", debug_quote(pattern), compiled.error().text()));
    }
    // One pattern that compiles is enough to keep the defaults out. When they do step in, the
    // warnings gathered above are still returned, so the user learns why.
    if (!out.patterns.empty()) return out;
    for (auto pattern : kDefaultPatterns) out.patterns.push_back(Regex::fixed(pattern, log_pattern_options()));
    return out;
}

// A known level settles the matter whatever the line says: level "error" with "fatal" in the line
// stays Error. An unknown level such as "info" is ignored, and the line alone gives Critical or
// Error, never Warning.
Severity classify_severity(std::string_view line, std::optional<std::string_view> level) {
    if (level) {
        std::string const word = to_lower_ascii(*level);
        if (word == "warn" || word == "warning") return Severity::Warning;
        if (word == "error") return Severity::Error;
        if (word == "critical" || word == "alert" || word == "fatal" || word == "emergency")
            return Severity::Critical;
    }
    std::string const lower = unicode_full_lower(line);
    for (std::string_view word : {"fatal", "panic", "critical"})
        if (lower.find(word) != std::string::npos) return Severity::Critical;
    return Severity::Error;
}

void ScanEngine::ingest(LogEvent const& event) {
    std::string_view const head = event_head(event.text);
    std::optional<std::string_view> level;
    if (event.level) level = *event.level;
    Severity const severity = classify_severity(head, level);
    // The fingerprint covers the whole text, context lines included, while severity and title look
    // at the head only.
    std::string fp = fingerprint(environment_, event.text);
    std::string sample(utf8_char_prefix(event.text, kSampleChars));
    auto it = drafts_.find(fp);
    if (it != drafts_.end()) {
        it->second.occurrences += 1;
        // Severity only rises: a Warning after a Critical leaves the draft Critical. The title
        // keeps the first event's words, while the sample follows the latest.
        it->second.severity = std::max(it->second.severity, severity);
        it->second.sample = std::move(sample);
        return;
    }
    // The draft takes its own copy of fp here, before the next line moves fp away to become the
    // map key.
    FindingDraft draft{fp, std::string(utf8_char_prefix(head, kTitleChars)), std::move(sample), 1, severity};
    drafts_.emplace(std::move(fp), std::move(draft));
}

std::size_t ScanEngine::flush_into(FindingSink& sink) && {
    std::vector<FindingDraft> drafts;
    drafts.reserve(drafts_.size());
    for (auto& [key, draft] : drafts_) drafts.push_back(std::move(draft));
    drafts_.clear();
    // The map's iteration order is unspecified, so sorting is what makes the same events give the
    // same sequence of drafts.
    std::ranges::stable_sort(drafts, {}, &FindingDraft::fingerprint);
    for (auto& draft : drafts) sink.accept(std::move(draft));
    // Moving the drafts out leaves the vector's length unchanged, so this is still the number
    // handed over.
    return drafts.size();
}

}  // namespace ravel::monitoring
