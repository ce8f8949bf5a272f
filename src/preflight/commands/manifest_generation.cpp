/*
 * Turns an extraction request into a manifest file in the project's folder. Control runs straight
 * down: guards and key first, then the prompt, the provider's reply, its parsing, the catalogue
 * filter and the YAML text, with a return at the first step that fails. Prompt, parser and
 * manifest builder come from the extraction code, while the token counts and the file write are
 * handled here.
 */
#include "preflight/commands/manifest_generation.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app_state/app_state.h"
#include "core/fs.h"
#include "core/text.h"
#include "settings/settings_store.h"
#include "shell/commands/lifecycle_commands.h"
#include "worktree/integration_guard.h"
#include "worktree/worktree_roots.h"

namespace ravel::preflight {

namespace sm = providers;

std::expected<Catalog, std::string> load_catalog() {
    auto resources = application_resource_dir();
    if (!resources) return std::unexpected(fmt::format("resource_dir: {}", resources.error()));
    return load_catalog_at(*resources);
}

std::expected<ExtractionResult, std::string> generate_manifest(AppState& state, ExtractionRequest const& request,
                                                               sm::ProviderClient client) {
    // The guard is a local, so it lives until the function returns and spans both the provider
    // call and the file write.
    auto guard = worktree::acquire_worktree_lifecycle_guard(state);
    if (!guard) return std::unexpected(guard.error());
    // Only the emptiness test uses a trimmed copy; the check itself gets the path as it was given.
    if (!trim(request.project_path).empty()) {
        if (auto allowed = worktree::reject_unsupervised_git_mutation(*state.db, request.project_path); !allowed)
            return std::unexpected(allowed.error());
    }
    auto settings = get_settings();
    if (!settings) return std::unexpected(settings.error());
    // A missing entry and a key of only blanks both leave this empty and give the same message. An
    // unknown provider with no key also stops here, before the provider chain below can name it.
    std::string key;
    if (auto it = settings->api_keys.find(request.ai_provider); it != settings->api_keys.end())
        key = std::string(trim(it->second));
    if (key.empty())
        return std::unexpected(fmt::format("No API key configured for `{}`. Add it in Settings → AI Providers.",
                                           request.ai_provider));

    std::string const user_prompt = build_user_prompt(request);
    std::string_view const system_prompt = kExtractionSystemPrompt;
    // The client was taken by value, so the limit changes this copy and not the caller's.
    client.time_limit = kGenerationTimeLimit;
    sm::ProviderResult reply;
    std::string const& model = request.ai_model;
    if (request.ai_provider == "anthropic")
        reply = sm::call_anthropic(client, key, model, system_prompt, user_prompt, "off");
    else if (request.ai_provider == "openai")
        reply = sm::call_openai(client, key, model, system_prompt, user_prompt, "off");
    else if (request.ai_provider == "gemini")
        reply = sm::call_gemini(client, key, model, system_prompt, user_prompt, "off");
    else if (request.ai_provider == "openrouter")
        reply = sm::call_openrouter(client, key, model, system_prompt, user_prompt);
    else
        return std::unexpected(fmt::format("unknown AI provider: {}", request.ai_provider));
    if (!reply) return std::unexpected(fmt::format("API error: {}", reply.error()));

    auto extracted = parse_llm_response(reply->text);
    if (!extracted) return std::unexpected(fmt::format("parse error: {}", extracted.error()));
    // Read anew on each run and only after the reply has parsed, so a catalogue error comes after
    // the provider call has been made.
    auto catalog = load_catalog();
    if (!catalog) return std::unexpected(catalog.error());
    std::string const generated_by = fmt::format("Ravelthorn DedeRevoro ({}/{})", request.ai_provider, request.ai_model);
    ExtractionResult result = build_manifest(request, *extracted, *catalog, generated_by);
    // build_manifest never sees the reply, so the counts are copied over here.
    result.input_tokens = reply->input_tokens;
    result.output_tokens = reply->output_tokens;

    auto yaml_text = manifest_to_yaml(result.manifest);
    if (!yaml_text) return std::unexpected(fmt::format("catalog error: {}", yaml_text.error()));
    std::filesystem::path const file = std::filesystem::path(request.project_path) / kManifestFileName;
    // Written to a sibling and renamed over: a failed write leaves the old file whole.
    if (auto written = atomic_write_file(file, *yaml_text); !written)
        return std::unexpected(fmt::format("Failed to write {}: {}", path_text(file), written.error().text()));
    spdlog::info("[preflight] wrote {} ({} capabilities, {} unresolved)", path_text(file),
                 result.manifest.capabilities.size(), result.unresolved_refs.size());
    return result;
}

}  // namespace ravel::preflight
