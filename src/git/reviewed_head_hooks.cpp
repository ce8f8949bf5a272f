#include "git/reviewed_head_hooks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/app_paths.h"
#include "core/dir_handle.h"
#include "core/fs.h"
#include "core/own_files.h"
#include "core/private_folders.h"
#include "core/temporary_files.h"
#include "core/text.h"
#include "git/branch_references.h"
#include "git/display_settings.h"
#include "git/exit_answers.h"
#include "git/git_read.h"
#include "git/git_runner.h"
#include "git/merge_notes_format.h"
#include "git/reviewed_head_settings.h"
#include "git/write_runners.h"

namespace ravel::git {

namespace {

namespace fs = std::filesystem;

namespace keys = reviewed_head_settings;

// The folder of the application's data that holds one folder per run.
constexpr std::string_view kHooksHome = "reviewed-head-hooks";
constexpr std::string_view kHookProgram = "ravelthorn-hook";

// The hook program beside the running executable, when git could run it
// (git's own test: execute permission, a mount that allows it).
std::optional<fs::path> hook_program() {
    std::error_code ec;
    fs::path const self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    fs::path program = self.parent_path() / kHookProgram;
    if (::access(program.c_str(), X_OK) != 0) return std::nullopt;
    return program;
}

void add_setting(std::string& out, std::string_view key, std::string_view value) {
    out.append(key);
    out += '=';
    out.append(value);
    out += '\0';
}

// Whether git would run the repository's hook at path: git's own test.
bool runnable(fs::path const& path) { return ::access(path.c_str(), X_OK) == 0; }

}  // namespace

std::expected<std::optional<fs::path>, std::string> configured_hooks_path(fs::path const& checkout) {
    // The value exactly as git holds it: "-z" ends it with a NUL, so white
    // space around it and an empty value stay what they are.
    auto out = run_git_output(checkout, {"config", "-z", "--type=path", "--get", "core.hooksPath"});
    if (!out) return std::unexpected(fmt::format("couldn't read core.hooksPath: {}", out.error().message()));
    if (out->success()) {
        std::string value = std::move(out->stdout_bytes);
        if (!value.empty() && value.back() == '\0') value.pop_back();
        return fs::path(std::move(value));
    }
    if (out->code != 1)
        return std::unexpected(fmt::format("couldn't read core.hooksPath: {}", trim(out->stderr_bytes)));
    return std::nullopt;
}

HookSite hook_site(fs::path git_dir, fs::path const& common_dir, fs::path const& top,
                   std::optional<fs::path> const& configured) {
    if (!configured) return {std::move(git_dir), common_dir, common_dir / "hooks"};
    // git names a hook by the value, a slash and the hook's name, from the
    // top of the checkout where it runs them: an empty value names
    // "/<hook>", never a file of the checkout.
    if (configured->empty()) return {std::move(git_dir), common_dir, fs::path("/")};
    return {std::move(git_dir), common_dir, configured->is_absolute() ? *configured : top / *configured};
}

std::expected<HookSite, std::string> read_hook_site(fs::path const& checkout) {
    auto configured = std::async(std::launch::async, [&] { return configured_hooks_path(checkout); });
    auto folders = run_git_full(checkout, {"rev-parse", "--path-format=absolute", "--git-dir", "--git-common-dir",
                                           "--show-toplevel"});
    auto hooks = configured.get();
    if (!hooks) return std::unexpected(hooks.error());
    std::vector<std::string> lines;
    for (std::string_view rest = folders.stdout_text; folders.success && !rest.empty();) {
        auto const end = rest.find('\n');
        lines.emplace_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    if (lines.size() == 3) return hook_site(fs::path(lines[0]), fs::path(lines[1]), fs::path(lines[2]), *hooks);
    // A folder whose name holds a line feed: each asked alone.
    auto git_dir = read_git_text(checkout, {"rev-parse", "--path-format=absolute", "--git-dir"});
    if (!git_dir) return std::unexpected(git_dir.error().message());
    auto common = read_git_text(checkout, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
    if (!common) return std::unexpected(common.error().message());
    // A bare repository has no top; only a relative hooks folder needs one.
    std::string top;
    if (*hooks && !(*hooks)->is_absolute()) {
        auto read_top = read_git_text(checkout, {"rev-parse", "--show-toplevel"});
        if (!read_top) return std::unexpected(read_top.error().message());
        top = std::move(*read_top);
    }
    if (git_dir->empty() || common->empty())
        return std::unexpected(folders.stderr_text.empty() ? std::string("couldn't find the checkout's git folder")
                                                           : folders.stderr_text);
    return hook_site(fs::path(*git_dir), fs::path(*common), fs::path(top), *hooks);
}

std::optional<bool> git_runs_hook(HookSite const& site, std::string_view name) {
    // git's own test before it runs a hook: access() for execution.
    fs::path const hook = site.hooks / name;
    if (::access(hook.c_str(), X_OK) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) return false;
    return std::nullopt;
}

std::expected<ReviewedHeadHooks, std::string> ReviewedHeadHooks::prepare(fs::path const& checkout,
                                                                         ReviewedHead const& reviewed) {
    return prepare(checkout, fs::path(), reviewed);
}

std::expected<ReviewedHeadHooks, std::string> ReviewedHeadHooks::prepare(fs::path const& checkout,
                                                                         fs::path const& verdict_file,
                                                                         ReviewedHead const& reviewed) {
    auto site = read_hook_site(checkout);
    if (!site) return std::unexpected(site.error());
    return prepare(*site, verdict_file, reviewed);
}

std::expected<ReviewedHeadHooks, std::string> ReviewedHeadHooks::prepare(HookSite const& site,
                                                                         fs::path const& verdict_file,
                                                                         ReviewedHead const& reviewed) {
    return prepare_hooks(site, verdict_file, reviewed, {});
}

std::expected<ReviewedHeadHooks, std::string> ReviewedHeadHooks::prepare_noting_merge(fs::path const& checkout,
                                                                                      ReviewedHead const& reviewed,
                                                                                      fs::path const& merge_notes) {
    auto site = read_hook_site(checkout);
    if (!site) return std::unexpected(site.error());
    return prepare_hooks(*site, fs::path(), reviewed, merge_notes);
}

std::expected<ReviewedHeadHooks, std::string> ReviewedHeadHooks::prepare_hooks(HookSite const& site,
                                                                               fs::path const& verdict_file,
                                                                               ReviewedHead const& reviewed,
                                                                               fs::path const& merge_notes) {
    // Where git could not run the hooks, it runs the repository's own alone
    // and the write proves its move after git.
    auto unjudged = [&](std::string_view why) {
        spdlog::warn("[git] the reviewed-head hooks cannot run ({}); the write is proven after git", why);
        return ReviewedHeadHooks(std::nullopt, verdict_file, reviewed);
    };
    auto const program = hook_program();
    if (!program) return unjudged("no runnable " + std::string(kHookProgram) + " beside the application");
    auto const data = app_data_dir();
    if (!data) return unjudged("the application has no data folder");
    fs::path const home = *data / kHooksHome;
    // The data folder is the one the application was given, made where it is
    // missing; below it nothing is followed: a hooks folder that is a link,
    // or anything else that is none of the application's, is refused and
    // left as it stands, and the run's folder is made and removed through
    // the hooks folder held.
    auto top = open_private_root(*data);
    if (!top)
        return std::unexpected(
            fmt::format("couldn't create {}: {}", path_text(*data), AppError::io(top.error().cause()).message()));
    auto own = open_own_folder(*top, kHooksHome, {.missing = Missing::Create, .stranger = Stranger::Leave});
    if (!own)
        return std::unexpected(
            fmt::format("couldn't create {}: {}", path_text(home), AppError::io(own.error().cause()).message()));
    DirHandle const* parent = &own->dir;
    // Folders of runs a crash cut short go first.
    (void)sweep_stranded_temporaries(*parent);
    std::string const name = temporary_name_for("ravelthorn-hooks");
    fs::path const folder_path = home / name;
    auto made = TemporaryFolder::make_in(*parent, name);
    if (!made) return std::unexpected(fmt::format("couldn't create {}: {}", path_text(folder_path), made.error().text()));
    ReviewedHeadHooks hooks(std::move(*made), verdict_file.empty() ? folder_path / keys::kDefaultVerdictFile : verdict_file,
                            reviewed);
    auto folder = parent->folder(name);
    if (!folder) return std::unexpected(folder.error().text());

    std::string settings;
    add_setting(settings, keys::kHooksPath, folder_path.native());
    add_setting(settings, keys::kOwnHooks, site.hooks.native());
    add_setting(settings, keys::kGitDir, site.git_dir.native());
    add_setting(settings, keys::kCommonDir, site.common_dir.native());
    add_setting(settings, keys::kVerdict, hooks.verdict_file_.native());
    add_setting(settings, keys::kRef, reviewed.symbolic_ref.value_or(""));
    add_setting(settings, keys::kOld, reviewed.commit.value_or(""));
    add_setting(settings, keys::kTree, reviewed.tree.value_or(""));
    add_setting(settings, keys::kCheckParents, reviewed.parents ? "1" : "");
    add_setting(settings, keys::kParents, join(reviewed.parents.value_or(std::vector<std::string>{}), " "));
    add_setting(settings, keys::kDetaches, reviewed.detaches ? "1" : "");
    add_setting(settings, keys::kIndexTree, reviewed.index_tree.value_or(""));
    // What the runner adds to a run that changes the repository leaves the
    // repository's hooks' environment, as the run's core.hooksPath does.
    std::string own_config;
    for (auto const& [key, value] : colourless_output()) own_config += key + "=" + value + "\n";
    add_setting(settings, keys::kOwnConfig, own_config);
    add_setting(settings, keys::kMergeNotes, merge_notes.native());
    if (auto w = folder->write_new_file(keys::kFile, settings, 0600); !w) return std::unexpected(w.error().text());

    // One link per hook the repository has that git would run, the two the
    // run judges with, and for a merge that is noted, each point it notes.
    std::vector<std::string> names{"pre-commit", "reference-transaction"};
    if (!merge_notes.empty())
        for (auto const hook : merge_notes_format::kNotingHooks) names.emplace_back(hook);
    std::error_code ec;
    for (fs::directory_iterator it(site.hooks, ec), end; !ec && it != end; it.increment(ec)) {
        auto hook = it->path().filename().string();
        if (hook.starts_with('.') || hook.ends_with(".sample") || !runnable(it->path())) continue;
        if (std::find(names.begin(), names.end(), hook) == names.end()) names.push_back(std::move(hook));
    }
    for (auto const& hook : names) {
        if (::symlinkat(program->c_str(), folder->fd(), hook.c_str()) != 0)
            return unjudged(fmt::format("couldn't link {}: {}", hook, std::strerror(errno)));
    }
    // What git itself asks before it runs a hook.
    if (!runnable(folder_path / "reference-transaction")) return unjudged("git could not run the hooks' links");
    return hooks;
}

std::vector<std::string> ReviewedHeadHooks::git_options() const {
    if (!folder_) return {};
    return {"-c", "core.hooksPath=" + folder_->path().string()};
}

std::vector<std::string> ReviewedHeadHooks::command(std::vector<std::string> const& args) const {
    auto out = git_options();
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

std::optional<HeadVerdict> ReviewedHeadHooks::verdict() const {
    if (!folder_) return std::nullopt;
    return read_head_verdict(verdict_file_);
}

JudgedRun ReviewedHeadHooks::run(fs::path const& checkout, std::vector<std::string> const& args) const {
    auto ran = run_git_full_with_timeout(checkout, command(args),
                                         std::chrono::duration_cast<std::chrono::seconds>(kHookDeadline).count());
    return {std::move(ran), verdict()};
}

std::optional<std::string> ReviewedHeadHooks::ended_after_move(fs::path const& checkout, GitRun const& run) const {
    if (run.success || run.exited_normally) return std::nullopt;
    auto const accepted = verdict();
    if (!accepted || accepted->kind != HeadVerdict::Kind::Accepted) return std::nullopt;
    // git was ended after the hooks accepted its move (a hook still ran at
    // the deadline, or ended git): the move was made where HEAD is where it
    // took HEAD.
    // A detached HEAD or no commit: status 1 without words. Where git gave
    // no answer the move is not proven, and the run stands as it ended.
    auto const ref = read_git_lookup(checkout, {"symbolic-ref", "-q", "HEAD"}, kQuietAbsence);
    auto const head = read_head_commit(checkout);
    if (!ref || !head) {
        spdlog::warn("[git] whether git moved HEAD in {} before it was ended is not known: {}",
                     utf8_lossy(checkout.native()), (!ref ? ref.error() : head.error()).message());
        return std::nullopt;
    }
    if (*ref != reviewed_.symbolic_ref || *head != accepted->commit) return std::nullopt;
    return fmt::format("git moved HEAD to {} as reviewed and was then ended: {}", accepted->commit,
                       run.stderr_text.empty() ? std::string("it printed nothing") : run.stderr_text);
}

std::expected<std::size_t, std::string> sweep_stranded_hooks_folders(fs::path const& data_dir) {
    // Nothing is made here: a data folder or hooks folder that is missing
    // holds nothing to sweep, and anything at the hooks folder's name that is
    // none of the application's is left as it stands.
    auto top = open_private_root(data_dir, Missing::Fail);
    if (!top) {
        if (top.error().missing()) return 0;
        return std::unexpected(top.error().with_path());
    }
    auto own = open_own_folder(*top, kHooksHome, {.missing = Missing::Fail, .stranger = Stranger::Leave});
    if (!own) {
        if (own.error().missing()) return 0;
        return std::unexpected(own.error().with_path());
    }
    auto swept = sweep_stranded_temporaries(own->dir);
    if (!swept) return std::unexpected(swept.error().text());
    return *swept;
}

std::optional<HeadVerdict> read_head_verdict(fs::path const& verdict_file) {
    // Only the hook helper's file in the application's folder: a pipe there
    // is not waited on, a link not followed; neither is a verdict.
    auto text = read_own_file(verdict_file);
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
