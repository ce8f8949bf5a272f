/*
 * Feeds the whole PNG to a gdk-pixbuf loader and returns its image only if both the write and the
 * close succeed.
 */
#include "platform/gtk/pixbuf.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace ravel {

GdkPixbuf* pixbuf_from_png(std::string_view png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return nullptr;
    gboolean written =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<guchar const*>(png.data()), png.size(), nullptr);
    gboolean closed = gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pixbuf = nullptr;
    if (written && closed) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        // The loader owns its pixbuf; this reference outlives the unref below.
        if (pixbuf) g_object_ref(pixbuf);
    }
    g_object_unref(loader);
    return pixbuf;
}

}  // namespace ravel
