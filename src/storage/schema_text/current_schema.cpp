#include "storage/schema_text/current_schema.h"

#include <cstddef>

namespace ravel::storage {

namespace {

// A stretch of the image that is not zeros; the rest of the image is.
struct ImagePiece {
    std::size_t offset;
    std::size_t size;
    char const* bytes;
};

// kImageSize and kImagePieces, written by the build.
#include "current_database_image.inc"

}  // namespace

std::string_view current_schema_statements() {
    // A raw string literal written by the build.
    static constexpr char kStatements[] =
#include "current_schema_statements.inc"
        ;
    return {kStatements, sizeof kStatements - 1};
}

std::string current_database_image() {
    std::string image(kImageSize, '\0');
    for (ImagePiece const& piece : kImagePieces) image.replace(piece.offset, piece.size, piece.bytes, piece.size);
    return image;
}

}  // namespace ravel::storage
