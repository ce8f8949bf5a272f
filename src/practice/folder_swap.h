// A folder replaced whole by one built beside it under a temporary name, and
// the settling of what a killed replacement left. At every moment the old
// folder or the new one stands under the name (or, where the file system
// cannot exchange two names, the old one waits under a temporary name that
// says so); whatever is left under temporary names goes at the next settle.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "core/dir_handle.h"
#include "practice/write_steps.h"

namespace ravel::practice {

/// How swap_in_folder puts the new folder in place.
enum class SwapMethod {
    Exchange,  ///< one exchange of the two names; set aside where the file system has no exchange
    SetAside,  ///< the old folder moved aside first, then the new one moved in
};

/// Where a replacement failed: before the old folder left its name (it stands
/// as it was), or while the new one was moved in (the old one is put back).
struct SwapFailure {
    enum class Stage { SetAside, MoveIn };
    Stage stage = Stage::SetAside;
    FsError error;
};

/// Puts the folder built (a temporary name in dir) at name. What stood there
/// is removed afterwards; a removal cut short is left to the next settle.
/// Steps: "{what}-set-aside" (old folder moved aside, new one not yet in) and
/// "{what}-swapped" (new folder in place, old one not yet removed).
std::expected<void, SwapFailure> swap_in_folder(DirHandle const& dir, std::string_view built, std::string_view name,
                                                WriteSteps const& steps, std::string_view what,
                                                SwapMethod method = SwapMethod::Exchange);

/// What settle_folder_swaps did.
struct SwapSettling {
    std::size_t put_back = 0;  ///< folders set aside by a killed swap, back under their names
    std::size_t removed = 0;   ///< stranded temporaries removed
};

/// Settles dir after a killed replacement: a folder set aside whose name
/// stands empty goes back to it, then every temporary of a maker that is gone
/// is removed. Nothing of another name is touched.
FsResult<SwapSettling> settle_folder_swaps(DirHandle const& dir);

}  // namespace ravel::practice
