#include "git/config_parameters.h"

#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace ravel::git {
namespace {

// The entries git itself reads from the variable, "key=value" (a key alone
// for git's implicit true) in git's spelling of the key; none where git
// refuses it.
std::optional<std::vector<std::string>> read_by_git(std::filesystem::path const& dir, std::string const& parameters) {
    test::ScopedEnv env;
    env.set(config_parameters::kVariable, parameters);
    auto const listed = test::run_git_in(dir, {"config", "--list", "--show-scope"});
    if (listed.code != 0) return std::nullopt;
    std::vector<std::string> out;
    std::string_view rest = listed.out;
    for (std::size_t end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
        if (rest.starts_with("command\t")) out.emplace_back(rest.substr(8, end - 8));
        rest.remove_prefix(end + 1);
    }
    return out;
}

std::optional<std::vector<std::string>> read_here(std::string const& parameters) {
    auto const entries = config_parameters::parse(parameters);
    if (!entries) return std::nullopt;
    std::vector<std::string> out;
    for (auto const& e : *entries) out.push_back(config_parameters::canonical_key(e.key) + (e.value ? "=" + *e.value : ""));
    return out;
}

// Both of git's forms, its quoting, its white space and the keys it takes
// are read as git 2.39 reads them, and a value git refuses is refused.
TEST(ConfigParameters, TheVariableIsReadAsGitReadsIt) {
    test::TempDir dir;
    std::string const cases[] = {
        "",
        "'a.b'='c'",
        "'A.Sub.C'='1' 'a.Sub.c=2' 'a.sub.C'='3'",
        "'core.bare'",
        "'core.bare'= 'a.b'='c'",
        "'a.b'='c'\\!'d' 'a.b'='it'\\''s'",
        "'a.b'='c'\t'd.e'='f'  \n 'g.h'='i'  ",
        "'a.b'='c'\v'd.e'='f'",
        "'a.b'='c'\f'd.e'='f'",
        " 'a.b'='c'",
        "'a.b'=c",
        "'a.b",
        "'a.b'='c",
        "'a.b'='c''d.e'='f'",
        "'a.b'\\'",
        "' a.B =c=d' 'e.f=' 'g.h'",
        "'=x'",
        "''='x'",
        "''",
        "'a'='b'",
        "'a.'='b'",
        "'.a'='b'",
        "'.a.b'='c'",
        "'a.1b'='c'",
        "'1a.b'='c'",
        "'a-b.c d.E-f'='g'",
        "'a.b\nc.d'='e'",
        "'a_b.c'='d'",
        "'filter.odd=na'\\''me\\!.clean'='' 'filter.odd=na'\\''me\\!.required'='false'",
    };
    for (auto const& parameters : cases) {
        SCOPED_TRACE(parameters);
        EXPECT_EQ(read_here(parameters), read_by_git(dir.path(), parameters));
    }
}

// Keys are the same where git takes them for the same: the section and the
// variable name in any case, the subsection exactly; an include names every
// key, as the file it names may set any.
TEST(ConfigParameters, KeysAreNamedAsGitComparesThem) {
    struct Case {
        std::vector<std::string> named;
        std::string key;
        bool names;
    } const cases[] = {
        {{"Core.HooksPath"}, "core.hooksPath", true},
        {{"FILTER.tidy.CLEAN"}, "filter.tidy.clean", true},
        {{"filter.Tidy.clean"}, "filter.tidy.clean", false},
        {{"filter.a.b.clean"}, "filter.a.b.smudge", false},
        {{"core.fsmonitor"}, "core.hooksPath", false},
        {{"Include.Path"}, "core.fsmonitor", true},
        {{"includeIf.gitdir:/x/.path"}, "filter.a.clean", true},
        {{"includeIf.path"}, "filter.a.clean", false},
        {{"include.x.path"}, "filter.a.clean", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.named.front() + " " + c.key);
        config_parameters::NamedKeys named;
        for (auto const& key : c.named) named.add(key);
        EXPECT_EQ(named.names(c.key), c.names);
    }
}

}  // namespace
}  // namespace ravel::git
