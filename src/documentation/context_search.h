// The documentation workspace as the prompt path reads it: a ranked brief of
// the documents that best match a prompt, or the catalogue of the documents
// that are not archived. Both treat documentation as untrusted text, stay
// within a budget of characters and write nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ravel::documentation {

/// When a documentation read must give up; none: no limit.
using ReadDeadline = std::optional<std::chrono::steady_clock::time_point>;

/// The brief of at most 12 best-matching documents within budget characters;
/// none when the budget is below 160 or nothing matches; the error's text
/// when the folder cannot be read or the deadline passed.
std::expected<std::optional<std::string>, std::string> build_context_brief(std::string const& project_path,
                                                                            std::string const& query,
                                                                            std::size_t budget,
                                                                            ReadDeadline deadline = std::nullopt);

/// The catalogue notice of the documents that are not archived; none when
/// the budget is below 240 or no such document exists; the error's text when
/// the folder cannot be read or the deadline passed.
std::expected<std::optional<std::string>, std::string> build_catalogue_notice(std::string const& project_path,
                                                                               std::size_t budget,
                                                                               ReadDeadline deadline = std::nullopt);

/// "&" as "&amp;", then "<" as "&lt;", then ">" as "&gt;".
std::string sanitize_context_value(std::string_view text);

}  // namespace ravel::documentation
