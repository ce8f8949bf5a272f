#include "project_context/evidence/normalize.h"

#include "core/text.h"

namespace ravel::project_context::evidence {

std::optional<std::string> normalize_rel(std::string_view path) {
    std::string text(trim(path));
    for (char& c : text)
        if (c == '\\') c = '/';
    std::string joined;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        std::string_view segment(text.data() + start, end - start);
        if (segment == "..") return std::nullopt;
        if (!segment.empty() && segment != ".") {
            if (!joined.empty()) joined += '/';
            joined += segment;
        }
        start = end + 1;
    }
    if (joined.empty()) return std::nullopt;
    if (joined.size() > 1 && joined[1] == ':') return std::nullopt;
    return joined;
}

}  // namespace ravel::project_context::evidence
