#include "git/read_guard.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <optional>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "git/display_settings.h"
#include "git/repository_programs.h"

namespace ravel::git {

namespace {

namespace fs = std::filesystem;

// git's global options that take the next argument as their value.
constexpr std::string_view kGlobalOptionsWithValue[] = {"-C",          "-c",             "--git-dir",   "--work-tree",
                                                        "--namespace", "--super-prefix", "--config-env"};

// The commands that change a repository or talk to a remote; the
// configuration applies to them as git applies it, but for the forms of a
// few of them that only look (only_looks).
constexpr std::string_view kChangingCommands[] = {
    "add", "am", "apply", "bisect", "branch", "checkout", "checkout-index", "cherry-pick", "clean", "clone",
    "commit", "commit-tree", "fetch", "gc", "hook", "init", "ls-remote", "maintenance", "merge", "merge-file", "merge-tree",
    "mv", "notes", "prune", "pull", "push", "read-tree", "rebase", "remote", "repack", "replace", "rerere", "reset",
    "restore", "revert", "rm", "sparse-checkout", "submodule", "switch", "symbolic-ref", "tag", "update-index",
    "update-ref", "worktree",
};

// The commands that run external diff drivers and text conversions unless
// told not to.
constexpr std::string_view kDiffShowingCommands[] = {"diff", "log", "show", "whatchanged", "blame", "annotate"};

template <std::size_t N>
bool word_in(std::string_view const (&list)[N], std::string_view word) {
    for (auto item : list)
        if (item == word) return true;
    return false;
}

// What git reads of its command line before the command: the folder it
// works in (the working directory and every "-C"), the repository folder a
// "--git-dir" names, the checkout a "--work-tree" names, and where the
// command word stands.
struct GitCommandLine {
    fs::path dir;
    std::optional<fs::path> git_dir;
    std::optional<fs::path> work_tree;
    std::size_t command = 0;  ///< index of the command word; args.size() when there is none
};

GitCommandLine read_command_line(fs::path const& cwd, std::vector<std::string> const& args) {
    GitCommandLine line{cwd, std::nullopt, std::nullopt, args.size()};
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view const arg = args[i];
        if (!arg.starts_with('-')) {
            line.command = i;
            break;
        }
        if (arg.starts_with("--git-dir=")) {
            line.git_dir = fs::path(std::string(arg.substr(10)));
            continue;
        }
        if (arg.starts_with("--work-tree=")) {
            line.work_tree = fs::path(std::string(arg.substr(12)));
            continue;
        }
        if (!word_in(kGlobalOptionsWithValue, arg) || i + 1 >= args.size()) continue;
        std::string const& value = args[++i];
        if (arg == "-C" && !value.empty()) line.dir = line.dir.empty() ? fs::path(value) : line.dir / value;
        if (arg == "--git-dir") line.git_dir = fs::path(value);
        if (arg == "--work-tree") line.work_tree = fs::path(value);
    }
    return line;
}

// A command's arguments after its word: its options and the rest (every
// argument after "--" among the rest). An option's value given as the next
// argument counts as one of the rest, so a form that takes none is never
// taken for one that only looks.
struct CommandWords {
    std::vector<std::string_view> options;
    std::vector<std::string_view> rest;
};

CommandWords command_words(std::vector<std::string> const& args, std::size_t from) {
    CommandWords words;
    bool options_end = false;
    for (std::size_t i = from; i < args.size(); ++i) {
        std::string_view const arg = args[i];
        if (!options_end && arg == "--") {
            options_end = true;
        } else if (!options_end && arg.size() > 1 && arg.starts_with('-')) {
            words.options.push_back(arg);
        } else {
            words.rest.push_back(arg);
        }
    }
    return words;
}

// An option named exactly, or with its value after "=" where it takes one.
struct OptionForm {
    std::string_view name;
    bool value = false;

    bool matches(std::string_view option) const {
        if (option == name) return true;
        return value && option.size() > name.size() && option.starts_with(name) && option[name.size()] == '=';
    }
};

// "-n" with its count ("-n3"): the annotation lines a tag listing shows.
bool line_count_option(std::string_view option) {
    return option.starts_with("-n") && option.find_first_not_of("0123456789", 2) == std::string_view::npos;
}

template <std::size_t N>
bool one_of(std::string_view option, OptionForm const (&forms)[N]) {
    return std::any_of(std::begin(forms), std::end(forms), [&](OptionForm const& f) { return f.matches(option); });
}

template <std::size_t N>
bool all_options_in(std::vector<std::string_view> const& options, OptionForm const (&forms)[N],
                    bool line_counts = false) {
    return std::all_of(options.begin(), options.end(), [&](std::string_view option) {
        return one_of(option, forms) || (line_counts && line_count_option(option));
    });
}

// The options of "branch" and "tag" that make the command a listing
// whatever else it is given (patterns then follow), and those that only
// shape or filter one.
constexpr OptionForm kListingOptions[] = {
    {"--list"}, {"-l"}, {"--contains", true}, {"--no-contains", true}, {"--merged", true},
    {"--no-merged", true}, {"--points-at", true},
};
constexpr OptionForm kBranchLookingOptions[] = {
    {"--list"},        {"-l"},           {"--contains", true}, {"--no-contains", true}, {"--merged", true},
    {"--no-merged", true}, {"--points-at", true}, {"--show-current"}, {"-a"},          {"--all"},
    {"-r"},            {"--remotes"},    {"-v"},               {"-vv"},               {"--verbose"},
    {"-q"},            {"--quiet"},      {"-i"},               {"--ignore-case"},     {"--omit-empty"},
    {"--format", true}, {"--sort", true}, {"--column", true},  {"--no-column"},       {"--color", true},
    {"--no-color"},    {"--abbrev", true}, {"--no-abbrev"},
};
constexpr OptionForm kTagLookingOptions[] = {
    {"--list"},    {"-l"},          {"--contains", true}, {"--no-contains", true}, {"--merged", true},
    {"--no-merged", true}, {"--points-at", true}, {"-n"},   {"-i"},               {"--ignore-case"},
    {"--omit-empty"}, {"--format", true}, {"--sort", true}, {"--column", true},    {"--no-column"},
    {"--color", true}, {"--no-color"},
};
constexpr OptionForm kSymbolicRefLookingOptions[] = {
    {"-q"}, {"--quiet"}, {"--short"}, {"--no-short"}, {"--recurse"}, {"--no-recurse"},
};
constexpr OptionForm kRemoteLookingOptions[] = {{"-v"}, {"--verbose"}};

bool lists(std::vector<std::string_view> const& options, bool line_counts) {
    return std::any_of(options.begin(), options.end(), [&](std::string_view option) {
        return one_of(option, kListingOptions) || (line_counts && line_count_option(option));
    });
}

// Whether a command that changes the repository in some forms only looks in
// the form args give it: "symbolic-ref" reading one name, "branch" and
// "tag" listing (no name to make, or a listing option with its patterns),
// "worktree list", "remote" naming the remotes or a remote's URL, and
// "merge-tree"'s trivial merge, which writes no object. Any option not
// known to only look keeps the command a change: "remote show", "update"
// and "prune" talk to the remote, "tag -v" runs the signature program, and
// "merge-tree" in its other mode writes the merged objects through the
// repository's merge drivers as "git merge" does.
bool only_looks(std::vector<std::string> const& args, std::size_t command) {
    std::string_view const word = args[command];
    if (word == "worktree") return command + 1 < args.size() && args[command + 1] == "list";
    if (word == "remote") {
        // The options before the subcommand are the command's own.
        std::size_t sub = command + 1;
        std::vector<std::string_view> own;
        while (sub < args.size() && std::string_view(args[sub]).starts_with('-')) own.emplace_back(args[sub++]);
        if (!all_options_in(own, kRemoteLookingOptions)) return false;
        return sub >= args.size() || args[sub] == "get-url";
    }
    CommandWords const words = command_words(args, command + 1);
    if (word == "symbolic-ref")
        return all_options_in(words.options, kSymbolicRefLookingOptions) && words.rest.size() == 1;
    if (word == "branch")
        return all_options_in(words.options, kBranchLookingOptions) &&
               (words.rest.empty() || lists(words.options, false));
    if (word == "tag")
        return all_options_in(words.options, kTagLookingOptions, true) &&
               (words.rest.empty() || lists(words.options, true));
    if (word == "merge-tree") {
        bool const trivial_asked =
            words.options.size() == 1 && words.options.front() == "--trivial-merge" && words.rest.size() == 3;
        return trivial_asked || (words.options.empty() && words.rest.size() == 3);
    }
    return false;
}

bool applies_configuration(GitCommandLine const& line, std::vector<std::string> const& args) {
    if (line.command >= args.size()) return false;
    std::string_view const command = args[line.command];
    if (command == "stash") {
        // "stash list" and "stash show" only look.
        // Both arms are views: a std::string arm would make the whole
        // conditional a temporary string, dead before action is read.
        std::string_view const action =
            line.command + 1 < args.size() ? std::string_view(args[line.command + 1]) : std::string_view();
        return action != "list" && action != "show";
    }
    return word_in(kChangingCommands, command) && !only_looks(args, line.command);
}

// A variable the run sets itself. The application's environment is not
// among them: the runner adds the run's variables to it (the ones read here
// that point git at a repository git never inherits from it,
// inherited_environment()).
std::optional<std::string> variable_in(std::vector<std::pair<std::string, std::string>> const& env,
                                       std::string_view name) {
    for (auto const& [n, v] : env)
        if (n == name) return v;
    return std::nullopt;
}

void set_variable(std::vector<std::pair<std::string, std::string>>& env, std::string name, std::string value) {
    for (auto& [n, v] : env)
        if (n == name) {
            v = std::move(value);
            return;
        }
    env.emplace_back(std::move(name), std::move(value));
}

// Adds configuration after any the run already carries, in git's numbered
// variables (GIT_CONFIG_KEY_<n> and GIT_CONFIG_VALUE_<n> up to
// GIT_CONFIG_COUNT), each a variable of its own: a run of thousands of
// settings (four for each filter driver a repository names) stays within
// what the system lets one variable hold. The runner numbers them on from
// the user's own and gives again, after the user's GIT_CONFIG_PARAMETERS,
// those whose key that names, so each holds over every setting of the
// user's. Key and value are apart: the name of a filter driver may hold any
// character but a line end ("=" among them), which "-c name=value" could
// not carry.
void add_configuration(std::vector<std::pair<std::string, std::string>>& env,
                       std::vector<std::pair<std::string, std::string>> const& settings) {
    std::size_t first = 0;
    if (auto count = variable_in(env, "GIT_CONFIG_COUNT")) {
        std::size_t parsed = 0;
        auto [end, ec] = std::from_chars(count->data(), count->data() + count->size(), parsed);
        if (ec == std::errc() && end == count->data() + count->size()) first = parsed;
    }
    std::vector<std::pair<std::string, std::string>> numbered;
    for (std::size_t i = 0; i < settings.size(); ++i) {
        numbered.emplace_back("GIT_CONFIG_KEY_" + std::to_string(first + i), settings[i].first);
        numbered.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(first + i), settings[i].second);
    }
    // A variable of the same name the run carried is replaced (looked up
    // once: a run may carry thousands).
    std::set<std::string_view> names;
    for (auto const& [name, _] : numbered) names.insert(name);
    std::erase_if(env, [&](auto const& variable) { return names.contains(variable.first); });
    env.insert(env.end(), std::make_move_iterator(numbered.begin()), std::make_move_iterator(numbered.end()));
    set_variable(env, "GIT_CONFIG_COUNT", std::to_string(first + settings.size()));
}

// The commands that write the index they work on when they change a
// repository; a read (a run prepared with ConfiguredPrograms::Never on the
// repository's own index) never runs them.
constexpr std::string_view kIndexWritingCommands[] = {
    "add", "am", "apply", "bisect", "checkout", "checkout-index", "cherry-pick", "commit", "merge", "mv", "pull",
    "read-tree", "rebase", "reset", "restore", "revert", "rm", "sparse-checkout", "stash", "submodule", "switch",
    "update-index",
};

bool writes_the_index(std::string_view command) { return word_in(kIndexWritingCommands, command); }

// The options of "diff" that take their value as the next argument where it
// is not attached ("-S" "text", "--output" "file"): that argument is no
// revision and no path.
constexpr std::string_view kDiffOptionsWithValue[] = {
    "-S", "-G", "-O", "-I", "-l", "--output", "--src-prefix", "--dst-prefix", "--line-prefix",
    "--diff-algorithm", "--anchored", "--ignore-matching-lines", "--inter-hunk-context", "--word-diff-regex",
    "--find-object", "--skip-to", "--rotate-to", "--diff-filter", "--output-indicator-new",
    "--output-indicator-old", "--output-indicator-context", "--color-moved-ws", "--ws-error-highlight",
};

// Whether git takes an argument given without "--" for a path rather than a
// revision, as it tells them apart itself: one that looks like a pathspec
// (pathspec magic after ":", or a wildcard) or names something in the folder
// the command runs in is a path (or, where it is a revision too, refused as
// ambiguous); any other is a revision (or refused as neither).
bool taken_for_path(std::filesystem::path const& dir, std::string_view arg) {
    if (arg.starts_with(':') || arg.find_first_of("*?[\\") != std::string_view::npos) return true;
    struct stat st {};
    fs::path const named = dir.empty() ? fs::path(std::string(arg)) : dir / std::string(arg);
    return ::lstat(named.c_str(), &st) == 0 || errno != ENOENT;
}

// Whether a "diff" compares with the working tree, where git refreshes the
// stat data of the index and writes them back whatever GIT_OPTIONAL_LOCKS
// says (diff.autoRefreshIndex): it does not with --cached or --staged, with
// --no-index, or between two revisions or a range ("a..b", "a...b"). Before
// "--" every argument is a revision to git. Without "--" git takes each for a
// revision until one it takes for a path (taken_for_path), so two revisions
// or a range ahead of any path compare no working tree either.
bool diff_of_working_tree(std::filesystem::path const& dir, std::vector<std::string> const& args,
                          std::size_t command) {
    bool const dashdash = std::find(args.begin() + static_cast<std::ptrdiff_t>(command) + 1, args.end(), "--") != args.end();
    std::size_t revisions = 0;
    bool range = false, paths = false;
    for (std::size_t i = command + 1; i < args.size(); ++i) {
        std::string_view const arg = args[i];
        if (arg == "--") break;
        if (arg == "--cached" || arg == "--staged" || arg == "--no-index") return false;
        if (arg.size() > 1 && arg.starts_with('-')) {
            if (word_in(kDiffOptionsWithValue, arg)) ++i;
            continue;
        }
        if (paths) continue;
        if (!dashdash && taken_for_path(dir, arg)) {
            paths = true;
            continue;
        }
        ++revisions;
        if (arg.find("..") != std::string_view::npos) range = true;
    }
    return !(revisions >= 2 || (revisions == 1 && range));
}

// Whether a read writes the index it reads even with its optional locks off:
// "write-tree" (the tree cache it computed), a "diff" against the working
// tree (refreshed stat data), "describe --dirty" or "--broken" (the same) and
// "difftool" (a diff).
bool writes_the_index_anyway(std::filesystem::path const& dir, std::vector<std::string> const& args,
                              std::size_t command) {
    if (command >= args.size()) return false;
    std::string_view const word = args[command];
    if (word == "write-tree" || word == "difftool") return true;
    if (word == "diff") return diff_of_working_tree(dir, args, command);
    if (word == "describe")
        for (std::size_t i = command + 1; i < args.size() && args[i] != "--"; ++i) {
            std::string_view const arg = args[i];
            if (arg == "--dirty" || arg.starts_with("--dirty=") || arg == "--broken" || arg.starts_with("--broken="))
                return true;
        }
    return false;
}

}  // namespace

bool index_lock_held_by_another(int exit_code, std::string_view err) {
    return exit_code == 128 && err.find("index.lock': File exists") != std::string_view::npos;
}

GuardedGitRun guard_git_run(fs::path const& cwd, std::vector<std::string> const& args,
                            std::vector<std::pair<std::string, std::string>> const& env,
                            ConfiguredPrograms programs, IndexUse index_use) {
    GuardedGitRun run{args, env};
    GitCommandLine const line = read_command_line(cwd, args);
    std::string_view const command = line.command < args.size() ? std::string_view(args[line.command]) : "";
    if (command == "config") return run;
    bool const changing = applies_configuration(line, args);
    if (programs == ConfiguredPrograms::ByCommand && changing) {
        run.changes_repository = true;
        add_configuration(run.env, colourless_output());
        return run;
    }
    auto named_path = [&](std::optional<fs::path> const& given, std::string_view variable) {
        if (given) return given;
        auto named = variable_in(env, variable);
        return named && !named->empty() ? std::optional<fs::path>(*named) : std::nullopt;
    };

    // A read leaves the repository's own index and its lock alone: git takes
    // no optional lock, and where it would write the index anyway it is
    // handed a private copy. A run on an index of its own (a snapshot's, a
    // write's scratch index) does with that index as it asks.
    bool const own_index = named_path(std::nullopt, "GIT_INDEX_FILE").has_value();
    bool const a_change = programs == ConfiguredPrograms::AsGit && changing;
    std::vector<std::pair<std::string, std::string>> index_settings;
    if (!own_index && !a_change && index_use == IndexUse::AsWritesCommand && programs != ConfiguredPrograms::Never) {
        // A write's own look does to the index what its command would, under
        // git's own lock: its output goes to files, as a change's does.
        run.changes_repository = true;
        if (command == "write-tree") {
            run.index_where_locked = index_file_of_run(line.dir, named_path(line.git_dir, "GIT_DIR"));
            // git's words tell a lock held by another git.
            if (run.index_where_locked) set_variable(run.env, "LC_ALL", "C");
        }
    } else if (!own_index && !a_change) {
        if (changing && writes_the_index(command)) {
            run.refused = fmt::format("a read never writes the repository's index, and git {} would", command);
            return run;
        }
        set_variable(run.env, "GIT_OPTIONAL_LOCKS", "0");
        if (writes_the_index_anyway(line.dir, args, line.command)) {
            run.index_to_copy = index_file_of_run(line.dir, named_path(line.git_dir, "GIT_DIR"));
            // The copy is written whole, never split: a split index's write
            // would make and expire the repository's shared index files.
            if (run.index_to_copy) index_settings = {{"core.splitIndex", "false"}};
        }
    }

    std::size_t flags_at = 0;
    if (word_in(kDiffShowingCommands, command))
        flags_at = line.command + 1;
    else if (command == "stash" && line.command + 1 < args.size() && args[line.command + 1] == "show")
        flags_at = line.command + 2;
    if (flags_at && flags_at <= run.args.size()) {
        std::vector<std::string> flags = {"--no-ext-diff", "--no-textconv"};
        // "diff.submodule = diff" has git run "git diff" inside a changed
        // submodule, which neither flag reaches: a submodule's change is shown
        // by its commit ids, git's own default.
        if (command != "blame" && command != "annotate") flags.emplace_back("--submodule=short");
        run.args.insert(run.args.begin() + static_cast<std::ptrdiff_t>(flags_at), flags.begin(), flags.end());
    }
    if (programs == ConfiguredPrograms::AsGit) {
        // A write's own look: the configuration applies as git applies it,
        // and what git prints reads as a read's does.
        run.changes_repository = changing || run.changes_repository;
        auto settings = default_display_settings();
        settings.insert(settings.end(), index_settings.begin(), index_settings.end());
        add_configuration(run.env, settings);
        return run;
    }

    RepositoryPrograms const named =
        repository_programs(line.dir, named_path(line.git_dir, "GIT_DIR"), named_path(line.work_tree, "GIT_WORK_TREE"),
                            named_path(std::nullopt, "GIT_INDEX_FILE"));
    if (!named.complete()) {
        run.refused = fmt::format(
            "the repository's configuration could not be read in full, so a read could start a program it names ({})",
            *named.unnamed);
        return run;
    }

    std::vector<std::pair<std::string, std::string>> settings = {
        {"core.fsmonitor", "false"},
        {"core.hooksPath", "/dev/null"},
        {"log.showSignature", "false"},
    };
    for (auto const& driver : named.filter_drivers) {
        std::string const prefix = "filter." + driver + ".";
        settings.emplace_back(prefix + "clean", "");
        settings.emplace_back(prefix + "smudge", "");
        settings.emplace_back(prefix + "process", "");
        settings.emplace_back(prefix + "required", "false");
    }
    // A merge driver the repository defines merges as git's own text merge.
    for (auto const& driver : named.merge_drivers)
        settings.emplace_back("merge." + driver + ".driver", "git merge-file --marker-size=%L %A %O %B");
    // What it prints is what the application reads, whatever the user's
    // display settings.
    settings.insert(settings.end(), default_display_settings().begin(), default_display_settings().end());
    settings.insert(settings.end(), index_settings.begin(), index_settings.end());
    add_configuration(run.env, settings);
    // A partial clone fetches missing objects during a read; where the
    // repository names what such a fetch would run, it fetches nothing.
    if (named.transport_programs) set_variable(run.env, "GIT_ALLOW_PROTOCOL", "");
    return run;
}

}  // namespace ravel::git
