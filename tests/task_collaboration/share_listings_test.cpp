// The account's memberships, the roster, the people and the participants
// of a share as the service answers them.
#include <gtest/gtest.h>

#include "task_collaboration/member_roster.h"
#include "task_collaboration/memberships.h"
#include "task_collaboration/participants.h"
#include "task_collaboration/share_fixture.h"

namespace ravel::task_collaboration {
namespace {

using namespace testing;

// Feeds hand-written service answers to the four listing functions and checks what is accepted,
// which message a refusal carries and how the result is ordered. Small builders produce one valid
// JSON record each, and a test changes single fields of it to reach one rule at a time. Most tests
// talk to a bare FakeHttpService through a CloudRequestTarget; only the listing that also writes
// to local boards needs the full ShareFixture. In the case tables an empty expected string means
// success. The three ids sort as A, B, C, which the ordering checks rely on.
constexpr char kIdA[] = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
constexpr char kIdB[] = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
constexpr char kIdC[] = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";

// Returns a valid membership as JSON text after applying the argument as a JSON merge patch. A
// patch adds or replaces fields, and a null in it removes the field instead of sending null. An
// empty argument leaves the record as it is.
std::string membership(std::string const& extra_or_changes) {
    Json m = {{"id", kIdA},       {"shared_project_id", kShare}, {"role", "editor"}, {"state", "active"},
              {"joined_at", "x"}, {"owner_display_name", "Ada"}};
    if (!extra_or_changes.empty()) m.merge_patch(Json::parse(extra_or_changes));
    return m.dump();
}

TEST(ShareMemberships, EachMembershipIsCheckedStrictly) {
    struct Case {
        std::string membership;
        std::string expected;
    };
    std::string const name256(256, 'n');
    // 255 letters plus the two bytes of one accented letter make 257 bytes but only 256
    // characters. Its refusal, next to the accepted 256 letters, shows that the limit counts
    // bytes.
    std::string name257_bytes(255, 'n');
    name257_bytes += "\xC3\xA9";
    // Three kinds of refusal are kept apart: a known field with a bad value gives the membership
    // message, an id that is not lowercase gives the identifier message, and an unknown field or a
    // wrong JSON type gives the general response message.
    Case const cases[] = {
        {membership(""), ""},
        {membership(R"({"board_title":null})"), ""},
        {membership(R"({"state":"verification_pending"})"), ""},
        {membership(R"({"owner_display_name":")" + name256 + "\"}"), ""},
        {membership(R"({"owner_display_name":")" + name257_bytes + "\"}"),
         "Ravelthorn Cloud returned an invalid task-share membership."},
        {membership(R"({"board_title":""})"), "Ravelthorn Cloud returned an invalid task-share membership."},
        {membership(R"({"board_title":"   "})"), "Ravelthorn Cloud returned an invalid task-share membership."},
        {membership(R"({"board_title":")" + std::string(201, 't') + "\"}"),
         "Ravelthorn Cloud returned an invalid task-share membership."},
        {membership(R"({"joined_at":" \t"})"), "Ravelthorn Cloud returned an invalid task-share membership."},
        {membership(R"({"role":"Owner"})"), "Ravelthorn Cloud returned an invalid task-share membership."},
        {membership(R"({"id":"AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA"})"),
         "Task-sync identifiers must be canonical lowercase UUIDs."},
        {membership(R"({"added_later":1})"), "Ravelthorn Cloud returned an invalid task-sync response."},
        {membership(R"({"owner_display_name":7})"), "Ravelthorn Cloud returned an invalid task-sync response."},
    };
    for (auto const& c : cases) {
        test::FakeHttpService service;
        // The record under test comes second, behind a valid one, so a single bad entry must
        // refuse the whole list. In the first case both entries are identical and still pass: this
        // listing does not refuse repeats, unlike the roster.
        service.answer("/v1/task-shares", 200, R"({"memberships":[)" + membership("") + "," + c.membership + "]}");
        auto listed = cloud_task_share_memberships(CloudRequestTarget{service.base(), "t"});
        EXPECT_EQ(listed ? std::string() : listed.error(), c.expected) << c.membership;
    }
}

TEST(ShareMemberships, ListingReturnsTrimmedTitlesAndUpdatesEditorBoards) {
    ShareFixture f;
    f.sign_in();
    // The stored binding starts with the title "app", so the later check for "Launch" can only
    // pass if the listing wrote the new title.
    f.store(stored_editor_board(kShare));
    // The first entry belongs to the stored share and has blanks around its title. The second
    // names a share without a local binding and carries no title at all.
    f.answer("/v1/task-shares", 200,
             R"({"memberships":[)" + membership(R"({"board_title":"  Launch  "})") + "," +
                 membership(R"({"id":")" + std::string(kIdB) + R"(","shared_project_id":")" + kOtherShare +
                            R"(","role":"owner"})") +
                 "]}");
    auto context = f.context();
    auto listed = list_ravelthorn_cloud_task_shares(context.target("token-1"), f.boards());
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 2u);
    // Comparing the dumped text fixes the names and the order of the fields as well as their
    // values.
    EXPECT_EQ(cloud_task_share_membership_ipc((*listed)[0]).dump(),
              R"({"membershipId":")" + std::string(kIdA) + R"(","sharedProjectId":")" + kShare +
                  R"(","boardTitle":"Launch","role":"editor","state":"active","ownerDisplayName":"Ada"})");
    // A title the service left out reaches the caller as an empty string, not as null or a missing
    // field.
    EXPECT_EQ(cloud_task_share_membership_ipc((*listed)[1])["boardTitle"], "");
    EXPECT_EQ(f.boards().local_board_for_share(kShare).value()->board_title, "Launch");
}

// Puts the values in unchecked, so that a test can pass malformed ids and blank or overlong names.
std::string member(std::string const& membership_id, std::string const& account, std::string const& name) {
    return Json{{"membership_id", membership_id}, {"member_account_id", account}, {"collaboration_display_name", name}}
        .dump();
}

TEST(ShareRoster, CountersMembersOrderAndDuplicates) {
    struct Case {
        std::string body;
        std::string expected;  // "" for success
    };
    // Both counters are pasted in as raw JSON text. That is how the cases can send numbers such as
    // 1.5, -1 or 9007199254740992 exactly as written.
    auto roster = [](std::string const& gen, std::string const& epoch, std::vector<std::string> const& members) {
        std::string list;
        for (auto const& m : members) list += (list.empty() ? "" : ",") + m;
        return R"({"membership_generation":)" + gen + R"(,"key_epoch":)" + epoch + R"(,"members":[)" + list + "]}";
    };
    auto const valid_b = member(kIdB, kIdC, "  Bea  ");
    // Several cases break two rules at once to fix the order of the checks: generation before
    // epoch, epoch before members, and each member's own fields before the search for duplicates.
    // The largest accepted counter is 9007199254740991, which is 2^53 - 1, and an epoch of 0 is
    // out of range. In the duplicate case all membership ids differ; account kIdC appears in the
    // first and third entries, and that alone is enough. A negative or fractional counter fails as
    // a malformed response, not as a range error.
    Case const cases[] = {
        {roster("1", "1", {}), ""},
        {roster("9007199254740991", "2", {valid_b}), ""},
        {roster("9007199254740992", "0", {valid_b}), "Task-sync membership generation is outside the uint53 range."},
        {roster("1", "0", {member("bad", kIdC, "x")}), "Task-sync key epoch is outside the uint53 range."},
        {roster("1", "1", {valid_b, valid_b, member(kIdA, kIdA, " ")}), "Ravelthorn Cloud returned an invalid board member."},
        {roster("1", "1", {member(kIdA, kIdA, std::string(257, 'x'))}), "Ravelthorn Cloud returned an invalid board member."},
        {roster("1", "1", {member(kIdA, kIdC, "A"), member(kIdC, kIdB, "B"), member(kIdB, kIdC, "C")}),
         "Ravelthorn Cloud returned a duplicate board member."},
        {roster("1", "1", {member("{" + std::string(kIdA) + "}", kIdB, "A")}),
         "Task-sync identifiers must be canonical lowercase UUIDs."},
        {roster("1", "-1", {}), "Ravelthorn Cloud returned an invalid task-sync response."},
        {roster("1.5", "1", {}), "Ravelthorn Cloud returned an invalid task-sync response."},
        {R"({"membership_generation":1,"members":[]})", "Ravelthorn Cloud returned an invalid task-sync response."},
        {roster("1", "1", {R"({"membership_id":"x","member_account_id":"y","collaboration_display_name":"z","role":"e"})"}),
         "Ravelthorn Cloud returned an invalid task-sync response."},
    };
    for (auto const& c : cases) {
        test::FakeHttpService service;
        service.answer(std::string("/v1/task-shares/") + kShare + "/members", 200, c.body);
        auto got = cloud_task_share_member_roster(CloudRequestTarget{service.base(), "t"}, kShare);
        EXPECT_EQ(got ? std::string() : got.error(), c.expected) << c.body;
    }
    test::FakeHttpService service;
    // Sent as C, A, B and expected back as A, B, C, so the roster is sorted by membership id and
    // does not keep the order of the service.
    service.answer(std::string("/v1/task-shares/") + kShare + "/members", 200,
                   roster("3", "2", {member(kIdC, kIdA, "C"), member(kIdA, kIdB, " A "), member(kIdB, kIdC, "B")}));
    auto got = cloud_task_share_member_roster(CloudRequestTarget{service.base(), "t"}, kShare).value();
    ASSERT_EQ(got.members.size(), 3u);
    EXPECT_EQ(got.members[0].membership_id, kIdA);
    // The roster keeps blanks around a name as they came, although a name made only of blanks is
    // refused. The people listing below trims them.
    EXPECT_EQ(got.members[0].collaboration_display_name, " A ");
    EXPECT_EQ(got.members[2].membership_id, kIdC);
    EXPECT_EQ(got.membership_generation, 3u);
}

TEST(SharePeople, OnlyAssignableMembersWithNamesRemain) {
    test::FakeHttpService service;
    auto person = [](std::string const& changes) {
        Json p = {{"kind", "member"}, {"membership_id", "m-1"}, {"collaboration_display_name", " Ada "},
                  {"role", "editor"}, {"status", "active"},    {"assignable", true}};
        // An empty text is not valid JSON, so "{}" stands in as the patch that changes nothing.
        p.merge_patch(Json::parse(changes.empty() ? "{}" : changes));
        return p.dump();
    };
    // Nine entries go in and three come out. Dropped without an error are the kind "Member" with a
    // capital letter, the person who is not assignable, the missing and the empty membership id,
    // the blank name and the invitation. What remains is the first entry, "m-0" and the last
    // entry.
    service.answer(std::string("/v1/task-shares/") + kShare + "/people", 200,
                   "{\"people\":[" + person("") + "," + person(R"({"kind":"Member"})") + "," +
                       person(R"({"assignable":false})") + "," + person(R"({"membership_id":null})") + "," +
                       person(R"({"membership_id":""})") + "," + person(R"({"collaboration_display_name":"  "})") + "," +
                       person(R"({"kind":"invitation","invitation_id":"i"})") + "," + person(R"({"membership_id":"m-0"})") +
                       "," + person("") + "]}");
    auto people = cloud_task_share_people(CloudRequestTarget{service.base(), "t"}, kShare);
    ASSERT_TRUE(people) << people.error();
    Json out = Json::array();
    for (auto const& m : *people) out.push_back(cloud_task_share_member_ipc(m));
    // The order m-1, m-0, m-1 shows that this listing neither sorts nor removes repeats. It also
    // accepts ids that are not UUIDs, trims the names, and leaves the account id empty because
    // these records carry none.
    EXPECT_EQ(out.dump(), R"([{"membershipId":"m-1","memberAccountId":"","collaborationDisplayName":"Ada"},)"
                          R"({"membershipId":"m-0","memberAccountId":"","collaborationDisplayName":"Ada"},)"
                          R"({"membershipId":"m-1","memberAccountId":"","collaborationDisplayName":"Ada"}])");

    // An unknown field is treated differently from an unsuitable person: it refuses the whole
    // answer instead of dropping one entry.
    service.answer(std::string("/v1/task-shares/") + kShare + "/people", 200,
                   "{\"people\":[" + person(R"({"extra":1})") + "]}");
    EXPECT_EQ(cloud_task_share_people(CloudRequestTarget{service.base(), "t"}, kShare).error(),
              "Ravelthorn Cloud returned an invalid task-sync response.");
}

// A valid member entry with a caller-chosen id; the account is kIdC in each one unless a patch
// changes it. The id is not checked here, so a malformed one such as "A" can be sent.
std::string participant_member(std::string const& id, std::string const& changes = "") {
    Json p = {{"kind", "member"}, {"membership_id", id}, {"member_account_id", kIdC},
              {"collaboration_display_name", "Ann"}, {"role", "editor"}, {"state", "key_pending"}};
    if (!changes.empty()) p.merge_patch(Json::parse(changes));
    return p.dump();
}

// The invitation counterpart: it has an invitation id and an email address in place of the
// membership id, account and name.
std::string participant_invitation(std::string const& id, std::string const& changes = "") {
    Json p = {{"kind", "invitation"}, {"invitation_id", id}, {"email", "a@b"}, {"role", "editor"}, {"state", "requested"}};
    if (!changes.empty()) p.merge_patch(Json::parse(changes));
    return p.dump();
}

TEST(ShareParticipants, ValidatedSortedAndRefusedWhenRepeated) {
    struct Case {
        std::vector<std::string> participants;
        std::string expected;
    };
    // An address may have 320 bytes: 318 letters plus "@b" pass, 319 plus "@b" make 321 and fail.
    // The two kinds may not mix fields, so a member with an email or an invitation with a
    // membership id is refused. A member and an invitation with the same id count as duplicates.
    // In the case with a repeated member and a "viewer", the invalid role wins, so every entry is
    // validated before duplicates are looked for.
    Case const cases[] = {
        {{}, ""},
        {{participant_member(kIdA), participant_invitation(kIdB)}, ""},
        {{participant_invitation(kIdB, R"({"email":")" + std::string(318, 'x') + R"(@b"})")}, ""},
        {{participant_invitation(kIdB, R"({"email":")" + std::string(319, 'x') + R"(@b"})")},
         "Ravelthorn Cloud returned an invalid shared-board participant."},
        {{participant_invitation(kIdB, R"({"email":"nobody"})")}, "Ravelthorn Cloud returned an invalid shared-board participant."},
        {{participant_invitation(kIdB, R"({"role":"owner"})")}, "Ravelthorn Cloud returned an invalid shared-board participant."},
        {{participant_invitation(kIdB, R"({"state":"active"})")}, "Ravelthorn Cloud returned an invalid shared-board participant."},
        {{participant_invitation(kIdB, R"({"membership_id":")" + std::string(kIdA) + "\"}")},
         "Ravelthorn Cloud returned an invalid shared-board participant."},
        {{participant_member(kIdA, R"({"email":"a@b"})")}, "Ravelthorn Cloud returned an invalid shared-board participant."},
        {{participant_member(kIdA, R"({"kind":"Member"})")}, "Ravelthorn Cloud returned an invalid shared-board participant."},
        {{participant_member(kIdA, R"({"collaboration_display_name":"  "})")},
         "Ravelthorn Cloud returned an invalid shared-board participant."},
        {{participant_member("A")}, "Task-sync identifiers must be canonical lowercase UUIDs."},
        {{participant_member(kIdA), participant_invitation(kIdA)},
         "Ravelthorn Cloud returned duplicate shared-board participants."},
        {{participant_member(kIdA), participant_member(kIdA), participant_member(kIdB, R"({"role":"viewer"})")},
         "Ravelthorn Cloud returned an invalid shared-board participant."},
        {{participant_member(kIdA, R"({"extra":1})")}, "Ravelthorn Cloud returned an invalid task-sync response."},
    };
    for (auto const& c : cases) {
        test::FakeHttpService service;
        std::string list;
        for (auto const& p : c.participants) list += (list.empty() ? "" : ",") + p;
        service.answer(std::string("/v1/task-shares/") + kShare + "/participants", 200, "{\"participants\":[" + list + "]}");
        auto got = cloud_task_share_participants(CloudRequestTarget{service.base(), "t"}, kShare);
        EXPECT_EQ(got ? std::string() : got.error(), c.expected) << list;
    }
    test::FakeHttpService service;
    // A member C, an invitation B and a member A are sent. The result is ordered by id across both
    // kinds, which puts the invitation in the middle.
    service.answer(std::string("/v1/task-shares/") + kShare + "/participants", 200,
                   "{\"participants\":[" + participant_member(kIdC) + "," + participant_invitation(kIdB) + "," +
                       participant_member(kIdA) + "]}");
    auto got = cloud_task_share_participants(CloudRequestTarget{service.base(), "t"}, kShare).value();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(*got[0].membership_id, kIdA);
    // Fields that belong to the other kind are still present in the output, set to null.
    EXPECT_EQ(cloud_task_share_participant_ipc(got[1]).dump(),
              R"({"kind":"invitation","membershipId":null,"invitationId":")" + std::string(kIdB) +
                  R"(","memberAccountId":null,"collaborationDisplayName":null,"email":"a@b","role":"editor","state":"requested"})");
}

TEST(ShareParticipants, NotFoundFallsBackToTheRoster) {
    test::FakeHttpService service;
    // Only the participants path answers 404 here; the members path has a usable roster, and the
    // result has to be built from that.
    service.answer(std::string("/v1/task-shares/") + kShare + "/participants", 404, R"({"error":{"code":"N","message":"m"}})");
    service.answer(std::string("/v1/task-shares/") + kShare + "/members", 200,
                   R"({"membership_generation":1,"key_epoch":1,"members":[)" + member(kIdB, kIdA, "B") + "," +
                       member(kIdA, kIdB, "A") + "]}");
    auto got = cloud_task_share_participants(CloudRequestTarget{service.base(), "t"}, kShare).value();
    ASSERT_EQ(got.size(), 2u);
    // The roster entries carry neither role nor state, so the fallback fills in "editor" and
    // "active". The entries were sent as B, A and come back as A, B.
    EXPECT_EQ(cloud_task_share_participant_ipc(got[0]).dump(),
              R"({"kind":"member","membershipId":")" + std::string(kIdA) + R"(","invitationId":null,"memberAccountId":")" +
                  kIdB + R"(","collaborationDisplayName":"A","email":null,"role":"editor","state":"active"})");

    // The participants path still answers 404, so the roster is asked again, and this time its own
    // failure is what the caller sees.
    service.answer(std::string("/v1/task-shares/") + kShare + "/members", 404, "");
    EXPECT_EQ(cloud_task_share_participants(CloudRequestTarget{service.base(), "t"}, kShare).error(),
              "Ravelthorn Cloud rejected the task-sync request (HTTP 404).");
    // Only a 404 leads to the roster. With a 500 the error names HTTP 500, while a fallback would
    // have reported the 404 still set for the members path.
    service.answer(std::string("/v1/task-shares/") + kShare + "/participants", 500, "");
    EXPECT_EQ(cloud_task_share_participants(CloudRequestTarget{service.base(), "t"}, kShare).error(),
              "Ravelthorn Cloud rejected the task-sync request (HTTP 500).");
}

}  // namespace
}  // namespace ravel::task_collaboration
