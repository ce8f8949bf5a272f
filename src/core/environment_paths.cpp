/*
 * Turns path values from environment variables into absolute paths. Ordinary variables go through
 * absolute_environment_path, which joins a relative value to the working folder, while XDG
 * variables skip that step and drop relative values. In both cases an empty value counts as unset.
 */
#include "core/environment_paths.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/text.h"

namespace ravel {

std::string UnreachableEnvironmentPath::text() const {
    return fmt::format("{} is a relative path and the working folder it is relative to cannot be found: {}", variable,
                       os_error_text(code));
}

std::expected<std::filesystem::path, UnreachableEnvironmentPath> absolute_environment_path(
    std::string_view variable, std::filesystem::path const& written) {
    if (written.is_absolute()) return written;
    // Taken against the folder the application started in (it never changes
    // its working folder), once: every path made below it is then the same
    // wherever the program handed it runs.
    std::error_code ec;
    std::filesystem::path const start = std::filesystem::current_path(ec);
    // A lookup can succeed and still give a path that is not absolute; no errno exists then, so
    // ENOENT stands in.
    if (ec || !start.is_absolute())
        return std::unexpected(UnreachableEnvironmentPath{std::string(variable), written, ec ? ec.value() : ENOENT});
    // The join does not normalise: "../x" written under /home/u becomes /home/u/../x.
    return start / written;
}

std::expected<std::optional<std::filesystem::path>, UnreachableEnvironmentPath> find_environment_path(
    char const* variable) {
    char const* value = std::getenv(variable);
    if (!value || !*value) return std::optional<std::filesystem::path>();
    auto made = absolute_environment_path(variable, std::filesystem::path(value));
    if (!made) return std::unexpected(std::move(made.error()));
    return std::optional<std::filesystem::path>(std::move(*made));
}

std::optional<std::filesystem::path> environment_path(char const* variable) {
    auto found = find_environment_path(variable);
    // The refusal is folded into "none" here; a caller that must tell an unset variable from an
    // unreachable path needs find_environment_path.
    if (!found) return std::nullopt;
    return std::move(*found);
}

std::optional<std::filesystem::path> xdg_environment_path(char const* variable) {
    char const* value = std::getenv(variable);
    if (!value || !*value) return std::nullopt;
    std::filesystem::path written(value);
    if (!written.is_absolute()) return std::nullopt;
    return written;
}

}  // namespace ravel
