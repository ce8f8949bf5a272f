#include "project_tools/scaffold_runner.h"

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/text.h"
#include "core/unicode.h"
#include "platform/shell.h"
#include "process/child_environment.h"
#include "process/login_path.h"
#include "process/subprocess.h"

namespace ravel {

namespace {

constexpr std::array<std::string_view, 47> kAllowedScaffoldCommands{
    "which", "node",  "npm",  "npx",   "pnpm",  "yarn",  "bun",    "bunx",  "cargo", "rustup", "go",
    "python", "python3", "pip", "pip3", "uv",  "corepack", "git", "deno", "flutter", "dart", "ruby",
    "gem",   "composer", "php", "java", "javac", "mvn", "gradle", "swift", "docker", "docker-compose",
    "create-react-app", "create-next-app", "create-vite", "mkdir", "cp", "mv", "rm", "cat", "echo", "sed",
    "chmod", "cd", "ls", "test", "brew"};

constexpr unsigned kInstallTimeoutSeconds = 300;

std::vector<std::string> environment_with_login_path() { return inherited_environment_with_path(login_shell_path()); }

/// Runs argv; the spawn error's text, "timeout" as nullopt output.
std::expected<std::optional<CmdOutput>, std::string> run_argv(std::vector<std::string> argv, std::string const& cwd,
                                                              unsigned timeout_seconds) {
    SpawnOptions options;
    options.argv = std::move(argv);
    options.env = environment_with_login_path();
    options.cwd = cwd;
    options.in = Stdio::Null;
    auto out = run_with_deadline(std::move(options), std::chrono::seconds(timeout_seconds));
    if (!out) return std::unexpected(out.error().text());
    if (out->timed_out) return std::optional<CmdOutput>{};
    CmdOutput result;
    result.stdout_text = utf8_lossy(out->stdout_text);
    result.stderr_text = utf8_lossy(out->stderr_text);
    result.exit_code = out->status.code;
    result.success = out->status.success();
    return std::optional<CmdOutput>(std::move(result));
}

}  // namespace

std::vector<std::string> split_command_words(std::string_view text, std::string_view separators) {
    std::vector<std::string> pieces;
    std::string current;
    for (std::size_t i = 0; i < text.size();) {
        auto const cp = code_point_at(text, i);
        bool const split = is_unicode_white_space(cp.value) ||
                           (cp.value < 0x80 && separators.find(static_cast<char>(cp.value)) != std::string_view::npos);
        if (split) {
            if (!current.empty()) pieces.push_back(std::move(current));
            current.clear();
        } else {
            current.append(text.substr(i, cp.length));
        }
        i += cp.length;
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    return pieces;
}


std::string CmdOutput::summary(std::size_t max_lines) const {
    std::vector<std::string> parts;
    for (std::string_view channel : {std::string_view(stderr_text), std::string_view(stdout_text)})
        if (auto t = trim(channel); !t.empty()) parts.emplace_back(t);
    std::string const joined = join(parts, "\n");
    std::vector<std::string_view> lines;
    for (std::string_view rest = joined; !rest.empty();) {
        auto const nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    if (lines.size() <= max_lines) return joined;
    std::string out = fmt::format("...({} lines omitted)", lines.size() - max_lines);
    for (std::size_t i = lines.size() - max_lines; i < lines.size(); ++i) {
        out += '\n';
        out += lines[i];
    }
    return out;
}

std::string CmdOutput::error_msg(std::string_view label) const {
    return fmt::format("{} (exit code {})", label, exit_code.value_or(-1));
}

std::expected<CmdOutput, std::string> run_command(std::string const& program, std::vector<std::string> const& args,
                                                  std::string const& cwd, unsigned timeout_seconds) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = run_argv(std::move(argv), cwd, timeout_seconds);
    if (!out) return std::unexpected(fmt::format("Failed to spawn {} {}: {}", program, join(args, " "), out.error()));
    if (!*out) return std::unexpected(fmt::format("Command timed out after {}s: {} {}", timeout_seconds, program,
                                                  join(args, " ")));
    return std::move(**out);
}

std::expected<void, std::string> validate_shell_command(std::string_view command) {
    auto const pieces = split_command_words(trim(command), "&;|");
    auto program = std::find_if(pieces.begin(), pieces.end(),
                                [](std::string const& p) { return p.find('=') == std::string::npos; });
    if (program == pieces.end()) return std::unexpected(std::string("Empty shell command"));
    auto const slash = program->rfind('/');
    std::string const name = slash == std::string::npos ? *program : program->substr(slash + 1);
    if (name.empty()) return std::unexpected(std::string("Empty shell command"));
    for (auto allowed : kAllowedScaffoldCommands)
        if (allowed == name) return {};
    return std::unexpected(
        fmt::format("Shell command '{}' is not in the allowed list for scaffold operations", name));
}

std::expected<CmdOutput, std::string> run_shell(std::string const& command, std::string const& cwd,
                                                unsigned timeout_seconds) {
    if (auto allowed = validate_shell_command(command); !allowed) return std::unexpected(allowed.error());
    auto out = run_argv({"sh", "-c", command}, cwd, timeout_seconds);
    if (!out) return std::unexpected(fmt::format("Failed to run shell command '{}': {}", command, out.error()));
    if (!*out) return std::unexpected(fmt::format("Command timed out after {}s: {}", timeout_seconds, command));
    return std::move(**out);
}

std::vector<std::string> run_install(Shell& app, std::string const& install_command, std::string const& project_path) {
    auto out = run_shell(install_command, project_path, kInstallTimeoutSeconds);
    if (!out) {
        emit_progress_detail(app, "install", "error", out.error(), std::nullopt);
        spdlog::warn("Install failed (non-fatal): {}", out.error());
        return {"Install failed: " + out.error()};
    }
    if (out->success) {
        emit_progress_detail(app, "install", "done", std::nullopt, out->summary(5));
        return {};
    }
    std::string const message = out->error_msg(fmt::format("'{}' failed", install_command));
    emit_progress_detail(app, "install", "error", message, out->summary(20));
    spdlog::warn("Install failed (non-fatal): {}", message);
    return {"Install failed: " + message};
}

std::string replace_placeholder(std::string text, std::string_view placeholder, std::string_view value) {
    for (auto pos = text.find(placeholder); pos != std::string::npos; pos = text.find(placeholder, pos + value.size()))
        text.replace(pos, placeholder.size(), value);
    return text;
}

void emit_progress_detail(Shell& app, std::string_view step, std::string_view status,
                          std::optional<std::string> const& error, std::optional<std::string> const& output) {
    Json payload = Json::object();
    payload["step"] = step;
    payload["status"] = status;
    if (error) payload["error"] = *error;
    if (output) payload["output"] = *output;
    (void)app.try_emit("scaffold-progress", payload);
}

}  // namespace ravel
