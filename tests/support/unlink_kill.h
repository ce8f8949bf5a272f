// Child processes killed part way through deleting a tree, for crash tests:
// a child traced from the test is killed with SIGKILL as it enters the nth
// unlinkat(2) that matches a step (a folder whose path holds a text, and an
// entry name), so the entries it removed before are gone and that one and
// the rest stay. The child's pid is gone once this returns, as the pid of a
// crashed application is.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "support/child_process.h"
#include "support/write_kill.h"

namespace ravel::test {

/// Which removal of an entry kills the child.
struct UnlinkStep {
    std::string folder;       ///< text the path of the folder it removes from holds
    std::string name_suffix;  ///< how the removed entry's name ends ("" for any)
    bool folder_entry = false;  ///< only the removal of a folder (AT_REMOVEDIR) counts
    int nth = 1;              ///< the count of matching removals at which it dies
};

/// Runs work in a child process traced from here and kills it as it enters
/// the step's unlinkat. A child that never gets there runs to its end.
inline ChildEnd kill_at_unlink(std::function<void()> const& work, UnlinkStep const& step) {
    int seen = 0;
    return kill_at_syscall(work, [&](pid_t pid, __ptrace_syscall_info const& call) {
        if (call.entry.nr != SYS_unlinkat) return false;
        if (step.folder_entry && (call.entry.args[2] & AT_REMOVEDIR) == 0) return false;
        if (traced_fd_path(pid, call.entry.args[0]).find(step.folder) == std::string::npos) return false;
        char name[256] = {};
        iovec local{name, sizeof name - 1};
        iovec remote{reinterpret_cast<void*>(call.entry.args[1]), sizeof name - 1};
        if (::process_vm_readv(pid, &local, 1, &remote, 1, 0) <= 0) return false;
        if (!std::string_view(name).ends_with(step.name_suffix)) return false;
        return ++seen >= step.nth;
    });
}

}  // namespace ravel::test
