/*
 * Turns a pid into a text that pins down one particular process, and takes such texts apart again.
 * birth_identity obtains the start ticks and birth_identity_text joins them with the boot id and
 * this process's own origin; birth_mark and numbered_here both go through parse_birth_identity. A
 * failed read or parse comes back as nullopt, false or an empty list, without a cause.
 */
#include "process/process_probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "core/text.h"

namespace ravel::proc {

namespace {

template <class T>
bool parse_number(std::string_view text, T& out) {
    // from_chars succeeds on a numeric prefix, so "12ab" is refused only by the check that p
    // reached the end.
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && p == text.data() + text.size();
}

}  // namespace

std::optional<ProcStat> read_stat(pid_t pid) { return read_proc_stat(pid); }

std::string const& boot_id() { return kernel_boot_id(); }

std::string birth_identity_text(std::uint64_t start_ticks) {
    return fmt::format("proc-linux-start:{}:{}:{}", boot_id(), start_ticks, own_pid_origin().text());
}

std::optional<BirthParts> parse_birth_identity(std::string_view text) {
    constexpr std::string_view kPrefix = "proc-linux-start:";
    if (!text.starts_with(kPrefix)) return std::nullopt;
    text.remove_prefix(kPrefix.size());
    // "{boot}:{ticks}:{origin}", or "{boot}:{ticks}" from an earlier build;
    // a boot id holds no colon.
    auto const colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    // boot_id is a view into the caller's text, so the parts must not outlive it.
    BirthParts parts{text.substr(0, colon), 0, std::nullopt};
    std::string_view rest = text.substr(colon + 1);
    // For "b:42:x" rest is "42:x": the origin is parsed from "x" and rest shrinks to "42".
    if (auto const second = rest.find(':'); second != std::string_view::npos) {
        parts.origin = PidOrigin::parse(rest.substr(second + 1));
        if (!parts.origin) return std::nullopt;
        rest = rest.substr(0, second);
    }
    if (!parse_number(rest, parts.start_ticks)) return std::nullopt;
    return parts;
}

std::optional<ProcessMark> birth_mark(pid_t pid, std::string_view birth_identity) {
    auto const parts = parse_birth_identity(birth_identity);
    if (!parts) return std::nullopt;
    ProcessMark mark{pid, parts->start_ticks, parts->origin.value_or(PidOrigin{})};
    if (!parts->origin) mark.origin.boot = boot_digest(parts->boot_id);
    return mark;
}

bool numbered_here(std::string_view birth_identity) {
    auto const parts = parse_birth_identity(birth_identity);
    return parts && parts->origin && counted_here(*parts->origin);
}

std::optional<std::string> birth_identity(pid_t pid) {
    // An empty boot id would give a text that parse_birth_identity refuses.
    if (boot_id().empty()) return std::nullopt;
    // This process is read as itself whatever /proc numbers.
    if (pid == ::getpid()) {
        auto const ticks = own_start_ticks();
        if (!ticks) return std::nullopt;
        return birth_identity_text(*ticks);
    }
    auto st = read_stat(pid);
    if (!st) return std::nullopt;
    return birth_identity_text(st->start_ticks);
}

std::optional<std::string> birth_identity_with_retry(pid_t pid) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        // No wait before the first attempt or after the last: a lasting failure costs about 40 ms.
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (auto id = birth_identity(pid)) return id;
    }
    return std::nullopt;
}

std::vector<ProcStat> group_members(pid_t pgid) {
    std::vector<ProcStat> out;
    if (pgid <= 0) return out;
    DIR* dir = ::opendir("/proc");
    // An empty result therefore does not prove that the group is empty.
    if (!dir) return out;
    while (dirent* entry = ::readdir(dir)) {
        pid_t pid = 0;
        std::string_view name(entry->d_name);
        // The digit test keeps out a name such as "-5", which parse_number accepts for a signed
        // pid_t.
        if (name.empty() || name[0] < '0' || name[0] > '9' || !parse_number(name, pid)) continue;
        auto st = read_stat(pid);
        // A process may end between the listing and this read; it is then skipped.
        if (st && st->pgrp == pgid) out.push_back(*st);
    }
    ::closedir(dir);
    return out;
}

}  // namespace ravel::proc
