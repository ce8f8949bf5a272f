/*
 * Implements the board synchronisation interface by passing each call on to a function of this
 * namespace, converting where the two sides differ. The interface carries a task's media as lists
 * of strings, while the local calls use a pair of JSON array texts, images first. Two helpers
 * translate between these forms. The object keeps no state apart from a reference to the services.
 */
#include "task_board_sync/shared_board/board_synchronisation.h"

#include "json/json.h"
#include "storage/project_task_store.h"
#include "task_board_sync/local_mutation.h"
#include "task_board_sync/shared_board/inbox.h"
#include "task_board_sync/shared_board/shared_task_save.h"
#include "task_collaboration/collaboration_services.h"

namespace ravel::task_board_sync {

namespace {

using task_collaboration::BoardTaskMedia;
using task_collaboration::TaskMedia;

// Text that does not parse or is not an array gives an empty list instead of an error, and items
// that are not strings are dropped: ["a", 3, "b"] gives a and b.
std::vector<std::string> string_list(std::string const& text) {
    std::vector<std::string> out;
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_array()) return out;
    for (auto const& item : *parsed)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

std::string list_text(std::vector<std::string> const& items) {
    Json out = Json::array();
    for (auto const& item : items) out.push_back(item);
    return dump_json(out);
}

// The calls inside spell out task_board_sync:: because the methods share their names with the
// functions they call; unqualified, the name would find the method itself.
class ServiceBoardSynchronisation final : public task_collaboration::BoardSynchronisation {
public:
    explicit ServiceBoardSynchronisation(task_collaboration::TaskCollaborationServices& services) : services_(services) {}

    Outcome<void> synchronize_ravelthorn_cloud_task_share_until_quiescent(std::string const& shared_project_id) override {
        return task_board_sync::synchronize_ravelthorn_cloud_task_share_until_quiescent(services_, shared_project_id);
    }
    Outcome<BoardTaskMedia> v2_task_media_for_board(std::string const& board_path) override {
        auto media = task_board_sync::v2_task_media_for_board(*services_.database, board_path);
        if (!media) return std::unexpected(media.error());
        BoardTaskMedia out;
        // The first text holds the images and the second the attachments; the order within each
        // list is kept, as it is the display order.
        for (auto const& [id, texts] : *media) out[id] = TaskMedia{string_list(texts.first), string_list(texts.second)};
        return out;
    }
    // The value of a successful save is dropped, so the caller learns only whether the call
    // failed.
    Outcome<void> save_shared_project_task_v2_if_managed(ProjectTask const& task, std::int64_t now) override {
        auto saved = task_board_sync::save_shared_project_task_v2_if_managed(services_, task, now);
        if (!saved) return std::unexpected(saved.error());
        return {};
    }
    Outcome<task_sync::TaskSyncV2BoardState> decode_local_reconstruction_state_v2(
        TaskSyncReconstructionState const& state, std::string const& device_id) override {
        return task_board_sync::decode_local_reconstruction_state_v2(state, device_id);
    }
    Outcome<std::vector<ProjectTask>> project_tasks_from_reconstructed_state_v2(task_sync::TaskSyncV2BoardState const& board,
                                                                                std::string const& board_path,
                                                                                BoardTaskMedia const& media) override {
        LocalTaskMedia local;
        // An empty list becomes [] and not an empty text, so both halves of the pair stay JSON
        // arrays.
        for (auto const& [id, m] : media) local[id] = {list_text(m.images), list_text(m.files)};
        return task_board_sync::project_tasks_from_reconstructed_state_v2(board, board_path, local);
    }
    Outcome<std::vector<PreparedTaskSyncV2Asset>> prepare_task_sync_v2_assets(crypto::Key32 const& epoch_key,
                                                                              SharedTaskBoard const& binding,
                                                                              std::string const& task_id,
                                                                              TaskMedia const& media) override {
        return task_board_sync::prepare_task_sync_v2_assets(epoch_key, binding, task_id, media.images, media.files);
    }

private:
    // Not owned: the services must outlive this object.
    task_collaboration::TaskCollaborationServices& services_;
};

}  // namespace

std::unique_ptr<task_collaboration::BoardSynchronisation> make_board_synchronisation(
    task_collaboration::TaskCollaborationServices& services) {
    return std::make_unique<ServiceBoardSynchronisation>(services);
}

}  // namespace ravel::task_board_sync
