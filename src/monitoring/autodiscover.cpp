/*
 * Builds the autodiscovery report in one pass over the project: git is asked first, then the .env
 * files, package.json, render.yaml and a compose file are read, and a bounded walk looks for log
 * files. The steps add to one report, and a source that is missing or unreadable does not stop the
 * next. The Render lookup has been made by the caller; its services are matched here by repository
 * URL, so the git step has to come before that match.
 */
#include "monitoring/autodiscover.h"

#include <chrono>
#include <set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/fs.h"
#include "core/regular_file_read.h"
#include "core/lines_and_reads.h"
#include "core/text.h"
#include "json/json.h"
#include "monitoring/git_check.h"

namespace ravel::monitoring {

namespace fs = std::filesystem;

namespace {

// The .env files, compose files, package.json and render.yaml read here are
// far smaller than this; a larger one (a sparse file of any size, say) counts
// as unreadable, as does anything that is not a regular file.
constexpr std::size_t kConfigFileBytes = std::size_t{1} << 20;

// Gives the file's text, or nothing when it cannot be read within the limit or is not valid UTF-8.
// Callers treat both cases like a file that does not exist.
std::optional<std::string> read_utf8(fs::path const& path) {
    auto text = read_regular_file_within(path, kConfigFileBytes);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

std::string_view strip_both(std::string_view v, char c) {
    while (!v.empty() && v.front() == c) v.remove_prefix(1);
    while (!v.empty() && v.back() == c) v.remove_suffix(1);
    return v;
}

void scan_env_files(fs::path const& project, std::vector<Discovered>& urls) {
    std::error_code ec;
    fs::directory_iterator it(project, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (!it->path().filename().native().starts_with(".env")) continue;
        auto text = read_utf8(it->path());
        if (!text) continue;
        for (auto raw : text_lines(*text)) {
            std::string_view line = trim(raw);
            if (line.starts_with('#')) continue;
            auto eq = line.find('=');
            if (eq == std::string_view::npos) continue;
            std::string key(trim(line.substr(0, eq)));
            // The key is matched in upper case, so api_url and API_URL both count. The cast is
            // needed because toupper is undefined for negative values, which bytes above 127 have
            // where char is signed.
            for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (key.find("URL") == std::string::npos) continue;
            // Double quotes are removed before single ones, so "'x'" becomes x. The value must
            // then begin with a scheme, which drops bare host names and references to other
            // variables.
            std::string_view value = strip_both(strip_both(trim(line.substr(eq + 1)), '"'), '\'');
            if (value.starts_with("http://") || value.starts_with("https://"))
                urls.push_back({std::string(value), "config-file", "found"});
        }
    }
}

void compose_services(fs::path const& project, std::vector<SourceSuggestion>& out) {
    std::optional<std::string> text;
    for (char const* name : {"docker-compose.yml", "docker-compose.yaml", "compose.yaml"})
        if ((text = read_utf8(project / name))) break;
    if (!text) return;
    bool in_block = false;
    for (auto line : text_lines(*text)) {
        if (!in_block) {
            in_block = trim_end(line) == "services:";
            continue;
        }
        bool const indented = line.starts_with("  ");
        // A service name has exactly two spaces before it: "  web:" gives web, while "    image:"
        // is a setting of that service and is passed over. The size test comes first because a
        // line of just two spaces has no third character to look at.
        if (indented && (line.size() == 2 || line[2] != ' ')) {
            std::string_view rest = trim_end(line.substr(2));
            if (!rest.empty() && rest.ends_with(':')) {
                std::string const name(rest.substr(0, rest.size() - 1));
                // "{since}" is stored unchanged; scan_command puts the time in at each scan.
                Json cfg = {{"program", "docker"}, {"args", Json::array({"compose", "logs", "--since", "{since}", name})}};
                out.push_back({"dev", "command", "docker compose logs " + name, dump_json(cfg), "", "config-file",
                               "guessed"});
            }
            continue;
        }
        if (!indented && !trim(line).empty()) break;
    }
}

}  // namespace

std::string normalize_repo_url(std::string_view url) {
    std::string s = to_lower_ascii(trim(url));
    for (std::string_view prefix : {"https://", "http://", "ssh://", "git://"})
        if (s.starts_with(prefix)) s.erase(0, prefix.size());
    if (s.starts_with("git@")) {
        s.erase(0, 4);
        if (auto colon = s.find(':'); colon != std::string::npos) s[colon] = '/';
    }
    while (s.ends_with('/')) s.pop_back();
    while (s.ends_with(".git")) s.resize(s.size() - 4);
    return s;
}

AutodiscoverReport autodiscover_impl(fs::path const& project, RenderLookup const& render) {
    auto const started = std::chrono::steady_clock::now();
    // The budget counts from here, so the git and file steps use it up too, but only the log walk
    // below checks it.
    auto const deadline = started + std::chrono::seconds(10);
    AutodiscoverReport report;
    // What git could not tell is guessed from nothing else (logged).
    if (auto const git = git_check_impl(project)) {
        if (git->remote_url) report.git_repo_url = Discovered::found(*git->remote_url);
        if (git->default_branch)
            report.report_branch = Discovered::found(*git->default_branch);
        else if (git->current_branch)
            report.report_branch = Discovered{*git->current_branch, "git", "guessed"};
    } else {
        spdlog::warn("[monitoring] autodiscovery of {} found nothing through git: {}", path_text(project), git.error());
    }
    // There are three outcomes: text is split into branch names, success without text adds
    // nothing, and a failure is logged.
    if (auto branches = git_query(project, {"branch", "--format=%(refname:short)"}); branches && *branches)
        for (auto line : text_lines(**branches)) report.branches.emplace_back(trim(line));
    else if (!branches)
        spdlog::warn("[monitoring] autodiscovery of {} lists no branches: {}", path_text(project), branches.error());

    scan_env_files(project, report.env_urls);
    if (auto pkg = read_utf8(project / "package.json")) {
        auto parsed = parse_json(*pkg);
        if (parsed && parsed->is_object())
            if (auto home = parsed->find("homepage"); home != parsed->end() && home->is_string() &&
                                                      home->get<std::string>().starts_with("http"))
                report.env_urls.push_back({home->get<std::string>(), "config-file", "guessed"});
    }
    if (auto yaml = read_utf8(project / "render.yaml")) {
        std::size_t declared = 0;
        for (auto line : text_lines(*yaml))
            if (trim_start(line).starts_with("- type:")) ++declared;
        if (declared > 0)
            report.warnings.push_back(fmt::format(
                "render.yaml declares {} service(s) \u2014 supply a Render API key to match them exactly", declared));
    }
    compose_services(project, report.sources);

    std::vector<std::pair<fs::path, int>> stack{{project, 0}};
    std::set<std::string> log_dirs;
    while (!stack.empty()) {
        // The entry is copied, not referenced: pop_back destroys it, and the loop below may
        // reallocate the stack.
        auto [dir, depth] = stack.back();
        stack.pop_back();
        if (std::chrono::steady_clock::now() >= deadline) {
            report.warnings.push_back("autodiscover budget exceeded \u2014 log scan is partial");
            break;
        }
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::error_code type_ec;
            // The entry itself is examined, not a link's target, so a linked directory is not
            // entered and link cycles cannot trap the walk.
            auto status = it->symlink_status(type_ec);
            if (type_ec) continue;
            std::string const name = it->path().filename().native();
            if (!fs::is_directory(status)) {
                if (to_lower_ascii(name).ends_with(".log")) {
                    std::string rel = dir == project ? std::string() : dir.lexically_relative(project).string();
                    std::ranges::replace(rel, '\\', '/');
                    // A directory is kept once however many logs it holds; the empty string stands
                    // for the project directory itself.
                    log_dirs.insert(rel);
                }
            } else if (depth < 3 && name != ".git" && name != "dist" && name != "target" && name != "node_modules") {
                // The project is depth 0 and directories down to depth 3 are listed, so
                // a/b/c/x.log is found and a/b/c/d/x.log is not.
                stack.emplace_back(it->path(), depth + 1);
            }
        }
    }
    for (auto const& rel : log_dirs) {
        std::string const glob = rel.empty() ? std::string("*.log") : rel + "/*.log";
        report.sources.push_back({"prod", "file", "Log files: " + glob, dump_json(Json{{"globs", Json::array({glob})}}),
                                  "", "heuristic", "guessed"});
    }

    if (render && !render->has_value()) report.warnings.push_back("Render lookup failed: " + render->error());
    if (render && render->has_value()) {
        // Without a git remote, repo is empty and no service can match.
        std::string const repo = report.git_repo_url ? normalize_repo_url(report.git_repo_url->value) : std::string();
        for (auto const& service : **render) {
            if (!service.repo || repo.empty() || normalize_repo_url(*service.repo) != repo) continue;
            // The space keeps a match from spanning name and branch. "stag" is tested first, so
            // name "api-test" on branch "staging" becomes staging; with no hint at all the service
            // counts as prod.
            std::string const hint = to_lower_ascii(service.name + " " + service.branch.value_or(""));
            std::string env = "prod";
            if (hint.find("stag") != std::string::npos)
                env = "staging";
            else if (hint.find("dev") != std::string::npos || hint.find("preview") != std::string::npos ||
                     hint.find("test") != std::string::npos)
                env = "dev";
            report.sources.push_back({env, "render", "Render: " + service.name,
                                      dump_json(Json{{"serviceIds", Json::array({service.id})}}),
                                      service.url.value_or(""), "render", "found"});
        }
    }
    report.elapsed_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    return report;
}

}  // namespace ravel::monitoring
