#include "git/diff_view.h"

#include <sys/stat.h>

#include <algorithm>
#include <future>

#include "core/fs.h"
#include "core/text.h"
#include "git/cached_tree.h"
#include "git/exit_answers.h"
#include "git/git_read.h"
#include "git/kept_readings.h"
#include "git/object_format.h"
#include "git/output_text.h"
#include "git/tree_writer.h"
#include "git/repository_check.h"
#include "git/worktree_snapshot.h"

namespace ravel::git {

bool truncate_diff_text(std::string& text, std::size_t limit) {
    if (text.size() <= limit) return false;
    text.resize(utf8_floor_boundary(text, limit));
    text += "\n\u2026[diff truncated]\u2026";
    return true;
}

namespace {

// One "rev-parse" answers the repository check, the top of the working
// tree, where the index file is, HEAD's commit id and HEAD's tree. It fails
// when HEAD has no commit; the view then asks as it defines.
struct DiffProbe {
    std::string inside;
    std::string top;
    std::string index_file;
    std::string head;
    std::string head_tree;
};

std::optional<DiffProbe> probe_repository(std::filesystem::path const& project) {
    auto out = read_git_output(project, {"rev-parse", "--is-inside-work-tree", "--path-format=absolute",
                                         "--show-toplevel", "--git-path", "index", "HEAD", "HEAD^{tree}"});
    if (!out) return std::nullopt;
    std::string const text = utf8_lossy(*out);
    if (text.empty() || text.back() != '\n') return std::nullopt;
    auto lines = split_fields(std::string_view(text).substr(0, text.size() - 1), '\n', 6);
    if (lines.size() != 5) return std::nullopt;
    DiffProbe probe{std::string(trim(lines[0])), std::string(lines[1]), std::string(lines[2]),
                    std::string(trim(lines[3])), std::string(trim(lines[4]))};
    if (probe.top.empty() || probe.index_file.empty() || probe.head.empty() || probe.head_tree.empty())
        return std::nullopt;
    return probe;
}

// The repository's index as its file tells it, read in-process with ids of
// the repository's format (the size of HEAD's id the probe shows), and its
// bytes.
struct IndexRead {
    std::shared_ptr<std::string const> bytes;
    CachedIndexFacts facts;
};

std::optional<IndexRead> index_facts_of(DiffProbe const* probe) {
    if (!probe) return std::nullopt;
    auto const format = format_of_object_id(probe->head);
    if (!format) return std::nullopt;
    auto bytes = read_file(probe->index_file);
    if (!bytes) return std::nullopt;
    auto facts = read_cached_index_facts(*bytes, *format);
    if (!facts) return std::nullopt;
    return IndexRead{std::make_shared<std::string const>(std::move(*bytes)), std::move(*facts)};
}

// The tree of the index's entries written in-process, where the repository
// lets its objects be written so (tree_writer.h).
std::optional<std::string> tree_written_in_process(DiffProbe const& probe, IndexRead const& index) {
    auto const store = object_store_of_index(probe.index_file);
    if (!store) return std::nullopt;
    return write_tree_of_index(*store, *index.bytes);
}

// Without the probe: whether the project is inside a working tree, and the
// object format of its repository (one "rev-parse": "true" or "false", then
// "sha1" or "sha256"); outside a repository git says there is none.
struct Placement {
    bool inside = false;
    std::optional<ObjectFormat> format;
};

GitRead<Placement> placement_of(std::filesystem::path const& project) {
    auto out = read_git(project, {"rev-parse", "--is-inside-work-tree", "--show-object-format"},
                        {.answers = {kNotARepository}});
    if (!out) return std::unexpected(std::move(out.error()));
    if (out->code != 0) return Placement{};
    std::string const text = out->text();
    auto lines = split_lines(text);
    if (lines.size() != 2) return Placement{};
    return Placement{trim(lines[0]) == "true", object_format_named(trim(lines[1]))};
}

// Whether the checkout may be a sparse one (its sparse-checkout file is
// there, whether or not the configuration turns it on).
bool sparse_checkout_of(DiffProbe const& probe) {
    struct stat st {};
    auto const file = std::filesystem::path(probe.index_file).parent_path() / "info" / "sparse-checkout";
    return ::stat(file.c_str(), &st) == 0;
}

// "diff --numstat -p" prints the numstat lines, one empty line and then the
// patch that "diff" alone prints. The two are taken from it only when its
// shape is exactly that.
struct ChangeSet {
    std::string patch;
    std::string numstat;
};

bool numstat_line(std::string_view line) {
    auto fields = split_fields(line, '\t', 3);
    if (fields.size() != 3) return false;
    for (std::size_t i = 0; i < 2; ++i) {
        auto f = fields[i];
        if (f != "-" && (f.empty() || !std::all_of(f.begin(), f.end(), [](char c) { return c >= '0' && c <= '9'; })))
            return false;
    }
    return true;
}

std::optional<ChangeSet> split_change_set(std::string text) {
    if (text.empty()) return ChangeSet{};
    auto gap = text.find("\n\n");
    if (gap == std::string::npos) return std::nullopt;
    std::string_view numstat(text.data(), gap + 1);
    for (auto line : split_lines(numstat))
        if (!numstat_line(line)) return std::nullopt;
    if (!std::string_view(text).substr(gap + 2).starts_with("diff --git ")) return std::nullopt;
    ChangeSet set;
    set.numstat = std::string(numstat);
    set.patch = text.substr(gap + 2);
    return set;
}

// The standard output of a read that leaves the repository as it is, or why
// git gave none (naming the run).
std::expected<std::string, std::string> read_output(std::filesystem::path const& project,
                                                    std::vector<std::string> const& args) {
    auto out = read_git_output(project, args, {.leave_untouched = true});
    if (!out) return std::unexpected(out.error().message());
    return utf8_lossy(*out);
}

// The same where a fallback asks otherwise: nothing when git gave no answer.
std::optional<std::string> output_or_none(std::filesystem::path const& project, std::vector<std::string> const& args) {
    auto out = read_output(project, args);
    if (!out) return std::nullopt;
    return std::move(*out);
}

// The change set, or why git could not give it: a diff git could not make
// is never an empty one.
std::expected<ChangeSet, std::string> change_set(std::filesystem::path const& project,
                                                 std::vector<std::string> const& revisions) {
    std::vector<std::string> both = {"diff", "--numstat", "-p"};
    both.insert(both.end(), revisions.begin(), revisions.end());
    // Revisions, never paths, whatever the working tree holds (a file named
    // HEAD, say).
    both.push_back("--");
    auto text = read_output(project, both);
    if (!text) return std::unexpected(std::move(text).error());
    if (auto set = split_change_set(std::move(*text))) return std::move(*set);
    // Asked apart, as the view defines them.
    std::vector<std::string> diff_args = {"diff"};
    std::vector<std::string> numstat_args = {"diff", "--numstat"};
    diff_args.insert(diff_args.end(), revisions.begin(), revisions.end());
    numstat_args.insert(numstat_args.end(), revisions.begin(), revisions.end());
    diff_args.push_back("--");
    numstat_args.push_back("--");
    auto numstat_side = std::async(std::launch::async, [&] { return read_output(project, numstat_args); });
    auto patch = read_output(project, diff_args);
    auto numstat = numstat_side.get();
    if (!patch) return std::unexpected(std::move(patch).error());
    if (!numstat) return std::unexpected(std::move(numstat).error());
    return ChangeSet{std::move(*patch), std::move(*numstat)};
}

std::string diff_failure(std::string const& why) { return "Couldn't load the project's diff: " + why; }

// The unstaged diff between two trees. For every path the snapshot's tree
// holds, it holds the working file; so where the index's entries are all
// plain files and links, "git diff" prints exactly the diff from the index's
// tree to the snapshot's tree of the paths both hold (M, T) and of those
// only the index holds (D), without a second look at every working file.
// That stands when the pairs say so ("--raw" of the two trees, paths from
// the top): no path of the index is left out of the snapshot while its file
// is there (a staged file the ignore rules leave out), and no mode differs
// between files both hold (the snapshot takes HEAD's mode where the file
// system does not tell it). Paths only the snapshot holds (untracked files)
// are not in "git diff".
bool tree_pairs_stand_for_working_files(std::string_view raw, std::filesystem::path const& top) {
    auto const records = split_nul(raw);
    if (records.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < records.size(); i += 2) {
        // ":<old mode> <new mode> <old id> <new id> <letter>"
        auto f = split_fields(records[i], ' ', 6);
        if (f.size() != 5 || !f[0].starts_with(':') || f[4].size() != 1) return false;
        if (f[4][0] == 'A') continue;
        std::string_view const old_mode = f[0].substr(1), new_mode = f[1];
        if (old_mode == "160000" || new_mode == "160000") return false;
        switch (f[4][0]) {
        case 'T': break;
        case 'M':
            if (old_mode != new_mode) return false;
            break;
        case 'D': {
            struct stat st {};
            auto const path = top / std::string(records[i + 1]);
            if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return false;
            break;
        }
        default: return false;
        }
    }
    return true;
}

}  // namespace

std::expected<GitDiffResult, std::string> get_git_diff(std::filesystem::path const& project,
                                                       std::optional<std::uint64_t> max_bytes, KeptReadings* kept) {
    std::uint64_t limit = std::clamp<std::uint64_t>(max_bytes.value_or(kDefaultDiffBytes), 1, kMaxDiffBytes);
    auto a = std::launch::async;
    // The snapshot is the longest step, so it starts with the repository
    // check (its tree is used only when the check passes). A look never lets
    // git write the repository's index.
    std::optional<KeptReading> last;
    if (kept) last = kept->last(project);
    auto snapshot_run = std::async(a, [&]() -> std::optional<WorktreeReading> {
        if (last) return reread_kept_working_tree(project, last->worktree);
        if (kept) return read_working_tree(project);
        if (auto tree = snapshot_working_tree(project)) return WorktreeReading{std::move(*tree), {}, {}, {}};
        return std::nullopt;
    });

    GitDiffResult r;
    std::optional<ObjectFormat> format;
    auto const probe = probe_repository(project);
    if (probe) {
        if (probe->inside != "true") return r;
        r.head_sha = probe->head;
    } else {
        auto head = std::async(
            a, [&] { return read_git_lookup(project, {"rev-parse", "--verify", "HEAD"}, kNoSingleRevision); });
        auto const placement = placement_of(project);
        if (!placement) {
            // A folder that is not there is none; a repository git or the
            // read guard refuses is one, shown without git; any other run
            // that gave no answer shows nothing.
            (void)head.get();
            if (!enterable_folder(project)) return r;
            r.refused = refused_repository(placement.error());
            if (!r.refused) return std::unexpected(diff_failure(placement.error().message()));
            r.is_git_repo = true;
            return r;
        }
        if (!placement->inside) {
            (void)head.get();
            return r;
        }
        auto head_sha = head.get();
        if (!head_sha) return std::unexpected(diff_failure(head_sha.error().message()));
        if (*head_sha && !(*head_sha)->empty()) r.head_sha = std::move(*head_sha);
        // Without a commit the base is the empty tree of the repository's
        // own format.
        if (!r.head_sha && !placement->format)
            return std::unexpected(diff_failure("git names an object format this application does not know"));
        format = placement->format;
    }
    r.is_git_repo = true;
    std::string const base = r.head_sha ? "HEAD" : std::string(empty_tree_id(*format));

    // The index's tree is the one its tree cache records, else the tree of
    // its entries written in-process, else git writes it from a private copy
    // of the index: the repository's index and its lock are left alone. The
    // staged diff is the one between the base and that tree; only an index
    // without a tree (unmerged) is diffed as an index. Equal trees differ in
    // nothing.
    auto const index = index_facts_of(probe ? &*probe : nullptr);
    auto const* facts = index ? &index->facts : nullptr;
    // git answers an index it cannot write as a tree (unmerged entries) with
    // "error building trees": no tree.
    // A tree written so for an index of the same bytes is kept from the last
    // view.
    std::optional<KeptIndexTree> written_tree;
    std::shared_future<GitRead<std::optional<std::string>>> const index_tree =
        std::async(a, [&]() -> GitRead<std::optional<std::string>> {
            if (facts && facts->tree) return facts->tree;
            if (!index) return read_git_lookup(project, {"write-tree"}, kUnwritableIndex);
            if (last && last->index_tree && *last->index_tree->index_bytes == *index->bytes) {
                written_tree = last->index_tree;
                return last->index_tree->tree;
            }
            if (auto tree = tree_written_in_process(*probe, *index)) {
                written_tree = KeptIndexTree{index->bytes, *tree};
                return tree;
            }
            auto written = read_git_lookup(project, {"write-tree"}, kUnwritableIndex);
            if (written && *written && (*written)->empty()) return std::nullopt;
            return written;
        }).share();
    // "git diff" itself where the trees cannot stand for it.
    std::future<std::expected<std::string, std::string>> plain_unstaged;
    auto ask_git_diff = [&] { plain_unstaged = std::async(a, [&] { return read_output(project, {"diff"}); }); };
    // In a sparse checkout "add -A" keeps what lies outside it, so the
    // snapshot does not hold every working file there.
    if (!facts || !facts->plain || (probe && sparse_checkout_of(*probe))) ask_git_diff();
    auto staged = std::async(a, [&]() -> std::expected<std::string, std::string> {
        auto written = index_tree.get();
        if (!written) return std::unexpected(written.error().message());
        auto const& tree = *written;
        if (tree && probe && *tree == probe->head_tree) return std::string();
        std::optional<std::string> text;
        if (tree) text = output_or_none(project, {"diff", base, *tree, "--"});
        if (text) return std::move(*text);
        return read_output(project, {"diff", "--cached", base, "--"});
    });

    // A kept reading's tree stands only at the HEAD it was read with.
    std::optional<WorktreeReading> reading = snapshot_run.get();
    if (last && last->head_sha != r.head_sha) reading = read_working_tree(project);
    if (reading) r.snapshot_sha = reading->tree;
    // The unstaged diff between the index's tree and the snapshot's, asked
    // side by side with the pairs that tell whether it stands.
    std::future<std::optional<std::string>> pairs, between;
    auto const written = index_tree.get();
    if (kept && reading && reading->basis) kept->keep(project, KeptReading{r.head_sha, *reading, written_tree});
    std::optional<std::string> const tree = written ? *written : std::nullopt;
    std::optional<std::string> unstaged;
    if (r.snapshot_sha && tree && *tree == *r.snapshot_sha && !plain_unstaged.valid()) {
        unstaged = std::string();
    } else if (r.snapshot_sha && tree && !plain_unstaged.valid()) {
        pairs = std::async(a, [&] {
            return output_or_none(project, {"diff", "--raw", "-z", "--no-renames", "--no-abbrev", "--no-relative",
                                            *tree, *r.snapshot_sha});
        });
        between = std::async(a, [&] {
            return output_or_none(project, {"diff", "--no-renames", "--diff-filter=MTD", *tree, *r.snapshot_sha});
        });
    }
    // The change set is asked in the project, as "git diff" there shows it
    // (paths from the top of the checkout: a read keeps "diff.relative" off).
    std::vector<std::string> revisions = {base};
    if (r.snapshot_sha) revisions.push_back(*r.snapshot_sha);
    bool const unchanged = r.snapshot_sha && probe && *r.snapshot_sha == probe->head_tree;
    auto change = unchanged ? ChangeSet{} : change_set(project, revisions);
    if (!change && last && reading) {
        // A kept reading's tree whose objects went meanwhile: the change set
        // of a fresh look, and "git diff" for the unstaged side (the tree
        // pairs were asked of the kept tree).
        if (pairs.valid()) {
            (void)pairs.get();
            (void)between.get();
        }
        reading = read_working_tree(project);
        if (reading) {
            r.snapshot_sha = reading->tree;
            revisions = {base, reading->tree};
            if (kept && reading->basis) kept->keep(project, KeptReading{r.head_sha, *reading, written_tree});
            change = change_set(project, revisions);
        }
    }
    if (!change) {
        // (the side runs end before the answer)
        if (pairs.valid()) (void)pairs.get(), (void)between.get();
        if (plain_unstaged.valid()) (void)plain_unstaged.get();
        (void)staged.get();
        return std::unexpected(diff_failure(change.error()));
    }
    ChangeSet set = std::move(*change);
    r.diff = std::move(set.patch);
    if (pairs.valid()) {
        auto raw = pairs.get();
        auto text = between.get();
        if (raw && text && tree_pairs_stand_for_working_files(*raw, probe->top)) unstaged = std::move(text);
    }
    if (!unstaged) {
        if (!plain_unstaged.valid()) ask_git_diff();
        auto plain = plain_unstaged.get();
        if (!plain) {
            (void)staged.get();
            return std::unexpected(diff_failure(plain.error()));
        }
        unstaged = std::move(*plain);
    }
    r.unstaged_diff = std::move(*unstaged);
    auto staged_text = staged.get();
    if (!staged_text) return std::unexpected(diff_failure(staged_text.error()));
    r.staged_diff = std::move(*staged_text);
    r.index_tree_sha = tree;

    std::uint64_t added = 0, removed = 0, files = 0;
    for (auto line : split_lines(set.numstat)) {
        if (trim(line).empty()) continue;
        ++files;
        auto fields = split_fields(line, '\t', 3);
        if (auto n = parse_u32(trim(fields[0]))) added += *n;
        if (fields.size() > 1)
            if (auto n = parse_u32(trim(fields[1]))) removed += *n;
    }
    // The counts saturate rather than wrap.
    r.added = static_cast<std::uint32_t>(std::min<std::uint64_t>(added, UINT32_MAX));
    r.removed = static_cast<std::uint32_t>(std::min<std::uint64_t>(removed, UINT32_MAX));
    r.files = static_cast<std::uint32_t>(std::min<std::uint64_t>(files, UINT32_MAX));

    bool cut = truncate_diff_text(r.diff, limit);
    cut = truncate_diff_text(r.staged_diff, limit) || cut;
    cut = truncate_diff_text(r.unstaged_diff, limit) || cut;
    r.truncated = cut;
    return r;
}

}  // namespace ravel::git
