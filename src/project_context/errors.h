// The display texts of project-context errors and the bounded form of keys
// and labels that bookkeeping stores.
#pragma once

#include <string>
#include <string_view>

#include "project_context/session_runtime.h"

namespace ravel::project_context {

/// The error of a class with its display text around message, e.g. Storage
/// "project context storage error: {message}", Cancelled "project context
/// work was cancelled" (message unused); for Provider see provider_error.
ProjectContextError make_error(ErrorClass error_class, std::string_view message);

/// The provider error: "project context provider '{provider}' failed: {message}".
ProjectContextError provider_error(std::string_view provider, std::string_view message);

/// The text a failed project-context command answers: the class name alone;
/// the full message is logged as "[project-context] command failed: {}".
std::string ipc_error(ProjectContextError const& error);

/// The text with its secrets masked, trimmed, and cut to its first 120
/// characters.
std::string bounded_label(std::string_view text);

}  // namespace ravel::project_context
