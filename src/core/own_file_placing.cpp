#include "core/own_file_placing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/fs.h"

namespace ravel {

// The sources of a module may be built as one unit: the helpers here keep
// names of their own.
namespace {

// An entry that changes under each look is not waited for without end.
constexpr int kPlacingLooks = 4;

OwnEntryError placing_error(int err, std::filesystem::path path) {
    return {std::move(path), std::nullopt, os_error_text(err), err};
}

bool plain_entry_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// What stands at name in dir, links not followed: true when something does,
// false when nothing; errno otherwise.
std::expected<bool, int> stat_entry(DirHandle const& dir, std::string const& name, struct ::stat& st) {
    if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOENT) return false;
    return std::unexpected(errno);
}

}  // namespace

OwnResult<void> move_own_file_into_place(DirHandle const& dir, std::string_view from_view, std::string_view name_view,
                                         std::vector<MovedAside>& moved_aside, FsCalls const& calls) {
    std::string const from(from_view);
    std::string const name(name_view);
    std::filesystem::path const path = dir.path() / name;
    if (!plain_entry_name(from) || !plain_entry_name(name) || from == name)
        return std::unexpected(placing_error(EINVAL, path));
    {
        struct ::stat st {};
        auto const present = stat_entry(dir, from, st);
        if (!present) return std::unexpected(placing_error(present.error(), dir.path() / from));
        if (!*present) return std::unexpected(placing_error(ENOENT, dir.path() / from));
        if (auto why = not_an_own_file(st))
            return std::unexpected(OwnEntryError{dir.path() / from, std::move(*why), {}});
    }
    // The own file stands at name: its folder is flushed so the name lasts.
    auto const placed = [&]() -> OwnResult<void> {
        if (::fsync(dir.fd()) != 0 && errno != EINVAL) return std::unexpected(placing_error(errno, path));
        return {};
    };
    auto const set_aside = [&](std::string const& at, std::string why) -> OwnResult<void> {
        auto aside = move_aside(dir, at, why, name);
        if (!aside) return std::unexpected(OwnEntryError{path, std::move(why), std::move(aside.error())});
        moved_aside.push_back(std::move(*aside));
        return {};
    };
    for (int look = 0; look < kPlacingLooks; ++look) {
        auto exchanged = exchange_entries({dir, from}, {dir, name}, calls);
        if (exchanged) {
            // What left name stands under `from` now, where it is judged.
            struct ::stat left {};
            auto const there = stat_entry(dir, from, left);
            if (!there) return std::unexpected(placing_error(there.error(), dir.path() / from));
            if (!*there) return placed();
            if (auto why = not_an_own_file(left)) {
                TRY_VOID(set_aside(from, std::move(*why)));
            } else if (::unlinkat(dir.fd(), from.c_str(), 0) != 0 && errno != ENOENT) {
                return std::unexpected(placing_error(errno, dir.path() / from));
            }
            return placed();
        }
        bool const no_exchange = rename_flag_unsupported(exchanged.error());
        if (!no_exchange && !exchanged.error().is(ENOENT))
            return std::unexpected(placing_error(exchanged.error().code, path));
        struct ::stat st {};
        auto const present = stat_entry(dir, name, st);
        if (!present) return std::unexpected(placing_error(present.error(), path));
        if (!*present) {
            auto moved = move_to_free_name({dir, from}, {dir, name}, FreeNameCheck::UnderLock, calls);
            if (moved) return placed();
            if (moved.error().is(EEXIST)) continue;  // made meanwhile: looked at again
            return std::unexpected(placing_error(moved.error().code, moved.error().path));
        }
        if (!no_exchange) {
            // Both names stand now; where `from` is the one gone, say so.
            struct ::stat own {};
            auto const still = stat_entry(dir, from, own);
            if (!still) return std::unexpected(placing_error(still.error(), dir.path() / from));
            if (!*still) return std::unexpected(placing_error(ENOENT, dir.path() / from));
            continue;
        }
        // No exchange on this file system: a stranger is moved aside first,
        // and the own file found there renamed over.
        if (auto why = not_an_own_file(st)) {
            TRY_VOID(set_aside(name, std::move(*why)));
            continue;
        }
        if (::renameat(dir.fd(), from.c_str(), dir.fd(), name.c_str()) != 0)
            return std::unexpected(placing_error(errno, path));
        return placed();
    }
    return std::unexpected(placing_error(EAGAIN, path));
}

}  // namespace ravel
