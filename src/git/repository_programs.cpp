#include "git/repository_programs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/text.h"
#include "core/unique_fd.h"
#include "git/file_times.h"
#include "git/git_runner.h"
#include "git/index_paths.h"
#include "git/output_text.h"
#include "git/path_stamps.h"
#include "git/git_read.h"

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
// Repositories whose configuration git is asked to list for one run (one
// git run each).
constexpr std::size_t kMaxFilesForGit = 32;
// An index larger than this (a checkout of millions of files) is not read
// for its submodules.
constexpr std::size_t kMaxIndexBytes = std::size_t{1} << 28;
// The readings kept for later runs: how many repositories, and how many
// stamped paths over all of them.
constexpr std::size_t kMaxKeptRepositories = 32;
constexpr std::size_t kMaxKeptStamps = std::size_t{1} << 16;

enum class ConfigRead { Missing, Read, Refused, NotRegular };

enum class Opened { Missing, Open, Failed };

// Opens a file of the repository for reading, never waiting on a FIFO, with
// its stat data in st; what was found is stamped when stamps are given.
Opened open_stamped(fs::path const& path, UniqueFd& fd, struct stat& st, PathStamps* stamps) {
    fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) {
        bool const missing = errno == ENOENT || errno == ENOTDIR;
        if (stamps && missing) stamps->add_missing(path.string());
        if (stamps && !missing) stamps->add_unknown();
        return missing ? Opened::Missing : Opened::Failed;
    }
    if (::fstat(fd.get(), &st) != 0) {
        if (stamps) stamps->add_unknown();
        return Opened::Failed;
    }
    if (stamps) stamps->add(path.string(), st);
    return Opened::Open;
}

// Reads a configuration file when it is a regular file of a sensible size
// (a FIFO or a device is never waited on: NotRegular). Missing when nothing
// is there. What was found is stamped when stamps are given.
ConfigRead read_config_file(fs::path const& path, std::string& text, PathStamps* stamps = nullptr,
                            std::size_t max_bytes = kMaxConfigBytes) {
    UniqueFd owned;
    struct stat st {};
    switch (open_stamped(path, owned, st, stamps)) {
    case Opened::Missing: return ConfigRead::Missing;
    case Opened::Failed: return ConfigRead::Refused;
    case Opened::Open: break;
    }
    int const fd = owned.get();
    if (S_ISDIR(st.st_mode)) return ConfigRead::Missing;
    if (!S_ISREG(st.st_mode)) return ConfigRead::NotRegular;
    if (static_cast<std::size_t>(st.st_size) > max_bytes) return ConfigRead::Refused;
    text.clear();
    text.reserve(static_cast<std::size_t>(st.st_size));
    char buf[16384];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return ConfigRead::Refused;
        if (r == 0) return ConfigRead::Read;
        text.append(buf, static_cast<std::size_t>(r));
        if (text.size() > max_bytes) return ConfigRead::Refused;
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

// What a repository's own files say about where git finds its checkout's
// files: its configured worktree and the size of its object ids.
struct RepositoryFacts {
    std::optional<std::string> worktree;  ///< core.worktree as written (relative to the repository folder)
    bool sha256 = false;                  ///< extensions.objectFormat = sha256
};

struct ConfigScan {
    explicit ConfigScan(timespec began) : stamps(began) {}

    std::set<std::string> filters;
    std::set<std::string> merge_drivers;
    bool transport = false;
    int checkouts = 0;                    ///< submodule checkouts looked into
    RepositoryFacts* facts = nullptr;     ///< of the repository whose files are being read
    fs::path const* repository = nullptr; ///< the folder of the repository whose files are being read
    std::map<std::string, RepositoryFacts> repositories;  ///< the repository folders whose files were read
    std::set<std::string> looked_into;   ///< the submodule checkouts looked into
    int files = 0;
    int module_folders = 0;
    std::vector<fs::path> for_git;        ///< repository folders whose configuration git lists
    std::optional<std::string> unnamed;  ///< why not every program could be named
    PathStamps stamps;                    ///< every path the reading looked at

    // A file of the repository being read that only git can follow: git
    // lists that repository's whole configuration.
    void leave_to_git() {
        transport = true;
        if (!repository) return give_up("a configuration file only git can read outside a repository");
        for (auto const& f : for_git)
            if (f == *repository) return;
        for_git.push_back(*repository);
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

// Reads one file and what it includes. Where the parser cannot follow a file
// (too large, malformed, an include through a path only git expands, under a
// condition or not), git lists the repository's whole configuration as the
// real run reads it, each condition weighed. A file that is not a regular
// file (git would wait on a pipe, read a device without end) leaves the
// drivers unnamed at once.
void scan_config_file(fs::path const& file, int depth, ConfigScan& scan) {
    if (scan.unnamed) return;
    if (depth > kMaxIncludeDepth) return;  // git refuses the configuration
    std::string text;
    ConfigRead const read = read_config_file(file, text, &scan.stamps);
    if (read == ConfigRead::Missing) return;
    if (++scan.files > kMaxConfigFiles)
        return scan.give_up(fmt::format("more than {} configuration files", kMaxConfigFiles));
    if (read == ConfigRead::NotRegular) return scan.give_up(fmt::format("{} is not a regular file", file.string()));
    if (read == ConfigRead::Refused) return scan.leave_to_git();
    std::vector<fs::path> includes;
    bool unfollowed = false;
    bool const parsed = ConfigText(text).read([&](std::string const& name, std::optional<std::string> const& value) {
        auto v = split_variable(name);
        if (!v) return;
        if (v->section == "filter" && v->subsection) scan.filters.emplace(*v->subsection);
        if (v->section == "merge" && v->subsection) scan.merge_drivers.emplace(*v->subsection);
        if (names_transport_program(*v, value)) scan.transport = true;
        if (scan.facts && value && !v->subsection) {
            if (v->section == "core" && v->key == "worktree") scan.facts->worktree = *value;
            if (v->section == "extensions" && v->key == "objectformat") scan.facts->sha256 = *value == "sha256";
        }
        bool const conditional = v->section == "includeif" && v->subsection;
        bool const include = (v->section == "include" && !v->subsection) || conditional;
        if (include && v->key == "path" && value) {
            if (auto target = include_target(*value, file))
                includes.push_back(std::move(*target));
            else
                unfollowed = true;
        }
    });
    if (!parsed || unfollowed) scan.leave_to_git();
    for (auto const& target : includes) scan_config_file(target, depth + 1, scan);
}

// A link or file HEAD as git accepts it: a link into "refs/", a symbolic
// reference into "refs/" or a detached commit id (a dangling link included).
bool valid_head(fs::path const& head) {
    struct stat st {};
    if (::lstat(head.c_str(), &st) != 0) return false;
    char buf[256];
    if (S_ISLNK(st.st_mode)) {
        ssize_t const n = ::readlink(head.c_str(), buf, sizeof buf - 1);
        return n >= 5 && std::string_view(buf, static_cast<std::size_t>(n)).starts_with("refs/");
    }
    int fd = ::open(head.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    UniqueFd owned(fd);
    std::size_t len = 0;
    while (len < sizeof buf - 1) {
        ssize_t const r = ::read(fd, buf + len, sizeof buf - 1 - len);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) break;
        len += static_cast<std::size_t>(r);
    }
    std::string_view text(buf, len);
    text = text.substr(0, text.find('\0'));
    if (text.starts_with("ref:")) {
        std::string_view ref = text.substr(4);
        while (!ref.empty() && std::isspace(static_cast<unsigned char>(ref.front()))) ref.remove_prefix(1);
        if (ref.starts_with("refs/")) return true;
    }
    constexpr std::size_t kHexDigits = 40;
    if (text.size() < kHexDigits) return false;
    return std::all_of(text.begin(), text.begin() + kHexDigits,
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// The text of a "commondir" or ".git" file with the line ends at its end
// removed, nothing else (a trailing space is part of the path).
std::string_view without_final_line_ends(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// A path git reads from a file: as a C string, up to its first NUL.
std::string_view up_to_nul(std::string_view text) { return text.substr(0, text.find('\0')); }

// The folder a repository folder shares its objects and references with:
// what its "commondir" names, relative to the repository folder, or the
// folder itself where there is no such file or it names nothing. Nothing
// where git would refuse the file (empty, not a regular file, unreadable)
// or the path is longer than a path can be.
std::optional<fs::path> common_dir_of(fs::path const& git_dir, PathStamps* stamps = nullptr) {
    // git reads the file whole; one this large is refused rather than read.
    constexpr std::size_t kMaxCommonDirBytes = std::size_t{64} << 20;
    UniqueFd owned;
    struct stat st {};
    switch (open_stamped(git_dir / "commondir", owned, st, stamps)) {
    case Opened::Missing: return git_dir;
    case Opened::Failed: return std::nullopt;
    case Opened::Open: break;
    }
    int const fd = owned.get();
    if (!S_ISREG(st.st_mode) || st.st_size == 0 || static_cast<std::size_t>(st.st_size) > kMaxCommonDirBytes)
        return std::nullopt;
    // git takes the bytes up to a NUL or, without one, all of them but the
    // line ends at the end. Only a path's worth is kept: past it, anything
    // but a line end makes the path longer than a path can be.
    constexpr std::size_t kMaxPathBytes = PATH_MAX;
    std::string head;
    std::size_t total = 0;
    bool at_nul = false;
    char buf[16384];
    while (!at_nul) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return std::nullopt;
        if (r == 0) break;
        std::string_view piece(buf, static_cast<std::size_t>(r));
        if (auto nul = piece.find('\0'); nul != std::string_view::npos) {
            piece = piece.substr(0, nul);
            at_nul = true;
        }
        if (total + piece.size() > kMaxCommonDirBytes) return std::nullopt;
        std::size_t const kept = std::min(piece.size(), kMaxPathBytes + 1 - head.size());
        head.append(piece.substr(0, kept));
        if (piece.substr(kept).find_first_not_of("\r\n") != std::string_view::npos) return std::nullopt;
        total += piece.size();
    }
    std::string_view const path = at_nul ? std::string_view(head) : without_final_line_ends(head);
    if (at_nul ? total > kMaxPathBytes : path.size() > kMaxPathBytes) return std::nullopt;
    if (path.empty()) return git_dir;
    fs::path common{std::string(path)};
    return common.is_relative() ? git_dir / common : common;
}

// What git takes for a repository folder: a valid HEAD, and objects and refs
// of its own or through its common folder. A "commondir" git cannot read
// stops git there, and the reading of the folder refuses the run.
bool git_folder(fs::path const& dir) {
    if (!valid_head(dir / "HEAD")) return false;
    auto const read_common = common_dir_of(dir);
    if (!read_common) return true;
    fs::path const& common = *read_common;
    return ::access((common / "objects").c_str(), X_OK) == 0 && ::access((common / "refs").c_str(), X_OK) == 0;
}

// The folder a ".git" file names ("gitdir: " and a path, relative to the
// file's folder), as git reads it: the line ends at the end removed, at least
// one byte left after "gitdir: ", and the path taken up to a NUL, so an empty
// one names the file's own folder; nothing where git would refuse the file.
std::optional<fs::path> linked_git_dir(fs::path const& git_file, PathStamps* stamps = nullptr) {
    std::string bytes;
    if (read_config_file(git_file, bytes, stamps) != ConfigRead::Read) return std::nullopt;
    std::string_view const text = without_final_line_ends(bytes);
    constexpr std::string_view kPrefix = "gitdir: ";
    if (!text.starts_with(kPrefix) || text.size() == kPrefix.size()) return std::nullopt;
    fs::path target{std::string(up_to_nul(text.substr(kPrefix.size())))};
    if (target.empty()) return git_file.parent_path();
    return target.is_relative() ? git_file.parent_path() / target : target;
}

void scan_submodules(fs::path const& modules, int depth, ConfigScan& scan);

// A repository's configuration, its worktree's and its absorbed submodules',
// each repository once; what its files say about its checkout.
RepositoryFacts scan_repository(fs::path const& git_dir, int depth, ConfigScan& scan) {
    auto [known, fresh] = scan.repositories.try_emplace(git_dir.string());
    if (!fresh) return known->second;
    RepositoryFacts facts;
    auto const read_common = common_dir_of(git_dir, &scan.stamps);
    if (!read_common) {
        scan.give_up(fmt::format("could not read {} as git reads it", (git_dir / "commondir").string()));
        return facts;
    }
    fs::path const& common = *read_common;
    RepositoryFacts* const outer = std::exchange(scan.facts, &facts);
    fs::path const* const outer_repository = std::exchange(scan.repository, &git_dir);
    scan_config_file(common / "config", 0, scan);
    scan_config_file(git_dir / "config.worktree", 0, scan);
    scan.facts = outer;
    scan.repository = outer_repository;
    fs::path const modules = common / "modules";
    struct stat st {};
    if (scan.stamps.look(modules.string(), st) && S_ISDIR(st.st_mode)) scan_submodules(modules, depth, scan);
    known->second = facts;
    return facts;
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

// Reads an index file into bytes; false (and why given up) where it could not.
bool read_index_file(fs::path const& file, std::string& bytes, ConfigScan& scan) {
    switch (read_config_file(file, bytes, &scan.stamps, kMaxIndexBytes)) {
    case ConfigRead::Read: return true;
    case ConfigRead::Missing: return false;
    case ConfigRead::Refused:
    case ConfigRead::NotRegular: break;
    }
    scan.give_up(fmt::format("could not read the index {}", file.string()));
    return false;
}

// Whether git reads past the header of an index file of these bytes: its
// signature, a version it knows and room for the checksum.
bool index_header_git_reads(std::string_view bytes) {
    if (bytes.size() < 12 + 20 || !bytes.starts_with("DIRC")) return false;
    std::uint32_t version = 0;
    for (std::size_t i = 4; i < 8; ++i) version = (version << 8) | static_cast<unsigned char>(bytes[i]);
    return version >= 2 && version <= 4;
}

// The submodule entries of a repository's index (a split index's shared
// part included), in either size of object id.
std::vector<std::string> gitlinks_of_index(fs::path const& git_dir, fs::path const& index, bool sha256,
                                           ConfigScan& scan) {
    std::string bytes;
    if (!read_index_file(index, bytes, scan)) return {};
    auto parse = [&](std::string_view b) {
        auto links = index_gitlinks(b, sha256 ? 32 : 20);
        return links ? links : index_gitlinks(b, sha256 ? 20 : 32);
    };
    auto links = parse(bytes);
    if (!links) {
        // An index git refuses at its header holds nothing git looks into.
        if (!index_header_git_reads(bytes)) return {};
        scan.give_up(fmt::format("could not read the submodules of the index {}", index.string()));
        return {};
    }
    if (!links->shared_index) return std::move(links->paths);
    if (links->unnamed) {
        scan.give_up(fmt::format("the split index {} changes a submodule entry of its shared index", index.string()));
        return {};
    }
    std::string shared;
    fs::path const shared_file = git_dir / ("sharedindex." + *links->shared_index);
    if (!read_index_file(shared_file, shared, scan)) {
        scan.give_up(fmt::format("could not read the shared index {}", shared_file.string()));
        return {};
    }
    auto base = parse(shared);
    if (!base) {
        scan.give_up(fmt::format("could not read the submodules of the shared index {}", shared_file.string()));
        return {};
    }
    // An entry the split index deletes may be listed: one more checkout
    // looked into changes nothing git runs.
    links->paths.insert(links->paths.end(), base->paths.begin(), base->paths.end());
    return std::move(links->paths);
}

// A repository and the checkouts of the submodules its index holds, as git
// looks into them when it compares a checkout with its index: each
// submodule's ".git" (a folder, or a file naming one) in each folder the
// checkout may stand in (the top git found, the configured worktree), and
// their own submodules in turn.
void scan_checkout(fs::path const& git_dir, std::vector<fs::path> tops, std::vector<fs::path> const& indexes,
                   int depth, ConfigScan& scan) {
    if (scan.unnamed) return;
    if (depth > kMaxModuleDepth)
        return scan.give_up(fmt::format("submodule checkouts nested more than {} deep", kMaxModuleDepth));
    RepositoryFacts const facts = scan_repository(git_dir, depth, scan);
    if (facts.worktree && !facts.worktree->empty()) {
        fs::path const worktree(*facts.worktree);
        tops.push_back(worktree.is_relative() ? git_dir / worktree : worktree);
    }
    std::vector<std::string> gitlinks;
    for (auto const& index : indexes) {
        auto more = gitlinks_of_index(git_dir, index, facts.sha256, scan);
        gitlinks.insert(gitlinks.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    for (auto const& top : tops)
        for (auto const& link : gitlinks) {
            if (scan.unnamed) return;
            fs::path const checkout = top / link;
            if (!scan.looked_into.insert(checkout.string()).second) continue;
            if (++scan.checkouts > kMaxModuleFolders)
                return scan.give_up(fmt::format("more than {} submodule checkouts", kMaxModuleFolders));
            fs::path const dot_git = checkout / ".git";
            struct stat st {};
            if (!scan.stamps.look(dot_git.string(), st)) continue;
            std::optional<fs::path> sub = dot_git;
            if (S_ISREG(st.st_mode)) sub = linked_git_dir(dot_git, &scan.stamps);
            if (sub) scan_checkout(*sub, {checkout}, {*sub / "index"}, depth + 1, scan);
        }
}

// What git finds from a folder: the repository folder and the top of its
// checkout (none for a bare repository); or nothing, and then the ".git" file
// the search ended at when that file could not be read for a folder.
struct Discovery {
    std::optional<fs::path> git_dir;
    std::optional<fs::path> top;
    std::optional<fs::path> unread_git_file;
};

// The repository git finds from dir: from the folder as the file system
// resolves it (git works from its physical working directory), a ".git"
// folder or file in it or above it, or the folder (or one above it) being a
// repository folder. A ".git" file git would refuse ends the search, as it
// ends git's.
Discovery discover_git_dir(fs::path const& dir) {
    std::error_code ec;
    fs::path at = fs::canonical(dir, ec);
    if (ec) return {};
    for (;;) {
        fs::path const dot_git = at / ".git";
        struct stat st {};
        if (::stat(dot_git.c_str(), &st) == 0) {
            if (S_ISREG(st.st_mode)) {
                auto linked = linked_git_dir(dot_git);
                if (!linked) return {std::nullopt, std::nullopt, dot_git};
                return {std::move(linked), at, std::nullopt};
            }
            if (git_folder(dot_git)) return {dot_git, at, std::nullopt};
        }
        if (git_folder(at)) return {at, std::nullopt, std::nullopt};
        if (at == at.root_path() || !at.has_parent_path()) return {};
        fs::path parent = at.parent_path();
        if (parent == at) return {};
        at = std::move(parent);
    }
}

// The filter and merge drivers of a repository's own configuration as git
// lists it whole for the repository folder (its files and what they include,
// each condition, "hasconfig:", "onbranch:" and "gitdir:" among them,
// weighed as a run in that repository weighs it); the user's and the
// system's files are left out by their scope. Listing the configuration
// starts nothing it names (no pager on a pipe, no hook, monitor or helper),
// and runs under the runner's deadline. A listing git could not give (or
// one past the bound of every read) leaves the drivers unnamed.
void configuration_listed_by_git(fs::path const& git_dir, ConfigScan& scan) {
    std::vector<std::string> args = {"--no-pager", "--git-dir", git_dir.string(), "config", "--list",
                                     "--includes", "--show-scope", "-z"};
    PreparedCommand cmd{"git", args, git_dir, {}};
    // Held within the bound of every read.
    auto out = read_prepared(cmd, kGitDeadline);
    if (!out) {
        std::string why = out.error().why();
        std::replace(why.begin(), why.end(), '\n', ' ');
        scan.give_up(fmt::format("git could not list the configuration of {}: {}", git_dir.string(), why));
        return;
    }
    // Each variable is its scope, then its name and (after a line end) its
    // value, each closed by a NUL.
    auto const records = split_nul(out->out);
    for (std::size_t i = 0; i + 1 < records.size(); i += 2) {
        std::string_view const scope = records[i];
        if (scope != "local" && scope != "worktree") continue;
        std::string_view const entry = records[i + 1];
        auto v = split_variable(entry.substr(0, entry.find('\n')));
        if (v && v->section == "filter" && v->subsection) scan.filters.emplace(*v->subsection);
        if (v && v->section == "merge" && v->subsection) scan.merge_drivers.emplace(*v->subsection);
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

// What the repository's files name, read afresh: its own and those of the
// submodules git may look into from the checkout in tops with index.
std::shared_ptr<KeptReading> read_repository(fs::path const& git_dir, std::vector<fs::path> tops,
                                             fs::path const& index, std::string key) {
    ConfigScan scan(file_system_now());
    scan_checkout(git_dir, std::move(tops), {index}, 0, scan);
    if (!scan.unnamed && scan.for_git.size() > kMaxFilesForGit)
        scan.give_up(fmt::format("more than {} repositories with configuration files only git can read", kMaxFilesForGit));
    for (std::size_t i = 0; i < scan.for_git.size() && !scan.unnamed; ++i)
        configuration_listed_by_git(scan.for_git[i], scan);
    // What git listed may come from files this reading did not stamp.
    if (!scan.for_git.empty()) scan.stamps.add_unknown();
    scan.stamps.finish();
    RepositoryPrograms programs{{scan.filters.begin(), scan.filters.end()},
                                {scan.merge_drivers.begin(), scan.merge_drivers.end()},
                                scan.transport,
                                std::move(scan.unnamed)};
    return std::make_shared<KeptReading>(KeptReading{std::move(key), std::move(programs), std::move(scan.stamps)});
}

}  // namespace

RepositoryPrograms repository_programs(fs::path const& dir, std::optional<fs::path> const& git_dir,
                                       std::optional<fs::path> const& work_tree,
                                       std::optional<fs::path> const& index_file) {
    fs::path const from = dir.empty() ? fs::path(".") : dir;
    auto within = [&](fs::path const& p) { return p.is_relative() && !dir.empty() ? dir / p : p; };
    std::optional<fs::path> found;
    std::optional<fs::path> unread_git_file;
    std::vector<fs::path> tops;
    if (git_dir) {
        // A named repository folder may be a ".git" file; the checkout is the
        // run's folder unless a worktree is named.
        found = within(*git_dir);
        struct stat st {};
        if (::stat(found->c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            unread_git_file = found;
            found = linked_git_dir(*found);
        }
        std::error_code ec;
        if (auto top = fs::canonical(from, ec); !ec) tops.push_back(std::move(top));
    } else {
        Discovery discovered = discover_git_dir(from);
        found = std::move(discovered.git_dir);
        unread_git_file = std::move(discovered.unread_git_file);
        if (discovered.top) tops.push_back(std::move(*discovered.top));
    }
    if (!found) {
        // A ".git" file that names no folder leaves the repository unknown,
        // and with it what git could start: the run is refused (git refuses
        // such a file too), never run unguarded.
        if (!unread_git_file) return {};
        RepositoryPrograms unread;
        unread.transport_programs = true;
        unread.unnamed = fmt::format("could not read {} for the repository it names", unread_git_file->string());
        return unread;
    }
    if (work_tree) tops.push_back(within(*work_tree));
    fs::path const index = index_file ? within(*index_file) : *found / "index";
    // An include through "~/" reads from the home folder of the moment.
    char const* home = std::getenv("HOME");
    std::string key = found->string() + '\0' + (home ? home : "") + '\0' + index.string();
    for (auto const& top : tops) key += '\0' + top.string();
    auto& kept = kept_readings();
    if (auto reading = kept.find(key)) {
        if (reading->stamps.still_hold()) return reading->programs;
        kept.forget(key);
    }
    auto reading = read_repository(*found, std::move(tops), index, std::move(key));
    RepositoryPrograms programs = reading->programs;
    if (programs.unnamed)
        spdlog::warn("[git] the programs named by the configuration of {} could not all be read: {}", found->string(),
                     *programs.unnamed);
    // A reading that stopped at a bound stops there again while what it
    // looked at is unchanged.
    if (reading->stamps.keepable()) kept.keep(std::move(reading));
    return programs;
}

std::optional<fs::path> index_file_of_run(fs::path const& dir, std::optional<fs::path> const& git_dir) {
    std::optional<fs::path> found;
    if (git_dir) {
        found = git_dir->is_relative() && !dir.empty() ? dir / *git_dir : *git_dir;
        struct stat st {};
        if (::stat(found->c_str(), &st) == 0 && S_ISREG(st.st_mode)) found = linked_git_dir(*found);
    } else {
        found = discover_git_dir(dir.empty() ? fs::path(".") : dir).git_dir;
    }
    if (!found) return std::nullopt;
    return *found / "index";
}

std::optional<fs::path> common_git_dir(fs::path const& git_dir) { return common_dir_of(git_dir); }

}  // namespace ravel::git
