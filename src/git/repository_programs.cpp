#include "git/repository_programs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/text.h"
#include "core/unique_fd.h"
#include "git/file_times.h"
#include "git/git_runner.h"
#include "git/output_text.h"
#include "git/path_stamps.h"

namespace ravel::git {

namespace {

namespace fs = std::filesystem;

// A configuration file larger than this is left to git to read.
constexpr std::size_t kMaxConfigBytes = std::size_t{1} << 20;
// git's own limit on nested includes.
constexpr int kMaxIncludeDepth = 10;
// Bounds against crafted checkouts only: a repository with thousands of
// absorbed submodules stays far inside them. A reading that reaches one
// cannot name every program, and the guarded run is refused.
// Configuration files read for one run, over the repository, its
// submodules and what they include.
constexpr int kMaxConfigFiles = 1 << 15;
// The absorbed submodules' folders looked at for one run, and how deep (a
// name with slashes and a nested submodule each add folders).
constexpr int kMaxModuleFolders = 1 << 14;
constexpr int kMaxModuleDepth = 64;
// Files whose filter drivers git is asked to list for one run (one git run
// each).
constexpr std::size_t kMaxFilesForGit = 32;
// The readings kept for later runs: how many repositories, and how many
// stamped paths over all of them.
constexpr std::size_t kMaxKeptRepositories = 32;
constexpr std::size_t kMaxKeptStamps = std::size_t{1} << 16;

enum class ConfigRead { Missing, Read, Refused };

// Reads a configuration file when it is a regular file of a sensible size
// (a FIFO or a device is never waited on). Missing when nothing is there.
// What was found is stamped when stamps are given.
ConfigRead read_config_file(fs::path const& path, std::string& text, PathStamps* stamps = nullptr) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        bool const missing = errno == ENOENT || errno == ENOTDIR;
        if (stamps && missing) stamps->add_missing(path.string());
        if (stamps && !missing) stamps->add_unknown();
        return missing ? ConfigRead::Missing : ConfigRead::Refused;
    }
    UniqueFd owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        if (stamps) stamps->add_unknown();
        return ConfigRead::Refused;
    }
    if (stamps) stamps->add(path.string(), st);
    if (S_ISDIR(st.st_mode)) return ConfigRead::Missing;
    if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxConfigBytes) return ConfigRead::Refused;
    text.clear();
    char buf[8192];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return ConfigRead::Refused;
        if (r == 0) return ConfigRead::Read;
        text.append(buf, static_cast<std::size_t>(r));
        if (text.size() > kMaxConfigBytes) return ConfigRead::Refused;
    }
}

bool config_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool config_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool config_key_char(int c) { return config_alpha(c) || (c >= '0' && c <= '9') || c == '-'; }
char config_lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

// git's reading of a configuration file: each variable's full name (section
// and key lowercased, a quoted subsection as written) and its value (none for
// a bare key).
class ConfigText {
public:
    explicit ConfigText(std::string_view text) : text_(text) {}

    // Hands each variable to each in order; false where git refuses the text.
    template <class Each>
    bool read(Each&& each) {
        constexpr std::string_view kBom = "\xEF\xBB\xBF";
        if (!text_.empty() && text_.front() == kBom.front()) {
            if (!text_.starts_with(kBom)) return false;
            pos_ = kBom.size();
        }
        std::string stem;
        bool comment = false;
        for (;;) {
            int c = next();
            if (c == '\n') {
                if (eof_) return true;
                comment = false;
                continue;
            }
            if (comment || config_space(c)) continue;
            if (c == '#' || c == ';') {
                comment = true;
                continue;
            }
            if (c == '[') {
                stem.clear();
                if (!read_header(stem) || stem.empty()) return false;
                stem += '.';
                continue;
            }
            if (!config_alpha(c)) return false;
            std::string name = stem;
            name += config_lower(c);
            for (;;) {
                c = next();
                if (eof_ || !config_key_char(c)) break;
                name += config_lower(c);
            }
            while (c == ' ' || c == '\t') c = next();
            std::optional<std::string> value;
            if (c != '\n') {
                if (c != '=') return false;
                value = read_value();
                if (!value) return false;
            }
            each(name, value);
        }
    }

private:
    // The next character, a line end for "\r\n", and a line end past the end.
    int next() {
        if (pos_ >= text_.size()) {
            eof_ = true;
            return '\n';
        }
        int c = static_cast<unsigned char>(text_[pos_++]);
        if (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n') {
            ++pos_;
            return '\n';
        }
        return c;
    }

    // "[section]", "[section.sub]" (all lowercased) or "[section "sub"]".
    bool read_header(std::string& stem) {
        for (;;) {
            int c = next();
            if (eof_) return false;
            if (c == ']') return true;
            if (config_space(c)) return read_quoted_subsection(stem, c);
            if (!config_key_char(c) && c != '.') return false;
            stem += config_lower(c);
        }
    }

    bool read_quoted_subsection(std::string& stem, int c) {
        do {
            if (c == '\n') return false;
            c = next();
        } while (config_space(c));
        if (c != '"') return false;
        stem += '.';
        for (;;) {
            c = next();
            if (c == '\n') return false;
            if (c == '"') break;
            if (c == '\\') {
                c = next();
                if (c == '\n') return false;
            }
            stem += static_cast<char>(c);
        }
        return next() == ']';
    }

    std::optional<std::string> read_value() {
        bool quote = false;
        bool comment = false;
        std::size_t spaces = 0;
        std::string value;
        for (;;) {
            int c = next();
            if (c == '\n') {
                if (quote) return std::nullopt;
                return value;
            }
            if (comment) continue;
            if (config_space(c) && !quote) {
                if (!value.empty()) ++spaces;
                continue;
            }
            if (!quote && (c == ';' || c == '#')) {
                comment = true;
                continue;
            }
            value.append(spaces, ' ');
            spaces = 0;
            if (c == '\\') {
                c = next();
                switch (c) {
                case '\n': continue;
                case 't': c = '\t'; break;
                case 'b': c = '\b'; break;
                case 'n': c = '\n'; break;
                case '\\':
                case '"': break;
                default: return std::nullopt;
                }
                value += static_cast<char>(c);
                continue;
            }
            if (c == '"') {
                quote = !quote;
                continue;
            }
            value += static_cast<char>(c);
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    bool eof_ = false;
};

// A variable's name in its three parts; no subsection when the name has a
// single dot.
struct VariableName {
    std::string_view section;
    std::optional<std::string_view> subsection;
    std::string_view key;
};

std::optional<VariableName> split_variable(std::string_view name) {
    std::size_t const first = name.find('.');
    std::size_t const last = name.rfind('.');
    if (first == std::string_view::npos) return std::nullopt;
    VariableName v{name.substr(0, first), std::nullopt, name.substr(last + 1)};
    if (last != first) v.subsection = name.substr(first + 1, last - first - 1);
    return v;
}

// Whether a variable names a program or a policy a fetch would use.
bool names_transport_program(VariableName const& v, std::optional<std::string> const& value) {
    auto key_in = [&](std::initializer_list<std::string_view> keys) {
        for (auto k : keys)
            if (v.key == k) return true;
        return false;
    };
    if (v.section == "remote" && v.subsection) {
        if (key_in({"uploadpack", "receivepack", "vcs"})) return true;
        // "<helper>::<address>" runs a remote helper.
        return key_in({"url", "pushurl"}) && value && value->find("::") != std::string::npos;
    }
    if (v.section == "url") return v.subsection && key_in({"insteadof", "pushinsteadof"});
    if (v.section == "core") return !v.subsection && key_in({"sshcommand", "gitproxy", "askpass", "alternaterefscommand"});
    if (v.section == "credential") return v.key == "helper";
    if (v.section == "protocol") return v.key == "allow";
    return false;
}

struct ConfigScan {
    explicit ConfigScan(timespec began) : stamps(began) {}

    std::set<std::string> filters;
    bool transport = false;
    int files = 0;
    int module_folders = 0;
    std::vector<fs::path> for_git;        ///< files whose filter drivers git lists
    std::optional<std::string> unnamed;  ///< why not every program could be named
    PathStamps stamps;                    ///< every path the reading looked at

    void leave_to_git(fs::path const& file) {
        transport = true;
        for (auto const& f : for_git)
            if (f == file) return;
        for_git.push_back(file);
    }

    void give_up(std::string why) {
        if (!unnamed) unnamed = std::move(why);
    }
};

// Where an include's path leads: "~/" from the home folder, a relative path
// from the including file's folder; nothing where git's own expansion is
// needed ("~user/", "%(prefix)/") or impossible.
std::optional<fs::path> include_target(std::string const& value, fs::path const& including_file) {
    if (value.empty()) return std::nullopt;
    if (value.front() == '~') {
        if (value != "~" && !value.starts_with("~/")) return std::nullopt;
        char const* home = std::getenv("HOME");
        if (!home || !*home) return std::nullopt;
        return fs::path(home) / value.substr(value.size() > 1 ? 2 : 1);
    }
    if (value.starts_with("%(")) return std::nullopt;
    fs::path target(value);
    if (target.is_relative()) target = including_file.parent_path() / target;
    return target;
}

// Reads one file and what it includes. A file the parser cannot follow is
// listed by git on its own ("git config --file"), which weighs no "gitdir"
// condition: an include under a condition that only git can follow leaves
// the drivers unnamed.
void scan_config_file(fs::path const& file, int depth, ConfigScan& scan) {
    if (scan.unnamed) return;
    if (depth > kMaxIncludeDepth) return;  // git refuses the configuration
    std::string text;
    ConfigRead const read = read_config_file(file, text, &scan.stamps);
    if (read == ConfigRead::Missing) return;
    if (++scan.files > kMaxConfigFiles)
        return scan.give_up(fmt::format("more than {} configuration files", kMaxConfigFiles));
    if (read == ConfigRead::Refused) return scan.leave_to_git(file);
    std::vector<fs::path> includes;
    bool unfollowed = false;
    bool unfollowed_under_condition = false;
    bool const parsed = ConfigText(text).read([&](std::string const& name, std::optional<std::string> const& value) {
        auto v = split_variable(name);
        if (!v) return;
        if (v->section == "filter" && v->subsection) scan.filters.emplace(*v->subsection);
        if (names_transport_program(*v, value)) scan.transport = true;
        bool const conditional = v->section == "includeif" && v->subsection;
        bool const include = (v->section == "include" && !v->subsection) || conditional;
        if (include && v->key == "path" && value) {
            if (auto target = include_target(*value, file))
                includes.push_back(std::move(*target));
            else if (conditional)
                unfollowed_under_condition = true;
            else
                unfollowed = true;
        }
    });
    if (unfollowed_under_condition)
        return scan.give_up(fmt::format("{} includes a file under a condition through a path only git can expand",
                                        file.string()));
    if (!parsed || unfollowed) scan.leave_to_git(file);
    for (auto const& target : includes) scan_config_file(target, depth + 1, scan);
}

bool exists_at(fs::path const& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool folder_at(fs::path const& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What git takes for a repository folder: a HEAD, and objects and refs of
// its own or through a common folder.
bool git_folder(fs::path const& dir) {
    if (!exists_at(dir / "HEAD")) return false;
    return exists_at(dir / "commondir") || (folder_at(dir / "objects") && folder_at(dir / "refs"));
}

fs::path common_dir_of(fs::path const& git_dir, PathStamps& stamps) {
    std::string text;
    if (read_config_file(git_dir / "commondir", text, &stamps) != ConfigRead::Read) return git_dir;
    fs::path named(std::string(trim(text)));
    if (named.empty()) return git_dir;
    return named.is_relative() ? git_dir / named : named;
}

void scan_submodules(fs::path const& modules, int depth, ConfigScan& scan);

// A repository's configuration, its worktree's and its absorbed submodules'.
void scan_repository(fs::path const& git_dir, int depth, ConfigScan& scan) {
    fs::path const common = common_dir_of(git_dir, scan.stamps);
    scan_config_file(common / "config", 0, scan);
    scan_config_file(git_dir / "config.worktree", 0, scan);
    fs::path const modules = common / "modules";
    struct stat st {};
    if (scan.stamps.look(modules.string(), st) && S_ISDIR(st.st_mode)) scan_submodules(modules, depth, scan);
}

// The absorbed submodules below a repository's "modules" folder (a name with
// slashes is a chain of folders). Each folder looked at is stamped: its stat
// data change when an entry is added to it, removed or renamed.
void scan_submodules(fs::path const& modules, int depth, ConfigScan& scan) {
    if (scan.unnamed) return;
    if (depth > kMaxModuleDepth)
        return scan.give_up(fmt::format("absorbed submodule folders nested more than {} deep", kMaxModuleDepth));
    DIR* d = ::opendir(modules.c_str());
    if (!d) {
        if (errno == ENOENT || errno == ENOTDIR) return;
        return scan.give_up(fmt::format("could not list {}: {}", modules.string(), os_error_text(errno)));
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) break;
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        if (e->d_type != DT_DIR && e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) continue;
        names.emplace_back(name);
    }
    int const listing_error = errno;
    ::closedir(d);
    if (listing_error != 0)
        return scan.give_up(fmt::format("could not list {}: {}", modules.string(), os_error_text(listing_error)));
    for (auto const& name : names) {
        if (scan.unnamed) return;
        if (++scan.module_folders > kMaxModuleFolders)
            return scan.give_up(fmt::format("more than {} absorbed submodule folders", kMaxModuleFolders));
        fs::path const sub = modules / name;
        struct stat st {};
        if (!scan.stamps.look(sub.string(), st) || !S_ISDIR(st.st_mode)) continue;
        if (git_folder(sub))
            scan_repository(sub, depth + 1, scan);
        else
            scan_submodules(sub, depth + 1, scan);
    }
}

std::optional<fs::path> linked_git_dir(fs::path const& git_file) {
    std::string text;
    if (read_config_file(git_file, text) != ConfigRead::Read) return std::nullopt;
    std::string_view line = trim(text);
    if (auto nl = line.find('\n'); nl != std::string_view::npos) line = trim(line.substr(0, nl));
    if (!line.starts_with("gitdir:")) return std::nullopt;
    fs::path target(std::string(trim(line.substr(7))));
    if (target.empty()) return std::nullopt;
    return target.is_relative() ? git_file.parent_path() / target : target;
}

// The repository folder git finds from dir: a ".git" folder or file in dir
// or above it, or dir (or a folder above it) being a repository folder.
std::optional<fs::path> discover_git_dir(fs::path const& dir) {
    std::error_code ec;
    fs::path at = dir.is_absolute() ? dir : fs::absolute(dir, ec);
    if (ec) return std::nullopt;
    at = at.lexically_normal();
    if (!at.has_filename() && at.has_parent_path() && at != at.root_path()) at = at.parent_path();
    for (;;) {
        fs::path const dot_git = at / ".git";
        struct stat st {};
        if (::stat(dot_git.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode) && git_folder(dot_git)) return dot_git;
            if (S_ISREG(st.st_mode)) return linked_git_dir(dot_git);
        }
        if (git_folder(at)) return at;
        if (at == at.root_path() || !at.has_parent_path()) return std::nullopt;
        fs::path parent = at.parent_path();
        if (parent == at) return std::nullopt;
        at = std::move(parent);
    }
}

// The filter drivers git lists for a file it reads with its includes. A
// listing git could not give leaves the drivers unnamed.
void filters_listed_by_git(fs::path const& dir, fs::path const& file, ConfigScan& scan) {
    std::vector<std::string> args = {"config", "--file", file.string(), "--includes", "--name-only", "-z",
                                     "--get-regexp", "^filter\\."};
    PreparedCommand cmd{"git", args, dir, {}};
    auto out = command_output_with_timeout(cmd, kGitDeadline, args);
    auto failed = [&](std::string const& why) {
        scan.give_up(fmt::format("git could not list the filter drivers of {}: {}", file.string(), why));
    };
    if (!out) return failed(out.error().message());
    // git answers 1, silently, when no variable matches.
    bool const none = out->code == 1 && out->stdout_bytes.empty() && out->stderr_bytes.empty();
    if (none) return;
    if (!out->success()) {
        std::string why(trim(utf8_lossy(out->stderr_bytes)));
        std::replace(why.begin(), why.end(), '\n', ' ');
        if (why.empty())
            why = out->code ? fmt::format("exit status {}", *out->code) : fmt::format("signal {}", out->signal.value_or(0));
        return failed(why);
    }
    for (auto record : split_nul(out->stdout_bytes)) {
        auto v = split_variable(record);
        if (v && v->section == "filter" && v->subsection) scan.filters.emplace(*v->subsection);
    }
}

// A reading of one repository's files kept for later runs, and what it
// named.
struct KeptReading {
    std::string key;
    RepositoryPrograms programs;
    PathStamps stamps;
};

// The readings kept for the repositories read last, the most recent last.
// Process-wide by design: every git run of the application goes through the
// one runner, which has no state of its own to keep them in. The mutex is a
// leaf held for one look-up or one insertion, never across a file's reading.
class KeptReadings {
public:
    std::shared_ptr<KeptReading const> find(std::string const& key) {
        std::scoped_lock lock(mutex_);
        for (auto it = kept_.begin(); it != kept_.end(); ++it)
            if ((*it)->key == key) {
                auto found = *it;
                kept_.erase(it);
                kept_.push_back(found);
                return found;
            }
        return nullptr;
    }

    void keep(std::shared_ptr<KeptReading const> reading) {
        if (reading->stamps.size() > kMaxKeptStamps) return;
        std::scoped_lock lock(mutex_);
        forget_locked(reading->key);
        stamps_ += reading->stamps.size();
        kept_.push_back(std::move(reading));
        while (kept_.size() > kMaxKeptRepositories || stamps_ > kMaxKeptStamps) {
            stamps_ -= kept_.front()->stamps.size();
            kept_.erase(kept_.begin());
        }
    }

    void forget(std::string const& key) {
        std::scoped_lock lock(mutex_);
        forget_locked(key);
    }

private:
    void forget_locked(std::string const& key) {
        for (auto it = kept_.begin(); it != kept_.end(); ++it)
            if ((*it)->key == key) {
                stamps_ -= (*it)->stamps.size();
                kept_.erase(it);
                return;
            }
    }

    std::mutex mutex_;
    std::vector<std::shared_ptr<KeptReading const>> kept_;
    std::size_t stamps_ = 0;
};

KeptReadings& kept_readings() {
    static KeptReadings kept;
    return kept;
}

// What the repository's files name, read afresh.
std::shared_ptr<KeptReading> read_repository(fs::path const& dir, fs::path const& git_dir, std::string key) {
    ConfigScan scan(file_system_now());
    scan_repository(git_dir, 0, scan);
    if (!scan.unnamed && scan.for_git.size() > kMaxFilesForGit)
        scan.give_up(fmt::format("more than {} configuration files only git can read", kMaxFilesForGit));
    for (std::size_t i = 0; i < scan.for_git.size() && !scan.unnamed; ++i)
        filters_listed_by_git(dir, scan.for_git[i], scan);
    // What git listed may come from files this reading did not stamp.
    if (!scan.for_git.empty()) scan.stamps.add_unknown();
    scan.stamps.finish();
    RepositoryPrograms programs{{scan.filters.begin(), scan.filters.end()}, scan.transport, std::move(scan.unnamed)};
    return std::make_shared<KeptReading>(KeptReading{std::move(key), std::move(programs), std::move(scan.stamps)});
}

}  // namespace

RepositoryPrograms repository_programs(fs::path const& dir, std::optional<fs::path> const& git_dir) {
    std::optional<fs::path> found;
    if (git_dir)
        found = git_dir->is_relative() && !dir.empty() ? dir / *git_dir : *git_dir;
    else
        found = discover_git_dir(dir.empty() ? fs::path(".") : dir);
    if (!found) return {};
    // An include through "~/" reads from the home folder of the moment.
    char const* home = std::getenv("HOME");
    std::string key = found->string() + '\0' + (home ? home : "");
    auto& kept = kept_readings();
    if (auto reading = kept.find(key)) {
        if (reading->stamps.still_hold()) return reading->programs;
        kept.forget(key);
    }
    auto reading = read_repository(dir, *found, std::move(key));
    RepositoryPrograms programs = reading->programs;
    if (programs.unnamed)
        spdlog::warn("[git] the programs named by the configuration of {} could not all be read: {}", found->string(),
                     *programs.unnamed);
    // A reading that stopped at a bound stops there again while what it
    // looked at is unchanged.
    if (reading->stamps.keepable()) kept.keep(std::move(reading));
    return programs;
}

}  // namespace ravel::git
