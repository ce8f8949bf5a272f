// The curated evidence providers: the project's documentation workspace and
// its recall vault, both untrusted and possibly stale, so every claim says
// so, instruction-like lines are neutralised and confidence falls with age.
#pragma once

#include <string>
#include <string_view>

#include "project_context/evidence/provider.h"

namespace ravel::documentation {
struct DocumentationDocument;
}
namespace ravel::recall {
struct Note;
}

namespace ravel::project_context::evidence::curated {

/// Capability curated and version "1"; nothing else changes.
ProviderResult stamp(ProviderResult result);
/// Neutralised, whitespace collapsed, at most 320 characters and "…".
std::string excerpt_of(std::string_view text);
/// The weight of an authority in curated confidence (0.40 .. 0.85).
float authority_weight(Authority authority);

/// The claim text and the confidence of one document.
std::string document_claim_text(documentation::DocumentationDocument const& document);
float document_confidence(documentation::DocumentationDocument const& document);
/// One claim per document of "docs/documentation" (at most 200).
ProviderResult collect_documentation(EvidenceRequest const& request, IsCancelled const& cancelled);

/// The claim text and the confidence of one note.
std::string note_claim_text(recall::Note const& note);
float note_confidence(recall::Note const& note);
/// One claim per active note of the project's ".recall" vault (at most 200 files).
ProviderResult collect_recall(EvidenceRequest const& request, IsCancelled const& cancelled);

/// The "documentation" provider, on or off by the documentation setting.
class DocumentationProvider final : public FileEvidenceProvider {
public:
    explicit DocumentationProvider(bool enabled) : enabled_(enabled) {}
    ProviderResult collect(EvidenceRequest const& request, IsCancelled const& cancelled) const override;
    std::string_view provider_id() const override { return "documentation"; }
    CapabilityLevel capability() const override { return CapabilityLevel::Curated; }
    std::expected<void, std::string> supports(ProjectDescriptor const& descriptor) const override;
    std::string_view provider_version() const override { return "1"; }

private:
    bool enabled_;
};

/// The "recall" provider, on or off by the recall settings.
class RecallProvider final : public FileEvidenceProvider {
public:
    explicit RecallProvider(bool enabled) : enabled_(enabled) {}
    ProviderResult collect(EvidenceRequest const& request, IsCancelled const& cancelled) const override;
    std::string_view provider_id() const override { return "recall"; }
    CapabilityLevel capability() const override { return CapabilityLevel::Curated; }
    std::expected<void, std::string> supports(ProjectDescriptor const& descriptor) const override;
    std::string_view provider_version() const override { return "1"; }

private:
    bool enabled_;
};

}  // namespace ravel::project_context::evidence::curated
