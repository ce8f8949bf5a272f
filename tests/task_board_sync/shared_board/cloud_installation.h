// One installation of the application per account against the shared
// task-share service, in this process: own data folder, database, key store
// and cloud session, with the real board synchronisation installed.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_cli/fake_cli_support.h"
#include "storage/project_task_store.h"
#include "task_board_sync/shared_board/board_synchronisation.h"
#include "task_board_sync/shared_board/editor_bootstrap.h"
#include "task_board_sync/shared_board/inbox.h"
#include "task_board_sync/shared_board/shared_task_save.h"
#include "task_board_sync/shared_board/task_share_cloud.h"
#include "task_collaboration/collaboration_services.h"
#include "task_collaboration/device_registration.h"
#include "task_collaboration/key_distribution.h"
#include "task_collaboration/key_requests.h"
#include "task_collaboration/member_removal.h"
#include "task_collaboration/share_creation.h"
#include "task_collaboration/share_fixture.h"

namespace ravel::task_board_sync::testing {

/// One installation of the application signed in to its own account against
/// the shared service, with the real board synchronisation installed.
struct CloudInstallation : task_collaboration::testing::ShareFixture {
    std::string account_id;

    CloudInstallation(TaskShareCloud& service, std::string account, std::string const& name)
        : account_id(std::move(account)) {
        service.add_account(account_id, name);
        cloud.api_base = service.http.base();
        cloud.store_session("refresh-" + account_id, cloud::testing::account_json(account_id, name));
        services->sync = make_board_synchronisation(*services);
    }
    /// Runs f with this installation's application data folder (where its
    /// attachment cache lives) as the process's, as its own process would.
    template <class F>
    auto in_own_folder(F&& f) {
        test::ScopedEnv env;
        env.set("RAVELTHORN_APP_DATA_DIR", (dir / "app-data").string());
        return f();
    }
    /// Stores the tasks on the local board at path and shares it; the share id.
    std::string share(std::string const& path, std::vector<ProjectTask> const& tasks) {
        for (auto const& t : tasks) EXPECT_TRUE(upsert_project_task(*db, t));
        auto created = publish(path);
        EXPECT_TRUE(created) << created.error();
        return created ? created->shared_project_id : std::string();
    }
    /// The share command on the local board at path: creates its share, or
    /// publishes the board already shared.
    task_collaboration::Outcome<SharedTaskBoard> publish(std::string const& path) {
        return in_own_folder([&] { return task_collaboration::create_ravelthorn_cloud_task_share(*services, path); });
    }
    task_collaboration::Outcome<void> sync(std::string const& share) {
        return in_own_folder([&] { return synchronize_ravelthorn_cloud_task_share_until_quiescent(*services, share); });
    }
    task_collaboration::Outcome<CloudTaskShareInboxSyncReceipt> pull(std::string const& share) {
        return in_own_folder([&] { return sync_ravelthorn_cloud_task_share_inbox(*services, share); });
    }
    task_collaboration::Outcome<SharedTaskBoard> bootstrap(std::string const& share) {
        return in_own_folder([&] { return bootstrap_ravelthorn_cloud_task_share_editor(*services, share); });
    }
    /// The owner removes the member with a key rotation.
    task_collaboration::Outcome<task_collaboration::CloudTaskShareMemberRemoval> remove(std::string const& share,
                                                                                        std::string const& member) {
        return in_own_folder([&] {
            return task_collaboration::remove_ravelthorn_cloud_task_share_v2_member(context(), boards(), *services->sync,
                                                                                   share, member);
        });
    }
    /// This desktop's task-sync device id, registered on first use.
    std::string device() {
        auto id = task_collaboration::register_ravelthorn_cloud_task_sync_device(context());
        EXPECT_TRUE(id) << id.error();
        return id.value_or("");
    }
    std::vector<ProjectTask> tasks(std::string const& path) { return list_project_tasks(*db, path).value(); }
    /// Saves an edit of a shared board's task the way the task commands do.
    void save_edit(ProjectTask task) {
        task.updated_at += 1;
        auto saved = in_own_folder([&] { return save_shared_project_task_v2_if_managed(*services, task, task.updated_at); });
        ASSERT_TRUE(saved) << saved.error();
        ASSERT_TRUE(saved->has_value()) << "the board is managed";
    }
    /// The task with that id on the board at path.
    ProjectTask task(std::string const& path, std::string const& id) {
        for (auto& t : tasks(path))
            if (t.id == id) return t;
        ADD_FAILURE() << "no task " << id << " on " << path;
        return {};
    }
};

/// The titles of tasks, in their order.
inline std::vector<std::string> titles(std::vector<ProjectTask> const& tasks) {
    std::vector<std::string> out;
    for (auto const& t : tasks) out.push_back(t.title);
    return out;
}

/// The editor's account joins the owner's share: it asks for the board key,
/// the owner's device sends it, and the editor opens the board; its binding.
inline SharedTaskBoard join_as_editor(TaskShareCloud& service, CloudInstallation& owner, CloudInstallation& editor,
                                      std::string const& share) {
    editor.device();
    service.add_editor(share, editor.account_id);
    auto asked = task_collaboration::request_ravelthorn_cloud_task_share_key(editor.context(), share);
    EXPECT_TRUE(asked) << asked.error();
    auto sent = task_collaboration::complete_ravelthorn_cloud_task_share_pending_connections(owner.context(),
                                                                                            owner.boards(), share);
    EXPECT_TRUE(sent) << sent.error();
    auto opened = editor.bootstrap(share);
    EXPECT_TRUE(opened) << opened.error();
    return opened.value_or(SharedTaskBoard{});
}

}  // namespace ravel::task_board_sync::testing
