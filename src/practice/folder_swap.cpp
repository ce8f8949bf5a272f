#include "practice/folder_swap.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2

#include <cerrno>
#include <string>

#include "core/temporary_files.h"

namespace ravel::practice {

namespace {

// The mark of a temporary name under which a replaced folder waits.
constexpr std::string_view kSetAsideMark = ".replaced";

FsResult<void> rename_in(DirHandle const& dir, std::string const& from, std::string const& to, unsigned flags) {
    if (::renameat2(dir.fd(), from.c_str(), dir.fd(), to.c_str(), flags) != 0)
        return std::unexpected(FsError::system(errno, dir.path() / from));
    return {};
}

bool unsupported(FsError const& e) { return e.is(EINVAL) || e.is(ENOSYS); }

}  // namespace

std::expected<void, SwapFailure> swap_in_folder(DirHandle const& dir, std::string_view built_name,
                                                std::string_view target_name, WriteSteps const& steps,
                                                std::string_view what, SwapMethod method) {
    using Stage = SwapFailure::Stage;
    std::string const built(built_name);
    std::string const name(target_name);
    auto standing = dir.entry_kind(name);
    if (!standing) return std::unexpected(SwapFailure{Stage::SetAside, standing.error()});
    if (!*standing) {
        // Nothing to replace: the new folder moves in unless something
        // appeared under the name meanwhile.
        auto moved = rename_in(dir, built, name, RENAME_NOREPLACE);
        if (!moved && unsupported(moved.error())) moved = rename_in(dir, built, name, 0);
        if (!moved) return std::unexpected(SwapFailure{Stage::MoveIn, moved.error()});
        steps.reach(std::string(what) + "-swapped");
        return {};
    }
    if (method == SwapMethod::Exchange) {
        auto exchanged = rename_in(dir, built, name, RENAME_EXCHANGE);
        if (exchanged) {
            // The old folder now stands under the temporary name.
            steps.reach(std::string(what) + "-swapped");
            (void)dir.remove_tree(built);
            return {};
        }
        if (!unsupported(exchanged.error())) return std::unexpected(SwapFailure{Stage::SetAside, exchanged.error()});
    }
    // No exchange: the old folder waits under a name that says it was set
    // aside, so a settle after a kill puts it back while its place is empty.
    std::string const aside = temporary_name_for(name + std::string(kSetAsideMark));
    if (temporary_subject(aside) != name + std::string(kSetAsideMark))
        return std::unexpected(SwapFailure{Stage::SetAside, FsError::system(ENAMETOOLONG, dir.path() / name)});
    if (auto moved = rename_in(dir, name, aside, RENAME_NOREPLACE); !moved) {
        if (!unsupported(moved.error())) return std::unexpected(SwapFailure{Stage::SetAside, moved.error()});
        if (auto plain = rename_in(dir, name, aside, 0); !plain)
            return std::unexpected(SwapFailure{Stage::SetAside, plain.error()});
    }
    steps.reach(std::string(what) + "-set-aside");
    if (auto moved = rename_in(dir, built, name, 0); !moved) {
        (void)rename_in(dir, aside, name, 0);
        return std::unexpected(SwapFailure{Stage::MoveIn, moved.error()});
    }
    steps.reach(std::string(what) + "-swapped");
    (void)dir.remove_tree(aside);
    return {};
}

FsResult<SwapSettling> settle_folder_swaps(DirHandle const& dir) {
    SwapSettling done;
    auto names = dir.names();
    if (!names) return std::unexpected(std::move(names.error()));
    // Each maker judged once the names are listed; what stays is told by
    // the sweep below.
    ProcessView view;
    for (auto const& entry : *names) {
        auto maker = temporary_maker(entry);
        if (!maker || !maker_gone(*maker, &view)) continue;
        auto subject = temporary_subject(entry);
        if (!subject || !subject->ends_with(kSetAsideMark)) continue;
        std::string const original = subject->substr(0, subject->size() - kSetAsideMark.size());
        // Every writer of these folders settles before it creates one, so a
        // name that stands again holds the new folder: the old one goes.
        if (original.empty() || original == "." || original == "..") continue;
        auto standing = dir.entry_kind(original);
        if (!standing || *standing) continue;
        auto back = rename_in(dir, entry, original, RENAME_NOREPLACE);
        if (!back && unsupported(back.error())) back = rename_in(dir, entry, original, 0);
        if (back) ++done.put_back;
    }
    auto removed = sweep_stranded_temporaries(dir);
    if (!removed) return std::unexpected(std::move(removed.error()));
    done.removed = *removed;
    return done;
}

}  // namespace ravel::practice
