#include "git/reviewed_head_hooks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/dir_handle.h"
#include "core/fs.h"
#include "core/temporary_files.h"
#include "core/text.h"
#include "git/git_runner.h"
#include "git/write_runners.h"
#include "process/login_path.h"

namespace ravel::git {

namespace {

namespace fs = std::filesystem;

std::string q(std::string_view text) { return shell_single_quote(text); }
std::string q(std::string const& text) { return shell_single_quote(text); }
std::string q(fs::path const& path) { return shell_single_quote(path.native()); }

// The folder git takes the repository's hooks from: core.hooksPath (relative
// to the top of the checkout, where git runs hooks), else the hooks folder of
// the common git folder.
std::expected<fs::path, std::string> repository_hooks_folder(fs::path const& checkout) {
    auto configured = run_git_full(checkout, {"config", "--type=path", "--get", "core.hooksPath"});
    if (configured.success) {
        fs::path hooks(configured.stdout_text);
        if (hooks.is_absolute()) return hooks;
        auto top = run_git(checkout, {"rev-parse", "--show-toplevel"});
        if (!top) return std::unexpected(std::string("couldn't find the top of the checkout"));
        return fs::path(*top) / hooks;
    }
    if (configured.exit_code != 1)
        return std::unexpected(fmt::format("couldn't read core.hooksPath: {}", configured.stderr_text));
    auto common = run_git(checkout, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
    if (!common) return std::unexpected(std::string("couldn't find the repository's git folder"));
    return fs::path(*common) / "hooks";
}

bool runnable(fs::path const& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A script from its template: each @NAME@ becomes the value given for it
// (values are quoted shell words where the script needs them so), in one
// pass over the template, so a value is never read for placeholders itself.
std::string script(std::string_view text, std::vector<std::pair<std::string_view, std::string>> const& values) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0;;) {
        std::size_t const open = text.find('@', at);
        if (open == std::string_view::npos) {
            out.append(text.substr(at));
            return out;
        }
        out.append(text.substr(at, open - at));
        std::size_t const close = text.find('@', open + 1);
        auto const named = close == std::string_view::npos
                               ? values.end()
                               : std::find_if(values.begin(), values.end(), [&](auto const& v) {
                                     return v.first == text.substr(open + 1, close - open - 1);
                                 });
        if (named == values.end()) {
            out += '@';
            at = open + 1;
            continue;
        }
        out.append(named->second);
        at = close + 1;
    }
}

// What every hook does before the repository's own runs: the run's
// core.hooksPath leaves the environment, so the git commands a hook starts
// see the repository's own hooks. The application's git runs never inherit
// the variable (inherited_environment()), so git alone set it, from the
// run's own "-c" options.
constexpr std::string_view kRestoreEnvironment = "unset GIT_CONFIG_PARAMETERS";

// Writes the decision whole (through a temporary and a rename).
constexpr std::string_view kVerdictFunction = R"(verdict() {
  printf '%s\n' "$*" > @VERDICT_TEMP@ && mv -f @VERDICT_TEMP@ @VERDICT@
}
)";

constexpr std::string_view kForwardingHook = R"(#!/bin/sh
@RESTORE@
exec @OWN@ "$@"
)";

// Refuses a commit whose HEAD or index is no longer the reviewed one before
// any hook of the repository runs (a rebase's commits, on its detached HEAD,
// are its own).
constexpr std::string_view kPreCommitHook = R"(#!/bin/sh
@VERDICT_FUNCTION@head_ref=$(git symbolic-ref -q HEAD)
head_commit=$(git rev-parse -q --verify HEAD)
if [ -z @DETACHES@ ] && { [ "$head_ref" != @REF@ ] || [ "$head_commit" != @OLD@ ]; }; then
  verdict head - "$head_ref@$head_commit"
  echo 'HEAD no longer names the reviewed branch at the reviewed commit.' >&2
  exit 1
fi
if [ -n @INDEX_TREE@ ]; then
  # The tree of a copy: the index itself stays unlocked and unwritten.
  index=${GIT_INDEX_FILE:-$(git rev-parse --git-path index)}
  tree=$(cp "$index" @INDEX_COPY@ && GIT_INDEX_FILE=@INDEX_COPY@ git -c core.hooksPath=/dev/null write-tree)
  rm -f @INDEX_COPY@
  if [ "$tree" != @INDEX_TREE@ ]; then
    verdict index - "$tree"
    echo 'The staged-file selection changed after review.' >&2
    exit 1
  fi
fi
@RESTORE@
if [ -f @OWN@ ] && [ -x @OWN@ ]; then exec @OWN@ "$@"; fi
exit 0
)";

// Runs the repository's own reference-transaction hook, then judges the
// transaction that moves HEAD while git holds its locks: every ref it moves
// is HEAD or the reviewed branch, from the reviewed commit, to one commit of
// the reviewed tree and parents (where they are given). A rebase detaches
// HEAD first: HEAD alone moves, while it names the reviewed branch and the
// rebase git records is of that branch. A transaction without HEAD is not
// this run's to judge.
constexpr std::string_view kReferenceTransactionHook = R"sh(#!/bin/sh
@VERDICT_FUNCTION@input=$(cat)
@RESTORE@
rc=0
if [ -f @OWN@ ] && [ -x @OWN@ ]; then
  if [ -n "$input" ]; then printf '%s\n' "$input" | @OWN@ "$@"; else @OWN@ "$@" </dev/null; fi
  rc=$?
fi
[ "$1" = prepared ] && [ $rc -eq 0 ] || exit $rc
printf '%s\n' "$input" | {
  head= branch= new= bad=
  while read -r old commit name; do
    [ -n "$name" ] || continue
    case $old in *[!0]*) ;; *) old= ;; esac
    if [ "$name" = HEAD ]; then head=1
    elif [ -n @REF@ ] && [ "$name" = @REF@ ]; then branch=1
    else bad="$bad $name"; fi
    [ "$old" = @OLD@ ] || bad="$bad $name@$old"
    [ -z "$new" ] || [ "$new" = "$commit" ] || bad="$bad $name->$commit"
    new=$commit
  done
  [ -n "$head" ] || exit 0
  if [ -n @DETACHES@ ]; then
    case $(cat @VERDICT@ 2>/dev/null) in accepted\ *) exit 0 ;; esac
    [ -z "$branch" ] || bad="$bad "@REF@"->$new"
    named=$(git symbolic-ref -q HEAD)
    [ "$named" = @REF@ ] || bad="$bad HEAD=$named"
    for state in rebase-merge rebase-apply; do
      file=$(git rev-parse --git-path "$state/head-name")
      [ ! -f "$file" ] || [ "$(cat "$file")" = @REF@ ] || bad="$bad $state=$(cat "$file")"
    done
  elif [ -n @REF@ ] && [ -z "$branch" ]; then bad="$bad no-"@REF@; fi
  if [ -n "$bad" ]; then
    verdict head "$new" $bad
    echo 'HEAD no longer names the reviewed branch at the reviewed commit.' >&2
    exit 1
  fi
  if [ -n @TREE@ ]; then
    tree=$(git rev-parse -q --verify "$new^{tree}")
    if [ "$tree" != @TREE@ ]; then
      verdict tree "$new" "$tree"
      echo 'The new commit does not hold the reviewed tree.' >&2
      exit 1
    fi
  fi
  if [ -n @CHECK_PARENTS@ ]; then
    set -- $(git rev-list --parents -n 1 "$new")
    [ $# -eq 0 ] || shift
    if [ "$*" != @PARENTS@ ]; then
      verdict parents "$new" "$*"
      echo 'The new commit does not have the reviewed parents.' >&2
      exit 1
    fi
  fi
  verdict accepted "$new" - || exit 1
}
)sh";

}  // namespace

std::expected<ReviewedHeadHooks, std::string> ReviewedHeadHooks::prepare(fs::path const& checkout,
                                                                         ReviewedHead const& reviewed) {
    return prepare(checkout, fs::path(), reviewed);
}

std::expected<ReviewedHeadHooks, std::string> ReviewedHeadHooks::prepare(fs::path const& checkout,
                                                                         fs::path const& verdict_file,
                                                                         ReviewedHead const& reviewed) {
    auto own = repository_hooks_folder(checkout);
    if (!own) return std::unexpected(own.error());
    auto git_dir = run_git(checkout, {"rev-parse", "--path-format=absolute", "--git-dir"});
    if (!git_dir) return std::unexpected(std::string("couldn't find the checkout's git folder"));
    auto parent = DirHandle::open(*git_dir);
    if (!parent) return std::unexpected(parent.error().text());
    // Folders of runs a crash cut short go first.
    (void)sweep_stranded_temporaries(*parent);
    std::string const name = temporary_name_for("ravelthorn-hooks");
    fs::path const folder_path = fs::path(*git_dir) / name;
    auto made = TemporaryFolder::make(folder_path);
    if (!made) return std::unexpected(fmt::format("couldn't create {}: {}", path_text(folder_path), made.error().text()));
    ReviewedHeadHooks hooks(std::move(*made), verdict_file.empty() ? folder_path / "verdict" : verdict_file);
    auto folder = parent->folder(name);
    if (!folder) return std::unexpected(folder.error().text());
    auto const verdict = script(kVerdictFunction,
                                {{"VERDICT_TEMP", q(hooks.verdict_file_.native() + ".tmp")},
                                 {"VERDICT", q(hooks.verdict_file_)}});
    std::vector<std::pair<std::string_view, std::string>> values{
        {"VERDICT_FUNCTION", verdict},
        {"VERDICT", q(hooks.verdict_file_)},
        {"RESTORE", std::string(kRestoreEnvironment)},
        {"OWN", ""},
        {"REF", q(reviewed.symbolic_ref.value_or(""))},
        {"OLD", q(reviewed.commit.value_or(""))},
        {"TREE", q(reviewed.tree.value_or(""))},
        {"CHECK_PARENTS", q(std::string_view(reviewed.parents ? "1" : ""))},
        {"PARENTS", q(join(reviewed.parents.value_or(std::vector<std::string>{}), " "))},
        {"DETACHES", q(std::string_view(reviewed.detaches ? "1" : ""))},
        {"INDEX_TREE", q(reviewed.index_tree.value_or(""))},
        {"INDEX_COPY", q(folder_path / "index-copy")}};
    auto write = [&](std::string const& hook, std::string_view text) -> std::expected<void, std::string> {
        values[3].second = q(*own / hook);
        if (auto w = folder->write_new_file(hook, script(text, values), 0700); !w)
            return std::unexpected(w.error().text());
        return {};
    };
    std::error_code ec;
    for (fs::directory_iterator it(*own, ec), end; !ec && it != end; it.increment(ec)) {
        auto const hook = it->path().filename().string();
        if (hook == "pre-commit" || hook == "reference-transaction" || !runnable(it->path())) continue;
        if (auto w = write(hook, kForwardingHook); !w) return std::unexpected(w.error());
    }
    if (auto w = write("pre-commit", kPreCommitHook); !w) return std::unexpected(w.error());
    if (auto w = write("reference-transaction", kReferenceTransactionHook); !w) return std::unexpected(w.error());
    return hooks;
}

std::vector<std::string> ReviewedHeadHooks::git_options() const {
    return {"-c", "core.hooksPath=" + folder_.path().string()};
}

std::vector<std::string> ReviewedHeadHooks::command(std::vector<std::string> const& args) const {
    auto out = git_options();
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

std::optional<HeadVerdict> ReviewedHeadHooks::verdict() const { return read_head_verdict(verdict_file_); }

JudgedRun ReviewedHeadHooks::run(fs::path const& checkout, std::vector<std::string> const& args) const {
    auto ran = run_git_full_with_timeout(checkout, command(args),
                                         std::chrono::duration_cast<std::chrono::seconds>(kHookDeadline).count());
    return {std::move(ran), verdict()};
}

std::optional<HeadVerdict> read_head_verdict(fs::path const& verdict_file) {
    auto text = read_file(verdict_file);
    if (!text) return std::nullopt;
    std::string_view line = trim(*text);
    auto word = [&] {
        auto space = line.find(' ');
        auto w = line.substr(0, space);
        line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        return std::string(w);
    };
    auto const kind = word();
    HeadVerdict v;
    if (kind == "accepted")
        v.kind = HeadVerdict::Kind::Accepted;
    else if (kind == "head")
        v.kind = HeadVerdict::Kind::HeadMoved;
    else if (kind == "index")
        v.kind = HeadVerdict::Kind::IndexChanged;
    else if (kind == "tree")
        v.kind = HeadVerdict::Kind::TreeDiffers;
    else if (kind == "parents")
        v.kind = HeadVerdict::Kind::ParentsDiffer;
    else
        return std::nullopt;
    v.commit = word();
    if (v.commit == "-") v.commit.clear();
    v.detail = std::string(trim(line));
    if (v.kind == HeadVerdict::Kind::Accepted && v.commit.empty()) return std::nullopt;
    return v;
}

GitOpError unjudged_head_move(std::string raw) {
    return GitOpError::make(GitErrorKind::Unknown,
                            "Git made the change, but Ravelthorn could not prove it was made on the reviewed branch "
                            "and commit. Review the repository before continuing.",
                            raw.empty() ? std::string("git's move of HEAD was never judged") : std::move(raw));
}

std::expected<void, std::string> put_back_refused_move(fs::path const& checkout, std::string const& commit) {
    // The stat data refreshed first, so a file git only rewrote is not taken
    // for one the user changed.
    (void)run_git_full(checkout, {"update-index", "-q", "--refresh"});
    auto back = run_git_full(checkout, {"-c", "core.hooksPath=/dev/null", "read-tree", "-u", "-m", commit, "HEAD"});
    if (back.success) return {};
    return std::unexpected(back.stderr_text.empty() ? std::string("git refused to read HEAD's tree back")
                                                    : back.stderr_text);
}

}  // namespace ravel::git
