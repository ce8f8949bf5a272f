// Opening the display: GTK is initialised once, on the main thread, without
// looking at the command line.
#pragma once

#include <string>

namespace ravel {

/// Initialises GTK on the first call (on the main thread) and tells whether a
/// display could be opened; later calls answer the same.
bool gtk_display_available();

/// The display the process was asked to use, for messages ("" when none).
std::string requested_display_name();

}  // namespace ravel
