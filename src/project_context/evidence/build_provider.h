// The build evidence provider: verification recipes from declared npm
// scripts, Cargo manifests, Makefile and justfile targets and CI jobs, each
// with what a green run proves and does not prove; coverage requirements,
// test suites, compose services, environment variable names and fixture
// folders. It reads a fixed set of files and never runs anything.
#pragma once

#include <string>
#include <string_view>

#include "project_context/evidence/provider.h"

namespace ravel::project_context::evidence::build {

/// "integration", "backend", "static", "unit", "runtime" or "manual".
std::string_view classify_command(std::string_view name, std::string_view command);
/// What a green run of a kind proves, and what it does not.
std::string_view proves_for(std::string_view kind);
std::string_view does_not_prove_for(std::string_view kind);
/// "recipe-" and 16 hex digits of the label and commands.
std::string recipe_id(std::string_view label, std::vector<std::string> const& commands);

/// The provider's body over the request's workspace.
ProviderResult collect_blocking(EvidenceRequest const& request, IsCancelled const& cancelled);

/// The "build" provider; always applies.
class BuildProvider final : public FileEvidenceProvider {
public:
    ProviderResult collect(EvidenceRequest const& request, IsCancelled const& cancelled) const override;
    std::string_view provider_id() const override { return "build"; }
    CapabilityLevel capability() const override { return CapabilityLevel::Generic; }
    std::expected<void, std::string> supports(ProjectDescriptor const& descriptor) const override;
    std::string_view provider_version() const override { return "1"; }
};

}  // namespace ravel::project_context::evidence::build
