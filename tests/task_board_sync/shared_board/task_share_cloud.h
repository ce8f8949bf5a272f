// A stand-in for Ravelthorn Cloud's task-share service that several
// installations reach on one loopback address: sign-in, accounts by their
// bearer tokens, registered devices, shares with their members, key requests
// and key envelopes, the sealed snapshot, the operation log, attachments and
// cursors. Like the real service it only ever holds ciphertext, answers only
// the members a share currently admits and logs every request.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloud/cloud_fixture.h"
#include "core/random.h"
#include "json/json.h"
#include "support/fake_http_service.h"
#include "task_board_sync/board_builder.h"
#include "task_sync/codec.h"

namespace ravel::task_board_sync::testing {

// Answers the HTTP calls of a task-share client from maps held in memory, while a test sets up
// accounts and editors and reads state back through the public methods. Each request enters
// serve(), which takes the one mutex, routes the sign-in calls, turns the bearer token into an
// account, and then finds the share and the caller's membership before a handler acts. An editor
// moves from key_pending to verification_pending by a key request and to active by the owner's
// envelope; removing a member sends the remaining editors back to key_pending. That removal also
// advances generation and epoch together, and data calls that claim older values get a 409.
class TaskShareCloud {
public:
    TaskShareCloud() {
        // The handler captures this, so it depends on the object staying at its address; the mutex
        // member rules out copying and moving.
        http.handle([this](test::RecordedRequest const& r) { return serve(r); });
    }

    /// An account that can sign in; its refresh token is "refresh-{id}".
    void add_account(std::string const& account_id, std::string const& display_name) {
        std::lock_guard lock(mutex_);
        // Adding the same id again replaces the display name. Member lists read the name from here
        // on each call, while a share keeps the owner's name it had at creation.
        accounts_[account_id] = display_name;
    }
    /// The browser sign-in that follows ends signed in to this account.
    void sign_in_next_as(std::string const& account_id) {
        std::lock_guard lock(mutex_);
        // The choice is not used up by an exchange: later exchanges sign in to the same account
        // until another is set here. The account must already be in accounts_, or the exchange
        // route does not answer and the call falls through to the bearer check.
        signing_in_ = account_id;
    }
    /// The account joins the share as an editor (invited and accepted on
    /// the web); it waits for its board key. Answers the membership id.
    std::string add_editor(std::string const& share_id, std::string const& account_id) {
        std::lock_guard lock(mutex_);
        // The share must exist already, since at() throws for an unknown id.
        auto& share = shares_.at(share_id);
        auto id = uuid_v4();
        // Joining leaves generation and epoch as they are, so work the owner has under way does
        // not turn stale. The new editor is refused the log, snapshot and attachments until
        // deliver_envelope() makes it active.
        share.members.push_back(Member{id, account_id, "editor", "key_pending"});
        return id;
    }
    /// The one share created so far.
    std::string only_share() const {
        std::lock_guard lock(mutex_);
        // EXPECT_EQ records a failure but does not stop the test, so the next line still has to
        // cope with no share. With several shares it yields the lowest id in map order.
        EXPECT_EQ(shares_.size(), 1u);
        return shares_.empty() ? std::string() : shares_.begin()->first;
    }
    /// The state of the account's membership of the share ("" when none).
    std::string membership_state(std::string const& share_id, std::string const& account_id) const {
        std::lock_guard lock(mutex_);
        // A removed member keeps its entry, so this yields "revoked" for it and not the empty
        // text.
        for (auto const& m : shares_.at(share_id).members)
            if (m.account_id == account_id) return m.state;
        return {};
    }
    /// The length of the share's operation log.
    std::size_t log_size(std::string const& share_id) const {
        std::lock_guard lock(mutex_);
        // Operations are never dropped, not even by a key rotation, so this is also the highest
        // server sequence handed out.
        return shares_.at(share_id).log.size();
    }
    // The epoch starts at 1 and rises by one with each member removed, so one removal gives 2.
    std::uint64_t key_epoch(std::string const& share_id) const {
        std::lock_guard lock(mutex_);
        return shares_.at(share_id).epoch;
    }
    // The record of requests belongs to http and not to the state under mutex_, so no lock is
    // taken here.
    std::vector<test::RecordedRequest> requests() const { return http.requests(); }
    /// The requests of one method whose path contains part, in order.
    std::vector<test::RecordedRequest> requests(std::string const& method, std::string const& part) const {
        std::vector<test::RecordedRequest> out;
        for (auto& r : http.requests())
            if (r.method == method && r.path.find(part) != std::string::npos) out.push_back(std::move(r));
        return out;
    }

    // Passes incoming requests to serve() and keeps the record that requests() reads.
    test::FakeHttpService http;

private:
    // Registered under a generated id, which is its key in devices_. Both public keys are kept as
    // the text the device sent and passed on unchanged to other participants.
    struct Device {
        std::string account_id;
        std::string signing_public_key;
        std::string wrapping_public_key;
    };
    // Removal only sets the state to "revoked" and keeps the entry, which lets serve() tell a
    // removed member from an account that never joined.
    struct Member {
        std::string membership_id;
        std::string account_id;
        std::string role;   ///< "owner" or "editor"
        std::string state;  ///< "active", "key_pending", "verification_pending" or "revoked"
    };
    // Chunks are keyed by ordinal, so they may arrive in any order and a repeated one replaces the
    // earlier. An asset without a manifest is unfinished: it can be neither downloaded nor
    // referenced by a snapshot.
    struct Asset {
        std::map<std::size_t, std::string> chunks;
        std::optional<std::string> manifest;
    };
    // Generation and epoch both begin at 1 and change only in remove_and_rotate(), by one each, so
    // here they stay equal. Clients still have to send both.
    struct Share {
        std::string title;
        std::string owner_name;
        std::uint64_t generation = 1;
        std::uint64_t epoch = 1;
        std::vector<Member> members;
        // Its high_water says how much of the log it covers; bootstrap() adds the operations after
        // that point.
        Json snapshot;          ///< the stored snapshot record
        std::vector<Json> log;  ///< stored operations, server sequence = index + 1
        // Holds only requests still waiting: an envelope removes the one it answers and a rotation
        // clears them all.
        std::vector<Json> key_requests;
        std::map<std::string, Json> envelopes;  ///< by recipient device, current epoch only
        // Written by the rotation-staging route and read when a replacement snapshot names its
        // attachments.
        std::map<std::string, Asset> staged;    ///< creation and rotation staging
        // Filled from creation staging, from rotation staging and by direct uploads of active
        // members. A rotation adds to it and removes nothing.
        std::map<std::string, Asset> assets;    ///< finalized attachments
        std::map<std::string, std::uint64_t> cursors;
    };

    using Answer = std::optional<test::FakeAnswer>;

    static test::FakeAnswer reply(Json const& body) { return test::FakeAnswer{200, dump_json(body)}; }
    // Errors share one body shape, {"error": {"code": ..., "message": ...}}, with the HTTP status
    // beside it.
    static test::FakeAnswer refuse(int status, std::string const& code, std::string const& message) {
        return test::FakeAnswer{status, dump_json(Json{{"error", Json{{"code", code}, {"message", message}}}})};
    }
    static std::vector<std::string> split(std::string const& path) {
        std::vector<std::string> parts;
        // Starting at 1 skips the leading slash, so "/v1/task-shares/s1/members" gives v1,
        // task-shares, s1, members. A trailing slash adds an empty last part, and an empty path
        // gives no parts.
        std::size_t from = 1;
        while (from <= path.size()) {
            auto to = path.find('/', from);
            if (to == std::string::npos) to = path.size();
            parts.push_back(path.substr(from, to - from));
            from = to + 1;
        }
        return parts;
    }
    static std::uint64_t number(std::string const& text) {
        // Empty text counts as 0. For "after" that means the start of the log; for generation or
        // epoch it matches no share, since both begin at 1. Text that does not start with a number
        // makes stoull throw.
        return text.empty() ? 0 : std::stoull(text);
    }

    // The pointer leads into the members vector and lasts only until a member is added. Handlers
    // may change the state through it because they run under the lock that add_editor() also
    // takes.
    Member* member_of(Share& share, std::string const& account_id) {
        for (auto& m : share.members)
            if (m.account_id == account_id) return &m;
        return nullptr;
    }
    Member const* owner_of(Share const& share) const {
        for (auto const& m : share.members)
            if (m.role == "owner") return &m;
        return nullptr;
    }
    /// The caller's account from its bearer token, none for an unknown token.
    std::optional<std::string> caller(test::RecordedRequest const& r) const {
        auto header = r.header("authorization");
        // The token carries the account id itself: "Bearer token-anna" yields "anna" if that
        // account was added. No session is stored, so the prefix must match the "token-" that the
        // exchange and refresh answers put before the id.
        std::string const prefix = "Bearer token-";
        if (!header.starts_with(prefix)) return std::nullopt;
        auto account = header.substr(prefix.size());
        if (!accounts_.contains(account)) return std::nullopt;
        return account;
    }
    // An unregistered device and one of another account both give false, so callers send the same
    // refusal for either.
    bool own_device(std::string const& account_id, std::string const& device_id) const {
        auto it = devices_.find(device_id);
        return it != devices_.end() && it->second.account_id == account_id;
    }
    /// A device the share admits now: its account is a member not removed.
    bool admitted_device(Share& share, std::string const& device_id) {
        auto it = devices_.find(device_id);
        if (it == devices_.end()) return false;
        auto const* m = member_of(share, it->second.account_id);
        // Pending members count as admitted, so a device's public keys can be looked up before it
        // holds a board key. The pointer is null when the device's account never joined.
        return m && m->state != "revoked";
    }

    // The checks run from general to specific: token, share, membership, role, then key state. An
    // empty answer means that no route here matched.
    Answer serve(test::RecordedRequest const& r) {
        // Held for the whole request, so a handler sees and changes the state in one step.
        // Handlers must not call the public accessors that lock, because std::mutex is not
        // recursive.
        std::lock_guard lock(mutex_);
        auto const parts = split(r.path);
        // Refresh, start and exchange come before the bearer check because a client that is
        // signing in has no valid token yet.
        if (r.path == "/v1/auth/desktop/refresh") return refresh(r);
        if (r.path == "/v1/auth/desktop/start")
            return reply(Json{{"transaction_id", uuid_v4()},
                              {"browser_url", "https://cloud.test/signin"},
                              {"registration_challenge", Json{{"challenge_id", uuid_v4()},
                                                              {"nonce", uuid_v4()},
                                                              {"proof_domain", "ravelthorn-desktop-registration-v1"}}},
                              {"auth_protocol_version", 1}});
        if (r.path == "/v1/auth/desktop/exchange" && accounts_.contains(signing_in_))
            return test::FakeAnswer{200, cloud::testing::exchange_json("token-" + signing_in_, "refresh-" + signing_in_, 3600,
                                                                       cloud::testing::account_json(signing_in_, accounts_.at(signing_in_)))};
        auto account = caller(r);
        if (!account) return refuse(401, "UNAUTHORIZED", "Sign in again.");
        // account_json supplies finished JSON text, so it is wrapped by joining strings and not
        // passed through dump_json.
        if (r.path == "/v1/auth/desktop/account")
            return test::FakeAnswer{200, R"({"account":)" + cloud::testing::account_json(*account, accounts_.at(*account)) + "}"};
        if (r.path.starts_with("/v1/task-sync/devices")) return devices(r, *account);
        if (r.path == "/v1/task-shares" && r.method == "GET") return memberships(*account);
        // The fixed "v2" routes must come before the share lookup below, which would take "v2" for
        // a share id and answer 404.
        if (r.path == "/v1/task-shares/v2" && r.method == "POST") return create_share(r, *account);
        if (parts.size() >= 6 && parts[2] == "v2" && parts[3] == "staging") return stage_for_creation(r, parts, *account);
        // Four parts are the least that leave something after the share id, which keeps rest[0]
        // below valid.
        if (parts.size() < 4 || parts[1] != "task-shares") return std::nullopt;
        auto found = shares_.find(parts[2]);
        if (found == shares_.end()) return refuse(404, "NOT_FOUND", "No such share.");
        auto& share = found->second;
        auto* me = member_of(share, *account);
        if (!me) return refuse(403, "FORBIDDEN", "Not a member of this board.");
        // Tested ahead of every route of the share, so a removed member loses even the key routes.
        // The separate code tells removal apart from never having been a member.
        if (me->state == "revoked") return refuse(403, "TASK_SHARE_ACCESS_REVOKED", "Your access to this board was removed.");
        bool const owner = me->role == "owner";
        // Drops "v1", "task-shares" and the share id: for
        // "/v1/task-shares/s1/v2/assets/a1/manifest" it holds v2, assets, a1, manifest.
        std::vector<std::string> rest(parts.begin() + 3, parts.end());
        auto const& what = rest[0];
        if (what == "members" && rest.size() == 1) {
            if (!owner) return refuse(403, "FORBIDDEN", "Only the owner lists members.");
            // Lists editors who still wait for a key as well, but neither the owner nor removed
            // members.
            Json members = Json::array();
            for (auto const& m : share.members)
                if (m.role != "owner" && m.state != "revoked")
                    members.push_back(Json{{"membership_id", m.membership_id},
                                           {"member_account_id", m.account_id},
                                           {"collaboration_display_name", accounts_.at(m.account_id)}});
            return reply(Json{{"membership_generation", share.generation}, {"key_epoch", share.epoch}, {"members", members}});
        }
        if (what == "participant-devices" && rest.size() == 2) {
            if (!admitted_device(share, rest[1])) return refuse(404, "NOT_FOUND", "No such participant device.");
            auto const& d = devices_.at(rest[1]);
            return reply(Json{{"device_id", rest[1]},
                              {"signing_public_key", d.signing_public_key},
                              {"wrapping_public_key", d.wrapping_public_key},
                              {"protocol_version", "task-sync-v2"},
                              {"membership_generation", share.generation},
                              {"key_epoch", share.epoch}});
        }
        if (what == "key-requests") return key_requests(r, share, *me, *account);
        if (what == "key-envelopes" && r.method == "POST") return deliver_envelope(r, share, *me, *account);
        // Sits ahead of the check for an active member, so a waiting editor can ask for its key.
        // Without an envelope the answer holds the epoch alone, which is also what a device sees
        // right after a rotation.
        if (what == "key-envelope" && r.method == "GET") {
            auto device = r.parameter("device_id");
            if (!own_device(*account, device)) return refuse(403, "FORBIDDEN", "Not your device.");
            Json answer{{"key_epoch", share.epoch}};
            if (auto e = share.envelopes.find(device); e != share.envelopes.end()) answer["envelope"] = e->second;
            return reply(answer);
        }
        if (what == "cursors" && rest.size() == 2 && r.method == "PUT") {
            if (!own_device(*account, rest[1])) return refuse(403, "FORBIDDEN", "Not your device.");
            auto body = Json::parse(r.body);
            // Stores the latest value as sent, replacing the one before it even when the new one
            // is lower.
            share.cursors[rest[1]] = body["acknowledged_high_water"].get<std::uint64_t>();
            return reply(Json{{"ok", true}});
        }
        if (what != "v2" || rest.size() < 2) return std::nullopt;
        // The path part passed on is the account id of the member to remove; its membership id
        // comes in the body.
        if (rest[1] == "members" && rest.size() == 4 && rest[3] == "remove-and-rotate")
            return remove_and_rotate(r, share, *me, rest[2]);
        if (rest[1] == "rotation-staging") {
            if (!owner) return refuse(403, "FORBIDDEN", "Only the owner rotates the board key.");
            // Skips "v2", "rotation-staging" and one more part, so the asset id comes first in
            // what receive_asset() gets. The attachments go to staged and stay out of downloads
            // until the rotation accepts them.
            return receive_asset(r, share.staged, std::vector<std::string>(rest.begin() + 3, rest.end()), "staged");
        }
        // What follows needs the board key of the current epoch.
        if (me->state != "active") return refuse(403, "TASK_SHARE_KEY_PENDING", "This device has no current board key.");
        if (rest[1] == "assets" && r.method == "GET")
            return download(r, share, *account, std::vector<std::string>(rest.begin() + 2, rest.end()));
        if (rest[1] == "assets") {
            auto body = Json::parse(r.body);
            // Uploads state their generation and epoch in the body, while the GET routes state
            // them as query parameters that current() checks.
            if (body["membership_generation"] != share.generation || body["key_epoch"] != share.epoch)
                return refuse(409, "TASK_SYNC_STALE_EPOCH", "The board moved to a newer key epoch.");
            return receive_asset(r, share.assets, std::vector<std::string>(rest.begin() + 2, rest.end()), "finalized");
        }
        if (rest[1] == "operations" && r.method == "POST") return append(r, share, *account);
        if (rest[1] == "operations" && r.method == "GET") return pull(r, share, *account);
        if (rest[1] == "bootstrap" && r.method == "GET") return bootstrap(r, share, *account);
        return std::nullopt;
    }

    Answer refresh(test::RecordedRequest const& r) {
        auto token = Json::parse(r.body)["refresh_token"].get<std::string>();
        std::string const prefix = "refresh-";
        // The min keeps the start inside the text, since substr throws when it lies past the end.
        // A token shorter than the prefix yields an empty account and is refused by the prefix
        // test; "refresh-anna" yields "anna".
        auto account = token.substr(std::min(token.size(), prefix.size()));
        if (!token.starts_with(prefix) || !accounts_.contains(account))
            return refuse(401, "INVALID_REFRESH", "Sign in again.");
        // Hands back the same refresh token, so a client can refresh with it again and again.
        return test::FakeAnswer{200, cloud::testing::exchange_json("token-" + account, token, 3600,
                                                                   cloud::testing::account_json(account, accounts_.at(account)))};
    }

    Answer devices(test::RecordedRequest const& r, std::string const& account) {
        if (r.path == "/v1/task-sync/devices/challenges")
            return reply(Json{{"challenge_id", uuid_v4()}, {"nonce", uuid_v4()}, {"expires_at", "2030-01-01T00:00:00Z"}});
        if (r.path == "/v1/task-sync/devices" && r.method == "POST") {
            auto body = Json::parse(r.body);
            // Each registration gets a new id, so registering the same keys twice makes two
            // devices.
            auto id = uuid_v4();
            devices_[id] = Device{account, body["signing_public_key"].get<std::string>(),
                                  body["wrapping_public_key"].get<std::string>()};
            return reply(Json{{"device_id", id}});
        }
        if (r.path == "/v1/task-sync/devices/capabilities")
            return reply(Json{{"supported_protocol_versions", Json::array({"task-sync-v2"})}});
        return std::nullopt;
    }

    Answer memberships(std::string const& account) {
        Json list = Json::array();
        // Walks the shares for entries of this account and includes revoked ones with their state,
        // so a removed member still finds the board listed as revoked.
        for (auto const& [id, share] : shares_)
            for (auto const& m : share.members)
                if (m.account_id == account)
                    list.push_back(Json{{"id", m.membership_id},
                                        {"shared_project_id", id},
                                        {"board_title", share.title},
                                        {"role", m.role},
                                        {"state", m.state},
                                        {"joined_at", "2026-12-18T09:00:00Z"},
                                        {"owner_display_name", share.owner_name}});
        return reply(Json{{"memberships", list}});
    }

    // Chunks at {asset}/chunks/{n}, then {asset}/finalize; the manifest must
    // hash to the asset id and follow every chunk.
    Answer receive_asset(test::RecordedRequest const& r, std::map<std::string, Asset>& into,
                         std::vector<std::string> const& tail, std::string const& final_state, bool creation = false) {
        // The tail must hold at least the asset id and the action; the map passed as into decides
        // whether the upload is staged or goes straight to the share.
        if (tail.size() < 2) return std::nullopt;
        auto const& asset_id = tail[0];
        auto body = Json::parse(r.body);
        Json extra = Json::object();
        // Only creation staging returns the device id, in both the chunk and the finalize answer.
        if (creation) extra["task_sync_device_id"] = body["task_sync_device_id"];
        bool const staged = final_state == "staged";
        if (tail[1] == "chunks" && tail.size() == 3) {
            auto ciphertext = body["ciphertext"].get<std::string>();
            // The digest is taken over the ciphertext text exactly as sent, without decoding it.
            if (task_sync::sha256_text(ciphertext) != body["ciphertext_sha256"])
                return refuse(400, "VALIDATION_FAILED", "Chunk digest mismatch.");
            // The first chunk creates the asset entry, and sending an ordinal again replaces its
            // chunk without raising the count.
            into[asset_id].chunks[number(tail[2])] = ciphertext;
            Json answer{{"accepted", true}, {"idempotent", false}};
            if (staged) answer["expires_at"] = "2030-01-01T00:00:00Z";
            answer.update(extra);
            return reply(answer);
        }
        if (tail[1] == "finalize") {
            auto manifest = body["manifest_ciphertext"].get<std::string>();
            auto& asset = into[asset_id];
            // The asset id is the digest of its manifest, so it cannot name a different one. The
            // count is compared with the distinct ordinals stored: after chunks 0, 1, 1 and 2 the
            // client must claim 3.
            if (task_sync::sha256_text(manifest) != asset_id || body["chunk_count"] != asset.chunks.size())
                return refuse(400, "VALIDATION_FAILED", "Manifest does not match the chunks.");
            // Setting the manifest is what completes the asset; downloads and snapshot references
            // test for it.
            asset.manifest = manifest;
            Json answer{{"asset_id", asset_id}, {"state", final_state}, {"chunk_count", asset.chunks.size()}, {"idempotent", false}};
            if (staged) answer["expires_at"] = "2030-01-01T00:00:00Z";
            answer.update(extra);
            return reply(answer);
        }
        return std::nullopt;
    }

    // The creation staging lives under the share id the owner chose.
    Answer stage_for_creation(test::RecordedRequest const& r, std::vector<std::string> const& parts,
                              std::string const& account) {
        auto body = Json::parse(r.body);
        if (!own_device(account, body["task_sync_device_id"].get<std::string>())) return refuse(403, "FORBIDDEN", "Not your device.");
        // The path is v1, task-shares, v2, staging, share id, one more part, then the asset id.
        // Grouping by share id lets create_share() find these attachments although the share does
        // not exist yet.
        return receive_asset(r, creation_staging_[parts[4]], std::vector<std::string>(parts.begin() + 6, parts.end()),
                             "staged", true);
    }

    Answer create_share(test::RecordedRequest const& r, std::string const& account) {
        auto body = Json::parse(r.body);
        auto id = body["shared_project_id"].get<std::string>();
        auto device = body["task_sync_device_id"].get<std::string>();
        if (!own_device(account, device)) return refuse(403, "FORBIDDEN", "Not your device.");
        // A repeated creation is refused and not treated as a retry, so the existing log and
        // members cannot be overwritten.
        if (shares_.contains(id)) return refuse(409, "CONFLICT", "The share exists.");
        auto const& upload = body["snapshot"];
        if (task_sync::sha256_text(upload["snapshot_ciphertext"].get<std::string>()) != upload["ciphertext_sha256"])
            return refuse(400, "VALIDATION_FAILED", "Snapshot digest mismatch.");
        // Built as a local and stored only at the end, so a refusal along the way leaves no
        // half-made share in shares_.
        Share share;
        share.title = body["board_title"].get<std::string>();
        share.owner_name = accounts_.at(account);
        // The owner picks its own membership id and is active at once, with no key request or
        // envelope.
        share.members.push_back(Member{body["owner_membership_id"].get<std::string>(), account, "owner", "active"});
        // Each attachment the snapshot refers to must have been staged under this share id and
        // finalized; a staged entry with chunks but no manifest is refused.
        for (auto const& ref : upload["asset_refs"]) {
            auto staged = creation_staging_[id].find(ref.get<std::string>());
            if (staged == creation_staging_[id].end() || !staged->second.manifest)
                return refuse(400, "VALIDATION_FAILED", "A referenced attachment was not staged.");
            share.assets[staged->first] = staged->second;
        }
        // Epoch 1 must agree with the starting epoch of Share, or the first snapshot would carry
        // an epoch the share is not in.
        share.snapshot = stored_snapshot(upload, 1);
        shares_[id] = std::move(share);
        return reply(Json{{"shared_project_id", id},
                          {"owner_membership_id", body["owner_membership_id"]},
                          {"board_title", body["board_title"]},
                          {"task_sync_device_id", device},
                          {"protocol_version", "task-sync-v2"},
                          {"schema_version", 2},
                          {"high_water", 0},
                          {"idempotent", false}});
    }

    // Turns an uploaded snapshot into the form that bootstrap() returns: ciphertext_sha256 becomes
    // ciphertext_hash, and the epoch comes from the caller and not from the upload. High water and
    // generation are kept as uploaded.
    static Json stored_snapshot(Json const& upload, std::uint64_t epoch) {
        return Json{{"high_water", upload["high_water"]},
                    {"membership_generation", upload["membership_generation"]},
                    {"key_epoch", epoch},
                    {"schema_version", 2},
                    {"snapshot_ciphertext", upload["snapshot_ciphertext"]},
                    {"ciphertext_hash", upload["ciphertext_sha256"]},
                    {"state_hash", upload["state_hash"]},
                    {"signature", upload["signature"]},
                    {"creator_device_id", upload["creator_device_id"]},
                    {"asset_refs", upload["asset_refs"]}};
    }

    Answer key_requests(test::RecordedRequest const& r, Share& share, Member& me, std::string const& account) {
        if (r.method == "GET") {
            if (me.role != "owner") return refuse(403, "FORBIDDEN", "Only the owner reads key requests.");
            return reply(Json{{"requests", share.key_requests}});
        }
        auto device = Json::parse(r.body)["device_id"].get<std::string>();
        if (!own_device(account, device)) return refuse(403, "FORBIDDEN", "Not your device.");
        auto const& d = devices_.at(device);
        // Copies the device's public keys into the request, so the owner can prepare an envelope
        // from this answer alone.
        share.key_requests.push_back(Json{{"key_request_id", uuid_v4()},
                                          {"membership_id", me.membership_id},
                                          {"member_account_id", account},
                                          {"recipient_device_id", device},
                                          {"recipient_signing_public_key", d.signing_public_key},
                                          {"recipient_wrapping_public_key", d.wrapping_public_key},
                                          {"key_epoch", share.epoch},
                                          {"requested_at", "2026-12-18T09:30:00Z"}});
        // The state belongs to the member and not to the device. A request from a second device
        // therefore moves an active editor back to verification_pending, and its data calls are
        // refused until an envelope arrives.
        me.state = "verification_pending";
        return reply(Json{{"state", "verification_pending"}, {"key_epoch", share.epoch}});
    }

    Answer deliver_envelope(test::RecordedRequest const& r, Share& share, Member& me, std::string const& account) {
        auto body = Json::parse(r.body);
        if (me.role != "owner" || !own_device(account, body["sender_device_id"].get<std::string>()))
            return refuse(403, "FORBIDDEN", "Only the owner's device sends board keys.");
        auto recipient = body["recipient_device_id"].get<std::string>();
        // An envelope needs a waiting request from that very device. A rotation clears the
        // requests, so an editor has to ask again before it can receive the new key.
        auto request = std::find_if(share.key_requests.begin(), share.key_requests.end(),
                                    [&](Json const& k) { return k["recipient_device_id"] == recipient; });
        if (request == share.key_requests.end()) return refuse(404, "NOT_FOUND", "No pending key request.");
        // The at() finds its entry because a request is stored only for a registered device and
        // devices are never removed. Being active is what opens the data routes in serve().
        if (auto* editor = member_of(share, devices_.at(recipient).account_id)) editor->state = "active";
        share.key_requests.erase(request);
        // Replaces any earlier envelope for the device and stamps it with the share's own epoch.
        share.envelopes[recipient] = Json{{"envelope_ciphertext", body["envelope_ciphertext"]},
                                          {"ciphertext_hash", body["ciphertext_sha256"]},
                                          {"signature", body["signature"]},
                                          {"sender_device_id", body["sender_device_id"]},
                                          {"key_epoch", share.epoch},
                                          {"created_at", "2026-12-18T09:40:00Z"}};
        return reply(Json{{"ok", true}, {"key_epoch", share.epoch}});
    }

    // Generation and epoch the device claims must be the share's current ones.
    bool current(test::RecordedRequest const& r, Share const& share) const {
        // Both values must match: once a removal has moved the share from 1 and 1 to 2 and 2, a
        // device that still sends 1 and 1 gets a 409.
        return number(r.parameter("membership_generation")) == share.generation &&
               number(r.parameter("key_epoch")) == share.epoch;
    }

    Answer append(test::RecordedRequest const& r, Share& share, std::string const& account) {
        auto body = Json::parse(r.body);
        auto device = body["device_id"].get<std::string>();
        if (!own_device(account, device)) return refuse(403, "FORBIDDEN", "Not your device.");
        Json accepted = Json::array();
        // This pass checks every operation before the next one stores any, so a batch with one
        // stale entry leaves the log untouched.
        for (auto const& op : body["operations"])
            if (op["actor_device_id"] != device || op["generation"] != share.generation || op["key_epoch"] != share.epoch)
                return refuse(409, "TASK_SYNC_STALE_EPOCH", "The board moved to a newer key epoch.");
        for (auto const& op : body["operations"]) {
            if (task_sync::sha256_text(op["ciphertext"].get<std::string>()) != op["ciphertext_sha256"])
                return refuse(400, "VALIDATION_FAILED", "Operation digest mismatch.");
            // Sequences start at 1, one above the index: with four operations stored, the next
            // gets 5 and sits at index 4. page_after() relies on this.
            auto sequence = share.log.size() + 1;
            share.log.push_back(relayed_operation(op, sequence));
            accepted.push_back(Json{{"op_id", op["op_id"]}, {"server_sequence", sequence}});
        }
        return reply(Json{{"accepted", accepted}, {"high_water", share.log.size()}});
    }

    Json page_after(Share const& share, std::uint64_t after) const {
        Json page = Json::array();
        // The last sequence a device has seen is also the index of the next operation. With after
        // 2 and five stored, indexes 2 to 4 go out as sequences 3 to 5. A page stops at 100
        // entries.
        for (auto i = after; i < share.log.size() && page.size() < 100; ++i) page.push_back(share.log[i]);
        // Gives the last sequence on the page and not the end of the log: with 250 stored and
        // after 0 it is 100, and the client goes on from there. An empty page returns after
        // itself, so the client's position stays put.
        auto high = page.empty() ? after : page.back()["server_sequence"].get<std::uint64_t>();
        return Json{{"operations", page}, {"high_water", high}};
    }

    Answer pull(test::RecordedRequest const& r, Share& share, std::string const& account) {
        if (!own_device(account, r.parameter("device_id"))) return refuse(403, "FORBIDDEN", "Not your device.");
        if (!current(r, share)) return refuse(409, "TASK_SYNC_STALE_EPOCH", "The board moved to a newer key epoch.");
        return reply(page_after(share, number(r.parameter("after"))));
    }

    // A finalized attachment's manifest or one of its chunks.
    Answer download(test::RecordedRequest const& r, Share& share, std::string const& account,
                    std::vector<std::string> const& tail) {
        if (!own_device(account, r.parameter("device_id"))) return refuse(403, "FORBIDDEN", "Not your device.");
        if (!current(r, share)) return refuse(409, "TASK_SYNC_STALE_EPOCH", "The board moved to a newer key epoch.");
        // A path without an asset id is treated as not found, and so is an asset whose manifest
        // has not arrived yet.
        auto found = tail.empty() ? share.assets.end() : share.assets.find(tail[0]);
        if (found == share.assets.end() || !found->second.manifest) return refuse(404, "NOT_FOUND", "No such attachment.");
        auto const& asset = found->second;
        if (tail.size() == 2 && tail[1] == "manifest")
            return reply(Json{{"asset_id", tail[0]},
                              {"manifest_ciphertext", *asset.manifest},
                              {"manifest_ciphertext_sha256", task_sync::sha256_text(*asset.manifest)},
                              {"chunk_count", asset.chunks.size()}});
        if (tail.size() == 3 && tail[1] == "chunks") {
            // Looked up by ordinal and not by position, so the number in the path must be one that
            // was uploaded.
            auto chunk = asset.chunks.find(number(tail[2]));
            if (chunk == asset.chunks.end()) return refuse(404, "NOT_FOUND", "No such chunk.");
            return reply(Json{{"asset_id", tail[0]},
                              {"chunk_ordinal", chunk->first},
                              {"ciphertext", chunk->second},
                              {"ciphertext_sha256", task_sync::sha256_text(chunk->second)}});
        }
        return std::nullopt;
    }

    Answer bootstrap(test::RecordedRequest const& r, Share& share, std::string const& account) {
        if (!own_device(account, r.parameter("device_id"))) return refuse(403, "FORBIDDEN", "Not your device.");
        if (!current(r, share)) return refuse(409, "TASK_SYNC_STALE_EPOCH", "The board moved to a newer key epoch.");
        // Starts after the last operation the snapshot covers: with a snapshot at 3 and five
        // operations stored, 4 and 5 come along and high_water is 5. The limit of 100 applies here
        // too, so a device may have to go on with pulls.
        auto page = page_after(share, share.snapshot["high_water"].get<std::uint64_t>());
        page["snapshot"] = share.snapshot;
        return reply(page);
    }

    Answer remove_and_rotate(test::RecordedRequest const& r, Share& share, Member const& me, std::string const& target) {
        if (me.role != "owner") return refuse(403, "FORBIDDEN", "Only the owner removes members.");
        auto body = Json::parse(r.body);
        if (!own_device(me.account_id, body["owner_device_id"].get<std::string>())) return refuse(403, "FORBIDDEN", "Not your device.");
        // The owner states the log length, generation and epoch it worked from. If it expected 7
        // operations and an editor has since added an eighth, the call is refused, so the
        // replacement snapshot cannot pass over that operation.
        if (body["expected_old_high_water"] != share.log.size() || body["expected_membership_generation"] != share.generation ||
            body["expected_key_epoch"] != share.epoch)
            return refuse(409, "TASK_SHARE_STATE_CHANGED", "The board changed meanwhile.");
        auto* removed = member_of(share, target);
        // The owner cannot be removed and a second removal of the same member gets a 404. The
        // membership id in the body must belong to the account in the path.
        if (!removed || removed->role == "owner" || removed->state == "revoked" ||
            removed->membership_id != body["target_membership_id"])
            return refuse(404, "NOT_FOUND", "No such member.");
        auto const& upload = body["replacement_snapshot"];
        if (task_sync::sha256_text(upload["snapshot_ciphertext"].get<std::string>()) != upload["ciphertext_sha256"])
            return refuse(400, "VALIDATION_FAILED", "Snapshot digest mismatch.");
        // Attachments of the replacement snapshot must be staged and finalized beforehand; they
        // join the share's assets beside the ones already there.
        for (auto const& ref : upload["asset_refs"]) {
            auto staged = share.staged.find(ref.get<std::string>());
            if (staged == share.staged.end() || !staged->second.manifest)
                return refuse(400, "VALIDATION_FAILED", "A referenced attachment was not staged.");
            share.assets[staged->first] = staged->second;
        }
        // No refusal follows from here on, so generation, epoch, snapshot and member states change
        // together. The log stays, and its sequences run on.
        share.generation += 1;
        share.epoch += 1;
        // Must follow the increment, so that the snapshot carries the new epoch.
        share.snapshot = stored_snapshot(upload, share.epoch);
        // Envelopes and requests belong to the epoch just ended. An old envelope left here would
        // reach a device beside the new epoch number.
        share.envelopes.clear();
        share.key_requests.clear();
        Json states = Json::array();
        // The pointer is still valid because nothing has been added to members since the lookup.
        removed->state = "revoked";
        bool editors_left = false;
        for (auto& m : share.members) {
            // Passes over the owner, who stays active, and over members revoked now or earlier.
            // The other editors lose access until they request and receive the new key.
            if (m.role == "owner" || &m == removed || m.state == "revoked") continue;
            m.state = "key_pending";
            editors_left = true;
            states.push_back(Json{{"membership_id", m.membership_id}, {"member_account_id", m.account_id}, {"state", "key_pending"}});
        }
        states.push_back(Json{{"membership_id", removed->membership_id}, {"member_account_id", target}, {"state", "revoked"}});
        // key_state is "rotation_required" while at least one editor still needs the new key, and
        // "current" when the owner is the only one left.
        return reply(Json{{"ok", true},
                          {"receipt_id", uuid_v4()},
                          {"removed_membership_id", removed->membership_id},
                          {"high_water", share.log.size()},
                          {"membership_generation", share.generation},
                          {"key_epoch", share.epoch},
                          {"key_state", editors_left ? "rotation_required" : "current"},
                          {"member_states", states}});
    }

    // Mutable so that the const accessors can lock it too.
    mutable std::mutex mutex_;
    std::map<std::string, std::string> accounts_;  ///< account id → display name
    std::string signing_in_;
    std::map<std::string, Device> devices_;
    std::map<std::string, Share> shares_;
    // Keyed by the share id the owner chose, then by asset id. Creating the share copies from here
    // and leaves the entries in place.
    std::map<std::string, std::map<std::string, Asset>> creation_staging_;
};

}  // namespace ravel::task_board_sync::testing
