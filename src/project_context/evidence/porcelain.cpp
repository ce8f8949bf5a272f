/*
 * Turns NUL-separated git status output into lists of changed paths. Both parsers cut the text
 * into records and walk them by index, because a rename spreads over two records and the second
 * must be consumed with the first. Two-letter codes go through apply_xy, which files a path under
 * staged, unstaged and deleted, while push_unique keeps those lists free of repeats. Records that
 * are too short or of an unknown type are skipped, so they shrink the status and raise no error.
 */
#include "project_context/evidence/porcelain.h"

#include <algorithm>

#include "core/text.h"

namespace ravel::project_context::porcelain {

namespace {

// The views point into the caller's text, so it must outlive them. A closing NUL adds no empty
// record: "a", NUL, "b", NUL gives "a" and "b".
std::vector<std::string_view> split_records(std::string_view text) {
    std::vector<std::string_view> records;
    while (!text.empty()) {
        auto const nul = text.find('\0');
        records.push_back(text.substr(0, nul));
        if (nul == std::string_view::npos) break;
        text.remove_prefix(nul + 1);
    }
    return records;
}

// Everything after the n-th space; none when there are fewer spaces.
std::optional<std::string_view> after_spaces(std::string_view record, int n) {
    std::size_t at = 0;
    for (int i = 0; i < n; ++i) {
        auto const space = record.find(' ', at);
        if (space == std::string_view::npos) return std::nullopt;
        at = space + 1;
    }
    // The rest is taken whole, so a path that holds spaces itself stays intact. With n = 1, "? a
    // b" gives "a b".
    return record.substr(at);
}

// A blank marks an unchanged side in version 1, a dot in version 2; one test serves both.
bool is_change(char c) { return c != ' ' && c != '.' && c != '?'; }

}  // namespace

void push_unique(std::vector<std::string>& list, std::string const& path) {
    if (path.empty() || std::find(list.begin(), list.end(), path) != list.end()) return;
    list.push_back(path);
}

std::optional<std::string_view> nth_field(std::string_view record) {
    auto const first = record.find(' ');
    if (first == std::string_view::npos) return std::nullopt;
    auto const rest = record.substr(first + 1);
    return rest.substr(0, rest.find(' '));
}

void apply_xy(PorcelainStatus& status, std::string_view code, std::string const& path) {
    // A missing letter counts as unchanged. For ".M" just unstaged gets the path; for "D." both
    // staged and deleted do.
    char const x = code.size() > 0 ? code[0] : '.';
    char const y = code.size() > 1 ? code[1] : '.';
    if (is_change(x)) push_unique(status.staged, path);
    if (is_change(y)) push_unique(status.unstaged, path);
    if (x == 'D' || y == 'D') push_unique(status.deleted, path);
}

PorcelainStatus parse_porcelain_v1(std::string_view text) {
    PorcelainStatus status;
    auto const records = split_records(text);
    for (std::size_t i = 0; i < records.size(); ++i) {
        auto const record = records[i];
        // Two code letters, a space and at least one path character make four, which also keeps
        // the fixed offsets below in range.
        if (record.size() < 4) continue;
        auto const code = record.substr(0, 2);
        std::string const path(trim_start(record.substr(3)));
        if (path.empty()) continue;
        if (code == "??") {
            push_unique(status.untracked, path);
        } else if (code == "!!") {
            continue;
        } else if (code[0] == 'R' || code[0] == 'C') {
            // With "-z" the old path follows as a record of its own, without a code. Stepping over
            // it keeps the loop from reading it as an entry.
            if (i + 1 < records.size()) {
                std::string const old_path(records[i + 1]);
                if (!old_path.empty()) {
                    std::pair<std::string, std::string> pair{old_path, path};
                    if (std::find(status.renamed.begin(), status.renamed.end(), pair) == status.renamed.end())
                        status.renamed.push_back(std::move(pair));
                }
                ++i;
            }
            apply_xy(status, code, path);
        } else {
            apply_xy(status, code, path);
        }
    }
    return status;
}

PorcelainStatus parse_porcelain_v2(std::string_view text) {
    PorcelainStatus status;
    auto const records = split_records(text);
    for (std::size_t i = 0; i < records.size(); ++i) {
        auto const record = records[i];
        if (record.empty()) continue;
        if (record.starts_with("# ")) {
            if (record.size() > 12 && record.starts_with("# branch.oid ")) {
                auto const oid = trim(record.substr(13));
                if (!oid.empty() && oid != "(initial)") status.head = std::string(oid);
            } else if (record.size() >= 14 && record.starts_with("# branch.head ")) {
                auto const head = trim(record.substr(14));
                if (head == "(detached)") status.detached = true;
                else if (!head.empty()) status.branch = std::string(head);
            }
            continue;
        }
        auto const code = nth_field(record);
        switch (record[0]) {
        case '1': {
            // Eight fields come before the path in an ordinary record: type, code, submodule
            // state, three modes and two object names.
            auto const path = after_spaces(record, 8);
            if (code && path && !path->empty()) apply_xy(status, *code, std::string(*path));
            break;
        }
        case '2': {
            std::string old_path;
            // Taken before the record is checked, so that a malformed rename still uses up its old
            // path.
            if (i + 1 < records.size()) old_path = std::string(records[++i]);
            auto const path = after_spaces(record, 9);
            if (code && path && !path->empty()) {
                std::string const new_path(*path);
                apply_xy(status, *code, new_path);
                if (!old_path.empty()) {
                    std::pair<std::string, std::string> pair{old_path, new_path};
                    if (std::find(status.renamed.begin(), status.renamed.end(), pair) == status.renamed.end())
                        status.renamed.push_back(std::move(pair));
                }
            }
            break;
        }
        case '?':
            if (record.starts_with("? ")) push_unique(status.untracked, std::string(record.substr(2)));
            break;
        case 'u': {
            auto const path = after_spaces(record, 10);
            if (code && path && !path->empty()) {
                std::string const p(*path);
                apply_xy(status, *code, p);
                // An unmerged path is listed as unstaged whatever its second letter; push_unique
                // absorbs the repeat when apply_xy has already added it.
                push_unique(status.unstaged, p);
            }
            break;
        }
        default:
            break;
        }
    }
    return status;
}

}  // namespace ravel::project_context::porcelain
