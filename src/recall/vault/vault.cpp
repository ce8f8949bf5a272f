/*
 * Stores notes and daily journals as files below one vault folder. Writing a note goes from its
 * type and id to a relative path, through resolve, to a replacement of the file inside a folder
 * handle opened by folder_of. Reading resolves the path, loads a regular file, checks its encoding
 * and leaves the rest to parse_note. Listing walks the notes folder and returns paths relative to
 * the vault, the form that read_note takes.
 */
#include "recall/vault/vault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/dir_handle.h"
#include "core/fs.h"
#include "core/temporary_files.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace ravel::recall {

namespace {

// Indexed by the numeric value of NoteType, so the order must follow its enumerators. A note whose
// type changes gets a different path.
constexpr std::array<std::string_view, 6> kTypeFolders = {
    "notes/landmines", "notes/patterns", "notes/decisions", "notes/db-tables", "notes/provider-handbooks",
    "notes/modules"};

// The default argument reads errno at the point of the call, so call this before anything else can
// overwrite it.
std::error_code errno_code(int err = errno) { return std::error_code(err, std::generic_category()); }

RecallError link_refusal(fs::path const& path) {
    return RecallError::vault_path(fmt::format("{} is a symbolic link", path_text(path)));
}

// The recall form of a failed step of the file layer; with_path names the
// path in front of a system error.
RecallError from_fs(FsError const& error, bool with_path = false) {
    // Failures that carry no system error are reported as a problem with the vault path; the
    // others keep their error code.
    if (error.kind != FsError::Kind::System) return RecallError::vault_path(error.text());
    if (with_path) return io_error_at(error.path, errno_code(error.code));
    return RecallError::io(errno_code(error.code));
}

// The folder that holds a vault-relative file, created as needed: reached
// from the vault folder one component at a time, never through a symbolic
// link (nor is the vault folder itself one).
RecallResult<DirHandle> folder_of(fs::path const& root, fs::path const& relative) {
    auto vault = DirHandle::open_creating(root, FinalLink::Refuse);
    if (!vault) return std::unexpected(from_fs(vault.error()));
    // Takes the parent of relative, so the last component is just a placeholder for the file and
    // is not created here.
    auto folder = vault->folder_at(relative.parent_path(), Missing::Create);
    if (!folder) return std::unexpected(from_fs(folder.error()));
    return std::move(*folder);
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        // A write may take fewer bytes than asked, so the loop drops what was written and goes on.
        // An interrupted call is repeated; on another failure errno is left for the caller.
        auto const n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads a whole regular file (a pipe or device is refused, never waited on).
std::expected<std::string, std::error_code> read_regular_file(fs::path const& path) {
    // Without O_NONBLOCK, opening a pipe that has no writer would block before the type could be
    // checked.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::unexpected(errno_code());
    struct ::stat st {};
    // Asks the open descriptor and not the path, so the check applies to the very file that is
    // read below.
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_code());
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    std::string text;
    char buffer[16384];
    for (;;) {
        auto const n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_code());
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace

std::string_view type_folder(NoteType type) { return kTypeFolders[static_cast<std::size_t>(type)]; }

RecallError io_error_at(fs::path const& path, std::error_code const& ec) {
    return RecallError::io(fmt::format("{}: {}", path_text(path), os_error_text(ec)));
}

RecallResult<Vault> Vault::open_or_create(fs::path const& folder) {
    std::error_code ec;
    // A status that cannot be determined also counts as not existing; create_directories then
    // reports the reason.
    if (!fs::exists(fs::status(folder, ec))) {
        fs::create_directories(folder, ec);
        if (ec) return std::unexpected(RecallError::io(ec));
    }
    if (fs::is_directory(folder, ec)) return Vault(folder);
    return std::unexpected(
        RecallError::vault_path(fmt::format("{} exists but is not a directory", path_text(folder))));
}

// Works on the path text alone and touches no file. A ".." component is refused wherever it
// stands, even in "a/../b", which would stay inside the vault.
RecallResult<fs::path> Vault::resolve(fs::path const& relative) const {
    if (relative.is_absolute())
        return std::unexpected(
            RecallError::vault_path(fmt::format("absolute path not allowed: {}", path_text(relative))));
    for (auto const& part : relative)
        if (part == "..")
            return std::unexpected(
                RecallError::vault_path(fmt::format("path traversal via .. not allowed: {}", path_text(relative))));
    return root_ / relative;
}

RecallResult<fs::path> note_relative_path(Note const& note) {
    if (note.id.empty()) return std::unexpected(RecallError::config("note id cannot be empty"));
    return fs::path(type_folder(note.note_type)) / (note.id + ".md");
}

// Appends to out while descending, so after an error out holds the files found up to then.
std::error_code walk_md(fs::path const& folder, std::vector<fs::path>& out) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return ec;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return ec;
        // The status of the entry itself, not of a link's target: links are neither listed nor
        // followed, so the walk cannot run in circles.
        auto const status = it->symlink_status(ec);
        if (ec) return ec;
        auto const& path = it->path();
        if (fs::is_regular_file(status)) {
            auto const name = path.filename().native();
            if (path.extension() == ".md" && !name.ends_with(".md.tmp")) out.push_back(path);
        } else if (fs::is_directory(status)) {
            if (auto inner = walk_md(path, out)) return inner;
        }
    }
    // Returns ec and not plain success, so a failed increment that ended the loop is still
    // reported.
    return ec;
}

RecallResult<std::vector<fs::path>> Vault::list_notes() const {
    std::vector<fs::path> found;
    auto const notes = root_ / "notes";
    std::error_code ec;
    // A vault without a notes folder has an empty list, not an error.
    if (!fs::exists(fs::status(notes, ec))) return found;
    if (auto failed = walk_md(notes, found)) return std::unexpected(RecallError::io(failed));
    for (auto& path : found) path = path.lexically_relative(root_);
    // Directory iteration has no defined order; sorting makes the result repeatable.
    std::sort(found.begin(), found.end());
    return found;
}

RecallResult<ParseOutcome> Vault::read_note(fs::path const& relative) const {
    auto const path = TRY(resolve(relative));
    auto text = read_regular_file(path);
    if (!text) return std::unexpected(io_error_at(path, text.error()));
    if (!is_valid_utf8(*text))
        return std::unexpected(RecallError::io(fmt::format("{}: stream did not contain valid UTF-8", path_text(path))));
    auto const stem = path.stem().native();
    // The file name stands in for a missing id: "notes/patterns/retry.md" gives "retry".
    std::string const fallback = stem.empty() || !is_valid_utf8(stem) ? std::string("unknown") : stem;
    auto outcome = parse_note(*text, fallback);
    outcome.note.path = path;
    return outcome;
}

RecallResult<fs::path> Vault::replace_file(fs::path const& relative, std::string_view text) const {
    // Must come before folder_of, which creates folders, so that a refused path leaves nothing
    // behind.
    auto const target = TRY(resolve(relative));
    auto folder = TRY(folder_of(root_, relative));
    std::string const name = relative.filename().string();
    // Temporaries that an earlier writer, now gone, left in a note folder go
    // first. The vault folder itself is settled at start-up, where a crashed
    // writer's change mark is read before its temporaries are removed.
    if (relative.has_parent_path()) (void)sweep_stranded_temporaries(folder);
    // Each write has a temporary name of its own, naming this process, so two
    // writers of one file never share one; listings skip it (it does not end
    // in ".md").
    if (auto written = folder.replace_file(name, text, {}, 0644); !written)
        return std::unexpected(from_fs(written.error(), /*with_path=*/true));
    return target;
}

RecallResult<fs::path> Vault::write_note(Note const& note) const {
    auto const relative = TRY(note_relative_path(note));
    // Called for its check alone. An id such as "../x" puts ".." into the path and is refused
    // before the note is serialized.
    TRY(resolve(relative));
    return replace_file(relative, serialize_note(note));
}

RecallResult<fs::path> Vault::append_journal(Date date, std::string_view line) const {
    // The "x" is a dummy file name, since folder_of opens the parent, here "journal".
    auto folder = TRY(folder_of(root_, fs::path("journal") / "x"));
    std::string const name = format_date(date) + ".md";
    auto const path = folder.path() / name;
    // Has to be asked before the open below, because O_CREAT makes the file and the answer decides
    // whether a heading is due.
    auto const kind = folder.entry_kind(name);
    if (!kind) return std::unexpected(from_fs(kind.error()));
    if (*kind == EntryKind::Link) return std::unexpected(link_refusal(path));
    // O_APPEND puts each write at the current end of the file, so earlier lines are kept.
    auto fd = folder.open_file(name, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (!fd) return std::unexpected(from_fs(fd.error()));
    bool const existed = kind->has_value();
    // The heading goes into a file that was not there before; an existing empty one gets the line
    // alone.
    if (!existed && !write_all(fd->get(), fmt::format("# Journal — {}\n\n", format_date(date))))
        return std::unexpected(RecallError::io(errno_code()));
    if (!write_all(fd->get(), fmt::format("{}\n", line))) return std::unexpected(RecallError::io(errno_code()));
    return path;
}

}  // namespace ravel::recall
