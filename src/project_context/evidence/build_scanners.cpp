/*
 * Pulls names and commands out of build, CI and configuration text one line at a time, without a
 * real Makefile or YAML parser. Block structure is inferred from leading whitespace: a line at
 * column zero opens or closes a block, and the first suitable line inside it fixes the indent its
 * siblings must share. The text scanners keep no state between calls and skip lines they do not
 * recognise instead of failing. Only the workflow lookup touches the disk, and it alone can return
 * an error.
 */
#include "project_context/evidence/build_scanners.h"

#include <algorithm>

#include "core/text.h"
#include "project_context/evidence/generic_text.h"

namespace ravel::project_context::evidence::build {

namespace {

constexpr std::size_t kMaxNames = 64;
constexpr std::size_t kMaxRunLines = 8;

// Counts characters, not columns, so a tab weighs the same as one space.
std::size_t indentation(std::string_view line) { return line.size() - trim_start(line).size(); }

bool blank_or_comment(std::string_view trimmed) { return trimmed.empty() || trimmed.starts_with('#'); }

bool has_whitespace(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); });
}

template <class List>
bool holds(List const& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

std::vector<std::string> make_targets(std::string_view text) {
    std::vector<std::string> names;
    for (auto line : generic::text_lines(text)) {
        if (names.size() >= kMaxNames) break;
        if (line.empty() || line.front() == '\t' || line.front() == ' ' || line.front() == '#') continue;
        auto const colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        // Skips assignments: in "CC := gcc" the character after the colon is "=", while "test:
        // build" passes and yields "test".
        if (colon + 1 < line.size() && line[colon + 1] == '=') continue;
        auto const name = trim(line.substr(0, colon));
        // A leading dot marks special targets such as .PHONY, which are not recipes to run.
        if (name.empty() || name.starts_with('.')) continue;
        if (name.find_first_of("$%\"'=") != std::string_view::npos) continue;
        // A line such as "a b: c" is dropped whole rather than split into two names.
        if (has_whitespace(name)) continue;
        if (holds(names, name)) continue;
        names.emplace_back(name);
    }
    return names;
}

std::vector<std::pair<std::string, std::vector<std::string>>> workflow_jobs(std::string_view text) {
    std::vector<std::pair<std::string, std::vector<std::string>>> jobs;
    bool in_jobs = false;
    std::size_t job_indent = 0;
    bool header_seen = false;
    std::optional<std::size_t> current;
    for (auto line : generic::text_lines(text)) {
        auto const trimmed = trim(line);
        if (blank_or_comment(trimmed)) continue;
        auto const indent = indentation(line);
        if (indent == 0) {
            in_jobs = trimmed.size() >= 5 && trimmed.starts_with("jobs:");
            header_seen = false;
            job_indent = 0;
            current.reset();
            continue;
        }
        if (!in_jobs) continue;
        // The first key-only line under "jobs:" sets the job indent. With jobs at indent 2, a
        // later "steps:" at indent 4 is not taken for a job, while the next key-only line at
        // indent 2 starts a new one.
        if (trimmed.ends_with(':') && !trimmed.starts_with('-') && (!header_seen || indent == job_indent)) {
            auto name = trimmed;
            while (name.ends_with(':')) name.remove_suffix(1);
            name = trim(name);
            header_seen = true;
            job_indent = indent;
            current.reset();
            // Past the cap current stays empty, so the run lines of a surplus job are dropped
            // instead of being added to the job before it.
            if (!name.empty() && jobs.size() < kMaxNames) {
                jobs.emplace_back(std::string(name), std::vector<std::string>{});
                current = jobs.size() - 1;
            }
            continue;
        }
        std::string_view rest;
        if (trimmed.starts_with("- run:")) {
            rest = trimmed.substr(6);
        } else if (trimmed.starts_with("run:")) {
            rest = trimmed.substr(4);
        } else {
            continue;
        }
        rest = trim(rest);
        // A bare ">" or "|" means the command text sits on the following lines, so there is
        // nothing to record here.
        if (rest.empty() || rest == ">" || rest == "|") continue;
        while (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) rest.remove_prefix(1);
        while (!rest.empty() && (rest.back() == '"' || rest.back() == '\'')) rest.remove_suffix(1);
        if (current && jobs[*current].second.size() < kMaxRunLines) jobs[*current].second.emplace_back(rest);
    }
    // Jobs without a recorded command are removed only now, so they have already counted toward
    // the cap.
    std::erase_if(jobs, [](auto const& job) { return job.second.empty(); });
    return jobs;
}

std::expected<std::vector<std::filesystem::path>, std::string> discover_workflows(std::filesystem::path const& root) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::directory_iterator it(root / ".github" / "workflows", ec);
    // A missing directory also ends here, so the caller gets an error rather than an empty list.
    if (ec) return std::unexpected(ec.message());
    std::vector<fs::path> files;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code type_error;
        // symlink_status does not follow links, so a link to a workflow file is skipped.
        auto const status = it->symlink_status(type_error);
        if (type_error || !fs::is_regular_file(status)) continue;
        auto const name = it->path().filename().string();
        auto const dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0) continue;
        auto const extension = std::string_view(name).substr(dot + 1);
        if (extension == "yml" || extension == "yaml") files.push_back(it->path());
    }
    // Directory iteration order is unspecified; sorting makes the result repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

std::optional<std::string> mapping_key(std::string_view line) {
    if (line.empty() || line.starts_with('-')) return std::nullopt;
    auto const colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto const key = trim(line.substr(0, colon));
    if (key.empty()) return std::nullopt;
    return std::string(key);
}

std::vector<std::string> yaml_block_keys(std::string_view text, std::string_view block) {
    std::vector<std::string> keys;
    bool inside = false;
    std::optional<std::size_t> child_indent;
    auto const header = std::string(block) + ":";
    for (auto line : generic::text_lines(text)) {
        if (keys.size() >= kMaxNames) break;
        auto const trimmed = trim(line);
        if (blank_or_comment(trimmed)) continue;
        auto const indent = indentation(line);
        if (indent == 0) {
            inside = trimmed == header;
            child_indent.reset();
            continue;
        }
        if (!inside) continue;
        // The first line inside the block decides the child level; deeper lines, such as the
        // settings of one service, are then ignored.
        if (!child_indent) child_indent = indent;
        if (indent != *child_indent) continue;
        if (auto key = mapping_key(trimmed)) keys.push_back(std::move(*key));
    }
    return keys;
}

std::vector<std::string> env_key_names(std::string_view text) {
    std::vector<std::string> names;
    for (auto line : generic::text_lines(text)) {
        if (names.size() >= kMaxNames) break;
        auto const trimmed = trim(line);
        if (trimmed.empty() || trimmed.starts_with('#')) continue;
        auto const equals = trimmed.find('=');
        if (equals == std::string_view::npos) continue;
        // Cutting at the first "=" and dropping the prefix turns "export API_KEY=a=b" into
        // "API_KEY".
        auto name = trim(trimmed.substr(0, equals));
        while (name.starts_with("export ")) name.remove_prefix(7);
        name = trim(name);
        if (name.empty()) continue;
        bool const plain = std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        });
        if (!plain || holds(names, name)) continue;
        names.emplace_back(name);
    }
    return names;
}

}  // namespace ravel::project_context::evidence::build
