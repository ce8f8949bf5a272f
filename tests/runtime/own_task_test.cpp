/*
 * Runs callables on a pool and checks what their caller gets back: a value, an error text for an
 * exception, or an error for a task that never ran.
 */
#include "runtime/own_task.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace ravel {
namespace {

TEST(OwnTask, ValuesFaultsAndDroppedTasksComeBackToTheWaiter) {
    TaskPool pool;
    EXPECT_EQ(run_on_own_task(pool, [] { return 42; }), 42);
    EXPECT_TRUE(run_on_own_task(pool, [] {}));
    auto fault = run_on_own_task(pool, []() -> int { throw std::runtime_error("boom"); });
    EXPECT_EQ(fault, std::unexpected(std::string("task panicked: boom")));

    // Started together, joined in any order.
    auto first = start_on_own_task(pool, [] { return 1; });
    auto second = start_on_own_task(pool, [] { return 2; });
    EXPECT_EQ(join_own_task(second), 2);
    EXPECT_EQ(join_own_task(first), 1);

    // After this the pool refuses the task, and the caller must get an error instead of waiting
    // forever.
    pool.shutdown();
    auto dropped = run_on_own_task(pool, [] { return 7; });
    EXPECT_EQ(dropped, std::unexpected(std::string("task was cancelled")));
}

}  // namespace
}  // namespace ravel
