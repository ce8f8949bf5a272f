// The documentation workspace as the prompt path asks it: a ranked brief of
// the documents that match a prompt, or the catalogue of active documents.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

namespace ravel::documentation {

/// Searches a project's documentation workspace (registered by the
/// documentation runtime as a managed state). Blocking.
class ContextSearch {
public:
    virtual ~ContextSearch() = default;
    /// The ranked brief for the prompt within limit characters; none when
    /// nothing matches; an error text when the search failed.
    virtual std::expected<std::optional<std::string>, std::string> build_context_brief(
        std::string const& project_path, std::string const& prompt, std::size_t limit) = 0;
    /// The catalogue notice within limit characters; none when there is no
    /// active document; an error text when it could not be built.
    virtual std::expected<std::optional<std::string>, std::string> build_catalogue_notice(
        std::string const& project_path, std::size_t limit) = 0;
};

}  // namespace ravel::documentation
