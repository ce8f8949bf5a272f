// The generation of a project's `preflight.yaml` from its specification:
// under the worktree lifecycle lock, one LLM call (60 s at most), the
// catalogue's known references kept, the file replaced only at the end.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "providers/provider_client.h"
#include "preflight/extraction.h"

namespace ravel {
class AppState;
}

namespace ravel::preflight {

/// The bound of the generation's LLM call.
inline constexpr std::chrono::milliseconds kGenerationTimeLimit{60'000};

/// The catalogue of the application's resource directory ("resource_dir: {}"
/// when it cannot be named, else the loader's text).
std::expected<Catalog, std::string> load_catalog();

/// Generates and writes the manifest; the result, or the first failure's text.
std::expected<ExtractionResult, std::string> generate_manifest(AppState& state, ExtractionRequest const& request,
                                                               providers::ProviderClient client);

}  // namespace ravel::preflight
