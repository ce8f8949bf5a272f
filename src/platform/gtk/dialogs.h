// Native dialogs, run modally on the main thread (a nested event loop keeps
// the rest of the interface painted while they are open).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/shell.h"

typedef struct _GtkWindow GtkWindow;

namespace ravel {

/// Shows a file or folder chooser; the chosen paths, empty when cancelled.
std::vector<std::string> run_file_dialog(GtkWindow* parent, FileDialogRequest const& request);

/// Shows a message with OK (and Cancel when confirm); true when OK was chosen.
bool run_message_dialog(GtkWindow* parent, std::string const& title, std::string const& message, bool confirm);

/// Puts a free-standing message dialog with two labelled buttons on screen
/// and returns; answer gets true only for the confirm button. Main thread.
void show_message_dialog_async(MessageDialogRequest const& request, std::function<void(bool)> answer);

/// Shows the About dialog.
void run_about_dialog(GtkWindow* parent, AboutInfo const& about);

}  // namespace ravel
