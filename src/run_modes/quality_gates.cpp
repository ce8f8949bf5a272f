/*
 * Looks at a project folder and suggests test, lint and build commands for the toolchains it finds
 * there. Each detector works independently and adds to one shared list, so a folder with both
 * package.json and go.mod gets gates for both. A detector that finds nothing, or cannot read its
 * file, adds no gate and reports no error.
 */
#include "run_modes/quality_gates.h"

#include <filesystem>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "core/regular_file_read.h"
#include "core/text.h"
#include "core/unicode.h"
#include "json/json.h"

namespace ravel::run_modes {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kTenMinutes = 600000;
constexpr std::uint64_t kHalfHour = 1800000;

// Gates in the order they are added, each command once.
class GateList {
public:
    // The first gate with a given command wins and later ones are dropped, even if their id or
    // label differs. The command is copied into the set before the gate is moved from.
    void add_gate(LoopQualityGateSuggestion gate) {
        if (!commands_.insert(gate.command).second) return;
        gates_.push_back(std::move(gate));
    }
    // Moves the gates out but leaves the command set filled, so this is meant as the last call on
    // a list.
    std::vector<LoopQualityGateSuggestion> take() { return std::move(gates_); }

private:
    std::set<std::string> commands_;
    std::vector<LoopQualityGateSuggestion> gates_;
};

// "Exists": the metadata can be read, following links.
bool gate_path_exists(fs::path const& p) {
    // With the error code overload, a path that cannot be examined gives false instead of an
    // exception.
    std::error_code ec;
    return fs::exists(p, ec);
}

// package.json and pyproject.toml are far smaller than this; a larger one (a
// sparse file of any size, say) counts as unreadable, as does anything that
// is not a regular file.
constexpr std::size_t kManifestBytes = std::size_t{1} << 20;

// Absent, oversized, non-regular and non-UTF-8 files all give nullopt, so callers cannot tell them
// apart.
std::optional<std::string> read_utf8(fs::path const& p) {
    auto bytes = read_regular_file_within(p, kManifestBytes);
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

void package_script_gates(fs::path const& root, GateList& gates) {
    auto text = read_utf8(root / "package.json");
    if (!text) return;
    auto doc = parse_json(*text);
    if (!doc || !doc->is_object()) return;
    auto scripts = doc->find("scripts");
    if (scripts == doc->end() || !scripts->is_object()) return;

    struct Lock {
        char const* file;
        char const* manager;
        char const* description;
    };
    // The order is the priority: a project with both pnpm-lock.yaml and yarn.lock is given pnpm.
    static constexpr Lock kLocks[] = {
        {"pnpm-lock.yaml", "pnpm", "pnpm-lock.yaml"},
        {"yarn.lock", "yarn", "yarn.lock"},
        {"bun.lock", "bun", "bun lockfile"},
        {"bun.lockb", "bun", "bun lockfile"},
    };
    // These defaults stay when none of the four lock files exists; package-lock.json itself is not
    // looked for.
    std::string manager = "npm";
    std::string lock = "package-lock.json or npm fallback";
    for (auto const& l : kLocks) {
        if (gate_path_exists(root / l.file)) {
            manager = l.manager;
            lock = l.description;
            break;
        }
    }

    struct Kind {
        char const* id;
        char const* label;
        std::vector<char const*> scripts;
        std::uint64_t timeout_ms;
    };
    // Script names stand in order of preference within each kind.
    static Kind const kKinds[] = {
        {"typecheck", "Type check", {"typecheck", "type-check", "check:types", "tsc"}, kTenMinutes},
        {"lint", "Lint", {"lint"}, kTenMinutes},
        {"test", "Unit tests", {"test:unit", "test"}, kHalfHour},
        {"integration", "Integration tests", {"test:integration", "integration:test"}, kHalfHour},
        {"build", "Build", {"build"}, kHalfHour},
    };
    // Each kind yields at most one gate, from its first defined script. With yarn.lock and the
    // scripts "test:unit" and "test", only "yarn run test:unit" is suggested for unit tests.
    for (auto const& kind : kKinds) {
        for (char const* script : kind.scripts) {
            if (!scripts->contains(script)) continue;
            gates.add_gate({kind.id, kind.label, fmt::format("{} run {}", manager, script), true, kind.timeout_ms,
                            fmt::format("package.json defines `{}`; {} selected {}", script, lock, manager)});
            break;
        }
    }
}

// A manifest in the root takes precedence, and src-tauri is tried only without one. In that case
// the commands carry a path relative to the project root, as in "cargo test --manifest-path
// src-tauri/Cargo.toml".
void cargo_gates(fs::path const& root, GateList& gates) {
    std::string manifest;
    std::string description;
    if (gate_path_exists(root / "Cargo.toml")) {
        description = "Cargo.toml";
    } else if (gate_path_exists(root / "src-tauri" / "Cargo.toml")) {
        manifest = fmt::format(" --manifest-path {}", "src-tauri/Cargo.toml");
        description = "src-tauri/Cargo.toml";
    } else {
        return;
    }
    gates.add_gate({"cargo-test", "Rust tests", fmt::format("cargo test{}", manifest), true, kHalfHour,
                    fmt::format("{} found", description)});
    // Clippy is the one gate added with required set to false.
    gates.add_gate({"cargo-clippy", "Rust clippy", fmt::format("cargo clippy{} --all-targets -- -D warnings", manifest),
                    false, kHalfHour, fmt::format("{} found; clippy is advisory by default", description)});
}

bool mentions_pytest(fs::path const& root) {
    if (gate_path_exists(root / "pytest.ini") || gate_path_exists(root / "conftest.py")) return true;
    auto text = read_utf8(root / "pyproject.toml");
    // This is a plain text search, not a TOML parse, so any mention of pytest counts, be it a
    // dependency, a tool section or a comment.
    return text && unicode_full_lower(*text).find("pytest") != std::string::npos;
}

// Looks only at direct entries of the root, by name and ignoring case, so "App.SLN" counts but a
// project file in a subfolder does not. A listing error gives false.
bool has_dotnet_project(fs::path const& root) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        std::string name = unicode_full_lower(utf8_lossy(it->path().filename().native()));
        if (name.ends_with(".sln") || name.ends_with(".csproj") || name.ends_with(".fsproj")) return true;
    }
    return false;
}

}  // namespace

std::vector<LoopQualityGateSuggestion> detect_loop_quality_gates(std::string_view project_path) {
    fs::path const root{std::string(project_path)};
    std::error_code ec;
    // A missing path or one that cannot be examined ends here too, since the error code overload
    // returns false for it.
    if (!fs::is_directory(root, ec)) return {};
    GateList gates;
    package_script_gates(root, gates);
    cargo_gates(root, gates);
    if (gate_path_exists(root / "go.mod"))
        gates.add_gate({"go-test", "Go tests", "go test ./...", true, kHalfHour, "go.mod found"});
    if (mentions_pytest(root))
        gates.add_gate({"pytest", "Python tests", "python -m pytest", true, kHalfHour,
                        "pytest configuration or dependency found"});
    if (has_dotnet_project(root))
        gates.add_gate({"dotnet-test", ".NET tests", "dotnet test", true, kHalfHour, ".sln/.csproj/.fsproj found"});
    return gates.take();
}

}  // namespace ravel::run_modes
