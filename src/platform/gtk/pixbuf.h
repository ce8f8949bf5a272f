// Images for GTK from PNG bytes.
#pragma once

#include <string_view>

typedef struct _GdkPixbuf GdkPixbuf;

namespace ravel {

/// A new pixbuf (the caller owns the reference) decoded from PNG bytes, or
/// null when they cannot be decoded.
GdkPixbuf* pixbuf_from_png(std::string_view png);

}  // namespace ravel
