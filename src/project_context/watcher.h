// The workspace watcher: inotify on a thread of its own turns file changes
// under a workspace root into small batches of workspace-relative paths sent
// to the worker through a bounded channel, never waiting. What it cannot
// describe precisely (queue overflow, a change to the root, a name that is
// not UTF-8, a full channel) raises the rescan flag instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/channel.h"
#include "runtime/notifier.h"

namespace ravel::project_context {

/// One unit of change handed to the worker.
struct WatcherBatch {
    std::vector<std::string> paths;  ///< relative, "/"-joined, sorted, distinct
    std::uint64_t event_count = 1;
};

/// The two flags shared by the watcher and its worker.
struct WatcherFlags {
    std::atomic<bool> rescan_needed{false};
    std::atomic<bool> delivery_lost{false};
};

/// The kind of one file-system event.
enum class WatchEventKind : std::uint8_t { Any, Access, Create, ModifyData, ModifyMetadata, Rename, ModifyOther, Remove, Other };

/// One event: its kind and the absolute paths it names.
struct WatchEvent {
    WatchEventKind kind = WatchEventKind::Any;
    std::vector<std::filesystem::path> paths;
};

/// The sending half (the event handler's) and the receiving half (the worker's).
struct WatcherSender {
    std::filesystem::path root;  ///< canonical when it could be made so
    std::shared_ptr<Channel<WatcherBatch>> channel;
    std::shared_ptr<WatcherFlags> flags;
    std::shared_ptr<Notifier> wake;  ///< woken after every batch sent
};
struct WatcherInbox {
    std::shared_ptr<Channel<WatcherBatch>> channel;
    std::shared_ptr<WatcherFlags> flags;
    std::shared_ptr<Notifier> wake;
};

/// A channel of capacity batches (at least 1) for the root; each batch sent
/// wakes the given notifier (a fresh one when none is given).
std::pair<WatcherSender, WatcherInbox> watcher_channel(std::size_t capacity, std::filesystem::path const& root,
                                                       std::shared_ptr<Notifier> wake = nullptr);

/// Handles one notification (an event, or an error when none) on the
/// watcher's thread: never waits, never touches the file system.
void handle_watch_event(WatcherSender const& sender, std::optional<WatchEvent> const& event);

/// Keeps the paths of the batch that still resolve inside the root; none
/// when the root itself is gone or cannot be resolved.
std::optional<WatcherBatch> validate_worker_batch(std::filesystem::path const& root, WatcherBatch const& batch);

/// A running inotify watcher of one root; stopping or dropping it ends its thread.
class WorkspaceWatcher {
public:
    /// Watches root and every directory below it (the built-in excluded
    /// folders aside); fails with the system's text, for instance when the
    /// user's inotify watches run out.
    static std::expected<std::unique_ptr<WorkspaceWatcher>, std::string> start(std::filesystem::path const& root,
                                                                               WatcherSender sender);
    ~WorkspaceWatcher();
    WorkspaceWatcher(WorkspaceWatcher const&) = delete;
    WorkspaceWatcher& operator=(WorkspaceWatcher const&) = delete;

private:
    struct Impl;
    explicit WorkspaceWatcher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace ravel::project_context
