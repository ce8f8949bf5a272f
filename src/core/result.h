// Errors as values: Result<T> and the TRY macro.
#pragma once

#include <expected>
#include <utility>

#include "core/app_error.h"

namespace ravel {

/// The outcome of an operation that can fail; the error is AppError unless a
/// subsystem names its own error type.
template <class T, class E = AppError>
using Result = std::expected<T, E>;

/// Success of a Result<void>.
inline constexpr std::expected<void, AppError> ok() { return {}; }

}  // namespace ravel

// Evaluates expr once; returns its error from the enclosing function, else
// yields its value. (A GNU statement expression.)
#define TRY(expr)                                                   \
    ({                                                              \
        auto try_result_ = (expr);                                  \
        if (!try_result_) [[unlikely]]                              \
            return std::unexpected(std::move(try_result_).error()); \
        std::move(try_result_).value();                             \
    })

// As TRY for Result<void>-like values whose value is not used.
#define TRY_VOID(expr)                                              \
    do {                                                            \
        auto try_result_ = (expr);                                  \
        if (!try_result_) [[unlikely]]                              \
            return std::unexpected(std::move(try_result_).error()); \
    } while (0)
