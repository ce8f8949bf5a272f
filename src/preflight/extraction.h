// Manifest generation from a project's specification: the prompt that asks
// an LLM which outside services and tools the project needs, the reading of
// its reply, and the manifest built from the capabilities the service
// catalogue knows.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/read.h"
#include "preflight/catalog.h"
#include "preflight/manifest.h"

namespace ravel::preflight {

/// One planned work session of the specification.
struct SessionInput {
    std::uint32_t index = 0;
    std::string name;
    std::string body;
};

/// What the front end asks to be generated.
struct ExtractionRequest {
    std::string project_path;
    std::string project_name;
    std::string spec_content;
    std::vector<SessionInput> sessions;
    std::string ai_provider;
    std::string ai_model;
};

/// One capability as the LLM reports it.
struct ExtractedCapability {
    std::string catalog_ref;
    std::optional<std::string> display_name;
    std::vector<std::uint32_t> session_indices;
    std::optional<std::string> purpose;
    float confidence = 0.8F;
    bool required = true;
};

/// What generation answers.
struct ExtractionResult {
    Manifest manifest;
    /// Session index → ids of the kept capabilities that name it.
    std::map<std::uint32_t, std::vector<std::string>> requires_by_session;
    std::vector<std::string> unresolved_refs;
    std::uint32_t input_tokens = 0;
    std::uint32_t output_tokens = 0;
};

/// The fixed system prompt of the extraction.
extern std::string_view const kExtractionSystemPrompt;

/// The user prompt: the project's name, its specification (8000 bytes at
/// most) and its sessions (each body 1500 bytes at most).
std::string build_user_prompt(ExtractionRequest const& request);
/// The part of a reply that should hold the JSON object (fences and prose around it dropped).
std::string isolate_json(std::string_view reply);
/// The reply's capabilities; "could not parse LLM JSON ({}): {}" on failure.
std::expected<std::vector<ExtractedCapability>, std::string> parse_llm_response(std::string_view reply);
/// The manifest of the capabilities the catalogue knows (token counts zero).
ExtractionResult build_manifest(ExtractionRequest const& request, std::vector<ExtractedCapability> const& capabilities,
                                Catalog const& catalog, std::string const& generated_by);
/// The upper-case, hyphenated form of a reference ("stripe.api_key" → "STRIPE-API-KEY").
std::string slug(std::string_view text);

/// The JSON form of the result.
Json extraction_result_json(ExtractionResult const& result);

}  // namespace ravel::preflight

RAVEL_JSON_DECLARE(ravel::preflight::SessionInput)
RAVEL_JSON_DECLARE(ravel::preflight::ExtractionRequest)
