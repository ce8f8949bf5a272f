/*
 * Watches a directory tree with inotify and passes changes on as paths relative to its root. One
 * thread reads raw events, finds the directory behind each watch descriptor and feeds
 * handle_watch_event, which filters by path text alone and queues a batch. validate_worker_batch
 * is the counterpart that does consult the disk. Both sides share the channel and two flags; the
 * code here sets the flags but does not clear them.
 */
#include "project_context/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>

#include "core/text.h"
#include "core/unique_fd.h"
#include "project_context/scanner.h"
#include "runtime/thread_start.h"

namespace ravel::project_context {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxEventPaths = 256;
// IN_ONLYDIR makes adding a watch fail with ENOTDIR if the path is no longer a directory, a case
// add_tree skips.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB | IN_ONLYDIR;

// Checks the byte structure: the lead byte gives the length and the bytes after it must be
// continuations. 0xC3 0xA9 passes as a pair, while a lone 0xA9 gets length 0 and fails.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto const c = static_cast<unsigned char>(text[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // The length is tested before the continuation bytes are read, so a sequence cut off at
        // the end is not read past.
        if (len == 0 || i + len > text.size()) return false;
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

// Creation or a data or attribute change reported for the root itself does not ask for a rescan;
// its removal or renaming does, since the known paths may no longer hold.
bool root_change_needs_rescan(WatchEventKind kind) {
    return kind == WatchEventKind::Remove || kind == WatchEventKind::Other || kind == WatchEventKind::Any ||
           kind == WatchEventKind::Rename;
}

}  // namespace

std::pair<WatcherSender, WatcherInbox> watcher_channel(std::size_t capacity, fs::path const& root,
                                                       std::shared_ptr<Notifier> wake) {
    if (!wake) wake = std::make_shared<Notifier>();
    auto channel = std::make_shared<Channel<WatcherBatch>>(std::max<std::size_t>(capacity, 1));
    auto flags = std::make_shared<WatcherFlags>();
    std::error_code ec;
    // Events are later compared with the root component by component without resolving links, and
    // the watches start from this same path, so both must use one spelling.
    fs::path canonical = fs::canonical(root, ec);
    if (ec) canonical = root;
    return {WatcherSender{canonical, channel, flags, wake}, WatcherInbox{channel, flags, wake}};
}

void handle_watch_event(WatcherSender const& sender, std::optional<WatchEvent> const& event) {
    auto& flags = *sender.flags;
    if (!event) {
        // No event means a poll, a read or the adding of a watch failed, so changes may have gone
        // unseen.
        flags.delivery_lost = true;
        flags.rescan_needed = true;
        return;
    }
    if (event->kind == WatchEventKind::Access) return;
    // Once a rescan is asked for, single paths add nothing and are dropped.
    if (flags.rescan_needed) return;
    if (event->paths.empty() || event->paths.size() > kMaxEventPaths) {
        flags.rescan_needed = true;
        return;
    }
    std::vector<std::string> collected;
    bool root_touched = false;
    for (auto const& path : event->paths) {
        auto it = path.begin();
        bool under_root = true;
        // Comparing whole components keeps siblings out: with root /w/app, /w/app/src/a.ts leaves
        // src and a.ts, while /w/app2/a.ts stops at app2, which a plain text prefix would have let
        // through.
        for (auto const& part : sender.root) {
            if (it == path.end() || *it != part) {
                under_root = false;
                break;
            }
            ++it;
        }
        if (!under_root) continue;
        std::vector<std::string> parts;
        bool ignored = false;
        for (; it != path.end(); ++it) {
            auto const& part = *it;
            if (part == ".") continue;
            // A ".." cannot be resolved without the disk, so the path is dropped while the event's
            // other paths go on.
            if (part == ".." || part.has_root_directory() || part.has_root_name()) {
                ignored = true;
                break;
            }
            if (!part.empty()) parts.push_back(part.native());
        }
        if (ignored) continue;
        // Nothing left after the root means the path is the root itself; what that implies depends
        // on the event kind, tested after the loop.
        if (parts.empty()) {
            root_touched = true;
            continue;
        }
        std::string joined;
        for (auto const& part : parts) {
            if (!joined.empty()) joined += '/';
            joined += part;
        }
        // One such name gives up the whole event, including paths already collected, in favour of
        // a rescan.
        if (!valid_utf8(joined)) {
            flags.rescan_needed = true;
            return;
        }
        std::replace(joined.begin(), joined.end(), '\\', '/');
        collected.push_back(std::move(joined));
    }
    // Sorting comes first because std::unique removes only neighbouring duplicates.
    std::sort(collected.begin(), collected.end());
    collected.erase(std::unique(collected.begin(), collected.end()), collected.end());
    if (root_touched && root_change_needs_rescan(event->kind)) {
        flags.rescan_needed = true;
        return;
    }
    if (collected.empty()) return;
    auto sent = sender.channel->try_send(WatcherBatch{std::move(collected), 1});
    // Only a full channel asks for a rescan; another send error leaves the flags alone.
    if (!sent && sent.error().reason == ChannelError::Full) flags.rescan_needed = true;
    if (sent && sender.wake) sender.wake->notify_all();
}

std::optional<WatcherBatch> validate_worker_batch(fs::path const& root, WatcherBatch const& batch) {
    std::error_code ec;
    fs::path const canonical_root = fs::canonical(root, ec);
    if (ec) return std::nullopt;
    // The event count is carried over even if some or all paths are dropped below.
    WatcherBatch out{{}, batch.event_count};
    for (auto const& text : batch.paths) {
        fs::path const relative(text);
        // Only plain components may pass, because joining an absolute path would replace the root
        // and ".." would climb out of it. A trailing slash yields an empty last part and is
        // refused too.
        bool plain = !relative.empty();
        for (auto const& part : relative)
            if (part.empty() || part == "." || part == ".." || part.has_root_directory() || part.has_root_name())
                plain = false;
        if (!plain) continue;
        fs::path candidate = root / relative;
        // Climbs to the nearest ancestor that exists, so deleted files stay in the batch. If
        // src/old is gone, src/old/a.ts fails twice, src is found and resolved, and the original
        // text is kept.
        while (true) {
            struct stat st{};
            if (::lstat(candidate.c_str(), &st) != 0) {
                if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
                if (candidate == root) return std::nullopt;
                if (!candidate.has_parent_path() || candidate.parent_path() == candidate) return std::nullopt;
                candidate = candidate.parent_path();
                continue;
            }
            fs::path const resolved = fs::canonical(candidate, ec);
            if (ec) return std::nullopt;
            // The root is a prefix exactly when all its components were matched. A link inside the
            // tree that leads outside resolves elsewhere, and its path is left out.
            auto mismatch = std::mismatch(canonical_root.begin(), canonical_root.end(), resolved.begin(), resolved.end());
            if (mismatch.first == canonical_root.end()) out.paths.push_back(text);
            break;
        }
    }
    return out;
}

// ---- inotify ---------------------------------------------------------------------

struct WorkspaceWatcher::Impl {
    WatcherSender sender;
    UniqueFd inotify;
    // An eventfd the destructor writes to, so that the thread leaves its wait.
    UniqueFd wake;
    std::map<int, fs::path> watched;  // watch descriptor -> directory; the thread's own after start
    std::thread thread;

    // Adds a watch on dir and every directory below it; the regular files
    // found on the way are collected (they may predate their folder's watch).
    std::expected<void, std::string> add_tree(fs::path const& dir, std::vector<fs::path>* found) {
        std::vector<fs::path> pending{dir};
        while (!pending.empty()) {
            fs::path const current = std::move(pending.back());
            pending.pop_back();
            // The watch is set before the listing, so a file created meanwhile is listed, reported
            // by an event, or both.
            int const wd = ::inotify_add_watch(inotify.get(), current.c_str(), kWatchMask);
            if (wd < 0) {
                if (errno == ENOSPC)
                    return std::unexpected(std::string("inotify watch limit reached (max_user_watches)"));
                // A folder that vanished or may not be read is skipped; other failures end the
                // walk.
                if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) continue;
                return std::unexpected(std::string("inotify_add_watch failed: ") + std::strerror(errno));
            }
            // inotify returns the same descriptor for a directory it already watches, so after a
            // move inside the tree this replaces the old path with the new one.
            watched[wd] = current;
            std::error_code ec;
            for (fs::directory_iterator it(current, fs::directory_options::skip_permission_denied, ec), end;
                 !ec && it != end; it.increment(ec)) {
                // Links are not followed, which keeps the walk from looping or leaving the tree.
                if (it->is_symlink(ec)) continue;
                if (it->is_directory(ec)) {
                    auto const relative = it->path().lexically_relative(sender.root).generic_string();
                    // The folder is tested as the parent of a placeholder file, "build" as
                    // "build/x", so an excluded folder costs no watches.
                    if (!scanner::is_excluded(relative + "/x", {})) pending.push_back(it->path());
                } else if (found && it->is_regular_file(ec)) {
                    found->push_back(it->path());
                }
            }
        }
        return {};
    }

    void deliver(WatchEventKind kind, fs::path path) { handle_watch_event(sender, WatchEvent{kind, {std::move(path)}}); }

    void run() {
        // The alignment is needed because the bytes are read in place as inotify_event.
        alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
        std::array<pollfd, 2> fds{pollfd{inotify.get(), POLLIN, 0}, pollfd{wake.get(), POLLIN, 0}};
        while (true) {
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                handle_watch_event(sender, std::nullopt);
                return;
            }
            // Stopping is checked before reading, so events still queued at that moment are
            // dropped.
            if (fds[1].revents != 0) return;
            ssize_t const n = ::read(inotify.get(), buffer.data(), buffer.size());
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                handle_watch_event(sender, std::nullopt);
                return;
            }
            for (ssize_t offset = 0; offset < n;) {
                auto const* event = reinterpret_cast<inotify_event const*>(buffer.data() + offset);
                // Records vary in size: the fixed header is followed by len bytes of padded name.
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                handle_one(*event);
            }
        }
    }

    void handle_one(inotify_event const& event) {
        // An overflow event carries descriptor -1, so it must be handled before the lookup, which
        // would discard it.
        if (event.mask & IN_Q_OVERFLOW) {
            sender.flags->rescan_needed = true;
            return;
        }
        auto it = watched.find(event.wd);
        if (it == watched.end()) return;
        // A copy, because erasing the entry below destroys the stored path while it is still
        // needed.
        fs::path const dir = it->second;
        // The kernel has dropped this watch, so the descriptor must not keep pointing at the old
        // directory.
        if (event.mask & IN_IGNORED) {
            watched.erase(it);
            if (dir == sender.root) deliver(WatchEventKind::Remove, dir);
            return;
        }
        if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
            deliver(event.mask & IN_MOVE_SELF ? WatchEventKind::Rename : WatchEventKind::Remove, dir);
            return;
        }
        fs::path const path = event.len > 0 ? dir / event.name : dir;
        // A new or moved-in folder needs watches of its own. Files already in it may have been
        // written before those existed, so they are reported as created.
        if ((event.mask & IN_ISDIR) && (event.mask & (IN_CREATE | IN_MOVED_TO))) {
            auto const relative = path.lexically_relative(sender.root).generic_string();
            if (scanner::is_excluded(relative + "/x", {})) return;
            std::vector<fs::path> found;
            if (auto added = add_tree(path, &found); !added) {
                handle_watch_event(sender, std::nullopt);
                return;
            }
            for (auto& file : found) deliver(WatchEventKind::Create, std::move(file));
            return;
        }
        if (event.mask & IN_ISDIR) return;  // a folder's own attribute or removal: its files speak for it
        // For paths below the root the handler ignores which of these kinds it gets; the choice
        // matters only when the path is the root.
        WatchEventKind kind = WatchEventKind::Other;
        if (event.mask & IN_CREATE) kind = WatchEventKind::Create;
        else if (event.mask & IN_CLOSE_WRITE) kind = WatchEventKind::ModifyData;
        else if (event.mask & IN_ATTRIB) kind = WatchEventKind::ModifyMetadata;
        else if (event.mask & IN_DELETE) kind = WatchEventKind::Remove;
        else if (event.mask & (IN_MOVED_FROM | IN_MOVED_TO)) kind = WatchEventKind::Rename;
        deliver(kind, path);
    }
};

WorkspaceWatcher::WorkspaceWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WorkspaceWatcher::~WorkspaceWatcher() {
    if (!impl_) return;
    // Without this write the join would wait on a poll that has no timeout. Joining before impl_
    // is destroyed keeps the descriptors and map valid for the thread.
    std::uint64_t const one = 1;
    (void)::write(impl_->wake.get(), &one, sizeof one);
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::expected<std::unique_ptr<WorkspaceWatcher>, std::string> WorkspaceWatcher::start(fs::path const& root,
                                                                                       WatcherSender sender) {
    auto impl = std::make_unique<Impl>();
    impl->sender = std::move(sender);
    impl->inotify = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!impl->inotify) return std::unexpected(std::string("inotify_init1 failed: ") + std::strerror(errno));
    impl->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!impl->wake) return std::unexpected(std::string("eventfd failed: ") + std::strerror(errno));
    std::error_code ec;
    // Checked separately because add_tree skips a missing directory without an error, which would
    // start a watcher that sees nothing.
    if (!fs::is_directory(root, ec)) return std::unexpected("watch root is not a directory: " + root.string());
    // Runs before the thread starts, so the map needs no lock. Files already present are not
    // reported, hence the null list.
    if (auto added = impl->add_tree(impl->sender.root, nullptr); !added) return std::unexpected(added.error());
    // Moving the unique_ptr leaves the object at its address, so the thread's pointer stays good.
    Impl* raw = impl.get();
    auto thread = start_thread([raw] { raw->run(); });
    if (!thread) return std::unexpected(thread.error());
    impl->thread = std::move(*thread);
    return std::unique_ptr<WorkspaceWatcher>(new WorkspaceWatcher(std::move(impl)));
}

}  // namespace ravel::project_context
