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

// Reads a small file with a single read(2), so the kernel produces the text
// of one moment.
std::optional<std::string> read_once(char const* path, std::size_t max) {
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_CLOEXEC);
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
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && p == text.data() + text.size();
}

std::optional<ProcStat> parse_stat(std::string_view text, pid_t expected_pid) {
    // "pid (comm) state ppid pgrp session ...": comm may hold blanks and
    // parentheses, so the fields start after the last ')'.
    std::size_t open = text.find(" (");
    std::size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    ProcStat st;
    if (!parse_number(text.substr(0, open), st.pid) || st.pid != expected_pid) return std::nullopt;
    std::string_view rest = text.substr(close + 1);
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

}  // namespace

std::optional<ProcStat> read_stat(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    auto text = read_once(path, 4096);
    if (!text) return std::nullopt;
    return parse_stat(*text, pid);
}

std::string const& boot_id() {
    static std::string const id = [] {
        auto text = read_once("/proc/sys/kernel/random/boot_id", 128);
        return text ? std::string(trim(*text)) : std::string();
    }();
    return id;
}

std::string birth_identity_text(std::uint64_t start_ticks) {
    return fmt::format("proc-linux-start:{}:{}", boot_id(), start_ticks);
}

std::optional<BirthParts> parse_birth_identity(std::string_view text) {
    constexpr std::string_view kPrefix = "proc-linux-start:";
    if (!text.starts_with(kPrefix)) return std::nullopt;
    text.remove_prefix(kPrefix.size());
    auto const colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    BirthParts parts{text.substr(0, colon), 0};
    if (!parse_number(text.substr(colon + 1), parts.start_ticks)) return std::nullopt;
    return parts;
}

std::optional<std::string> birth_identity(pid_t pid) {
    if (boot_id().empty()) return std::nullopt;
    auto st = read_stat(pid);
    if (!st) return std::nullopt;
    return birth_identity_text(st->start_ticks);
}

std::optional<std::string> birth_identity_with_retry(pid_t pid) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (auto id = birth_identity(pid)) return id;
    }
    return std::nullopt;
}

std::vector<ProcStat> group_members(pid_t pgid) {
    std::vector<ProcStat> out;
    if (pgid <= 0) return out;
    DIR* dir = ::opendir("/proc");
    if (!dir) return out;
    while (dirent* entry = ::readdir(dir)) {
        pid_t pid = 0;
        std::string_view name(entry->d_name);
        if (name.empty() || name[0] < '0' || name[0] > '9' || !parse_number(name, pid)) continue;
        auto st = read_stat(pid);
        if (st && st->pgrp == pgid) out.push_back(*st);
    }
    ::closedir(dir);
    return out;
}

}  // namespace ravel::proc
