#include "assets/embedded_assets.h"

#include <algorithm>

namespace ravel {

std::string_view mime_type_for(std::string_view path) {
    auto dot = path.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
    struct Row {
        std::string_view ext, mime;
    };
    static constexpr Row kTypes[] = {
        {"html", "text/html"},        {"htm", "text/html"},          {"css", "text/css"},
        {"js", "text/javascript"},    {"mjs", "text/javascript"},    {"json", "application/json"},
        {"png", "image/png"},         {"svg", "image/svg+xml"},      {"ico", "image/x-icon"},
        {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},        {"webp", "image/webp"},
        {"woff", "font/woff"},        {"woff2", "font/woff2"},       {"txt", "text/plain"},
        {"wasm", "application/wasm"}, {"map", "application/json"},
    };
    for (auto const& row : kTypes)
        if (row.ext == ext) return row.mime;
    return "application/octet-stream";
}

std::vector<EmbeddedAsset> const& embedded_assets() {
    static std::vector<EmbeddedAsset> const assets = [] {
        std::vector<EmbeddedAsset> out;
        out.reserve(assets_detail::kFileCount);
        for (std::size_t i = 0; i < assets_detail::kFileCount; ++i) {
            auto const& f = assets_detail::kFiles[i];
            std::string_view path = f.path;
            out.push_back({path, mime_type_for(path),
                           std::string_view(reinterpret_cast<char const*>(f.data), f.size)});
        }
        std::sort(out.begin(), out.end(), [](auto const& a, auto const& b) { return a.path < b.path; });
        return out;
    }();
    return assets;
}

EmbeddedAsset const* find_embedded_asset(std::string_view path) {
    auto const& all = embedded_assets();
    auto it = std::lower_bound(all.begin(), all.end(), path,
                               [](EmbeddedAsset const& a, std::string_view p) { return a.path < p; });
    if (it == all.end() || it->path != path) return nullptr;
    return &*it;
}

}  // namespace ravel
