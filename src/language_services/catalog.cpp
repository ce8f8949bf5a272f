/*
 * Holds a fixed table of language-server families and searches a PATH text for an installed
 * executable of one of them. A caller picks a family by language id or from the whole table, then
 * asks for a candidate; the family's launches are tried in order, and each is looked for in the
 * whole PATH before the next gets its turn. The table is made of constexpr arrays joined by string
 * views and spans, so pointers into it stay valid for the life of the program and reading it takes
 * no lock. A hit is copied into a ServerCandidate that owns its path and arguments.
 */
#include "language_services/catalog.h"

#include <sys/stat.h>
#include <unistd.h>

#include "core/app_paths.h"
#include "process/login_path.h"

namespace ravel::language_services {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoArgs[] = {""};  // never read: spans below take 0 of it
constexpr std::string_view kStdio[] = {"--stdio"};
constexpr std::string_view kSolargraph[] = {"stdio"};
constexpr std::string_view kBashServer[] = {"start"};
constexpr std::string_view kDart[] = {"language-server", "--protocol=lsp"};
constexpr std::string_view kLexical[] = {"server"};
constexpr std::string_view kTerraform[] = {"serve"};

// The length 0 is spelled out because kNoArgs converted directly would be a span of one element,
// and the server would be started with one empty argument. C++ has no zero-length arrays, hence
// the placeholder element.
constexpr std::span<std::string_view const> none() { return std::span<std::string_view const>(kNoArgs, 0); }

constexpr ServerLaunch kTypescript[] = {{"typescript-language-server", kStdio}};
constexpr ServerLaunch kRust[] = {{"rust-analyzer", none()}};
constexpr ServerLaunch kPython[] = {
    {"basedpyright-langserver", kStdio}, {"pyright-langserver", kStdio}, {"pylsp", none()}};
constexpr ServerLaunch kGo[] = {{"gopls", none()}};
constexpr ServerLaunch kClang[] = {{"clangd", none()}};
constexpr ServerLaunch kCsharp[] = {{"csharp-ls", none()}};
constexpr ServerLaunch kJava[] = {{"jdtls", none()}};
constexpr ServerLaunch kKotlin[] = {{"kotlin-language-server", none()}};
constexpr ServerLaunch kRuby[] = {{"solargraph", kSolargraph}};
constexpr ServerLaunch kPhp[] = {{"intelephense", kStdio}};
constexpr ServerLaunch kLua[] = {{"lua-language-server", none()}};
constexpr ServerLaunch kSwift[] = {{"sourcekit-lsp", none()}};
constexpr ServerLaunch kShell[] = {{"bash-language-server", kBashServer}};
constexpr ServerLaunch kDartLaunch[] = {{"dart", kDart}};
// Order here outranks PATH order: lexical in the last PATH directory still wins over elixir-ls in
// the first.
constexpr ServerLaunch kElixir[] = {{"lexical", kLexical}, {"elixir-ls", none()}, {"language_server.sh", none()}};
constexpr ServerLaunch kYaml[] = {{"yaml-language-server", kStdio}};
constexpr ServerLaunch kJson[] = {{"vscode-json-language-server", kStdio}};
constexpr ServerLaunch kHtml[] = {{"vscode-html-language-server", kStdio}};
constexpr ServerLaunch kCss[] = {{"vscode-css-language-server", kStdio}};
constexpr ServerLaunch kTerraformLaunch[] = {{"terraform-ls", kTerraform}};
constexpr ServerLaunch kDocker[] = {{"docker-langserver", kStdio}};

constexpr std::string_view kTypescriptIds[] = {"typescript", "javascript"};
constexpr std::string_view kRustIds[] = {"rust"};
constexpr std::string_view kPythonIds[] = {"python"};
constexpr std::string_view kGoIds[] = {"go"};
constexpr std::string_view kClangIds[] = {"c", "cpp", "objective-c"};
constexpr std::string_view kCsharpIds[] = {"csharp"};
constexpr std::string_view kJavaIds[] = {"java"};
constexpr std::string_view kKotlinIds[] = {"kotlin"};
constexpr std::string_view kRubyIds[] = {"ruby"};
constexpr std::string_view kPhpIds[] = {"php"};
constexpr std::string_view kLuaIds[] = {"lua"};
constexpr std::string_view kSwiftIds[] = {"swift"};
constexpr std::string_view kShellIds[] = {"shell"};
constexpr std::string_view kDartIds[] = {"dart"};
constexpr std::string_view kElixirIds[] = {"elixir"};
constexpr std::string_view kYamlIds[] = {"yaml"};
constexpr std::string_view kJsonIds[] = {"json"};
constexpr std::string_view kHtmlIds[] = {"html"};
constexpr std::string_view kCssIds[] = {"css", "scss", "less"};
constexpr std::string_view kTerraformIds[] = {"hcl"};
constexpr std::string_view kDockerIds[] = {"dockerfile"};

// Lookup stops at the first row that lists an id, so a language id must appear in one row only; a
// second row with the same id would be unreachable for it.
constexpr ServerFamily kFamilies[] = {
    {"typescript", kTypescriptIds, kTypescript}, {"rust", kRustIds, kRust},
    {"python", kPythonIds, kPython},             {"go", kGoIds, kGo},
    {"clang", kClangIds, kClang},                {"csharp", kCsharpIds, kCsharp},
    {"java", kJavaIds, kJava},                   {"kotlin", kKotlinIds, kKotlin},
    {"ruby", kRubyIds, kRuby},                   {"php", kPhpIds, kPhp},
    {"lua", kLuaIds, kLua},                      {"swift", kSwiftIds, kSwift},
    {"shell", kShellIds, kShell},                {"dart", kDartIds, kDartLaunch},
    {"elixir", kElixirIds, kElixir},             {"yaml", kYamlIds, kYaml},
    {"json", kJsonIds, kJson},                   {"html", kHtmlIds, kHtml},
    {"css", kCssIds, kCss},                      {"terraform", kTerraformIds, kTerraformLaunch},
    {"docker", kDockerIds, kDocker},
};

// A regular file (links followed) that this user may execute.
bool is_executable_file(fs::path const& candidate) {
    // The regular-file test matters because access with X_OK also succeeds on a directory the user
    // may search.
    struct stat st {};
    return ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0;
}

// Takes the entries from left to right and returns the first hit, so an earlier directory shadows
// a later one.
std::optional<fs::path> find_executable(std::string_view name, std::string_view path_value) {
    std::optional<fs::path> home;
    std::size_t start = 0;
    // start may equal the size: for "/a:" the colon is at 2, start becomes 3, and substr(3) gives
    // an empty entry instead of throwing. That entry is not absolute, so it is skipped and the
    // loop breaks.
    while (start <= path_value.size()) {
        std::size_t colon = path_value.find(':', start);
        std::string_view entry = path_value.substr(start, colon == std::string_view::npos ? std::string_view::npos
                                                                                         : colon - start);
        fs::path dir;
        if (!entry.empty() && entry.front() == '~') {
            if (!home) home = home_dir();
            // For "~/bin" the rest is "/bin", and relative_path makes it "bin"; joined as it
            // stood, the absolute "/bin" would replace the home directory. Without a home
            // directory dir stays empty and the entry is skipped.
            if (home) dir = *home / fs::path(std::string(entry.substr(1))).relative_path();
        } else {
            dir = std::string(entry);
        }
        // Only absolute entries: a relative one would name a directory of
        // whatever the current directory happens to be.
        if (dir.is_absolute()) {
            fs::path candidate = dir / std::string(name);
            if (is_executable_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    return std::nullopt;
}

}  // namespace

std::span<ServerFamily const> server_families() { return kFamilies; }

ServerFamily const* family_for_language(std::string_view language_id) {
    for (auto const& family : kFamilies)
        for (auto id : family.language_ids)
            if (id == language_id) return &family;
    return nullptr;
}

std::optional<ServerCandidate> discover_on_path(ServerFamily const& family, std::string_view path_value) {
    for (auto const& launch : family.launches) {
        if (auto hit = find_executable(launch.executable, path_value)) {
            ServerCandidate candidate{std::move(*hit), {}};
            // The arguments become owned strings, in the order the table gives them.
            for (auto arg : launch.args) candidate.args.emplace_back(arg);
            return candidate;
        }
    }
    return std::nullopt;
}

std::optional<ServerCandidate> discover(ServerFamily const& family, std::filesystem::path const&) {
    // client.cpp builds the server's environment from the same login_shell_path(), so the lookup
    // and the running server go by the same source of PATH.
    return discover_on_path(family, login_shell_path());
}

}  // namespace ravel::language_services
