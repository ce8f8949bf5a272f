// What a process leaves on its names and records to be known by later (its
// pid, its start time and what both are counted in), and the one judgement
// of whether it has ended. A pid is counted in a pid namespace, a start time
// in a boot of one machine's kernel (and a time namespace): a process that
// shares neither with the judge may run on although the number names no
// process here, or another one. So a mark names its origin, and a process is
// taken for gone only where a proof holds: the judge counts pids as it did,
// or sees every process of that namespace (or of the whole kernel), or the
// mark's boot was an earlier one of this same machine. Anything else is
// unproven, and what it made stays.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravel {

/// What a process's pid and start time are counted in, each part a short
/// digest (8 lowercase hex digits), empty where unknown: the machine (its
/// machine id and host name), the boot of its kernel, its pid namespace and
/// its time namespace (which its start time is counted in).
struct PidOrigin {
    std::string machine;
    std::string boot;
    std::string pid_space;
    std::string time_space;

    /// The four parts in that order, 32 characters, "00000000" for a part
    /// unknown.
    std::string text() const;
    /// The origin text() made; none for any other text.
    static std::optional<PidOrigin> parse(std::string_view text);
    bool operator==(PidOrigin const&) const = default;
};

/// This process's origin, read once.
PidOrigin const& own_pid_origin();

/// Whether a pid and start of origin are counted as this process counts
/// them: the same boot, pid namespace and time namespace, all known, and a
/// /proc that numbers processes so. Only then may such a pid be signalled,
/// or its group looked for.
bool counted_here(PidOrigin const& origin);

/// The kernel's boot id (/proc/sys/kernel/random/boot_id), read once; empty
/// when unreadable.
std::string const& kernel_boot_id();
/// The digest PidOrigin::boot holds for a boot id.
std::string boot_digest(std::string_view boot_id);
/// The digests PidOrigin holds for a pid namespace and a time namespace, by
/// the device and inode that stat of /proc/<pid>/ns/pid (or ns/time) answers.
std::string pid_space_digest(std::uint64_t device, std::uint64_t inode);
std::string time_space_digest(std::uint64_t device, std::uint64_t inode);

/// The fields of /proc/<pid>/stat the judgements use.
struct ProcStat {
    pid_t pid = 0;
    char state = '?';              ///< 'R', 'S', 'D', 'Z', ...
    pid_t pgrp = 0;
    pid_t session = 0;
    std::uint64_t start_ticks = 0;  ///< start time after boot, in clock ticks

    bool zombie() const { return state == 'Z' || state == 'X' || state == 'x'; }
};

/// Whether the /proc this process reads numbers processes as its own pid
/// namespace does (a process in a pid namespace of its own that kept its
/// parent's /proc finds other processes there under its pids). Read once.
bool proc_shows_own_pids();

/// /proc/<pid>/stat read with one read and parsed after the last ')'; none
/// when it cannot be read, does not parse, names another pid, or /proc
/// numbers processes otherwise than this process does.
std::optional<ProcStat> read_proc_stat(pid_t pid);

/// This process's own start time in clock ticks after boot
/// (/proc/self/stat, which is this process whatever /proc numbers).
std::optional<std::uint64_t> own_start_ticks();

/// A process as a name or a record keeps it: its pid, its start time in
/// clock ticks after boot, and what both are counted in (the parts an
/// earlier form did not name left empty).
struct ProcessMark {
    pid_t pid = 0;
    std::uint64_t start_ticks = 0;
    PidOrigin origin;
};

/// This process's mark.
ProcessMark own_process_mark();

/// What the judgement of a mark found.
struct ProcessVerdict {
    enum class Kind {
        Running,   ///< the process runs (or cannot be told from one that does)
        Gone,      ///< no process of that pid and start runs, nor can again
        Replaced,  ///< its pid names another process now
        Unproven,  ///< no proof of its end holds here; why says what is missing
    };
    Kind kind = Kind::Unproven;
    std::string why;
    /// Gone with every process counted as it was: its boot is over, or no
    /// process is left in its pid namespace.
    bool namespace_gone = false;

    bool ended() const { return kind == Kind::Gone || kind == Kind::Replaced; }
};

/// What /proc shows of the processes beyond this process's own pid
/// namespace, read the first time a judgement needs it. One serves a batch
/// of judgements, so it is made after what they judge was listed: a process
/// that started after it was read is not in it.
class ProcessView {
public:
    /// One process as /proc shows it.
    struct Seen {
        pid_t pid = 0;           ///< as this process numbers it
        pid_t inner_pid = 0;     ///< in its own pid namespace
        std::string pid_space;   ///< as PidOrigin holds it; empty where it cannot be inspected
        std::string time_space;  ///< the same
    };

    /// Every process visible, and whether that is every process of the
    /// kernel; none where /proc numbers processes otherwise than this process.
    struct Listing {
        std::vector<Seen> processes;
        bool whole_kernel = false;
    };
    Listing const* listing();

private:
    bool read_ = false;
    std::optional<Listing> listing_;
};

/// Whether the process mark names has ended, by a proof that holds wherever
/// it ran; view serves a batch of judgements (one is made for this one
/// where none is given).
ProcessVerdict judge_process(ProcessMark const& mark, ProcessView* view = nullptr);

}  // namespace ravel
