// The message traffic of a client: requests and their table, notifications,
// what the server writes (answers, its own requests, diagnostics) and the
// open documents.

#include "language_services/client.h"

#include <algorithm>
#include <limits>

#include <spdlog/spdlog.h>

#include "approval/absolute_url.h"
#include "language_services/document_uris.h"

namespace ravel::language_services {

namespace {

// Used by handle_incoming for an error answer that carries no usable code of its own.
constexpr std::int64_t kInternalErrorCode = -32603;
// Answers a server request that has no entry in the table of server_request_answer, and a folder
// request whose workspace gives no file URL.
constexpr std::int64_t kMethodNotFoundCode = -32601;
constexpr std::int64_t kMaxVersion = std::numeric_limits<std::int64_t>::max();

// A JSON integer within the signed 64-bit range.
std::optional<std::int64_t> json_i64(Json const& value) {
    // Unsigned values are tested first because is_number_integer() is true for them as well.
    // Without the range check, 9223372036854775808 would convert to the negative minimum instead
    // of being rejected.
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(kMaxVersion)) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    // Floating-point numbers end here too, so 3.0 is not accepted as 3.
    return std::nullopt;
}

// The id is what makes this a request: the server repeats it in its answer, and handle_incoming
// uses it to find the waiting sender.
Json request_message(std::int64_t id, std::string const& method, Json params) {
    Json message = Json::object();
    message["jsonrpc"] = "2.0";
    message["id"] = id;
    message["method"] = method;
    message["params"] = std::move(params);
    return message;
}

// Without an id the message is a notification, so the server sends no answer and nothing is
// entered in the pending table.
Json notification_message(std::string const& method, Json params) {
    Json message = Json::object();
    message["jsonrpc"] = "2.0";
    message["method"] = method;
    message["params"] = std::move(params);
    return message;
}

Json text_document_identifier(std::string const& uri) {
    Json id = Json::object();
    id["uri"] = uri;
    Json params = Json::object();
    params["textDocument"] = std::move(id);
    return params;
}

// The change carries no range, which in the protocol means that the text replaces the whole
// document. Callers must therefore pass the full new content, not a fragment.
Json did_change_params(std::string const& uri, std::int64_t version, std::string const& text) {
    Json document = Json::object();
    document["uri"] = uri;
    document["version"] = version;
    Json change = Json::object();
    change["text"] = text;
    Json params = Json::object();
    params["textDocument"] = std::move(document);
    params["contentChanges"] = Json::array({std::move(change)});
    return params;
}

// The next version of a document the server holds: one more (staying at the
// maximum), raised to the editor's when that is larger.
std::int64_t next_version(std::int64_t current, std::int64_t requested) {
    // With the server at 4, a requested 2 gives 5 and a requested 9 gives 9. The test for the
    // maximum avoids signed overflow; once there, the version stays the same.
    std::int64_t next = current == kMaxVersion ? kMaxVersion : current + 1;
    return std::max(next, requested);
}

}  // namespace

std::optional<std::int64_t> rpc_numeric_id(Json const& id) {
    // An integer out of range ends here with nothing.
    if (id.is_number_integer()) return json_i64(id);
    if (!id.is_string()) return std::nullopt;
    std::string const& text = id.get_ref<std::string const&>();
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // Rejects "", "+" and "-", which the loop below would otherwise turn into id 0.
    if (digits.empty()) return std::nullopt;
    // Accumulated as a negative number, which reaches the minimum too.
    std::int64_t value = 0;
    // Leading zeros are accepted, so "007" gives 7; a space or a second sign rejects the whole
    // text.
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        int digit = c - '0';
        // Checks before multiplying, as signed overflow is undefined. At value -922337203685477580
        // the digit 8 passes and yields exactly the minimum; for the digit 9 the bound is
        // -922337203685477579, so the text is rejected.
        if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // The minimum has no positive counterpart: "-9223372036854775808" was returned above, but the
    // same digits without the minus do not fit.
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    return -value;
}

// ---- the diagnostics cache ----------------------------------------------------

void DiagnosticsCache::insert(std::string const& uri, CachedDiagnostics value) {
    // order_ and entries_ hold the same URIs, once each. A repeated publication replaces the value
    // but keeps its old place in the queue, so it does not protect the entry from eviction.
    if (!entries_.contains(uri)) order_.push_back(uri);
    entries_[uri] = std::move(value);
    // Runs after the insertion, so the 513th distinct URI pushes out the one published first.
    while (entries_.size() > kMaxEntries && !order_.empty()) {
        entries_.erase(order_.front());
        order_.pop_front();
    }
}

// Both containers must drop the URI. A leftover in order_ would give a later re-insertion two
// places in the queue and evict it too early. The search through order_ is linear, bounded by the
// cache size.
void DiagnosticsCache::remove(std::string const& uri) {
    entries_.erase(uri);
    std::erase(order_, uri);
}

// The pointer refers into the map and dies with the entry, so it must not outlive the lock around
// the cache; cached_diagnostics copies the value for that reason.
CachedDiagnostics const* DiagnosticsCache::find(std::string const& uri) const {
    auto it = entries_.find(uri);
    return it == entries_.end() ? nullptr : &it->second;
}

// ---- requests -------------------------------------------------------------------

ClientResult<void> LanguageServerClient::queue(Json message, std::chrono::steady_clock::time_point deadline,
                                               OneshotSender<bool> written) const {
    // May block the calling thread until the deadline, so callers in this file first leave the
    // locks on the tables. The written sender travels with its message through the queue.
    auto sent = inner_->outbound->send_until(Outbound{std::move(message), std::move(written)}, deadline);
    if (sent) return {};
    if (sent.error().reason == ChannelError::TimedOut) return std::unexpected(ClientError::timeout());
    return std::unexpected(ClientError::closed());
}

ClientResult<std::pair<std::int64_t, PendingReceiver>> LanguageServerClient::begin_request(
    std::string const& method, Json params, std::optional<std::chrono::steady_clock::time_point> enqueue_deadline) const {
    // A closed client refuses before an id is used or a table entry is made.
    if (!inner_->open.load()) return std::unexpected(ClientError::closed());
    auto [sender, receiver] = oneshot<PendingOutcome>();
    // The id is taken under the pending table's lock, so no one sees an id
    // handed out whose request is not yet in the table.
    std::int64_t id = 0;
    // The limit check and the insertion share one lock, so concurrent callers cannot push the
    // table past its limit. With 256 requests waiting the next one is refused; its id is used up,
    // which leaves a harmless gap.
    bool const full = inner_->pending.with([&](auto& pending) {
        id = inner_->next_request_id.fetch_add(1);
        if (pending.size() >= kMaxPendingRequests) return true;
        pending[id] = std::move(sender);
        return false;
    });
    if (full) return std::unexpected(ClientError::too_many_pending());
    // The request enters the table before it is queued, because the answer may arrive before this
    // call returns and would otherwise find no waiter.
    auto queued = queue(request_message(id, method, std::move(params)),
                        enqueue_deadline.value_or(std::chrono::steady_clock::now() + kEnqueueTimeLimit));
    if (!queued) {
        // The request was not queued, so its entry is withdrawn without a "$/cancelRequest".
        // Leaving it would take up one of the 256 places.
        inner_->pending.with([&](auto& pending) { pending.erase(id); });
        return std::unexpected(queued.error());
    }
    return std::pair{id, std::move(receiver)};
}

ClientResult<Json> LanguageServerClient::finish_request(std::int64_t id, PendingReceiver receiver,
                                                        std::chrono::nanoseconds time_limit) const {
    using Clock = std::chrono::steady_clock;
    // One reading of the clock serves both the test and the deadline. Comparing the limit with the
    // time left on the clock avoids the overflow that adding a huge limit to now would cause.
    auto const now = Clock::now();
    // A limit that does not fit the clock means no limit at all.
    bool const bounded = time_limit < std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now);
    auto outcome = bounded ? receiver.recv_until(now + std::chrono::duration_cast<Clock::duration>(time_limit))
                           : [&]() -> std::expected<PendingOutcome, ChannelError> {
        // Gives the unbounded wait the same result type as the bounded one; an empty value means
        // that the sender went away without an outcome.
        if (auto v = receiver.recv()) return std::move(*v);
        return std::unexpected(ChannelError::Closed);
    }();
    // On a timeout cancel() removes the table entry, so a late answer finds no waiter and is
    // dropped. If the answer took the entry just before, cancel() returns false and sends nothing,
    // but the caller still gets Timeout.
    if (!outcome) {
        if (outcome.error() != ChannelError::TimedOut) return std::unexpected(ClientError::closed());
        { PendingReceiver dropped = std::move(receiver); }
        (void)cancel(id);
        return std::unexpected(ClientError::timeout());
    }
    // A null result is a success as well: it arrives as a Json holding null, not as a failure.
    if (auto* result = std::get_if<Json>(&*outcome)) return std::move(*result);
    auto const& failure = std::get<PendingFailure>(*outcome);
    // Cancelled appears when another caller ended this id through cancel() while this one was
    // waiting.
    switch (failure.kind) {
    case PendingFailure::Kind::Cancelled: return std::unexpected(ClientError::cancelled());
    case PendingFailure::Kind::Rpc: return std::unexpected(ClientError::rpc(failure.code, failure.message));
    case PendingFailure::Kind::Closed: break;
    }
    return std::unexpected(ClientError::closed());
}

ClientResult<Json> LanguageServerClient::request_with_timeout(std::string const& method, Json params,
                                                              std::chrono::nanoseconds time_limit) const {
    // The time limit covers the wait for the answer and not the wait for room in the queue, which
    // has its own 5 s. With a limit of 30 s, a call can thus take about 35 s, plus up to 1.2 s to
    // queue the cancellation.
    auto begun = begin_request(method, std::move(params));
    if (!begun) return std::unexpected(begun.error());
    return finish_request(begun->first, std::move(begun->second), time_limit);
}

bool LanguageServerClient::cancel(std::int64_t id) const {
    // Whoever takes the sender out of the table under the lock ends the request. handle_incoming
    // does the same, so an answer and a cancellation that race cannot both send an outcome.
    auto sender = inner_->pending.with([&](auto& pending) -> std::optional<OneshotSender<PendingOutcome>> {
        auto it = pending.find(id);
        if (it == pending.end()) return std::nullopt;
        // The sender is moved out first, as erasing the entry destroys what is left in it.
        OneshotSender<PendingOutcome> taken = std::move(it->second);
        pending.erase(it);
        return taken;
    });
    if (!sender) return false;
    (void)sender->send(PendingFailure{PendingFailure::Kind::Cancelled, 0, {}});
    // The waiter has its outcome by now, so a full queue delays the cancelling caller but not the
    // waiting one.
    Json params = Json::object();
    params["id"] = id;
    (void)notify_until("$/cancelRequest", std::move(params), std::chrono::steady_clock::now() + kShutdownTimeLimit);
    // True says that the request was still waiting here; it does not say that the server was told.
    return true;
}

ClientResult<void> LanguageServerClient::notify(std::string const& method, Json params) const {
    return notify_until(method, std::move(params), std::chrono::steady_clock::now() + kEnqueueTimeLimit);
}

// Success means that the message is in the queue, not that it has been written. send_exit is the
// variant that waits for the writing.
ClientResult<void> LanguageServerClient::notify_until(std::string const& method, Json params,
                                                      std::chrono::steady_clock::time_point deadline) const {
    if (!inner_->open.load()) return std::unexpected(ClientError::closed());
    return queue(notification_message(method, std::move(params)), deadline);
}

ClientResult<void> LanguageServerClient::send_exit(std::chrono::steady_clock::time_point deadline) const {
    if (!inner_->open.load()) return std::unexpected(ClientError::closed());
    // The sender goes into the queue with "exit", and the writer reports through it.
    auto [sender, receiver] = oneshot<bool>();
    if (auto queued = queue(notification_message("exit", nullptr), deadline, std::move(sender)); !queued)
        return queued;
    // Queueing and writing share one deadline: if 400 ms of a 500 ms allowance went on finding
    // room, 100 ms remain here.
    auto written = receiver.recv_until(deadline);
    if (written) return {};
    if (written.error() == ChannelError::TimedOut) return std::unexpected(ClientError::timeout());
    // The sender was dropped without a report, so "exit" cannot be taken as written.
    return std::unexpected(ClientError::closed());
}

// ---- what the server writes -----------------------------------------------------

void LanguageServerClient::handle_incoming(Json message) const {
    if (!message.is_object()) {
        spdlog::debug("[language-service] ignored non-object JSON-RPC frame");
        return;
    }
    auto method = message.find("method");
    // A string "method" marks something the server started; a message without one is treated as an
    // answer to one of this client's requests.
    if (method != message.end() && method->is_string()) {
        std::string const name = method->get<std::string>();
        auto params_it = message.find("params");
        Json const params = params_it == message.end() ? Json(nullptr) : *params_it;
        // The presence of an "id" separates a request from a notification. The id is not parsed,
        // since the reply hands it back as it came.
        if (auto id = message.find("id"); id != message.end()) {
            (void)queue(server_request_answer(name, params, *id), std::chrono::steady_clock::now() + kEnqueueTimeLimit);
            return;
        }
        if (name == "textDocument/publishDiagnostics") {
            handle_publish_diagnostics(params);
        } else if (name == "window/logMessage" || name == "window/showMessage") {
            if (params.is_object())
                if (auto text = params.find("message"); text != params.end() && text->is_string())
                    spdlog::debug("[language-service:{}] {}", inner_->server_id, text->get<std::string>());
        }
        // Notifications with other names are dropped without a log line.
        return;
    }

    auto id_it = message.find("id");
    if (id_it == message.end()) return;
    // Ids sent out are integers, but a server may return one as a string: "12" finds request 12.
    auto id = rpc_numeric_id(*id_it);
    if (!id) return;
    PendingOutcome outcome;
    // An "error" member takes precedence over a "result" in the same answer.
    if (auto error = message.find("error"); error != message.end()) {
        // These defaults hold for whatever part of the error is missing or of the wrong type, so a
        // bare string as the error still ends the request.
        PendingFailure failure{PendingFailure::Kind::Rpc, kInternalErrorCode, "unknown language server error"};
        if (error->is_object()) {
            if (auto code = error->find("code"); code != error->end())
                if (auto value = json_i64(*code)) failure.code = *value;
            if (auto text = error->find("message"); text != error->end() && text->is_string())
                failure.message = text->get<std::string>();
        }
        outcome = std::move(failure);
    } else {
        auto result = message.find("result");
        // An answer with neither member counts as a null result, so the waiter is released and
        // does not run into its time limit.
        outcome = result == message.end() ? Json(nullptr) : std::move(*result);
    }
    // An unknown id is ignored; this is the normal end of an answer that comes after its request
    // timed out or was cancelled. The outcome is sent after the lock is released.
    auto sender = inner_->pending.with([&](auto& pending) -> std::optional<OneshotSender<PendingOutcome>> {
        auto it = pending.find(*id);
        if (it == pending.end()) return std::nullopt;
        OneshotSender<PendingOutcome> taken = std::move(it->second);
        pending.erase(it);
        return taken;
    });
    if (sender) (void)sender->send(std::move(outcome));
}

Json LanguageServerClient::server_request_answer(std::string const& method, Json const& params, Json const& id) const {
    Json reply = Json::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = id;
    // Fills in the shared reply, which already carries the id, and returns a copy of it.
    auto error = [&](std::int64_t code, std::string text) {
        Json e = Json::object();
        e["code"] = code;
        e["message"] = std::move(text);
        reply["error"] = std::move(e);
        return reply;
    };
    if (method == "workspace/configuration") {
        // The server matches values to its items by position, so the array has one null per item:
        // three items give [null, null, null], and missing items give an empty array.
        Json items = Json::array();
        if (params.is_object())
            if (auto it = params.find("items"); it != params.end() && it->is_array())
                for (std::size_t i = 0; i < it->size(); ++i) items.push_back(nullptr);
        reply["result"] = std::move(items);
        return reply;
    }
    if (method == "workspace/workspaceFolders") {
        auto uri = approval::path_to_file_url(inner_->workspace, /*directory=*/true);
        if (!uri) return error(kMethodNotFoundCode, "Unsupported server request: " + method);
        Json folder = Json::object();
        folder["uri"] = *uri;
        folder["name"] = workspace_name();
        reply["result"] = Json::array({std::move(folder)});
        return reply;
    }
    if (method == "workspace/applyEdit") {
        // The refusal is a regular result with "applied" false, not a JSON-RPC error, so the
        // server learns that the edit was understood but not made.
        Json refused = Json::object();
        refused["applied"] = false;
        refused["failureReason"] = "Ravelthorn does not permit server-initiated workspace edits";
        reply["result"] = std::move(refused);
        return reply;
    }
    if (method == "client/registerCapability" || method == "client/unregisterCapability" ||
        method == "window/workDoneProgress/create") {
        // Null acknowledges the request; the registration or progress token is not stored.
        reply["result"] = nullptr;
        return reply;
    }
    return error(kMethodNotFoundCode, "Unsupported server request: " + method);
}

void LanguageServerClient::handle_publish_diagnostics(Json const& params) const {
    if (!params.is_object()) return;
    auto uri_it = params.find("uri");
    if (uri_it == params.end() || !uri_it->is_string()) return;
    std::string const uri = uri_it->get<std::string>();
    // Stays empty when the version is missing or not an integer, and then the publication cannot
    // count as stale.
    std::optional<std::int64_t> version;
    if (auto v = params.find("version"); v != params.end()) version = json_i64(*v);
    std::vector<Json> diagnostics;
    if (auto list = params.find("diagnostics"); list != params.end() && list->is_array()) {
        // Keeps the first 2000 in the server's order and cuts the rest, which bounds both the
        // cache entry and the events sent.
        std::size_t const n = std::min(list->size(), kMaxDiagnosticsPerPublication);
        diagnostics.assign(list->begin(), list->begin() + static_cast<std::ptrdiff_t>(n));
    }
    std::optional<std::string> relative_path = relative_path_from_uri(uri);

    std::string language_id;
    std::vector<std::string> receivers;
    bool stale = false;
    // Copies what is needed out of the table, so that the events below are sent without holding
    // its lock.
    bool const opened = inner_->documents.with([&](auto& documents) {
        auto it = documents.find(uri);
        if (it == documents.end()) return false;
        language_id = it->second.language_id;
        receivers.assign(it->second.session_ids.begin(), it->second.session_ids.end());
        // With the document at version 5, a publication for version 3 is stale; one for version 5
        // or later is kept.
        stale = version && *version < it->second.version;
        return true;
    });
    // A stale publication describes text that has since been replaced, so it neither overwrites
    // the cache nor reaches a session.
    if (stale) return;
    if (!opened) {
        // A document nobody opened (the server analysed it on its own): every
        // session of the client hears about it.
        inner_->sessions.with([&](auto const& sessions) {
            // The containers are sorted, so the choice is repeatable: the first session id that
            // has a language supplies its first one. Sessions a: {cpp, c} and b: {rust} give "c".
            for (auto const& [session_id, languages] : sessions) {
                if (language_id.empty() && !languages.empty()) language_id = *languages.begin();
                receivers.push_back(session_id);
            }
        });
        if (language_id.empty()) language_id = inner_->server_id;
    }
    // An empty list is stored as well and replaces the former one, which is how a server clears
    // its findings. The cache is updated before the events go out.
    inner_->diagnostics.with([&](auto& cache) {
        cache.insert(uri, CachedDiagnostics{language_id, relative_path, version, diagnostics});
    });
    for (auto const& receiver : receivers)
        emit_diagnostics(receiver, language_id, uri, relative_path, version, diagnostics);
}

void LanguageServerClient::emit_diagnostics(std::string const& session_id, std::string const& language_id,
                                            std::string const& uri, std::optional<std::string> const& relative_path,
                                            std::optional<std::int64_t> version,
                                            std::vector<Json> const& diagnostics) const {
    // The URI shown depends on the session, so it is built per receiver. A document outside the
    // workspace has no relative path and keeps the server's URI.
    std::optional<std::string> shown;
    if (relative_path) shown = monaco_uri(session_id, *relative_path);
    inner_->events.emit_diagnostics(LanguageServiceDiagnostics{session_id, language_id, inner_->workspace_path,
                                                               inner_->server_id, shown.value_or(uri), relative_path,
                                                               version, diagnostics});
}

std::optional<CachedDiagnostics> LanguageServerClient::cached_diagnostics(std::string const& uri) const {
    // The entry is copied while the lock is held, because another publication may replace or evict
    // it right after.
    return inner_->diagnostics.with([&](auto const& cache) -> std::optional<CachedDiagnostics> {
        if (auto const* entry = cache.find(uri)) return *entry;
        return std::nullopt;
    });
}

std::optional<std::string> LanguageServerClient::relative_path_from_uri(std::string_view uri) const {
    // The namespace is needed: inside the class the plain name would find this one-argument method
    // and not the free function.
    return language_services::relative_path_from_uri(uri, inner_->workspace);
}

// ---- documents --------------------------------------------------------------------

void LanguageServerClient::add_session(std::string const& session_id, std::string const& language_id) const {
    // Adding the same pair again changes nothing; a session gathers its languages until
    // close_session_documents removes it.
    inner_->sessions.with([&](auto& sessions) { sessions[session_id].insert(language_id); });
}

ClientResult<void> LanguageServerClient::open_document(std::string const& session_id, std::string const& uri,
                                                       std::string const& language_id, std::int64_t version,
                                                       std::string const& text) const {
    add_session(session_id, language_id);
    // Looking up and recording happen under one lock, so of two sessions opening the same URI one
    // creates the entry and the other takes the change branch.
    auto [method, params] = inner_->documents.with([&](auto& documents) -> std::pair<std::string, Json> {
        if (auto it = documents.find(uri); it != documents.end()) {
            OpenDocument& document = it->second;
            document.session_ids.insert(session_id);
            // The protocol allows one open per document, so a further open is sent as a change
            // with the new text. Its version must rise even if the second editor starts again at
            // 1: held 7, requested 1, sent 8.
            document.version = next_version(document.version, version);
            document.language_id = language_id;
            return {"textDocument/didChange", did_change_params(uri, document.version, text)};
        }
        // A first version of zero or below is raised to 1.
        std::int64_t const first = std::max<std::int64_t>(version, 1);
        documents.emplace(uri, OpenDocument{language_id, {session_id}, first});
        Json item = Json::object();
        item["uri"] = uri;
        item["languageId"] = language_id;
        item["version"] = first;
        item["text"] = text;
        Json params = Json::object();
        params["textDocument"] = std::move(item);
        return {"textDocument/didOpen", std::move(params)};
    });
    return notify(method, std::move(params));
}

ClientResult<void> LanguageServerClient::change_document(std::string const& session_id, std::string const& uri,
                                                         std::string const& language_id, std::int64_t version,
                                                         std::string const& text) const {
    auto params = inner_->documents.with([&](auto& documents) -> std::optional<Json> {
        auto it = documents.find(uri);
        if (it == documents.end()) return std::nullopt;
        OpenDocument& document = it->second;
        // A change also makes the session a holder, so the document stays open until this session
        // closes it too.
        document.session_ids.insert(session_id);
        document.language_id = language_id;
        document.version = next_version(document.version, version);
        return did_change_params(uri, document.version, text);
    });
    // A change for a document the server does not hold opens it.
    if (!params) return open_document(session_id, uri, language_id, version, text);
    return notify("textDocument/didChange", std::move(*params));
}

ClientResult<void> LanguageServerClient::close_document(std::string const& session_id, std::string const& uri) const {
    bool const removed = inner_->documents.with([&](auto& documents) {
        auto it = documents.find(uri);
        if (it == documents.end()) return false;
        it->second.session_ids.erase(session_id);
        // With sessions A and B holding the document, A's close sends nothing and B's close
        // removes the entry and notifies the server.
        if (!it->second.session_ids.empty()) return false;
        documents.erase(it);
        return true;
    });
    // An unknown URI or one still held by others is a success, so closing twice does no harm.
    if (!removed) return {};
    // The findings go with the document, so a later look-up does not return results for closed
    // text.
    inner_->diagnostics.with([&](auto& cache) { cache.remove(uri); });
    return notify("textDocument/didClose", text_document_identifier(uri));
}

void LanguageServerClient::close_session_documents(std::string const& session_id) const {
    auto closed = inner_->documents.with([&](auto& documents) {
        // The URIs are collected first and notified after the lock is released, since queueing may
        // block.
        std::vector<std::string> uris;
        for (auto it = documents.begin(); it != documents.end();) {
            it->second.session_ids.erase(session_id);
            if (it->second.session_ids.empty()) {
                uris.push_back(it->first);
                // erase returns the next iterator; incrementing the erased one would be invalid.
                it = documents.erase(it);
            } else {
                ++it;
            }
        }
        return uris;
    });
    // From here on the session no longer receives publications for documents that nobody opened.
    inner_->sessions.with([&](auto& sessions) { sessions.erase(session_id); });
    // One failed notification does not stop the others. The time limit applies per URI, so with a
    // full queue ten documents can take up to 12 s.
    for (auto const& uri : closed) {
        inner_->diagnostics.with([&](auto& cache) { cache.remove(uri); });
        (void)notify_until("textDocument/didClose", text_document_identifier(uri),
                           std::chrono::steady_clock::now() + kShutdownTimeLimit);
    }
}

// Counts URIs, not holders: a document shared by three sessions counts once.
std::size_t LanguageServerClient::open_document_count() const {
    return inner_->documents.with([](auto const& documents) { return documents.size(); });
}

}  // namespace ravel::language_services
