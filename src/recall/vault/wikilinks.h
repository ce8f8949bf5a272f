// The [[…]] links of a note body, outside code spans and fenced blocks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ravel::recall {

/// One link found in a body.
struct Wikilink {
    std::string target;  ///< the id linked to (no "meta:" prefix, no alias, no heading)
    std::string text;    ///< everything between the brackets, trimmed
    bool is_meta = false;
    bool operator==(Wikilink const&) const = default;
};

namespace wikilinks {

/// The body's links in order of appearance; a link written twice is listed twice.
std::vector<Wikilink> extract(std::string_view body);

}  // namespace wikilinks

}  // namespace ravel::recall
