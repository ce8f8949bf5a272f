// RemoteHost: the process-wide anchor of remote access.
#pragma once

#include <atomic>

#include "remote/remote_bus.h"

namespace ravel {

/// The remote event bus and the remote-access flag. The flag mirrors the
/// stored `remote.enabled` setting: set-up copies it in, and only the remote
/// settings commands change it afterwards (after their write succeeded).
class RemoteHost {
public:
    RemoteEventBus& bus() { return bus_; }

    /// Lock-free, sequentially consistent.
    bool remote_enabled() const { return remote_enabled_.load(); }
    /// Stores the flag; returns the previous value.
    bool set_remote_enabled(bool enabled) { return remote_enabled_.exchange(enabled); }

private:
    RemoteEventBus bus_;
    std::atomic<bool> remote_enabled_{false};
};

}  // namespace ravel
