// Two installations with their own accounts against one service: the owner
// shares a local board and publishes it again with an edit still queued and
// a file the board had only locally; an approved editor receives the board
// key, opens the board from its sealed snapshot with the image and the file,
// edits it, and the owner's next synchronisation shows the edit.
#include <gtest/gtest.h>

#include "storage/project_task_store.h"
#include "task_board_sync/shared_board/cloud_installation.h"
#include "task_board_sync/shared_board/inbox.h"
#include "task_collaboration/share_creation.h"

namespace ravel::task_board_sync {
namespace {

using namespace testing;

constexpr char kPublisherAccount[] = "0a0a0a0a-0000-4000-8000-00000000000a";
constexpr char kReaderAccount[] = "0b0b0b0b-0000-4000-8000-00000000000b";
constexpr char kLocalBoard[] = "/srv/launch";
constexpr char kBriefTask[] = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr char kVenueTask[] = "aaaaaaaa-0000-4000-8000-000000000002";
// A 1x1 PNG.
constexpr char kTinyPng[] =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

TEST(SharePublishing, AnApprovedEditorOpensThePublishedBoardAndTheOwnerSeesItsEdit) {
    TaskShareCloud service;
    CloudInstallation owner(service, kPublisherAccount, "Ada");
    CloudInstallation editor(service, kReaderAccount, "Grace");

    auto brief = task_collaboration::testing::shareable_task(kBriefTask, kLocalBoard, 0);
    brief.title = "Write the brief";
    brief.images = std::string("[\"") + kTinyPng + "\"]";
    auto venue = task_collaboration::testing::shareable_task(kVenueTask, kLocalBoard, 1);
    venue.title = "Book the venue";
    auto const share = owner.share(kLocalBoard, {brief, venue});
    EXPECT_EQ(service.only_share(), share);

    // An edit queued on the owner's board, and a file the board has only
    // locally; then the board is published again: no second share, the file
    // is encrypted and uploaded, and both changes go up with the publishing.
    auto edited = owner.task(kLocalBoard, kVenueTask);
    edited.title = "Book the hall";
    owner.save_edit(edited);
    auto const quote = owner.dir / "quote.txt";
    test::write_text(quote, "Hall for 80 people, 1,200 EUR");
    auto with_file = owner.task(kLocalBoard, kVenueTask);
    with_file.attachments = dump_json(Json::array({quote.string()}));
    ASSERT_TRUE(upsert_project_task(*owner.db, with_file));
    EXPECT_EQ(service.log_size(share), 0u);
    auto published = owner.publish(kLocalBoard);
    ASSERT_TRUE(published) << published.error();
    EXPECT_EQ(published->shared_project_id, share);
    auto creations = 0;
    for (auto const& r : service.requests()) creations += r.path == "/v1/task-shares/v2";
    EXPECT_EQ(creations, 1);
    EXPECT_EQ(service.requests("POST", "/v2/assets/").size(), 2u) << "one chunk and the finalize of the file";
    EXPECT_EQ(service.log_size(share), 2u);
    EXPECT_TRUE(list_pending_task_sync_outbox(*owner.db, share, 10)->empty());
    // The task now names the file as the board shares it: its copy in this
    // installation's attachment cache.
    auto const attached = Json::parse(owner.task(kLocalBoard, kVenueTask).attachments);
    ASSERT_EQ(attached.size(), 1u);
    auto const copy = std::filesystem::path(attached[0].get<std::string>());
    EXPECT_EQ(copy.filename(), "quote.txt");
    EXPECT_TRUE(copy.string().starts_with((owner.dir / "app-data").string())) << copy;
    EXPECT_EQ(test::read_text(copy), "Hall for 80 people, 1,200 EUR");

    // The editor joins, asks for the board key, the owner sends it.
    editor.device();
    service.add_editor(share, kReaderAccount);
    auto asked = task_collaboration::request_ravelthorn_cloud_task_share_key(editor.context(), share);
    ASSERT_TRUE(asked) << asked.error();
    EXPECT_EQ(asked->state, "verification_pending");
    EXPECT_EQ(editor.bootstrap(share).error(),
              "This task board is not yet approved for encrypted editor bootstrap.");
    auto sent = task_collaboration::complete_ravelthorn_cloud_task_share_pending_connections(owner.context(),
                                                                                            owner.boards(), share);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(*sent, 1u);

    auto opened = editor.bootstrap(share);
    ASSERT_TRUE(opened) << opened.error();
    auto const editor_path = opened->board_path;
    EXPECT_EQ(editor_path, "shared-board:" + share);
    EXPECT_EQ(opened->role, "editor");
    EXPECT_EQ(opened->last_server_sequence, 2);
    EXPECT_EQ(titles(editor.tasks(editor_path)), (std::vector<std::string>{"Write the brief", "Book the hall"}));
    // The owner's image and file arrived decrypted.
    EXPECT_EQ(editor.task(editor_path, kBriefTask).images, brief.images);
    auto const received = Json::parse(editor.task(editor_path, kVenueTask).attachments);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0].get<std::string>().starts_with((editor.dir / "app-data").string()));
    EXPECT_EQ(test::read_text(received[0].get<std::string>()), "Hall for 80 people, 1,200 EUR");

    // The editor finishes the brief; the owner's board shows it after a sync.
    auto done = editor.task(editor_path, kBriefTask);
    done.status = "done";
    done.completion_note = "Sent to the client";
    editor.save_edit(done);
    ASSERT_TRUE(editor.sync(share));
    EXPECT_EQ(service.log_size(share), 3u);
    auto synced = owner.sync(share);
    ASSERT_TRUE(synced) << synced.error();
    auto seen = owner.task(kLocalBoard, kBriefTask);
    EXPECT_EQ(seen.status, "done");
    EXPECT_EQ(seen.completion_note, "Sent to the client");
    EXPECT_EQ(seen.images, brief.images) << "the owner's own image stays with the task";
    EXPECT_EQ(titles(owner.tasks(kLocalBoard)), titles(editor.tasks(editor_path)));
    for (auto* side : {&owner, &editor}) {
        auto cursor = task_sync_cursor(*side->db, share).value();
        EXPECT_EQ(cursor.applied_high_water, 3);
        EXPECT_EQ(cursor.acknowledged_high_water, 3);
    }

    // The service held nothing but ciphertext.
    for (auto const& r : service.requests())
        for (std::string plain : {"Write the brief", "Book the", "Sent to the client", "iVBORw0KGgo", "80 people", "quote"})
            EXPECT_EQ(r.body.find(plain), std::string::npos) << r.method << " " << r.path << " carries " << plain;
}

}  // namespace
}  // namespace ravel::task_board_sync
