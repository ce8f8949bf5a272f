// The threads GLib makes once and keeps, made at start: GLib makes them
// when first needed (its worker context's "gmain" for GTask, Unix signals
// and file monitors; "gdbus" for the first D-Bus connection) and ends the
// process when it cannot (g_error), so a process limit reached later would
// end the instance on the first system-bus call.
//
// The start loads GIO, makes sure three threads can be made (with the
// "pool-spawner" GLib's first thread pool may start, room_for_threads) and has
// GLib make both (GTask's type, and a D-Bus connection over a socket pair that
// is never used), or ends with "FATAL: Cannot start GLib's threads: …".
// GTask's pool threads are not among them: GLib takes a failure to make one
// as a task that waits. GLib ends the process too when it cannot open the
// descriptor a new main context is woken through, so the sleep observer's
// context is made at start as well (gio::take_prepared_context), and each
// observer asks for a descriptor first where it needs a new one
// (gio::descriptor_available) and is unavailable for the moment without it.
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
