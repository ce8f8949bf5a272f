#include "project_context/verification_command.h"

#include <algorithm>
#include <array>
#include <vector>

#include "core/text.h"
#include "process/redaction.h"
#include "project_context/identity.h"

namespace ravel::project_context {

namespace {

// Programs that are test runners or checkers whatever their arguments.
constexpr std::array<std::string_view, 18> kTestRunners = {
    "pytest", "jest",  "vitest", "mocha", "ava",    "rspec",  "phpunit", "ctest", "tox",
    "nox",    "karma", "bats",   "tsc",   "eslint", "ruff",   "mypy",    "flake8", "nextest",
};

// Runners whose first argument must be one of the subcommands listed.
struct RunnerSubcommands {
    std::string_view program;
    std::vector<std::string_view> subcommands;
};

std::vector<RunnerSubcommands> const& runner_subcommands() {
    static std::vector<RunnerSubcommands> const table = {
        {"cargo", {"test", "check", "clippy", "build", "nextest", "fmt"}},
        {"go", {"test", "vet", "build"}},
        {"dotnet", {"test", "build"}},
        {"mvn", {"test", "verify", "compile", "package"}},
        {"gradle", {"test", "check", "build"}},
        {"./gradlew", {"test", "check", "build"}},
        {"make", {"test", "check", "lint", "build"}},
        {"swift", {"test", "build"}},
        {"mix", {"test"}},
        {"deno", {"test", "check", "lint"}},
        {"zig", {"build", "test"}},
        {"ninja", {"test", "check"}},
    };
    return table;
}

// Package managers whose scripts are run as "{pm} run {script}" or, for the
// test script, "{pm} test".
constexpr std::array<std::string_view, 4> kPackageManagers = {"npm", "pnpm", "yarn", "bun"};

// Package scripts that verify: "test", "test:*", "lint", "typecheck", ...
bool is_verification_script(std::string_view script) {
    static constexpr std::array<std::string_view, 8> kScripts = {
        "test", "lint", "typecheck", "type-check", "check", "build", "verify", "tsc",
    };
    if (std::find(kScripts.begin(), kScripts.end(), script) != kScripts.end()) return true;
    for (std::string_view prefix : {"test:", "lint:", "check:"})
        if (script.starts_with(prefix) && script.size() > prefix.size()) return true;
    return false;
}

bool has_shell_control(std::string_view text) {
    if (text.find_first_of(";&|<>`\n\r") != std::string_view::npos) return true;
    return text.find("$(") != std::string_view::npos;
}

std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        std::size_t const start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

bool is_assignment(std::string_view word) {
    std::size_t const eq = word.find('=');
    if (eq == 0 || eq == std::string_view::npos) return false;
    return std::all_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(eq),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
                                           (c >= '0' && c <= '9'); });
}

// The program's own name: the last path component, except for the relative
// runner wrappers kept as written ("./gradlew").
std::string_view program_name(std::string_view word) {
    if (word == "./gradlew") return word;
    std::size_t const slash = word.rfind('/');
    return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

bool recognised(std::vector<std::string_view> const& words) {
    if (words.empty()) return false;
    std::string_view program = program_name(words[0]);
    auto const arg = [&](std::size_t i) -> std::string_view { return i < words.size() ? words[i] : ""; };
    // Wrappers that run the next program: "npx jest", "bunx vitest",
    // "bundle exec rspec", "python -m pytest", "uv run pytest", "poetry run pytest".
    if (program == "npx" || program == "bunx" || program == "pnpx")
        return recognised(std::vector<std::string_view>(words.begin() + 1, words.end()));
    if ((program == "bundle" && arg(1) == "exec") || ((program == "uv" || program == "poetry") && arg(1) == "run"))
        return recognised(std::vector<std::string_view>(words.begin() + 2, words.end()));
    if (program.starts_with("python") && arg(1) == "-m")
        return arg(2) == "pytest" || arg(2) == "unittest" || arg(2) == "mypy";
    if (std::find(kTestRunners.begin(), kTestRunners.end(), program) != kTestRunners.end()) return true;
    for (auto const& runner : runner_subcommands())
        if (runner.program == program)
            return std::find(runner.subcommands.begin(), runner.subcommands.end(), arg(1)) !=
                   runner.subcommands.end();
    if (std::find(kPackageManagers.begin(), kPackageManagers.end(), program) != kPackageManagers.end()) {
        if (arg(1) == "test") return true;
        if (arg(1) == "run") return is_verification_script(arg(2));
        // "yarn lint", "pnpm typecheck": yarn, pnpm and bun run scripts by name.
        return program != "npm" && is_verification_script(arg(1));
    }
    return false;
}

}  // namespace

std::optional<VerificationCommand> verification_command(std::string_view command) {
    std::string_view const text = trim(command);
    if (text.empty() || has_shell_control(text)) return std::nullopt;
    std::vector<std::string_view> const words = split_words(text);
    std::size_t first = 0;
    while (first < words.size() && is_assignment(words[first])) ++first;
    if (!recognised(std::vector<std::string_view>(words.begin() + static_cast<std::ptrdiff_t>(first), words.end())))
        return std::nullopt;
    std::vector<std::string> pieces(words.begin(), words.end());
    std::string normalized = redact_secrets(join(pieces, " "));
    std::string hash = fingerprint::text_hash(normalized);
    return VerificationCommand{std::move(normalized), std::move(hash)};
}

}  // namespace ravel::project_context
