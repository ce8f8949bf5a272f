// Lone surrogate escapes in JSON text: "\ud83d" without its other half, as
// JavaScript writes a string cut inside an emoji. Rewritten as "\ufffd", the
// text reads in a strict reader as JavaScript's readers take it. The readers of
// what an agent sends (its stream, JSON-RPC lines, hook and MCP bodies) take
// such a half as U+FFFD: the token tape when asked (LoneSurrogates::Replace),
// and a text for parse_json rewritten here first. Everything else (requests of
// the front end, stored files) stays strict and refuses it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ravel::json {

/// text with each escape of a lone half of a surrogate pair written as
/// "\ufffd"; nothing when it holds none. The length stays, so a reader's
/// error column stays too.
std::optional<std::string> replace_lone_surrogates(std::string_view text);

/// text itself when it holds no lone half, else its copy in storage with them
/// replaced.
std::string_view lone_surrogates_replaced(std::string_view text, std::string& storage);

}  // namespace ravel::json
