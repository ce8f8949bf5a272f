// Work run on a pool task of its own: a fault inside the work cannot take
// its waiter down, and comes back as a text. The task owns everything the
// work captured, so it runs to its end even when nobody waits for it.
#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/task_pool.h"

namespace ravel {

/// The text of a task that ended abnormally: "task panicked: {what}" for an
/// escaped exception, "task was cancelled" when the pool dropped it unrun.
std::string task_failure_text(std::exception_ptr const& error);

/// What a task started on its own pool task leaves its waiter: its value, or
/// the text of its fault. A fault never crosses threads as an exception: only
/// a task dropped unrun breaks the promise.
template <class R>
using OwnTaskFuture = std::future<std::expected<R, std::string>>;

/// Starts work on its own pool task.
template <class F>
OwnTaskFuture<std::invoke_result_t<F&>> start_on_own_task(TaskPool& pool, F work) {
    using R = std::invoke_result_t<F&>;
    std::promise<std::expected<R, std::string>> promise;
    OwnTaskFuture<R> future = promise.get_future();
    // The promise lives only in the task: a task destroyed unrun breaks it.
    pool.spawn([promise = std::move(promise), work = std::move(work)]() mutable {
        auto outcome = [&]() -> std::expected<R, std::string> {
            try {
                if constexpr (std::is_void_v<R>) {
                    work();
                    return {};
                } else {
                    return work();
                }
            } catch (...) {
                return std::unexpected(task_failure_text(std::current_exception()));
            }
        }();
        promise.set_value(std::move(outcome));
    });
    return future;
}

/// Waits for a started task; an abnormal end gives task_failure_text.
template <class R>
std::expected<R, std::string> join_own_task(OwnTaskFuture<R>& future) {
    try {
        return future.get();
    } catch (...) {
        return std::unexpected(task_failure_text(std::current_exception()));
    }
}

/// Runs work on its own pool task and waits for it.
template <class F>
auto run_on_own_task(TaskPool& pool, F work) -> std::expected<std::invoke_result_t<F&>, std::string> {
    auto future = start_on_own_task(pool, std::move(work));
    return join_own_task(future);
}

}  // namespace ravel
