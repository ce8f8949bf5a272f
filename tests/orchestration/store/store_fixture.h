// A temporary database with the full schema, a clock the test sets, a real
// project directory and one builder of version-2 runs: the fixture
// definition saved, its plan compiled for the project and the run started.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "json/json.h"
#include "orchestration/inputs.h"
#include "orchestration/plan_fixture.h"
#include "orchestration/rules/transaction.h"
#include "orchestration/store/frame.h"
#include "orchestration/store/journal.h"
#include "orchestration/store/runs.h"
#include "storage/database.h"
#include "support/private_home.h"
#include "support/temp_dir.h"
#include "support/v2_plan_compiler.h"

namespace ravel::orchestration::test {

inline constexpr std::string_view kRefused = "Database error: Invalid orchestration request: ";

class StoreFixture : public ::testing::Test {
protected:
    /// A store error's message without the common refusal prefix.
    static std::string refused_text(AppError const& e) {
        std::string const m = e.message();
        return m.starts_with(kRefused) ? m.substr(kRefused.size()) : m;
    }
    /// "accepted", or the refusal's text.
    static std::string refusal(auto const& r) { return r ? "accepted" : refused_text(r.error()); }
    /// Assigns columns of a step's attempts in a run.
    void set_attempts(std::string const& run_id, std::string const& node, std::string const& assignments) {
        exec(fmt::format("UPDATE orchestration_step_attempts SET {} WHERE run_id = '{}' AND node_id = '{}'", assignments,
                         run_id, node));
    }

    void SetUp() override {
        std::filesystem::create_directories(dir_ / "project");
        project = std::filesystem::canonical(dir_ / "project").string();
        auto opened = Database::open((dir_ / "ravelthorn.db").string());
        ASSERT_TRUE(opened) << opened.error().message();
        db = *opened;
    }

    /// The compiled plan of a definition for the fixture project.
    StartOrchestrationRunInput start_input(Json const& definition = ravel::test::plan_fixture_definition()) {
        ravel::test::V2PlanBinding binding;
        binding.project_path = project;
        return ravel::test::v2_start_input(ravel::test::compile_v2_plan(definition, binding), binding);
    }

    /// Saves the definition the input's plan was compiled from.
    void save_definition(StartOrchestrationRunInput const& input) {
        SaveOrchestrationDefinitionInput def;
        def.id = input.definition_id;
        def.name = "Release";
        def.plan = input.plan["definitionSnapshot"];
        auto saved = save_orchestration_definition(*db, def, clock);
        ASSERT_TRUE(saved) << saved.error().message();
    }

    /// Saves the definition and starts the run; the started detail.
    OrchestrationRunDetail start(StartOrchestrationRunInput input) {
        save_definition(input);
        auto started = start_orchestration_run(*db, std::move(input), clock);
        EXPECT_TRUE(started) << started.error().message();
        return started ? started->first : OrchestrationRunDetail{};
    }

    /// One SQL statement on the connection; its first column as text.
    std::string scalar(std::string const& sql) {
        auto guard = db->lock();
        auto stmt = guard->conn().prepare(sql);
        if (!stmt) return "prepare failed: " + stmt.error().message;
        auto row = stmt->step();
        if (!row || !*row) return "";
        return stmt->column_is_null(0) ? "NULL" : stmt->column_text(0);
    }
    /// Runs one rule inside an immediate transaction that is rolled back.
    template <class F>
    auto in_tx(F f) {
        auto guard = db->lock();
        auto transaction = StoreTransaction::begin(guard->conn(), "Begin test failed");
        EXPECT_TRUE(transaction);
        return f(transaction->tx());
    }
    void exec(std::string const& sql) {
        auto guard = db->lock();
        auto done = guard->conn().execute_batch(sql);
        ASSERT_TRUE(done) << done.error().message;
    }
    void poison() {
        try {
            auto guard = db->lock();
            throw std::runtime_error("boom");
        } catch (std::runtime_error const&) {
        }
    }

    ravel::test::PrivateRavelthornHome home_;  // the worktree lifecycle lock stays out of the real home
    ravel::test::TempDir dir_;
    std::string project;
    std::shared_ptr<Database> db;
    std::int64_t now = 1'700'000'000'000;
    OrchestrationClock clock = [this] { return now; };
};

}  // namespace ravel::orchestration::test
