/*
 * Asks git which paths of a checkout are uncommitted, either in one status run or by merging three
 * narrower lists. A failed run comes back as an error, so an empty list means git answered and
 * found nothing. The helper that fills in an error's files builds on the status run and never
 * fails itself.
 */
#include "git_write/checkout_reads.h"

#include <algorithm>

#include "git/branch_references.h"
#include "git/git_read.h"
#include "git/write_runners.h"
#include "handover/checkout_readers.h"

namespace ravel::git_write {

std::expected<std::vector<std::string>, git::GitOpError> uncommitted_files(std::filesystem::path const& checkout) {
    // The write's own look: git keeps the stat data it refreshed for it.
    auto listed = git::read_git_output(checkout, {"status", "--porcelain", "-z"},
                                       {.programs = git::ConfiguredPrograms::AsGit,
                                        .index_use = git::IndexUse::AsWritesCommand});
    if (!listed) {
        // Tested first, since the general error below would replace the guard's refusal with its
        // own wording.
        if (listed.error().guard_refusal()) return git::refuse_unanswered(listed.error());
        return git::op_error(git::GitErrorKind::Unknown,
                             "Git could not read the checkout's uncommitted files. Nothing was changed.",
                             listed.error().message());
    }
    return git::parse_porcelain_paths(*listed);
}

void attach_uncommitted_files(git::GitOpError& error, std::filesystem::path const& checkout) {
    auto files = uncommitted_files(checkout);
    if (files) {
        error.files = std::move(*files);
        return;
    }
    // Kind and message stay as they were; a raw of "x" becomes "x", a newline, then the failed
    // run's text.
    error.raw += (error.raw.empty() ? "" : "\n") + std::string("uncommitted files: ") + files.error().raw;
}

std::expected<std::vector<std::string>, git::GitOpError> changed_files(std::filesystem::path const& checkout,
                                                                       git::ConfiguredPrograms programs,
                                                                       git::IndexUse index_use) {
    std::vector<std::string> files;
    // A file staged and then edited again is in both diff lists.
    for (auto args : {std::vector<std::string>{"diff", "--name-only", "-z"},
                      std::vector<std::string>{"diff", "--cached", "--name-only", "-z"},
                      std::vector<std::string>{"ls-files", "--others", "--exclude-standard", "-z"}}) {
        auto listed = handover::read_nul_paths(checkout, args, programs, index_use);
        // One failed list discards the paths already gathered, so no partial answer gets out.
        if (!listed) return git::refuse_unanswered(listed.error());
        files.insert(files.end(), std::make_move_iterator(listed->begin()), std::make_move_iterator(listed->end()));
    }
    std::sort(files.begin(), files.end());
    // unique drops only neighbouring equals, hence the sort: b, a, b becomes a, b, b, then a, b.
    files.erase(std::unique(files.begin(), files.end()), files.end());
    return files;
}

}  // namespace ravel::git_write
