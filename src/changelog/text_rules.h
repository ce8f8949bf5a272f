// Text rules shared by the changelog's wording, grounding, digest and goal:
// word tokens, Unicode lower-casing, line splitting.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ravel::changelog {

/// The runs of letters and digits (any script) of a text, each lower-cased:
/// "Add OAuth2 login-flow" gives add, oauth2, login, flow.
std::vector<std::string> goal_tokens(std::string_view text);

/// The text lower-cased (full Unicode lower-casing, final sigma included).
std::string lower_text(std::string_view text);

/// The lines of a text split at line feeds, a carriage return before a line
/// feed dropped.
std::vector<std::string_view> text_lines(std::string_view text);

}  // namespace ravel::changelog
