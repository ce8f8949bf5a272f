/*
 * Words a changelog entry without a provider, from git statistics, a commit subject and the
 * prompt, so equal input gives equal text. fallback_changelog_response chooses between three
 * cases: recorded changes, a commit alone, or neither. The helpers supply the verb, the file
 * groups, the category and the prompt line, and each headline is bounded at 160.
 */
#include "changelog/wording.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "changelog/limits.h"
#include "changelog/text_rules.h"
#include "core/text.h"

namespace ravel::changelog {

namespace {

std::string_view file_name_of(std::string_view path) {
    auto slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The group is the directory directly above the file: "src/changelog/wording.cpp" gives
// "changelog" and "README.md" gives "top-level". Empty pieces are dropped, so doubled slashes do
// not matter. The pieces are views into the local copy, which is why the result is returned as a
// new string.
std::string group_name_of(std::string_view path) {
    std::string normalised(path);
    std::replace(normalised.begin(), normalised.end(), '\\', '/');
    std::vector<std::string_view> pieces;
    std::string_view rest = normalised;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        auto piece = rest.substr(0, slash);
        if (!piece.empty()) pieces.push_back(piece);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (pieces.size() < 2) return "top-level";
    return std::string(pieces[pieces.size() - 2]);
}

// Only the first letter of each status counts, and one differing file is enough for "Update". The
// emptiness test matters because all_of is true for an empty list, which would otherwise read as
// "Add".
std::string change_verb(std::vector<std::pair<std::string, std::string>> const& name_status) {
    auto all_begin_with = [&](char letter) {
        return !name_status.empty() && std::all_of(name_status.begin(), name_status.end(), [&](auto const& pair) {
            return !pair.first.empty() && pair.first[0] == letter;
        });
    };
    if (all_begin_with('A')) return "Add";
    if (all_begin_with('D')) return "Remove";
    return "Update";
}

// Leading blank lines are skipped; a prompt of nothing but blanks gets the fixed text.
std::string first_prompt_line(std::string_view prompt) {
    for (auto line : text_lines(prompt)) {
        auto trimmed = trim(line);
        if (!trimmed.empty()) return summarizer::cap_headline(trimmed);
    }
    return "Session progress update";
}

}  // namespace

std::string deterministic_change_headline(std::string_view verb, std::vector<std::string> const& files) {
    std::string headline;
    if (files.size() == 1) {
        headline = fmt::format("{} {}", verb, files[0]);
    } else if (files.size() == 2) {
        headline = fmt::format("{} {} and {}", verb, file_name_of(files[0]), file_name_of(files[1]));
    } else {
        std::vector<std::pair<std::string, std::size_t>> groups;  // in order of first appearance
        for (auto const& path : files) {
            auto name = group_name_of(path);
            auto it = std::find_if(groups.begin(), groups.end(), [&](auto const& g) { return g.first == name; });
            if (it == groups.end())
                groups.emplace_back(std::move(name), 1);
            else
                ++it->second;
        }
        // Larger groups come first and equal ones go by name. As the names are unique, the order
        // does not depend on how the files were listed.
        std::stable_sort(groups.begin(), groups.end(), [](auto const& a, auto const& b) {
            if (a.second != b.second) return a.second > b.second;
            return a.first < b.first;
        });
        std::vector<std::string> shown;
        for (std::size_t i = 0; i < groups.size() && i < 2; ++i)
            shown.push_back(fmt::format("{} ({} {})", groups[i].first, groups[i].second,
                                        groups[i].second == 1 ? "file" : "files"));
        // The remainder counts files, not groups. Three files in changelog and one each in core,
        // json and usage give "Update changelog (3 files) + core (1 file) + 2 more".
        std::size_t rest = 0;
        for (std::size_t i = 2; i < groups.size(); ++i) rest += groups[i].second;
        headline = rest > 0 ? fmt::format("{} {} + {} more", verb, join(shown, " + "), rest)
                            : fmt::format("{} {}", verb, join(shown, " + "));
    }
    return limits::bounded_text(headline, 160);
}

// The type is what stands before the colon and before a scope: "feat(ui): add tabs" is cut to
// "feat(ui)", then to "feat", and gives "feature". Without a colon the whole subject is tested, so
// "Merge branch x" ends as "git".
std::string category_from_commit_subject(std::string_view subject) {
    std::string_view type = subject.substr(0, subject.find(':'));
    type = trim(type.substr(0, type.find('(')));
    if (type.empty()) return "git";
    std::string const t = to_lower_ascii(type);
    if (t == "fix") return "bugfix";
    if (t == "feat") return "feature";
    if (t == "docs") return "docs";
    if (t == "test" || t == "tests") return "test";
    if (t == "chore") return "config";
    if (t == "bugfix" || t == "config" || t == "feature" || t == "refactor") return t;
    return "git";
}

summarizer::SummarizeResponse fallback_changelog_response(summarizer::SummarizeResponse const& base,
                                                          git::TurnGitStats const& stats,
                                                          std::optional<std::string> const& commit_subject,
                                                          std::string_view user_prompt) {
    summarizer::SummarizeResponse out;
    std::size_t const file_count = stats.changed_files.size();
    // Line counts alone also count as a change, so this case can be taken with an empty file list.
    bool const changed = file_count > 0 || stats.lines_added > 0 || stats.lines_removed > 0;
    if (changed) {
        out.headline = deterministic_change_headline(change_verb(stats.name_status), stats.changed_files);
        out.description = fmt::format("Recorded verified changes to {} file(s) in this turn.", file_count);
        out.category = commit_subject ? category_from_commit_subject(*commit_subject) : "git";
    } else if (commit_subject) {
        // Reached when a commit subject is known but the statistics hold neither files nor lines;
        // the headline then names the commit by its hash.
        out.headline = limits::bounded_text(fmt::format("Update commit {}", stats.commit_hash), 160);
        out.description = fmt::format("Recorded the verified changes from commit `{}`.", stats.commit_hash);
        out.category = category_from_commit_subject(*commit_subject);
    } else {
        out.headline = first_prompt_line(user_prompt);
        out.description = "Investigated or planned in response to the request; no files were changed this turn.";
        out.category = "plan";
    }
    if (file_count > 0) {
        std::vector<std::string> lines;
        // Counts per file are preferred; without them the bare paths are listed. With no changed
        // files the details stay empty.
        if (!stats.file_stats.empty()) {
            for (auto const& f : stats.file_stats)
                lines.push_back(fmt::format("\u2022 {} (+{} \u2212{})", f.path, f.added, f.removed));
        } else {
            for (auto const& path : stats.changed_files) lines.push_back(fmt::format("\u2022 {}", path));
        }
        out.technical_details = join(lines, "\n");
    }
    out.tools_summary =
        fmt::format("{} verified file(s), +{} / -{} lines", file_count, stats.lines_added, stats.lines_removed);
    // The counts belong to the call that was made, so they are kept even though none of the
    // answer's wording is used here.
    out.input_tokens = base.input_tokens;
    out.output_tokens = base.output_tokens;
    return out;
}

}  // namespace ravel::changelog

namespace ravel::changelog::summarizer {
// The same bound as for file headlines and provider headlines, so a headline taken from the prompt
// cannot be longer than those.
std::string cap_headline(std::string_view headline) { return limits::bounded_text(headline, 160); }
}  // namespace ravel::changelog::summarizer
