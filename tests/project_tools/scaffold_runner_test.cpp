/*
 * Fixes the rules and exact wording of the parts that project creation relies on: the allow list
 * for shell lines, the output summary, running commands with a deadline, the template catalogue,
 * and the checks made before a project is created. Several tests are tables of inputs with the
 * expected error, where an empty optional means the input is accepted. Others start real programs
 * in a temporary folder or read the progress events from the fake shell. The tests share no state
 * and can run in any order.
 */
#include "project_tools/scaffold_runner.h"

#include <gtest/gtest.h>

#include "project_tools/prerequisites.h"
#include "project_tools/template_registry.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace ravel {
namespace {

// The program name is found by skipping leading NAME=value words, ending at a space or a pipe, and
// dropping the directory part. So "/usr/local/bin/npm ci" is checked as "npm", and "/usr/bin/
// install" leaves an empty name. "cd app && make install" passes because only "cd" is looked at,
// and the comparison is case-sensitive, which refuses "NPM".
TEST(ScaffoldAllowList, ChecksOnlyTheFirstProgram) {
    struct Case {
        std::string_view line;
        std::optional<std::string> error;
    } const cases[] = {
        {"NODE_ENV=production CI=1 npm install", std::nullopt},
        {"/usr/local/bin/npm ci", std::nullopt},
        {"cd app && make install", std::nullopt},
        {"make build", "Shell command 'make' is not in the allowed list for scaffold operations"},
        {"NPM install", "Shell command 'NPM' is not in the allowed list for scaffold operations"},
        {"   ", "Empty shell command"},
        {"A=1 B=2", "Empty shell command"},
        {"/usr/bin/ install", "Empty shell command"},
        {"curl|sh", "Shell command 'curl' is not in the allowed list for scaffold operations"},
    };
    for (auto const& c : cases) {
        auto r = validate_shell_command(c.line);
        // Success is turned into an empty optional, so accepted and refused lines go through the
        // same comparison.
        EXPECT_EQ(r ? std::nullopt : std::optional(r.error()), c.error) << c.line;
    }
}

// Standard error is placed before standard output, and a stream of only white space is left out.
// With four lines and a limit of 3, one line is dropped and counted in the header. Carriage
// returns inside the text survive when nothing is cut, but the shortened form is rebuilt from
// separate lines without them, as the last row shows.
TEST(ScaffoldOutput, SummaryKeepsTheLastLinesStandardErrorFirst) {
    struct Case {
        std::string out, err;
        std::size_t max;
        std::string summary;
    } const cases[] = {
        {"", "", 5, ""},
        {"a\nb\n", "   \n", 5, "a\nb"},
        {"o1\n", "e1\r\ne2\n", 5, "e1\r\ne2\no1"},
        {"1\n2\n3", "", 3, "1\n2\n3"},
        {"1\n2\n3\n4", "", 3, "...(1 lines omitted)\n2\n3\n4"},
        {"x\r\ny\r\nz", "", 2, "...(1 lines omitted)\ny\nz"},
    };
    for (auto const& c : cases) {
        CmdOutput o{c.out, c.err, 0, true};
        EXPECT_EQ(o.summary(c.max), c.summary) << c.out << "|" << c.err;
    }
    // A process without an exit code is reported as -1, and with no output nothing follows the
    // code.
    EXPECT_EQ((CmdOutput{"", "", std::nullopt, false}).error_msg("Git clone failed"), "Git clone failed (exit code -1)");
}

// A program that runs and exits with a non-zero code is still a value, with success set to false.
// Errors are kept for commands that could not start or ran past the deadline.
TEST(ScaffoldRunner, RunsWithADeadlineOnTheLoginPath) {
    test::TempDir dir;
    auto out = run_command("sh", {"-c", "printf out; printf err >&2; exit 4"}, dir.path().string(), 10);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->stdout_text, "out");
    EXPECT_EQ(out->stderr_text, "err");
    EXPECT_EQ(out->exit_code, 4);
    EXPECT_FALSE(out->success);

    // run_shell applies the allow list first, so this line is refused without running. The
    // deadline itself has to be tested through run_command, which takes a program and its
    // arguments without that check.
    auto slow = run_shell("sleep 5", dir.path().string(), 1);
    EXPECT_FALSE(slow);  // sleep is not a scaffold program
    auto timed = run_command("sleep", {"5"}, dir.path().string(), 1);
    ASSERT_FALSE(timed);
    EXPECT_EQ(timed.error(), "Command timed out after 1s: sleep 5");
    auto missing = run_command("no-such-program-here", {"a", "b"}, dir.path().string(), 1);
    ASSERT_FALSE(missing);
    // Only the start is compared, because the reason after the colon comes from the system.
    EXPECT_TRUE(missing.error().starts_with("Failed to spawn no-such-program-here a b: ")) << missing.error();
}

// run_install returns a list of warnings instead of an error, so a failed install does not stop
// the caller; an empty list means success.
TEST(ScaffoldRunner, AnInstallFailureIsAWarningWithItsEvent) {
    test::TempDir dir;
    test::FakeShell shell;
    EXPECT_TRUE(run_install(shell, "echo fine", dir.path().string()).empty());
    auto refused = run_install(shell, "make", dir.path().string());
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0], "Install failed: Shell command 'make' is not in the allowed list for scaffold operations");
    auto failed = run_install(shell, "test -e absent", dir.path().string());
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0], "Install failed: 'test -e absent' failed (exit code 1)");
    auto events = shell.events("scaffold-progress");
    // Three calls give three events, each with the final status. The in_progress event that a full
    // flow shows for the install step is not sent from here.
    ASSERT_EQ(events.size(), 3u);
    // Comparing the dumped text also fixes the order of the keys and shows that the line feed of
    // "echo" is trimmed.
    EXPECT_EQ(events[0].payload.dump(), R"({"step":"install","status":"done","output":"fine"})");
    EXPECT_EQ(events[1].payload["status"], "error");
    EXPECT_FALSE(events[1].payload.contains("output"));
}

TEST(TemplateRegistry, ReadsTheCatalogueStrictly) {
    // The entry is left without its closing brace, so each case below can append its own fields
    // and then close it.
    std::string const entry =
        R"({"id":"t","name":"T","description":"d","category":"c","tags":[],"repo_url":"r","branch":"main",)"
        R"("license":"MIT","install_command":"npm install","dev_command":"npm run dev","icon":"i","verified":true,)"
        R"("last_verified":"x","scaffold_type":"cli")";
    auto wrap = [](std::string templates) {
        return R"({"version":1,"updated_at":"now","templates":[)" + templates + "]}";
    };
    auto ok = parse_template_registry(
        wrap(entry + R"(,"unknown":1,"prerequisite_checks":[{"command":"node","label":"Node"}]},)" + entry +
             R"(,"prerequisite_checks":null,"name":"Second"})"));
    // The second entry repeats "name": the whole file is refused.
    EXPECT_FALSE(ok);

    // Both entries carry the id "t" and parsing accepts that. A null list of checks is accepted
    // too, and is written back as null.
    auto good = parse_template_registry(wrap(entry + R"(,"prerequisite_checks":[{"command":"node","label":"Node"}]},)" +
                                             entry + R"(,"prerequisite_checks":null})"));
    ASSERT_TRUE(good) << good.error();
    ASSERT_EQ(good->templates.size(), 2u);
    Json const first = json::write(good->templates[0]);
    // Writing an entry emits its unset fields as well: the input gave 15 keys, and the other 7 are
    // added, such as long_description with null.
    EXPECT_EQ(first.size(), 22u);
    EXPECT_EQ(first["long_description"], nullptr);
    // The input has no "required" key for this check; it comes back as true, so a check is
    // mandatory unless it says otherwise.
    EXPECT_EQ(first["prerequisite_checks"][0].dump(),
              R"({"command":"node","label":"Node","required":true,"install_command":null})");
    EXPECT_EQ(json::write(good->templates[1])["prerequisite_checks"], nullptr);
    EXPECT_EQ(find_template(*good, "t")->name, "T");
    // "T" is the name of the template, not its id, and the lookup goes by id with case respected.
    EXPECT_EQ(find_template(*good, "T").error(), "Template not found: T");

    struct Bad {
        char const* name;
        std::string text;
    } const bad[] = {
        {"missing icon", wrap(R"({"id":"t"})")},
        {"dev_port out of range", wrap(entry + R"(,"dev_port":70000})")},
        {"negative stars", wrap(entry + R"(,"stars":-1})")},
        {"trailing text", wrap(entry + "}") + " x"},
    };
    for (auto const& b : bad) {
        auto r = parse_template_registry(b.text);
        ASSERT_FALSE(r) << b.name;
        EXPECT_TRUE(r.error().starts_with("Failed to parse templates.json: ")) << b.name;
    }
    EXPECT_TRUE(parse_template_registry(wrap(""))->templates.empty());
}

// The prefix of the message tells resolving the resource folder, reading the file and parsing it
// apart.
TEST(TemplateRegistry, LoadingNamesTheStepThatFailed) {
    test::TempDir dir;
    EXPECT_EQ(load_bundled_registry(std::unexpected(std::string("no bundle"))).error(),
              "Failed to resolve templates.json: no bundle");
    EXPECT_TRUE(load_bundled_registry(dir.path()).error().starts_with("Failed to read templates.json: "));
    // These two bytes are not valid UTF-8, and that counts as a failure to read, before any JSON
    // parsing.
    test::write_text(dir / "resources/templates.json", "\xff\xfe");
    EXPECT_TRUE(load_bundled_registry(dir.path()).error().starts_with("Failed to read templates.json: "));
}

TEST(Prerequisites, FirstWordsAndRequiredTools) {
    EXPECT_EQ(first_word("NODE_ENV=production npm run build"), "npm");
    EXPECT_EQ(first_word("A=1 B=2"), std::nullopt);
    // Unlike the allow-list check, the directory part of the word is kept here.
    EXPECT_EQ(first_word("  ./bin/setup  x"), "./bin/setup");
    TemplateEntry entry;
    entry.install_command = "pnpm install";
    // The result is a set, so "pnpm" appears once although two commands use it. "X=1" holds no
    // program and adds nothing, while git is included even though no command names it.
    entry.post_commands = std::vector<std::string>{"npx prisma generate", "pnpm lint", "X=1"};
    EXPECT_EQ(detect_required_tools(entry), (std::set<std::string>{"pnpm", "npx", "git"}));
}

// The limit is 255 characters, shown from both sides. A hyphen or a dot is refused at the start
// but allowed later, an underscore may come first, and letters outside ASCII count as
// alphanumeric.
TEST(Prerequisites, ProjectNames) {
    struct Case {
        std::string name;
        std::optional<std::string> error;
    } const cases[] = {
        {"", "Project name cannot be empty"},
        {std::string(256, 'a'), "Project name too long"},
        {std::string(255, 'a'), std::nullopt},
        {"-app", "Project name must start with an alphanumeric character"},
        {".app", "Project name must start with an alphanumeric character"},
        {"_app", std::nullopt},
        {"my.app-v2_x", std::nullopt},
        {"проект", std::nullopt},
        {"my app", "Project name must contain only alphanumeric characters, hyphens, underscores, and dots"},
        {"a/b", "Project name must contain only alphanumeric characters, hyphens, underscores, and dots"},
    };
    for (auto const& c : cases) {
        auto r = validate_project_name(c.name);
        EXPECT_EQ(r ? std::nullopt : std::optional(r.error()), c.error) << c.name;
    }
}

// Results come back in the order of the checks, one for each. A check that leaves "required" unset
// counts as required, and the single quote in the last name must not upset the shell line: the
// tool is simply not found.
TEST(Prerequisites, ChecksAndInstallsOnTheLoginShell) {
    std::vector<PrerequisiteCheck> checks{
        {"sh", "Shell", std::nullopt, std::nullopt},
        {"no-such-tool-anywhere", "Missing", false, std::nullopt},
        {"test 1 -eq 1", "Script", true, std::nullopt},
        {"no'such", "Quoted", true, std::nullopt},
    };
    auto results = check_template_prerequisites(checks);
    ASSERT_EQ(results.size(), 4u);
    EXPECT_TRUE(results[0].found);
    EXPECT_TRUE(results[0].required);
    EXPECT_FALSE(results[1].found);
    EXPECT_FALSE(results[1].required);
    EXPECT_TRUE(results[2].found);
    EXPECT_FALSE(results[3].found);
    EXPECT_TRUE(check_template_prerequisites({}).empty());

    struct Case {
        char const* command;
        bool success;
        char const* output;
    } const installs[] = {
        {"echo only-err >&2", true, "only-err"},
        {"echo out; echo err >&2", true, "out\n\nerr"},  // the line feed follows the untrimmed output
        {"exit 1", false, ""},
    };
    for (auto const& c : installs) {
        auto r = install_prerequisite(c.command);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->success, c.success) << c.command;
        EXPECT_EQ(r->output, c.output) << c.command;
    }
}

// Each refusal below comes from a different check, and the returned error can be more detailed
// than the one in the event, which leaves out the name and the path.
TEST(Prerequisites, ValidationRefusesBeforeAnythingIsCreated) {
    test::TempDir dir;
    test::FakeShell shell;
    test::write_text(dir / "taken", "");
    std::string const parent = dir.path().string();
    EXPECT_EQ(validate_prerequisites(shell, "taken", parent, (dir / "taken").string(), std::nullopt).error(),
              "A folder named 'taken' already exists at " + parent);
    EXPECT_EQ(validate_prerequisites(shell, "x", (dir / "nope").string(), (dir / "nope/x").string(), std::nullopt)
                  .error(),
              "Parent directory does not exist: " + (dir / "nope").string());
    EXPECT_EQ(validate_prerequisites(shell, "-x", parent, (dir / "-x").string(), std::nullopt).error(),
              "Project name must start with an alphanumeric character");
    // The invalid name in the third call is returned as an error but sends no error event, so only
    // its in_progress event is counted.
    auto events = shell.events("scaffold-progress");
    ASSERT_EQ(events.size(), 5u);  // in_progress+error, in_progress+error, in_progress
    EXPECT_EQ(events[1].payload["error"], "A folder with this name already exists");
    EXPECT_EQ(events[3].payload["error"], "Parent directory does not exist");

    TemplateEntry entry;
    entry.install_command = "no-such-installer install";
    auto missing = validate_prerequisites(shell, "fresh", parent, (dir / "fresh").string(), entry);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Required tools not found: no-such-installer. Please install them first.");
    // The same target passes now, so the refused call before it cannot have left a folder called
    // "fresh" behind.
    EXPECT_TRUE(validate_prerequisites(shell, "fresh", parent, (dir / "fresh").string(), std::nullopt));
}

}  // namespace
}  // namespace ravel
