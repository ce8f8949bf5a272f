/*
 * Keeps what must be remembered between separate messages of one Codex thread: its id, the running
 * turn, requests waiting for an answer, child agents, streamed item text and announced file paths.
 * Notifications fill these maps, and later events or approvals read them or take entries out.
 * Lookups hand back copies or moved-out values, so callers hold nothing that depends on a lock.
 * The take methods find and erase under one lock, which lets a single caller win an entry. At the
 * end stands the parser that turns a fileChange item into the path list stored here.
 */
#include "agents/codex/thread_state.h"

#include <algorithm>

#include <fmt/format.h>

#include "agents/codex/json_members.h"
#include "core/text.h"

namespace ravel::agents::codex {

std::optional<std::string> ThreadState::thread_id() { return *thread_id_.lock(); }

void ThreadState::set_thread_id(std::string thread_id) { *thread_id_.lock() = std::move(thread_id); }

// Test and store happen under one guard, so of two racing callers the first sets the id and both
// get it back. Claiming "a" and then "b" returns "a" twice.
std::string ThreadState::claim_thread_id(std::string const& thread_id) {
    auto guard = thread_id_.lock();
    if (!guard->has_value()) *guard = thread_id;
    return **guard;
}

std::optional<std::string> ThreadState::current_turn() { return current_turn_.lock()->current; }

void ThreadState::set_current_turn(std::optional<std::string> turn) { current_turn_.lock()->current = std::move(turn); }

// Covers a completion that arrives before the reply. After complete_turn("t1"), a late call with
// "t1" changes nothing, while "t2" becomes current. Only the latest completed turn is remembered.
void ThreadState::note_turn_accepted(std::string const& turn) {
    auto slot = current_turn_.lock();
    if (slot->last_completed != turn) slot->current = turn;
}

// Clears the current turn whichever id is given. Without an id the previous last_completed stays,
// so a late acceptance of the unnamed turn would not be recognised.
void ThreadState::complete_turn(std::optional<std::string> const& turn) {
    auto slot = current_turn_.lock();
    slot->current.reset();
    if (turn) slot->last_completed = *turn;
}

std::optional<Json> ThreadState::start_params() { return *start_params_.lock(); }

void ThreadState::set_start_params(Json params) { *start_params_.lock() = std::move(params); }

// The turn lock is released before the children are locked, so the answer is not one snapshot of
// both. With no children registered, the result depends on the turn alone.
bool ThreadState::is_process_idle() {
    if (current_turn_.lock()->current.has_value()) return false;
    auto children = child_agents_.lock();
    return std::all_of(children->begin(), children->end(),
                       [](auto const& entry) { return entry.second.terminal_status.has_value(); });
}

// A second registration under the same id replaces the first.
void ThreadState::register_server_request(std::string const& request_id, ServerRequestKind kind) {
    (*server_requests.lock())[request_id] = std::move(kind);
}

std::optional<ServerRequestKind> ThreadState::take_server_request(std::string const& request_id) {
    auto requests = server_requests.lock();
    auto it = requests->find(request_id);
    if (it == requests->end()) return std::nullopt;
    // Moved out before the erase, which destroys the map's entry.
    ServerRequestKind kind = std::move(it->second);
    requests->erase(it);
    return kind;
}

void ThreadState::register_child_agent(std::string const& child_thread_id, std::string owner) {
    (*child_agents_.lock())[child_thread_id] = ChildAgentState{std::move(owner), std::nullopt};
}

// The first terminal status wins. True comes back only from the call that stored it, so a caller
// can act once per child even if the end is reported twice; an unknown child gives false.
bool ThreadState::mark_child_terminal(std::string const& child_thread_id, std::string status) {
    auto children = child_agents_.lock();
    auto it = children->find(child_thread_id);
    if (it == children->end() || it->second.terminal_status) return false;
    it->second.terminal_status = std::move(status);
    return true;
}

std::optional<ChildAgentState> ThreadState::child_agent(std::string const& child_thread_id) {
    auto children = child_agents_.lock();
    auto it = children->find(child_thread_id);
    if (it == children->end()) return std::nullopt;
    return it->second;
}

// Text may arrive for an item that was never opened. The buffer created then has no item, so
// started_item still returns none for it.
void ThreadState::append_item_text(std::string const& item_id, std::string_view text) {
    (*item_buffers_.lock())[item_id].text.append(text);
}

std::optional<ItemBuffer> ThreadState::item_buffer(std::string const& item_id) {
    auto buffers = item_buffers_.lock();
    auto it = buffers->find(item_id);
    if (it == buffers->end()) return std::nullopt;
    return it->second;
}

// Replaces an existing buffer, so text appended before the start is dropped.
void ThreadState::open_item_buffer(std::string const& item_id, Json item) {
    (*item_buffers_.lock())[item_id] = ItemBuffer{std::string(), std::move(item), false};
}

std::optional<ItemBuffer> ThreadState::take_item_buffer(std::string const& item_id) {
    auto buffers = item_buffers_.lock();
    auto it = buffers->find(item_id);
    if (it == buffers->end()) return std::nullopt;
    ItemBuffer buffer = std::move(it->second);
    buffers->erase(it);
    return buffer;
}

// None covers both a missing buffer and one that only text created. The buffer stays in place,
// unlike with take_item_buffer.
std::optional<Json> ThreadState::started_item(std::string const& item_id) {
    auto buffers = item_buffers_.lock();
    auto it = buffers->find(item_id);
    if (it == buffers->end()) return std::nullopt;
    return it->second.item;
}

// Entries are keyed by thread id and item id together, so equal item ids in two threads do not
// collide. Notifications lacking either id are ignored.
void ThreadState::observe_file_change_notification(std::string const& method, Json const& params) {
    if (method == "turn/completed") {
        auto thread = string_member(params, "threadId");
        if (!thread) return;
        file_change_paths_.with([&](auto& map) {
            // Drops what items of this thread left behind when they had neither a completion nor
            // an approval; other threads keep their entries.
            std::erase_if(map, [&](auto const& entry) { return entry.first.first == *thread; });
        });
        return;
    }
    bool const started = method == "item/started";
    if (!started && method != "item/completed") return;
    // Falls back to params itself when there is no "item" member.
    Json const* item = &params;
    if (params.is_object()) {
        if (auto it = params.find("item"); it != params.end()) item = &*it;
    }
    if (string_member(*item, "type") != "fileChange") return;
    auto thread = string_member(params, "threadId");
    auto item_id = string_member(*item, "id");
    if (!thread || !item_id) return;
    auto key = std::make_pair(*thread, *item_id);
    if (started) {
        // Parsed before the lock is taken. A parse error is stored like a path list, so the later
        // approval reports the actual fault instead of a missing start. A repeated start
        // overwrites the earlier entry.
        FileChangePaths paths = file_change_paths_from_item(*item);
        file_change_paths_.with([&](auto& map) { map.insert_or_assign(std::move(key), std::move(paths)); });
    } else {
        file_change_paths_.with([&](auto& map) { map.erase(key); });
    }
}

// Consumes the entry even when it holds an error, so a second request for the same item gets the
// "no preceding" text.
FileChangePaths ThreadState::take_file_change_approval_paths(std::string const& thread_id,
                                                             std::string const& item_id) {
    if (thread_id.empty() || item_id.empty())
        return std::unexpected(std::string("file-change approval is missing threadId or itemId"));
    // The outer optional separates "nothing recorded" from a recorded parse error, which is itself
    // a FileChangePaths.
    auto taken = file_change_paths_.with([&](auto& map) -> std::optional<FileChangePaths> {
        auto it = map.find(std::make_pair(thread_id, item_id));
        if (it == map.end()) return std::nullopt;
        FileChangePaths paths = std::move(it->second);
        map.erase(it);
        return paths;
    });
    if (!taken)
        return std::unexpected(
            fmt::format("no preceding fileChange item/started for thread `{}` item `{}`", thread_id, item_id));
    return std::move(*taken);
}

// All or nothing: the first fault ends the parse and the paths gathered so far are discarded. The
// index in the texts is the zero-based position in "changes".
FileChangePaths file_change_paths_from_item(Json const& item) {
    auto changes = item.is_object() ? item.find("changes") : item.end();
    if (!item.is_object() || changes == item.end() || !changes->is_array())
        return std::unexpected(std::string("fileChange item has no changes array"));
    // An empty array is a fault, so a successful result holds at least one path.
    if (changes->empty()) return std::unexpected(std::string("fileChange item has an empty changes array"));
    std::vector<std::string> paths;
    std::size_t index = 0;
    for (auto const& change : *changes) {
        if (!change.is_object()) return std::unexpected(fmt::format("fileChange changes[{}] is not an object", index));
        auto path = string_member(change, "path");
        if (!path) return std::unexpected(fmt::format("fileChange changes[{}].path is not a string", index));
        if (trim(*path).empty()) return std::unexpected(fmt::format("fileChange changes[{}].path is blank", index));
        auto kind = change.find("kind");
        if (kind == change.end() || !kind->is_object())
            return std::unexpected(fmt::format("fileChange changes[{}].kind is not an object", index));
        auto type = string_member(*kind, "type");
        if (!type) return std::unexpected(fmt::format("fileChange changes[{}].kind.type is not a string", index));
        // Unknown kinds are refused because their effect on other paths cannot be told.
        if (*type != "add" && *type != "delete" && *type != "update")
            return std::unexpected(fmt::format("fileChange changes[{}] has unknown kind `{}`", index, *type));
        paths.push_back(*path);
        // Only an update can carry a move; a move_path on an add or delete is not looked at. A
        // null one means no move.
        if (*type == "update") {
            auto move = kind->find("move_path");
            if (move != kind->end() && !move->is_null()) {
                if (!move->is_string())
                    return std::unexpected(fmt::format("fileChange changes[{}].kind.move_path is not a string", index));
                std::string destination = move->get<std::string>();
                if (trim(destination).empty())
                    return std::unexpected(fmt::format("fileChange changes[{}].kind.move_path is blank", index));
                paths.push_back(std::move(destination));
            }
        }
        ++index;
    }
    // Sorted first so that std::unique sees equal paths side by side. An update of "a" moved to
    // "b" plus an add of "b" gives a, b.
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

}  // namespace ravel::agents::codex
