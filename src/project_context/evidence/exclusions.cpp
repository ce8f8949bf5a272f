/*
 * Decides whether a workspace path is left out of indexing, and under which reason. A pattern is
 * compiled once into segment parts; evaluate splits the path the same way and tries the built-in
 * table in order, then the project's globs, stopping at the first match and counting its reason.
 * Matching has two levels with the same backtracking idea: matches walks whole segments and
 * handles "**", while wildcard walks the characters of one segment. Built-in patterns are shared
 * by all sets, whereas globs and counters belong to one set.
 */
#include "project_context/evidence/exclusions.h"

#include <array>

#include "core/text.h"
#include "settings/project_context_config.h"

namespace ravel::project_context {

namespace {

struct Builtin {
    std::string_view pattern;
    std::string_view reason;
};

// These strings are the returned reasons and the counter keys. kSecret also steers evaluate, which
// compares against it for instruction files.
constexpr std::string_view kVcs = "vcs_internal", kSecret = "secret", kDeps = "dependencies",
                           kBuild = "build_output", kCache = "cache", kIde = "ide_state", kApp = "app_data",
                           kMedia = "binary_media", kGenerated = "generated_vendor";

// Order matters where patterns overlap, since the first match gives the reason:
// "vendor/app.min.js" counts as dependencies, not as generated_vendor. A trailing slash limits a
// pattern to directories and what lies below them.
constexpr std::array kBuiltins = std::to_array<Builtin>({
    {".git/", kVcs}, {".hg/", kVcs}, {".svn/", kVcs},
    {".env", kSecret}, {".env.*", kSecret}, {"*.env", kSecret}, {"*.pem", kSecret}, {"*.key", kSecret},
    {"*.p12", kSecret}, {"*.pfx", kSecret}, {"*.keystore", kSecret}, {"*.jks", kSecret}, {"id_rsa*", kSecret},
    {"id_dsa*", kSecret}, {"id_ecdsa*", kSecret}, {"id_ed25519*", kSecret}, {".npmrc", kSecret},
    {".netrc", kSecret}, {"_netrc", kSecret}, {".pypirc", kSecret}, {"credentials", kSecret},
    {"credentials.json", kSecret}, {"secrets/", kSecret}, {"credentials/", kSecret}, {".aws/", kSecret},
    {".ssh/", kSecret}, {".gnupg/", kSecret},
    {"node_modules/", kDeps}, {"vendor/", kDeps}, {"third_party/", kDeps}, {".pnpm-store/", kDeps},
    {".yarn/", kDeps}, {"bower_components/", kDeps}, {"Pods/", kDeps}, {".venv/", kDeps}, {"venv/", kDeps},
    {"site-packages/", kDeps}, {".gradle/", kDeps}, {".bundle/", kDeps},
    {"target/", kBuild}, {"dist/", kBuild}, {"build/", kBuild}, {"out/", kBuild}, {".next/", kBuild},
    {".nuxt/", kBuild}, {".svelte-kit/", kBuild}, {"coverage/", kBuild}, {"gen/", kBuild},
    {".cache/", kCache}, {".turbo/", kCache}, {".parcel-cache/", kCache}, {"__pycache__/", kCache},
    {".pytest_cache/", kCache}, {".mypy_cache/", kCache}, {".ruff_cache/", kCache}, {"tmp/", kCache},
    {"*.tmp", kCache}, {"*.log", kCache}, {"*.pyc", kCache},
    {".idea/", kIde}, {".vscode/", kIde}, {".fleet/", kIde}, {"*.swp", kIde}, {".DS_Store", kIde},
    {"Thumbs.db", kIde},
    {"project-context/v1/", kApp}, {"*.sqlite", kApp}, {"*.sqlite3", kApp}, {"*.sqlite3-wal", kApp},
    {"*.sqlite3-shm", kApp}, {"*.db", kApp},
    {"*.png", kMedia}, {"*.jpg", kMedia}, {"*.jpeg", kMedia}, {"*.gif", kMedia}, {"*.bmp", kMedia},
    {"*.tiff", kMedia}, {"*.webp", kMedia}, {"*.avif", kMedia}, {"*.ico", kMedia}, {"*.icns", kMedia},
    {"*.pdf", kMedia}, {"*.psd", kMedia}, {"*.sketch", kMedia}, {"*.mp4", kMedia}, {"*.mov", kMedia},
    {"*.avi", kMedia}, {"*.webm", kMedia}, {"*.mp3", kMedia}, {"*.wav", kMedia}, {"*.flac", kMedia},
    {"*.woff", kMedia}, {"*.woff2", kMedia}, {"*.ttf", kMedia}, {"*.otf", kMedia}, {"*.eot", kMedia},
    {"*.zip", kMedia}, {"*.gz", kMedia}, {"*.bz2", kMedia}, {"*.xz", kMedia}, {"*.tar", kMedia},
    {"*.rar", kMedia}, {"*.7z", kMedia}, {"*.jar", kMedia}, {"*.war", kMedia}, {"*.dmg", kMedia},
    {"*.pkg", kMedia}, {"*.msi", kMedia}, {"*.exe", kMedia}, {"*.dll", kMedia}, {"*.dylib", kMedia},
    {"*.so", kMedia}, {"*.a", kMedia}, {"*.o", kMedia}, {"*.obj", kMedia}, {"*.class", kMedia},
    {"*.wasm", kMedia}, {"*.bin", kMedia},
    {"*.min.js", kGenerated}, {"*.min.css", kGenerated}, {"*.map", kGenerated}, {"*.snap", kGenerated},
});
// Adding or removing a pattern stops the build here until the number is changed as well.
static_assert(kBuiltins.size() == 122);

// The name is lowered before comparing, so "README.md" matches, and new entries in the list must
// be written in lower case.
bool is_instruction_name(std::string_view name) {
    auto const lower = to_lower_ascii(name);
    for (std::string_view n : {"claude.md", "agents.md", "readme.md", ".clinerules", ".cursorrules", "ravelthorn.md",
                               ".windsurfrules"})
        if (lower == n) return true;
    return false;
}

// Reads the length from the UTF-8 lead byte. A stray continuation byte counts as one, and the cap
// keeps a truncated sequence from running past the end.
std::size_t char_length(std::string_view text, std::size_t at) {
    auto const c = static_cast<unsigned char>(text[at]);
    std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return std::min(n, text.size() - at);
}

// "?" is one character, "*" any run of characters; the whole segment must
// be consumed.
bool wildcard(std::string_view pattern, std::string_view segment) {
    // star_p and star_s remember the latest "*" and where its run ends. On a mismatch the run
    // grows by one character and matching resumes after the star: "a*b*c" on "axbbc" grows the
    // first run over "x" and the second over "b". Earlier stars need no retry.
    std::size_t p = 0, s = 0;
    std::size_t star_p = std::string_view::npos, star_s = 0;
    while (s < segment.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star_p = p++;
            star_s = s;
        } else if (p < pattern.size() && pattern[p] == '?') {
            ++p;
            s += char_length(segment, s);
        } else if (p < pattern.size() && pattern[p] == segment[s]) {
            ++p;
            ++s;
        } else if (star_p != std::string_view::npos) {
            p = star_p + 1;
            // Steps by whole characters, so a later "?" never starts in the middle of one.
            star_s += char_length(segment, star_s);
            s = star_s;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// Handles the common shapes without the general matcher: plain text by equality, "*.png" by
// suffix, "id_rsa*" by prefix. Comparison is by bytes and case-sensitive, so "a.PNG" does not
// match "*.png".
bool part_matches(std::string_view part, std::string_view segment) {
    auto const star = part.find('*');
    bool const has_question = part.find('?') != std::string_view::npos;
    if (star == std::string_view::npos && !has_question) return part == segment;
    if (!has_question && part.find('*', star + 1) == std::string_view::npos) {
        if (star == 0) return segment.ends_with(part.substr(1));
        if (star == part.size() - 1) return segment.starts_with(part.substr(0, star));
    }
    return wildcard(part, segment);
}

// Loops because prefixes can be stacked: "././/src/" becomes "src". The result is a view into the
// caller's text.
std::string_view strip_edges(std::string_view text) {
    for (;;) {
        if (text.starts_with("./")) text.remove_prefix(2);
        else if (text.starts_with('/')) text.remove_prefix(1);
        else break;
    }
    while (text.ends_with('/')) text.remove_suffix(1);
    return text;
}

// Empty pieces are dropped, so "a//b" gives "a" and "b". The segments are views and must not
// outlive the text.
std::vector<std::string_view> split_segments(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto const slash = text.find('/');
        auto const piece = text.substr(0, slash);
        if (!piece.empty()) out.push_back(piece);
        if (slash == std::string_view::npos) break;
        text.remove_prefix(slash + 1);
    }
    return out;
}

}  // namespace

// The built-in patterns split once per process, shared read-only.
std::vector<ExclusionSet::Pattern> const& ExclusionSet::builtins() {
    static std::vector<Pattern> const compiled = [] {
        std::vector<Pattern> out;
        out.reserve(kBuiltins.size());
        // The compiled list keeps the table's order, as evaluate pairs both by index. The result
        // is dereferenced unchecked, so no table entry may be blank or consist of slashes alone.
        for (auto const& builtin : kBuiltins) out.push_back(*compile(builtin.pattern));
        return out;
    }();
    return compiled;
}

// globs_ keeps each trimmed glob, but one that compiles to nothing, such as "/", gets no entry in
// compiled_globs_. The two lists can differ in length.
ExclusionSet::ExclusionSet(std::vector<std::string> const& globs) {
    for (auto const& glob : globs) {
        auto const trimmed = trim(glob);
        if (trimmed.empty()) continue;
        globs_.emplace_back(trimmed);
        if (auto compiled = compile(globs_.back())) compiled_globs_.push_back(std::move(*compiled));
    }
}

// A project key without an entry gets a set with the built-in patterns alone.
ExclusionSet ExclusionSet::from_config(ProjectContextConfig const& config, std::string const& project_key) {
    auto const found = config.project_exclusion_globs.find(project_key);
    if (found == config.project_exclusion_globs.end()) return ExclusionSet();
    return ExclusionSet(found->second);
}

// The map's transparent comparison lets find take the view directly; a string is built only when a
// reason first occurs.
void ExclusionSet::count(std::string_view reason) {
    counters_.with([&](auto& map) {
        auto it = map.find(reason);
        if (it == map.end()) it = map.emplace(std::string(reason), 0).first;
        ++it->second;
    });
}

// Returns a copy, and reasons that were never counted are absent instead of zero.
std::vector<std::pair<std::string, std::uint64_t>> ExclusionSet::counters() const {
    return counters_.with([](auto const& map) {
        return std::vector<std::pair<std::string, std::uint64_t>>(map.begin(), map.end());
    });
}

// The returned view points to static storage, so it stays valid after the set is gone. A path with
// no segments, such as "/", is not excluded and not counted.
std::optional<std::string_view> ExclusionSet::evaluate(std::string_view path, bool is_dir) {
    auto const segments = split_segments(strip_edges(trim(path)));
    if (segments.empty()) return std::nullopt;
    auto const& compiled = builtins();
    bool const instruction = is_instruction_name(segments.back());
    for (std::size_t i = 0; i < kBuiltins.size(); ++i) {
        // Keeps "vendor/README.md" although "vendor/" is listed, while "secrets/README.md" is
        // still excluded as secret.
        if (instruction && kBuiltins[i].reason != kSecret) continue;
        if (matches(compiled[i], segments, is_dir)) {
            count(kBuiltins[i].reason);
            return kBuiltins[i].reason;
        }
    }
    // Instruction and readme files fall only to the built-in secret patterns.
    if (instruction) return std::nullopt;
    for (auto const& glob : compiled_globs_) {
        if (matches(glob, segments, is_dir)) {
            static constexpr std::string_view kUserGlob = "user_glob";
            count(kUserGlob);
            return kUserGlob;
        }
    }
    return std::nullopt;
}

// A slash at the start or inside ties the pattern to the start of the path; a trailing one does
// not. So "build/" becomes "**", "build" and floats, while "/build" and "src/gen" are anchored.
std::optional<ExclusionSet::Pattern> ExclusionSet::compile(std::string_view pattern) {
    pattern = trim(pattern);
    if (pattern.empty()) return std::nullopt;
    Pattern out;
    out.dir_only = pattern.ends_with('/');
    bool anchored = pattern.starts_with('/') || pattern.starts_with("./");
    auto const body = strip_edges(pattern);
    if (body.empty()) return std::nullopt;
    if (!anchored) anchored = body.find('/') != std::string_view::npos;
    if (!anchored) out.parts.emplace_back("**");
    for (auto part : split_segments(body)) out.parts.emplace_back(part);
    return out;
}

bool ExclusionSet::matches(Pattern const& pattern, std::vector<std::string_view> const& segments, bool is_dir) {
    auto const& parts = pattern.parts;
    std::size_t const n = parts.size(), m = segments.size();
    if (m == 0) return false;
    std::size_t pi = 0, si = 0;
    std::size_t star_pi = std::string_view::npos, star_si = 0;
    for (;;) {
        bool advance = false;
        if (pi == n) {
            // A directory pattern needs proof that the match is a directory: either more segments
            // follow or is_dir says so. For "build/", the file "src/build" fails this and falls
            // through to the backtracking below.
            if (!pattern.dir_only || si < m || is_dir) return true;
        } else if (parts[pi] == "**") {
            star_pi = pi++;
            star_si = si;
            continue;
        } else if (si < m && part_matches(parts[pi], segments[si])) {
            advance = true;
        }
        if (advance) {
            ++pi;
            ++si;
            continue;
        }
        if (star_pi == std::string_view::npos || star_si >= m) return false;
        // Lets the latest "**" take one more segment and retries the parts after it. star_si grows
        // each time and stops at m, which ends the loop.
        si = ++star_si;
        pi = star_pi + 1;
    }
}

// Compiles the pattern on each call, unlike evaluate. A blank pattern matches nothing.
bool ExclusionSet::matches_segments(std::string_view pattern, std::vector<std::string_view> const& segments,
                                    bool is_dir) {
    auto const compiled = compile(pattern);
    return compiled && matches(*compiled, segments, is_dir);
}

}  // namespace ravel::project_context
