// A text with every occurrence of one string replaced by another, for tests
// that compare what two twin repositories show once their own paths are
// named alike.
#pragma once

#include <string>

namespace ravel::test {

/// text with every occurrence of from replaced by to.
inline std::string replaced(std::string text, std::string const& from, std::string const& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace ravel::test
