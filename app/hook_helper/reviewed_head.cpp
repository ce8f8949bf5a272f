#include "reviewed_head.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "git/config_parameters.h"
#include "git/reviewed_head_settings.h"
#include "git_reads.h"
#include "held_folder.h"
#include "hook_io.h"
#include "merge_notes.h"

extern char** environ;

namespace ravel::hook {
namespace {

namespace keys = git::reviewed_head_settings;

constexpr std::string_view kProgramName = "ravelthorn-hook";
constexpr std::string_view kHeadMoved = "HEAD no longer names the reviewed branch at the reviewed commit.\n";

// What the application wrote beside the links (git/reviewed_head_settings.h).
struct Settings {
    std::string hooks_path;  ///< the run's core.hooksPath, as git was given it
    std::string own;         ///< the folder git takes the repository's own hooks from
    std::string git_dir;     ///< the checkout's git folder
    std::string common_dir;  ///< the repository's common git folder
    std::string verdict;     ///< where the decision goes
    std::string ref;         ///< the reviewed branch's full ref
    std::string old;         ///< the reviewed commit
    std::string tree;        ///< the tree the new commit must hold
    std::string parents;     ///< the parents it must have, in order, space-separated
    std::string index_tree;  ///< the tree the index must hold when a commit starts
    std::string own_config;  ///< the configuration the runner added to the run, "key=value" lines
    std::string merge_notes;  ///< the notes file of a merge in the checkout; empty: not noted
    bool check_parents = false;
    bool detaches = false;
};

// The whole of a regular file of the repository's, never waited on.
std::optional<std::string> read_file(std::string const& path) {
    int const fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) text = read_all(fd);
    ::close(fd);
    return text;
}

// The settings the application wrote in the run's folder, read through it.
std::optional<Settings> read_settings(HeldFolder const& folder) {
    auto text = folder.read_own_file(std::string(keys::kFile));
    if (!text) return std::nullopt;
    Settings s;
    std::string_view rest = *text;
    while (!rest.empty()) {
        std::size_t const end = rest.find('\0');
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view const record = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        std::size_t const eq = record.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        std::string_view const key = record.substr(0, eq);
        std::string value(record.substr(eq + 1));
        if (key == keys::kHooksPath) s.hooks_path = std::move(value);
        else if (key == keys::kOwnHooks) s.own = std::move(value);
        else if (key == keys::kGitDir) s.git_dir = std::move(value);
        else if (key == keys::kCommonDir) s.common_dir = std::move(value);
        else if (key == keys::kVerdict) s.verdict = std::move(value);
        else if (key == keys::kRef) s.ref = std::move(value);
        else if (key == keys::kOld) s.old = std::move(value);
        else if (key == keys::kTree) s.tree = std::move(value);
        else if (key == keys::kParents) s.parents = std::move(value);
        else if (key == keys::kIndexTree) s.index_tree = std::move(value);
        else if (key == keys::kOwnConfig) s.own_config = std::move(value);
        else if (key == keys::kMergeNotes) s.merge_notes = std::move(value);
        else if (key == keys::kCheckParents) s.check_parents = value == "1";
        else if (key == keys::kDetaches) s.detaches = value == "1";
    }
    if (s.hooks_path.empty() || s.own.empty() || s.git_dir.empty() || s.common_dir.empty() || s.verdict.empty())
        return std::nullopt;
    return s;
}

// The environment with the given "NAME=value" entries set.
std::vector<std::string> environment_with(std::vector<std::string> const& set) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view const entry = *e;
        std::string_view const name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (auto const& s : set) replaced = replaced || std::string_view(s).substr(0, s.find('=')) == name;
        if (!replaced) env.emplace_back(entry);
    }
    env.insert(env.end(), set.begin(), set.end());
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// git with args: standard input the null device, standard output read whole
// (its last line feeds dropped), standard error git's own. Empty output when
// git fails or cannot start.
std::string git_output(std::vector<std::string> args, std::vector<std::string> const& set_env = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    args.insert(args.begin(), "git");
    auto argv = pointers(args);
    auto env_texts = environment_with(set_env);
    auto envp = pointers(env_texts);
    pid_t pid = -1;
    int const spawned = ::posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out = spawned == 0 ? read_all(fds[0]) : std::string();
    ::close(fds[0]);
    if (spawned != 0) return {};
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        std::size_t const end = text.find('\n');
        out.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

using Setting = std::pair<std::string, std::string>;

// The configuration the runner added to the run, in order.
std::vector<Setting> own_settings(Settings const& s) {
    std::vector<Setting> own;
    for (auto const& line : lines_of(s.own_config)) {
        std::size_t const eq = line.find('=');
        if (eq != std::string::npos) own.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return own;
}

// Takes out of parameters the entries the runner gave again after the
// user's: the run's own settings, in order, whose key the user's entries
// name (config_parameters.h's NamedKeys, the runner's own rule). They stand
// right after the user's entries and before those git adds for the run's
// "-c" options; where more than one place holds such a block, the last is
// the runner's (the user's entries before it name at least its keys).
void remove_given_again(std::string& parameters, std::vector<Setting> const& own) {
    namespace params = git::config_parameters;
    auto const entries = params::parse(parameters);
    if (!entries) return;
    params::NamedKeys named;
    std::optional<std::pair<std::size_t, std::size_t>> block;  // its first entry and its length
    for (std::size_t p = 0; p <= entries->size(); ++p) {
        if (p > 0) named.add((*entries)[p - 1].key);
        std::size_t length = 0;
        bool matches = true;
        for (auto const& [key, value] : own) {
            if (!named.names(key)) continue;
            std::size_t const at = p + length++;
            matches = at < entries->size() && (*entries)[at].key == key && (*entries)[at].value == value;
            if (!matches) break;
        }
        if (matches && length > 0) block = {p, length};
    }
    if (!block) return;
    // A block follows an entry of the user's (none names a key before the
    // first), and the runner put one space before it.
    auto const [p, length] = *block;
    std::size_t const from = (*entries)[p].begin - 1;
    parameters.erase(from, (*entries)[p + length - 1].end - from);
}

// The run's own settings leave GIT_CONFIG_PARAMETERS: its core.hooksPath,
// where git put it from the "-c" option (in either of git's forms, the older
// one quoting "key=value" whole), and what the runner gave again there
// after the user's entries; every other setting stays, the user's own and
// the write's "-c" options, so the repository's hooks and the git commands
// they start see what they would see under plain git. The hooks path goes
// as the last entry of its exact words: git appends each "-c" in order.
void restore_config_parameters(Settings const& s, std::vector<Setting> const& own) {
    namespace params = git::config_parameters;
    char const* value = std::getenv(params::kVariable);
    if (value == nullptr) return;
    std::string parameters = value;
    for (std::string const& entry :
         {params::entry("core.hooksPath", s.hooks_path), params::quoted("core.hooksPath=" + s.hooks_path)})
        (void)params::remove_last(parameters, entry);
    remove_given_again(parameters, own);
    if (parameters.empty())
        ::unsetenv(params::kVariable);
    else
        ::setenv(params::kVariable, parameters.c_str(), 1);
}

// The runner's numbered entries leave the environment: the last entries of
// GIT_CONFIG_KEY_<n> and GIT_CONFIG_VALUE_<n>, where they are exactly the
// run's own, go, and GIT_CONFIG_COUNT with them when nothing is left (the
// runner numbers its own on from the user's).
void restore_config_entries(std::vector<Setting> const& own) {
    char const* count_text = std::getenv("GIT_CONFIG_COUNT");
    if (own.empty() || count_text == nullptr) return;
    char* end = nullptr;
    errno = 0;
    unsigned long const count = std::strtoul(count_text, &end, 10);
    if (errno != 0 || end == count_text || *end != '\0' || count < own.size()) return;
    std::size_t const first = count - own.size();
    for (std::size_t i = 0; i < own.size(); ++i) {
        char const* key = std::getenv(("GIT_CONFIG_KEY_" + std::to_string(first + i)).c_str());
        char const* value = std::getenv(("GIT_CONFIG_VALUE_" + std::to_string(first + i)).c_str());
        if (key == nullptr || value == nullptr || own[i].first != key || own[i].second != value) return;
    }
    for (std::size_t i = first; i < count; ++i) {
        ::unsetenv(("GIT_CONFIG_KEY_" + std::to_string(i)).c_str());
        ::unsetenv(("GIT_CONFIG_VALUE_" + std::to_string(i)).c_str());
    }
    if (first == 0)
        ::unsetenv("GIT_CONFIG_COUNT");
    else
        ::setenv("GIT_CONFIG_COUNT", std::to_string(first).c_str(), 1);
}

// The verdict file, reached through its folder: the run's own, held since
// the hook started, where the verdict is kept there; else its folder, opened
// as one the application made.
struct VerdictFile {
    HeldFolder const* run = nullptr;
    std::optional<HeldFolder> opened;  ///< the folder opened for it, unless it is the run's
    std::string name;

    HeldFolder const& folder() const { return opened ? *opened : *run; }
};

std::expected<VerdictFile, std::string> verdict_file(Settings const& s, HeldFolder const& run) {
    std::size_t const slash = s.verdict.rfind('/');
    if (slash == std::string::npos || slash + 1 == s.verdict.size()) return std::unexpected(s.verdict + " names no file");
    VerdictFile out{&run, std::nullopt, s.verdict.substr(slash + 1)};
    std::string const folder = s.verdict.substr(0, slash);
    if (folder == run.path()) return out;
    auto opened = HeldFolder::open(folder);
    if (!opened) return std::unexpected(opened.error());
    out.opened = std::move(*opened);
    return out;
}

// The decision, written whole (through a temporary and a rename, only over a
// verdict of the application's own) before the ref moves: the words joined
// by single spaces.
bool write_verdict(Settings const& s, HeldFolder const& run, std::vector<std::string> const& words) {
    std::string line;
    for (auto const& w : words) {
        if (&w != &words.front()) line += ' ';
        line += w;
    }
    line += '\n';
    auto file = verdict_file(s, run);
    std::optional<std::string> failed = file ? file->folder().replace_file(file->name, file->name + ".tmp", line)
                                             : std::optional<std::string>(file.error());
    if (!failed) return true;
    write_all(STDERR_FILENO, "error: couldn't write the reviewed-head verdict: " + *failed + "\n");
    return false;
}

// The verdict written so far; none where it is not the application's own file.
std::optional<std::string> read_verdict(Settings const& s, HeldFolder const& run) {
    auto file = verdict_file(s, run);
    if (!file) return std::nullopt;
    return file->folder().read_own_file(file->name);
}

// The repository's own hook of this name as git names it: the folder, a
// slash and the name ("/<name>" for the root folder an empty core.hooksPath
// gives).
std::string own_hook(Settings const& s, std::string_view name) {
    std::string path = s.own;
    if (!path.ends_with('/')) path += '/';
    return path.append(name);
}

// The repository's own hook of this name, run in this process's place as
// git would run it (a script without a "#!" line through the shell, as git
// does); 0 when there is none git would run.
int hand_over(Settings const& s, std::string_view name, int argc, char** argv) {
    std::string own = own_hook(s, name);
    if (::access(own.c_str(), X_OK) != 0) return 0;
    std::vector<std::string> args{own};
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    auto exec_argv = pointers(args);
    ::execv(own.c_str(), exec_argv.data());
    if (errno == ENOEXEC) {
        args.insert(args.begin(), "/bin/sh");
        auto sh_argv = pointers(args);
        ::execv("/bin/sh", sh_argv.data());
    }
    std::string const why = "error: cannot run " + own + ": " + std::strerror(errno) + "\n";
    write_all(STDERR_FILENO, why);
    return 1;
}

// The repository's own hook of this name with input on its standard input
// (a pipe, as git gives it), waited for: its exit status; 0 when there is
// none git would run.
int run_with_input(Settings const& s, std::string_view name, int argc, char** argv, std::string_view input) {
    std::string own = own_hook(s, name);
    if (::access(own.c_str(), X_OK) != 0) return 0;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return 1;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    std::vector<std::string> args{own};
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    auto spawn_argv = pointers(args);
    pid_t pid = -1;
    int spawned = ::posix_spawn(&pid, own.c_str(), &actions, nullptr, spawn_argv.data(), environ);
    if (spawned == ENOEXEC) {
        args.insert(args.begin(), "/bin/sh");
        auto sh_argv = pointers(args);
        spawned = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, sh_argv.data(), environ);
    }
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    if (spawned != 0) {
        ::close(fds[1]);
        std::string const why = "error: cannot run " + own + ": " + std::strerror(spawned) + "\n";
        write_all(STDERR_FILENO, why);
        return 1;
    }
    // A hook that stops reading early is not an error, as for git.
    ::signal(SIGPIPE, SIG_IGN);
    write_all(fds[1], input);
    ::close(fds[1]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// HEAD's full ref (empty when detached) and commit (empty when unborn):
// read from the files where they are plain and say the reviewed state, else
// (and to confirm any other answer) from git.
HeadState read_head(Settings const& s) {
    if (auto files = read_head_files(s.git_dir, s.common_dir); files && files->ref == s.ref && files->commit == s.old)
        return *files;
    if (!s.old.empty()) {
        // One git run in the usual case, a commit on a branch.
        auto lines = lines_of(git_output({"rev-parse", "HEAD", "--symbolic-full-name", "HEAD", "--"}));
        if (lines.size() == 3 && lines[2] == "--") return {lines[1] == "HEAD" ? std::string() : lines[1], lines[0]};
    }
    return {git_output({"symbolic-ref", "-q", "HEAD"}), git_output({"rev-parse", "-q", "--verify", "HEAD"})};
}

// The index git commits: GIT_INDEX_FILE where git names one, else the
// checkout's own.
std::string index_file(Settings const& s) {
    char const* named = std::getenv("GIT_INDEX_FILE");
    return named != nullptr && *named != '\0' ? named : s.git_dir + "/index";
}

// The tree of the index git commits: the one its tree cache records when
// that is the reviewed tree, else (and to confirm any other answer) git's
// from a copy, so the index itself stays unlocked and unwritten while git
// holds it. The copy is a new file of the run's folder, made exclusively
// through its descriptor, and git reaches it (and makes its lock beside it)
// through that descriptor too, in this process's /proc entry, so a folder
// swapped for a link meanwhile leads git nowhere else. A split index is
// written whole, so the copy leaves no shared index in the repository.
std::string index_tree(Settings const& s, HeldFolder const& run) {
    std::string const index = index_file(s);
    if (auto const format = git::format_of_object_id(s.index_tree);
        format && read_index_cached_tree(index, *format) == s.index_tree)
        return s.index_tree;
    auto bytes = read_file(index);
    if (!bytes) return {};
    std::string const base = ".index-copy-" + std::to_string(::getpid());
    std::string copy;
    for (int n = 0; n < 100 && copy.empty(); ++n) {
        std::string const name = n == 0 ? base : base + "-" + std::to_string(n);
        struct stat st {};
        if (::fstatat(run.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;  // taken: left as it is
        if (auto failed = run.write_new_file(name, *bytes)) {
            write_all(STDERR_FILENO, "error: couldn't copy the index: " + *failed + "\n");
            return {};
        }
        copy = name;
    }
    if (copy.empty()) return {};
    // git reaches the folder through this process's descriptor, under the
    // pid /proc numbers this process by (its own pid namespace may not be
    // the one /proc shows).
    char self[32] = {};
    ssize_t const len = ::readlink("/proc/self", self, sizeof self - 1);
    std::string const pid = len > 0 ? std::string(self, static_cast<std::size_t>(len)) : std::to_string(::getpid());
    std::string const through = "/proc/" + pid + "/fd/" + std::to_string(run.fd()) + "/" + copy;
    std::string tree = git_output({"-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false", "-c",
                                   "core.splitIndex=false", "write-tree"},
                                  {"GIT_INDEX_FILE=" + through});
    ::unlinkat(run.fd(), copy.c_str(), 0);
    return tree;
}

// The new commit's tree and parents: from its loose object where that says
// the reviewed ones, else (and to confirm any other answer) from git.
std::string objects_dir(Settings const& s) {
    char const* named = std::getenv("GIT_OBJECT_DIRECTORY");
    return named != nullptr && *named != '\0' ? named : s.common_dir + "/objects";
}

std::string commit_tree(Settings const& s, std::string const& commit) {
    if (auto header = read_loose_commit(objects_dir(s), commit); header && header->tree == s.tree) return header->tree;
    return git_output({"rev-parse", "-q", "--verify", commit + "^{tree}"});
}

std::string commit_parents(Settings const& s, std::string const& commit) {
    auto joined = [](std::vector<std::string> const& ids) {
        std::string out;
        for (auto const& id : ids) out += (out.empty() ? "" : " ") + id;
        return out;
    };
    if (auto header = read_loose_commit(objects_dir(s), commit); header && joined(header->parents) == s.parents)
        return s.parents;
    std::string parents = git_output({"rev-list", "--parents", "-n", "1", commit});
    std::size_t const space = parents.find(' ');
    return space == std::string::npos ? std::string() : parents.substr(space + 1);
}

// Refuses a commit whose HEAD or index is no longer the reviewed one before
// any hook of the repository runs (a rebase's commits, on its detached HEAD,
// are its own).
int pre_commit(Settings const& s, HeldFolder const& run, int argc, char** argv) {
    if (!s.detaches) {
        auto const head = read_head(s);
        if (head.ref != s.ref || head.commit != s.old) {
            (void)write_verdict(s, run, {"head", "-", head.ref + "@" + head.commit});
            write_all(STDERR_FILENO, kHeadMoved);
            return 1;
        }
    }
    if (!s.index_tree.empty()) {
        std::string const tree = index_tree(s, run);
        if (tree != s.index_tree) {
            (void)write_verdict(s, run, {"index", "-", tree});
            write_all(STDERR_FILENO, "The staged-file selection changed after review.\n");
            return 1;
        }
    }
    return hand_over(s, "pre-commit", argc, argv);
}

bool all_zeros(std::string_view id) { return id.find_first_not_of('0') == std::string_view::npos; }

std::string without_trailing_newlines(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Every ref HEAD reaches through symbolic refs, the one it names first and
// the branch that holds its commit last (none when detached): read from the
// files where they are plain, else from git one link at a time. Nothing when
// git cannot tell.
std::optional<std::vector<std::string>> head_links(Settings const& s) {
    if (auto files = read_head_files(s.git_dir, s.common_dir)) return std::move(files->links);
    std::vector<std::string> links;
    std::string at = "HEAD";
    for (;;) {
        std::string next = git_output({"symbolic-ref", "-q", "--no-recurse", at});
        if (next.empty()) break;
        if (links.size() == kMaxHeadLinks) return std::nullopt;
        links.push_back(next);
        at = std::move(next);
    }
    // The walk ends where a ref is no symbolic one, or where git could not
    // read it: git's own walk to the end must end there too.
    if (git_output({"symbolic-ref", "-q", "HEAD"}) != (links.empty() ? std::string() : links.back()))
        return std::nullopt;
    return links;
}

// Judges a transaction git has prepared (it holds the ref locks): every ref
// it moves is HEAD or a ref HEAD reaches (git moves, with HEAD, every branch
// on its way to the one that holds the commit: the reviewed branch, last),
// each from the reviewed commit, to one commit of the reviewed tree and
// parents (where they are given). A rebase detaches HEAD first: HEAD alone
// moves, while it names the reviewed branch and the rebase git records is of
// that branch; once that was accepted, its later moves are its own. A
// transaction without HEAD is not this run's.
int judge_transaction(Settings const& s, HeldFolder const& run, std::string_view input) {
    bool head = false;
    std::vector<std::string> refs;  // the transaction's refs but HEAD, in its order
    std::string moved_to;
    std::vector<std::string> bad;
    for (auto const& line : lines_of(input)) {
        // "<old> <new> <ref>", as the shell's read would split it.
        std::string_view rest = line;
        auto field = [&]() {
            std::size_t const start = rest.find_first_not_of(" \t");
            if (start == std::string_view::npos) {
                rest = {};
                return std::string_view();
            }
            rest.remove_prefix(start);
            std::size_t const end = rest.find_first_of(" \t");
            std::string_view const word = rest.substr(0, end);
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
            return word;
        };
        std::string old(field());
        std::string const commit(field());
        std::size_t const start = rest.find_first_not_of(" \t");
        std::string name(start == std::string_view::npos ? std::string_view() : rest.substr(start));
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
        if (name.empty()) continue;
        if (all_zeros(old)) old.clear();
        if (name == "HEAD")
            head = true;
        else
            refs.push_back(name);
        if (old != s.old) bad.push_back(name + "@" + old);
        if (!moved_to.empty() && moved_to != commit) bad.push_back(name + "->" + commit);
        moved_to = commit;
    }
    if (!head) return 0;
    if (s.detaches) {
        if (auto decided = read_verdict(s, run); decided && decided->starts_with("accepted ")) return 0;
        for (auto const& ref : refs) bad.push_back(ref + "->" + moved_to);
        std::string const named = git_output({"symbolic-ref", "-q", "HEAD"});
        if (named != s.ref) bad.push_back("HEAD=" + named);
        for (std::string const state : {"rebase-merge", "rebase-apply"}) {
            auto recorded = read_file(s.git_dir + "/" + state + "/head-name");
            if (recorded && without_trailing_newlines(*recorded) != s.ref)
                bad.push_back(state + "=" + without_trailing_newlines(*recorded));
        }
    } else {
        // The refs HEAD reaches now, while git holds their locks: exactly
        // those, each once, ending in the reviewed branch.
        auto const links = head_links(s);
        if (!links) {
            bad.push_back("HEAD=?");
        } else {
            std::string const reached = links->empty() ? std::string() : links->back();
            if (reached != s.ref) bad.push_back("HEAD=" + reached);
            for (std::size_t i = 0; i < refs.size(); ++i) {
                bool const linked = std::find(links->begin(), links->end(), refs[i]) != links->end();
                bool const repeated = std::find(refs.begin(), refs.begin() + i, refs[i]) != refs.begin() + i;
                if (!linked || repeated) bad.push_back(refs[i]);
            }
            for (auto const& link : *links)
                if (std::find(refs.begin(), refs.end(), link) == refs.end()) bad.push_back("no-" + link);
        }
    }
    if (!bad.empty()) {
        std::vector<std::string> words{"head", moved_to};
        words.insert(words.end(), bad.begin(), bad.end());
        (void)write_verdict(s, run, words);
        write_all(STDERR_FILENO, kHeadMoved);
        return 1;
    }
    if (!s.tree.empty()) {
        std::string const tree = commit_tree(s, moved_to);
        if (tree != s.tree) {
            (void)write_verdict(s, run, {"tree", moved_to, tree});
            write_all(STDERR_FILENO, "The new commit does not hold the reviewed tree.\n");
            return 1;
        }
    }
    if (s.check_parents) {
        std::string const parents = commit_parents(s, moved_to);
        if (parents != s.parents) {
            (void)write_verdict(s, run, {"parents", moved_to, parents});
            write_all(STDERR_FILENO, "The new commit does not have the reviewed parents.\n");
            return 1;
        }
    }
    return write_verdict(s, run, {"accepted", moved_to, "-"}) ? 0 : 1;
}

// Runs the repository's own reference-transaction hook, then, in the
// "prepared" state it accepted, judges the transaction.
int reference_transaction(Settings const& s, HeldFolder const& run, int argc, char** argv) {
    std::string const input = read_all(STDIN_FILENO);
    int const own = run_with_input(s, "reference-transaction", argc, argv, input);
    if (own != 0 || argc < 2 || std::string_view(argv[1]) != "prepared") return own;
    return judge_transaction(s, run, input);
}

}  // namespace

std::optional<std::string> reviewed_head_folder(std::string_view argv0) {
    std::size_t const slash = argv0.rfind('/');
    if (slash == std::string_view::npos || argv0.substr(slash + 1) == kProgramName) return std::nullopt;
    std::string folder(argv0.substr(0, slash));
    std::string const settings = folder + "/" + std::string(keys::kFile);
    if (::access(settings.c_str(), F_OK) != 0) return std::nullopt;
    return folder;
}

int run_reviewed_head_hook(std::string const& folder, int argc, char** argv) {
    // The run's folder, held from here on: everything the hook reads and
    // writes there goes through it.
    auto run = HeldFolder::open(folder);
    if (!run) {
        write_all(STDERR_FILENO, "error: the reviewed-head hooks' folder cannot be used: " + run.error() + "\n");
        return 1;
    }
    auto const settings = read_settings(*run);
    if (!settings) {
        write_all(STDERR_FILENO, "error: the reviewed-head hooks in " + folder + " have no settings\n");
        return 1;
    }
    auto const own = own_settings(*settings);
    restore_config_parameters(*settings, own);
    restore_config_entries(own);
    std::string_view const self = argv[0];
    std::string_view const name = self.substr(self.rfind('/') + 1);
    // What git's merge has written by this point, before the repository's
    // hook runs; a merge whose notes cannot be written goes no further.
    if (!settings->merge_notes.empty() && is_noting_hook(name)) {
        auto const format = git::format_of_object_id(settings->old);
        MergeNotesPlace const place{settings->merge_notes, settings->git_dir, index_file(*settings),
                                    git::id_bytes(format.value_or(git::ObjectFormat::Sha1))};
        if (auto failed = note_merge_state(place, name)) {
            write_all(STDERR_FILENO, "error: couldn't note what the merge has written for its recovery: " + *failed +
                                         "\n");
            return 1;
        }
    }
    if (name == "pre-commit") return pre_commit(*settings, *run, argc, argv);
    if (name == "reference-transaction") return reference_transaction(*settings, *run, argc, argv);
    return hand_over(*settings, name, argc, argv);
}

}  // namespace ravel::hook
