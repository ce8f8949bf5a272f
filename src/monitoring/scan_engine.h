// The scan engine: classifies log events by severity and groups them by
// fingerprint into finding drafts; one engine per source and scan.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/regex.h"
#include "monitoring/scan_types.h"

namespace ravel::monitoring {

/// Compiled error patterns and the warnings of those that did not compile.
struct CompiledPatterns {
    std::vector<Regex> patterns;
    std::vector<std::string> warnings;
    /// Whether any pattern matches text.
    bool any_matches(std::string_view text) const;
};

/// Compiles every pattern as written; when none compiles (or none is given)
/// the seven default patterns take their place. Never fails.
CompiledPatterns compile_patterns(std::vector<std::string> const& patterns);

/// The severity of a line, from the level the service reported when it is
/// one of the known words, else from the line itself.
Severity classify_severity(std::string_view line, std::optional<std::string_view> level);

/// One engine: the drafts of one source in one scan.
class ScanEngine {
public:
    explicit ScanEngine(std::string environment) : environment_(std::move(environment)) {}

    void ingest(LogEvent const& event);
    /// Hands every draft to sink in fingerprint order; the engine is spent.
    std::size_t flush_into(FindingSink& sink) &&;

private:
    std::string environment_;
    std::unordered_map<std::string, FindingDraft> drafts_;
};

}  // namespace ravel::monitoring
