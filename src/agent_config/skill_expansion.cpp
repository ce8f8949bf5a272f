/*
 * Turns a skill file into a prompt and decides which inline commands may run. expand_skill
 * resolves the path, checks its folder, reads the front matter, passes each inline command to the
 * caller's runner and only then fills in the placeholders. execute_shell_command can serve as such
 * a runner: it parses the command, takes the repository guard and hands a request to the one-shot
 * supervisor. parse_template_command is the single gate for commands, shared by validation and
 * execution, so both reach the same verdict. Failures of a command become bracketed text in the
 * prompt, while failures of the skill file itself end the expansion.
 */
#include "agent_config/skill_expansion.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "agent_config/oneshot_supervisor.h"
#include "agent_config/slash_commands.h"
#include "core/fs.h"
#include "core/text.h"
#include "process/subprocess.h"
#include "worktree/integration_guard.h"

namespace ravel::agent_config {

namespace {

namespace fs = std::filesystem;

// Set on the request of each command by itself, so several commands in one body do not share it.
constexpr std::chrono::milliseconds kInlineCommandLimit{10000};

// Programs an inline command may start: they read and print. Interpreters
// and the programs that print the application's environment are not here.
constexpr std::array<std::string_view, 22> kAllowedPrograms = {
    "basename", "cat",  "date", "dirname", "echo",     "find",  "git",  "grep", "head",  "hostname", "id",
    "ls",       "printf", "pwd", "readlink", "tail",   "test",  "tr",   "uname", "wc",  "which",    "whoami",
};

// Options that make an allowed program run other programs or write files.
constexpr std::array<std::string_view, 9> kRefusedFindActions = {"-exec",   "-execdir", "-ok",     "-okdir", "-delete",
                                                                 "-fprint", "-fprint0", "-fprintf", "-fls"};

// Looks at every word after the program, because git configuration given on the command line can
// name programs to run. The long options match by prefix, which covers both "--exec-path" and
// "--exec-path=dir"; "-c" must be the whole word.
std::optional<std::string> refused_git_option(std::vector<std::string> const& words) {
    for (std::size_t i = 1; i < words.size(); ++i) {
        std::string_view w = words[i];
        if (w == "-c" || w.starts_with("--config-env") || w.starts_with("--exec-path")) return words[i];
    }
    return std::nullopt;
}

// An action can follow any number of paths and tests, so all words after the program are compared,
// each as a whole.
std::optional<std::string> refused_find_action(std::vector<std::string> const& words) {
    for (std::size_t i = 1; i < words.size(); ++i)
        if (std::find(kRefusedFindActions.begin(), kRefusedFindActions.end(), words[i]) != kRefusedFindActions.end())
            return words[i];
    return std::nullopt;
}

// The number of bytes of Unicode white space at the start of text.
std::size_t leading_white_space(std::string_view text) { return text.size() - trim_start(text).size(); }

// The words of a command: quotes group and are removed, nothing else is
// interpreted; shell syntax outside quotes is refused.
std::expected<std::vector<std::string>, std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    // Kept apart from current being empty, so that a pair of quotes with nothing between them
    // still yields an empty word.
    bool in_word = false;
    char quote = 0;
    for (std::size_t i = 0; i < text.size();) {
        char const c = text[i];
        // Inside quotes only the matching quote is special: "a;b" stays one word, and a single
        // quote within double quotes is plain text. Quoted and unquoted parts that touch join up,
        // so "a b"c gives the one word a bc.
        if (quote) {
            if (c == quote) quote = 0;
            else current.push_back(c);
            ++i;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            in_word = true;
            ++i;
            continue;
        }
        // Runs before the white space test, so a line break between words is refused instead of
        // separating them. A "$" is refused only when "(" follows; $HOME passes through as literal
        // text, since nothing expands it.
        if (c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '`' || c == '\n' || c == '\r' ||
            (c == '$' && i + 1 < text.size() && text[i + 1] == '(')) {
            std::string shown = c == '\n' ? "a line break" : c == '\r' ? "a carriage return"
                                : c == '$' ? "\"$(\""
                                           : fmt::format("\"{}\"", c);
            return std::unexpected(
                fmt::format("Template command uses shell syntax ({}); inline commands run without a shell", shown));
        }
        if (std::size_t space = leading_white_space(text.substr(i))) {
            if (in_word) words.push_back(std::move(current));
            // The moved-from string has an unspecified value, so it is cleared before the next
            // word collects into it.
            current.clear();
            in_word = false;
            i += space;
            continue;
        }
        current.push_back(c);
        in_word = true;
        ++i;
    }
    if (quote) return std::unexpected(std::string("Template command has an unterminated quote"));
    if (in_word) words.push_back(std::move(current));
    return words;
}

// Compares device and inode after following links, so two different paths to one file match. A
// path that cannot be examined never matches.
bool same_file(fs::path const& a, fs::path const& b) {
    struct stat sa{}, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// True when path lies inside root, compared component by component.
bool starts_with_components(fs::path const& path, fs::path const& root) {
    // Whole components are compared, so /a/.claude-old is not inside /a/.claude, which a plain
    // text prefix test would accept. A path equal to root counts as inside.
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// Every occurrence of needle in text, left to right, without overlap.
void replace_all(std::string& text, std::string_view needle, std::string_view value) {
    std::string out;
    std::size_t from = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, from)) {
        out.append(text, from, at - from);
        out.append(value);
        from = at + needle.size();
    }
    // The needle must not be empty; from then stays 0 only when nothing was found, and the text is
    // left as it is. Inserted values are not searched again within the same call.
    if (from == 0) return;
    out.append(text, from);
    text = std::move(out);
}

// Splits at white space only. Unlike split_words it gives quotes no meaning: "a b" c makes three
// words, and the quote marks stay in the first two.
std::vector<std::string> argument_words(std::string_view arguments) {
    std::vector<std::string> words;
    std::string_view rest = trim(arguments);
    while (!rest.empty()) {
        // rest starts with a visible character here, so each round takes at least one byte and the
        // loop ends.
        std::size_t end = 0;
        while (end < rest.size() && leading_white_space(rest.substr(end)) == 0) ++end;
        words.emplace_back(rest.substr(0, end));
        rest = trim_start(rest.substr(end));
    }
    return words;
}

// Copies the body and replaces each command by the runner's answer. The search goes on in the body
// after the closing backtick, so a command's output is never scanned for further commands.
std::string run_inline_commands(std::string_view body, InlineCommandRunner const& run_inline) {
    std::string out;
    std::string_view rest = body;
    for (;;) {
        auto open = rest.find("!`");
        if (open == std::string_view::npos) {
            out.append(rest);
            return out;
        }
        out.append(rest.substr(0, open));
        rest = rest.substr(open + 2);
        auto close = rest.find('`');
        // Without a closing backtick the opener is kept as plain text. No backtick is left in
        // rest, so the next round appends the remainder and returns.
        if (close == std::string_view::npos) {
            out.append("!`");
            continue;
        }
        out += run_inline(std::string(rest.substr(0, close)));
        rest = rest.substr(close + 1);
    }
}

}  // namespace

std::expected<std::vector<std::string>, std::string> parse_template_command(std::string_view command_text) {
    auto words = split_words(trim(command_text));
    if (!words) return std::unexpected(std::move(words.error()));
    // Leading variable assignments are skipped (there is no shell to apply them).
    auto first = std::find_if(words->begin(), words->end(),
                              [](std::string const& w) { return !w.empty() && w.find('=') == std::string::npos; });
    // Empty words at the front are dropped along with the assignments, so LANG=C ls -l becomes ls
    // and -l. A command made of assignments alone leaves nothing and is reported as empty.
    words->erase(words->begin(), first);
    if (words->empty()) return std::unexpected(std::string("Empty template command"));
    std::string const& program = words->front();
    auto slash = program.rfind('/');
    // The allowed list holds bare names, so /usr/bin/git is looked up as git. A program ending in
    // a slash has no base name and counts as empty.
    std::string base = slash == std::string::npos ? program : program.substr(slash + 1);
    if (base.empty()) return std::unexpected(std::string("Empty template command"));
    if (std::find(kAllowedPrograms.begin(), kAllowedPrograms.end(), base) == kAllowedPrograms.end())
        return std::unexpected(fmt::format("Template command '{}' is not in the allowed list", base));
    if (slash != std::string::npos) {
        // A path must name the installed program, not a file of the project.
        char const* path_value = std::getenv("PATH");
        auto installed = find_in_path(base, path_value ? path_value : "");
        if (!installed || !same_file(program, *installed))
            return std::unexpected(fmt::format("Template command path '{}' is not the installed '{}'", program, base));
    }
    // These checks depend on the program's base name, so git given by its full path is held to the
    // same rules as plain git.
    std::optional<std::string> refused;
    if (base == "git") refused = refused_git_option(*words);
    if (base == "find") refused = refused_find_action(*words);
    if (refused) return std::unexpected(fmt::format("Template command option '{}' of '{}' is not allowed", *refused, base));
    return std::move(*words);
}

std::expected<void, std::string> validate_template_command(std::string_view command_text) {
    auto words = parse_template_command(command_text);
    if (!words) return std::unexpected(std::move(words.error()));
    return {};
}

std::string execute_shell_command(AppState& state, TaskPool& pool, std::shared_ptr<OneshotLedger> ledger,
                                  std::string const& command_text, std::string const& project_path) {
    // Parsed before the guard is requested, so a refused command never takes the repository guard.
    auto words = parse_template_command(command_text);
    if (!words) return "[blocked: " + words.error() + "]";
    auto guard = worktree::acquire_unsupervised_repository_mutation_guard(state, {project_path});
    if (!guard) return "[blocked: " + guard.error() + "]";
    OneshotRequest request;
    request.program = words->front();
    request.args.assign(words->begin() + 1, words->end());
    request.working_directory = project_path;
    request.time_limit = kInlineCommandLimit;
    // The request shares ownership of the guard, so the guard lives as long as anything still
    // holds that pointer, not just for the scope of this function.
    request.guard = std::make_shared<worktree::WorktreeLifecycleGuard>(std::move(*guard));
    auto result = run_detached_oneshot_supervisor(pool, std::move(request), std::move(ledger));
    if (!result) return "[command error: " + result.error() + "]";
    return std::string(trim(result->stdout_text));
}

std::expected<ExpandedSkill, std::string> expand_skill(std::string const& project_path, std::string const& source_path,
                                                       std::string const& arguments, std::string const& cli_session_id,
                                                       fs::path const& home, InlineCommandRunner const& run_inline) {
    // Links and ".." are resolved first, so the folder check below judges the file that is really
    // read. A link inside .claude that points elsewhere is refused.
    char* resolved_text = ::realpath(source_path.c_str(), nullptr);
    if (!resolved_text) return std::unexpected("Failed to resolve skill path: " + os_error_text(errno));
    fs::path const resolved(resolved_text);
    std::free(resolved_text);

    fs::path const user_root = home / ".claude";
    fs::path project_root(project_path);
    // The skill path is already resolved, so the project folder must be too, or a project reached
    // through a link would not match. If it cannot be resolved, the path is used as given.
    if (char* canonical = ::realpath(project_path.c_str(), nullptr)) {
        project_root = canonical;
        std::free(canonical);
    }
    project_root /= ".claude";
    if (!starts_with_components(resolved, user_root) && !starts_with_components(resolved, project_root))
        return std::unexpected(fmt::format("Skill file path '{}' is outside allowed directories", path_text(resolved)));

    auto content = read_file(resolved);
    if (!content) return std::unexpected("Failed to read skill file: " + content.error().text());
    if (!is_valid_utf8(*content))
        return std::unexpected(std::string("Failed to read skill file: stream did not contain valid UTF-8"));

    auto front = parse_frontmatter(*content);
    ExpandedSkill skill;
    if (auto tools = front.get("allowed-tools")) {
        // The list exists as soon as the key does, so an empty "allowed-tools" gives an empty list
        // and a missing key gives none. "Read, Grep,," yields Read and Grep.
        skill.allowed_tools.emplace();
        std::string_view rest = *tools;
        for (;;) {
            auto comma = rest.find(',');
            std::string_view piece = trim(rest.substr(0, comma));
            if (!piece.empty()) skill.allowed_tools->emplace_back(piece);
            if (comma == std::string_view::npos) break;
            rest = rest.substr(comma + 1);
        }
    }
    skill.model = front.get("model");
    skill.context_fork = front.get("context") == "fork";

    auto const words = argument_words(arguments);
    // Words count from 0, and a number past the last word gives empty text, so its placeholder
    // disappears.
    auto word = [&](int n) -> std::string_view {
        return static_cast<std::size_t>(n) < words.size() ? std::string_view(words[static_cast<std::size_t>(n)])
                                                           : std::string_view();
    };
    // Runs on the body before any placeholder is filled, so the user's arguments never become part
    // of a command.
    std::string text = run_inline_commands(front.body, run_inline);
    // The indexed form goes first because "$ARGUMENTS" is its prefix: replaced the other way
    // round, "$ARGUMENTS[0]" would become all the arguments followed by "[0]". With the arguments
    // "fix login", "$ARGUMENTS[1]" gives login.
    for (int n = 0; n <= 9; ++n) replace_all(text, fmt::format("$ARGUMENTS[{}]", n), word(n));
    replace_all(text, "$ARGUMENTS", arguments);
    replace_all(text, "${ARGUMENTS}", arguments);
    for (int n = 0; n <= 9; ++n) replace_all(text, fmt::format("${}", n), word(n));
    replace_all(text, "${CLAUDE_SESSION_ID}", cli_session_id);
    // The folder is that of the resolved file, so a skill reached through a link gets the folder
    // of the link's target.
    replace_all(text, "${CLAUDE_SKILL_DIR}", resolved.has_parent_path() ? path_text(resolved.parent_path()) : "");
    skill.prompt = std::move(text);
    return skill;
}

}  // namespace ravel::agent_config
