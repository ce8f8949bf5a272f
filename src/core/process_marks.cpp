#include "core/process_marks.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "core/sha256_text.h"
#include "core/text.h"

namespace ravel {

namespace {

constexpr std::size_t kPartSize = 8;
constexpr std::string_view kUnknownPart = "00000000";
// The inode of the kernel's first pid namespace, the one every process has
// a pid in (PROC_PID_INIT_INO).
constexpr ino_t kInitialPidSpace = 0xEFFFFFFCu;

// A small file read with a single read(2), so the kernel produces the text
// of one moment.
std::optional<std::string> read_once(char const* path, std::size_t max) {
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::nullopt;
    std::string buf(max, '\0');
    ssize_t n;
    do {
        n = ::read(fd, buf.data(), buf.size());
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

template <class T>
bool parse_number(std::string_view text, T& out) {
    if (text.empty()) return false;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && p == text.data() + text.size();
}

std::string part_digest(std::string_view text) { return sha256_text_hex(text).substr(0, kPartSize); }

// "pid 12 (comm) state ppid pgrp session ...": comm may hold blanks and
// parentheses, so the fields are counted after the last ')'.
std::optional<ProcStat> parse_stat(std::string_view text, std::optional<pid_t> expected_pid) {
    std::size_t const open = text.find(" (");
    std::size_t const close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    ProcStat st;
    if (!parse_number(text.substr(0, open), st.pid) || (expected_pid && st.pid != *expected_pid)) return std::nullopt;
    std::string_view const rest = text.substr(close + 1);
    // Field 3 onwards, separated by single blanks.
    std::string_view fields[20];
    std::size_t count = 0;
    std::size_t pos = 0;
    while (count < 20) {
        while (pos < rest.size() && rest[pos] == ' ') ++pos;
        if (pos >= rest.size()) break;
        std::size_t end = rest.find_first_of(" \n", pos);
        if (end == std::string_view::npos) end = rest.size();
        fields[count++] = rest.substr(pos, end - pos);
        pos = end;
    }
    // fields[0] is field 3 (state); field 22 (starttime) is fields[19].
    if (count < 20 || fields[0].size() != 1) return std::nullopt;
    st.state = fields[0][0];
    if (!parse_number(fields[2], st.pgrp) || !parse_number(fields[3], st.session) ||
        !parse_number(fields[19], st.start_ticks))
        return std::nullopt;
    return st;
}

// The pids of the "NSpid:" line of a status text, from the namespace of the
// /proc it was read in to the process's own.
std::vector<pid_t> namespace_pids(std::string_view status) {
    std::vector<pid_t> out;
    auto const at = status.find("\nNSpid:");
    if (at == std::string_view::npos) return out;
    std::string_view line = status.substr(at + 7);
    line = line.substr(0, line.find('\n'));
    while (!line.empty()) {
        auto const start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        auto const end = line.find_first_of(" \t");
        pid_t pid = 0;
        if (!parse_number(line.substr(0, end), pid)) return {};
        out.push_back(pid);
        line = end == std::string_view::npos ? std::string_view() : line.substr(end);
    }
    return out;
}

// The digests of the pid and time namespaces of the process whose /proc
// folder is dir ("self" or a pid), each empty where it cannot be inspected
// (another user's process, or one that may not be traced).
struct Spaces {
    std::string pid;
    std::string time;
};
Spaces spaces_of(std::string_view dir) {
    Spaces out;
    struct ::stat st {};
    if (::stat(fmt::format("/proc/{}/ns/pid", dir).c_str(), &st) == 0) out.pid = pid_space_digest(st.st_dev, st.st_ino);
    if (::stat(fmt::format("/proc/{}/ns/time", dir).c_str(), &st) == 0)
        out.time = time_space_digest(st.st_dev, st.st_ino);
    else if (errno == ENOENT && !out.pid.empty())
        out.time = part_digest("no time namespaces");  // a kernel without them counts every start alike
    return out;
}

// The machine: its id (as systemd and D-Bus keep it) with its host name, so
// two machines made from one image without a fresh id are told apart where
// their names differ. Unknown without an id.
std::string machine_digest() {
    for (char const* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        auto text = read_once(file, 128);
        if (!text) continue;
        std::string_view const id = trim(*text);
        if (id.empty() || id == "uninitialized") continue;
        struct ::utsname names {};
        if (::uname(&names) != 0) return {};
        return part_digest(fmt::format("machine {} host {}", id, names.nodename));
    }
    return {};
}

// What this process reads once about where it runs. A process never
// changes its own pid namespace, nor does a child forked from it.
struct OwnFacts {
    PidOrigin origin;
    bool proc_is_own = false;
    bool first_pid_space = false;  ///< the kernel's first pid namespace
};

OwnFacts read_own_facts() {
    OwnFacts facts;
    facts.origin.machine = machine_digest();
    if (!kernel_boot_id().empty()) facts.origin.boot = boot_digest(kernel_boot_id());
    auto spaces = spaces_of("self");
    facts.origin.pid_space = std::move(spaces.pid);
    facts.origin.time_space = std::move(spaces.time);
    struct ::stat st {};
    facts.first_pid_space = ::stat("/proc/self/ns/pid", &st) == 0 && st.st_ino == kInitialPidSpace;
    // A /proc of this pid namespace lists one pid for this process, the one
    // getpid() answers; one of an ancestor namespace lists its own first.
    if (auto status = read_once("/proc/self/status", 8192)) {
        auto const pids = namespace_pids(*status);
        facts.proc_is_own = pids.size() == 1 && pids.front() == ::getpid();
    }
    return facts;
}

OwnFacts const& own_facts() {
    static OwnFacts const facts = read_own_facts();
    return facts;
}

ProcessVerdict unproven(std::string why) { return {ProcessVerdict::Kind::Unproven, std::move(why)}; }

bool no_such_process(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A mark of this process's own boot and namespaces: its pid is judged as
// this process counts pids (a signal's answer, whatever /proc shows; its
// start, only where /proc numbers processes so too).
ProcessVerdict judge_here(ProcessMark const& mark) {
    using K = ProcessVerdict::Kind;
    if (no_such_process(mark.pid)) return {K::Gone, {}};
    if (!proc_shows_own_pids())
        return unproven("the /proc this process reads numbers the processes of another pid namespace");
    auto const st = read_proc_stat(mark.pid);
    if (!st) return no_such_process(mark.pid) ? ProcessVerdict{K::Gone, {}} : unproven("its process cannot be read");
    if (st->start_ticks != mark.start_ticks) return {K::Replaced, {}};
    if (st->zombie()) return {K::Gone, {}};
    return {K::Running, {}};
}

// A mark of this boot made in other namespaces, or in namespaces it does
// not name: judged by what /proc shows of them.
ProcessVerdict judge_in_view(ProcessMark const& mark, ProcessView& view) {
    using K = ProcessVerdict::Kind;
    auto const* listing = view.listing();
    if (!listing) return unproven("the /proc this process reads numbers the processes of another pid namespace");
    PidOrigin const& own = own_facts().origin;
    std::string const& space = mark.origin.pid_space;
    // Its start is counted as this process counts starts: its time
    // namespace is this one's, or, for a mark that names none, the one of
    // the process that has its pid.
    bool const counted_alike = !mark.origin.time_space.empty() && mark.origin.time_space == own.time_space;
    bool saw_space = false;
    bool saw_unknown = false;
    bool replaced = false;
    for (auto const& seen : listing->processes) {
        bool const known = !seen.pid_space.empty();
        bool const same = known && !space.empty() && seen.pid_space == space;
        saw_space = saw_space || same;
        saw_unknown = saw_unknown || !known;
        if (seen.inner_pid != mark.pid) continue;
        if (known && !space.empty() && !same) continue;  // that pid in another namespace
        // Its maker, perhaps: told apart by its start, where both count it alike.
        if (!known) return unproven("a process this one may not inspect has its pid in another pid namespace");
        bool const comparable = counted_alike || (mark.origin.time_space.empty() && !own.time_space.empty() &&
                                                  seen.time_space == own.time_space);
        if (!comparable) return unproven("a process with its pid counts its start in another time namespace");
        auto const st = read_proc_stat(seen.pid);
        if (!st) continue;  // ended since
        if (st->start_ticks == mark.start_ticks && !st->zombie()) return {K::Running, {}};
        replaced = true;
    }
    // Every process of a namespace below this one is in view, and every
    // process of the kernel from its first namespace.
    if (saw_space || listing->whole_kernel)
        return {replaced ? K::Replaced : K::Gone, {}, !saw_space && !saw_unknown && !space.empty()};
    if (space.empty()) return unproven("it names no pid namespace its pid was counted in (an earlier build's name)");
    return unproven("it was made in a pid namespace this process does not see");
}

}  // namespace

std::string PidOrigin::text() const {
    auto part = [](std::string const& p) { return p.size() == kPartSize ? std::string_view(p) : kUnknownPart; };
    return fmt::format("{}{}{}{}", part(machine), part(boot), part(pid_space), part(time_space));
}

std::optional<PidOrigin> PidOrigin::parse(std::string_view text) {
    if (text.size() != 4 * kPartSize) return std::nullopt;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    auto part = [&](std::size_t i) {
        std::string_view const p = text.substr(i * kPartSize, kPartSize);
        return p == kUnknownPart ? std::string() : std::string(p);
    };
    return PidOrigin{part(0), part(1), part(2), part(3)};
}

PidOrigin const& own_pid_origin() { return own_facts().origin; }

bool counted_here(PidOrigin const& origin) {
    PidOrigin const& own = own_pid_origin();
    return !own.boot.empty() && !own.pid_space.empty() && !own.time_space.empty() && origin.boot == own.boot &&
           origin.pid_space == own.pid_space && origin.time_space == own.time_space && proc_shows_own_pids();
}

std::string const& kernel_boot_id() {
    static std::string const id = [] {
        auto text = read_once("/proc/sys/kernel/random/boot_id", 128);
        return text ? std::string(trim(*text)) : std::string();
    }();
    return id;
}

std::string boot_digest(std::string_view boot_id) { return part_digest(fmt::format("boot {}", boot_id)); }

std::string pid_space_digest(std::uint64_t device, std::uint64_t inode) {
    return part_digest(fmt::format("pid namespace {}:{}", device, inode));
}

std::string time_space_digest(std::uint64_t device, std::uint64_t inode) {
    return part_digest(fmt::format("time namespace {}:{}", device, inode));
}

bool proc_shows_own_pids() { return own_facts().proc_is_own; }

std::optional<ProcStat> read_proc_stat(pid_t pid) {
    if (pid <= 0 || !proc_shows_own_pids()) return std::nullopt;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    auto text = read_once(path, 4096);
    if (!text) return std::nullopt;
    return parse_stat(*text, pid);
}

std::optional<std::uint64_t> own_start_ticks() {
    auto text = read_once("/proc/self/stat", 4096);
    if (!text) return std::nullopt;
    auto st = parse_stat(*text, std::nullopt);
    if (!st) return std::nullopt;
    return st->start_ticks;
}

ProcessMark own_process_mark() {
    // The pid and start of this process never change while it runs; a child
    // forked without a new program is another process, marked for itself.
    struct Cached {
        pid_t pid;
        std::uint64_t ticks;
    };
    static Cached const first{::getpid(), own_start_ticks().value_or(0)};
    pid_t const pid = ::getpid();
    std::uint64_t const ticks = pid == first.pid ? first.ticks : own_start_ticks().value_or(0);
    return ProcessMark{pid, ticks, own_pid_origin()};
}

ProcessView::Listing const* ProcessView::listing() {
    if (read_) return listing_ ? &*listing_ : nullptr;
    read_ = true;
    auto const& own = own_facts();
    if (!own.proc_is_own) return nullptr;
    Listing listing;
    // Other users' processes may be hidden from this one (hidepid): none of
    // them made what is this user's.
    listing.whole_kernel = own.first_pid_space;
    DIR* dir = ::opendir("/proc");
    if (!dir) return nullptr;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view const name(entry->d_name);
        Seen seen;
        if (name.empty() || name[0] < '1' || name[0] > '9' || !parse_number(name, seen.pid)) continue;
        auto const status = read_once(fmt::format("/proc/{}/status", seen.pid).c_str(), 8192);
        if (!status) continue;  // ended since the listing
        auto const pids = namespace_pids(*status);
        if (pids.empty()) continue;
        seen.inner_pid = pids.back();
        auto spaces = spaces_of(name);
        seen.time_space = std::move(spaces.time);
        // One pid is one of this pid namespace, whether or not the process
        // may be inspected.
        seen.pid_space = pids.size() == 1 ? own.origin.pid_space : std::move(spaces.pid);
        listing.processes.push_back(std::move(seen));
    }
    ::closedir(dir);
    listing_ = std::move(listing);
    return &*listing_;
}

ProcessVerdict judge_process(ProcessMark const& mark, ProcessView* view) {
    using K = ProcessVerdict::Kind;
    if (mark.pid <= 0) return {K::Gone, {}};
    PidOrigin const& own = own_pid_origin();
    PidOrigin const& origin = mark.origin;
    if (origin.boot.empty()) return unproven("it names no boot its start was counted in (an earlier build's name)");
    if (own.boot.empty()) return unproven("this process cannot read the boot it runs in");
    if (origin.boot != own.boot) {
        // A kernel of this machine that booted before this one runs no more.
        if (!origin.machine.empty() && origin.machine == own.machine) return {K::Gone, {}, true};
        return unproven("it was made in another boot, of another machine or of one it does not name");
    }
    if (!origin.pid_space.empty() && origin.pid_space == own.pid_space && !origin.time_space.empty() &&
        origin.time_space == own.time_space)
        return judge_here(mark);
    ProcessView local;
    return judge_in_view(mark, view ? *view : local);
}

}  // namespace ravel
