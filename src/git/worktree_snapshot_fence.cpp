#include "git/worktree_snapshot_fence.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "core/environment_paths.h"
#include "core/file_stamps.h"
#include "core/text.h"
#include "git/file_times.h"
#include "git/object_format.h"
#include "git/output_text.h"
#include "git/repository_programs.h"

namespace ravel::git::snapshot_parts {

namespace fs = std::filesystem;

namespace {

bool config_true(std::string_view v) { return v == "true" || v == "yes" || v == "on" || v == "1"; }
bool config_false(std::string_view v) { return v == "false" || v == "no" || v == "off" || v == "0" || v.empty(); }

bool exists_at(fs::path const& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

std::optional<fs::path> from_env(char const* name) {
    char const* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return fs::path(v);
}

// A path a configuration value names, as git expands it: "~/" from the home
// folder, a relative one from base.
fs::path expanded(std::string_view value, fs::path const& base) {
    if (value.starts_with("~/")) {
        if (auto home = from_env("HOME")) return *home / std::string(value.substr(2));
    }
    fs::path p{std::string(value)};
    return p.is_relative() ? base / p : p;
}

// The user's own configuration folder ("$XDG_CONFIG_HOME/git", else
// "~/.config/git"); a relative XDG_CONFIG_HOME is ignored, as no git the
// application runs is handed it.
std::optional<fs::path> user_git_folder() {
    if (auto xdg = xdg_environment_path("XDG_CONFIG_HOME")) return *xdg / "git";
    if (auto home = from_env("HOME")) return *home / ".config" / "git";
    return std::nullopt;
}

bool same_stamp(struct stat const& a, struct stat const& b) {
    auto same = [](timespec const& x, timespec const& y) { return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec; };
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_size == b.st_size &&
           same(a.st_mtim, b.st_mtim) && same(a.st_ctim, b.st_ctim);
}

}  // namespace

LookRules look_rules(fs::path const& top, fs::path const& git_dir, bool store) {
    LookRules rules;
    fs::path const common = common_git_dir(git_dir).value_or(git_dir);
    auto& files = rules.files;
    files = {common / "config",
             git_dir / "config.worktree",
             common / "info" / "attributes",
             common / "info" / "exclude",
             git_dir / "info" / "sparse-checkout",
             common / "info" / "sparse-checkout",
             common / "objects" / "pack",
             common / "objects" / "info" / "alternates",
             "/etc/gitattributes"};
    if (auto global = from_env("GIT_CONFIG_GLOBAL")) files.push_back(*global);
    if (auto home = from_env("HOME")) files.push_back(*home / ".gitconfig");
    auto const user = user_git_folder();
    if (user) {
        files.push_back(*user / "config");
        files.push_back(*user / "attributes");
        files.push_back(*user / "ignore");
    }
    files.push_back(from_env("GIT_CONFIG_SYSTEM").value_or("/etc/gitconfig"));

    bool as_is = store && !exists_at(common / "info" / "attributes") && !exists_at("/etc/gitattributes") &&
                 !(user && exists_at(*user / "attributes"));
    // A configuration the read guard cannot read in full (an include that is
    // a pipe, say) is not listed either: git would wait on it, and the look's
    // other runs are refused.
    if (!repository_programs(top, std::nullopt).complete()) {
        rules.files.clear();
        return rules;
    }
    auto out = run_in(top, {"config", "-z", "--list", "--show-origin"});
    if (!out) {
        // Without the listing nothing is known of the rules: the look is
        // taken by git, and kept for no later look.
        rules.files.clear();
        return rules;
    }
    auto const records = split_nul(out->out);
    for (std::size_t i = 0; i + 1 < records.size(); i += 2) {
        std::string_view const origin = records[i];
        std::string_view const record = records[i + 1];
        fs::path origin_file;
        if (origin.starts_with("file:")) {
            origin_file = expanded(origin.substr(5), top);
            files.push_back(origin_file);
        }
        std::size_t const nl = record.find('\n');
        std::string const key = to_lower_ascii(record.substr(0, nl));
        std::string_view const raw = nl == std::string_view::npos ? std::string_view() : record.substr(nl + 1);
        // A key without a value is a true boolean.
        std::string const value = nl == std::string_view::npos ? "true" : to_lower_ascii(raw);
        if (key == "include.path" || (key.starts_with("includeif.") && key.ends_with(".path"))) {
            // Every include is followed, whatever its condition.
            files.push_back(expanded(raw, origin_file.empty() ? top : origin_file.parent_path()));
        } else if (key == "core.attributesfile") {
            as_is = false;
            files.push_back(expanded(raw, top));
        } else if (key == "core.excludesfile") {
            files.push_back(expanded(raw, top));
        } else if (key == "core.autocrlf" || key == "core.ignorecase") {
            if (!config_false(value)) as_is = false;
        } else if (key == "core.filemode" || key == "core.symlinks") {
            if (!config_true(value)) as_is = false;
        } else if (key == "core.sparsecheckout") {
            rules.sparse = config_true(value);
        }
    }
    rules.as_is = as_is;
    rules.known = true;
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    return rules;
}

std::vector<FencedFile> fence_of(std::vector<fs::path> const& files, timespec const& looked_at, bool& proven) {
    proven = true;
    std::vector<FencedFile> out;
    out.reserve(files.size());
    for (auto const& path : files) {
        FencedFile f{path, std::nullopt};
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) {
            f.stat = st;
            if (!stamped_before(st.st_mtim, looked_at) || !stamped_before(st.st_ctim, looked_at)) proven = false;
        } else if (errno != ENOENT && errno != ENOTDIR) {
            proven = false;
        }
        out.push_back(std::move(f));
    }
    return out;
}

void note_loose_objects(ReadingBasis& basis, fs::path const& git_dir) {
    fs::path const objects = common_git_dir(git_dir).value_or(git_dir) / "objects";
    // The snapshot's objects by their fan-out folder: a prune that removes
    // one of them changes its folder's stat data.
    std::map<std::string, std::vector<std::string>> by_folder;
    auto need = [&](std::string const& hex) {
        if (format_of_object_id(hex)) by_folder[hex.substr(0, 2)].push_back(hex.substr(2));
    };
    need(basis.tree);
    for (auto const& listed : basis.listed)
        if (listed.taken) need(object_id_hex(listed.taken->oid.data(), listed.taken->oid.size()));
    timespec const now = file_system_now();
    for (auto& [folder, names] : by_folder) {
        fs::path const at = objects / folder;
        struct stat st {};
        if (::stat(at.c_str(), &st) != 0) continue;  // packed, which the pack folder's stamp covers
        if (stamped_before(st.st_mtim, now) && stamped_before(st.st_ctim, now)) {
            basis.object_folders.push_back(FencedFile{at, st});
            continue;
        }
        // A folder written just now may change again unseen in its stat
        // data: its objects are looked at one by one.
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        for (auto const& name : names) {
            fs::path file = at / name;
            if (::stat(file.c_str(), &st) == 0) basis.loose_objects.push_back(std::move(file));
        }
    }
}

bool fence_stands(ReadingBasis const& basis) {
    if (!basis.fence_proven) return false;
    for (auto const& f : basis.fence) {
        struct stat st {};
        bool const present = ::stat(f.path.c_str(), &st) == 0;
        if (present != f.stat.has_value()) return false;
        if (present && !same_stamp(st, *f.stat)) return false;
    }
    // A prune removes the loose objects nothing refers to, the snapshot's
    // among them; one that packs them changes the pack folder, fenced above.
    for (auto const& f : basis.object_folders) {
        struct stat st {};
        if (::stat(f.path.c_str(), &st) != 0 || !same_stamp(st, *f.stat)) return false;
    }
    for (auto const& object : basis.loose_objects) {
        struct stat st {};
        if (::stat(object.c_str(), &st) != 0) return false;
    }
    return true;
}

}  // namespace ravel::git::snapshot_parts
