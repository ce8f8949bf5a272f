// The shared refusal of command arguments that name a path or a name and hold
// a NUL byte, which the operating system and git would read cut short, and the
// answers commands give such arguments themselves.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "json/json.h"
#include "runtime/task_pool.h"
#include "shell/command.h"
#include "support/fake_shell.h"

namespace ravel {
namespace {

TEST(CommandArguments, APathOrANameHoldingANulIsRefusedWhereverItStands) {
    std::string const nul("\0", 1);
    struct Case {
        char const* key;
        Json value;
        std::optional<std::string> refused;  // the place named, when refused
    };
    Case const cases[] = {
        {"projectPath", "/repo" + nul + "/../x", "projectPath"},
        {"projectPath", "/repo" + nul, "projectPath"},
        {"projectPath", "/repo", std::nullopt},
        {"cabinetRoot", "/cab" + nul + "/../nul", "cabinetRoot"},
        {"backupRoot", "/cab" + nul, "backupRoot"},
        {"destFolder", "/out" + nul, "destFolder"},
        {"caseSlug", ".." + nul, "caseSlug"},
        {"name", "a" + nul + "b", "name"},
        {"baseBranch", nul, "baseBranch"},
        {"fetchUrl", "https://example.com/r" + nul, "fetchUrl"},
        {"commitOid", "abc" + nul, "commitOid"},
        {"source", "feature" + nul, "source"},
        {"selectedPaths", Json::array({"a.txt", "b" + nul}), "selectedPaths[1]"},
        {"paths", Json::array({Json::array({"deep" + nul})}), "paths[0][0]"},
        // Inside a record, its members are judged by their own keys.
        {"input", Json{{"projectPath", "/p" + nul}}, "input.projectPath"},
        {"onto", Json{{"name", "main" + nul}, {"isRemote", false}}, "onto.name"},
        {"input", Json{{"steps", Json::array({Json{{"worktreePath", "/w" + nul}}})}}, "input.steps[0].worktreePath"},
        // Free text may hold one: it is never a path or a name.
        {"prompt", "hello" + nul, std::nullopt},
        {"content", "bin" + nul + "ary", std::nullopt},
        {"input", Json{{"command", "echo" + nul}}, std::nullopt},
        {"maxBytes", 5, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.key);
        auto refused = command_detail::nul_in_path_or_name(c.key, c.value);
        if (!c.refused) {
            EXPECT_FALSE(refused) << *refused;
            continue;
        }
        ASSERT_TRUE(refused);
        EXPECT_EQ(*refused, "`" + *c.refused + "` holds a NUL byte, which no path or name can hold");
    }
}

// A text decoded as a path is refused whatever its key; a command that answers
// a NUL byte with its own text gets that text, with "{}" as the value sent.
TEST(CommandArguments, PathsAndDeclaredAnswersRefuseANul) {
    std::string const nul("\0", 1);
    test::FakeShell shell;
    TaskPool pool{TaskPool::Options{.name = "args-test"}};
    CommandContext context{shell, pool};
    using Outcome = std::expected<std::string, std::string>;
    auto text_of = [](auto decoded) -> Outcome {
        if (!decoded) return std::unexpected(decoded.error());
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*decoded)>, std::optional<std::filesystem::path>>)
            return *decoded ? (*decoded)->string() : std::string("none");
        else if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*decoded)>, std::filesystem::path>)
            return decoded->string();
        else
            return *decoded;
    };
    struct Case {
        char const* what;
        Json payload;
        std::function<Outcome(command_detail::DecodeContext&)> decode;
        Outcome want;
    };
    Case const cases[] = {
        {"a path under a key that names nothing", Json{{"id", "/cab" + nul + "/../x"}},
         [&](auto& ctx) { return text_of(arg<std::filesystem::path>("id").decode(ctx)); },
         std::unexpected("invalid args `id` for command `c`: `id` holds a NUL byte, which no path or name can hold")},
        {"a path", Json{{"id", "/cab"}},
         [&](auto& ctx) { return text_of(arg<std::filesystem::path>("id").decode(ctx)); }, "/cab"},
        {"an optional path left out", Json{{"id", nullptr}},
         [&](auto& ctx) { return text_of(arg<std::optional<std::filesystem::path>>("id").decode(ctx)); }, "none"},
        {"an optional path with a NUL", Json{{"id", "x" + nul}},
         [&](auto& ctx) { return text_of(arg<std::optional<std::filesystem::path>>("id").decode(ctx)); },
         std::unexpected("invalid args `id` for command `c`: `id` holds a NUL byte, which no path or name can hold")},
        {"a path that is no text", Json{{"id", 5}},
         [&](auto& ctx) { return text_of(arg<std::filesystem::path>("id").decode(ctx)); },
         std::unexpected("invalid args `id` for command `c`: invalid type: integer `5`, expected a string")},
        {"the command's own text", Json{{"filePath", "a.txt" + nul + "x"}},
         [&](auto& ctx) { return text_of(arg<std::string>("filePath", nul_answer("Invalid file path")).decode(ctx)); },
         std::unexpected("Invalid file path")},
        {"the command's own text with the value", Json{{"filePath", "a.txt" + nul}},
         [&](auto& ctx) { return text_of(arg<std::string>("filePath", nul_answer("File not found: {}")).decode(ctx)); },
         std::unexpected("File not found: a.txt" + nul)},
        {"the command's own text under any key", Json{{"label", "x" + nul}},
         [&](auto& ctx) { return text_of(arg<std::string>("label", nul_answer("Bad label")).decode(ctx)); },
         std::unexpected("Bad label")},
        {"no NUL, no answer", Json{{"filePath", "a.txt"}},
         [&](auto& ctx) { return text_of(arg<std::string>("filePath", nul_answer("Invalid file path")).decode(ctx)); },
         "a.txt"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Invocation invocation{.command = "c", .payload = c.payload};
        command_detail::DecodeContext ctx{invocation, context, "c"};
        EXPECT_EQ(c.decode(ctx), c.want);
    }
}

// An argument's text is moved out of the call only by the last argument that
// reads its member: one read twice (a session id and its prompt ticket, say)
// reaches both, and every text arrives whole.
TEST(CommandArguments, ATextReadByTwoArgumentsReachesBoth) {
    struct Answer final : ReplySink {
        std::string* text;
        explicit Answer(std::string* t) : text(t) {}
        void deliver(bool ok, std::string json_text) override { *text = (ok ? "ok " : "err ") + json_text; }
    };
    // Reads its member again, as a ticket taken for a session does.
    struct ReadsAgain {
        using Value = std::string;
        std::string_view key;
        std::expected<Value, std::string> decode(command_detail::DecodeContext& ctx) const {
            return JsonArg<std::string>{key}.decode(ctx);
        }
    };
    CommandRegistry registry;
    add_command(registry, "read_twice_cmd", CommandMode::Sync,
                args(arg<std::string>("id"), arg<std::string>("content"), ReadsAgain{"id"},
                     arg<std::optional<std::string>>("note")),
                [](std::string const& id, std::string const& content, std::string const& again,
                   std::optional<std::string> const& note) {
                    return id + "|" + std::to_string(content.size()) + "|" + again + "|" + note.value_or("-");
                });
    test::FakeShell shell;
    TaskPool pool{TaskPool::Options{.name = "args-test"}};
    CommandContext context{shell, pool};
    std::string const content(100000, 'c');
    for (int round = 0; round < 2; ++round) {
        std::string answer;
        Invocation invocation{.command = "read_twice_cmd",
                              .payload = Json{{"id", "session-1"}, {"content", content}, {"note", "n"}},
                              .reply = ReplyHandle(std::make_unique<Answer>(&answer))};
        registry.find("read_twice_cmd")->handler(invocation, context);
        EXPECT_EQ(answer, "ok \"session-1|100000|session-1|n\"");
    }
}

}  // namespace
}  // namespace ravel
