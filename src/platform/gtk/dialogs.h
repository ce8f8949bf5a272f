// Native dialogs, run modally on the main thread (a nested event loop keeps
// the rest of the interface painted while they are open).
#pragma once

#include <string>
#include <vector>

#include "platform/shell.h"

typedef struct _GtkWindow GtkWindow;

namespace ravel {

/// Shows a file or folder chooser; the chosen paths, empty when cancelled.
std::vector<std::string> run_file_dialog(GtkWindow* parent, FileDialogRequest const& request);

/// Shows a message with OK (and Cancel when confirm); true when OK was chosen.
bool run_message_dialog(GtkWindow* parent, std::string const& title, std::string const& message, bool confirm);

/// Shows the About dialog.
void run_about_dialog(GtkWindow* parent, AboutInfo const& about);

}  // namespace ravel
