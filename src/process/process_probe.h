// Kernel facts about one process on Linux, read from /proc: its state, its
// process group and its birth identity (boot id, start time in clock ticks
// and what its pid is counted in, core/process_marks). Nothing here changes
// a process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process_marks.h"

namespace ravel::proc {

/// The fields of /proc/<pid>/stat the ledger uses.
using ProcStat = ravel::ProcStat;

/// Reads /proc/<pid>/stat with one read and parses it after the last ')'.
/// Nothing when the file cannot be read, does not parse, names another pid,
/// or /proc numbers processes otherwise than this process does.
std::optional<ProcStat> read_stat(pid_t pid);

/// The kernel's boot id (/proc/sys/kernel/random/boot_id), read once per
/// process; empty when unreadable.
std::string const& boot_id();

/// The birth identity text of a process of this process's pid namespace:
/// "proc-linux-start:{boot_id}:{ticks}:{origin}" (PidOrigin::text). Stable
/// for the life of the process and never equal for two processes of one
/// boot that shared a pid, unless both started within the same clock tick.
/// Earlier builds wrote "proc-linux-start:{boot_id}:{ticks}", which names no
/// pid namespace.
std::string birth_identity_text(std::uint64_t start_ticks);

/// What a birth identity text names: the boot, the start time in clock
/// ticks after it, and what the pid is counted in (none in the earlier form).
struct BirthParts {
    std::string_view boot_id;
    std::uint64_t start_ticks = 0;
    std::optional<PidOrigin> origin;
};
/// The parts of a text birth_identity_text made, or an earlier build;
/// nothing for any other text.
std::optional<BirthParts> parse_birth_identity(std::string_view text);

/// The process pid and birth identity text name, as judge_process judges
/// it: the origin the text names, or only its boot for the earlier form, so
/// that such a process is judged by what /proc shows of every namespace and
/// is unproven where this process does not see them all. Nothing for a text
/// of no such form.
std::optional<ProcessMark> birth_mark(pid_t pid, std::string_view birth_identity);

/// Whether the process an identity names is counted as this process counts
/// pids (counted_here): only then may its pid be signalled or its group
/// looked for.
bool numbered_here(std::string_view birth_identity);

/// The birth identity of pid, zombies included; nothing when it cannot be
/// read (for another process, where /proc numbers processes otherwise than
/// this process does).
std::optional<std::string> birth_identity(pid_t pid);

/// Up to five reads of birth_identity, 10 ms apart.
std::optional<std::string> birth_identity_with_retry(pid_t pid);

/// Every process of the process group pgid found in /proc (zombies included).
std::vector<ProcStat> group_members(pid_t pgid);

}  // namespace ravel::proc
