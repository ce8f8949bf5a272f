/*
 * Keeps the inbox as one JSON array that is read whole, edited in memory and written back whole.
 * Functions that change it go through load_inbox and save_inbox and hand back the first error they
 * meet. No lock is taken here, so a caller that shares the cabinet with a job run has to hold the
 * cabinet's lock around the whole cycle, or one writer's list replaces the other's. The two
 * builders at the end touch no file; their items reach the disk through push_item.
 */
#include "practice/inbox.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/random.h"
#include "core/text.h"
#include "json/json.h"
#include "json/record.h"
#include "practice/cabinet.h"
#include "practice/cases.h"

namespace ravel::json {

// The quoted keys are the spelling used in inbox.json. They stay as they are when a member is
// renamed, so that saved inboxes still load.
template <>
struct RecordSpec<practice::InboxItem> {
    using R = practice::InboxItem;
    static constexpr std::string_view name = "InboxItem";
    static constexpr FieldSpec fields[] = {
        required<&R::id>("id"),
        required<&R::type>("type"),
        optional<&R::client_name>("clientName"),
        optional<&R::case_slug>("caseSlug"),
        optional<&R::case_number>("caseNumber"),
        optional<&R::snapshot>("snapshot"),
        optional<&R::changes>("changes"),
        optional<&R::message>("message"),
        required<&R::created_at>("createdAt"),
        optional<&R::read>("read"),
    };
};

}  // namespace ravel::json

RAVEL_JSON_DEFINE_RECORD(ravel::practice::InboxItem)

namespace ravel::practice {

namespace stdfs = std::filesystem;

namespace {

std::string item_not_found(std::string_view id) { return fmt::format("Inbox item '{}' was not found.", id); }

// Sets just what both builders share. The read flag keeps its default of false, so a new notice
// starts out unread.
InboxItem fresh_item(std::string type) {
    InboxItem item;
    item.id = uuid_v4();
    item.type = std::move(type);
    item.created_at = now_iso();
    return item;
}

}  // namespace

stdfs::path inbox_path(stdfs::path const& root) { return root / ".ravelthorn" / "inbox.json"; }

// A missing file counts as an empty inbox, so a new cabinet needs no setup. A file that exists but
// fails to load is an error, which stops the callers before they save a short list over it.
Outcome<std::vector<InboxItem>> load_inbox(stdfs::path const& root) {
    stdfs::path path = inbox_path(root);
    if (!path_found(path)) return std::vector<InboxItem>{};
    return read_json<std::vector<InboxItem>>(path, "inbox.json");
}

Outcome<void> save_inbox(stdfs::path const& root, std::vector<InboxItem> const& items) {
    return atomic_write_json(root, inbox_path(root), items);
}

// No check for an equal notice is made here; a caller that must not repeat itself looks first, as
// watch_new_cases does.
Outcome<InboxItem> push_item(stdfs::path const& root, InboxItem const& item) {
    auto items = load_inbox(root);
    if (!items) return std::unexpected(std::move(items.error()));
    items->insert(items->begin(), item);
    if (auto w = save_inbox(root, *items); !w) return std::unexpected(w.error());
    return item;
}

// Acknowledging an item that is already read succeeds again. An unknown id fails before the save,
// so the file stays untouched.
Outcome<std::vector<InboxItem>> ack_inbox(stdfs::path const& root, std::string_view id) {
    auto items = load_inbox(root);
    if (!items) return items;
    bool found = false;
    for (auto& item : *items)
        if (item.id == id) {
            item.read = true;
            found = true;
        }
    if (!found) return std::unexpected(item_not_found(id));
    if (auto w = save_inbox(root, *items); !w) return std::unexpected(w.error());
    return items;
}

Outcome<std::vector<InboxItem>> dismiss_inbox(stdfs::path const& root, std::string_view id) {
    auto items = load_inbox(root);
    if (!items) return items;
    // The number of erased items tells a real removal from an unknown id, which returns an error
    // without writing.
    auto removed = std::erase_if(*items, [&](InboxItem const& item) { return item.id == id; });
    if (removed == 0) return std::unexpected(item_not_found(id));
    if (auto w = save_inbox(root, *items); !w) return std::unexpected(w.error());
    return items;
}

// The checks on the item come before create_case, so a rejected item creates nothing. The inbox
// entry goes last: if an earlier step fails, the notice is still there.
Outcome<CaseRecord> accept_new_case(stdfs::path const& root, std::string_view id) {
    auto items = load_inbox(root);
    if (!items) return std::unexpected(std::move(items.error()));
    auto it = std::find_if(items->begin(), items->end(), [&](InboxItem const& item) { return item.id == id; });
    if (it == items->end()) return std::unexpected(item_not_found(id));
    if (it->type != "new_case_candidate") return std::unexpected(std::string("Only new-case candidates can be accepted."));
    if (!it->client_name) return std::unexpected(std::string("Inbox item is missing a client name."));
    if (!it->snapshot) return std::unexpected(std::string("Inbox item is missing a portal snapshot."));
    if (trim(it->snapshot->number).empty()) return std::unexpected(std::string("Inbox snapshot has no case number."));
    // These are copies, so nothing below depends on the iterator once the list is erased from.
    std::string client = *it->client_name;
    CaseSnapshot snapshot = *it->snapshot;
    auto created = create_case(root, client, snapshot.number);
    if (!created) return std::unexpected(std::move(created.error()));
    CaseRecord record = std::move(*created);
    // A value the portal left out does not overwrite what create_case put into the record.
    if (snapshot.court) record.court = snapshot.court;
    if (snapshot.section) record.section = snapshot.section;
    if (snapshot.stage) record.stage = snapshot.stage;
    record.last_snapshot_hash = snapshot_hash(snapshot);
    record.updated_at = now_iso();
    auto folder = resolve_client_folder(root, client);
    if (!folder) return std::unexpected(std::move(folder.error()));
    if (auto w = save_case_record(root, *folder, record); !w) return std::unexpected(w.error());
    // This snapshot becomes the baseline for check_open_case, so the first poll of the new case
    // already compares against it.
    if (auto w = atomic_write_json(root, portal_snapshot_path(root, *folder, record.number_slug), snapshot); !w)
        return std::unexpected(w.error());
    std::erase_if(*items, [&](InboxItem const& item) { return item.id == id; });
    if (auto w = save_inbox(root, *items); !w) return std::unexpected(w.error());
    return record;
}

// accept_new_case tests for this type, and watch_new_cases compares type, client name and case
// number to avoid a second proposal. Changing any of them here breaks that match.
InboxItem new_case_item(std::string_view client_name, CaseSnapshot const& snapshot) {
    InboxItem item = fresh_item("new_case_candidate");
    item.client_name = std::string(client_name);
    item.case_number = snapshot.number;
    item.snapshot = snapshot;
    item.message = fmt::format("New case candidate {} for {}", snapshot.number, client_name);
    return item;
}

// Unlike a candidate, this item has a case slug, because the case already exists in the cabinet.
InboxItem portal_change_item(std::string_view client_name, std::string_view case_slug, std::string_view case_number,
                             CaseSnapshot const& snapshot, std::vector<PortalChange> const& changes) {
    InboxItem item = fresh_item("portal_change");
    item.client_name = std::string(client_name);
    item.case_slug = std::string(case_slug);
    item.case_number = std::string(case_number);
    item.snapshot = snapshot;
    item.changes = changes;
    item.message = fmt::format("Portal update on {}", case_number);
    return item;
}

}  // namespace ravel::practice
