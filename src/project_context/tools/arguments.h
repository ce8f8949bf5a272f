// Strict reading of the records agents send to the project-context tools:
// an object (a member given twice is an error, unknown members are
// ignored) or the same fields as a positional array.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_fwd.h"

namespace ravel::project_context::tools {

/// The fields of a record, in the order of names; null for a field left
/// out. None when the value is neither an object nor an array, an object
/// names a member twice, or an array has more elements than names.
std::optional<std::vector<Json const*>> record_fields(Json const& value, std::initializer_list<std::string_view> names);

/// Whether an object names one of its members twice (at its own level).
bool has_repeated_member(Json const& object);

/// A field read as an optional text: absent or null (when null_ok) gives an
/// empty optional; any other non-string fails.
bool read_optional_text(Json const* field, bool null_ok, std::optional<std::string>& out);
/// A field read as a list of texts: absent gives empty; anything but an
/// array of strings fails.
bool read_text_list(Json const* field, std::vector<std::string>& out);

/// Whether the text is empty once trimmed.
bool blank(std::string_view text);

/// Unicode scalar values of UTF-8 text.
std::size_t char_count(std::string_view text);

}  // namespace ravel::project_context::tools
