// The one lock every writing documentation command holds over its work and
// the catalogue reconcile after it. A holder that ends by an exception marks
// it poisoned for the life of the process; later writers are then refused.
#pragma once

#include <mutex>
#include <utility>

#include "documentation/documentation_error.h"

namespace ravel::documentation {

namespace mutation_lock_detail {
std::mutex& mutex();
bool poisoned();
void poison();
DocumentationError poisoned_error();
}  // namespace mutation_lock_detail

/// Runs work under the documentation mutation lock. Lock order: the worktree
/// lifecycle guard first, then this lock.
template <class F>
auto with_documentation_mutation_lock(F&& work) -> decltype(work()) {
    std::lock_guard lock(mutation_lock_detail::mutex());
    if (mutation_lock_detail::poisoned()) return std::unexpected(mutation_lock_detail::poisoned_error());
    try {
        return std::forward<F>(work)();
    } catch (...) {
        mutation_lock_detail::poison();
        throw;
    }
}

}  // namespace ravel::documentation
