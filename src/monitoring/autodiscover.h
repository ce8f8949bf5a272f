// Monitoring autodiscovery: what a project tells about itself (repository,
// branches, environment URLs, compose services, log directories, matching
// Render services) as suggestions for the setup screen. Writes nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "monitoring/render_source.h"

namespace ravel::monitoring {

/// One discovered value with where it came from.
struct Discovered {
    std::string value;
    std::string source;      ///< "git" or "config-file"
    std::string confidence;  ///< "found" or "guessed"
    static Discovered found(std::string value) { return {std::move(value), "git", "found"}; }
};

/// One suggested log source.
struct SourceSuggestion {
    std::string environment;
    std::string source_type;
    std::string label;
    std::string config_json;
    std::string env_url;
    std::string provenance;
    std::string confidence;
};

/// The answer of autodiscovery.
struct AutodiscoverReport {
    std::optional<Discovered> git_repo_url;
    std::optional<Discovered> report_branch;
    std::vector<std::string> branches;
    std::vector<Discovered> env_urls;
    std::vector<SourceSuggestion> sources;
    std::vector<std::string> warnings;
    std::uint64_t elapsed_ms = 0;
};

/// None (no key), the account's services, or the lookup's error text.
using RenderLookup = std::optional<std::expected<std::vector<RenderService>, std::string>>;

/// The comparable form of a repository URL ("host/owner/repo", lower case).
std::string normalize_repo_url(std::string_view url);
/// Inspects the project; never fails.
AutodiscoverReport autodiscover_impl(std::filesystem::path const& project, RenderLookup const& render);

}  // namespace ravel::monitoring

namespace ravel::json {
template <>
struct RecordSpec<monitoring::Discovered> {
    static constexpr std::string_view name = "Discovered";
    static constexpr FieldSpec fields[] = {
        required<&monitoring::Discovered::value>("value"),
        required<&monitoring::Discovered::source>("source"),
        required<&monitoring::Discovered::confidence>("confidence"),
    };
};
template <>
struct RecordSpec<monitoring::SourceSuggestion> {
    static constexpr std::string_view name = "SourceSuggestion";
    static constexpr FieldSpec fields[] = {
        required<&monitoring::SourceSuggestion::environment>("environment"),
        required<&monitoring::SourceSuggestion::source_type>("sourceType"),
        required<&monitoring::SourceSuggestion::label>("label"),
        required<&monitoring::SourceSuggestion::config_json>("configJson"),
        required<&monitoring::SourceSuggestion::env_url>("envUrl"),
        required<&monitoring::SourceSuggestion::provenance>("provenance"),
        required<&monitoring::SourceSuggestion::confidence>("confidence"),
    };
};
template <>
struct RecordSpec<monitoring::AutodiscoverReport> {
    static constexpr std::string_view name = "AutodiscoverReport";
    static constexpr FieldSpec fields[] = {
        optional<&monitoring::AutodiscoverReport::git_repo_url>("gitRepoUrl"),
        optional<&monitoring::AutodiscoverReport::report_branch>("reportBranch"),
        required<&monitoring::AutodiscoverReport::branches>("branches"),
        required<&monitoring::AutodiscoverReport::env_urls>("envUrls"),
        required<&monitoring::AutodiscoverReport::sources>("sources"),
        required<&monitoring::AutodiscoverReport::warnings>("warnings"),
        required<&monitoring::AutodiscoverReport::elapsed_ms>("elapsedMs"),
    };
};
}  // namespace ravel::json
