#include "git/reviewed_head_hooks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/dir_handle.h"
#include "core/fs.h"
#include "core/temporary_files.h"
#include "core/text.h"
#include "git/git_runner.h"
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

// What every hook does before the repository's own runs: the run's
// core.hooksPath leaves the environment, so the git commands a hook starts
// see the repository's own hooks.
std::string restore_environment() {
    if (char const* prior = std::getenv("GIT_CONFIG_PARAMETERS"))
        return "GIT_CONFIG_PARAMETERS=" + q(std::string_view(prior)) + "; export GIT_CONFIG_PARAMETERS\n";
    return "unset GIT_CONFIG_PARAMETERS\n";
}

std::string verdict_function(fs::path const& verdict_file) {
    auto const temp = q(verdict_file.native() + ".tmp");
    return "verdict() {\n  printf '%s\\n' \"$*\" > " + temp + " && mv -f " + temp + " " + q(verdict_file) + "\n}\n";
}

std::string forwarding_hook(fs::path const& own) {
    return "#!/bin/sh\n" + restore_environment() + "exec " + q(own) + " \"$@\"\n";
}

// Refuses a commit whose HEAD or index is no longer the reviewed one before
// any hook of the repository runs.
std::string pre_commit_hook(fs::path const& own, fs::path const& verdict_file, ReviewedHead const& r) {
    std::string s = "#!/bin/sh\n" + verdict_function(verdict_file);
    s += "head_ref=$(git symbolic-ref -q HEAD)\nhead_commit=$(git rev-parse -q --verify HEAD)\n";
    s += "if [ \"$head_ref\" != " + q(r.symbolic_ref.value_or("")) + " ] || [ \"$head_commit\" != " +
         q(r.commit.value_or("")) + " ]; then\n";
    s += "  verdict head - \"$head_ref@$head_commit\"\n";
    s += "  echo 'HEAD no longer names the reviewed branch at the reviewed commit.' >&2\n  exit 1\nfi\n";
    if (r.index_tree) {
        s += "tree=$(git -c core.hooksPath=/dev/null write-tree)\n";
        s += "if [ \"$tree\" != " + q(*r.index_tree) + " ]; then\n";
        s += "  verdict index - \"$tree\"\n";
        s += "  echo 'The staged-file selection changed after review.' >&2\n  exit 1\nfi\n";
    }
    s += restore_environment();
    s += "if [ -f " + q(own) + " ] && [ -x " + q(own) + " ]; then exec " + q(own) + " \"$@\"; fi\nexit 0\n";
    return s;
}

// Runs the repository's own reference-transaction hook, then judges the
// transaction that moves HEAD while git holds its locks. Other transactions
// (a ref of another name) are not this run's to judge.
std::string reference_transaction_hook(fs::path const& own, fs::path const& verdict_file, ReviewedHead const& r) {
    auto const ref = q(r.symbolic_ref.value_or(""));
    std::string s = "#!/bin/sh\n" + verdict_function(verdict_file);
    s += "input=$(cat)\n" + restore_environment();
    s += "rc=0\nif [ -f " + q(own) + " ] && [ -x " + q(own) + " ]; then\n";
    s += "  if [ -n \"$input\" ]; then printf '%s\\n' \"$input\" | " + q(own) + " \"$@\"; else " + q(own) +
         " \"$@\" </dev/null; fi\n  rc=$?\nfi\n";
    s += "[ \"$1\" = prepared ] && [ $rc -eq 0 ] || exit $rc\n";
    s += "printf '%s\\n' \"$input\" | {\n";
    s += "  head= branch= new= bad=\n";
    s += "  while read -r old commit name; do\n";
    s += "    [ -n \"$name\" ] || continue\n";
    s += "    case $old in *[!0]*) ;; *) old= ;; esac\n";
    s += "    if [ \"$name\" = HEAD ]; then head=1\n";
    s += "    elif [ -n " + ref + " ] && [ \"$name\" = " + ref + " ]; then branch=1\n";
    s += "    else bad=\"$bad $name\"; fi\n";
    s += "    [ \"$old\" = " + q(r.commit.value_or("")) + " ] || bad=\"$bad $name@$old\"\n";
    s += "    [ -z \"$new\" ] || [ \"$new\" = \"$commit\" ] || bad=\"$bad $name->$commit\"\n";
    s += "    new=$commit\n";
    s += "  done\n";
    s += "  [ -n \"$head\" ] || exit 0\n";
    s += "  if [ -n " + ref + " ] && [ -z \"$branch\" ]; then bad=\"$bad no-\"" + ref + "; fi\n";
    s += "  if [ -n \"$bad\" ]; then\n";
    s += "    verdict head \"$new\" $bad\n";
    s += "    echo 'HEAD no longer names the reviewed branch at the reviewed commit.' >&2\n    exit 1\n  fi\n";
    s += "  tree=$(git rev-parse -q --verify \"$new^{tree}\")\n";
    s += "  if [ \"$tree\" != " + q(r.tree) + " ]; then\n";
    s += "    verdict tree \"$new\" \"$tree\"\n";
    s += "    echo 'The new commit does not hold the reviewed tree.' >&2\n    exit 1\n  fi\n";
    s += "  verdict accepted \"$new\" - || exit 1\n";
    s += "}\n";
    return s;
}

}  // namespace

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
    if (::mkdirat(parent->fd(), name.c_str(), 0700) != 0)
        return std::unexpected(fmt::format("couldn't create {}: {}", path_text(fs::path(*git_dir) / name),
                                           os_error_text(errno)));
    ReviewedHeadHooks hooks(fs::path(*git_dir) / name);
    auto folder = parent->folder(name);
    if (!folder) return std::unexpected(folder.error().text());
    auto write = [&](std::string const& hook, std::string const& text) -> std::expected<void, std::string> {
        if (auto w = folder->write_new_file(hook, text, 0700); !w) return std::unexpected(w.error().text());
        return {};
    };
    std::error_code ec;
    for (fs::directory_iterator it(*own, ec), end; !ec && it != end; it.increment(ec)) {
        auto const hook = it->path().filename().string();
        if (hook == "pre-commit" || hook == "reference-transaction" || !runnable(it->path())) continue;
        if (auto w = write(hook, forwarding_hook(it->path())); !w) return std::unexpected(w.error());
    }
    if (auto w = write("pre-commit", pre_commit_hook(*own / "pre-commit", verdict_file, reviewed)); !w)
        return std::unexpected(w.error());
    if (auto w = write("reference-transaction",
                       reference_transaction_hook(*own / "reference-transaction", verdict_file, reviewed));
        !w)
        return std::unexpected(w.error());
    return hooks;
}

ReviewedHeadHooks::ReviewedHeadHooks(ReviewedHeadHooks&& other) noexcept : folder_(std::move(other.folder_)) {
    other.folder_.clear();
}

ReviewedHeadHooks::~ReviewedHeadHooks() {
    if (folder_.empty()) return;
    auto parent = DirHandle::open(folder_.parent_path());
    auto removed = parent ? parent->remove_tree(folder_.filename().native()) : std::unexpected(parent.error());
    if (!removed) spdlog::warn("[git] couldn't remove {}: {}", path_text(folder_), removed.error().text());
}

std::vector<std::string> ReviewedHeadHooks::git_options() const {
    return {"-c", "core.hooksPath=" + folder_.string()};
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
    else
        return std::nullopt;
    v.commit = word();
    if (v.commit == "-") v.commit.clear();
    v.detail = std::string(trim(line));
    if (v.kind == HeadVerdict::Kind::Accepted && v.commit.empty()) return std::nullopt;
    return v;
}

}  // namespace ravel::git
