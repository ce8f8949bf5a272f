/*
 * Holds stripspace and read_merge_settings to git's own behaviour. The first test passes the same
 * bytes to stripspace and to the git command and compares the outputs. The second writes a whole
 * config file for each case, reads the settings back and compares them with a table, where a
 * missing result means that the merge is left to git. Since the file is replaced each time, no
 * value carries over from one case to the next.
 */
#include "git_write/merge_message.h"

#include <gtest/gtest.h>

#include "git_write/git_write_fixture.h"

namespace ravel::test {
namespace {

using git_write::MessageCleanup;
using git_write::read_merge_settings;
using git_write::stripspace;

struct MergeMessage : GitWriteFixture {};

// The clean-up of a message is git's own: each text cleaned up beside
// `git stripspace` of the same bytes, with and without comments.
TEST_F(MergeMessage, MessagesAreCleanedUpAsGitStripspaceCleansThem) {
    // The texts cover a missing last newline, runs of blank lines, trailing blanks with a carriage
    // return, comments between paragraphs, other white space, input that cleans up to nothing, and
    // a byte that is not valid UTF-8.
    std::vector<std::string> const texts = {
        "Merge branch 'refs/heads/topic'",
        "Merge branch 'refs/heads/topic'\n",
        "\n\n  \nTitle  \t\n\n\n\nBody\r\n \n",
        "# comment first\nTitle\n# inside\n\n\n# between\nBody",
        "Title\n\v\n\fform feed\n",
        "; other comment char\nTitle\n",
        "   \n\t\n",
        "",
        "caf\xc3\xa9 \xa0\n",
    };
    // Makes git strip the same lines as the ';' passed to stripspace below: "; other comment char"
    // goes, while "# inside" stays as text.
    repo.git({"config", "core.commentChar", ";"});
    for (auto const& text : texts) {
        SCOPED_TRACE(text);
        auto const plain = run_git_in(path, {"stripspace"}, text);
        EXPECT_EQ(stripspace(text, std::nullopt), plain.out);
        auto const stripped = run_git_in(path, {"stripspace", "--strip-comments"}, text);
        EXPECT_EQ(stripspace(text, ';'), stripped.out);
    }
}

// The settings a merge made off the checkout reads are read as git reads
// them; a value git would refuse, and what only git merge does itself, send
// the merge to git merge.
TEST_F(MergeMessage, SettingsAreReadAsGitReadsThem) {
    struct Case {
        char const* name;
        std::vector<std::string> config;  // key=value; "key" alone is written without "="
        // When this is true, no settings may be returned and the fields after it are not looked
        // at. Their defaults are what a config with nothing set gives.
        bool git_merges;                  // the merge must be git merge's own
        bool sign = false;
        MessageCleanup cleanup = MessageCleanup::Space;
        char comment = '#';
        bool maintenance = true;
    };
    std::vector<Case> const cases = {
        {"nothing set", {}, false},
        {"signing with a yes", {"commit.gpgsign=yes"}, false, true},
        {"signing with a number", {"commit.gpgsign=0x10"}, false, true},
        {"signing switched off by a zero", {"commit.gpgsign=0"}, false, false},
        {"signing named without a value", {"commit.gpgsign"}, false, true},
        {"the last of two values", {"commit.gpgsign=true", "commit.gpgsign=off"}, false, false},
        {"a boolean git refuses", {"commit.gpgsign=maybe"}, true},
        {"verbatim messages", {"commit.cleanup=verbatim"}, false, false, MessageCleanup::None},
        {"comments stripped", {"commit.cleanup=strip", "core.commentChar=;"}, false, false, MessageCleanup::All, ';'},
        {"scissors without an editor", {"commit.cleanup=scissors"}, false},
        {"a mode git does not know", {"commit.cleanup=Strip"}, true},
        {"the comment char chosen per message", {"core.commentChar=auto"}, false},
        {"a comment char of two", {"core.commentChar=;;"}, true},
        {"no automatic maintenance", {"maintenance.auto=false"}, false, false, MessageCleanup::Space, '#', false},
        {"signatures of the merged commit checked", {"merge.verifySignatures=on"}, true},
        {"the branch's own merge options", {"branch.main.mergeOptions=--no-commit"}, true},
        {"another branch's merge options", {"branch.other.mergeOptions=--no-commit"}, false},
        {"git's own strategy named", {"pull.twohead=ort"}, false},
        {"another strategy", {"pull.twohead=recursive"}, true},
        {"a log in UTF-8", {"i18n.commitEncoding=utf8"}, false},
        {"a log in another encoding", {"i18n.logOutputEncoding=ISO-8859-1"}, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is written by hand because a key without a value, as in "commit.gpgsign" alone,
        // can't be set through git config. The core section keeps the folder a valid repository.
        std::string config = "[core]\n\trepositoryformatversion = 0\n\tbare = false\n";
        for (auto const& entry : c.config) {
            // The search starts at the '=', so a dot in the value can't be taken for the
            // separator. For "branch.main.mergeOptions=--no-commit" the section is "branch.main"
            // and the key "mergeOptions", which gives the header [branch "main"].
            auto const dot = entry.rfind('.', entry.find('='));
            auto const section = entry.substr(0, dot);
            auto const first_dot = section.find('.');
            std::string const header =
                first_dot == std::string::npos
                    ? "[" + section + "]"
                    : "[" + section.substr(0, first_dot) + " \"" + section.substr(first_dot + 1) + "\"]";
            auto const eq = entry.find('=');
            std::string const key = entry.substr(dot + 1, eq == std::string::npos ? std::string::npos : eq - dot - 1);
            // The value is quoted because a bare ';' would start a comment in the config, losing
            // the value of core.commentChar. Each entry repeats its header, so two values of one
            // key stay in order and the last one counts.
            config +=
                header + "\n\t" + key + (eq == std::string::npos ? "" : " = \"" + entry.substr(eq + 1) + "\"") + "\n";
        }
        write_text(path / ".git" / "config", config);
        auto const settings = read_merge_settings(path, "main");
        EXPECT_EQ(!settings, c.git_merges) << (settings ? std::string() : settings.error());
        if (!settings) continue;
        EXPECT_EQ(settings->sign, c.sign);
        EXPECT_EQ(settings->cleanup, c.cleanup);
        EXPECT_EQ(settings->comment_char, c.comment);
        EXPECT_EQ(settings->auto_maintenance, c.maintenance);
        // git's own reading of the boolean agrees.
        if (!c.config.empty() && c.config.front().starts_with("commit.gpgsign")) {
            // Checks the table itself against git: 0x10 is 16, not zero, and so "true". The value
            // git refuses never gets here, as that case has left the loop pass above.
            EXPECT_EQ(repo.git({"config", "--type=bool", "--get", "commit.gpgsign"}), c.sign ? "true" : "false");
        }
    }
}

}  // namespace
}  // namespace ravel::test
