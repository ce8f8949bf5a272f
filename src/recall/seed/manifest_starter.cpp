/*
 * Gives a vault its first MANIFEST.md, from a model's reply or from a fixed layout of the same
 * input. generate is the entry point: it stops when a manifest exists or there is nothing to put
 * in one, then either sends the rendered payload to the client or writes the fallback body. Both
 * routes end in write_manifest, and a model call that fails takes the fallback route too, so only
 * a failed vault write comes back as an error. The package manifest summary is built separately
 * and reaches generate as part of its input.
 */
#include "recall/seed/manifest_starter.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/regular_file_read.h"
#include "core/text.h"
#include "recall/llm_client.h"
#include "recall/vault/vault.h"
#include "settings/recall_config.h"

namespace ravel::recall::seed {

std::string_view const kSeedSystemPrompt =
    "You are the Recall seed step. Distill the project context into a 20-line MANIFEST.md.\n"
    "\n"
    "Rules:\n"
    "- Line 1: one-sentence stack identification (language, framework, build tool).\n"
    "- Then a \"## Conventions\" section: 3-5 bullet points distilled from the user's existing rules / conventions. "
    "Be concrete.\n"
    "- Then a \"## Landmines\" section: \u22645 bullets, one per provided landmine title. Each bullet should be a "
    "1-line summary, no longer.\n"
    "- No prose paragraphs. No filler. No claims you cannot ground in the input.\n"
    "\n"
    "Return ONLY the manifest markdown, no surrounding ``` fences.";

namespace {

// The system prompt asks for the same limit of 5 landmine bullets, so change both together.
constexpr std::size_t kManifestLandmines = 5;
// Counted in UTF-8 characters for each file, so six full manifests add up to 12000 characters plus
// their header lines.
constexpr std::size_t kManifestFileChars = 2000;
// A package manifest is far smaller than this; a larger one (a sparse file of
// any size, say) is left out as an unreadable one is.
constexpr std::size_t kManifestFileBytes = std::size_t{1} << 20;
constexpr std::chrono::seconds kManifestTimeout{30};

struct PackageManifest {
    std::string_view file;
    std::string_view label;
};
constexpr PackageManifest kPackageManifests[] = {{"Cargo.toml", "rust"},    {"package.json", "node"},
                                                 {"pyproject.toml", "python"}, {"go.mod", "go"},
                                                 {"Gemfile", "ruby"},        {"composer.json", "php"}};


// Shared by the model payload and the fallback, so both show the same landmines. With 7 titles the
// first 5 are listed and the rest dropped, so the caller's order decides which ones count.
void landmine_bullets(std::string& out, std::vector<std::string> const& titles) {
    for (std::size_t i = 0; i < titles.size() && i < kManifestLandmines; ++i) out += fmt::format("- {}\n", titles[i]);
}

}  // namespace

std::string_view GenerateOutcome::label() const {
    // There is no default case, so a compiler can warn when a new Kind lacks a label. The views
    // point at string literals and outlive the outcome.
    switch (kind) {
    case Kind::LlmWritten: return "llm-written";
    case Kind::FallbackWritten: return "fallback-written";
    case Kind::AlreadyExists: return "already-exists";
    case Kind::Skipped: return "skipped";
    }
    return "skipped";
}

// Goes through the table in order, so a project with several package manifests gets a block for
// each one. A file that is absent, too large, unreadable or not valid UTF-8 is passed over without
// an error; the result is empty when none is left.
std::string read_project_manifest_summary(std::filesystem::path const& project) {
    std::string out;
    for (auto const& m : kPackageManifests) {
        auto const path = project / m.file;
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec)) continue;
        auto text = read_regular_file_within(path, kManifestFileBytes);
        if (!text || !is_valid_utf8(*text)) continue;
        out += fmt::format("--- {} (lang: {}) ---\n{}\n", m.file, m.label, utf8_char_prefix(*text, kManifestFileChars));
    }
    return out;
}

// A part with no content loses its heading as well, so the model is not shown an empty section.
std::string render_user_payload(ManifestInput const& input) {
    std::string out;
    if (!input.project_manifest.empty())
        out += fmt::format("## Project manifest file\n\n{}\n\n", input.project_manifest);
    if (!input.existing_rules.empty())
        out += fmt::format("## Existing rules / conventions / pitfalls\n\n{}\n\n", input.existing_rules);
    if (!input.landmine_titles.empty()) {
        out += "## Seeded landmines\n\n";
        landmine_bullets(out, input.landmine_titles);
    }
    return out;
}

std::string fallback_body(ManifestInput const& input) {
    std::string out =
        "# Project manifest\n\n_Auto-seeded by Recall (LLM unavailable, deterministic fallback). Edit by hand to "
        "refine; the Harvester will pick up edits on the next reindex._\n\n";
    if (!input.project_manifest.empty()) out += fmt::format("## Stack\n\n{}\n\n", input.project_manifest);
    // The collected rule blocks already end in a blank line; trimming them keeps a single blank
    // line before the next heading.
    if (!input.existing_rules.empty())
        out += fmt::format("## Conventions (from README / CLAUDE.md)\n\n{}\n\n", trim(input.existing_rules));
    if (!input.landmine_titles.empty()) {
        out += "## Landmines\n\n";
        landmine_bullets(out, input.landmine_titles);
    }
    return out;
}

std::string strip_fence_wrapper(std::string_view reply) {
    auto text = trim(reply);
    // The bare fence must come last because it is a prefix of the other two: tried first, it would
    // leave the word "markdown" at the top of the manifest. A reply of "```md", "# A" and "```" on
    // three lines becomes "# A".
    for (std::string_view opening : {"```markdown", "```md", "```"}) {
        if (text.starts_with(opening)) {
            text.remove_prefix(opening.size());
            break;
        }
    }
    text = trim(text);
    if (text.ends_with("```")) text.remove_suffix(3);
    return std::string(trim(text));
}

RecallResult<void> write_manifest(Vault const& vault, std::string_view text) {
    TRY(vault.replace_file("MANIFEST.md", text));
    return {};
}

RecallResult<GenerateOutcome> generate(Vault const& vault, ManifestInput const& input, LlmClient* client,
                                       std::string const& api_key, RecallConfig const& config) {
    struct ::stat st {};
    // This comes before any model call, so a vault with a manifest costs nothing. Whatever stat
    // finds under the name counts as existing, not just a regular file.
    if (::stat((vault.root() / "MANIFEST.md").c_str(), &st) == 0)
        return GenerateOutcome{GenerateOutcome::Kind::AlreadyExists, {}, 0, 0};
    if (input.existing_rules.empty() && input.project_manifest.empty() && input.landmine_titles.empty())
        return GenerateOutcome{GenerateOutcome::Kind::Skipped, "no seed content available", 0, 0};
    auto const payload = render_user_payload(input);
    // A missing client, key, provider or model each leads to the fallback, which still counts as
    // success, with zero cost and tokens.
    if (!client || api_key.empty() || config.harvester_provider.empty() || config.harvester_model.empty()) {
        TRY(write_manifest(vault, fallback_body(input)));
        return GenerateOutcome{GenerateOutcome::Kind::FallbackWritten, "no LLM client provided", 0, 0};
    }
    LlmRequest request{config.harvester_provider, config.harvester_model, std::string(kSeedSystemPrompt),
                       payload,                   config.harvester_thinking, kManifestTimeout,
                       false};
    // The request is moved into the call and cannot be used afterwards; the fallback below works
    // from input instead.
    auto reply = client->call(std::move(request), api_key);
    if (!reply) {
        auto const message = fmt::format("LLM call failed ({}); using fallback", reply.error().message());
        spdlog::warn("[recall.manifest] {}", message);
        TRY(write_manifest(vault, fallback_body(input)));
        return GenerateOutcome{GenerateOutcome::Kind::FallbackWritten, message, 0, 0};
    }
    TRY(write_manifest(vault, strip_fence_wrapper(reply->text)));
    return GenerateOutcome{GenerateOutcome::Kind::LlmWritten, {}, reply->cost_usd,
                           add_tokens(reply->input_tokens, reply->output_tokens)};
}

}  // namespace ravel::recall::seed
