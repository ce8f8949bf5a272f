// The threads GLib makes once and keeps, made at start: GLib makes them
// when first needed (its worker context's "gmain" for GTask, Unix signals
// and file monitors; "gdbus" for the first D-Bus connection) and ends the
// process when it cannot (g_error), so a process limit reached later would
// end the instance on the first system-bus call.
#pragma once

#include <expected>
#include <string>

namespace ravel {

/// Loads GIO and has GLib make its worker threads now, once there is room
/// for them (and the sleep observer's main context, whose descriptor GLib
/// cannot do without either); the reason when there is no room. Without
/// GIO there is nothing to make (the observers then say they are
/// unavailable). Call once, at start.
std::expected<void, std::string> start_glib_threads();

}  // namespace ravel
