#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>

#include "agent_config/project_analysis.h"
#include "agent_config/slash_commands.h"
#include "json/json.h"
#include "support/endless_files.h"
#include "support/temp_dir.h"

namespace ravel::agent_config {
namespace {

namespace fs = std::filesystem;

std::string analysis_of(fs::path const& project) { return project_analysis_json(analyze_project(project)).dump(); }

std::string commands_of(fs::path const& project) {
    std::string out;
    for (auto const& c : discover_commands(project.string(), std::nullopt, project / "home"))
        if (c.category == "skill") out += c.name + ": " + c.description + "\n";
    return out;
}

// A crafted project's file that a whole read pays dearly for (a sparse 2 GiB
// file, a link to /dev/zero, a named pipe) is taken for an unreadable one by
// the project analysis and the command list, in a process that could not
// hold a tenth of the sparse file and without waiting on the pipe.
TEST(CostlyProjectFiles, AreTakenForUnreadableOnes) {
    struct Reader {
        char const* file;
        std::string head;
        std::function<std::string(fs::path const&)> read;
    };
    Reader const readers[] = {
        {"package.json", R"({"description":"d","dependencies":{"next":"14"}})", analysis_of},
        {"Cargo.toml", "[package]\ndescription = \"d\"\n", analysis_of},
        {"pyproject.toml", "[project]\ndependencies = [\"django\"]\n", analysis_of},
        {"go.mod", "module m\nrequire github.com/gin-gonic/gin v1\n", analysis_of},
        {".env", "DATABASE_URL=x\n", analysis_of},
        {"README.md", "# R\nRun with docker compose up\n", analysis_of},
        {"Makefile", "test:\n\tgo test\n", analysis_of},
        {"tsconfig.json", R"({"compilerOptions":{"strict":true}})", analysis_of},
        {".claude/commands/deploy.md", "---\ndescription: Ship it\n---\n", commands_of},
    };
    for (auto const& reader : readers) {
        // The analysis names the project by its folder: both are named "p".
        test::expect_costly_file_read_as_unreadable(
            fs::path("p") / reader.file, reader.head, [&](fs::path const& root) { return reader.read(root / "p"); },
            test::all_endless_files(), reader.file);
    }
}

}  // namespace
}  // namespace ravel::agent_config
