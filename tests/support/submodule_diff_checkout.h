// A superproject whose absorbed submodule "lib" names an external diff
// program that creates a canary file. The superproject's last commit moved
// lib on, and lib has moved on again since, with an edit of its own, so
// every diff of the superproject shows lib changed; "diff.submodule = diff"
// has git show such a change by running "git diff" inside lib.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::test {

/// Where "diff.submodule = diff" is set.
enum class SubmoduleDiffSetting { SuperConfig, IncludedFile, GlobalConfig };

inline char const* submodule_diff_setting_name(SubmoduleDiffSetting where) {
    switch (where) {
    case SubmoduleDiffSetting::SuperConfig: return "the superproject's configuration";
    case SubmoduleDiffSetting::IncludedFile: return "a file the superproject's configuration includes";
    case SubmoduleDiffSetting::GlobalConfig: return "the user's global configuration";
    }
    return "";
}

class SubmoduleDiffCheckout {
public:
    explicit SubmoduleDiffCheckout(std::filesystem::path const& root) : root_(root), super_(root / "super") {
        GitRepo lib(root / "lib");
        lib.write("s.txt", "one\n");
        lib.commit_all("one");
        super_.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.path().string(), "lib"});
        super_.git({"commit", "-q", "-m", "lib"});
        GitRepo in_lib(super_.path() / "lib", false);
        in_lib.write("s.txt", "one\ntwo\n");
        in_lib.commit_all("two");
        super_.git({"commit", "-q", "-a", "-m", "bump"});
        in_lib.write("s.txt", "one\ntwo\nthree\n");
        in_lib.commit_all("three");
        in_lib.write("s.txt", "one\ntwo\nthree\nedited\n");

        write_text(root_ / "bin/external-diff", "#!/bin/sh\n: > '" + canary().string() + "'\n");
        ::chmod((root_ / "bin/external-diff").c_str(), 0755);
        in_lib.git({"config", "diff.external", (root_ / "bin/external-diff").string()});
    }

    /// Asks for submodule changes as diffs made inside the submodule; the
    /// user's global configuration is global_config(), which the caller
    /// hands to git.
    void ask_for_submodule_diffs(SubmoduleDiffSetting where) const {
        switch (where) {
        case SubmoduleDiffSetting::SuperConfig: super_.git({"config", "diff.submodule", "diff"}); break;
        case SubmoduleDiffSetting::IncludedFile:
            write_text(root_ / "included.cfg", "[diff]\n\tsubmodule = diff\n");
            super_.git({"config", "include.path", (root_ / "included.cfg").string()});
            break;
        case SubmoduleDiffSetting::GlobalConfig:
            write_text(global_config(), "[diff]\n\tsubmodule = diff\n");
            break;
        }
    }

    GitRepo const& super() const { return super_; }
    std::filesystem::path global_config() const { return root_ / "home/.gitconfig"; }
    std::filesystem::path canary() const { return root_ / "CANARY"; }
    bool canary_made() const { return std::filesystem::exists(canary()); }
    void clear() const { std::filesystem::remove(canary()); }

private:
    std::filesystem::path root_;
    GitRepo super_;
};

}  // namespace ravel::test
