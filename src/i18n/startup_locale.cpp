#include "i18n/startup_locale.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/app_paths.h"
#include "core/fs.h"
#include "core/text.h"
#include "json/json.h"

namespace ravel::i18n {

namespace {

constexpr char const* kDefaultsTool = "/usr/bin/defaults";

std::optional<StartupLocale> exact_language(std::string_view lower) {
    if (lower == "en") return StartupLocale::English;
    if (lower == "ro") return StartupLocale::Romanian;
    if (lower == "de") return StartupLocale::German;
    return std::nullopt;
}

bool blank(std::string_view text) { return trim(text).empty(); }

// Runs `defaults read -g AppleLocale` with standard input and error on
// /dev/null; the trimmed output when it exits 0 with non-blank UTF-8 text.
std::optional<std::string> query_defaults_tool() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    UniqueFd read_end(out[0]);
    UniqueFd write_end(out[1]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, write_end.get(), 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    char const* argv[] = {kDefaultsTool, "read", "-g", "AppleLocale", nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, kDefaultsTool, &fa, &attr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    write_end.reset();
    if (rc != 0) return std::nullopt;
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(read_end.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    if (!is_valid_utf8(text) || blank(text)) return std::nullopt;
    return std::string(trim(text));
}

std::optional<std::string> process_env(char const* name) {
    char const* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

}  // namespace

std::optional<StartupLocale> locale_from_tag(std::string_view tag) {
    std::string_view t = trim(tag);
    std::size_t cut = t.find_first_of("-.:@_");
    std::string_view prefix = cut == std::string_view::npos ? t : t.substr(0, cut);
    if (prefix.empty()) return std::nullopt;
    return exact_language(to_lower_ascii(prefix));
}

std::vector<std::string> system_languages(std::string_view value) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = value.find(':', start);
        std::string_view piece = trim(value.substr(start, colon == std::string_view::npos ? colon : colon - start));
        if (!piece.empty()) out.emplace_back(piece);
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    return out;
}

std::vector<std::string> system_locale_candidates(EnvLookup const& env, PreferenceQuery const& query) {
    std::vector<std::string> out;
    auto apple = env("AppleLocale");
    if (apple && is_valid_utf8(*apple) && !blank(*apple)) {
        out.push_back(*apple);
    } else if (query) {
        if (auto q = query()) out.push_back(std::move(*q));
    }
    for (char const* name : {"LC_ALL", "LC_MESSAGES", "LANGUAGE", "LANG"}) {
        auto v = env(name);
        if (!v || !is_valid_utf8(*v)) continue;
        for (auto& piece : system_languages(*v)) out.push_back(std::move(piece));
    }
    return out;
}

std::optional<std::string> settings_language(std::filesystem::path const& data_dir) {
    auto text = read_file(data_dir / "settings.json");
    if (!text) return std::nullopt;
    auto doc = parse_json(*text);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto it = doc->find("language");
    if (it == doc->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

StartupLocale choose_startup_locale(std::optional<std::string> const& preference,
                                    std::vector<std::string> const& candidates) {
    if (preference) {
        if (auto exact = exact_language(to_lower_ascii(trim(*preference)))) return *exact;
    }
    for (auto const& c : candidates)
        if (auto l = locale_from_tag(c)) return *l;
    return StartupLocale::English;
}

StartupLocale startup_locale() {
    std::optional<std::string> preference;
    if (auto dir = app_data_dir()) preference = settings_language(*dir);
    return choose_startup_locale(preference, system_locale_candidates(process_env, query_defaults_tool));
}

}  // namespace ravel::i18n
