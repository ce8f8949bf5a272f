/*
 * Pins down how a shell command in an approval request is judged by the files it would write. A
 * command string is split into tokens, each program's words are read for written operands, those
 * are resolved against the working directory, and the assessment turns the outcome into a
 * classification and a reason. The first test drives that whole path through an approval request;
 * the later ones call the single stages, so a failure there shows which stage moved. In the table
 * a command that parses fully is still "unknown", and "malformed" is kept for input that is broken
 * in itself.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agents/codex/approvals.h"
#include "agents/codex/shell_write_assessment.h"

namespace ravel::agents::codex {
namespace {

// Gives the reason expected when parsing went through to the end. The number counts resolved write
// targets, and since the assessment leaves its path list empty, this text is the only place where
// a wrongly read operand shows up in the first test.
std::string counted(std::size_t n) {
    return fmt::format(
        "Bash execution is not broker-attested; parsed {} candidate write path(s), but cannot prove the executable's "
        "complete side effects",
        n);
}

// The tool name "Bash" is what gets a request assessed; the last check of the first test sends the
// same kind of input as "Edit" and gets nothing back.
ApprovalRequest bash(Json input) { return ApprovalRequest{"r", "S", "Bash", std::move(input)}; }

// Passing nullopt stores a JSON null under "cwd" instead of leaving the key out. The default "/w"
// lets relative targets resolve, so rows that keep it fail for reasons other than the directory.
Json line(std::string command, std::optional<std::string> cwd = "/w") {
    Json input = {{"command", std::move(command)}};
    input["cwd"] = cwd ? Json(*cwd) : Json();
    return input;
}

TEST(ShellWriteAssessment, ClassifiesCommandLines) {
    struct Case {
        Json input;
        std::string classification;
        std::string reason;
    };
    // Counts follow what each program changes: `cp a b` writes only b, while `mv a b` also removes
    // a and so counts 2. `rm x && touch y; mkdir z\nrmdir w` gives 4, as `&&`, `;` and the newline
    // each start a new segment with one target. `sed -i.bak` counts f and its backup. In `cat a
    // 2>&1 | tee log` the target `&1` is a descriptor and drops out, leaving 1. A glob refuses `rm
    // *.tmp` but not `cat *.tmp`, because only write targets have to be exact. An argument vector
    // is taken word by word, so `a b;c` and `>x` are two plain file names, and a non-null
    // commandArgv wins over command.
    Case const cases[] = {
        // Commands whose writes can be read off: still "unknown", with the count.
        {line("echo hi > out.txt"), "unknown", counted(1)},
        {line("rm -- -x"), "unknown", counted(1)},
        {line("cp a b"), "unknown", counted(1)},
        {line("mv a b"), "unknown", counted(2)},
        {line("rm x || rm y"), "unknown", counted(2)},
        {line("rm x && touch y; mkdir z\nrmdir w"), "unknown", counted(4)},
        {line("tee -a --append=yes --IGNORE-INTERRUPTS -APPEND x y"), "unknown", counted(2)},
        {line("rm --force -Force x"), "unknown", counted(1)},
        {line("sed -i '' s/a/b/g f.txt"), "unknown", counted(1)},
        {line("sed -i.bak s/a/b/ f"), "unknown", counted(2)},
        {line("sed --in-place=.orig -E s/a/b/ f"), "unknown", counted(2)},
        {line("sed --in-place= -r s/a/b/ f"), "unknown", counted(1)},
        {line("cat a 2>&1 | tee log"), "unknown", counted(1)},
        {line("echo hi &> log"), "unknown", counted(1)},
        {line("echo hi 2>> log >&2"), "unknown", counted(1)},
        {line("echo x > /dev/null"), "unknown", counted(0)},
        {line("echo x > NUL"), "unknown", counted(0)},
        {line("echo '$a#b<c(' > f"), "unknown", counted(1)},
        {line("echo \"a'b\" 'x\"y' a\\;b > \"o u t\""), "unknown", counted(1)},
        {line("RM.EXE file"), "unknown", counted(1)},
        {line("cat -n --number *.tmp"), "unknown", counted(0)},
        {line("printf '%s' x > y"), "unknown", counted(1)},
        {line("  rm x\n"), "unknown", counted(1)},
        {line("echo hi > /abs/out", std::nullopt), "unknown", counted(1)},
        // Constructs that cannot be inspected.
        {line("ls -la"), "unknown", "unsupported shell command `ls`; STRICT mode cannot prove its write set"},
        {line("rm -rf build"), "unknown", "unsupported option `-rf` prevents safe path analysis"},
        {line("mkdir -p x"), "unknown", "unsupported option `-p` prevents safe path analysis"},
        {line("cp --recursive a b"), "unknown", "unsupported option `--recursive` prevents safe path analysis"},
        {line("cp a b; mv c d"), "unknown", "`cp` is not auto-approved inside a compound shell command"},
        {line("echo x | MV.exe c d"), "unknown", "`mv` is not auto-approved inside a compound shell command"},
        {line("sed -i s/a/b/w f"), "unknown", "only one simple sed substitution and one target file are supported"},
        {line("sed -i s/a/b/ f g"), "unknown", "only one simple sed substitution and one target file are supported"},
        {line("sed s/a/b/ f"), "unknown", "sed without a verified in-place form can hide `w`/`e` side effects"},
        {line("sed -n -i s/a/b/ f"), "unknown", "unsupported sed option `-n` prevents safe path analysis"},
        {line("sed -i - f"), "unknown", "unsupported sed option `-` prevents safe path analysis"},
        {line("echo a#b"), "unknown", "shell comments are not inspectable"},
        {line("echo $HOME"), "unknown", "dynamic shell expansion is not inspectable"},
        {line("echo `id`"), "unknown", "dynamic shell expansion is not inspectable"},
        {line("echo \"$HOME\""), "unknown", "dynamic expansion inside double quotes is not inspectable"},
        {line("cat < in"), "unknown", "input redirection or heredoc syntax is not supported in STRICT mode"},
        {line("sleep 1 &"), "unknown", "background shell execution is not inspectable"},
        {line("echo x &1"), "unknown", "background shell execution is not inspectable"},
        {line("(rm x)"), "unknown", "subshell/group syntax is not inspectable"},
        {line("{ rm x; }"), "unknown", "subshell/group syntax is not inspectable"},
        {line("./rm file"), "unknown", "STRICT auto-approval requires a bare, PATH-resolved command name"},
        {line("/bin/rm file"), "unknown", "STRICT auto-approval requires a bare, PATH-resolved command name"},
        {line("c:rm file"), "unknown", "STRICT auto-approval requires a bare, PATH-resolved command name"},
        {line("tee ~/x"), "unknown", "write target `~/x` contains expansion or an ambiguous path"},
        {line("rm *.tmp"), "unknown", "write target `*.tmp` contains expansion or an ambiguous path"},
        {line("tee -"), "unknown", "write target `-` contains expansion or an ambiguous path"},
        {line("touch 'a%b'"), "unknown", "write target `a%b` contains expansion or an ambiguous path"},
        // Broken commands.
        {line("cp a b c"), "malformed", "cp is supported only with one source and one destination"},
        {line("mv a"), "malformed", "mv is supported only with one source and one destination"},
        {line("rm -f"), "malformed", "rm is missing a filesystem operand"},
        {line("echo 'abc"), "malformed", "shell command contains an unterminated quote"},
        {line("echo \"abc"), "malformed", "shell command contains an unterminated quote"},
        {line("echo abc \\"), "malformed", "shell command ends with a dangling escape"},
        {line("echo \"abc\\"), "malformed", "dangling escape inside double quotes"},
        {line("; ls"), "malformed", "shell command contains an empty command segment"},
        {line("rm x ;; rm y"), "malformed", "shell command contains an empty command segment"},
        {line("rm x | | rm y"), "malformed", "shell command contains an empty command segment"},
        {line("rm x;"), "malformed", "shell command ends with a separator"},
        {line("echo hi >"), "malformed", "output redirection is missing its target"},
        {line("echo hi > ; rm x"), "malformed", "output redirection is missing its target"},
        {line("> f"), "malformed", "redirection has no command"},
        {line("echo x > ''"), "malformed", "write target is empty"},
        {line("echo hi > out", std::nullopt), "malformed", "relative write target `out` has no command cwd"},
        {line("echo hi > out", ""), "malformed", "relative write target `out` has no command cwd"},
        {line("echo hi > out", "rel"), "malformed", "command cwd is not absolute"},
        {line("   "), "malformed", "command approval did not contain a non-empty command"},
        {Json{{"command", 5}}, "malformed", "command approval did not contain a non-empty command"},
        {Json::object(), "malformed", "command approval did not contain a non-empty command"},
        // The argument vector form: no quoting, no separators, no redirections.
        {Json{{"command", Json::array({"rm", "a b;c", ">x"})}, {"cwd", "/w"}}, "unknown", counted(2)},
        {Json{{"command", "ls"}, {"commandArgv", Json::array({"rm", "x"})}, {"cwd", "/w"}}, "unknown", counted(1)},
        {Json{{"command", "rm x"}, {"commandArgv", nullptr}, {"cwd", "/w"}}, "unknown", counted(1)},
        {Json{{"command", Json::array({"bash", "-lc", "rm x"})}}, "unknown",
         "unsupported shell command `bash`; STRICT mode cannot prove its write set"},
        {Json{{"command", Json::array({"ls", 7})}}, "malformed", "command argv contains a non-string value"},
        {Json{{"command", Json::array()}}, "malformed", "command argv is empty"},
        {Json{{"commandArgv", Json::array({" "})}}, "malformed", "command argv is empty"},
    };
    for (auto const& c : cases) {
        // The dumped input names the failing row, since all rows share the same checks.
        SCOPED_TRACE(dump_json(c.input));
        auto assessment = approval_shell_write_assessment(bash(c.input));
        // Stops the test before the optional is dereferenced below; even malformed input must
        // yield an assessment, not an absent one.
        ASSERT_TRUE(assessment);
        EXPECT_EQ(assessment->classification, c.classification);
        EXPECT_EQ(assessment->reason, c.reason);
        // Holds for rows with a count above zero too: candidate paths are reported as a number in
        // the reason, never as a list that a caller could take for the complete write set.
        EXPECT_TRUE(assessment->paths.empty());
    }
    // The command is one that would count 1 under "Bash", so the tool name alone decides that
    // there is no assessment.
    EXPECT_FALSE(approval_shell_write_assessment(ApprovalRequest{"r", "S", "Edit", line("rm x")}));
}

// Checks the token stream by itself, where quoting is already resolved but no program name or
// option has been looked at.
TEST(ShellWriteAssessment, TokenizesWordsSeparatorsAndRedirections) {
    using T = ShellToken::Type;
    auto word = [](std::string text) { return ShellToken{T::Word, std::move(text)}; };
    // Separators and redirections carry no text. `|` and `||` therefore give equal tokens, as do
    // `>`, `>>` and `&>`, and later stages cannot tell which operator was written.
    ShellToken const sep{T::Separator, {}};
    ShellToken const redirect{T::Redirect, {}};
    struct Case {
        std::string command;
        std::vector<ShellToken> tokens;
    };
    // Digits belong to a redirection only when they form a word of their own right before `>`: in
    // `2>&1` the 2 disappears, in `x12>f` the word x12 stays whole, and in `12&>f` the 12 stays an
    // argument because `&` comes between. Quoted and bare pieces that touch join into one word, so
    // `a''b` is ab, while a lone pair of quotes still yields a word. Tab and carriage return split
    // words, but a vertical tab does not.
    Case const cases[] = {
        {"cat a 2>&1 | tee log", {word("cat"), word("a"), redirect, word("&1"), sep, word("tee"), word("log")}},
        {"a''b \"\" c\\ d", {word("ab"), word(""), word("c d")}},
        {"x12>f", {word("x12"), redirect, word("f")}},
        {"echo 12&>f", {word("echo"), word("12"), redirect, word("f")}},
        {"a>>b||c\td\re", {word("a"), redirect, word("b"), sep, word("c"), word("d"), word("e")}},
        {"a\vb \"q\\\"\\$\"", {word("a\vb"), word("q\"$")}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        auto tokens = tokenize_shell_command(c.command);
        // A refusal here prints its own message, which tells more than the token comparison that
        // would have followed.
        ASSERT_TRUE(tokens) << tokens.error().message;
        EXPECT_EQ(*tokens, c.tokens);
    }
    // Blank text is a malformed refusal at this level, with its own wording; the assessment in the
    // first test reports the same blank command with a different reason.
    EXPECT_EQ(tokenize_shell_command("   ").error(), (ShellRefusal{ShellRefusal::Kind::Malformed, "shell command is empty"}));
}

// Works on words that are already split, and expects the operands exactly as written. Resolving
// and rejecting them is left to later steps, which is why `-` comes back as a path for touch here
// while `tee -` is refused in the full assessment.
TEST(ShellWriteAssessment, ReadsTheWrittenFilesOfEachProgram) {
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> paths;
    };
    // After `--` every word is an operand, so rm returns `--force` and `-x` as files. With cp only
    // the destination is written. The sed backup name is the file plus the suffix, here f and
    // f.bak. Echo accepts words that look like options because it only prints them, whereas an
    // unknown option to rm or mkdir refuses the command.
    Case const cases[] = {
        {{"cp", "-f", "a", "b"}, {"b"}},
        {{"mv", "a", "b"}, {"a", "b"}},
        {{"tee", "-a", "x", "y"}, {"x", "y"}},
        {{"rm", "--", "--force", "-x"}, {"--force", "-x"}},
        {{"touch", "-", "x"}, {"-", "x"}},
        {{"sed", "-i.bak", "s/a/b/", "f"}, {"f", "f.bak"}},
        {{"sed", "--in-place", "", "s/a/b/", "f"}, {"f"}},
        {{"cat", "-n", "a"}, {}},
        {{"echo", "--anything", "-rf"}, {}},
    };
    for (auto const& c : cases) {
        // Only the program name is traced, so two rows for the same program, such as the sed ones,
        // have to be told apart by the paths in the failure output.
        SCOPED_TRACE(c.words.front());
        auto paths = write_paths_for_command(c.words);
        ASSERT_TRUE(paths) << paths.error().message;
        EXPECT_EQ(*paths, c.paths);
    }
}

// A sed script can do more than edit its target, so just one substitution with harmless flags may
// pass; `w` would write a further file and `e` would run a command.
TEST(ShellWriteAssessment, AcceptsOnlySimpleSedSubstitutions) {
    struct Case {
        std::string script;
        bool ok;
    };
    // The delimiter is read as a whole code point, not a byte: the three-byte arrow U+2192 works,
    // while the no-break space U+00A0 is refused like the plain space. Letters, digits and
    // backslash are refused as delimiters too. An escaped delimiter does not end a part, so
    // `s/a\/b/c/` has the pattern `a\/b` and the replacement c. The flags `gI2` pass, but a
    // further slash after the closing one does not.
    Case const cases[] = {
        {"s/a/b/", true},      {"s|a|b|gI2", true},      {"s/a\\/b/c/", true},  {"s\xE2\x86\x92" "a\xE2\x86\x92" "b\xE2\x86\x92", true},
        {"s/a/b", false},      {"s/a/b/w", false},       {"s/a/b/e", false},    {"s1a1b1", false},
        {"sxaxbx", false},     {"s a b ", false},        {"s\\a\\b\\", false},  {"s\xC2\xA0" "a\xC2\xA0" "b\xC2\xA0", false},
        {"y/a/b/", false},     {"s", false},             {"s/a/b//", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.script);
        // The words around the script are valid for an in-place edit of one file, so the script
        // alone decides the outcome.
        auto paths = write_paths_for_command({"sed", "-i", c.script, "f"});
        EXPECT_EQ(paths.has_value(), c.ok);
        // The expectation above does not stop the test, so the refusal is read only if there is
        // one; asking a successful result for its error would be undefined.
        if (!c.ok && !paths) {
            EXPECT_EQ(paths.error().message, "only one simple sed substitution and one target file are supported");
        }
    }
}

TEST(ShellWriteAssessment, ResolvesTargetsAgainstTheWorkingDirectory) {
    // Eight targets go in and five come out: `&2` is a descriptor, and the null devices are
    // dropped whatever their case. Surrounding blanks are trimmed, and `..` is joined to the
    // directory without being folded, giving "/w/../up". Drive and UNC paths count as absolute on
    // any platform and stay untouched.
    auto resolved = resolve_write_paths({" out.txt ", "../up", "/abs", "C:\\x", "\\\\srv\\share", "&2", "/DEV/NULL", "nul"},
                                        std::string("/w"));
    ASSERT_TRUE(resolved) << resolved.error().message;
    EXPECT_EQ(*resolved, (std::vector<std::string>{"/w/out.txt", "/w/../up", "/abs", "C:\\x", "\\\\srv\\share"}));
    // Duplicates are kept, so the count in an assessment is of written targets, not of distinct
    // files.
    EXPECT_EQ(resolve_write_paths({"a", "a"}, std::string("/w"))->size(), 2u);
    // The explicit length 3 keeps the NUL inside the string; built from the bare literal it would
    // end after "a" and pass as an ordinary name. Such a target is unprovable, not malformed.
    EXPECT_EQ(resolve_write_paths({std::string("a\0b", 3)}, std::string("/w")).error().kind, ShellRefusal::Kind::Unprovable);
    // A drive letter with a colon is enough to count as absolute, even with no slash after it, so
    // such a path is not treated as relative to the command's directory.
    EXPECT_TRUE(looks_absolute("D:rel"));
    EXPECT_FALSE(looks_absolute("rel/x"));
}

}  // namespace
}  // namespace ravel::agents::codex
