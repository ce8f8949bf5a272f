// The process's panic hook: records fatal failures in panic.log.
#pragma once

#include "runtime/panic.h"

namespace ravel {

/// Appends a record to panic.log in the application data directory
/// (created when missing); every failure is ignored.
void record_panic(PanicInfo const& info);

/// Installs the terminate handler that records an uncaught exception before
/// the process ends.
void install_panic_hook();

}  // namespace ravel
