/*
 * Locks one cabinet by its canonical path, so two spellings of it share a lock, else by the
 * normalised root.
 */
#include "practice/studio_state.h"

#include <system_error>

#include "core/fs.h"

namespace ravel::practice {

HandoffMutex::Guard StudioJobsState::lock_cabinet(std::filesystem::path const& root) {
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::weakly_canonical(root, ec);
    return cabinet_locks_.lock(path_text(ec ? root.lexically_normal() : canonical));
}

}  // namespace ravel::practice
