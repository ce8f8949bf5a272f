/*
 * Decides from a commit's changed paths and subject whether it gets a note and of which type.
 * classify runs its tests in a fixed order and the first match wins, so moving a test changes
 * results. The skip tests take ASCII-lowered paths through every_path, while the migration test
 * takes paths as recorded.
 */
#include "recall/harvester/classify.h"

#include <algorithm>
#include <array>

#include "core/text.h"
#include "recall/git/commit_reader.h"

namespace ravel::recall::harvester {

namespace {

// Compared with a lowered file name, so entries must be lower case: "Cargo.lock" arrives here as
// "cargo.lock".
constexpr std::array<std::string_view, 9> kLockFiles = {"go.sum",        "yarn.lock",     "bun.lockb",
                                                        "cargo.lock",    "poetry.lock",   "gemfile.lock",
                                                        "composer.lock", "pnpm-lock.yaml", "package-lock.json"};

// Starts with "{dir}/" or contains "/{dir}/".
bool under(std::string_view path, std::string_view dir_slash) {
    // dir_slash must end in a slash. With "dist/", "web/dist/app.js" matches through "/dist/",
    // while "mydist/app.js" does not.
    return path.starts_with(dir_slash) || path.find("/" + std::string(dir_slash)) != std::string_view::npos;
}

bool generated_path(std::string const& lowered) {
    auto const slash = lowered.rfind('/');
    auto const name = slash == std::string::npos ? std::string_view(lowered) : std::string_view(lowered).substr(slash + 1);
    if (std::find(kLockFiles.begin(), kLockFiles.end(), name) != kLockFiles.end()) return true;
    if (lowered.find(".gen.") != std::string::npos || lowered.find(".generated.") != std::string::npos) return true;
    if (lowered.ends_with(".min.js") || lowered.ends_with(".min.css")) return true;
    return under(lowered, "dist/") || under(lowered, "build/") || under(lowered, "target/");
}

bool translation_path(std::string const& lowered) {
    return under(lowered, "i18n/") || under(lowered, "locales/") || under(lowered, "translations/");
}

bool documentation_path(std::string const& lowered) {
    return under(lowered, "docs/") || lowered.ends_with(".md") || lowered.ends_with(".mdx") || lowered.ends_with(".rst");
}

bool migration_path(std::string const& path) {
    return path.find("migrations/") != std::string::npos || path.ends_with(".sql");
}

// True for a commit without files, so callers must handle that case first.
template <class Test>
bool every_path(CommitInfo const& commit, Test test) {
    return std::all_of(commit.files.begin(), commit.files.end(),
                       [&](FileChange const& f) { return test(to_lower_ascii(f.path)); });
}

}  // namespace

std::string_view skip_reason_text(SkipReason reason) {
    switch (reason) {
    case SkipReason::NoRecallMarker: return "no-recall-marker";
    case SkipReason::I18nOnly: return "i18n-only";
    case SkipReason::GeneratedOnly: return "generated-only";
    case SkipReason::EmptyDiff: return "empty-diff";
    case SkipReason::DocsOnly: return "docs-only";
    }
    // Reached only by a value outside the enum.
    return {};
}

CommitClassification classify(CommitInfo const& commit) {
    if (commit.has_no_recall_marker()) return SkipReason::NoRecallMarker;
    // Must come before the every_path tests, which an empty file list would pass, giving
    // GeneratedOnly.
    if (commit.files.empty()) return SkipReason::EmptyDiff;
    // Each of these three tests needs all files to be of its one kind. A commit of "dist/app.js"
    // and "docs/a.md" passes none of them and is harvested.
    if (every_path(commit, generated_path)) return SkipReason::GeneratedOnly;
    if (every_path(commit, translation_path)) return SkipReason::I18nOnly;
    if (every_path(commit, documentation_path)) return SkipReason::DocsOnly;
    // One migration file is enough, and it outranks the subject: "fix: add index" touching
    // "migrations/004.sql" becomes a Decision.
    if (std::any_of(commit.files.begin(), commit.files.end(), [](FileChange const& f) { return migration_path(f.path); }))
        return NoteType::Decision;
    auto const subject = to_lower_ascii(commit.subject);
    // The punctuation is part of the match: "Fix(db): lock" is a Landmine, "fixes lock" falls
    // through to Decision.
    for (std::string_view prefix : {"fix(", "fix:", "bug:", "bugfix:", "hotfix:", "revert:"})
        if (subject.starts_with(prefix)) return NoteType::Landmine;
    if (subject.starts_with("refactor(") || subject.starts_with("refactor:")) return NoteType::Pattern;
    return NoteType::Decision;
}

}  // namespace ravel::recall::harvester
