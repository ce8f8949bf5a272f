#include "platform/gtk/gtk_display.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <mutex>

namespace ravel {

bool gtk_display_available() {
    // Computed once per process: GTK can be initialised only once.
    static bool const available = [] {
        // No argv: the application interprets no argument, GTK's included.
        return gtk_init_check(nullptr, nullptr) == TRUE;
    }();
    return available;
}

std::string requested_display_name() {
    for (char const* name : {"WAYLAND_DISPLAY", "DISPLAY"}) {
        char const* v = std::getenv(name);
        if (v && *v) return std::string(name) + "=" + v;
    }
    return {};
}

}  // namespace ravel
