// Provider answers to the digest request turned into plain Markdown: code
// fences removed, JSON envelopes opened, and JSON sections rendered under
// the digest's headings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/json_fwd.h"

namespace ravel::changelog::summarizer {

/// The Markdown of an answer or a stored digest; never fails.
std::string unwrap_digest_envelope(std::string_view answer);
/// The object's sections, or none when it cannot be rendered.
std::optional<std::string> render_sectioned_digest(Json const& object);
/// One section's body, or none when the value cannot be rendered.
std::optional<std::string> render_section_value(Json const& value);
/// The member name reduced to its letters and digits, lower-cased.
std::string normalize_section_key(std::string_view name);

}  // namespace ravel::changelog::summarizer
