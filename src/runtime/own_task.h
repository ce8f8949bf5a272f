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

/// Starts work on its own pool task; the future carries its value, or the
/// escaped exception, or a broken promise when the pool dropped it unrun.
template <class F>
std::future<std::invoke_result_t<F&>> start_on_own_task(TaskPool& pool, F work) {
    using R = std::invoke_result_t<F&>;
    std::promise<R> promise;
    std::future<R> future = promise.get_future();
    // The promise lives only in the task: a task destroyed unrun breaks it.
    pool.spawn([promise = std::move(promise), work = std::move(work)]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                work();
                promise.set_value();
            } else {
                promise.set_value(work());
            }
        } catch (...) {
            promise.set_exception(std::current_exception());
        }
    });
    return future;
}

/// Waits for a started task; an abnormal end gives task_failure_text.
template <class R>
std::expected<R, std::string> join_own_task(std::future<R>& future) {
    try {
        if constexpr (std::is_void_v<R>) {
            future.get();
            return {};
        } else {
            return future.get();
        }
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
