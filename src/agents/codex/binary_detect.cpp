#include "agents/codex/binary_detect.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "agents/claude_code/child_environment.h"
#include "agents/codex/probe_run.h"
#include "core/app_paths.h"
#include "core/text.h"
#include "process/login_path.h"
#include "process/subprocess.h"
#include "process/version_text.h"

namespace ravel::agents::codex::binary_detect {

namespace fs = std::filesystem;

namespace {

bool path_has_metadata(fs::path const& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The first executable file named codex in the absolute directories of our
// PATH.
std::optional<fs::path> codex_on_own_path() {
    char const* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    return find_in_path("codex", path);
}

std::optional<fs::path> first_codex_candidate() {
    if (auto found = codex_on_own_path()) return found;
    if (auto found = locate_via_login_shell("codex")) return found;
    std::vector<fs::path> candidates;
    if (auto home = home_dir()) {
        candidates.push_back(*home / ".local/bin/codex");
        candidates.push_back(*home / ".npm-global/bin/codex");
        // nvm's Node installations, the newest version first.
        std::vector<fs::path> node_bins;
        append_child_bin_dirs(node_bins, *home / ".nvm/versions/node", "bin");
        for (auto const& bin : node_bins) candidates.push_back(bin / "codex");
    }
    candidates.emplace_back("/usr/local/bin/codex");
    candidates.emplace_back("/opt/homebrew/bin/codex");
    for (auto const& candidate : candidates)
        if (path_has_metadata(candidate)) return candidate;
    return std::nullopt;
}

// What tells one state of an executable file from another (a replaced or
// rewritten file differs in at least one of these), with the environment the
// version run inherits (an npm wrapper finds its interpreter through PATH).
struct FileIdentity {
    std::size_t environment = 0;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    bool operator==(FileIdentity const& other) const {
        return environment == other.environment && device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

std::optional<FileIdentity> identity_of(fs::path const& resolved) {
    struct stat st {};
    if (::stat(resolved.c_str(), &st) != 0) return std::nullopt;
    std::size_t environment = 0;
    for (std::string const& entry : claude_code::current_environment_list())
        environment = environment * 1099511628211u ^ std::hash<std::string>{}(entry);
    return FileIdentity{environment, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// The successful version runs of this process, by the executable's resolved
// path; an entry counts only while the file is the one that was run. A failed
// run is not kept, so the next start tries again.
class VersionCache {
public:
    std::optional<CodexStatus> find(fs::path const& resolved, FileIdentity const& identity) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(resolved);
        if (it == entries_.end() || !(it->second.identity == identity)) return std::nullopt;
        return it->second.status;
    }
    void store(fs::path const& resolved, FileIdentity const& identity, CodexStatus const& status) {
        std::lock_guard lock(mutex_);
        entries_.insert_or_assign(resolved, Entry{identity, status});
    }

private:
    struct Entry {
        FileIdentity identity;
        CodexStatus status;
    };
    std::mutex mutex_;
    std::map<fs::path, Entry> entries_;
};

VersionCache& version_cache() {
    static VersionCache cache;
    return cache;
}

}  // namespace

std::optional<std::string> parse_version_string(std::string_view text) { return parse_cli_version(text); }

std::optional<CodexStatus> validate_binary(std::string const& path, claude_code::ProbeEnvironment const& env) {
    if (!path_has_metadata(path)) return std::nullopt;
    // The identity is read before the run: a file replaced during it is run
    // again next time.
    std::error_code ec;
    fs::path const resolved = fs::canonical(path, ec);
    std::optional<FileIdentity> const identity = ec ? std::nullopt : identity_of(resolved);
    if (identity) {
        if (auto cached = version_cache().find(resolved, *identity)) {
            cached->binary_path = path;
            return cached;
        }
    }
    CodexProbeSpec spec;
    spec.program = path;
    spec.args = {"--version"};
    spec.capture_stdout = true;
    spec.log_prefix = "[codex version probe]";
    CodexProbeResult run = run_codex_probe(spec, env);
    if (run.ending != CodexProbeResult::Ending::Exited || !run.status.success()) return std::nullopt;
    CodexStatus status;
    status.version = std::string(trim(utf8_lossy(run.stdout_text)));
    status.parsed_version = parse_version_string(*status.version);
    status.binary_path = path;
    status.installed = true;
    if (identity) version_cache().store(resolved, *identity, status);
    return status;
}

std::optional<fs::path> find_codex_candidate() { return first_codex_candidate(); }

CodexStatus detect_codex(claude_code::ProbeEnvironment const& env) {
    auto candidate = first_codex_candidate();
    if (!candidate) return {};
    return validate_binary(utf8_lossy(candidate->native()), env).value_or(CodexStatus{});
}

}  // namespace ravel::agents::codex::binary_detect
