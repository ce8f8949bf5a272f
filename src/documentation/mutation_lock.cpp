#include "documentation/mutation_lock.h"

#include <atomic>

namespace ravel::documentation::mutation_lock_detail {

namespace {
// Process-wide by design: documentation writes of every project are serialised.
std::mutex g_documentation_mutation_mutex;
std::atomic<bool> g_documentation_mutation_poisoned{false};
}  // namespace

std::mutex& mutex() { return g_documentation_mutation_mutex; }
bool poisoned() { return g_documentation_mutation_poisoned.load(); }
void poison() { g_documentation_mutation_poisoned.store(true); }
DocumentationError poisoned_error() {
    return DocumentationError::io_message("documentation mutation lock was poisoned");
}

}  // namespace ravel::documentation::mutation_lock_detail
