#include "git/repository_programs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "core/text.h"
#include "core/unique_fd.h"
#include "git/git_runner.h"
#include "git/output_text.h"

namespace ravel::git {

namespace {

namespace fs = std::filesystem;

// A configuration file larger than this is left to git to read.
constexpr std::size_t kMaxConfigBytes = std::size_t{1} << 20;
// git's own limit on nested includes.
constexpr int kMaxIncludeDepth = 10;
// Files read in-process for one run, includes and submodules counted.
constexpr int kMaxConfigFiles = 64;
// The absorbed submodules' folders looked at for one run, and how deep.
constexpr int kMaxModuleFolders = 256;
constexpr int kMaxModuleDepth = 8;
// Files whose filter drivers git is asked to list for one run.
constexpr std::size_t kMaxFilesForGit = 4;

enum class ConfigRead { Missing, Read, Refused };

// Reads a configuration file when it is a regular file of a sensible size
// (a FIFO or a device is never waited on). Missing when nothing is there.
ConfigRead read_config_file(fs::path const& path, std::string& text) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? ConfigRead::Missing : ConfigRead::Refused;
    UniqueFd owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return ConfigRead::Refused;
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
    std::set<std::string> filters;
    bool transport = false;
    int files = 0;
    int module_folders = 0;
    std::vector<fs::path> for_git;  ///< top-level files whose filter drivers git lists

    void leave_to_git(fs::path const& top_file) {
        transport = true;
        for (auto const& f : for_git)
            if (f == top_file) return;
        for_git.push_back(top_file);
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

void scan_config_file(fs::path const& file, fs::path const& top_file, int depth, ConfigScan& scan) {
    if (depth > kMaxIncludeDepth) return;  // git refuses the configuration
    if (++scan.files > kMaxConfigFiles) return scan.leave_to_git(top_file);
    std::string text;
    switch (read_config_file(file, text)) {
    case ConfigRead::Missing: return;
    case ConfigRead::Refused: return scan.leave_to_git(top_file);
    case ConfigRead::Read: break;
    }
    std::vector<fs::path> includes;
    bool unfollowed = false;
    bool const parsed = ConfigText(text).read([&](std::string const& name, std::optional<std::string> const& value) {
        auto v = split_variable(name);
        if (!v) return;
        if (v->section == "filter" && v->subsection) scan.filters.emplace(*v->subsection);
        if (names_transport_program(*v, value)) scan.transport = true;
        bool const include = (v->section == "include" && !v->subsection) || (v->section == "includeif" && v->subsection);
        if (include && v->key == "path" && value) {
            if (auto target = include_target(*value, file))
                includes.push_back(std::move(*target));
            else
                unfollowed = true;
        }
    });
    if (!parsed || unfollowed) scan.leave_to_git(top_file);
    for (auto const& target : includes) scan_config_file(target, top_file, depth + 1, scan);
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

fs::path common_dir_of(fs::path const& git_dir) {
    std::string text;
    if (read_config_file(git_dir / "commondir", text) != ConfigRead::Read) return git_dir;
    fs::path named(std::string(trim(text)));
    if (named.empty()) return git_dir;
    return named.is_relative() ? git_dir / named : named;
}

void scan_submodules(fs::path const& modules, int depth, ConfigScan& scan);

// A repository's configuration, its worktree's and its absorbed submodules'.
void scan_repository(fs::path const& git_dir, int depth, ConfigScan& scan) {
    fs::path const common = common_dir_of(git_dir);
    scan_config_file(common / "config", common / "config", 0, scan);
    scan_config_file(git_dir / "config.worktree", git_dir / "config.worktree", 0, scan);
    scan_submodules(common / "modules", depth, scan);
}

// The absorbed submodules below a repository's "modules" folder (a name with
// slashes is a chain of folders).
void scan_submodules(fs::path const& modules, int depth, ConfigScan& scan) {
    if (depth > kMaxModuleDepth) return;
    DIR* d = ::opendir(modules.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        if (e->d_type != DT_DIR && e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) continue;
        names.emplace_back(name);
    }
    ::closedir(d);
    for (auto const& name : names) {
        if (++scan.module_folders > kMaxModuleFolders) return;
        fs::path const sub = modules / name;
        if (!folder_at(sub)) continue;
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

// The filter drivers git lists for a file it reads with its includes.
void filters_listed_by_git(fs::path const& dir, fs::path const& file, ConfigScan& scan) {
    std::vector<std::string> args = {"config", "--file", file.string(), "--includes", "--name-only", "-z",
                                     "--get-regexp", "^filter\\."};
    PreparedCommand cmd{"git", args, dir, {}};
    auto out = command_output_with_timeout(cmd, kGitDeadline, args);
    if (!out || !out->success()) return;
    for (auto record : split_nul(out->stdout_bytes)) {
        auto v = split_variable(record);
        if (v && v->section == "filter" && v->subsection) scan.filters.emplace(*v->subsection);
    }
}

}  // namespace

RepositoryPrograms repository_programs(fs::path const& dir, std::optional<fs::path> const& git_dir) {
    std::optional<fs::path> found;
    if (git_dir)
        found = git_dir->is_relative() && !dir.empty() ? dir / *git_dir : *git_dir;
    else
        found = discover_git_dir(dir.empty() ? fs::path(".") : dir);
    if (!found) return {};
    ConfigScan scan;
    scan_repository(*found, 0, scan);
    for (std::size_t i = 0; i < scan.for_git.size() && i < kMaxFilesForGit; ++i)
        filters_listed_by_git(dir, scan.for_git[i], scan);
    return RepositoryPrograms{{scan.filters.begin(), scan.filters.end()}, scan.transport};
}

}  // namespace ravel::git
