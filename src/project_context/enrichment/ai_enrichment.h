// AI enrichment of project context: from claims the store already holds, a
// small sanitised JSON prompt for the user's LLM provider, the bounded call,
// and the validation that turns the reply into provisional claims citing
// only what was sent; plus the run's outcome and its token accounting.
//
// The provider call runs on a thread of its own: the run waits at most
// kCallLimit (30 s) for it, looking at its cancellation every 20 ms, and
// abandons the call after. A pass reads the saved settings again for the
// provider, model and key, reserves kReservedTokens of the day's budget,
// calls the provider at the address of the settings' providerEndpoints,
// settles once through the runtime and acknowledges the turn's observations.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <tuple>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "project_context/enrichment_run.h"
#include "project_context/model.h"
#include "project_context/scheduler.h"

namespace ravel {
struct AppSettings;
}

namespace ravel::project_context::storage {
class PcDatabase;
}

namespace ravel::providers {
struct ProviderClient;
}

namespace ravel::project_context::enrichment {

/// The fixed instruction sent with every enrichment prompt.
extern std::string_view const kSystemText;
/// The serialised prompt holds at most this many bytes.
inline constexpr std::size_t kMaxPromptBytes = 2106;
/// Tokens reserved from the daily quota for one run.
inline constexpr std::uint32_t kReservedTokens = 4096;
/// The bound of the provider call.
inline constexpr std::chrono::seconds kCallLimit{30};

/// One source as the provider sees it.
struct PromptSource {
    std::string id;
    ClaimType type = ClaimType::Observation;
    std::string text;
    bool negative_knowledge = false;
    std::vector<std::string> paths;
    std::vector<std::string> symbols;
};

/// What a reply is checked against: the source claim and exactly the paths
/// and symbols the prompt showed for it.
struct PreparedSource {
    Claim claim;
    std::vector<std::string> paths;
    std::vector<std::string> symbols;
};

/// The prompt text and its sources.
struct PreparedPrompt {
    std::string prompt;
    std::vector<PreparedSource> sources;
};

/// The claim describing the current commit and its safe scope paths.
struct CommitSelection {
    Claim const* claim = nullptr;
    std::vector<std::string> safe_paths;  ///< distinct, at least two
};

/// Whether a run for the trigger and offered claims can produce a prompt.
bool eligible_for_enrichment(JobTrigger trigger, std::vector<Claim> const& claims);
/// Selects, sanitises and packs the sources; none when nothing is worth sending.
std::optional<PreparedPrompt> prepare_prompt(JobTrigger trigger, ProjectDescriptor const& descriptor,
                                             std::vector<Claim> const& claims);
/// The claim of the one current commit the claims' repository evidence names.
std::optional<CommitSelection> current_commit_claim(std::vector<Claim const*> const& claims);
/// One source: text cut to the budget, paths and symbols only when asked.
std::pair<PromptSource, PreparedSource> prepared_source(Claim const& claim, std::size_t budget, bool with_lists);
/// The compact JSON of the prompt; none above 2,106 bytes.
std::optional<std::string> serialize_prompt(JobTrigger trigger, std::vector<PromptSource> const& sources);
/// Masked, neutralised, whitespace-collapsed, at most budget characters.
std::string sanitize_text(std::string_view text, std::size_t budget);
/// The normalised relative path, or none when showing it is not safe.
std::optional<std::string> safe_path(std::string_view path);
/// The trimmed symbol, or none when showing it is not safe.
std::optional<std::string> safe_symbol(std::string_view symbol);

/// The accepted claims of a reply and how many were turned away.
struct Validation {
    std::vector<EvidenceCandidate> candidates;
    std::size_t rejected = 0;
};
/// Reads and checks a reply; none when the reply as a whole is refused.
std::optional<Validation> validate_response(std::string_view reply, ProjectDescriptor const& descriptor,
                                            std::vector<PreparedSource> const& sources);
/// The evidence reference tying a new claim to one cited source.
EvidenceRef source_evidence_ref(PreparedSource const& source, std::vector<std::string> const& paths,
                                std::vector<std::string> const& symbols, std::string const& captured_at);
/// (path, fingerprint) of every path shown, first occurrences only.
std::vector<std::pair<std::string, std::string>> examined_fingerprints(std::vector<PreparedSource> const& sources);
/// "claim:{id}:{fingerprint}" per source.
std::vector<std::string> invalidation_keys(std::vector<PreparedSource> const& sources);

/// What one run hands back to the runtime.
struct AiEnrichmentOutcome {
    ProviderResult result;
    std::optional<std::uint32_t> tokens_used;
    bool provider_called = false;

    static AiEnrichmentOutcome unavailable(std::string message, std::optional<std::uint32_t> tokens,
                                           bool provider_called, std::chrono::steady_clock::time_point started);
    static AiEnrichmentOutcome unsupported();
};

/// The provider call: the reply text and counts, or the error text.
using ProviderCall = std::function<std::expected<std::tuple<std::string, std::uint32_t, std::uint32_t>, std::string>(
    std::string const& provider, std::string const& api_key, std::string const& model, std::string const& system,
    std::string const& prompt)>;
/// The provider call through a given client (its endpoints and time limit).
ProviderCall client_provider_call(providers::ProviderClient const& client);

/// Whether the run was cancelled.
using CancelCheck = std::function<bool()>;

/// The provider name, model and key of a run.
struct ProviderChoice {
    std::string provider;
    std::string model;
    std::string api_key;
};

/// One run after its tokens were reserved: preparation, the call within
/// the limit (raced against cancellation) and validation.
AiEnrichmentOutcome run_enrichment(JobTrigger trigger, ProjectDescriptor const& descriptor,
                                   std::vector<Claim> const& claims, ProviderChoice const& choice,
                                   CancelCheck const& cancelled, ProviderCall const& call,
                                   std::chrono::milliseconds limit = kCallLimit);

/// The tokens charged for an outcome out of the reservation.
std::uint32_t charged_tokens(AiEnrichmentOutcome const& outcome, std::uint32_t reserved = kReservedTokens);

/// Reads the saved settings for a pass; none when they cannot be read.
using SettingsSource = std::function<std::optional<AppSettings>()>;
/// The provider call of a pass, made from the settings it read.
using CallFactory = std::function<ProviderCall(AppSettings const&)>;

/// One pass at the end of an incremental run: the gates that need no
/// network, the settings read again, the day's reservation, the bounded
/// call and the settlement through the runtime. It never fails.
void run_enrichment_pass(EnrichmentHost& host, EnrichmentRun const& run, SettingsSource const& read_settings,
                         CallFactory const& make_call);
/// The pass the runtime installs; without arguments it reads the saved
/// settings and calls the user's provider at its configured address.
EnrichmentPass enrichment_pass(SettingsSource read_settings = {}, CallFactory make_call = {});

}  // namespace ravel::project_context::enrichment
