// The preview's console log file: the last 200 warnings and errors of the
// preview page's console, one JSON line each, in "~/.ravelthorn/
// preview-console.log", rewritten whole after every console batch.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "preview/preview_state.h"

namespace ravel {

/// Rewrites the file under home (the user's home when none is given) from the
/// whole console buffer. The folder is private (0700) and the file 0600:
/// console text can hold tokens and personal data. Both are the application's
/// own (core/own_files): a folder there that is a link or another user's is
/// left, and the write refused; a stranger at the file's name is moved aside
/// whole. Nothing waits, a pipe at the name included, so the console lock it
/// runs under is never held at a blocked open. Failures and strangers are
/// logged only.
void write_console_log_file(std::vector<ConsoleLogEntry> const& buffer,
                            std::optional<std::filesystem::path> home = std::nullopt);

}  // namespace ravel
