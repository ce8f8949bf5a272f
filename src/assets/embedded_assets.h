// The front end's files, compiled into the executable.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace ravel {

/// One embedded file.
struct EmbeddedAsset {
    std::string_view path;  ///< relative to the front-end folder, "/"-separated
    std::string_view mime;  ///< the content type served with it
    std::string_view bytes;
};

/// The file at path (no leading slash), or null.
EmbeddedAsset const* find_embedded_asset(std::string_view path);

/// Every embedded file, sorted by path.
std::vector<EmbeddedAsset> const& embedded_assets();

/// The content type of a file name, by its extension.
std::string_view mime_type_for(std::string_view path);

namespace assets_detail {
/// A row of the generated table.
struct EmbeddedFile {
    char const* path;
    unsigned char const* data;
    std::size_t size;
};
extern EmbeddedFile const kFiles[];
extern std::size_t const kFileCount;
}  // namespace assets_detail

}  // namespace ravel
