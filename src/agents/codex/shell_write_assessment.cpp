#include "agents/codex/shell_write_assessment.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "agents/codex/approvals.h"
#include "agents/codex/json_members.h"
#include "core/text.h"

namespace ravel::agents::codex {

namespace {

using RefusalKind = ShellRefusal::Kind;

std::unexpected<ShellRefusal> shell_unprovable(std::string message) {
    return std::unexpected(ShellRefusal{RefusalKind::Unprovable, std::move(message)});
}

std::unexpected<ShellRefusal> shell_malformed(std::string message) {
    return std::unexpected(ShellRefusal{RefusalKind::Malformed, std::move(message)});
}

bool shell_all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "&2": a duplication of descriptor 2, not a file.
bool shell_descriptor_dup(std::string_view text) { return text.size() > 1 && text[0] == '&' && shell_all_digits(text.substr(1)); }

// Builds the token list of one command line, one character at a time.
class ShellTokenizer {
public:
    explicit ShellTokenizer(std::string_view text) : text_(text) {}

    ShellResult<std::vector<ShellToken>> run() {
        enum class Quote { None, Single, Double } quote = Quote::None;
        for (i_ = 0; i_ < text_.size(); ++i_) {
            char const c = text_[i_];
            if (quote == Quote::Single) {
                if (c == '\'') quote = Quote::None;
                else word_ += c;
                continue;
            }
            if (quote == Quote::Double) {
                if (c == '"') {
                    quote = Quote::None;
                } else if (c == '$' || c == '`') {
                    return shell_unprovable("dynamic expansion inside double quotes is not inspectable");
                } else if (c == '\\') {
                    if (i_ + 1 >= text_.size()) return shell_malformed("dangling escape inside double quotes");
                    word_ += text_[++i_];
                } else {
                    word_ += c;
                }
                continue;
            }
            switch (c) {
                case ' ':
                case '\t':
                case '\r': end_word(); break;
                case '\n':
                case ';':
                    if (auto ok = separator(); !ok) return std::unexpected(ok.error());
                    break;
                case '|':
                    if (next_is('|')) ++i_;
                    if (auto ok = separator(); !ok) return std::unexpected(ok.error());
                    break;
                case '&':
                    if (next_is('&')) {
                        ++i_;
                        if (auto ok = separator(); !ok) return std::unexpected(ok.error());
                    } else if (next_is('>')) {
                        ++i_;
                        end_word();
                        tokens_.push_back(ShellToken{ShellToken::Type::Redirect, {}});
                    } else if (!in_word_ && last_is(ShellToken::Type::Redirect) && i_ + 1 < text_.size() &&
                               text_[i_ + 1] >= '0' && text_[i_ + 1] <= '9') {
                        add(c);
                    } else {
                        return shell_unprovable("background shell execution is not inspectable");
                    }
                    break;
                case '>':
                    if (next_is('>')) ++i_;
                    if (in_word_ && shell_all_digits(word_)) {
                        word_.clear();
                        in_word_ = false;
                    } else {
                        end_word();
                    }
                    tokens_.push_back(ShellToken{ShellToken::Type::Redirect, {}});
                    break;
                case '\\':
                    if (i_ + 1 >= text_.size()) return shell_malformed("shell command ends with a dangling escape");
                    add(text_[++i_]);
                    break;
                case '\'':
                    quote = Quote::Single;
                    in_word_ = true;
                    break;
                case '"':
                    quote = Quote::Double;
                    in_word_ = true;
                    break;
                case '(':
                case ')':
                case '{':
                case '}': return shell_unprovable("subshell/group syntax is not inspectable");
                case '$':
                case '`': return shell_unprovable("dynamic shell expansion is not inspectable");
                case '#': return shell_unprovable("shell comments are not inspectable");
                case '<': return shell_unprovable("input redirection or heredoc syntax is not supported in STRICT mode");
                default: add(c); break;
            }
        }
        if (quote != Quote::None) return shell_malformed("shell command contains an unterminated quote");
        end_word();
        if (tokens_.empty()) return shell_malformed("shell command is empty");
        return std::move(tokens_);
    }

private:
    bool next_is(char c) const { return i_ + 1 < text_.size() && text_[i_ + 1] == c; }
    bool last_is(ShellToken::Type type) const { return !tokens_.empty() && tokens_.back().type == type; }

    void add(char c) {
        word_ += c;
        in_word_ = true;
    }

    void end_word() {
        if (!in_word_) return;
        tokens_.push_back(ShellToken{ShellToken::Type::Word, std::move(word_)});
        word_.clear();
        in_word_ = false;
    }

    ShellResult<void> separator() {
        end_word();
        if (tokens_.empty() || last_is(ShellToken::Type::Separator))
            return shell_malformed("shell command contains an empty command segment");
        tokens_.push_back(ShellToken{ShellToken::Type::Separator, {}});
        return {};
    }

    std::string_view text_;
    std::size_t i_ = 0;
    std::vector<ShellToken> tokens_;
    std::string word_;
    bool in_word_ = false;
};

// One command of a command line: its words and its output files.
struct ShellSegment {
    std::vector<std::string> words;
    std::vector<std::string> redirect_targets;
};

ShellResult<std::vector<ShellSegment>> shell_segments(std::vector<ShellToken> const& tokens) {
    std::vector<std::vector<ShellToken const*>> groups(1);
    for (auto const& token : tokens) {
        if (token.type != ShellToken::Type::Separator) {
            groups.back().push_back(&token);
            continue;
        }
        if (groups.back().empty()) return shell_malformed("shell command contains an empty command segment");
        groups.emplace_back();
    }
    if (groups.back().empty()) return shell_malformed("shell command ends with a separator");

    std::vector<ShellSegment> segments;
    for (auto const& group : groups) {
        ShellSegment segment;
        for (std::size_t i = 0; i < group.size(); ++i) {
            if (group[i]->type == ShellToken::Type::Word) {
                segment.words.push_back(group[i]->text);
                continue;
            }
            if (i + 1 >= group.size() || group[i + 1]->type != ShellToken::Type::Word)
                return shell_malformed("output redirection is missing its target");
            std::string const& target = group[++i]->text;
            if (!shell_descriptor_dup(target)) segment.redirect_targets.push_back(target);
        }
        if (segment.words.empty()) return shell_malformed("redirection has no command");
        segments.push_back(std::move(segment));
    }
    return segments;
}

bool shell_is_long_option(std::span<std::string_view const> long_options, std::string_view name) {
    return std::find(long_options.begin(), long_options.end(), name) != long_options.end();
}

// Programs whose written files are all their positional arguments.
struct ShellOperandProgram {
    std::string_view name;
    std::string_view short_letters;
    std::vector<std::string_view> long_options;
};

ShellOperandProgram const* shell_operand_program(std::string_view name) {
    static std::array<ShellOperandProgram, 5> const programs = {{
        {"rm", "fidv", {"force", "interactive", "dir", "verbose", "preserve-root", "no-preserve-root", "one-file-system"}},
        {"tee", "aip", {"append", "ignore-interrupts", "output-error"}},
        {"touch", "acmh", {"no-create", "no-dereference"}},
        {"mkdir", "v", {"verbose"}},
        {"rmdir", "v", {"verbose", "ignore-fail-on-non-empty"}},
    }};
    for (auto const& program : programs)
        if (program.name == name) return &program;
    return nullptr;
}

// The text of the UTF-8 character that starts at index i.
std::string_view shell_char_at(std::string_view text, std::size_t i) {
    auto const lead = static_cast<unsigned char>(text[i]);
    std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    return text.substr(i, std::min(len, text.size() - i));
}

// "s", a delimiter, then exactly three unescaped delimiters in all and only
// flag characters after the last.
bool shell_simple_sed_substitution(std::string_view script) {
    if (script.size() < 2 || script[0] != 's') return false;
    std::string_view const delimiter = shell_char_at(script, 1);
    if (delimiter.size() == 1) {
        char const d = delimiter[0];
        if ((d >= '0' && d <= '9') || (d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z') || d == '\\') return false;
    }
    if (trim(delimiter).empty()) return false;
    std::size_t seen = 1;
    std::size_t i = 1 + delimiter.size();
    while (i < script.size() && seen < 3) {
        std::string_view const ch = shell_char_at(script, i);
        if (ch == "\\") {
            i += 1;
            if (i < script.size()) i += shell_char_at(script, i).size();
            continue;
        }
        if (ch == delimiter) ++seen;
        i += ch.size();
    }
    if (seen < 3) return false;
    return std::all_of(script.begin() + static_cast<std::ptrdiff_t>(i), script.end(), [](char c) {
        return c == 'I' || c == 'M' || c == 'g' || c == 'i' || c == 'm' || c == 'p' || (c >= '0' && c <= '9');
    });
}

ShellResult<std::vector<std::string>> shell_sed_write_paths(std::vector<std::string> const& words) {
    bool in_place = false;
    std::string suffix;
    std::vector<std::string> positionals;
    for (std::size_t i = 1; i < words.size(); ++i) {
        std::string const& word = words[i];
        if (word == "-E" || word == "-r" || word == "--regexp-extended") continue;
        if (word == "-i" || word == "--in-place") {
            in_place = true;
            if (i + 1 < words.size() && words[i + 1].empty()) ++i;
            continue;
        }
        if (word.starts_with("--in-place=")) {
            in_place = true;
            suffix = word.substr(11);
            continue;
        }
        if (word.starts_with("-i")) {
            in_place = true;
            suffix = word.substr(2);
            continue;
        }
        if (word.starts_with("-"))
            return shell_unprovable(fmt::format("unsupported sed option `{}` prevents safe path analysis", word));
        positionals.push_back(word);
    }
    if (!in_place) return shell_unprovable("sed without a verified in-place form can hide `w`/`e` side effects");
    if (positionals.size() != 2 || !shell_simple_sed_substitution(positionals[0]))
        return shell_unprovable("only one simple sed substitution and one target file are supported");
    std::vector<std::string> paths{positionals[1]};
    if (!suffix.empty()) paths.push_back(positionals[1] + suffix);
    return paths;
}

ShellResult<std::vector<std::string>> shell_copy_or_move_paths(std::string const& program,
                                                               std::span<std::string const> args) {
    static std::array<std::string_view, 6> const cp_long = {"force", "interactive", "no-clobber", "update", "verbose",
                                                            "one-file-system"};
    static std::array<std::string_view, 5> const mv_long = {"force", "interactive", "no-clobber", "update", "verbose"};
    bool const copy = program == "cp";
    auto positionals = copy ? positional_args(args, "finpuvx", cp_long) : positional_args(args, "finuv", mv_long);
    if (!positionals) return std::unexpected(positionals.error());
    if (positionals->size() != 2)
        return shell_malformed(fmt::format("{} is supported only with one source and one destination", program));
    if (copy) return std::vector<std::string>{(*positionals)[1]};
    return std::move(*positionals);
}

// The written files of one command and its redirections, resolved.
ShellResult<std::vector<std::string>> shell_segment_paths(ShellSegment const& segment, bool compound,
                                                          std::optional<std::string> const& cwd) {
    auto program = normalized_program(segment.words.front());
    if (!program) return std::unexpected(program.error());
    if (compound && (*program == "cp" || *program == "mv"))
        return shell_unprovable(fmt::format("`{}` is not auto-approved inside a compound shell command", *program));
    auto paths = write_paths_for_command(segment.words);
    if (!paths) return std::unexpected(paths.error());
    paths->insert(paths->end(), segment.redirect_targets.begin(), segment.redirect_targets.end());
    return resolve_write_paths(*paths, cwd);
}

ShellResult<std::vector<std::string>> shell_paths_of_argv(Json const& argv, std::optional<std::string> const& cwd) {
    std::vector<std::string> words;
    for (auto const& element : argv) {
        if (!element.is_string()) return shell_malformed("command argv contains a non-string value");
        words.push_back(element.get<std::string>());
    }
    if (words.empty() || trim(words.front()).empty()) return shell_malformed("command argv is empty");
    auto paths = write_paths_for_command(words);
    if (!paths) return std::unexpected(paths.error());
    return resolve_write_paths(*paths, cwd);
}

ShellResult<std::vector<std::string>> shell_paths_of_line(std::string_view line, std::optional<std::string> const& cwd) {
    auto tokens = tokenize_shell_command(line);
    if (!tokens) return std::unexpected(tokens.error());
    auto segments = shell_segments(*tokens);
    if (!segments) return std::unexpected(segments.error());
    std::vector<std::string> all;
    for (auto const& segment : *segments) {
        auto paths = shell_segment_paths(segment, segments->size() > 1, cwd);
        if (!paths) return std::unexpected(paths.error());
        all.insert(all.end(), paths->begin(), paths->end());
    }
    return all;
}

}  // namespace

ShellResult<std::vector<ShellToken>> tokenize_shell_command(std::string_view command) {
    return ShellTokenizer(command).run();
}

ShellResult<std::string> normalized_program(std::string_view word) {
    std::string_view const name = trim(word);
    if (name.empty() || name.find_first_of("/\\:") != std::string_view::npos || name.front() == '.')
        return shell_unprovable("STRICT auto-approval requires a bare, PATH-resolved command name");
    std::string program = to_lower_ascii(name);
    while (program.ends_with(".exe")) program.resize(program.size() - 4);
    if (program.empty()) return shell_malformed("shell command program is empty");
    return program;
}

ShellResult<std::vector<std::string>> positional_args(std::span<std::string const> args, std::string_view short_letters,
                                                      std::span<std::string_view const> long_options) {
    std::vector<std::string> positionals;
    bool options_ended = false;
    for (std::string const& word : args) {
        if (options_ended || word.size() < 2) {
            positionals.push_back(word);
            continue;
        }
        if (word == "--") {
            options_ended = true;
            continue;
        }
        auto refuse = [&] {
            return shell_unprovable(fmt::format("unsupported option `{}` prevents safe path analysis", word));
        };
        if (word.starts_with("--")) {
            std::string_view name = std::string_view(word).substr(2);
            name = name.substr(0, name.find('='));
            if (!shell_is_long_option(long_options, to_lower_ascii(name))) return refuse();
            continue;
        }
        if (word.front() == '-') {
            std::string_view const letters = std::string_view(word).substr(1);
            if (shell_is_long_option(long_options, to_lower_ascii(letters))) continue;
            for (char c : letters)
                if (short_letters.find(c) == std::string_view::npos) return refuse();
            continue;
        }
        positionals.push_back(word);
    }
    return positionals;
}

ShellResult<std::vector<std::string>> write_paths_for_command(std::vector<std::string> const& words) {
    if (words.empty()) return shell_malformed("shell command program is empty");
    auto program = normalized_program(words.front());
    if (!program) return std::unexpected(program.error());
    std::span<std::string const> const args = std::span(words).subspan(1);
    if (*program == "echo" || *program == "printf") return std::vector<std::string>{};
    if (*program == "sed") return shell_sed_write_paths(words);
    if (*program == "cp" || *program == "mv") return shell_copy_or_move_paths(*program, args);
    if (*program == "cat") {
        static std::array<std::string_view, 5> const cat_long = {"show-all", "number", "number-nonblank", "show-ends",
                                                                 "show-tabs"};
        auto positionals = positional_args(args, "abeenstuv", cat_long);
        if (!positionals) return std::unexpected(positionals.error());
        return std::vector<std::string>{};
    }
    if (ShellOperandProgram const* known = shell_operand_program(*program)) {
        auto positionals = positional_args(args, known->short_letters, known->long_options);
        if (!positionals) return std::unexpected(positionals.error());
        if (positionals->empty()) return shell_malformed(fmt::format("{} is missing a filesystem operand", *program));
        return std::move(*positionals);
    }
    return shell_unprovable(fmt::format("unsupported shell command `{}`; STRICT mode cannot prove its write set", *program));
}

bool looks_absolute(std::string_view text) {
    if (text.starts_with("/") || text.starts_with("\\\\")) return true;
    if (text.size() >= 2 && text[1] == ':') return true;
    return std::filesystem::path(text).is_absolute();
}

ShellResult<std::vector<std::string>> resolve_write_paths(std::vector<std::string> const& targets,
                                                          std::optional<std::string> const& cwd) {
    std::vector<std::string> resolved;
    for (std::string const& candidate : targets) {
        std::string_view const target = trim(candidate);
        if (target.empty()) return shell_malformed("write target is empty");
        std::string const lowered = to_lower_ascii(target);
        if (lowered == "nul" || lowered == "/dev/null" || shell_descriptor_dup(target)) continue;
        if (target == "-" || target.front() == '~' ||
            target.find_first_of(std::string_view("$%*?[]`{}\0", 10)) != std::string_view::npos)
            return shell_unprovable(fmt::format("write target `{}` contains expansion or an ambiguous path", target));
        if (looks_absolute(target)) {
            resolved.emplace_back(target);
            continue;
        }
        if (!cwd) return shell_malformed(fmt::format("relative write target `{}` has no command cwd", target));
        if (!looks_absolute(*cwd)) return shell_malformed("command cwd is not absolute");
        resolved.push_back(utf8_lossy((std::filesystem::path(*cwd) / std::filesystem::path(target)).string()));
    }
    return resolved;
}

std::optional<ShellWriteAssessment> approval_shell_write_assessment(ApprovalRequest const& request) {
    if (request.tool_name != "Bash") return std::nullopt;
    Json const& input = request.tool_input;
    std::optional<std::string> cwd = string_member(input, "cwd");
    if (cwd && cwd->empty()) cwd.reset();

    ShellResult<std::vector<std::string>> paths = shell_malformed("command approval did not contain a non-empty command");
    Json const* argv = member(input, "commandArgv");
    if (!argv) argv = member(input, "command");
    if (argv && argv->is_array()) {
        paths = shell_paths_of_argv(*argv, cwd);
    } else if (auto line = string_member(input, "command"); line && !trim(*line).empty()) {
        paths = shell_paths_of_line(trim(*line), cwd);
    }
    if (!paths) {
        bool const malformed = paths.error().kind == RefusalKind::Malformed;
        return ShellWriteAssessment{{}, std::move(paths.error().message), malformed ? "malformed" : "unknown"};
    }
    return ShellWriteAssessment{
        {},
        fmt::format("Bash execution is not broker-attested; parsed {} candidate write path(s), but cannot prove the "
                    "executable's complete side effects",
                    paths->size()),
        "unknown"};
}

}  // namespace ravel::agents::codex
