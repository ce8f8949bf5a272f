// Kernel facts about one process on Linux, read from /proc: its state, its
// process group and its birth identity (boot id and start time in clock
// ticks). Nothing here changes a process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravel::proc {

/// The fields of /proc/<pid>/stat the ledger uses.
struct ProcStat {
    pid_t pid = 0;
    char state = '?';              ///< 'R', 'S', 'D', 'Z', ...
    pid_t pgrp = 0;
    pid_t session = 0;
    std::uint64_t start_ticks = 0;  ///< start time after boot, in clock ticks

    bool zombie() const { return state == 'Z' || state == 'X' || state == 'x'; }
};

/// Reads /proc/<pid>/stat with one read and parses it after the last ')'.
/// Nothing when the file cannot be read, does not parse, or names another pid.
std::optional<ProcStat> read_stat(pid_t pid);

/// The kernel's boot id (/proc/sys/kernel/random/boot_id), read once per
/// process; empty when unreadable.
std::string const& boot_id();

/// The birth identity text of a process: "proc-linux-start:{boot_id}:{ticks}".
/// Stable for the life of the process and never equal for two processes of
/// one boot that shared a pid, unless both started within the same clock tick.
std::string birth_identity_text(std::uint64_t start_ticks);

/// What a birth identity text names: the boot and the start time in clock
/// ticks after it.
struct BirthParts {
    std::string_view boot_id;
    std::uint64_t start_ticks = 0;
};
/// The parts of a text birth_identity_text made; nothing for any other text.
std::optional<BirthParts> parse_birth_identity(std::string_view text);

/// The birth identity of pid, zombies included; nothing when it cannot be read.
std::optional<std::string> birth_identity(pid_t pid);

/// Up to five reads of birth_identity, 10 ms apart.
std::optional<std::string> birth_identity_with_retry(pid_t pid);

/// Every process of the process group pgid found in /proc (zombies included).
std::vector<ProcStat> group_members(pid_t pgid);

}  // namespace ravel::proc
