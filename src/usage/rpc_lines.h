// Reading the JSON-RPC answers of a probe's app-server: lines are skipped
// until one is an object whose "id" is the awaited integer.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "json/json.h"
#include "usage/probe_process.h"

namespace ravel::usage {

/// The texts of one awaited answer.
struct RpcAwaitTexts {
    std::string_view closed;      ///< the output ended first
    std::string_view read_error;  ///< prefix of "...: {}" for a read failure
};

/// The first line that is a JSON object with the integer id wanted.
std::expected<Json, std::string> await_rpc_answer(ProbeIo& io, std::int64_t id, RpcAwaitTexts const& texts);

/// The member "error" as compact JSON when the answer has one (null included).
std::optional<std::string> rpc_error_text(Json const& answer);

}  // namespace ravel::usage
