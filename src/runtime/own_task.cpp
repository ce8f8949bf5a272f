/*
 * Turns a captured exception into text by rethrowing it and sorting it by handler type.
 */
#include "runtime/own_task.h"

namespace ravel {

std::string task_failure_text(std::exception_ptr const& error) {
    try {
        std::rethrow_exception(error);
    } catch (std::future_error const& e) {
        // std::future_error derives from std::exception, so its handler has to come first.
        if (e.code() == std::future_errc::broken_promise) return "task was cancelled";
        return std::string("task panicked: ") + e.what();
    } catch (std::exception const& e) {
        return std::string("task panicked: ") + e.what();
    } catch (...) {
        return "task panicked";
    }
}

}  // namespace ravel
