// The requests of the task-sharing code to Ravelthorn Cloud (GET, POST, PUT,
// DELETE): one client per request, 30 s in total, the bearer token marked secret, 200 to 299 as
// success, nothing retried, and every failure one CloudTaskSyncRequestError.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json/read.h"

namespace ravel::task_collaboration {

/// The failure of one task-sync request to the cloud service.
struct CloudTaskSyncRequestError {
    enum class Kind { ConnectionSetup, Unreachable, Rejected, InvalidResponse };
    Kind kind = Kind::Unreachable;
    std::uint16_t status = 0;            ///< Rejected only
    std::optional<std::string> code;     ///< with message, from the service's error object
    std::optional<std::string> message;
    /// The sentence the user sees.
    std::string text() const;
};

/// A value or the sentence that says why there is none.
template <class T>
using Outcome = std::expected<T, std::string>;
/// A value or the structured request failure.
template <class T>
using Detailed = std::expected<T, CloudTaskSyncRequestError>;

/// Reads a success body into the expected record; false when it is not one.
using AnswerReader = std::function<bool(Json const&)>;

/// An AnswerReader that fills out with the record T.
template <class T>
AnswerReader answer_into(T& out) {
    return [&out](Json const& value) {
        auto read = json::read<T>(value);
        if (!read) return false;
        out = std::move(*read);
        return true;
    };
}

/// Where the requests go and with which token: the API origin of the cloud
/// (none when the configured address is unusable) and the access token.
struct CloudRequestTarget {
    std::optional<std::string> api_base_url;
    std::string access_token;
};

/// The rejection of an answer whose status lies outside 200 to 299, with
/// the service's error code and message when its body is the error object.
CloudTaskSyncRequestError cloud_task_sync_failure(std::uint16_t status, std::optional<std::string> const& body);

Detailed<void> cloud_get_detailed(CloudRequestTarget const& target, std::string_view path, AnswerReader const& read);
Outcome<void> cloud_get(CloudRequestTarget const& target, std::string_view path, AnswerReader const& read);
Outcome<void> cloud_post(CloudRequestTarget const& target, std::string_view path, Json const& body,
                         AnswerReader const& read);
/// cloud_post with the header "idempotency-key"; the key must be a
/// canonical lower-case UUID, else nothing is sent.
Outcome<void> cloud_post_with_idempotency(CloudRequestTarget const& target, std::string_view path, Json const& body,
                                          std::string_view idempotency_key, AnswerReader const& read);
Detailed<void> cloud_put_detailed(CloudRequestTarget const& target, std::string_view path, Json const& body,
                                  AnswerReader const& read);
Outcome<void> cloud_delete(CloudRequestTarget const& target, std::string_view path, AnswerReader const& read);

/// An AnswerReader that takes any JSON value and keeps none of it.
bool any_answer(Json const& value);

}  // namespace ravel::task_collaboration
